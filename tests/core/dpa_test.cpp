// Dynamic pointer array: growth, ordered and unordered removal, insertion and the results that
// callers test against (complemented counts, statuses, unchanged arrays after a failure).
#include "dpa.hpp"

#include <climits>
#include <string>
#include <vector>

#include "mem_fault.hpp"
#include "zarn_test.hpp"

using namespace qen;

namespace {

// Static storage gives sixteen distinct, stable addresses, and the tests compare only these
// pointers, never the ints behind them, so every index passed to item must stay in 0..15.
int gItems[16];
void* item(int i) {
    return &gItems[i];
}

// Copies only the nU slots in use, so comparisons ignore whatever lies in slots beyond the count.
std::vector<void*> contents(const Dpa* d) {
    return std::vector<void*>(d->a, d->a + d->nU);
}

// An array holding item(0) .. item(n-1).
Dpa* filled(int n, int slots) {
    // Each Add is checked with EXPECT rather than ASSERT, so a failed add is reported but the
    // caller still gets the array back to destroy.
    Dpa* d = _zarnDpa_Create(slots);
    for (int i = 0; i < n; ++i) EXPECT_ZARN_OK(_zarnDpa_Add(d, item(i)));
    return d;
}

}  // namespace

TEST(DpaTest, CreateKeepsAtLeastOneSlot) {
    for (int slots : {0, -5, 1, 7}) {
        SCOPED_TRACE(slots);
        Dpa* d = _zarnDpa_Create(slots);
        ASSERT_NE(d, nullptr);
        // Slot counts below one are raised to one: both 0 and -5 give nA 1, while 1 and 7 are kept
        // as asked.
        EXPECT_EQ(d->nA, slots < 1 ? 1 : slots);
        EXPECT_EQ(d->nU, 0);
        _zarnDpa_Destroy(d);
    }
}

TEST(DpaTest, AddToFullArrayDoubles) {
    Dpa* d = _zarnDpa_Create(1024);
    // Exactly 1024 adds fill the array without growth; item(i % 16) keeps the index inside gItems,
    // and duplicate pointers are accepted.
    for (int i = 0; i < 1024; ++i) ASSERT_ZARN_OK(_zarnDpa_Add(d, item(i % 16)));
    EXPECT_EQ(d->nA, 1024);
    // The 1025th add finds nU equal to nA, so the capacity doubles from 1024 to 2048 before the
    // item is stored at slot 1024.
    ASSERT_ZARN_OK(_zarnDpa_Add(d, item(3)));
    EXPECT_EQ(d->nA, 2048);
    EXPECT_EQ(d->nU, 1025);
    EXPECT_EQ(d->a[1024], item(3));
    _zarnDpa_Destroy(d);
}

TEST(DpaTest, AddRefusesMissingArgumentsAndKeepsArray) {
    Dpa* d = filled(2, 2);
    // A null item and a null array are both refused, and the array afterwards still holds its two
    // items at capacity 2, so a refused add neither grows nor writes.
    EXPECT_EQ(_zarnDpa_Add(d, nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnDpa_Add(nullptr, item(0)), ZARN_INVALID_ARG);
    EXPECT_EQ(contents(d), (std::vector<void*>{item(0), item(1)}));
    EXPECT_EQ(d->nA, 2);
    _zarnDpa_Destroy(d);
}

TEST(DpaTest, FindGivesSlotOrComplementOfCount) {
    Dpa* d = filled(3, 4);
    EXPECT_EQ(_zarnDpa_Find(d, item(1)), 1);
    // A missing item gives the complement of the count: with nU 3, ~3 is -4. Remove reports the
    // same value for a missing item and leaves the count at 3.
    EXPECT_EQ(_zarnDpa_Find(d, item(9)), -4);
    EXPECT_EQ(_zarnDpa_Remove(d, item(9)), -4);
    EXPECT_EQ(d->nU, 3);
    _zarnDpa_Destroy(d);
}

struct RemoveRow {
    std::string name;
    bool ordered;  // RemoveIndexOrdered(index) instead of Remove(item(index))
    int index;
    std::vector<int> expected;
};

class DpaRemoveTest : public ::testing::TestWithParam<RemoveRow> {};

TEST_P(DpaRemoveTest, LeavesExpectedOrder) {
    const RemoveRow& row = GetParam();
    // Three items in three slots, so the array is exactly full before the removal.
    Dpa* d = filled(3, 3);
    if (row.ordered) {
        EXPECT_ZARN_OK(_zarnDpa_RemoveIndexOrdered(d, row.index));
    } else {
        // Unordered Remove returns the slot the item was in. Per the rows, it fills the gap with
        // the last item ({0,1,2} minus slot 0 gives {2,1}), while the ordered form shifts the rest
        // down ({1,2}).
        EXPECT_EQ(_zarnDpa_Remove(d, item(row.index)), row.index);
    }
    std::vector<void*> want;
    for (int i : row.expected) want.push_back(item(i));
    EXPECT_EQ(contents(d), want);
    _zarnDpa_Destroy(d);
}

// The lambda turns each row's name into the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Rows, DpaRemoveTest,
                         ::testing::Values(RemoveRow{"UnorderedMiddle", false, 1, {0, 2}},
                                           RemoveRow{"UnorderedFirstMovesLastForward", false, 0, {2, 1}},
                                           RemoveRow{"UnorderedLast", false, 2, {0, 1}},
                                           RemoveRow{"OrderedMiddle", true, 1, {0, 2}},
                                           RemoveRow{"OrderedFirst", true, 0, {1, 2}},
                                           RemoveRow{"OrderedLast", true, 2, {0, 1}}),
                         [](const auto& info) { return info.param.name; });

TEST(DpaTest, RemoveIndexOrderedRefusesOutOfRange) {
    Dpa* d = filled(3, 3);
    // Valid indices are 0..nU-1: with nU 3, both 3 and -1 are refused and nothing is removed.
    EXPECT_EQ(_zarnDpa_RemoveIndexOrdered(d, 3), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnDpa_RemoveIndexOrdered(d, -1), ZARN_INVALID_ARG);
    EXPECT_EQ(d->nU, 3);
    _zarnDpa_Destroy(d);
}

TEST(DpaTest, AddIndexInsertsAndShifts) {
    Dpa* d = filled(3, 3);
    // AddIndex inserts before the item at the index and shifts the rest up. Trace: {0,1,2} gives
    // {0,7,1,2}, then {8,0,7,1,2}, then index nU (5) appends to give {8,0,7,1,2,9}; the first
    // insert needs growth because the array starts full.
    ASSERT_ZARN_OK(_zarnDpa_AddIndex(d, item(7), 1));
    ASSERT_ZARN_OK(_zarnDpa_AddIndex(d, item(8), 0));
    ASSERT_ZARN_OK(_zarnDpa_AddIndex(d, item(9), d->nU));
    EXPECT_EQ(contents(d), (std::vector<void*>{item(8), item(0), item(7), item(1), item(2), item(9)}));
    // An index of nU+1, a negative index and a null item are all refused, and the count stays at
    // 6.
    EXPECT_EQ(_zarnDpa_AddIndex(d, item(5), d->nU + 1), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnDpa_AddIndex(d, item(5), -1), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnDpa_AddIndex(d, nullptr, 0), ZARN_INVALID_ARG);
    EXPECT_EQ(d->nU, 6);
    _zarnDpa_Destroy(d);
}

TEST(DpaTest, SetIndexReplacesOnlySlotsInUse) {
    Dpa* d = filled(2, 4);
    EXPECT_ZARN_OK(_zarnDpa_SetIndex(d, item(5), 1));
    // Only slots below nU can be replaced: index 2 lies inside capacity 4 but past the two items
    // in use, so it is refused and the contents stay {0,5}.
    EXPECT_EQ(_zarnDpa_SetIndex(d, item(5), 2), ZARN_INVALID_ARG);
    EXPECT_EQ(contents(d), (std::vector<void*>{item(0), item(5)}));
    _zarnDpa_Destroy(d);
}

TEST(DpaTest, AddDpaAppendsInOrderGrowingByOthersCount) {
    Dpa* d = filled(3, 4);
    Dpa* other = filled(5, 8);
    ASSERT_ZARN_OK(_zarnDpa_AddDpa(d, other));
    // Three items plus five need 8 slots out of 4; the capacity becomes exactly 4 + 5 = 9, not a
    // doubling. The source array keeps its five items.
    EXPECT_EQ(d->nA, 4 + 5);
    EXPECT_EQ(d->nU, 8);
    EXPECT_EQ(contents(d),
              (std::vector<void*>{item(0), item(1), item(2), item(0), item(1), item(2), item(3), item(4)}));
    EXPECT_EQ(contents(other).size(), 5u);
    _zarnDpa_Destroy(other);
    _zarnDpa_Destroy(d);
}

TEST(DpaTest, AddDpaOfItselfDoublesItsItems) {
    Dpa* d = filled(2, 2);
    // Appending an array to itself copies its two original items once, giving four in all.
    ASSERT_ZARN_OK(_zarnDpa_AddDpa(d, d));
    EXPECT_EQ(contents(d), (std::vector<void*>{item(0), item(1), item(0), item(1)}));
    _zarnDpa_Destroy(d);
}

TEST(DpaTest, HandOffEmptiedByCountIsReused) {
    Dpa* in = filled(3, 4);
    Dpa* out = _zarnDpa_Create(4);
    ASSERT_ZARN_OK(_zarnDpa_AddDpa(out, in));
    // Setting nU to 0 empties the array after its pointers were copied elsewhere; the slots stay
    // allocated, so the next Add writes slot 0, and the other array keeps its three copies.
    in->nU = 0;
    ASSERT_ZARN_OK(_zarnDpa_Add(in, item(9)));
    EXPECT_EQ(contents(in), std::vector<void*>{item(9)});
    EXPECT_EQ(out->nU, 3);
    _zarnDpa_Destroy(in);
    _zarnDpa_Destroy(out);
}

TEST(DpaTest, CopyHasSameItemsAndTightCapacity) {
    Dpa* d = filled(3, 16);
    Dpa* copy = _zarnDpa_Copy(d);
    ASSERT_NE(copy, nullptr);
    // Copy allocates exactly nU slots, so 3 items from a 16-slot array give nA 3, in slot storage
    // separate from the source.
    EXPECT_EQ(copy->nA, 3);
    EXPECT_EQ(contents(copy), contents(d));
    EXPECT_NE(copy->a, d->a);
    _zarnDpa_Destroy(copy);
    d->nU = 0;
    copy = _zarnDpa_Copy(d);
    ASSERT_NE(copy, nullptr);
    // Copying an empty array still yields one slot, the same minimum that Create keeps.
    EXPECT_EQ(copy->nA, 1);
    EXPECT_EQ(copy->nU, 0);
    _zarnDpa_Destroy(copy);
    _zarnDpa_Destroy(d);
}

TEST(DpaTest, GrowRefusesBadCountsAndKeepsArray) {
    Dpa* d = filled(1, 1);
    // A zero count is refused as an invalid argument, while INT_MAX gets a different status;
    // neither changes the capacity.
    EXPECT_EQ(_zarnDpa_Grow(d, 0), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnDpa_Grow(d, INT_MAX), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_EQ(d->nA, 1);
    {
        // While this guard is in scope, allocations fail: both an explicit Grow and an Add to the
        // full one-slot array return ZARN_NO_MEMORY.
        zarntest::MemFaultGuard fail;
        EXPECT_EQ(_zarnDpa_Grow(d, 4), ZARN_NO_MEMORY);
        EXPECT_EQ(_zarnDpa_Add(d, item(2)), ZARN_NO_MEMORY);
    }
    // After the failures, the capacity and the single item are unchanged.
    EXPECT_EQ(d->nA, 1);
    EXPECT_EQ(contents(d), std::vector<void*>{item(0)});
    _zarnDpa_Destroy(d);
}

TEST(DpaTest, CreateFailureGivesNone) {
    zarntest::MemFaultGuard fail(1);  // record succeeds, slots fail
    // Failing the second allocation makes Create return nullptr rather than a record without
    // slots.
    EXPECT_EQ(_zarnDpa_Create(4), nullptr);
}
