// Duration text shared by the monitor tool. Pure; no locks, any thread.
#include "parse.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// Appends value in decimal, at least `digits` digits with leading zeros.
char* putNumber(char* pos, zarn_ulong value, int digits) {
    char text[24];
    char* end = std::to_chars(text, text + sizeof text, value).ptr;
    for (auto n = end - text; n < digits; ++n) *pos++ = '0';
    return std::copy(text, end, pos);
}

}  // namespace

// Printed once per event: composed by hand rather than with snprintf, cut to the buffer as
// snprintf would cut it.
const char* _zarn_UptimeString(char* buffer, zarn_int bufferSize, zarn_long startTime, zarn_long endTime) {
    if (buffer == nullptr) return "???";
    if (bufferSize < 1) return buffer;
    // Unsigned arithmetic: a difference of extreme values must not overflow.
    const auto ds = static_cast<zarn_ulong>(endTime) - static_cast<zarn_ulong>(startTime);
    const auto d = static_cast<zarn_long>(ds);
    // Longest text: 20 digits of hours and ":mm:ss".
    char text[32];
    char* pos = text;
    if (d < 1) {
        pos = std::copy_n("0.000", 5, pos);
    } else if (d <= 59999) {
        pos = putNumber(pos, static_cast<zarn_ulong>(d / 1000), 1);
        *pos++ = '.';
        pos = putNumber(pos, static_cast<zarn_ulong>(d % 1000), 3);
    } else {
        // Half a second or less is dropped, anything above carries into the next second.
        const zarn_ulong r = static_cast<zarn_ulong>(d) + 499;
        const zarn_ulong inHour = r % 3600000;
        pos = putNumber(pos, r / 3600000, 1);
        *pos++ = ':';
        pos = putNumber(pos, inHour / 60000, 2);
        *pos++ = ':';
        pos = putNumber(pos, (inHour % 60000) / 1000, 2);
    }
    const auto length = std::min<size_t>(static_cast<size_t>(pos - text), static_cast<size_t>(bufferSize) - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return buffer;
}
