// Traced allocator: zero sizes, realloc that never releases, and the failure line each operation
// writes at trace item 0x400000 with the byte count and the caller's position.
#include "mem.hpp"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mem_fault.hpp"
#include "trace.hpp"
#include "zarn_test.hpp"

using namespace qen;

namespace {

// Collects the lines written at the allocator's trace item while it lives.
class TraceCapture {
  public:
    TraceCapture() : file_(std::tmpfile()) {
        EXPECT_NE(file_, nullptr);
        EXPECT_ZARN_OK(_qenTrace_AddLogTarget(kName, file_, kMemTraceItem));
    }
    ~TraceCapture() {
        _qenTrace_RemoveLogTarget(kName);
        std::fclose(file_);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> lines() {
        std::fflush(file_);
        std::rewind(file_);
        std::vector<std::string> out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, file_) != nullptr) out.emplace_back(buf);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

  private:
    static constexpr const char* kName = "memtest-capture";
    FILE* file_;
};

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(MemTest, ZeroSizeMallocGivesThirtyTwoUsableBytes) {
    auto* p = static_cast<unsigned char*>(_zarnMem_Malloc_traced(0, ZARN_TRUE, "t.c", 1));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 32);  // the sanitizer stops a write past a smaller block
    _zarnMem_Free_traced(p, "t.c", 2);
}

TEST(MemTest, CallocTakesZeroCountAsOneAndZeroSizeAsThirtyTwo) {
    struct Row {
        size_t count, size, bytes;
    };
    for (Row row : {Row{0, 0, 32}, Row{0, 8, 8}, Row{3, 0, 96}, Row{4, 5, 20}}) {
        SCOPED_TRACE(row.bytes);
        auto* p =
            static_cast<unsigned char*>(_zarnMem_Calloc_traced(row.count, row.size, ZARN_FALSE, "t.c", 1));
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i < row.bytes; ++i) ASSERT_EQ(p[i], 0u) << i;
        _zarnMem_Free_traced(p, "t.c", 2);
    }
}

TEST(MemTest, ReallocToZeroKeepsBlockOfThirtyTwo) {
    auto* p = static_cast<unsigned char*>(_zarnMem_Malloc_traced(8, ZARN_TRUE, "t.c", 1));
    std::memcpy(p, "abcdefg", 8);
    auto* q = static_cast<unsigned char*>(_zarnMem_Realloc_traced(p, 0, ZARN_TRUE, "t.c", 2));
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(q), "abcdefg");
    std::memset(q + 8, 0, 24);
    _zarnMem_Free_traced(q, "t.c", 3);
}

TEST(MemTest, StrdupCopiesText) {
    char* s = _zarnMem_Strdup_traced("hello", ZARN_TRUE, "t.c", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    _zarnMem_Free_traced(s, "t.c", 2);
    EXPECT_EQ(_zarnMem_Strdup_traced(nullptr, ZARN_TRUE, "t.c", 3), nullptr);
    _zarnMem_Free_traced(nullptr, "t.c", 4);
}

struct FailureRow {
    std::string name;
    std::string expectedTail;
};

class MemFailureTest : public ::testing::TestWithParam<FailureRow> {};

TEST_P(MemFailureTest, WritesFailureLineAndGivesNone) {
    const FailureRow& row = GetParam();
    void* kept = _zarnMem_Malloc_traced(16, ZARN_TRUE, "t.c", 1);
    std::memcpy(kept, "still here", 11);
    TraceCapture capture;
    void* result = kept;
    {
        zarntest::MemFaultGuard fail;
        if (row.name == "Malloc") result = _zarnMem_Malloc_traced(100, ZARN_TRUE, "libqen/conn", 42);
        if (row.name == "MallocOfZero") result = _zarnMem_Malloc_traced(0, ZARN_FALSE, "libqen/conn", 43);
        if (row.name == "Calloc") result = _zarnMem_Calloc_traced(3, 8, ZARN_TRUE, "libqen/sess", 7);
        if (row.name == "Realloc") result = _zarnMem_Realloc_traced(kept, 300, ZARN_TRUE, "libqen/msg", 9);
        if (row.name == "Strdup")
            result = _zarnMem_Strdup_traced("hello", ZARN_TRUE, "daemons/tmonitor", 220);
    }
    EXPECT_EQ(result, nullptr);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(endsWith(lines[0], row.expectedTail + "\n")) << lines[0];
    EXPECT_TRUE(lines[0][0] >= '0' && lines[0][0] <= '9') << "time prefix expected: " << lines[0];
    // A failed realloc leaves the block untouched and still owned by the caller.
    EXPECT_STREQ(static_cast<char*>(kept), "still here");
    _zarnMem_Free_traced(kept, "t.c", 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MemFailureTest,
    ::testing::Values(FailureRow{"Malloc", "malloc failed for 100 bytes in libqen/conn,42"},
                      FailureRow{"MallocOfZero", "malloc failed for 32 bytes in libqen/conn,43"},
                      FailureRow{"Calloc", "calloc failed for 24 bytes in libqen/sess,7"},
                      FailureRow{"Realloc", "realloc failed for 300 bytes in libqen/msg,9"},
                      FailureRow{"Strdup", "strdup failed for 6 bytes in daemons/tmonitor,220"}),
    [](const auto& info) { return info.param.name; });

TEST(MemTest, OverflowingCallocGivesNoneWithoutAllocating) {
    TraceCapture capture;
    EXPECT_EQ(_zarnMem_Calloc_traced(SIZE_MAX / 2, 4, ZARN_TRUE, "t.c", 5), nullptr);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("calloc failed for "), std::string::npos) << lines[0];
}

TEST(MemTest, SuccessWritesNothing) {
    TraceCapture capture;
    void* p = _zarnMem_Malloc_traced(10, ZARN_TRUE, "t.c", 1);
    _zarnMem_Free_traced(p, "t.c", 2);
    EXPECT_TRUE(capture.lines().empty());
}

// Catches: recycling left on in a sanitizer build, where a use of a freed small block would then
// read a block handed out again instead of being reported. The build says whether it is one
// (clang 14 has no __SANITIZE_ADDRESS__ macro, which once left recycling on under its ASan).
TEST(MemTest, RecyclingIsOffByDefaultOnlyUnderASanitizer) {
    const bool was = memSetRecycling(false);
    memSetRecycling(was);
    EXPECT_EQ(was, ZARN_TEST_SANITIZED == 0);
}

// Freed small blocks are kept per size class and handed to the next allocation that fits.
class MemRecyclingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        was_ = memSetRecycling(true);
        memDropRecycled();
    }
    void TearDown() override {
        memDropRecycled();
        memSetRecycling(was_);
    }
    bool was_ = false;
};

TEST_F(MemRecyclingTest, FreedBlockServesNextAllocationOfItsClass) {
    struct Row {
        const char* name;
        size_t freed;
        size_t asked;
        bool reused;
    };
    const Row rows[] = {{"same size", 100, 100, true},   {"smaller in class", 100, 90, true},
                        {"larger than block", 100, 200, false}, {"tiny", 1, 8, true},
                        {"largest kept", 1032, 1032, true}, {"too large to keep", 4096, 4096, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        memDropRecycled();
        void* block = _zarnMem_Malloc_traced(row.freed, ZARN_TRUE, "t.c", 1);
        ASSERT_NE(block, nullptr);
        _zarnMem_Free_traced(block, "t.c", 2);
        const size_t keptBefore = memRecycledCount(row.freed);
        void* next = _zarnMem_Malloc_traced(row.asked, ZARN_TRUE, "t.c", 3);
        ASSERT_NE(next, nullptr);
        // A block not kept may still come back from the C allocator: judge by the lists.
        if (row.reused) {
            EXPECT_EQ(next, block);
            EXPECT_EQ(memRecycledCount(row.freed), keptBefore - 1);
        } else {
            EXPECT_EQ(memRecycledCount(row.freed), keptBefore);
        }
        // The whole request is usable (the sanitizer stops a write past a smaller block).
        std::memset(next, 0x5A, row.asked);
        _zarnMem_Free_traced(next, "t.c", 4);
    }
}

TEST_F(MemRecyclingTest, CallocOfRecycledBlockIsZeroed) {
    auto* dirty = static_cast<unsigned char*>(_zarnMem_Malloc_traced(64, ZARN_TRUE, "t.c", 1));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xFF, 64);
    _zarnMem_Free_traced(dirty, "t.c", 2);
    auto* clean = static_cast<unsigned char*>(_zarnMem_Calloc_traced(8, 8, ZARN_TRUE, "t.c", 3));
    ASSERT_EQ(clean, dirty);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(clean[i], 0) << i;
    _zarnMem_Free_traced(clean, "t.c", 4);
}

TEST_F(MemRecyclingTest, KeepsAtMostItsDepthPerClass) {
    const size_t most = memRecycledMostKept();
    std::vector<void*> blocks;
    for (size_t i = 0; i < most + 200; ++i) blocks.push_back(_zarnMem_Malloc_traced(48, ZARN_TRUE, "t.c", 1));
    for (void* b : blocks) _zarnMem_Free_traced(b, "t.c", 2);
    const size_t kept = memRecycledCount(48);
    EXPECT_LE(kept, most);
    EXPECT_GE(kept, most * 9 / 10);
    memDropRecycled();
    EXPECT_EQ(memRecycledCount(48), 0u);
}

// One thread frees, another allocates, as the printer and the link reader do: the blocks pass
// from one to the other in batches through the shared store, none lost and none handed out twice.
TEST_F(MemRecyclingTest, BlocksFreedOnOneThreadServeAnother) {
    constexpr size_t kCount = 1000;
    std::vector<void*> freed;
    std::thread freer([&] {
        for (size_t i = 0; i < kCount; ++i) freed.push_back(_zarnMem_Malloc_traced(200, ZARN_TRUE, "t.c", 1));
        for (void* b : freed) _zarnMem_Free_traced(b, "t.c", 2);
    });
    freer.join();
    // The ending thread gave back what it held itself; whole batches stayed in the store.
    const size_t stored = memRecycledCount(200);
    EXPECT_GT(stored, 0u);
    EXPECT_LT(stored, kCount);
    std::set<void*> from(freed.begin(), freed.end());
    std::set<void*> taken;
    for (size_t i = 0; i < stored; ++i) {
        void* b = _zarnMem_Malloc_traced(200, ZARN_TRUE, "t.c", 3);
        EXPECT_EQ(from.count(b), 1u);
        EXPECT_TRUE(taken.insert(b).second);
    }
    for (void* b : taken) _zarnMem_Free_traced(b, "t.c", 4);
}

// A thread that only allocates takes a whole batch from the store and uses one block of it: the
// rest go back when the thread ends (the leak check of the sanitizer build sees them otherwise).
TEST_F(MemRecyclingTest, BatchTakenByAThreadThatOnlyAllocatesGoesBackWhenItEnds) {
    std::vector<void*> blocks;
    for (size_t i = 0; i < 3 * 64; ++i) blocks.push_back(_zarnMem_Malloc_traced(300, ZARN_TRUE, "t.c", 1));
    for (void* b : blocks) _zarnMem_Free_traced(b, "t.c", 2);
    const size_t before = memRecycledCount(300);
    void* taken = nullptr;
    std::thread taker([&] { taken = _zarnMem_Malloc_traced(300, ZARN_TRUE, "t.c", 3); });
    taker.join();
    ASSERT_NE(taken, nullptr);
    // One batch left the store with the thread, whole.
    EXPECT_EQ(memRecycledCount(300), before - 64);
    _zarnMem_Free_traced(taken, "t.c", 4);
}

TEST_F(MemRecyclingTest, InjectedFailureStillFails) {
    void* block = _zarnMem_Malloc_traced(100, ZARN_TRUE, "t.c", 1);
    _zarnMem_Free_traced(block, "t.c", 2);
    memSetFaultHook([](size_t) { return true; });
    EXPECT_EQ(_zarnMem_Malloc_traced(100, ZARN_TRUE, "t.c", 3), nullptr);
    memSetFaultHook(nullptr);
    EXPECT_EQ(memRecycledCount(100), 1u);
}
