// Duration text shared by the monitor tool: the uptime of a server object.
// Pure function; any thread.
#pragma once

#include "zarn/types.h"

// Writes endTime - startTime (milliseconds) into buffer (at most bufferSize bytes) and returns
// buffer: "0.000" below 1 ms, "s.mmm" up to 59999 ms, else "h:mm:ss" rounded to the nearest
// second (501 ms and more carry). A null buffer gives the constant "???".
const char* _zarn_UptimeString(char* buffer, zarn_int bufferSize, zarn_long startTime, zarn_long endTime);
