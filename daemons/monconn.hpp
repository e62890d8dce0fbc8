// The tool's login and subscription step and its connection exception listener.
// Thread: zarnMonitorTool_Connect runs on the main thread; the listener on whichever library
// thread reports the connection's failure.
#pragma once

#include "zarn/zarn.h"

// Logs in to url (default "tcp://localhost:7222") as name (default "admin") with password
// (null or "" for none), subscribes every topic slot with onMonitorMsg and starts delivery.
// Wipes sslPassword and userPassword right after the login call. On failure prints why,
// closes the connection, clears it and returns the failing status.
zarn_status zarnMonitorTool_Connect(const char* url, const char* name, const char* password);

// Exception listener: reports the status as a notice (with -notices); returns for the statuses of
// a reconnection (lost, trying, reconnected) and ends the process (-1) on anything else.
void zarnMonitorTool_ConnectionLost(zarnConnection conn, zarn_status reason, void* closure);
