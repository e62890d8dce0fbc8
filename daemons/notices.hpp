// -notices: the connection's state as lines on standard error, each opening with its UTC time
// stamp: "connected to URL", "server lost", "reconnecting to URL", "reconnected to URL",
// "given up". The library's fault-tolerance statuses feed them through the exception listener.
//
// Threads: main (connected); the link's reader, inside the exception listener, with the link's
// send lock held (every other line). So a line is composed on the stack and leaves with a single
// write to the descriptor: no lock of the tool and no stdio stream is taken, nothing waits for
// the printer. Locks: none.
#pragma once

#include <cstddef>

#include "zarn/zarn.h"

// Turns the notices on; also asks the library for its fault-tolerance statuses. Before the login.
void notices_Enable();
bool notices_Enabled();

// "connected to URL" with the server the connection is logged in to. Thread: main.
void notices_Connected(zarnConnection conn);

// The line for a status the exception listener got: 23 "server lost", 24 "reconnecting to URL",
// 28 "reconnected to URL", any other "given up" (after "server lost" when no reconnection was
// under way, as with a single server). Nothing when notices are off.
void notices_ConnectionEvent(zarnConnection conn, zarn_status reason);

// Composes one notice line ("TIME what[ url]\n") for the time ms into buffer (size bytes), cut
// to fit; its length.
std::size_t notices_Compose(char* buffer, std::size_t size, zarn_long ms, const char* what, const char* url);

// Forgets the state kept between lines (for tests).
void notices_Reset();
