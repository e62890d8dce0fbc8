// Time, local-time texts and sleeping. The clock is a seam: tests may install their own.
// Threads: any. Locks: none (the clock pointer is atomic).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Local time value.
struct LocalTime {
    std::int32_t year = 0;   // full year
    std::uint8_t month = 0;  // 1-12
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
};

// Where the library reads the time. Both return nanoseconds: `realtime` since the epoch,
// `monotonic` from an arbitrary origin.
struct Clock {
    zarn_long (*realtime)();
    zarn_long (*monotonic)();
};
// Installs a clock (null restores the system clock); returns the one it replaces.
const Clock* _zarnTime_SetClock(const Clock* clock);
// The system clock.
const Clock* _zarnTime_SystemClock();

// Milliseconds since the epoch, from the time of day.
zarn_long _zarn_GetCurrentTimeMilliseconds();
// Seconds and nanoseconds since the epoch; either pointer may be null.
void _zarn_GetCurrentTime(zarn_long* seconds, zarn_long* nanoseconds);
// A baseline in nanoseconds (monotonic) and the nanoseconds elapsed since it.
zarn_long _zarn_SetTimeBaselineFast();
zarn_long _zarn_GetTimeDeltaFast(zarn_long baseline);
zarn_long _zarn_SetTimeBaselineAccurate();
zarn_long _zarn_GetTimeDeltaAccurate(zarn_long baseline);

// Local time of now / of t (seconds since the epoch). ZARN_INVALID_ARG for null value.
zarn_status _zarn_GetCurrentLocalTime(LocalTime* value);
zarn_status _zarn_GetLocalTime(zarn_long t, LocalTime* value);
// Milliseconds (0-999) of the current time of day.
zarn_int _zarn_GetCurrentMillis();
// Now and its milliseconds from one clock reading (so the two agree).
zarn_status _zarn_GetCurrentLocalTimeMillis(LocalTime* value, zarn_int* millis);
// "%04d-%02d-%02d %02d:%02d:%02d" of now. ZARN_INVALID_ARG for a null buffer or size 0.
zarn_status _zarn_GetCurrentLocalTimeStr(char* buf, std::size_t size);
// "%04d-%02d-%02d" and "%02d:%02d:%02d" of now, each only when its buffer is given.
zarn_status _zarn_GetCurrentLocalTimeStr2(char* dateBuf, std::size_t dateSize, char* timeBuf,
                                          std::size_t timeSize);
// The fixed-format local calendar text of ms / 1000 ("Thu Jan  1 00:00:00 1970"), no newline.
zarn_status _zarn_GetLocalTimeStr(zarn_long ms, char* buf, std::size_t size);

// Sleeps; returns at once below 100 microseconds (so 0 and negative times do not sleep).
void _zarn_Sleep(zarn_long milliseconds);

// a + b and a - b held at the 64-bit limits: times and offsets the server supplies may be anywhere
// in the range, and a wrapped sum would turn "far in the future" into "long ago".
inline zarn_long _zarn_SaturatingAdd(zarn_long a, zarn_long b) {
    zarn_long r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? INT64_MAX : INT64_MIN;
}
inline zarn_long _zarn_SaturatingSub(zarn_long a, zarn_long b) {
    zarn_long r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace qen
