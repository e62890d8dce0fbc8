// Unsigned-int and int hashes: refusal of present keys, the statuses of absent keys, growth at a
// full count and its failure, iteration order and removal while iterating.
#include "uinthash.hpp"

#include <set>
#include <vector>

#include "mem_fault.hpp"
#include "zarn_test.hpp"

using namespace qen;

namespace {

// Their distinct addresses serve as values that can be told apart when compared after lookups.
int gValues[64];
void* val(int i) {
    return &gValues[i];
}

// Collects keys in iteration order; the value pointer given as null is accepted.
std::vector<zarn_uint> keysInOrder(UIntHash* h) {
    std::vector<zarn_uint> out;
    UIntHashIterator it;
    _zarnUIntHash_IteratorInit(h, &it);
    zarn_uint key = 0;
    while (_zarnUIntHash_Next(&it, &key, nullptr)) out.push_back(key);
    return out;
}

}  // namespace

TEST(UIntHashTest, CreateRefusesZeroAndRoundsUp) {
    EXPECT_EQ(_zarnUIntHash_Create(0), nullptr);
    UIntHash* h = _zarnUIntHash_Create(5);
    ASSERT_NE(h, nullptr);
    // The slot count is rounded up to a power of two, and mask is always one less than it.
    EXPECT_EQ(h->nA, 8u);
    EXPECT_EQ(h->mask, 7u);
    _zarnUIntHash_Destroy(h);
}

TEST(UIntHashTest, PresentKeyIsRefusedAndKeepsValue) {
    UIntHash* h = _zarnUIntHash_Create(4);
    ASSERT_ZARN_OK(_zarnUIntHash_Set(h, 1001, val(1)));
    // Setting a key that is already present is refused with ZARN_NOT_PERMITTED and neither
    // replaces the value nor adds an entry.
    EXPECT_EQ(_zarnUIntHash_Set(h, 1001, val(2)), ZARN_NOT_PERMITTED);
    void* v = nullptr;
    ASSERT_ZARN_OK(_zarnUIntHash_Get(h, 1001, &v));
    EXPECT_EQ(v, val(1));
    EXPECT_EQ(h->nU, 1u);
    _zarnUIntHash_Destroy(h);
}

TEST(UIntHashTest, AbsentKeysGiveTheirStatuses) {
    UIntHash* h = _zarnUIntHash_Create(4);
    ASSERT_ZARN_OK(_zarnUIntHash_Set(h, 7, val(7)));
    void* v = val(0);
    // A missing key leaves the output value untouched.
    EXPECT_EQ(_zarnUIntHash_Get(h, 8, &v), ZARN_NOT_FOUND);
    EXPECT_EQ(v, val(0));
    // Removing a missing key reports ZARN_INVALID_ARG, where Get reports ZARN_NOT_FOUND.
    EXPECT_EQ(_zarnUIntHash_Remove(h, 8, &v), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnUIntHash_Get(nullptr, 7, &v), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnUIntHash_Set(nullptr, 7, val(1)), ZARN_INVALID_ARG);
    // A null output pointer makes Get a presence check only.
    EXPECT_ZARN_OK(_zarnUIntHash_Get(h, 7, nullptr));
    ASSERT_ZARN_OK(_zarnUIntHash_Remove(h, 7, &v));
    EXPECT_EQ(v, val(7));
    EXPECT_EQ(_zarnUIntHash_Get(h, 7, &v), ZARN_NOT_FOUND);
    EXPECT_EQ(h->nU, 0u);
    _zarnUIntHash_Destroy(h);
}

TEST(UIntHashTest, GrowsWhenFullAndKeepsEntries) {
    UIntHash* h = _zarnUIntHash_Create(4);
    for (zarn_uint k = 0; k < 4; ++k) ASSERT_ZARN_OK(_zarnUIntHash_Set(h, k * 4, val(static_cast<int>(k))));
    // Four entries in four slots do not yet cause growth; the fifth insert doubles nA to 8 and
    // keeps every earlier entry.
    EXPECT_EQ(h->nA, 4u);
    ASSERT_ZARN_OK(_zarnUIntHash_Set(h, 100, val(9)));
    EXPECT_EQ(h->nA, 8u);
    for (zarn_uint k = 0; k < 4; ++k) {
        void* v = nullptr;
        ASSERT_ZARN_OK(_zarnUIntHash_Get(h, k * 4, &v));
        EXPECT_EQ(v, val(static_cast<int>(k)));
    }
    _zarnUIntHash_Destroy(h);
}

TEST(UIntHashTest, FailedGrowthFailsInsertionAndChangesNothing) {
    UIntHash* h = _zarnUIntHash_Create(2);
    ASSERT_ZARN_OK(_zarnUIntHash_Set(h, 1, val(1)));
    ASSERT_ZARN_OK(_zarnUIntHash_Set(h, 2, val(2)));
    {
        zarntest::MemFaultGuard fail(1);  // the entry is made, the slot array is not
        // After the failure, nA, nU and lookups are all as before, so no part of the failed insert
        // stays behind.
        EXPECT_EQ(_zarnUIntHash_Set(h, 3, val(3)), ZARN_NO_MEMORY);
    }
    EXPECT_EQ(h->nA, 2u);
    EXPECT_EQ(h->nU, 2u);
    EXPECT_EQ(_zarnUIntHash_Get(h, 3, nullptr), ZARN_NOT_FOUND);
    _zarnUIntHash_Destroy(h);
}

TEST(UIntHashTest, IteratesSlotsInOrderEachChainNewestFirst) {
    UIntHash* h = _zarnUIntHash_Create(8);
    for (zarn_uint k : {1u, 9u, 2u, 17u, 0u}) ASSERT_ZARN_OK(_zarnUIntHash_Set(h, k, val(1)));
    // The expected order matches slot key & 7: 0 in slot 0, then 17, 9, 1 (all in slot 1, newest
    // first), then 2.
    EXPECT_EQ(keysInOrder(h), (std::vector<zarn_uint>{0, 17, 9, 1, 2}));
    _zarnUIntHash_Destroy(h);
}

TEST(UIntHashTest, RemoveCurrentVisitsEveryEntryOnce) {
    UIntHash* h = _zarnUIntHash_Create(4);
    // Twenty keys into four slots force several growths before iteration begins.
    for (zarn_uint k = 0; k < 20; ++k) ASSERT_ZARN_OK(_zarnUIntHash_Set(h, k * 3, val(static_cast<int>(k))));
    std::multiset<zarn_uint> seen;
    std::set<zarn_uint> kept;
    UIntHashIterator it;
    _zarnUIntHash_IteratorInit(h, &it);
    zarn_uint key = 0;
    while (_zarnUIntHash_Next(&it, &key, nullptr)) {
        seen.insert(key);
        if (key % 2 == 0)
            _zarnUIntHash_RemoveCurrent(&it);
        else
            kept.insert(key);
    }
    EXPECT_EQ(seen.size(), 20u);
    // Removing the current entry during iteration neither skips an entry nor visits one twice: 20
    // visits and 20 distinct keys.
    EXPECT_EQ(std::set<zarn_uint>(seen.begin(), seen.end()).size(), 20u);
    auto rest = keysInOrder(h);
    EXPECT_EQ(std::set<zarn_uint>(rest.begin(), rest.end()), kept);
    EXPECT_EQ(h->nU, kept.size());
    _zarnUIntHash_Destroy(h);
}

TEST(IntHashTest, CreateLimitsSlotCount) {
    EXPECT_EQ(_zarnIntHash_Create(0), nullptr);
    EXPECT_EQ(_zarnIntHash_Create(-1), nullptr);
    // A nonpositive count is refused, and so is this large count, while 3 is rounded up to 4.
    EXPECT_EQ(_zarnIntHash_Create(1073741823), nullptr);
    IntHash* h = _zarnIntHash_Create(3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nA, 4);
    _zarnIntHash_Destroy(h);
}

TEST(IntHashTest, NegativeKeysAreDistinctAndRefusedTwice) {
    IntHash* h = _zarnIntHash_Create(4);
    ASSERT_ZARN_OK(_zarnIntHash_Set(h, -1, val(1)));
    ASSERT_ZARN_OK(_zarnIntHash_Set(h, 3, val(3)));  // same slot as -1
    EXPECT_EQ(_zarnIntHash_Set(h, -1, val(2)), ZARN_NOT_PERMITTED);
    void* v = nullptr;
    ASSERT_ZARN_OK(_zarnIntHash_Get(h, -1, &v));
    EXPECT_EQ(v, val(1));
    // As with the unsigned hash, removing a missing key gives ZARN_INVALID_ARG.
    EXPECT_EQ(_zarnIntHash_Remove(h, -5, nullptr), ZARN_INVALID_ARG);
    ASSERT_ZARN_OK(_zarnIntHash_Remove(h, 3, &v));
    EXPECT_EQ(v, val(3));
    IntHashIterator it;
    _zarnIntHash_IteratorInit(h, &it);
    zarn_int key = 0;
    ASSERT_TRUE(_zarnIntHash_Next(&it, &key, &v));
    EXPECT_EQ(key, -1);
    // Once 3 is removed, -1 is the only entry left and iteration ends after it.
    EXPECT_FALSE(_zarnIntHash_Next(&it, &key, &v));
    _zarnIntHash_Destroy(h);
}
