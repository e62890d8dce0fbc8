// Recursive mutexes of the platform layer. Every library mutex is recursive, so code
// that already holds a lock may re-enter paths that take it again.
// Threads: any. Locks: each record is itself the lock; nothing else is held inside.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// The record: a recursive mutex plus how deeply its owner holds it (kept for the
// "held exactly once" check before a condition wait). Bit 0 of flags: made by _Create.
struct Mutex {
    std::recursive_mutex mutex;
    std::uint32_t flags = 0;
    // Written only by the owning thread while it holds `mutex`.
    std::uint32_t depth = 0;
};
using _zarnMutex = Mutex*;

// Smallest buffer _zarnMutex_CreateInBuffer accepts.
inline constexpr std::size_t kMutexBufferSize = 48;

// Allocates a recursive mutex into *m. ZARN_INVALID_ARG for null m, ZARN_NO_MEMORY.
zarn_status _zarnMutex_Create(_zarnMutex* m);
// Builds the mutex inside the caller's buffer m of `size` bytes (at least kMutexBufferSize).
zarn_status _zarnMutex_CreateInBuffer(_zarnMutex m, std::size_t size);
zarn_status _zarnMutex_Lock(_zarnMutex m);
zarn_status _zarnMutex_Unlock(_zarnMutex m);
// ZARN_NOT_PERMITTED when another thread holds it; re-entry by the holder succeeds.
zarn_status _zarnMutex_TryLock(_zarnMutex m);
// Destroys the mutex (must not be held) and frees a record made by _zarnMutex_Create.
zarn_status _zarnMutex_Destroy(_zarnMutex m);

// How many times the calling thread holds m (0 when it does not; meaningful only for the holder).
std::uint32_t _zarnMutex_HoldDepth(_zarnMutex m);

// Tells the processor this thread is spinning (frees resources for its sibling thread).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes `lock` (anything with try_lock and lock), trying a few times before blocking. The
// library's sections are short and its threads hand messages to each other through them: a
// blocked thread usually finds the lock free again within a few hundred cycles, and waiting
// for it in the kernel would cost both sides a system call and a context switch.
template <class Lockable>
void spinThenLock(Lockable& lock) {
    constexpr int kSpins = 64;
    for (int i = 0; i < kSpins; ++i) {
        if (lock.try_lock()) return;
        cpuRelax();
    }
    lock.lock();
}

// A plain (non-recursive) spin lock for the library's shared tables, pools and free lists,
// whose sections are a few dozen instructions and never wait for anything. Waiters watch the
// flag with plain loads (no bus traffic while it is held) and, should the holder have been
// preempted, give up their processor between looks.
class SpinningMutex {
  public:
    void lock() {
        int spins = 0;
        while (locked_.exchange(true, std::memory_order_acquire)) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins < kSpinsBeforeYield) {
                    cpuRelax();
                } else {
                    std::this_thread::yield();
                }
            }
        }
    }
    bool try_lock() {
        return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

  private:
    static constexpr int kSpinsBeforeYield = 128;
    std::atomic<bool> locked_{false};
};

// RAII lock over a Mutex record, for library code that wants scoped locking.
class MutexGuard {
  public:
    explicit MutexGuard(_zarnMutex m) : m_(m) { _zarnMutex_Lock(m_); }
    ~MutexGuard() { _zarnMutex_Unlock(m_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    _zarnMutex m_;
};

}  // namespace qen
