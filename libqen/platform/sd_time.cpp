// Time of day, monotonic baselines, local-time texts and sleeping, read through a replaceable
// clock so tests can fix "now". Threads: any. Locks: none (the clock pointer is atomic).
#include "sd_time.hpp"

#include <sys/select.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sd_string.hpp"

namespace qen {
namespace {

constexpr zarn_long kNanosPerSecond = 1000000000LL;

zarn_long readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<zarn_long>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

zarn_long systemRealtime() {
    return readClock(CLOCK_REALTIME);
}
zarn_long systemMonotonic() {
    return readClock(CLOCK_MONOTONIC);
}

const Clock systemClock{systemRealtime, systemMonotonic};
// Readers load with acquire and SetClock exchanges with acq_rel, so the function pointers of a
// newly installed Clock are seen whole. Only the pointer is stored, not the Clock, so an installed
// Clock must outlive its use.
std::atomic<const Clock*> activeClock{&systemClock};

zarn_long nowNanos() {
    return activeClock.load(std::memory_order_acquire)->realtime();
}

// Floor division, so times before the epoch keep their milliseconds in 0-999.
zarn_long floorDiv(zarn_long a, zarn_long b) {
    // Example: -1,500,000,000 ns divided by 1,000,000,000 gives -2 seconds rather than -1, leaving
    // 500,000,000 ns as the positive remainder.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

bool toLocal(zarn_long seconds, LocalTime* value) {
    time_t t = static_cast<time_t>(seconds);
    tm parts{};
    // A time that localtime_r cannot represent makes the callers report ZARN_INVALID_ARG.
    if (localtime_r(&t, &parts) == nullptr) return false;
    value->year = parts.tm_year + 1900;
    value->month = static_cast<std::uint8_t>(parts.tm_mon + 1);
    value->day = static_cast<std::uint8_t>(parts.tm_mday);
    value->hour = static_cast<std::uint8_t>(parts.tm_hour);
    value->minute = static_cast<std::uint8_t>(parts.tm_min);
    value->second = static_cast<std::uint8_t>(parts.tm_sec);
    return true;
}

}  // namespace

const Clock* _zarnTime_SetClock(const Clock* clock) {
    // Null puts the system clock back, so the active pointer is never null.
    return activeClock.exchange(clock != nullptr ? clock : &systemClock, std::memory_order_acq_rel);
}

const Clock* _zarnTime_SystemClock() {
    return &systemClock;
}

zarn_long _zarn_GetCurrentTimeMilliseconds() {
    return floorDiv(nowNanos(), 1000000);
}

void _zarn_GetCurrentTime(zarn_long* seconds, zarn_long* nanoseconds) {
    zarn_long now = nowNanos();
    zarn_long s = floorDiv(now, kNanosPerSecond);
    if (seconds != nullptr) *seconds = s;
    // After floor division the remainder is always in 0 to 999,999,999, even before the epoch.
    if (nanoseconds != nullptr) *nanoseconds = now - s * kNanosPerSecond;
}

// Both baseline calls read the active clock's monotonic side, so a test clock also drives deltas.
// The Accurate pair below makes the same calls.
zarn_long _zarn_SetTimeBaselineFast() {
    return activeClock.load(std::memory_order_acquire)->monotonic();
}

zarn_long _zarn_GetTimeDeltaFast(zarn_long baseline) {
    return activeClock.load(std::memory_order_acquire)->monotonic() - baseline;
}

zarn_long _zarn_SetTimeBaselineAccurate() {
    return _zarn_SetTimeBaselineFast();
}

zarn_long _zarn_GetTimeDeltaAccurate(zarn_long baseline) {
    return _zarn_GetTimeDeltaFast(baseline);
}

zarn_status _zarn_GetCurrentLocalTimeMillis(LocalTime* value, zarn_int* millis) {
    if (value == nullptr) return ZARN_INVALID_ARG;
    zarn_long now = nowNanos();
    zarn_long s = floorDiv(now, kNanosPerSecond);
    if (!toLocal(s, value)) return ZARN_INVALID_ARG;
    if (millis != nullptr) *millis = static_cast<zarn_int>((now - s * kNanosPerSecond) / 1000000);
    return ZARN_OK;
}

zarn_status _zarn_GetCurrentLocalTime(LocalTime* value) {
    return _zarn_GetCurrentLocalTimeMillis(value, nullptr);
}

zarn_status _zarn_GetLocalTime(zarn_long t, LocalTime* value) {
    if (value == nullptr) return ZARN_INVALID_ARG;
    return toLocal(t, value) ? ZARN_OK : ZARN_INVALID_ARG;
}

zarn_int _zarn_GetCurrentMillis() {
    zarn_long now = nowNanos();
    // Example: 1,234,567,890,123 ns gives 1,234,567 ms minus 1,234 s times 1000, which is 567.
    return static_cast<zarn_int>(floorDiv(now, 1000000) - floorDiv(now, kNanosPerSecond) * 1000);
}

zarn_status _zarn_GetCurrentLocalTimeStr(char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return ZARN_INVALID_ARG;
    LocalTime lt;
    zarn_status status = _zarn_GetCurrentLocalTime(&lt);
    // On failure the buffer is left empty rather than holding stale text.
    if (status != ZARN_OK) {
        buf[0] = '\0';
        return status;
    }
    _zarn_snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                   lt.second);
    return ZARN_OK;
}

zarn_status _zarn_GetCurrentLocalTimeStr2(char* dateBuf, std::size_t dateSize, char* timeBuf,
                                          std::size_t timeSize) {
    LocalTime lt;
    zarn_status status = _zarn_GetCurrentLocalTime(&lt);
    // A failed local-time conversion returns before either buffer is touched.
    if (status != ZARN_OK) return status;
    if (dateBuf != nullptr && dateSize > 0) {
        _zarn_snprintf(dateBuf, dateSize, "%04d-%02d-%02d", lt.year, lt.month, lt.day);
    }
    if (timeBuf != nullptr && timeSize > 0) {
        _zarn_snprintf(timeBuf, timeSize, "%02d:%02d:%02d", lt.hour, lt.minute, lt.second);
    }
    return ZARN_OK;
}

zarn_status _zarn_GetLocalTimeStr(zarn_long ms, char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return ZARN_INVALID_ARG;
    // Integer division truncates toward zero, so -1500 ms is read as -1 second.
    time_t t = static_cast<time_t>(ms / 1000);
    // ctime_r writes at most 26 bytes for any year it accepts.
    char text[64] = {0};
    if (ctime_r(&t, text) == nullptr) {
        buf[0] = '\0';
        return ZARN_INVALID_ARG;
    }
    std::size_t len = std::strlen(text);
    // ctime_r ends its text with a newline, which is dropped before copying; the copy is cut to
    // size - 1.
    if (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
    _zarn_StringCopy(buf, size, text, 0);
    return ZARN_OK;
}

void _zarn_Sleep(zarn_long milliseconds) {
    // Below 100 microseconds there is nothing to sleep; whole milliseconds make that "0 or less".
    if (milliseconds <= 0) return;
    // Keeps the nanosecond arithmetic below from overflowing; a thousand years is "for ever".
    constexpr zarn_long kLongestSleep = 1000LL * 365 * 24 * 3600 * 1000;
    if (milliseconds > kLongestSleep) milliseconds = kLongestSleep;
    // The deadline uses the system monotonic clock directly, not the replaceable clock. An
    // installed test clock therefore neither shortens nor stretches a sleep.
    const zarn_long deadline = systemMonotonic() + milliseconds * 1000000LL;
    zarn_long left = milliseconds * 1000000LL;
    // The loop runs until less than 100 microseconds remain. select with no descriptors serves as
    // the timer and takes microseconds, so the nanosecond rest is cut to whole microseconds.
    while (left >= 100000) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(left / kNanosPerSecond);
        tv.tv_usec = static_cast<suseconds_t>((left % kNanosPerSecond) / 1000);
        // select returns 0 when the time runs out. Any error other than EINTR ends the sleep
        // early.
        if (select(0, nullptr, nullptr, nullptr, &tv) == 0) return;
        if (errno != EINTR) return;
        // A signal cut the sleep short: sleep the rest.
        left = deadline - systemMonotonic();
    }
}

}  // namespace qen
