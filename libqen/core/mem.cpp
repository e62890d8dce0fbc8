// Traced allocation over the C allocator. A failure writes one line at trace item 0x400000 naming
// the byte count and the caller's position; callers turn the null result into ZARN_NO_MEMORY.
// Small blocks are recycled through per-size lists (see "recycling" below).
// Any thread. Locks: one short lock per size list, innermost; the trace serialises its lines.
#include "mem.hpp"

#include <malloc.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sd_mutex.hpp"
#include "trace.hpp"

namespace qen {
namespace {

constexpr size_t kZeroSizeBytes = 32;

std::atomic<MemFaultHook> gFaultHook{nullptr};

bool injectedFailure(size_t size) {
    MemFaultHook hook = gFaultHook.load(std::memory_order_acquire);
    return hook != nullptr && hook(size);
}

const char* orUnknown(const char* file) {
    return file != nullptr ? file : "(unknown)";
}

enum class MemOp { Malloc, Calloc, Realloc, Strdup };

// The counts are printed with %d; a count that does not fit an int is printed whole instead of
// as a wrapped negative number.
void logFailure(MemOp op, unsigned long long bytes, const char* file, int line) {
    // Writing the line may allocate; a failure in there must not log itself again, endlessly.
    thread_local bool logging = false;
    if (logging) return;
    logging = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{logging};
    const char* f = orUnknown(file);
    if (bytes > static_cast<unsigned long long>(INT_MAX)) {
        static constexpr const char* kNames[] = {"malloc", "calloc", "realloc", "strdup"};
        _qenTrace(kMemTraceItem, "%s failed for %llu bytes in %s,%d", kNames[static_cast<int>(op)], bytes, f,
                  line);
        return;
    }
    int n = static_cast<int>(bytes);
    switch (op) {
        case MemOp::Malloc:
            _qenTrace(kMemTraceItem, "malloc failed for %d bytes in %s,%d", n, f, line);
            break;
        case MemOp::Calloc:
            _qenTrace(kMemTraceItem, "calloc failed for %d bytes in %s,%d", n, f, line);
            break;
        case MemOp::Realloc:
            _qenTrace(kMemTraceItem, "realloc failed for %d bytes in %s,%d", n, f, line);
            break;
        case MemOp::Strdup:
            _qenTrace(kMemTraceItem, "strdup failed for %d bytes in %s,%d", n, f, line);
            break;
    }
}

// ---- recycling -----------------------------------------------------------------------------------
// A received message is allocated on the link's reader thread and freed on whichever thread is
// done with it. Through the C allocator each such free takes the reader's arena lock while the
// reader allocates under it, and both threads keep sleeping on that lock and waking each other.
// Freed blocks of up to kRecycledMax usable bytes instead wait for the next allocation of their
// 16-byte size class, linked through their first bytes:
// - each thread keeps a few per class (kBatch at hand, and one more batch of kBatch), without a
//   lock;
// - whole batches move between a thread and a store shared by all threads, one short lock per
//   batch, so a thread that only frees (the printer) and one that only allocates (the reader)
//   meet once per kBatch blocks, not once per block. The store keeps at most kStoreBatches per
//   class; a batch beyond that goes back to the C allocator.
// A batch is kBatch blocks chained through their first words; in the store the batches are
// chained through the second word of their first blocks (every block holds at least 24 bytes).

constexpr size_t kRecycledMax = 1032;
constexpr size_t kClassCount = kRecycledMax / 16 + 1;
constexpr size_t kBatch = 64;
constexpr size_t kStoreBatches = 256;

struct Store {
    SpinningMutex lock{LockRank::kMemFreeList};
    void* batches = nullptr;
    size_t count = 0;  // batches
};

std::array<Store, kClassCount>& stores() {
    // Never destroyed: blocks may be freed while the process exits.
    static auto* lists = new std::array<Store, kClassCount>();
    return *lists;
}

void* nextOf(void* block) {
    void* next = nullptr;
    std::memcpy(&next, block, sizeof next);
    return next;
}
void setNext(void* block, void* next) { std::memcpy(block, &next, sizeof next); }
void* nextBatchOf(void* batch) {
    void* next = nullptr;
    std::memcpy(&next, static_cast<char*>(batch) + sizeof(void*), sizeof next);
    return next;
}
void setNextBatch(void* batch, void* next) {
    std::memcpy(static_cast<char*>(batch) + sizeof(void*), &next, sizeof next);
}

void freeChain(void* head) {
    while (head != nullptr) {
        void* next = nextOf(head);
        std::free(head);
        head = next;
    }
}

// One thread's blocks of one class: `head` (count of them, at most kBatch) and a full batch.
struct Hand {
    void* head = nullptr;
    size_t count = 0;
    void* full = nullptr;
};

struct ThreadBlocks {
    std::array<Hand, kClassCount> hands{};
    bool armed = false;   // the flush at thread end is registered
    bool closed = false;  // the thread is ending: nothing more is kept here
};
// Plain data, never destroyed, so it stays readable while other thread-locals are torn down.
thread_local constinit ThreadBlocks tBlocks{};

// Gives the thread's blocks back to the C allocator when the thread ends.
struct ThreadBlocksFlush {
    ThreadBlocksFlush() = default;
    ThreadBlocksFlush(const ThreadBlocksFlush&) = delete;
    ThreadBlocksFlush& operator=(const ThreadBlocksFlush&) = delete;
    ~ThreadBlocksFlush() {
        tBlocks.closed = true;
        for (Hand& hand : tBlocks.hands) {
            freeChain(std::exchange(hand.head, nullptr));
            freeChain(std::exchange(hand.full, nullptr));
            hand.count = 0;
        }
    }
};

void armThreadFlush() {
    thread_local ThreadBlocksFlush flush;
    static_cast<void>(flush);
    tBlocks.armed = true;
}

// Recycling hides reuse of freed memory from the address sanitizer: off by default there. GCC
// names the sanitizers with macros, clang (before 16) only through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEN_MEM_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QEN_MEM_SANITIZED)
constexpr bool kRecyclingByDefault = false;
#else
constexpr bool kRecyclingByDefault = true;
#endif
std::atomic<bool> gRecycling{kRecyclingByDefault};

// The class whose blocks all hold at least `size` bytes; kClassCount when none does.
size_t classFor(size_t size) { return size <= 24 ? 1 : (size - 8 + 15) / 16; }

// The class a block of `usable` bytes serves: every request of that class fits it.
size_t classOf(size_t usable) { return usable < 24 ? 0 : (usable - 8) / 16; }

void* takeRecycled(size_t size) {
    if (!gRecycling.load(std::memory_order_relaxed)) return nullptr;
    const size_t c = classFor(size);
    if (c >= kClassCount || tBlocks.closed) return nullptr;
    Hand& hand = tBlocks.hands[c];
    if (hand.head == nullptr) {
        if (hand.full != nullptr) {
            hand.head = std::exchange(hand.full, nullptr);
        } else {
            // Blocks the thread takes and does not use up go back when it ends.
            if (!tBlocks.armed) armThreadFlush();
            Store& store = stores()[c];
            std::scoped_lock guard(store.lock);
            if (store.batches == nullptr) return nullptr;
            hand.head = store.batches;
            store.batches = nextBatchOf(hand.head);
            --store.count;
        }
        hand.count = kBatch;
    }
    void* block = hand.head;
    hand.head = nextOf(block);
    --hand.count;
    return block;
}

bool recycle(void* block) {
    if (!gRecycling.load(std::memory_order_relaxed)) return false;
    const size_t c = classOf(malloc_usable_size(block));
    if (c == 0 || c >= kClassCount || tBlocks.closed) return false;
    if (!tBlocks.armed) armThreadFlush();
    Hand& hand = tBlocks.hands[c];
    setNext(block, hand.head);
    hand.head = block;
    if (++hand.count < kBatch) return true;
    // A whole batch at hand: it becomes the spare, and the old spare goes to the store.
    void* batch = std::exchange(hand.full, std::exchange(hand.head, nullptr));
    hand.count = 0;
    if (batch == nullptr) return true;
    {
        Store& store = stores()[c];
        std::scoped_lock guard(store.lock);
        if (store.count < kStoreBatches) {
            setNextBatch(batch, store.batches);
            store.batches = batch;
            ++store.count;
            return true;
        }
    }
    freeChain(batch);
    return true;
}

// A small block is allocated with its class's full size, so that it goes back to the class it
// was taken for whatever the C allocator rounds to.
void* allocate(size_t size) {
    if (void* block = takeRecycled(size)) return block;
    const size_t c = classFor(size);
    return std::malloc(c < kClassCount ? 16 * c + 8 : size);
}

}  // namespace

bool memSetRecycling(bool on) { return gRecycling.exchange(on); }

void memDropRecycled() {
    for (Hand& hand : tBlocks.hands) {
        freeChain(std::exchange(hand.head, nullptr));
        freeChain(std::exchange(hand.full, nullptr));
        hand.count = 0;
    }
    for (Store& store : stores()) {
        void* batches = nullptr;
        {
            std::scoped_lock guard(store.lock);
            batches = std::exchange(store.batches, nullptr);
            store.count = 0;
        }
        while (batches != nullptr) {
            void* next = nextBatchOf(batches);
            freeChain(batches);
            batches = next;
        }
    }
}

size_t memRecycledCount(size_t size) {
    const size_t c = classFor(size);
    if (c >= kClassCount) return 0;
    const Hand& hand = tBlocks.hands[c];
    size_t count = hand.count + (hand.full != nullptr ? kBatch : 0);
    Store& store = stores()[c];
    std::scoped_lock guard(store.lock);
    return count + store.count * kBatch;
}

size_t memRecycledMostKept() { return (kStoreBatches + 2) * kBatch; }

void memSetFaultHook(MemFaultHook hook) {
    gFaultHook.store(hook, std::memory_order_release);
}

void* _zarnMem_Malloc_traced(size_t size, zarn_bool /*required*/, const char* file, int line) {
    if (size == 0) size = kZeroSizeBytes;
    void* p = injectedFailure(size) ? nullptr : allocate(size);
    if (p == nullptr) logFailure(MemOp::Malloc, size, file, line);
    return p;
}

void* _zarnMem_Calloc_traced(size_t blockCount, size_t blockSize, zarn_bool /*required*/, const char* file,
                             int line) {
    if (blockCount == 0) blockCount = 1;
    if (blockSize == 0) blockSize = kZeroSizeBytes;
    unsigned long long total = 0;
    bool overflow = __builtin_mul_overflow(blockCount, blockSize, &total);
    void* p = nullptr;
    if (!overflow && !injectedFailure(static_cast<size_t>(total))) {
        if (total <= kRecycledMax) {
            p = allocate(static_cast<size_t>(total));
            if (p != nullptr) std::memset(p, 0, static_cast<size_t>(total));
        } else {
            p = std::calloc(blockCount, blockSize);
        }
    }
    if (p == nullptr) logFailure(MemOp::Calloc, overflow ? ULLONG_MAX : total, file, line);
    return p;
}

void* _zarnMem_Realloc_traced(void* ptr, size_t size, zarn_bool /*required*/, const char* file, int line) {
    // realloc(p, 0) may release p; a zero size is a small block here, never a release.
    if (size == 0) size = kZeroSizeBytes;
    void* p = injectedFailure(size) ? nullptr : std::realloc(ptr, size);
    if (p == nullptr) logFailure(MemOp::Realloc, size, file, line);
    return p;
}

char* _zarnMem_Strdup_traced(const char* str, zarn_bool /*required*/, const char* file, int line) {
    if (str == nullptr) return nullptr;
    size_t bytes = std::strlen(str) + 1;
    char* p = injectedFailure(bytes) ? nullptr : static_cast<char*>(allocate(bytes));
    if (p == nullptr) {
        logFailure(MemOp::Strdup, bytes, file, line);
        return nullptr;
    }
    std::memcpy(p, str, bytes);
    return p;
}

void _zarnMem_Free_traced(void* ptr, const char* /*file*/, int /*line*/) {
    if (ptr == nullptr || recycle(ptr)) return;
    std::free(ptr);
}

}  // namespace qen
