// Condition variables used with the recursive mutexes of sd_mutex.
// Threads: any. Locks: a wait releases the caller's single hold of its mutex for the wait.
#include "sd_cond.hpp"

#include <cassert>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>

namespace qen {
namespace {

constexpr std::uint32_t kAllocatedByCreate = 1;

// Hands the record's mutex to a condition wait while keeping the hold depth and the lock order's
// list right: the waiter gives up its single hold and takes it back when woken, which is checked
// like any other acquisition (the waiter may have taken inner locks since).
class DepthTrackingLock {
  public:
    explicit DepthTrackingLock(Mutex* m) : m_(m) {}
    void lock() {
        m_->order.beforeLock(m_, true);
        m_->mutex.lock();
        ++m_->depth;
        m_->order.locked(m_);
    }
    void unlock() {
        m_->order.unlocking(m_);
        --m_->depth;
        m_->mutex.unlock();
    }

  private:
    Mutex* m_;
};

}  // namespace

zarn_status _zarnCondition_Create(_zarnCondition* c) {
    if (c == nullptr) return ZARN_INVALID_ARG;
    try {
        auto rec = std::make_unique<Condition>();
        rec->flags = kAllocatedByCreate;
        *c = rec.release();
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    } catch (const std::system_error&) {
        return ZARN_OS_ERROR;
    }
}

zarn_status _zarnCondition_CreateInBuffer(_zarnCondition c, std::size_t size) {
    if (c == nullptr || size < kConditionBufferSize) return ZARN_INVALID_ARG;
    try {
        new (static_cast<void*>(c)) Condition();
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    } catch (const std::system_error&) {
        return ZARN_OS_ERROR;
    }
}

zarn_status _zarnCondition_Signal(_zarnCondition c) {
    if (c == nullptr) return ZARN_INVALID_ARG;
    c->condition.notify_one();
    return ZARN_OK;
}

zarn_status _zarnCondition_Broadcast(_zarnCondition c) {
    if (c == nullptr) return ZARN_INVALID_ARG;
    c->condition.notify_all();
    return ZARN_OK;
}

zarn_status _zarnCondition_Wait(_zarnCondition c, _zarnMutex m) {
    if (c == nullptr || m == nullptr) return ZARN_INVALID_ARG;
    // A second hold would stay locked through the wait and deadlock the signaller.
    assert(m->depth == 1 && "condition wait with the mutex not held exactly once");
    DepthTrackingLock lock(m);
    try {
        c->condition.wait(lock);
    } catch (const std::system_error&) {
        return ZARN_INVALID_ARG;
    }
    return ZARN_OK;
}

zarn_status _zarnCondition_TimedWait(_zarnCondition c, _zarnMutex m, zarn_double waitTime) {
    if (c == nullptr || m == nullptr) return ZARN_INVALID_ARG;
    assert(m->depth == 1 && "condition wait with the mutex not held exactly once");
    // Negative and NaN times do not wait; very long ones are capped so the deadline cannot overflow.
    constexpr zarn_double kLongestWait = 1e8;
    if (!(waitTime > 0)) waitTime = 0;
    if (waitTime > kLongestWait) waitTime = kLongestWait;
    DepthTrackingLock lock(m);
    // Measured on the steady clock so that a change of the time of day neither cuts nor stretches it.
    auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<zarn_double>(waitTime));
    try {
        if (c->condition.wait_for(lock, span) == std::cv_status::timeout) return ZARN_TIMEOUT;
    } catch (const std::system_error&) {
        return ZARN_INVALID_ARG;
    }
    return ZARN_OK;
}

zarn_status _zarnCondition_Destroy(_zarnCondition c) {
    if (c == nullptr) return ZARN_INVALID_ARG;
    c->condition.notify_all();
    if ((c->flags & kAllocatedByCreate) != 0) {
        std::unique_ptr<Condition> owned(c);
    } else {
        c->~Condition();
    }
    return ZARN_OK;
}

}  // namespace qen
