// The time-out factor of the tests: read once from the environment, then only multiplied.
#include "timeouts.hpp"

#include <cmath>
#include <cstdlib>

namespace zarntest {

double parseTimeoutScale(const char* text) {
    // Digits with at most one decimal point, read by hand: strtod would follow the locale's
    // decimal separator, and the build and the scripts read the same text the same way.
    if (text == nullptr) return 1.0;
    double whole = 0.0;
    double fraction = 0.0;
    double unit = 1.0;
    bool point = false;
    bool digit = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.' && !point) {
            point = true;
        } else if (*p >= '0' && *p <= '9') {
            digit = true;
            if (point) {
                unit /= 10.0;
                fraction += (*p - '0') * unit;
            } else {
                whole = whole * 10.0 + (*p - '0');
            }
        } else {
            return 1.0;
        }
    }
    const double value = whole + fraction;
    return digit && std::isfinite(value) && value >= 1.0 ? value : 1.0;
}

double timeoutScale() {
    // Function-local: initialised on first use, so a namespace-scope bound that calls scaled()
    // during static initialisation still sees the factor.
    static const double scale = parseTimeoutScale(std::getenv(kTimeoutScaleVariable));
    return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        std::ceil(static_cast<double>(base.count()) * timeoutScale())));
}

std::chrono::milliseconds waitBound() {
    return scaled(std::chrono::seconds(10));
}

}  // namespace zarntest
