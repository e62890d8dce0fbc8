// Recursive mutexes over the C++ runtime's pthread-backed recursive mutex, each acquisition and
// release told to the lock order (sd_lockorder.cpp; nothing in release builds).
// Threads: any. Locks: each Mutex record is one lock; nothing else is taken here.
#include "sd_mutex.hpp"

#include <memory>
#include <new>
#include <system_error>

namespace qen {
namespace {

constexpr std::uint16_t kAllocatedByCreate = 1;

static_assert(sizeof(Mutex) <= kMutexBufferSize, "a mutex must fit the documented buffer size");

}  // namespace

zarn_status _zarnMutex_Create(_zarnMutex* m, LockRank rank) {
    if (m == nullptr) return ZARN_INVALID_ARG;
    try {
        auto rec = std::make_unique<Mutex>(rank);
        rec->flags = kAllocatedByCreate;
        *m = rec.release();
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    } catch (const std::system_error&) {
        return ZARN_OS_ERROR;
    }
}

zarn_status _zarnMutex_CreateInBuffer(_zarnMutex m, std::size_t size, LockRank rank) {
    if (m == nullptr || size < kMutexBufferSize) return ZARN_INVALID_ARG;
    try {
        new (static_cast<void*>(m)) Mutex(rank);
        return ZARN_OK;
    } catch (const std::system_error&) {
        return ZARN_OS_ERROR;
    }
}

zarn_status _zarnMutex_Lock(_zarnMutex m) {
    if (m == nullptr) return ZARN_INVALID_ARG;
    m->order.beforeLock(m, true);
    try {
        spinThenLock(m->mutex);
    } catch (const std::system_error&) {
        return ZARN_INVALID_ARG;
    }
    ++m->depth;
    m->order.locked(m);
    return ZARN_OK;
}

zarn_status _zarnMutex_Unlock(_zarnMutex m) {
    // A depth of 0 means the caller does not hold it: unlocking would be undefined.
    if (m == nullptr || m->depth == 0) return ZARN_INVALID_ARG;
    m->order.unlocking(m);
    --m->depth;
    m->mutex.unlock();
    return ZARN_OK;
}

zarn_status _zarnMutex_TryLock(_zarnMutex m) {
    if (m == nullptr) return ZARN_INVALID_ARG;
    // Never waits, so never out of order; only a success is recorded.
    if (!m->mutex.try_lock()) return ZARN_NOT_PERMITTED;
    ++m->depth;
    m->order.locked(m);
    return ZARN_OK;
}

zarn_status _zarnMutex_Destroy(_zarnMutex m) {
    if (m == nullptr) return ZARN_INVALID_ARG;
    if ((m->flags & kAllocatedByCreate) != 0) {
        std::unique_ptr<Mutex> owned(m);
    } else {
        m->~Mutex();
    }
    return ZARN_OK;
}

void _zarnMutex_SetRank(_zarnMutex m, LockRank rank) {
    if (m != nullptr) m->order.setRank(rank);
}

std::uint32_t _zarnMutex_HoldDepth(_zarnMutex m) {
    return m == nullptr ? 0 : m->depth;
}

}  // namespace qen
