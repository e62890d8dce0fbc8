// The lock order's names and, in debug builds, its check: a per-thread list of the ranked locks the
// thread holds (outer first, with the number of holds of each), consulted before every blocking
// acquisition. An acquisition out of order ends the process with a message that names both locks,
// so a test run that takes locks in a forbidden order fails where it happens.
// Threads: any; each thread reads and writes only its own list. Locks: none.
#include <execinfo.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "sd_mutex.hpp"
#include "sd_thread.hpp"

namespace qen {

const char* lockRankName(LockRank rank) {
    switch (rank) {
        case LockRank::kUnchecked: return "unchecked";
        case LockRank::kToolPrint: return "tool printLock";
        case LockRank::kToolHandoff: return "tool dpaLock";
        case LockRank::kPlatformOnce: return "once lock";
        case LockRank::kFactoryObject: return "factory handle lock";
        case LockRank::kFactoryRecord: return "factory record lock";
        case LockRank::kTlsParamsObject: return "TLS parameters handle lock";
        case LockRank::kConnectionObject: return "connection handle lock";
        case LockRank::kConnProcess: return "connection processLock";
        case LockRank::kSessionState: return "session sessionLock";
        case LockRank::kSessionDispatch: return "session dispatchLock";
        case LockRank::kLinkSend: return "link sendLock";
        case LockRank::kConnState: return "connection lock";
        case LockRank::kConnRequests: return "connection connectionRequestsLock";
        case LockRank::kLinkState: return "link lock";
        case LockRank::kLinkResponse: return "pending request lock";
        case LockRank::kCompletionQueue: return "completion processor lock";
        case LockRank::kCompletionEvent: return "completion event lock";
        case LockRank::kCompletionBlocking: return "completion blocking lock";
        case LockRank::kSessionLocal: return "session localLock";
        case LockRank::kSessionDispatchQueue: return "dispatch queue lock";
        case LockRank::kConsumer: return "consumer lock";
        case LockRank::kMessageQueue: return "message queue lock";
        case LockRank::kDestinationObject: return "destination handle lock";
        case LockRank::kSessionDelivered: return "session deliveredLock";
        case LockRank::kSessionAckBatch: return "session ackMsgLock";
        case LockRank::kSessionCloseMap: return "session closeConsumerMapLock";
        case LockRank::kSessionCloseRegistry: return "close-request registry lock";
        case LockRank::kConnSessions: return "connection sessionsLock";
        case LockRank::kConnConsumers: return "connection consumersLock";
        case LockRank::kConnLink: return "connection linkLock";
        case LockRank::kConnTempDests: return "connection tempDestsLock";
        case LockRank::kConnDurables: return "connection durablesLock";
        case LockRank::kConnUtcOffset: return "connection UTCoffsetLock";
        case LockRank::kFactoryMetaData: return "connection metadata lock";
        case LockRank::kConnLiveList: return "live-connection list lock";
        case LockRank::kConnHost: return "host name lock";
        case LockRank::kLinkShutdown: return "link shutdownLock";
        case LockRank::kLinkClosing: return "link closingLock";
        case LockRank::kConnChecker: return "checker thread lock";
        case LockRank::kConnDupsOkSender: return "DUPS_OK sender thread lock";
        case LockRank::kLinkPingerThread: return "shared pinger thread lock";
        case LockRank::kLinkPingerList: return "shared pinger list lock";
        case LockRank::kLinkLocalPinger: return "link localPingerLock";
        case LockRank::kClientThread: return "client thread lock";
        case LockRank::kLinkWrite: return "link writeLock";
        case LockRank::kConnTimeout: return "connection connectTimeoutLock";
        case LockRank::kConnReconnectWait: return "connection reconnectWaitLock";
        case LockRank::kLinkFd: return "link fdLock";
        case LockRank::kTlsSession: return "TLS session ioLock";
        case LockRank::kLibraryGlobal: return "library global lock";
        case LockRank::kLibraryCounters: return "library counter lock";
        case LockRank::kTrace: return "trace lock";
        case LockRank::kObject: return "object handle lock";
        case LockRank::kErrorGlobal: return "errLock";
        case LockRank::kErrorContextObject: return "error context handle lock";
        case LockRank::kHandleTable: return "handle table mutex";
        case LockRank::kHandleKeys: return "handle keyLock";
        case LockRank::kPool: return "pool lock";
        case LockRank::kPoolBlock: return "pool block lock";
        case LockRank::kPoolRegistry: return "pool block registry lock";
        case LockRank::kBufferSize: return "buffer size lock";
        case LockRank::kMemFreeList: return "allocator free-list lock";
    }
    return "unknown";
}

#ifndef NDEBUG

namespace {

// Nestings that go against the ranks and that the design needs; each is explained in
// docs/LOCKING.md. `held` is held when `taken` is taken.
struct AllowedPair {
    LockRank held;
    LockRank taken;
};
constexpr AllowedPair kAllowedPairs[] = {
    // A reply callback runs with its pending record's lock held, and the record has left the
    // link's table by then. A refused close-consumer request is sent again from its callback,
    // which takes the send path's locks inside the record's lock. A thread that holds one of them
    // takes only records that are still in the table, so this nesting cannot close a cycle.
    {LockRank::kLinkResponse, LockRank::kLinkSend},
    {LockRank::kLinkResponse, LockRank::kConnState},
    {LockRank::kLinkResponse, LockRank::kLinkState},
};

bool allowed(LockRank held, LockRank taken) {
    for (const AllowedPair& p : kAllowedPairs) {
        if (p.held == held && p.taken == taken) return true;
    }
    return false;
}

struct HeldLock {
    const void* lock;
    LockRank rank;
    std::uint32_t holds;
};

// More distinct locks than this at once is a fault of its own.
constexpr std::size_t kMaxHeld = 32;

struct HeldList {
    std::array<HeldLock, kMaxHeld> entries;
    std::size_t size;
};

constinit thread_local HeldList tHeld{};

HeldLock* find(const void* lock) {
    for (std::size_t i = 0; i < tHeld.size; ++i) {
        if (tHeld.entries[i].lock == lock) return &tHeld.entries[i];
    }
    return nullptr;
}

void printLock(const char* what, const void* lock, LockRank rank) {
    std::fprintf(stderr, "  %s %s (rank %d) at %p\n", what, lockRankName(rank), static_cast<int>(rank), lock);
}

[[noreturn]] void fail(const char* problem, const void* lock, LockRank rank, const HeldLock* other) {
    const char* thread = nullptr;
    _zarnCurrentThread_GetName(&thread);
    std::fprintf(stderr, "lock order violation on thread \"%s\": %s\n", thread != nullptr ? thread : "(unnamed)",
                 problem);
    printLock("taking", lock, rank);
    if (other != nullptr) printLock("while holding", other->lock, other->rank);
    std::fprintf(stderr, "  held, outer first:\n");
    for (std::size_t i = 0; i < tHeld.size; ++i) {
        const HeldLock& h = tHeld.entries[i];
        std::fprintf(stderr, "    %s (rank %d) at %p, %u hold(s)\n", lockRankName(h.rank), static_cast<int>(h.rank),
                     h.lock, h.holds);
    }
    void* frames[48];
    const int n = backtrace(frames, 48);
    backtrace_symbols_fd(frames, n, 2);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void lockOrderCheckAcquire(const void* lock, LockRank rank, bool recursive) {
    if (rank == LockRank::kUnchecked) return;
    if (const HeldLock* same = find(lock); same != nullptr) {
        // Re-entering a recursive lock never waits; re-entering any other lock waits for ever.
        if (!recursive) fail("a non-recursive lock taken again by its holder", lock, rank, same);
        return;
    }
    for (std::size_t i = 0; i < tHeld.size; ++i) {
        const HeldLock& h = tHeld.entries[i];
        if (h.rank < rank || allowed(h.rank, rank)) continue;
        fail(h.rank == rank ? "two locks of the same rank nested" : "an outer lock taken inside an inner one", lock,
             rank, &h);
    }
}

void lockOrderNoteAcquired(const void* lock, LockRank rank) {
    if (rank == LockRank::kUnchecked) return;
    if (HeldLock* same = find(lock); same != nullptr) {
        ++same->holds;
        return;
    }
    if (tHeld.size == kMaxHeld) fail("too many locks held at once", lock, rank, nullptr);
    tHeld.entries[tHeld.size++] = HeldLock{lock, rank, 1};
}

void lockOrderNoteReleased(const void* lock, LockRank rank) {
    if (rank == LockRank::kUnchecked) return;
    HeldLock* h = find(lock);
    if (h == nullptr) fail("a lock released by a thread that does not hold it", lock, rank, nullptr);
    if (--h->holds > 0) return;
    // Keep the list in acquisition order: the message lists the outer locks first.
    const auto index = static_cast<std::size_t>(h - tHeld.entries.data());
    for (std::size_t i = index + 1; i < tHeld.size; ++i) tHeld.entries[i - 1] = tHeld.entries[i];
    --tHeld.size;
}

std::uint32_t lockOrderHoldCount(const void* lock) {
    const HeldLock* h = find(lock);
    return h != nullptr ? h->holds : 0;
}

std::size_t lockOrderHeldLocks() { return tHeld.size; }

#else

std::uint32_t lockOrderHoldCount(const void*) { return 0; }

std::size_t lockOrderHeldLocks() { return 0; }

#endif

}  // namespace qen
