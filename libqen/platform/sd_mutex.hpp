// Recursive mutexes of the platform layer, the library's spinning lock, ranked standard mutexes,
// and the lock order. Mutex records are recursive, so code that already holds one may re-enter
// paths that take it again; the spinning lock and RankedMutex are not.
//
// Lock order: every lock of the library gets a rank where it is created (LockRank, outer first,
// as docs/LOCKING.md lists them). Debug builds (no NDEBUG) keep a per-thread list of the ranked
// locks the thread holds and abort, naming both locks, when a lock is taken while the thread
// holds one of the same or an inner rank (unless it re-enters a recursive lock it holds, or the
// pair is one the design allows). A try-lock never waits, so it is not checked, but a successful
// one is recorded; a condition wait gives its hold back and takes it again (checked again).
// Release builds keep no rank and do no bookkeeping. Locks of code outside the library (tests,
// the simulator) may stay kUnchecked, which the bookkeeping ignores.
// Threads: any. Locks: each record is itself the lock; nothing else is held inside.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// The documented lock order, outer (taken first) to inner. A thread may take a lock only while
// every lock it holds has a lower rank. Keep in step with docs/LOCKING.md and lockRankName.
enum class LockRank : std::uint8_t {
    kUnchecked = 0,  // not ranked: tests, the simulator; ignored by the bookkeeping

    // The tool: held around library calls, never taken by the library.
    kToolPrint,    // printLock: one event printed
    kToolHandoff,  // dpaLock: the printer's input batch

    kPlatformOnce,  // _zarnThread_Once: a once function may take any library lock

    // Connection factories and TLS parameters: held across a connection's whole creation.
    kFactoryObject,    // a factory handle's object lock (public setters and getters)
    kFactoryRecord,    // CFImpl::lock
    kTlsParamsObject,  // a TLS parameters handle's object lock

    kConnProcess,  // Connection::processLock: one inbound frame

    kSessionState,     // Session::sessionLock
    kSessionDispatch,  // Session::dispatchLock (client lock)

    kLinkSend,      // ClientLink::sendLock (client lock)
    kConnState,     // Connection::lock
    kConnRequests,  // Connection::connectionRequestsLock
    kLinkState,     // ClientLink::lock
    kLinkResponse,  // Response::lock, a pending request (client lock)

    // Completion events: never two at once.
    kCompletionQueue,     // CompletionEventProcessor::_lock
    kCompletionEvent,     // CompletionEvent::_eventLock
    kCompletionBlocking,  // CompletionEvent::_blockingLock

    kSessionLocal,          // Session::localLock
    kSessionDispatchQueue,  // XDPQ::lock
    kConsumer,              // MsgConsumer::lock
    kMessageQueue,          // MsgQueue::lock (queues made with a lock of their own)
    kDestinationObject,     // a destination handle's object lock
    kSessionDelivered,      // Session::deliveredLock
    kSessionAckBatch,       // Session::ackMsgLock: the DUPS_OK batch
    kSessionCloseMap,       // Session::closeConsumerMapLock
    kSessionCloseRegistry,  // the process-wide close-consumer token registry

    kConnSessions,   // Connection::sessionsLock
    kConnConsumers,  // Connection::consumersLock
    kConnLink,       // Connection::linkLock
    kConnTempDests,  // Connection::tempDestsLock
    kConnDurables,   // Connection::durablesLock
    kConnUtcOffset,  // Connection::UTCoffsetLock
    kFactoryMetaData,  // ConnectionMetaData::lock
    kConnLiveList,   // the live-connection list
    kConnHost,       // the local host name

    kLinkShutdown,      // ClientLinkTcp::shutdownLock (client lock)
    kLinkClosing,       // ClientLink::closingLock
    kConnChecker,       // the heart-beat checker's thread record
    kConnDupsOkSender,  // the DUPS_OK sender's thread record
    kLinkPingerThread,  // the shared pinger's thread record
    kLinkPingerList,    // the shared pinger's list of links
    kLinkLocalPinger,   // ClientLinkTcp::localPingerLock
    kClientThread,      // ClientThread::lock
    kLinkWrite,         // ClientLinkTcp::writeLock
    kConnTimeout,       // Connection::connectTimeoutLock (client lock)
    kConnReconnectWait, // Connection::reconnectWaitLock (client lock): the pause between attempts
    kLinkFd,            // ClientLinkTcp::fdLock
    kTlsSession,        // SSLData::ioLock: one call into a link's TLS session

    kLibraryGlobal,    // the library's life-cycle lock
    kLibraryCounters,  // the id counters' locks (responseLock, clientIDSeqLock, ...)

    kTrace,  // the trace lock: every log line

    kConnectionObject,    // a connection handle's object lock: lookups and removal only
    kObject,              // the object lock of any other handle kind
    kErrorGlobal,         // errLock: the threads' error-context slots
    kErrorContextObject,  // an error context's object lock
    kHandleTable,         // a kind table's mutex
    kHandleKeys,          // keyLock: handle numbers

    kPool,          // Pool::lock
    kPoolBlock,     // PoolBlock::getLock
    kPoolRegistry,  // the registry of live pool blocks
    kBufferSize,    // gBufferSizeLock
    kMemFreeList,   // a free list of the traced allocator
};

// The rank's name in the lock order ("unchecked" for kUnchecked), for messages.
const char* lockRankName(LockRank rank);

#ifndef NDEBUG
// The bookkeeping behind LockOrder; lock is the lock's address, which names it in the list.
void lockOrderCheckAcquire(const void* lock, LockRank rank, bool recursive);
void lockOrderNoteAcquired(const void* lock, LockRank rank);
void lockOrderNoteReleased(const void* lock, LockRank rank);
#endif

// Debug builds: how many holds of `lock` the calling thread has recorded, and how many ranked locks
// it holds. Release builds: always 0. For tests.
std::uint32_t lockOrderHoldCount(const void* lock);
std::size_t lockOrderHeldLocks();

// A lock's rank and the calls around each acquisition and release. Empty in release builds, where
// every call does nothing (declare it [[no_unique_address]]).
class LockOrder {
  public:
    constexpr explicit LockOrder(LockRank rank) noexcept
#ifndef NDEBUG
        : rank_(rank)
#endif
    {
        static_cast<void>(rank);
    }
    // Before a blocking acquisition: aborts when the thread holds an inner or equal rank.
    void beforeLock([[maybe_unused]] const void* lock, [[maybe_unused]] bool recursive) const {
#ifndef NDEBUG
        lockOrderCheckAcquire(lock, rank_, recursive);
#endif
    }
    // After any successful acquisition (a try-lock too): the hold is recorded.
    void locked([[maybe_unused]] const void* lock) const {
#ifndef NDEBUG
        lockOrderNoteAcquired(lock, rank_);
#endif
    }
    // Before the release.
    void unlocking([[maybe_unused]] const void* lock) const {
#ifndef NDEBUG
        lockOrderNoteReleased(lock, rank_);
#endif
    }
    // For records whose lock exists before its owner knows its role (object headers).
    void setRank([[maybe_unused]] LockRank rank) {
#ifndef NDEBUG
        rank_ = rank;
#endif
    }

  private:
#ifndef NDEBUG
    LockRank rank_;
#endif
};

// The record: a recursive mutex plus how deeply its owner holds it (kept for the
// "held exactly once" check before a condition wait). Bit 0 of flags: made by _Create.
struct Mutex {
    explicit Mutex(LockRank rank = LockRank::kUnchecked) noexcept : order(rank) {}
    std::recursive_mutex mutex;
    std::uint16_t flags = 0;
    [[no_unique_address]] LockOrder order;
    // Written only by the owning thread while it holds `mutex`.
    std::uint32_t depth = 0;
};
using _zarnMutex = Mutex*;

// Smallest buffer _zarnMutex_CreateInBuffer accepts.
inline constexpr std::size_t kMutexBufferSize = 48;

// Allocates a recursive mutex of `rank` into *m. ZARN_INVALID_ARG for null m, ZARN_NO_MEMORY.
zarn_status _zarnMutex_Create(_zarnMutex* m, LockRank rank = LockRank::kUnchecked);
// Builds the mutex inside the caller's buffer m of `size` bytes (at least kMutexBufferSize).
zarn_status _zarnMutex_CreateInBuffer(_zarnMutex m, std::size_t size, LockRank rank = LockRank::kUnchecked);
zarn_status _zarnMutex_Lock(_zarnMutex m);
zarn_status _zarnMutex_Unlock(_zarnMutex m);
// ZARN_NOT_PERMITTED when another thread holds it; re-entry by the holder succeeds.
zarn_status _zarnMutex_TryLock(_zarnMutex m);
// Destroys the mutex (must not be held) and frees a record made by _zarnMutex_Create.
zarn_status _zarnMutex_Destroy(_zarnMutex m);
// Gives a mutex built before its role was known its rank; it must not be held.
void _zarnMutex_SetRank(_zarnMutex m, LockRank rank);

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

// A plain (non-recursive) spin lock on one atomic flag, not a mutex of the system, for the
// library's shared tables, pools and free lists, whose sections are a few dozen instructions and
// never wait for anything. Waiters watch the flag with plain loads (no bus traffic while it is
// held) and, should the holder have been preempted, give up their processor between looks.
class SpinningMutex {
  public:
    constexpr explicit SpinningMutex(LockRank rank) noexcept : order_(rank) {}
    void lock() {
        order_.beforeLock(this, false);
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
        order_.locked(this);
    }
    bool try_lock() {
        if (locked_.load(std::memory_order_relaxed) || locked_.exchange(true, std::memory_order_acquire)) return false;
        order_.locked(this);
        return true;
    }
    void unlock() {
        order_.unlocking(this);
        locked_.store(false, std::memory_order_release);
    }

  private:
    static constexpr int kSpinsBeforeYield = 128;
    std::atomic<bool> locked_{false};
    [[no_unique_address]] LockOrder order_;
};

// A standard mutex (std::mutex or std::recursive_mutex) with a rank, for scoped_lock users.
template <class StdMutex, bool kRecursive>
class RankedLock {
  public:
    constexpr explicit RankedLock(LockRank rank) noexcept : order_(rank) {}
    RankedLock(const RankedLock&) = delete;
    RankedLock& operator=(const RankedLock&) = delete;
    void lock() {
        order_.beforeLock(this, kRecursive);
        mutex_.lock();
        order_.locked(this);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        order_.locked(this);
        return true;
    }
    void unlock() {
        order_.unlocking(this);
        mutex_.unlock();
    }

  private:
    StdMutex mutex_;
    [[no_unique_address]] LockOrder order_;
};
using RankedMutex = RankedLock<std::mutex, false>;
using RankedRecursiveMutex = RankedLock<std::recursive_mutex, true>;

#ifdef NDEBUG
static_assert(sizeof(SpinningMutex) == sizeof(std::atomic<bool>), "release builds carry no rank");
static_assert(sizeof(RankedMutex) == sizeof(std::mutex), "release builds carry no rank");
#endif

// RAII lock over a Mutex record, for library code that wants scoped locking.
class MutexGuard {
  public:
    explicit MutexGuard(_zarnMutex m) : m_(m) { _zarnMutex_Lock(m_); }
    ~MutexGuard() { unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    // Gives the lock back before the scope ends (once).
    void unlock() {
        if (m_ != nullptr) _zarnMutex_Unlock(std::exchange(m_, nullptr));
    }

  private:
    _zarnMutex m_;
};

}  // namespace qen
