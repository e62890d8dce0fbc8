// Destination records and their public handles. A record counts its users in its object header:
// its handle (while registered) and every message or consumer that carries it; the last one frees
// it. Any thread enters; nothing here takes a lock except the handle tables' own.
#include "dest.hpp"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "mem.hpp"
#include "pool.hpp"
#include "qenerr.hpp"
#include "zarn.hpp"

namespace qen {
namespace {

// Manages destination records (a type plus an address string) and the public handles that name
// them. A record comes from the pool or the traced allocator, gets an object header in newRecord,
// and becomes reachable through a handle in registerRecord, where its creation use turns into the
// handle's use. Public calls go through destCall, resolve a handle with lookup into an ObjectRef
// that keeps the record alive while it is used, and report their own failures with failed(). The
// last release runs _zarnDestination_Free, which frees the address, drops any connection reference
// and returns the record to its pool or allocator.
bool validType(zarn_int type) { return type == ZARN_QUEUE || type == ZARN_TOPIC; }

// Records a failure detected by the public operation itself: its text and its name.
zarn_status failed(const char* name, zarn_status status, const char* text = nullptr) {
    // Without a text the status's standard text is recorded under the operation's name.
    _zarnLocalErrorString_Write(name, "%s", text != nullptr ? text : zarnStatus_GetText(status));
    return status;
}

// The shared shape of the public operations here: clear the error context, run, and on a failure
// passed up from below add the operation's name. Bodies that detect a failure themselves record
// it with failed(), which names the operation once.
template <class Body>
zarn_status destCall(const char* name, Body&& body) noexcept {
    // Cleared first so the error context reports only this call's failure.
    _zarnLocalErrorStorage_Clear();
    return detail::guarded(name, [&]() -> zarn_status { return body(); });
}

// Resolves a handle into a counted reference (not locked: name and type never change).
zarn_status lookup(zarnDestination handle, ObjectRef<Destination>* ref) {
    // The false argument asks for no lock on the record.
    return ObjectRef<Destination>::acquire(handle, kDestinationKind, false, ref);
}

// Null while pools are off; createPool sets it once, and destroyPool swaps it back to null.
std::atomic<Pool*> gDestinationPool{nullptr};

// offsetof on Destination, used here and by the pool, is only defined for standard-layout types.
static_assert(std::is_standard_layout_v<Destination>, "the pool finds the record's block by offset");

}  // namespace

// A fresh record: from the destination pool when pools are on and it has a chunk left (its
// `block` kept as the pool wrote it), else from the traced allocator with block null (freed
// blocks come back from its lists: records are made on the reader thread and freed on others).
Destination* _zarnDestination_allocRecord() {
    if (Pool* pool = gDestinationPool.load(std::memory_order_acquire); pool != nullptr) {
        if (void* chunk = _zarnPool_Get(pool); chunk != nullptr) {
            // The pool keeps its block pointer inside the chunk; it is read before the placement
            // new, which value-initializes the record, and put back after.
            void* block = nullptr;
            std::memcpy(&block, static_cast<char*>(chunk) + offsetof(Destination, block), sizeof block);
            auto* d = new (chunk) Destination();
            d->block = block;
            return d;
        }
    }
    // A record from the traced allocator has block null, which freeRecord uses to pick memFree.
    void* raw = memAlloc(sizeof(Destination));
    return raw != nullptr ? new (raw) Destination() : nullptr;
}

void _zarnDestination_freeRecord(Destination* d) {
    // Read before the destructor runs, since the record is not used after it.
    void* block = d->block;
    d->~Destination();
    if (block == nullptr) {
        memFree(d);
        return;
    }
    // The chunk's block knows its pool, also when the pool was destroyed meanwhile.
    _zarnPool_Return(_zarnPool_blockPool(block), d);
}

namespace {

// On an Init failure the record is freed but `address` is not; the caller still owns it and frees
// it.
zarn_status newRecord(Destination** out, zarnDestinationType type, char* address, ObjectFreeCb freeCb) {
    Destination* d = _zarnDestination_allocRecord();
    if (d == nullptr) return ZARN_NO_MEMORY;
    const zarn_status s = _zarnObjectId_Init(&d->obj, kDestinationKind, nullptr, freeCb);
    if (s != ZARN_OK) {
        _zarnDestination_freeRecord(d);
        return s;
    }
    d->type = type;
    d->address = address;
    *out = d;
    return ZARN_OK;
}

// Registers a record whose creation use becomes the handle's use.
zarn_status registerRecord(Destination* d, zarnDestination* handle) {
    // No retain here: the use the record already has passes to the handle.
    zarn_uint id = 0;
    const zarn_status s = _zarnObjectId_Set(d, &id);
    if (s != ZARN_OK) return s;
    *handle = id;
    return ZARN_OK;
}

zarn_status getName(const char* op, zarnDestination handle, char* name, zarn_int name_len) {
    // name_len must leave room for at least the terminator.
    if (name == nullptr || name_len < 1) return failed(op, ZARN_INVALID_ARG);
    ObjectRef<Destination> ref;
    if (lookup(handle, &ref) != ZARN_OK) return failed(op, ZARN_INVALID_DESTINATION);
    // Truncates to fit: an address "orders" with name_len 4 keeps 3 bytes and yields "ord".
    const size_t n = std::strlen(ref->address);
    const size_t keep = n < static_cast<size_t>(name_len - 1) ? n : static_cast<size_t>(name_len - 1);
    std::memcpy(name, ref->address, keep);
    name[keep] = '\0';
    return ZARN_OK;
}

zarn_status getType(const char* op, zarnDestination handle, zarnDestinationType* type) {
    // A null out-pointer reports ZARN_INVALID_DESTINATION here, not ZARN_INVALID_ARG.
    if (type == nullptr) return failed(op, ZARN_INVALID_DESTINATION);
    ObjectRef<Destination> ref;
    if (lookup(handle, &ref) != ZARN_OK) return failed(op, ZARN_INVALID_DESTINATION);
    *type = ref->type;
    return ZARN_OK;
}

zarn_status destroyHandle(const char* op, zarnDestination handle) {
    void* obj = nullptr;
    // remove 1: unregisters and drops the handle's own use; the lookup's use goes below.
    if (_zarnObjectId_GetEx(handle, kDestinationKind, &obj, ZARN_FALSE, 1) != ZARN_OK) {
        return failed(op, ZARN_INVALID_DESTINATION);
    }
    // Drops the use taken by the lookup; if nothing else carries the record, this frees it.
    _zarnObjectId_ReleaseEx(obj, ZARN_FALSE);
    return ZARN_OK;
}

zarn_status createPublic(const char* op, zarnDestination* destination, zarn_int type, const char* name) {
    // The library is set up before anything else is checked.
    const zarn_status a = _zarn_Allocate();
    if (a != ZARN_OK) return failed(op, a);
    if (destination == nullptr) return failed(op, ZARN_INVALID_DESTINATION);
    if (name == nullptr || name[0] == '\0' || !validType(type)) return failed(op, ZARN_INVALID_ARG);
    Destination* d = nullptr;
    zarn_status s = _zarnDestination_create(&d, static_cast<zarnDestinationType>(type),
                                            const_cast<char*>(name), ZARN_TRUE);
    if (s != ZARN_OK) return failed(op, s);
    s = registerRecord(d, destination);
    if (s != ZARN_OK) {
        // Drops the creation use, which frees the unregistered record.
        _zarnDestination_release(d);
        return failed(op, s);
    }
    return ZARN_OK;
}

}  // namespace

// With makeCopy false the record takes ownership of `name`, and a rejected name is freed here;
// with makeCopy true the caller keeps `name` and the record gets its own copy.
zarn_status _zarnDestination_create(Destination** destination, zarnDestinationType type, char* name,
                                    zarn_bool makeCopy) {
    const auto dropName = [&] {
        if (!makeCopy) std::free(name);
    };
    if (destination == nullptr) {
        dropName();
        return ZARN_INVALID_DESTINATION;
    }
    if (name == nullptr || name[0] == '\0' || !validType(type)) {
        dropName();
        return ZARN_INVALID_ARG;
    }
    char* address = name;
    if (makeCopy) {
        address = memStrdup(name);
        if (address == nullptr) return ZARN_NO_MEMORY;
    }
    const zarn_status s = newRecord(destination, type, address, _zarnDestination_Free);
    if (s != ZARN_OK) memFree(address);
    return s;
}

// Copies only the type and address into a new record with one use; temporary records are refused
// only by the public zarnDestination_Copy.
zarn_status _zarnDestination_Copy(const Destination* originalDest, Destination** newDest) {
    if (originalDest == nullptr || newDest == nullptr) return ZARN_INVALID_ARG;
    return _zarnDestination_create(newDest, originalDest->type, originalDest->address, ZARN_TRUE);
}

// The retain gives the handle its own use, so the caller's reference stays valid; a failed
// registration undoes it.
zarn_status _zarnDestination_createObject(zarnDestination* destObject, Destination* destination) {
    if (destObject == nullptr || destination == nullptr) return ZARN_INVALID_ARG;
    zarn_status s = _zarnObjectId_Retain(destination);
    if (s != ZARN_OK) return s;
    s = registerRecord(destination, destObject);
    if (s != ZARN_OK) _zarnDestination_release(destination);
    return s;
}

// Run for the last use of a record, through the free callback set in newRecord.
void _zarnDestination_Free(void* obj) {
    auto* d = static_cast<Destination*>(obj);
    if (d == nullptr) return;
    memFree(d->address);
    if (d->_connection != nullptr) _zarnObjectId_ReleaseEx(d->_connection, ZARN_FALSE);
    _zarnDestination_freeRecord(d);
}

zarn_status _zarnDestination_retain(Destination* destination) {
    if (destination == nullptr) return ZARN_INVALID_ARG;
    return _zarnObjectId_Retain(destination);
}

void _zarnDestination_release(Destination* destination) {
    if (destination != nullptr) _zarnObjectId_ReleaseEx(destination, ZARN_FALSE);
}

// Skips records that are invalid or have no handle (id 0). GetEx with remove 1 unregisters and
// drops the handle's use, and the release drops the lookup's use.
void _zarnDestination_dropHandle(Destination* destination) {
    if (destination == nullptr || _zarnObjectId_IsInvalid(destination)) return;
    const zarn_uint id = _zarnObjectId_GetId(destination);
    if (id == 0) return;
    void* obj = nullptr;
    if (_zarnObjectId_GetEx(id, kDestinationKind, &obj, ZARN_FALSE, 1) == ZARN_OK) {
        _zarnObjectId_ReleaseEx(obj, ZARN_FALSE);
    }
}

// A null record gives ZARN_UNKNOWN rather than failing.
zarnDestinationType _zarnDestination_getType(const Destination* destination) {
    return destination != nullptr ? destination->type : ZARN_UNKNOWN;
}

const char* _zarnDestination_getName(const Destination* destination) {
    return destination != nullptr ? destination->address : nullptr;
}

// A size of zero or less defaults to 100 chunks. When two callers race, the loser destroys its own
// pool, and both return ZARN_OK.
zarn_status _zarnDestination_createPool(zarn_int poolSize, zarn_int maxBlocks) {
    if (gDestinationPool.load(std::memory_order_acquire) != nullptr) return ZARN_OK;
    Pool* pool = _zarnPool_Create(static_cast<zarn_uint>(poolSize > 0 ? poolSize : 100),
                                  static_cast<zarn_uint>(maxBlocks > 0 ? maxBlocks : 0), sizeof(Destination),
                                  offsetof(Destination, block), nullptr, nullptr, ZARN_TRUE, ZARN_FALSE);
    if (pool == nullptr) return ZARN_NO_MEMORY;
    Pool* expected = nullptr;
    if (!gDestinationPool.compare_exchange_strong(expected, pool, std::memory_order_acq_rel)) {
        _zarnPool_Destroy(pool);
    }
    return ZARN_OK;
}

// Records still out keep working after this: freeRecord finds each one's pool through its block.
void _zarnDestination_destroyPool() {
    _zarnPool_Destroy(gDestinationPool.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace qen

using namespace qen;

extern "C" {

ZARN_API zarn_status zarnDestination_Create(zarnDestination* destination, zarnDestinationType type,
                                            const char* name) {
    return destCall("zarnDestination_Create",
                    [&] { return createPublic("zarnDestination_Create", destination, type, name); });
}

ZARN_API zarn_status zarnQueue_Create(zarnQueue* queue, const char* name) {
    return destCall("zarnQueue_Create",
                    [&] { return createPublic("zarnQueue_Create", queue, ZARN_QUEUE, name); });
}

ZARN_API zarn_status zarnTopic_Create(zarnTopic* topic, const char* name) {
    return destCall("zarnTopic_Create",
                    [&] { return createPublic("zarnTopic_Create", topic, ZARN_TOPIC, name); });
}

// The ref keeps the original alive while createPublic copies its address; a temporary destination
// is refused before copyPtr is checked.
ZARN_API zarn_status zarnDestination_Copy(zarnDestination destination, zarnDestination* copyPtr) {
    static constexpr const char* kName = "zarnDestination_Copy";
    return destCall(kName, [&]() -> zarn_status {
        ObjectRef<Destination> ref;
        if (lookup(destination, &ref) != ZARN_OK) return failed(kName, ZARN_INVALID_DESTINATION);
        if (ref->isTemporary) {
            return failed(kName, ZARN_NOT_PERMITTED, "A temporary destination is unique. It can not be copied.");
        }
        if (copyPtr == nullptr) return failed(kName, ZARN_INVALID_ARG);
        return createPublic(kName, copyPtr, ref->type, ref->address);
    });
}

// Queue, topic and plain destination handles are all removed the same way, without checking the
// type.
ZARN_API zarn_status zarnDestination_Destroy(zarnDestination destination) {
    return destCall("zarnDestination_Destroy",
                    [&] { return destroyHandle("zarnDestination_Destroy", destination); });
}

ZARN_API zarn_status zarnQueue_Destroy(zarnQueue queue) {
    return destCall("zarnQueue_Destroy", [&] { return destroyHandle("zarnQueue_Destroy", queue); });
}

ZARN_API zarn_status zarnTopic_Destroy(zarnTopic topic) {
    return destCall("zarnTopic_Destroy", [&] { return destroyHandle("zarnTopic_Destroy", topic); });
}

ZARN_API zarn_status zarnDestination_GetName(zarnDestination destination, char* name, zarn_int name_len) {
    return destCall("zarnDestination_GetName",
                    [&] { return getName("zarnDestination_GetName", destination, name, name_len); });
}

ZARN_API zarn_status zarnQueue_GetQueueName(zarnQueue queue, char* name, zarn_int name_len) {
    return destCall("zarnQueue_GetQueueName",
                    [&] { return getName("zarnQueue_GetQueueName", queue, name, name_len); });
}

ZARN_API zarn_status zarnTopic_GetTopicName(zarnTopic topic, char* name, zarn_int name_len) {
    return destCall("zarnTopic_GetTopicName",
                    [&] { return getName("zarnTopic_GetTopicName", topic, name, name_len); });
}

ZARN_API zarn_status zarnDestination_GetType(zarnDestination destination, zarnDestinationType* type) {
    return destCall("zarnDestination_GetType",
                    [&] { return getType("zarnDestination_GetType", destination, type); });
}

// Uses the same lookup as plain destinations, so any destination handle is accepted, not only
// temporary ones.
ZARN_API zarn_status zarnTempDestination_GetType(zarnDestination tempDest, zarnDestinationType* type) {
    return destCall("zarnTempDestination_GetType",
                    [&] { return getType("zarnTempDestination_GetType", tempDest, type); });
}

ZARN_API zarn_status zarnTempDestination_GetName(zarnDestination tempDest, char* name, zarn_int name_len) {
    return destCall("zarnTempDestination_GetName",
                    [&] { return getName("zarnTempDestination_GetName", tempDest, name, name_len); });
}

}  // extern "C"
