// Duration text shared by the monitor tool. Pure; no locks, any thread.
#include "parse.hpp"

#include <cinttypes>
#include <cstdio>

const char* _zarn_UptimeString(char* buffer, zarn_int bufferSize, zarn_long startTime, zarn_long endTime) {
    if (buffer == nullptr) return "???";
    if (bufferSize < 1) return buffer;
    const auto size = static_cast<size_t>(bufferSize);
    // Unsigned arithmetic: a difference of extreme values must not overflow.
    const auto ds = static_cast<zarn_ulong>(endTime) - static_cast<zarn_ulong>(startTime);
    const auto d = static_cast<zarn_long>(ds);
    if (d < 1) {
        std::snprintf(buffer, size, "0.000");
    } else if (d <= 59999) {
        std::snprintf(buffer, size, "%d.%03d", static_cast<int>(d / 1000), static_cast<int>(d % 1000));
    } else {
        // Half a second or less is dropped, anything above carries into the next second.
        const zarn_ulong r = static_cast<zarn_ulong>(d) + 499;
        const zarn_ulong inHour = r % 3600000;
        std::snprintf(buffer, size, "%" PRIu64 ":%02d:%02d", static_cast<uint64_t>(r / 3600000),
                      static_cast<int>(inHour / 60000), static_cast<int>((inHour % 60000) / 1000));
    }
    return buffer;
}
