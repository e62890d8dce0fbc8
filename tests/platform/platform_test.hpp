// Helpers for tests of the platform layer, which link no layer above it.
#pragma once

#include "zarn_test.hpp"

// The status texts live in the core layer; a platform-only test prints the number alone.
extern "C" __attribute__((weak)) const char* zarnStatus_GetText(zarn_status) {
    return "(text not linked)";
}
