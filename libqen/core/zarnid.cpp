// Handle tables and the object header. Every handle-managed object is registered in the table of
// its kind (kinds 8 and 30 share the connections' table, and so on) under a number unique across
// kinds; keyMap holds every number above 1000 in use. Any thread enters.
// Locks: keyLock guards keySeq, keyWrap and keyMap; each table's mutex guards its map and every
// change of a use count that may reach zero. keyLock and a table mutex are never held together,
// and a table mutex is never held while an object's lock is taken.
#include "zarnid.hpp"

#include <array>
#include <cstring>

#include "handlemap.hpp"
#include "mem.hpp"

namespace qen {
namespace {

// Header flag used internally: the header was built on raw storage by _zarnObjectId_CreateInBuffer,
// so its lock is destroyed here before the release action frees the storage.
constexpr zarn_uint kObjectFlagRawStorage = 0x100;

constexpr zarn_uint kFirstHandle = kPrivilegedIdMax + 1;
constexpr zarn_uint kMaxKind = 34;

struct KindTable {
    SpinningMutex mutex{LockRank::kHandleTable};
    HandleMap map;
};

struct HandleState {
    SpinningMutex keyLock{LockRank::kHandleKeys};
    zarn_uint keySeq = kPrivilegedIdMax;
    bool keyWrap = false;
    HandleMap keyMap;  // number -> object, for numbers above 1000
    std::array<KindTable, 22> tables;
    std::array<KindTable*, kMaxKind + 1> byKind{};

    HandleState() {
        // kind, table index, initial size
        static constexpr zarn_uint kLayout[][3] = {
            {8, 0, 8},   {30, 0, 8},  {14, 1, 2},  {33, 1, 2},  {10, 2, 2},  {12, 3, 2},  {32, 3, 2},
            {9, 4, 4},   {31, 4, 4},  {11, 5, 2},  {13, 6, 2},  {15, 7, 2},  {16, 8, 2},  {17, 9, 2},
            {18, 10, 2}, {29, 10, 2}, {19, 11, 2}, {20, 12, 2}, {21, 13, 2}, {22, 14, 2}, {23, 15, 2},
            {24, 16, 2}, {25, 17, 2}, {26, 18, 2}, {27, 19, 2}, {28, 20, 2}, {34, 21, 2},
        };
        keyMap.reserve(32);
        for (const auto& row : kLayout) {
            tables[row[1]].map.reserve(row[2]);
            byKind[row[0]] = &tables[row[1]];
        }
    }
};

// Never destroyed: objects may still be released by threads that outlive static destruction, and
// objects left registered stay reachable.
HandleState& handles() {
    alignas(HandleState) static unsigned char storage[sizeof(HandleState)];
    static HandleState* state = new (storage) HandleState();
    return *state;
}

// Where an object's lock stands in the lock order: the kinds whose lock is held around other work
// have places of their own; any other kind's lock is taken only briefly (handle lookups).
LockRank objectLockRank(zarn_uint type) {
    switch (type) {
        case kConnectionFactoryKind:
        case kXAConnectionFactoryKind:
            return LockRank::kFactoryObject;
        case kSSLParamsKind:
            return LockRank::kTlsParamsObject;
        case kConnectionKind:
        case kXAConnectionKind:
            return LockRank::kConnectionObject;
        case kDestinationKind:
            return LockRank::kDestinationObject;
        case kErrorContextKind:
            return LockRank::kErrorContextObject;
        default:
            return LockRank::kObject;
    }
}

KindTable* tableFor(zarn_uint type) { return type <= kMaxKind ? handles().byKind[type] : nullptr; }

ObjectIdRec* headerOf(const void* obj) {
    // Both header forms begin with the flags word.
    const zarn_uint flags = static_cast<const std::atomic<zarn_uint>*>(obj)->load(std::memory_order_relaxed);
    if ((flags & kObjectFlagSeparateHeader) != 0) return static_cast<const SmallObjectHead*>(obj)->header;
    return static_cast<ObjectIdRec*>(const_cast<void*>(obj));
}

// Takes `id` out of keyMap when it still names obj. Locks: takes keyLock.
void forgetKey(zarn_uint id, const void* obj) {
    if (id <= kPrivilegedIdMax) return;
    HandleState& h = handles();
    std::scoped_lock lk(h.keyLock);
    h.keyMap.eraseIf(id, obj);
}

// Takes `id` out of the kind table when it still names obj. Locks: table mutex held.
void forgetInTable(KindTable& t, zarn_uint id, const void* obj) {
    t.map.eraseIf(id, obj);
}

// Destroys the object after its last use. Locks: none held.
void freeObject(void* obj, ObjectIdRec* header) {
    const ObjectFreeCb freeCb = header->freeCb;
    if ((header->flags & kObjectFlagSeparateHeader) != 0) {
        header->~ObjectIdRec();
        memFree(header);
    } else if ((header->flags & kObjectFlagRawStorage) != 0) {
        header->~ObjectIdRec();
    }
    if (freeCb != nullptr) freeCb(obj);
}

// Next free number. Locks: keyLock held.
zarn_status nextNumber(HandleState& h, zarn_uint* out) {
    ++h.keySeq;
    if (h.keySeq == 0) {
        h.keyWrap = true;
        h.keySeq = kFirstHandle;
    }
    if (h.keyWrap) {
        const zarn_uint start = h.keySeq;
        while (h.keyMap.contains(h.keySeq)) {
            ++h.keySeq;
            if (h.keySeq == 0) h.keySeq = kFirstHandle;
            if (h.keySeq == start) return ZARN_NO_MEMORY;
        }
    }
    *out = h.keySeq;
    return ZARN_OK;
}

}  // namespace

zarn_status _zarnObjectId_CreateInBuffer(void* obj, zarn_uint size, zarn_uint type, void* funcPtrTable,
                                         ObjectFreeCb freeCb) {
    if (obj == nullptr || size < sizeof(SmallObjectHead)) return ZARN_INVALID_ARG;
    std::memset(obj, 0, size);
    ObjectIdRec* header = nullptr;
    if (size >= kInPlaceHeaderMinSize) {
        header = new (obj) ObjectIdRec();
        header->flags = kObjectFlagRawStorage;
    } else {
        // Through the traced allocator: small objects (destinations of received messages) come
        // and go on different threads, and its recycling spares them the C allocator's locks.
        void* raw = memAlloc(sizeof(ObjectIdRec));
        if (raw == nullptr) return ZARN_NO_MEMORY;
        header = new (raw) ObjectIdRec();
        header->flags = kObjectFlagSeparateHeader;
        auto* head = new (obj) SmallObjectHead();
        head->flags = kObjectFlagSeparateHeader;
        head->header = header;
    }
    header->type = type;
    header->funcPtrTable = funcPtrTable;
    header->freeCb = freeCb;
    header->refs.store(1);
    _zarnMutex_SetRank(&header->lock, objectLockRank(type));
    return ZARN_OK;
}

zarn_status _zarnObjectId_Init(ObjectIdRec* header, zarn_uint type, void* funcPtrTable, ObjectFreeCb freeCb) {
    if (header == nullptr) return ZARN_INVALID_ARG;
    header->flags = 0;
    header->type = type;
    header->id = 0;
    header->funcPtrTable = funcPtrTable;
    header->freeCb = freeCb;
    header->refs.store(1);
    _zarnMutex_SetRank(&header->lock, objectLockRank(type));
    return ZARN_OK;
}

zarn_status _zarnObjectId_Set(void* obj, zarn_uint* id) {
    if (obj == nullptr || id == nullptr) return ZARN_INVALID_ARG;
    ObjectIdRec* header = headerOf(obj);
    KindTable* table = tableFor(header->type);
    if (table == nullptr) return ZARN_NOT_INITIALIZED;
    HandleState& h = handles();
    zarn_uint number = 0;
    {
        std::scoped_lock lk(h.keyLock);
        const zarn_status s = nextNumber(h, &number);
        if (s != ZARN_OK) return s;
        try {
            h.keyMap.emplace(number, obj);
        } catch (const std::bad_alloc&) {
            return ZARN_NO_MEMORY;
        }
    }
    try {
        std::scoped_lock lk(table->mutex);
        table->map.emplace(number, obj);
        header->id = number;
    } catch (const std::bad_alloc&) {
        forgetKey(number, obj);
        return ZARN_NO_MEMORY;
    }
    *id = number;
    return ZARN_OK;
}

zarn_status _zarnObjectId_SetPrivileged(void* obj, zarn_uint id) {
    if (obj == nullptr || id == 0 || id > kPrivilegedIdMax) return ZARN_INVALID_ARG;
    ObjectIdRec* header = headerOf(obj);
    KindTable* table = tableFor(header->type);
    if (table == nullptr) return ZARN_NOT_INITIALIZED;
    try {
        std::scoped_lock lk(table->mutex);
        // Replacing another object's entry would orphan it.
        if (!table->map.emplace(id, obj)) return ZARN_ID_IN_USE;
        header->id = id;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

zarn_status _zarnObjectId_GetEx(zarn_uint handle, zarn_uint type, void** obj, zarn_bool lock, int remove) {
    if (handle == 0 || obj == nullptr) return ZARN_INVALID_ARG;
    KindTable* table = tableFor(type);
    if (table == nullptr) return ZARN_NOT_INITIALIZED;
    void* found = nullptr;
    ObjectIdRec* header = nullptr;
    {
        std::scoped_lock lk(table->mutex);
        if (void* obj = table->map.find(handle); obj != nullptr) {
            found = obj;
            header = headerOf(found);
            if (header->type != type) return ZARN_INVALID_TYPE;
            header->refs.fetch_add(1);
        }
    }
    if (found == nullptr) {
        // A number of another kind lives in another table: tell "wrong kind" from "unknown".
        HandleState& h = handles();
        std::scoped_lock lk(h.keyLock);
        return h.keyMap.contains(handle) ? ZARN_INVALID_TYPE : ZARN_NOT_FOUND;
    }
    _zarnMutex_Lock(&header->lock);
    if ((header->flags & kObjectFlagInvalid) != 0) {
        _zarnMutex_Unlock(&header->lock);
        _zarnObjectId_ReleaseEx(found, ZARN_FALSE);
        return ZARN_NOT_FOUND;
    }
    if (remove != 0) {
        {
            std::scoped_lock lk(table->mutex);
            forgetInTable(*table, handle, found);
        }
        forgetKey(handle, found);
        if (remove == 1) {
            // The table's use; the caller's use keeps the count above zero.
            header->refs.fetch_sub(1);
            header->flags |= kObjectFlagInvalid;
        }
    }
    if (lock == ZARN_FALSE) _zarnMutex_Unlock(&header->lock);
    *obj = found;
    return ZARN_OK;
}

zarn_status _zarnObjectId_ReleaseEx(void* obj, zarn_bool unlock) {
    if (obj == nullptr) return ZARN_INVALID_ARG;
    ObjectIdRec* header = headerOf(obj);
    if (unlock != ZARN_FALSE) _zarnMutex_Unlock(&header->lock);
    // A use that is not the last goes without the table mutex: the object stays, and a lookup
    // under the mutex meanwhile only adds to a count that is above zero anyway. Readers, the
    // dispatcher and the printer give back uses of the same consumers and sessions for every
    // message.
    zarn_long refs = header->refs.load();
    while (refs > 1) {
        if (header->refs.compare_exchange_weak(refs, refs - 1)) return ZARN_OK;
    }
    KindTable* table = tableFor(header->type);
    zarn_long left = 0;
    bool forget = false;
    if (table != nullptr) {
        // Under the table mutex so that a lookup cannot take a use of an object about to go.
        std::scoped_lock lk(table->mutex);
        left = header->refs.fetch_sub(1) - 1;
        if (left == 0 && (header->flags & kObjectFlagInvalid) == 0) {
            forgetInTable(*table, header->id, obj);
            forget = true;
        }
    } else {
        left = header->refs.fetch_sub(1) - 1;
    }
    assert(left >= 0);
    if (left != 0) return ZARN_OK;
    if (forget) forgetKey(header->id, obj);
    freeObject(obj, header);
    return ZARN_OK;
}

zarn_status _zarnObjectId_Retain(void* obj) {
    if (obj == nullptr) return ZARN_INVALID_ARG;
    ObjectIdRec* header = headerOf(obj);
    if (tableFor(header->type) == nullptr) return ZARN_INVALID_ARG;
    header->refs.fetch_add(1);
    return ZARN_OK;
}

zarn_uint _zarnObjectId_GetId(const void* obj) { return obj == nullptr ? 0 : headerOf(obj)->id; }

zarn_uint _zarnObjectId_GetType(const void* obj) { return obj == nullptr ? 0 : headerOf(obj)->type; }

void* _zarnObjectId_GetFuncPtrTable(const void* obj) {
    return obj == nullptr ? nullptr : headerOf(obj)->funcPtrTable;
}

zarn_bool _zarnObjectId_IsInvalid(const void* obj) {
    if (obj == nullptr) return ZARN_TRUE;
    return (headerOf(obj)->flags & kObjectFlagInvalid) != 0 ? ZARN_TRUE : ZARN_FALSE;
}

zarn_long _zarnObjectId_GetRefs(const void* obj) { return obj == nullptr ? 0 : headerOf(obj)->refs.load(); }

zarn_status _zarnObjectId_Verify(zarn_uint handle, zarn_uint type) {
    void* obj = nullptr;
    const zarn_status s = _zarnObjectId_GetEx(handle, type, &obj, ZARN_FALSE, 0);
    if (s != ZARN_OK) return s;
    return _zarnObjectId_ReleaseEx(obj, ZARN_FALSE);
}

zarn_status _zarnObjectId_RemoveObject(void* obj) {
    if (obj == nullptr) return ZARN_INVALID_ARG;
    ObjectIdRec* header = headerOf(obj);
    _zarnMutex_Lock(&header->lock);
    if ((header->flags & kObjectFlagInvalid) == 0) {
        if (KindTable* table = tableFor(header->type); table != nullptr) {
            std::scoped_lock lk(table->mutex);
            forgetInTable(*table, header->id, obj);
        }
        forgetKey(header->id, obj);
        header->flags |= kObjectFlagInvalid;
    }
    _zarnMutex_Unlock(&header->lock);
    return ZARN_OK;
}

zarn_status _zarnObjectId_Lock(void* obj) {
    if (obj == nullptr) return ZARN_INVALID_ARG;
    return _zarnMutex_Lock(&headerOf(obj)->lock);
}

zarn_status _zarnObjectId_Unlock(void* obj) {
    if (obj == nullptr) return ZARN_INVALID_ARG;
    return _zarnMutex_Unlock(&headerOf(obj)->lock);
}

zarn_status _zarnObjectId_Wait(void* obj, _zarnCondition cond) {
    if (obj == nullptr || cond == nullptr) return ZARN_INVALID_ARG;
    return _zarnCondition_Wait(cond, &headerOf(obj)->lock);
}

zarn_status _zarnObjectId_TimedWait(void* obj, _zarnCondition cond, zarn_double seconds) {
    if (obj == nullptr || cond == nullptr) return ZARN_INVALID_ARG;
    return _zarnCondition_TimedWait(cond, &headerOf(obj)->lock, seconds);
}

void _zarnObjectId_setKeySeqForTest(zarn_uint seq) {
    HandleState& h = handles();
    std::scoped_lock lk(h.keyLock);
    h.keySeq = seq;
}

}  // namespace qen
