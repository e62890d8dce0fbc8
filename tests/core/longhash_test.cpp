// Long hash: replacement of present keys, keys that differ only in their high half, emptying,
// growth that fails quietly, and removal while iterating.
#include "longhash.hpp"

#include <set>

#include "mem_fault.hpp"
#include "zarn_test.hpp"

using namespace qen;

namespace {
// Each element's address serves only as a distinct stored value. The tests compare the pointers
// the table returns and never read the ints.
int gValues[64];
void* val(int i) {
    return &gValues[i];
}
}  // namespace

// Create refuses zero slots and 1073741823 slots. It rounds 100 up to the next power of two, 128,
// which the test reads back from nA.
TEST(LongHashTest, CreateLimitsSlotCount) {
    EXPECT_EQ(_zarnLongHash_Create(0), nullptr);
    EXPECT_EQ(_zarnLongHash_Create(1073741823), nullptr);
    LongHash* h = _zarnLongHash_Create(100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nA, 128);
    _zarnLongHash_Destroy(h);
}

TEST(LongHashTest, SetOfPresentKeyReplacesAndHandsOutOld) {
    LongHash* h = _zarnLongHash_Create(4);
    // old starts out pointing at a value, so the first SetEx must clear it to nullptr to report
    // that key 42 was not yet present.
    void* old = val(9);
    ASSERT_ZARN_OK(_zarnLongHash_SetEx(h, 42, val(1), &old));
    EXPECT_EQ(old, nullptr);
    ASSERT_ZARN_OK(_zarnLongHash_SetEx(h, 42, val(2), &old));
    EXPECT_EQ(old, val(1));
    // Replacing the value of a present key keeps a single entry, so nU counts keys, not calls to
    // SetEx.
    EXPECT_EQ(h->nU, 1);
    void* v = nullptr;
    ASSERT_ZARN_OK(_zarnLongHash_Get(h, 42, &v));
    EXPECT_EQ(v, val(2));
    _zarnLongHash_Destroy(h);
}

TEST(LongHashTest, KeysDifferingInHighHalfShareSlotButNotEntry) {
    LongHash* h = _zarnLongHash_Create(8);
    const zarn_long low = 5;
    // high has the same low 32 bits as low. The slot check below shows both landing in slot 5 of
    // 8, while a key match must still tell them apart. The key -4 checks that negative keys are
    // stored and found.
    const zarn_long high = (zarn_long{1} << 32) + 5;
    ASSERT_ZARN_OK(_zarnLongHash_SetEx(h, low, val(1), nullptr));
    ASSERT_ZARN_OK(_zarnLongHash_SetEx(h, high, val(2), nullptr));
    ASSERT_ZARN_OK(_zarnLongHash_SetEx(h, -4, val(3), nullptr));
    void* v = nullptr;
    ASSERT_ZARN_OK(_zarnLongHash_Get(h, low, &v));
    EXPECT_EQ(v, val(1));
    ASSERT_ZARN_OK(_zarnLongHash_Get(h, high, &v));
    EXPECT_EQ(v, val(2));
    ASSERT_ZARN_OK(_zarnLongHash_Get(h, -4, &v));
    EXPECT_EQ(v, val(3));
    EXPECT_EQ(h->slots[5]->key, high);  // newest first in the shared chain
    EXPECT_EQ(h->slots[5]->next->key, low);
    _zarnLongHash_Destroy(h);
}

TEST(LongHashTest, RemoveOfAbsentKeyIsNotFound) {
    LongHash* h = _zarnLongHash_Create(4);
    ASSERT_ZARN_OK(_zarnLongHash_SetEx(h, 1, val(1), nullptr));
    void* v = val(0);
    EXPECT_EQ(_zarnLongHash_RemoveEx(h, 2, &v), ZARN_NOT_FOUND);
    EXPECT_EQ(_zarnLongHash_Get(h, 2, &v), ZARN_NOT_FOUND);
    // A null table gives ZARN_INVALID_ARG, not ZARN_NOT_FOUND.
    EXPECT_EQ(_zarnLongHash_Get(nullptr, 1, &v), ZARN_INVALID_ARG);
    ASSERT_ZARN_OK(_zarnLongHash_RemoveEx(h, 1, &v));
    EXPECT_EQ(v, val(1));
    EXPECT_EQ(h->nU, 0);
    _zarnLongHash_Destroy(h);
}

TEST(LongHashTest, EmptyKeepsSlotsAndAcceptsNewEntries) {
    LongHash* h = _zarnLongHash_Create(2);
    for (zarn_long k = 0; k < 10; ++k)
        ASSERT_ZARN_OK(_zarnLongHash_SetEx(h, k, val(static_cast<int>(k)), nullptr));
    // Ten keys put into two slots leave 16 slots. Empty must keep that size and not shrink back.
    zarn_int grown = h->nA;
    EXPECT_EQ(grown, 16);
    _zarnLongHash_Empty(h);
    EXPECT_EQ(h->nU, 0);
    EXPECT_EQ(h->nA, grown);
    // Get accepts a null out pointer here. After Empty, no earlier key is found.
    EXPECT_EQ(_zarnLongHash_Get(h, 3, nullptr), ZARN_NOT_FOUND);
    ASSERT_ZARN_OK(_zarnLongHash_SetEx(h, 3, val(3), nullptr));
    EXPECT_EQ(h->nU, 1);
    _zarnLongHash_Destroy(h);
}

TEST(LongHashTest, FailedGrowthStillInserts) {
    LongHash* h = _zarnLongHash_Create(1);
    ASSERT_ZARN_OK(_zarnLongHash_SetEx(h, 1, val(1), nullptr));
    {
        zarntest::MemFaultGuard fail(1);  // the entry is made, the slot array is not
        EXPECT_ZARN_OK(_zarnLongHash_SetEx(h, 2, val(2), nullptr));
    }
    // The slot array did not grow, but the insert still counted. One slot now chains both entries,
    // and Get still finds key 2.
    EXPECT_EQ(h->nA, 1);
    EXPECT_EQ(h->nU, 2);
    EXPECT_ZARN_OK(_zarnLongHash_Get(h, 2, nullptr));
    {
        // With no count, the guard fails every allocation, including the entry itself. SetEx
        // reports ZARN_NO_MEMORY and the count stays at 2.
        zarntest::MemFaultGuard fail;
        EXPECT_EQ(_zarnLongHash_SetEx(h, 3, val(3), nullptr), ZARN_NO_MEMORY);
    }
    EXPECT_EQ(h->nU, 2);
    _zarnLongHash_Destroy(h);
}

TEST(LongHashTest, RemoveCurrentVisitsEveryEntryOnce) {
    LongHash* h = _zarnLongHash_Create(4);
    // All twelve keys differ only above bit 32. Like 5 and 2^32+5 above, they crowd into shared
    // chains, so RemoveCurrent runs on entries inside a chain and not only at its head.
    for (zarn_long k = 0; k < 12; ++k) ASSERT_ZARN_OK(_zarnLongHash_SetEx(h, k << 33, val(1), nullptr));
    std::multiset<zarn_long> seen;
    LongHashIterator it;
    _zarnLongHash_IteratorInit(h, &it);
    zarn_long key = 0;
    while (_zarnLongHash_Next(&it, &key, nullptr)) {
        seen.insert(key);
        _zarnLongHash_RemoveCurrent(&it);
    }
    // There are twelve visits and twelve distinct keys, so removing the current entry never makes
    // the walk skip or repeat one.
    EXPECT_EQ(seen.size(), 12u);
    EXPECT_EQ(std::set<zarn_long>(seen.begin(), seen.end()).size(), 12u);
    EXPECT_EQ(h->nU, 0);
    _zarnLongHash_Destroy(h);
}
