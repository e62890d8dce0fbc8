// The time stamps of zarnmonitor's JSON lines and notices: UTC, ISO-8601 with milliseconds.
// Pure; any thread.
#pragma once

#include <cstddef>

#include "zarn/types.h"

// Room for the text and its terminator: "YYYY-MM-DDThh:mm:ss.mmmZ".
inline constexpr std::size_t kIsoTimeSize = 25;

// Writes the UTC time of ms (milliseconds since the epoch) as "YYYY-MM-DDThh:mm:ss.mmmZ" into
// buffer, which holds kIsoTimeSize bytes, and returns buffer. Years outside 0-9999 are clamped to
// that range's ends, so the text keeps its shape.
const char* isoUtcTime(zarn_long ms, char* buffer);
