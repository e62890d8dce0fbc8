// Destination records: the queue or topic named by a public handle, by a message's
// JMSDestination/JMSReplyTo and by consumers; temporary destinations add their owning
// connection and session. Records are handle-managed (ObjectIdRec first); the name and type never
// change after creation, so readers need no lock. A temporary's `refcount` changes under the
// record's own lock. Any thread enters.
#pragma once

#include <atomic>

#include "zarn/dest.h"
#include "zarn/status.h"
#include "zarn/types.h"
#include "zarnid.hpp"

namespace qen {

struct Destination {
    ObjectIdRec obj;
    zarnDestinationType type = ZARN_UNKNOWN;
    char* address = nullptr;       // owned
    bool isTemporary = false;
    void* _connection = nullptr;   // temporary: owning connection (ObjectIdRec first), one use held
    zarn_long sessid = 0;          // temporary: owning session number
    std::atomic<bool> closed{false};
    zarn_short refcount = 0;       // temporary: consumers using it; under obj.lock
    void* block = nullptr;
};
using Queue = Destination;
using TempDestination = Destination;

// A fresh record, not yet initialised as an object (from the destination pool, else the traced
// allocator); null without memory. _zarnDestination_freeRecord destroys and gives back one.
Destination* _zarnDestination_allocRecord();
void _zarnDestination_freeRecord(Destination* d);

// Record without handle, one use (the caller's). With `makeCopy` false the record takes over
// `name`, which must be a malloc'd buffer (the wire reader's). Null out-pointer:
// ZARN_INVALID_DESTINATION; null or empty name or type not 1/2: ZARN_INVALID_ARG (a taken-over
// name is freed then too).
zarn_status _zarnDestination_create(Destination** destination, zarnDestinationType type, char* name,
                                    zarn_bool makeCopy);
// New record (own use, no handle) of the same type with its own copy of the name.
zarn_status _zarnDestination_Copy(const Destination* originalDest, Destination** newDest);
// Registers an existing record and returns its new handle; the handle holds its own use.
zarn_status _zarnDestination_createObject(zarnDestination* destObject, Destination* destination);
// Handle table release action: frees the name, the connection use of a temporary, the record.
void _zarnDestination_Free(void* obj);

// Uses of a record held outside the handle table (messages, consumers).
zarn_status _zarnDestination_retain(Destination* destination);
// Drops one use; the last frees the record. Null: nothing.
void _zarnDestination_release(Destination* destination);
// Drops the handle of a record that is registered (its handle's use goes with it). Records
// without handle or already unregistered: nothing.
void _zarnDestination_dropHandle(Destination* destination);

// Type 1/2 and the record's name (never null for a record).
zarnDestinationType _zarnDestination_getType(const Destination* destination);
const char* _zarnDestination_getName(const Destination* destination);

// The shared pool of records (`poolSize` chunks per block, 0 = 100; `maxBlocks` 0 = no limit);
// without it, or when it is exhausted, records are allocated singly.
zarn_status _zarnDestination_createPool(zarn_int poolSize, zarn_int maxBlocks);
void _zarnDestination_destroyPool();

}  // namespace qen
