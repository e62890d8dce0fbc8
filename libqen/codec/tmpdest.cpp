// Temporary destinations: destination records that also hold a use of their owning connection and
// the owning session's number. Deleting one on the server goes through the hook the connection
// layer installs. Any thread enters; `refcount` changes under the record's own lock.
#include "tmpdest.hpp"

#include <atomic>
#include <cstring>
#include <new>

#include "mem.hpp"
#include "qenerr.hpp"
#include "zarn.hpp"

namespace qen {
namespace {

// Null until _zarnTempDestination_setDestroyHook runs, and zarnTempDestination_delete fails with
// ZARN_ILLEGAL_STATE while it is null. The hook is atomic so one thread can install it while
// others load it for deletes.
std::atomic<TempDestDestroyHook> gDestroyHook{nullptr};

// Writes the error text for `name`, using the status's own text when none is given, and returns
// the status so that a caller can record the error and return in one statement.
zarn_status failed(const char* name, zarn_status status, const char* text = nullptr) {
    _zarnLocalErrorString_Write(name, "%s", text != nullptr ? text : zarnStatus_GetText(status));
    return status;
}

// Clears the thread's local error storage before the body runs, so text left by an earlier call
// never shows up as this call's error. The body then runs inside detail::guarded under the same
// name.
template <class Body>
zarn_status tempCall(const char* name, Body&& body) noexcept {
    _zarnLocalErrorStorage_Clear();
    return detail::guarded(name, [&]() -> zarn_status { return body(); });
}

// Shared body of the queue and topic create calls. It checks that the library is allocated, takes
// a use of the connection record for the call, builds the record, and hands back its handle. Every
// failure is recorded under `op`. A connection handle that does not resolve is reported as
// ZARN_INVALID_ARG, whatever status the lookup gave.
zarn_status createPublic(const char* op, zarnDestination* out, zarnConnection connection,
                         zarn_long sessionID, zarnDestinationType type, const char* name) {
    const zarn_status a = _zarn_Allocate();
    if (a != ZARN_OK) return failed(op, a);
    if (out == nullptr) return failed(op, ZARN_INVALID_DESTINATION);
    ObjectRef<ObjectIdRec> conn;
    // Only a handle of the connection kind is accepted. This use ends when `conn` leaves scope,
    // after _zarnTempDestination_create has taken the record's own retain.
    if (ObjectRef<ObjectIdRec>::acquire(connection, kConnectionKind, false, &conn) != ZARN_OK) {
        return failed(op, ZARN_INVALID_ARG);
    }
    Destination* d = nullptr;
    const zarn_status s = _zarnTempDestination_create(&d, conn.get(), sessionID, type, name);
    if (s != ZARN_OK) return failed(op, s);
    *out = _zarnObjectId_GetId(d);
    return ZARN_OK;
}

// Resolves a handle and checks that it names a temporary destination.
zarn_status lookupTemp(zarnDestination handle, ObjectRef<Destination>* ref) {
    const zarn_status s = ObjectRef<Destination>::acquire(handle, kDestinationKind, false, ref);
    if (s != ZARN_OK) return s;
    // A handle that names a permanent destination is refused. reset drops the use just taken, so
    // the caller never holds a ref after a failure.
    if (!(*ref)->isTemporary) {
        ref->reset();
        return ZARN_INVALID_DESTINATION;
    }
    return ZARN_OK;
}

// The two callers pass +1 or -1. The sum is cast back to zarn_short. The change is made under the
// record's own lock, the same lock zarnTempDestination_getRefCount reads under, so a reader sees
// either the old count or the new one.
zarn_status changeRefCount(Destination* d, zarn_short delta) {
    if (d == nullptr) {
        _zarnLocalErrorString_Write("_zarnTempDestination_addRefCount", "%s", "Invalid arg.");
        return ZARN_INVALID_ARG;
    }
    _zarnObjectId_Lock(d);
    d->refcount = static_cast<zarn_short>(d->refcount + delta);
    _zarnObjectId_Unlock(d);
    return ZARN_OK;
}

}  // namespace

zarn_status _zarnTempDestination_create(Destination** tempDestination, void* conn, zarn_long sessionID,
                                        zarnDestinationType type, const char* name) {
    // The out-pointer is checked before the name and type, and both checks come before any
    // allocation, so a refused call allocates nothing.
    if (tempDestination == nullptr) return ZARN_INVALID_DESTINATION;
    if (name == nullptr || name[0] == '\0' || (type != ZARN_QUEUE && type != ZARN_TOPIC)) {
        return ZARN_INVALID_ARG;
    }
    // The name is copied before the record exists, so a failed copy needs no cleanup. Each later
    // failure frees what the earlier steps took.
    char* address = memStrdup(name);
    if (address == nullptr) return ZARN_NO_MEMORY;
    Destination* d = _zarnDestination_allocRecord();
    if (d == nullptr) {
        memFree(address);
        return ZARN_NO_MEMORY;
    }
    // Sets _zarnTempDestination_Free as the record's release action. From here on, the record's
    // final release frees it through _zarnDestination_Free.
    zarn_status s = _zarnObjectId_Init(&d->obj, kDestinationKind, nullptr, _zarnTempDestination_Free);
    if (s != ZARN_OK) {
        memFree(address);
        _zarnDestination_freeRecord(d);
        return s;
    }
    d->type = type;
    d->address = address;
    d->isTemporary = true;
    d->sessid = sessionID;
    // The connection is stored only when it is given and the retain succeeds; otherwise
    // `_connection` is not set here. A record without a connection can still be made, but
    // zarnTempDestination_delete then fails with ZARN_ILLEGAL_STATE.
    if (conn != nullptr && _zarnObjectId_Retain(conn) == ZARN_OK) d->_connection = conn;
    zarn_uint id = 0;
    // If the handle cannot be assigned, the record is released through the object layer rather
    // than freed by hand, because _zarnObjectId_Init has already registered its release action.
    s = _zarnObjectId_Set(d, &id);
    if (s != ZARN_OK) {
        _zarnObjectId_ReleaseEx(d, ZARN_FALSE);
        return s;
    }
    *tempDestination = d;
    return ZARN_OK;
}

void _zarnTempDestination_Free(void* obj) { _zarnDestination_Free(obj); }

zarn_status _zarnTempDestination_addRefCount(Destination* _tempDest) { return changeRefCount(_tempDest, 1); }

zarn_status _zarnTempDestination_SubtractRefCount(Destination* _tempDest) {
    return changeRefCount(_tempDest, -1);
}

// A delete that has already loaded the hook keeps using the hook it loaded.
void _zarnTempDestination_setDestroyHook(TempDestDestroyHook hook) { gDestroyHook.store(hook); }

}  // namespace qen

using namespace qen;

extern "C" {

ZARN_API zarn_status zarnTemporaryQueue_Create(zarnTemporaryQueue* queue, zarnConnection connection,
                                               zarn_long sessionID, const char* name) {
    return tempCall("zarnTemporaryQueue_Create", [&] {
        return createPublic("zarnTemporaryQueue_Create", queue, connection, sessionID, ZARN_QUEUE, name);
    });
}

ZARN_API zarn_status zarnTemporaryTopic_Create(zarnTemporaryTopic* topic, zarnConnection connection,
                                               zarn_long sessionID, const char* name) {
    return tempCall("zarnTemporaryTopic_Create", [&] {
        return createPublic("zarnTemporaryTopic_Create", topic, connection, sessionID, ZARN_TOPIC, name);
    });
}

// Calls the hook with the owning connection, then marks the record closed and drops its handle. A
// failed hook leaves the record open, so the delete can be tried again.
ZARN_API zarn_status zarnTempDestination_delete(zarnDestination tempDest) {
    static constexpr const char* kName = "zarnTempDestination_delete";
    return tempCall(kName, [&]() -> zarn_status {
        ObjectRef<Destination> ref;
        if (lookupTemp(tempDest, &ref) != ZARN_OK) {
            return failed(kName, ZARN_INVALID_DESTINATION, "Invalid Destination");
        }
        // A record that is already closed returns ZARN_OK without calling the hook, so a repeated
        // delete succeeds and does nothing.
        if (ref->closed.load()) return ZARN_OK;
        const TempDestDestroyHook hook = gDestroyHook.load();
        if (hook == nullptr || ref->_connection == nullptr) return failed(kName, ZARN_ILLEGAL_STATE);
        const zarn_status s = hook(ref->_connection, ref.get());
        if (s != ZARN_OK) {
            // The hook's status is passed back unchanged, and this call's name is added to the
            // error stack the hook left.
            _zarnLocalErrorStack_Add(kName);
            return s;
        }
        // Closed is set only after the hook succeeds. The use taken by lookupTemp keeps the record
        // alive through _zarnDestination_dropHandle until the lambda returns.
        ref->closed.store(true);
        _zarnDestination_dropHandle(ref.get());
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnTempDestination_getRefCount(zarnDestination tempDest, zarn_short* refCount) {
    static constexpr const char* kName = "zarnTempDestination_getRefCount";
    return tempCall(kName, [&]() -> zarn_status {
        if (refCount == nullptr) return failed(kName, ZARN_INVALID_ARG);
        ObjectRef<Destination> ref;
        if (lookupTemp(tempDest, &ref) != ZARN_OK) return failed(kName, ZARN_INVALID_DESTINATION);
        // Reads under the same record lock that changeRefCount writes under.
        _zarnObjectId_Lock(ref.get());
        *refCount = ref->refcount;
        _zarnObjectId_Unlock(ref.get());
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnTempDestination_getSessionID(zarnDestination tempDest, zarn_long* sessionID) {
    static constexpr const char* kName = "zarnTempDestination_getSessionID";
    return tempCall(kName, [&]() -> zarn_status {
        if (sessionID == nullptr) return failed(kName, ZARN_INVALID_ARG);
        ObjectRef<Destination> ref;
        if (lookupTemp(tempDest, &ref) != ZARN_OK) return failed(kName, ZARN_INVALID_DESTINATION);
        *sessionID = ref->sessid;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnTempDestination_getConnection(zarnDestination tempDest, zarnConnection* connection) {
    static constexpr const char* kName = "zarnTempDestination_getConnection";
    return tempCall(kName, [&]() -> zarn_status {
        if (connection == nullptr) return failed(kName, ZARN_INVALID_ARG);
        ObjectRef<Destination> ref;
        if (lookupTemp(tempDest, &ref) != ZARN_OK) return failed(kName, ZARN_INVALID_DESTINATION);
        *connection = _zarnObjectId_GetId(ref->_connection);
        return ZARN_OK;
    });
}

}  // extern "C"
