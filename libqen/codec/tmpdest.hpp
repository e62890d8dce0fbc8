// Temporary destinations: destinations tied to one connection and session. The connection asks
// the server to delete them through a hook that the connection layer installs. Any thread
// enters; `refcount` changes under the record's own lock.
#pragma once

#include "dest.hpp"

namespace qen {

// Null out-pointer: ZARN_INVALID_DESTINATION; null or empty name, type not 1/2: ZARN_INVALID_ARG.
// Copies the name, retains `conn` (an object with ObjectIdRec first), registers the record.
zarn_status _zarnTempDestination_create(Destination** tempDestination, void* conn, zarn_long sessionID,
                                        zarnDestinationType type, const char* name);
// Release action of a temporary destination.
void _zarnTempDestination_Free(void* obj);
// Raise or lower `refcount` under the record's lock; null: ZARN_INVALID_ARG with "Invalid arg.".
zarn_status _zarnTempDestination_addRefCount(Destination* _tempDest);
zarn_status _zarnTempDestination_SubtractRefCount(Destination* _tempDest);

// Deletes a temporary destination on the server (`_zarnConnection_destroyTempDest`): installed by
// the connection layer. `connection` is the owning connection record.
using TempDestDestroyHook = zarn_status (*)(void* connection, Destination* tempDest);
void _zarnTempDestination_setDestroyHook(TempDestDestroyHook hook);

}  // namespace qen
