// Record pools: exhaustion and reuse, the order chunks are handed out, callbacks, single records
// as the fallback, block release once three blocks are free, mapped blocks, destruction with
// chunks still out, and several threads getting and returning at once.
#include "pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mem_fault.hpp"
#include "zarn_test.hpp"

using namespace qen;

namespace {

// Pooled record type. The pool is given the offset of block as its link field and writes the
// owning block there, which blockOf reads back. A null block marks a record made singly. The five
// payload words are what the hammer test tags.
struct Record {
    zarn_long payload[5];
    void* block;
};

// Counters bumped by the create and destroy callbacks. They are atomic because the hammer test's
// four threads reach the callbacks at once, and the fixture zeroes them before each test.
std::atomic<int> gCreated{0};
std::atomic<int> gDestroyed{0};
void onCreate(void*) {
    gCreated.fetch_add(1);
}
void onDestroy(void*) {
    gDestroyed.fetch_add(1);
}

void* blockOf(void* chunk) {
    return static_cast<Record*>(chunk)->block;
}

class PoolFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        gCreated = 0;
        gDestroyed = 0;
    }
    // Builds a pool of Records with the counting callbacks. locked picks between a pool shared
    // across threads and a single-thread one, and the last flag is always ZARN_FALSE in these
    // tests.
    Pool* make(zarn_uint blockLength, zarn_uint maxBlocks, bool locked = true) {
        return _zarnPool_Create(blockLength, maxBlocks, sizeof(Record), offsetof(Record, block), onCreate,
                                onDestroy, locked ? ZARN_TRUE : ZARN_FALSE, ZARN_FALSE);
    }
};

}  // namespace

using PoolTest = PoolFixture;

// On a 64-bit build each call fails for its own reason. The first has a zero block length. The
// second has a 4-byte record with no room for a pointer link. The last two put the link at 44 or
// 41, where a pointer would run past the end of a 48-byte record.
TEST_F(PoolTest, CreateRefusesLayoutsWithoutRoomForTheLink) {
    EXPECT_EQ(_zarnPool_Create(0, 1, 48, 40, nullptr, nullptr, ZARN_TRUE, ZARN_FALSE), nullptr);
    EXPECT_EQ(_zarnPool_Create(8, 1, 4, 0, nullptr, nullptr, ZARN_TRUE, ZARN_FALSE), nullptr);
    EXPECT_EQ(_zarnPool_Create(8, 1, 48, 44, nullptr, nullptr, ZARN_TRUE, ZARN_FALSE), nullptr);
    EXPECT_EQ(_zarnPool_Create(8, 1, 48, 41, nullptr, nullptr, ZARN_TRUE, ZARN_FALSE), nullptr);
    // A null pool gives null from GetReal, and Destroy of null returns without effect.
    EXPECT_EQ(_zarnPool_GetReal(nullptr, "t", 1), nullptr);
    _zarnPool_Destroy(nullptr);
}

// One block of 512 chunks and a limit of one block: all 512 chunks are distinct, the 513th Get
// gives null, and each chunk was created exactly once.
TEST_F(PoolTest, BoundedPoolRunsOutThenReusesReturnedChunk) {
    Pool* pool = make(512, 1);
    std::vector<void*> chunks;
    for (int i = 0; i < 512; ++i) {
        void* c = _zarnPool_GetReal(pool, "t", i);
        ASSERT_NE(c, nullptr) << i;
        ASSERT_NE(blockOf(c), nullptr);
        chunks.push_back(c);
    }
    EXPECT_EQ(std::set<void*>(chunks.begin(), chunks.end()).size(), 512u);
    EXPECT_EQ(_zarnPool_GetReal(pool, "t", 1), nullptr);
    EXPECT_EQ(gCreated.load(), 512);

    _zarnPool_Return(pool, chunks[100]);
    // The returned chunk is the only free one, so the next Get must hand back that same chunk. The
    // Get after it finds the pool empty again.
    EXPECT_EQ(_zarnPool_GetReal(pool, "t", 2), chunks[100]);
    EXPECT_EQ(_zarnPool_GetReal(pool, "t", 3), nullptr);
    EXPECT_EQ(gCreated.load(), 512);  // created once per chunk, not per use
    for (void* c : chunks) _zarnPool_Return(pool, c);
    _zarnPool_Destroy(pool);
    // Destroy, with every chunk back, runs the destroy callback once for each of the 512 chunks.
    EXPECT_EQ(gDestroyed.load(), 512);
}

TEST_F(PoolTest, LastChunkOfBlockIsHandedOutFirst) {
    Pool* pool = make(4, 0);
    auto* first = static_cast<unsigned char*>(_zarnPool_GetReal(pool, "t", 1));
    auto* second = static_cast<unsigned char*>(_zarnPool_GetReal(pool, "t", 2));
    ASSERT_NE(first, nullptr);
    // The second chunk lies below the first, so a block is handed out from its end downward.
    EXPECT_GT(first, second);
    // Neighbours in the block, each aligned for any record.
    EXPECT_GE(static_cast<size_t>(first - second), sizeof(Record));
    // The gap is the record size rounded up so each chunk is aligned for max_align_t. It is at
    // least one record and less than two.
    EXPECT_LT(static_cast<size_t>(first - second), 2 * sizeof(Record));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(blockOf(first), blockOf(second));
    _zarnPool_Return(pool, first);
    _zarnPool_Return(pool, second);
    _zarnPool_Destroy(pool);
}

// With maxBlocks 1, the last block stays after all its chunks return. No destroy callback runs,
// and a later Get reuses a created chunk without a fifth create.
TEST_F(PoolTest, OnlyBlockStaysWhenAllChunksReturn) {
    Pool* pool = make(4, 1);
    std::vector<void*> chunks;
    for (int i = 0; i < 4; ++i) chunks.push_back(_zarnPool_GetReal(pool, "t", i));
    for (void* c : chunks) _zarnPool_Return(pool, c);
    EXPECT_EQ(_zarnPool_getBlockCount(pool), 1u);
    EXPECT_EQ(gDestroyed.load(), 0);
    void* again = _zarnPool_GetReal(pool, "t", 9);
    EXPECT_NE(std::find(chunks.begin(), chunks.end(), again), chunks.end());
    EXPECT_EQ(gCreated.load(), 4);
    _zarnPool_Return(pool, again);
    _zarnPool_Destroy(pool);
}

// Blocks of two chunks with no limit: six Gets need three blocks.
TEST_F(PoolTest, FreeBlockIsReleasedOnceThreeBlocksHaveRoom) {
    Pool* pool = make(2, 0);
    std::vector<void*> chunks;
    for (int i = 0; i < 6; ++i) chunks.push_back(_zarnPool_GetReal(pool, "t", i));
    EXPECT_EQ(_zarnPool_getBlockCount(pool), 3u);
    // Chunks 0 to 3 fill the first two blocks, so returning them leaves two wholly free blocks,
    // which are kept.
    for (int i = 0; i < 4; ++i) _zarnPool_Return(pool, chunks[i]);
    EXPECT_EQ(_zarnPool_getBlockCount(pool), 3u);  // two free blocks on the list: both kept
    EXPECT_EQ(gDestroyed.load(), 0);
    _zarnPool_Return(pool, chunks[4]);
    _zarnPool_Return(pool, chunks[5]);  // the third list block comes back whole
    EXPECT_EQ(_zarnPool_getBlockCount(pool), 2u);
    // Releasing the third free block ran the destroy callback for both of its chunks.
    EXPECT_EQ(gDestroyed.load(), 2);
    _zarnPool_Destroy(pool);
    // Destroy takes the two remaining blocks and runs four more destroy callbacks, six in all.
    EXPECT_EQ(gDestroyed.load(), 6);
}

TEST_F(PoolTest, SingleRecordFallbackWhenBlockMemoryFails) {
    Pool* pool = make(64, 1);
    void* single = nullptr;
    {
        // The block record is small; its chunks (64 records) are not.
        zarntest::MemFaultGuard fail(0, 64 * sizeof(Record));
        // Only the allocation the size of 64 records fails. The pool makes a lone record instead
        // and leaves its block link null.
        single = _zarnPool_GetReal(pool, "t", 1);
    }
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(blockOf(single), nullptr);
    // The lone record still gets the create callback, and no block is counted for it.
    EXPECT_EQ(gCreated.load(), 1);
    EXPECT_EQ(_zarnPool_getBlockCount(pool), 0u);
    // Writing every byte before the link shows the lone record has a full Record's room.
    std::memset(single, 0x5A, offsetof(Record, block));
    _zarnPool_Return(pool, single);
    // Returning the lone record runs its destroy callback right away, since there is no block to
    // keep it in.
    EXPECT_EQ(gDestroyed.load(), 1);

    void* pooled = _zarnPool_GetReal(pool, "t", 2);  // memory is back: a real block
    EXPECT_NE(blockOf(pooled), nullptr);
    EXPECT_EQ(_zarnPool_getBlockCount(pool), 1u);
    _zarnPool_Return(pool, pooled);
    _zarnPool_Destroy(pool);
}

TEST_F(PoolTest, MissingBlockRecordGivesNone) {
    Pool* pool = make(8, 0);
    {
        // With no arguments the guard fails every allocation. Without even the block record, Get
        // gives null and runs no callback.
        zarntest::MemFaultGuard fail;
        EXPECT_EQ(_zarnPool_GetReal(pool, "t", 1), nullptr);
    }
    EXPECT_EQ(_zarnPool_getBlockCount(pool), 0u);
    EXPECT_EQ(gCreated.load(), 0);
    _zarnPool_Destroy(pool);
}

TEST_F(PoolTest, RecordAllocatedSinglyByCallerIsDestroyedOnReturn) {
    Pool* pool = make(8, 1);
    // A record made by the caller with calloc and given a null block link is handled like the
    // fallback record on Return.
    auto* rec = static_cast<Record*>(_zarnMem_Calloc_traced(1, sizeof(Record), ZARN_TRUE, "t", 1));
    rec->block = nullptr;
    _zarnPool_Return(pool, rec);
    // The destroy callback runs once for it, and no create callback ever ran.
    EXPECT_EQ(gDestroyed.load(), 1);
    _zarnPool_Destroy(pool);
}

TEST_F(PoolTest, LargeBlocksAreMappedAndUsable) {
    // Each Big takes 4096 bytes on a 64-bit build, so a block of 1024 of them spans 4 MiB. Null
    // callbacks are accepted.
    struct Big {
        unsigned char bytes[4096 - sizeof(void*)];
        void* block;
    };
    Pool* pool =
        _zarnPool_Create(1024, 0, sizeof(Big), offsetof(Big, block), nullptr, nullptr, ZARN_TRUE, ZARN_FALSE);
    std::vector<Big*> got;
    for (int i = 0; i < 1024; ++i) {
        auto* b = static_cast<Big*>(_zarnPool_GetReal(pool, "t", i));
        ASSERT_NE(b, nullptr);
        // Filling each record with its own byte and reading one back from every record below shows
        // the records don't overlap.
        std::memset(b->bytes, i & 0xFF, sizeof b->bytes);
        got.push_back(b);
    }
    // All 1024 records fit in one block.
    EXPECT_EQ(_zarnPool_getBlockCount(pool), 1u);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(got[i]->bytes[100], i & 0xFF);
    for (Big* b : got) _zarnPool_Return(pool, b);
    _zarnPool_Destroy(pool);
}

TEST_F(PoolTest, DestroyedPoolTakesBackChunksStillOut) {
    Pool* pool = make(4, 0);
    void* a = _zarnPool_GetReal(pool, "t", 1);
    void* b = _zarnPool_GetReal(pool, "t", 2);
    _zarnPool_Destroy(pool);
    // Destroy with chunks still out defers the release, so no callback runs yet.
    EXPECT_EQ(gDestroyed.load(), 0);  // the block still has chunks out
    _zarnPool_Return(pool, a);
    EXPECT_EQ(gDestroyed.load(), 0);
    _zarnPool_Return(pool, b);  // the last one frees block and pool (the sanitizer checks)
    // The last chunk back releases the block and runs the destroy callback for all four of its
    // chunks, including the two never handed out.
    EXPECT_EQ(gDestroyed.load(), 4);
}

TEST_F(PoolTest, ChunkReturnedWithoutItsPoolFindsItsBlock) {
    Pool* pool = make(4, 0);
    void* a = _zarnPool_GetReal(pool, "t", 1);
    void* b = _zarnPool_GetReal(pool, "t", 2);
    _zarnPool_Destroy(pool);
    // The owner cleared its pool pointer when it destroyed the pool.
    _zarnPool_Return(nullptr, b);
    _zarnPool_Return(nullptr, a);
    // Each chunk reaches its block through its own link, so the second return frees the block and
    // runs four destroy callbacks.
    EXPECT_EQ(gDestroyed.load(), 4);
    void* single = _zarnMem_Malloc_traced(sizeof(Record), ZARN_TRUE, "t", 3);
    _zarnPool_Return(nullptr, single);  // belongs to no block: freed
    // The plain allocation has a null link, so no callback runs for it and the count stays at 4.
    EXPECT_EQ(gDestroyed.load(), 4);
}

TEST_F(PoolTest, UnlockedPoolWorksForOneThread) {
    // Unlocked pool with two chunks per block: three Gets need two blocks, and Destroy runs the
    // destroy callback for all four chunks of both.
    Pool* pool = make(2, 0, false);
    void* a = _zarnPool_GetReal(pool, "t", 1);
    void* b = _zarnPool_GetReal(pool, "t", 2);
    void* c = _zarnPool_GetReal(pool, "t", 3);
    EXPECT_EQ(_zarnPool_getBlockCount(pool), 2u);
    for (void* p : {a, b, c}) _zarnPool_Return(pool, p);
    _zarnPool_Destroy(pool);
    EXPECT_EQ(gDestroyed.load(), 4);
}

// Several threads get and return at once; a chunk handed to two holders at the same time, or a
// block freed under a holder, shows up as a changed tag or a sanitizer report.
struct HammerRow {
    // Used as the name of the test instance.
    const char* name;
    zarn_uint blockLength;
    // 0 means no limit on blocks, as in the SmallBlocksUnbounded row.
    zarn_uint maxBlocks;
};

class PoolHammerTest : public ::testing::TestWithParam<HammerRow> {};

TEST_P(PoolHammerTest, ConcurrentGetAndReturnKeepChunksPrivate) {
    const HammerRow& row = GetParam();
    gCreated = 0;
    gDestroyed = 0;
    Pool* pool = _zarnPool_Create(row.blockLength, row.maxBlocks, sizeof(Record), offsetof(Record, block),
                                  onCreate, onDestroy, ZARN_TRUE, ZARN_FALSE);
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    // The latch holds every thread until all four have arrived, so their Gets and Returns overlap.
    std::latch start(kThreads);
    std::atomic<int> errors{0};
    std::atomic<int> singles{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<Record*> held;
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                // Hold a varying number of chunks so blocks fill, empty and come and go.
                int want = (r * 7 + t * 3) % 13;
                // want runs from 0 to 12, and each round returns chunks down to want/2. For
                // example, thread 1 in round 2 gets (14 + 3) % 13 = 4, holds four chunks, then
                // returns two.
                while (static_cast<int>(held.size()) < want) {
                    auto* c = static_cast<Record*>(_zarnPool_GetReal(pool, "t", r));
                    if (c == nullptr) {
                        // Exhausted: callers make a single record instead.
                        c = static_cast<Record*>(_zarnMem_Malloc_traced(sizeof(Record), ZARN_TRUE, "t", r));
                        // A null link marks the record as made singly, so Return treats it like
                        // the pool's own fallback record.
                        c->block = nullptr;
                        singles.fetch_add(1);
                    }
                    // Every word carries the thread and round. A chunk written by two holders
                    // would end with differing words or another thread's number.
                    for (auto& p : c->payload) p = t * 1000000 + r;
                    held.push_back(c);
                }
                while (static_cast<int>(held.size()) > want / 2) {
                    Record* c = held.back();
                    held.pop_back();
                    zarn_long tag = c->payload[0];
                    for (auto p : c->payload) {
                        // A word unlike the first, or a tag from another thread, counts as an
                        // error.
                        if (p != tag || tag / 1000000 != t) errors.fetch_add(1);
                    }
                    _zarnPool_Return(pool, c);
                }
            }
            // Chunks still held after the last round go back before the join, so Destroy finds
            // every chunk returned.
            for (Record* c : held) _zarnPool_Return(pool, c);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors.load(), 0);
    // Destroy runs only after all threads joined and every chunk was returned.
    _zarnPool_Destroy(pool);
    // Every pooled chunk met both callbacks; singles made here met only the destroy callback.
    EXPECT_EQ(gCreated.load() + singles.load(), gDestroyed.load());
}

// Three blocks of three chunks with no limit make blocks come and go. Eight chunks in one block
// are far fewer than the 48 the four threads may hold, so Gets fail and singles are made. 512 in
// one block is the largest case.
INSTANTIATE_TEST_SUITE_P(Rows, PoolHammerTest,
                         ::testing::Values(HammerRow{"SmallBlocksUnbounded", 3, 0},
                                           HammerRow{"OneBlockWithFallback", 8, 1},
                                           HammerRow{"SystemShape", 512, 1}),
                         [](const auto& info) { return std::string(info.param.name); });
