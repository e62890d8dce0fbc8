// UTC time stamps of the JSON lines and notices. Pure; no locks, any thread.
#include "isotime.hpp"

#include <algorithm>
#include <chrono>

namespace {

// Writes value as exactly digits decimal digits, right to left, padding with zeros: 7 with 2
// digits gives "07".
void putDigits(char* at, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

const char* isoUtcTime(zarn_long ms, char* buffer) {
    using namespace std::chrono;
    // 0000-01-01 and 9999-12-31T23:59:59.999 in milliseconds since the epoch.
    constexpr zarn_long kFirst = -62167219200000LL;
    constexpr zarn_long kLast = 253402300799999LL;
    const sys_time<milliseconds> t{milliseconds{std::clamp(ms, kFirst, kLast)}};
    // floor rounds toward the earlier day, so times before the epoch keep a non-negative time of
    // day: ms = -1 gives 1969-12-31 and 23:59:59.999.
    const sys_days day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{t - day};
    char* p = buffer;
    // The clamp above keeps the year within 0-9999, so the unsigned cast and four digits always
    // fit.
    putDigits(p, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    p[4] = '-';
    putDigits(p + 5, static_cast<unsigned>(date.month()), 2);
    p[7] = '-';
    putDigits(p + 8, static_cast<unsigned>(date.day()), 2);
    p[10] = 'T';
    putDigits(p + 11, static_cast<unsigned>(clock.hours().count()), 2);
    p[13] = ':';
    putDigits(p + 14, static_cast<unsigned>(clock.minutes().count()), 2);
    p[16] = ':';
    putDigits(p + 17, static_cast<unsigned>(clock.seconds().count()), 2);
    p[19] = '.';
    putDigits(p + 20, static_cast<unsigned>(clock.subseconds().count()), 3);
    p[23] = 'Z';
    // The terminator at index 24 makes 25 bytes, all of kIsoTimeSize.
    p[24] = '\0';
    return buffer;
}
