// Environment access over getenv/setenv. Threads: any; the environment is process-wide and has
// no lock of ours, so variables are changed only at start-up or in tests.
#include "sd_env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sd_string.hpp"

namespace qen {
namespace {

// Longest integer text read by _zarnEnv_GetAsInt.
constexpr std::size_t kIntTextMax = 63;

}  // namespace

std::size_t _zarnEnv_GetSize(const char* name) {
    if (name == nullptr) return 0;
    const char* value = std::getenv(name);
    // For example, value "abc" gives 4, counting the terminator. A variable that is set but empty
    // gives 1.
    return value == nullptr ? 0 : std::strlen(value) + 1;
}

zarn_status _zarnEnv_Get(const char* name, char* buf, std::size_t size) {
    if (name == nullptr || buf == nullptr || size == 0) return ZARN_INVALID_ARG;
    buf[0] = '\0';
    const char* value = std::getenv(name);
    if (value == nullptr) return ZARN_NOT_FOUND;
    // For example, "abc" needs size 4. Size 3 fails, leaving buf as "".
    if (std::strlen(value) >= size) return ZARN_INSUFFICIENT_BUFFER;
    _zarn_StringCopy(buf, size, value, 0);
    return ZARN_OK;
}

zarn_int _zarnEnv_GetAsInt(const char* name) {
    if (name == nullptr) return 0;
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return 0;
    char text[kIntTextMax + 1];
    // Copying into the fixed buffer cuts longer text to 63 characters. strtol reads only the
    // leading decimal digits, so non-numeric text gives 0.
    _zarn_StringCopy(text, sizeof text, value, 0);
    return static_cast<zarn_int>(std::strtol(text, nullptr, 10));
}

zarn_status _zarnEnv_Set(const char* name, const char* value, zarn_bool replace) {
    // Names that are empty or contain '=' are refused before setenv sees them.
    if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) return ZARN_INVALID_ARG;
    if (value == nullptr) return _zarnEnv_Clear(name);
    if (replace != ZARN_TRUE) {
        const char* current = std::getenv(name);
        // A variable that is set but empty is treated as unset and is overwritten.
        if (current != nullptr && *current != '\0') return ZARN_OK;
    }
    // The keep-or-replace choice was made above, so setenv is always told to overwrite.
    if (setenv(name, value, 1) != 0) return errno == ENOMEM ? ZARN_NO_MEMORY : ZARN_INVALID_ARG;
    return ZARN_OK;
}

zarn_status _zarnEnv_Clear(const char* name) {
    if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) return ZARN_INVALID_ARG;
    if (unsetenv(name) != 0) return ZARN_INVALID_ARG;
    return ZARN_OK;
}

}  // namespace qen
