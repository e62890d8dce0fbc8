// Process facts and signal handlers. Threads: any. Locks: none.
#include "sd_sys.hpp"

#include <unistd.h>

namespace qen {

zarn_status _zarn_SetSigHandler(int sig, void (*handler)(int), struct sigaction* saved) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART is not among the flags, so system calls that the signal interrupts fail with
    // EINTR instead of resuming.
    action.sa_flags = 0;
    if (sigaction(sig, &action, saved) != 0) return ZARN_INVALID_ARG;
    return ZARN_OK;
}

zarn_int _zarn_GetProcessId() {
    return static_cast<zarn_int>(getpid());
}

zarn_int _zarn_GetProcessorsCount() {
    // sysconf returns -1 when the count is unknown or on error, which the floor of 1 covers.
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n < 1 ? 1 : static_cast<zarn_int>(n);
}

}  // namespace qen
