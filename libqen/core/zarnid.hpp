// Handle-managed objects: the common object header, the per-kind handle tables and the process-wide
// handle numbering, the locking reference `ObjectRef<T>` and the public-call helper `publicCall`.
// Any thread enters. Locks: each kind table's mutex, keyLock (handle numbers), and each object's
// own recursive lock; a table mutex is never held while an object's lock is taken, and keyLock is
// released before a table mutex is taken.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "qenerr.hpp"
#include "sd_cond.hpp"
#include "sd_mutex.hpp"
#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Object kinds (the header's `type`). Kinds without a table cannot be registered.
enum ObjectKind : zarn_uint {
    kConnectionKind = 8,
    kConsumerKind = 9,
    kDestinationKind = 10,
    kMessageRequestorKind = 11,
    kProducerKind = 12,
    kQueueBrowserKind = 13,
    kSessionKind = 14,
    kXAResourceKind = 15,
    kLookupParamKind = 16,
    kLookupContextKind = 17,
    kConnectionFactoryKind = 18,
    kSSLParamsKind = 19,
    kErrorContextKind = 20,
    kClientLinkKind = 21,
    kAdminKind = 22,
    kServerInfoKind = 23,
    kDestinationInfoKind = 24,
    kStatDataKind = 25,
    kDetailedDestStatKind = 26,
    kProducerInfoKind = 27,
    kConsumerInfoKind = 28,
    kXAConnectionFactoryKind = 29,
    kXAConnectionKind = 30,
    kXAConsumerKind = 31,
    kXAProducerKind = 32,
    kXASessionKind = 33,
    kSubscriptionInfoKind = 34,
};

// Header flag bits.
inline constexpr zarn_uint kObjectFlagSeparateHeader = 0x1;  // small record, header elsewhere
inline constexpr zarn_uint kObjectFlagInvalid = 0x2;         // being destroyed

// Highest number `_zarnObjectId_SetPrivileged` may use; `_zarnObjectId_Set` gives out the ones above.
inline constexpr zarn_uint kPrivilegedIdMax = 1000;

// Release action: destroys and frees the whole record (for a record that embeds the header, its
// destructor destroys the header too). Called once, when the last use goes, with no lock held.
using ObjectFreeCb = void (*)(void* obj);

// Common object header, the first member of every handle-managed record.
struct ObjectIdRec {
    std::atomic<zarn_uint> flags{0};  // first: shared with SmallObjectHead
    zarn_uint type = 0;
    zarn_uint id = 0;
    void* funcPtrTable = nullptr;
    std::atomic<zarn_long> refs{0};
    ObjectFreeCb freeCb = nullptr;
    Mutex lock;  // the object's recursive lock

    ObjectIdRec() = default;
    ObjectIdRec(const ObjectIdRec&) = delete;
    ObjectIdRec& operator=(const ObjectIdRec&) = delete;
};

// Leading words of a small record (16 bytes up to below kInPlaceHeaderMinSize): flags with bit 0
// set, then the separately allocated header.
struct SmallObjectHead {
    std::atomic<zarn_uint> flags{0};
    ObjectIdRec* header = nullptr;
};

// Records at least this large carry the header in place.
inline constexpr zarn_uint kInPlaceHeaderMinSize =
    sizeof(ObjectIdRec) > 88 ? static_cast<zarn_uint>(sizeof(ObjectIdRec)) : 88;

// Zeroes `size` bytes of raw storage and builds the header (in place, or separately for a small
// record) with one use. For records of trivial members only; a C++ record with constructed members
// embeds ObjectIdRec first and calls _zarnObjectId_Init instead. Size below 16: ZARN_INVALID_ARG.
zarn_status _zarnObjectId_CreateInBuffer(void* obj, zarn_uint size, zarn_uint type, void* funcPtrTable,
                                         ObjectFreeCb freeCb);

// Initialises an already constructed in-place header with one use (no zeroing of the record).
zarn_status _zarnObjectId_Init(ObjectIdRec* header, zarn_uint type, void* funcPtrTable, ObjectFreeCb freeCb);

// Gives the object the next handle number (from 1001, unique across kinds) and registers it.
// Kind without table: ZARN_NOT_INITIALIZED; out of numbers or memory: ZARN_NO_MEMORY, nothing kept.
zarn_status _zarnObjectId_Set(void* obj, zarn_uint* id);

// Registers the object under a chosen number 1..1000 (ZARN_INVALID_ARG otherwise).
zarn_status _zarnObjectId_SetPrivileged(void* obj, zarn_uint id);

// Turns a handle into the object with one more use; with `lock` the object's lock is held on
// return. remove 1: unregister and drop the table's use and mark invalid; other non-zero:
// unregister only. End with _zarnObjectId_ReleaseEx(obj, lock) (or hold it in an ObjectRef).
// Errors: handle 0 / null obj ZARN_INVALID_ARG; kind without table ZARN_NOT_INITIALIZED; unknown
// or dying ZARN_NOT_FOUND; other kind ZARN_INVALID_TYPE. Records nothing in the error context.
// Locks: takes the table mutex, then (after releasing it) the object's lock.
zarn_status _zarnObjectId_GetEx(zarn_uint handle, zarn_uint type, void** obj, zarn_bool lock, int remove);

// Unlocks (with `unlock`) and drops one use; the last use unregisters and frees the object.
zarn_status _zarnObjectId_ReleaseEx(void* obj, zarn_bool unlock);

// Adds one use without a lock. Null object or kind without table: ZARN_INVALID_ARG.
zarn_status _zarnObjectId_Retain(void* obj);

// Header reads; a null object gives 0 (and true for IsInvalid).
zarn_uint _zarnObjectId_GetId(const void* obj);
zarn_uint _zarnObjectId_GetType(const void* obj);
void* _zarnObjectId_GetFuncPtrTable(const void* obj);
zarn_bool _zarnObjectId_IsInvalid(const void* obj);
// The object's use count (for checks and tests).
zarn_long _zarnObjectId_GetRefs(const void* obj);

// ZARN_OK when the handle names a live object of `type`; ZARN_INVALID_TYPE, ZARN_NOT_FOUND.
zarn_status _zarnObjectId_Verify(zarn_uint handle, zarn_uint type);

// Unregisters the object and marks it invalid, under its lock. Holders of uses may finish with it.
zarn_status _zarnObjectId_RemoveObject(void* obj);

// The object's lock, for code that holds a pointer with a use.
zarn_status _zarnObjectId_Lock(void* obj);
zarn_status _zarnObjectId_Unlock(void* obj);

// Condition waits with the object's lock. Locks: the object's lock held exactly once by the caller.
// TimedWait: ZARN_TIMEOUT when `seconds` passed without a wake-up.
zarn_status _zarnObjectId_Wait(void* obj, _zarnCondition cond);
zarn_status _zarnObjectId_TimedWait(void* obj, _zarnCondition cond, zarn_double seconds);

// Test seam: sets the last handle number given out. Locks: keyLock.
void _zarnObjectId_setKeySeqForTest(zarn_uint seq);

// A counted (and optionally locked) reference to a handle-managed object of record type T. Owns one
// use and, when locked, one hold of the object's lock; gives both back in its destructor.
template <class T = void>
class ObjectRef {
public:
    ObjectRef() = default;
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ObjectRef(ObjectRef&& other) noexcept
        : obj_(std::exchange(other.obj_, nullptr)), locked_(std::exchange(other.locked_, false)) {}
    ObjectRef& operator=(ObjectRef&& other) noexcept {
        if (this != &other) {
            reset();
            obj_ = std::exchange(other.obj_, nullptr);
            locked_ = std::exchange(other.locked_, false);
        }
        return *this;
    }
    ~ObjectRef() { reset(); }

    // Resolves a handle (see _zarnObjectId_GetEx); on failure *out stays empty.
    static zarn_status acquire(zarn_uint handle, zarn_uint type, bool lock, ObjectRef* out, int remove = 0) {
        void* obj = nullptr;
        const zarn_status s =
            _zarnObjectId_GetEx(handle, type, &obj, lock ? ZARN_TRUE : ZARN_FALSE, remove);
        if (s != ZARN_OK) return s;
        *out = ObjectRef(static_cast<T*>(obj), lock);
        return ZARN_OK;
    }

    // Adds a use to an object the caller already holds (without its lock).
    static zarn_status retain(T* obj, ObjectRef* out) {
        const zarn_status s = _zarnObjectId_Retain(obj);
        if (s != ZARN_OK) return s;
        *out = ObjectRef(obj, false);
        return ZARN_OK;
    }

    // Takes over a use (and a lock hold, when `locked`) the caller already has.
    static ObjectRef adopt(T* obj, bool locked) { return ObjectRef(obj, locked); }

    T* get() const { return obj_; }
    T* operator->() const { return obj_; }
    template <class U = T>
        requires(!std::is_void_v<U>)
    U& operator*() const {
        return *obj_;
    }
    explicit operator bool() const { return obj_ != nullptr; }
    bool locked() const { return locked_; }

    // Gives the lock back early and keeps the use.
    void unlock() {
        if (obj_ != nullptr && locked_) {
            _zarnObjectId_Unlock(obj_);
            locked_ = false;
        }
    }

    // Gives back the use (and lock).
    void reset() {
        if (obj_ != nullptr) _zarnObjectId_ReleaseEx(obj_, locked_ ? ZARN_TRUE : ZARN_FALSE);
        obj_ = nullptr;
        locked_ = false;
    }

    // Hands the use (and lock hold) to the caller, who ends it with _zarnObjectId_ReleaseEx.
    T* release() {
        locked_ = false;
        return std::exchange(obj_, nullptr);
    }

private:
    ObjectRef(T* obj, bool locked) : obj_(obj), locked_(locked) {}
    T* obj_ = nullptr;
    bool locked_ = false;
};

namespace detail {
// Runs fn() and turns exceptions into a recorded status; `name` is the public operation.
template <class Fn>
zarn_status guarded(const char* name, Fn&& fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (const std::bad_alloc&) {
        _zarnLocalErrorString_Write(name, "%s", zarnStatus_GetText(ZARN_NO_MEMORY));
    } catch (...) {
        _zarnLocalErrorString_Write(name, "%s", zarnStatus_GetText(ZARN_EXCEPTION));
        return ZARN_EXCEPTION;
    }
    return ZARN_NO_MEMORY;
}
}  // namespace detail

// The shared shape of a public operation: clears the thread's error context, runs `body` (which
// returns zarn_status), turns std::bad_alloc into ZARN_NO_MEMORY (other exceptions into
// ZARN_EXCEPTION) and, on failure, adds `name` (a string literal) to the chain.
template <class Body>
zarn_status publicCall(const char* name, Body&& body) noexcept {
    _zarnLocalErrorStorage_Clear();
    return detail::guarded(name, [&]() -> zarn_status {
        const zarn_status s = std::forward<Body>(body)();
        if (s != ZARN_OK) _zarnLocalErrorStack_AddOnce(name);
        return s;
    });
}

// How a public operation resolves its handle.
struct HandleLookup {
    zarn_uint handle;
    zarn_uint type;
    bool lock = true;                          // hold the object's lock during the body
    zarn_status onFailure = ZARN_INVALID_ARG;  // status for any lookup failure
    const char* failureText = nullptr;         // its text; the status text when null
};

// publicCall that first resolves `how` into an ObjectRef<T> and calls body(ObjectRef<T>&). A failed
// lookup records how.failureText and returns how.onFailure. The reference is released (and
// unlocked) after the body, before the name is added to the chain.
template <class T, class Body>
zarn_status publicCall(const char* name, const HandleLookup& how, Body&& body) noexcept {
    _zarnLocalErrorStorage_Clear();
    return detail::guarded(name, [&]() -> zarn_status {
        ObjectRef<T> ref;
        if (ObjectRef<T>::acquire(how.handle, how.type, how.lock, &ref) != ZARN_OK) {
            const char* text =
                how.failureText != nullptr ? how.failureText : zarnStatus_GetText(how.onFailure);
            _zarnLocalErrorString_Write(name, "%s", text);
            return how.onFailure;
        }
        const zarn_status s = std::forward<Body>(body)(ref);
        ref.reset();
        if (s != ZARN_OK) _zarnLocalErrorStack_AddOnce(name);
        return s;
    });
}

}  // namespace qen
