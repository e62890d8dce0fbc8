// When zarnmonitor ends on its own, for scripts: after a number of events printed (-count N,
// exit status 0) or after a time without an event (-timeout S, exit status 3).
//
// Threads: start-up configures the limits before the printer runs; the printer reports each
// event it has printed; the main thread waits for the end. Locks: one mutex of this file's own,
// always taken alone (the printer reports after it has given printLock back).
#pragma once

#include "zarn/types.h"

inline constexpr int kExitCountReached = 0;
inline constexpr int kExitIdle = 3;

// count: events to print, 0 for no limit; idleMs: quiet time that ends the tool, 0 for none.
// Before the printer starts.
void limits_Configure(zarn_long count, zarn_long idleMs);
// Whether either limit is set.
bool limits_Active();
// Whether the count has been reached: the printer prints nothing more. Lock-free.
bool limits_CountReached();
// One more event printed. Thread: printer.
void limits_EventPrinted();
// Monitoring has begun: the quiet time counts from now (or from a later event). Thread: main.
void limits_Start();
// Waits until a limit is reached and returns its exit status (kExitCountReached or kExitIdle).
// Only with a limit set (limits_Active); without one it would wait for ever. Thread: main.
int limits_WaitForEnd();
// Forgets the limits and the events counted (for tests).
void limits_Reset();
