// Environment access. Threads: any (the environment itself is process-wide and unlocked;
// callers set variables only at start-up or in tests).
#pragma once

#include <cstddef>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Bytes needed to hold the value with its terminator; 0 when unset.
std::size_t _zarnEnv_GetSize(const char* name);
// Copies the value. ZARN_INVALID_ARG for null name/buf or size 0, ZARN_NOT_FOUND when unset,
// ZARN_INSUFFICIENT_BUFFER when it does not fit (buf then holds "").
zarn_status _zarnEnv_Get(const char* name, char* buf, std::size_t size);
// At most 63 characters read as a decimal integer; 0 when unset or empty.
zarn_int _zarnEnv_GetAsInt(const char* name);
// Sets name; an existing non-empty value is kept unless `replace`. A null value removes it.
zarn_status _zarnEnv_Set(const char* name, const char* value, zarn_bool replace);
zarn_status _zarnEnv_Clear(const char* name);

}  // namespace qen
