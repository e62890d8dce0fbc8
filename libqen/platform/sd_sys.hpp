// Process facts and signal handlers. Threads: any. Locks: none.
#pragma once

#include <csignal>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Installs handler for sig with an empty mask and no flags; the old action goes to *saved
// when given.
zarn_status _zarn_SetSigHandler(int sig, void (*handler)(int), struct sigaction* saved);
zarn_int _zarn_GetProcessId();
// Configured processors, 1 when unknown.
zarn_int _zarn_GetProcessorsCount();

}  // namespace qen
