// Ring-buffer deque: capacity rounding and the never-full rule, both ends, growth with wrapped
// items, ordered insertion and slot removal across the end of the slot array.
#include "dpq.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "mem_fault.hpp"
#include "zarn_test.hpp"

using namespace qen;

namespace {

// key is the value byKey orders by; id tells apart records with equal keys.
struct Rec {
    int key;
    int id;
};

// Fixed arrays give stable, distinct addresses; num(i) takes indices in 0..63, and gInts addresses
// ascend with the index.
Rec gRecs[64];
int gInts[64];
void* num(int i) {
    return &gInts[i];
}

// Returns the key difference, which is negative when item sorts before element; the test keys are
// small, so the subtraction stays in range.
int byKey(const void* item, const void* element) {
    return static_cast<const Rec*>(item)->key - static_cast<const Rec*>(element)->key;
}

// Pops from the head until Pop returns null, so the result runs head to tail and the queue ends up
// empty.
std::vector<void*> drain(Dpq* q) {
    std::vector<void*> out;
    while (void* p = _zarnDpq_Pop(q)) out.push_back(p);
    return out;
}

std::vector<void*> peek(const Dpq* q) {
    std::vector<void*> out;
    // Reads logical positions 0..nU-1 through At, which counts from the head, without changing the
    // queue.
    for (zarn_uint i = 0; i < q->nU; ++i) out.push_back(_zarnDpq_At(q, i));
    return out;
}

// A queue of the given capacity holding only `filler`, at slot `rotation` (an emptied queue
// would reset its head to slot 0).
Dpq* rotated(zarn_uint capacity, zarn_uint rotation, void* filler) {
    // Pushing rotation+1 fillers and popping rotation of them leaves one filler at slot rotation;
    // the surviving filler keeps the queue from emptying, which would reset the head.
    Dpq* q = _zarnDpq_Create(capacity);
    for (zarn_uint i = 0; i <= rotation; ++i) EXPECT_ZARN_OK(_zarnDpq_Push(q, filler));
    for (zarn_uint i = 0; i < rotation; ++i) _zarnDpq_Pop(q);
    EXPECT_EQ(q->head, rotation);
    return q;
}

}  // namespace

TEST(DpqTest, CreateRoundsCapacityToPowerOfTwo) {
    // Capacities round up to a power of two (0 to 1, 3 to 4, 33 to 64); wMask is nA-1, used to
    // wrap indices, and initSize records the rounded size.
    for (auto [asked, slots] :
         std::vector<std::pair<zarn_uint, zarn_uint>>{{0, 1}, {1, 1}, {2, 2}, {3, 4}, {32, 32}, {33, 64}}) {
        SCOPED_TRACE(asked);
        Dpq* q = _zarnDpq_Create(asked);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->nA, slots);
        EXPECT_EQ(q->wMask, slots - 1);
        EXPECT_EQ(q->initSize, slots);
        EXPECT_EQ(q->nU, 0u);
        _zarnDpq_Destroy(q);
    }
}

TEST(DpqTest, CapacityThirtyTwoHoldsThirtyOneBeforeDoubling) {
    Dpq* q = _zarnDpq_Create(32);
    // One slot always stays free, so a 32-slot queue holds 31 items; the 32nd push doubles it to
    // 64, and the pops still come out in push order.
    for (int i = 0; i < 31; ++i) ASSERT_ZARN_OK(_zarnDpq_Push(q, num(i)));
    EXPECT_EQ(q->nA, 32u);
    ASSERT_ZARN_OK(_zarnDpq_Push(q, num(31)));
    EXPECT_EQ(q->nA, 64u);
    std::vector<void*> want;
    for (int i = 0; i < 32; ++i) want.push_back(num(i));
    EXPECT_EQ(drain(q), want);
    _zarnDpq_Destroy(q);
}

TEST(DpqTest, SingleSlotQueueDoublesOnFirstPush) {
    Dpq* q = _zarnDpq_Create(0);
    // Under that rule a one-slot queue can hold no item, so the very first push already doubles it
    // to two slots.
    ASSERT_ZARN_OK(_zarnDpq_Push(q, num(1)));
    EXPECT_EQ(q->nA, 2u);
    EXPECT_EQ(_zarnDpq_Pop(q), num(1));
    _zarnDpq_Destroy(q);
}

TEST(DpqTest, PoppingOnlyItemResetsEnds) {
    Dpq* q = _zarnDpq_Create(8);
    for (int i = 0; i < 3; ++i) ASSERT_ZARN_OK(_zarnDpq_Push(q, num(i)));
    _zarnDpq_Pop(q);
    _zarnDpq_Pop(q);
    // tail indexes the last item, not one past it: after three pushes and two pops the one
    // remaining item sits at slot 2, so head and tail are both 2.
    EXPECT_EQ(q->head, 2u);
    EXPECT_EQ(q->head, q->tail);
    EXPECT_EQ(_zarnDpq_Pop(q), num(2));
    // Popping the only item resets both ends to slot 0.
    EXPECT_EQ(q->head, 0u);
    EXPECT_EQ(q->tail, 0u);
    // An empty queue gives nullptr from both ends, and so does a null queue.
    EXPECT_EQ(_zarnDpq_Pop(q), nullptr);
    EXPECT_EQ(_zarnDpq_PopLast(q), nullptr);
    EXPECT_EQ(_zarnDpq_Pop(nullptr), nullptr);
    // PushFirst into an empty queue followed by PopLast returns that item and resets the ends to 0
    // again.
    ASSERT_ZARN_OK(_zarnDpq_PushFirst(q, num(5)));
    EXPECT_EQ(_zarnDpq_PopLast(q), num(5));
    EXPECT_EQ(q->head, 0u);
    EXPECT_EQ(q->tail, 0u);
    _zarnDpq_Destroy(q);
}

TEST(DpqTest, BothEndsKeepOrder) {
    Dpq* q = _zarnDpq_Create(4);
    // Push adds at the tail and PushFirst at the head: {2}, {1,2}, {1,2,3}, {0,1,2,3}. The fourth
    // item needs growth under the free-slot rule, and the order survives it.
    ASSERT_ZARN_OK(_zarnDpq_Push(q, num(2)));
    ASSERT_ZARN_OK(_zarnDpq_PushFirst(q, num(1)));
    ASSERT_ZARN_OK(_zarnDpq_Push(q, num(3)));
    ASSERT_ZARN_OK(_zarnDpq_PushFirst(q, num(0)));
    EXPECT_EQ(_zarnDpq_PopLast(q), num(3));
    EXPECT_EQ(drain(q), (std::vector<void*>{num(0), num(1), num(2)}));
    _zarnDpq_Destroy(q);
}

TEST(DpqTest, GrowthUnwrapsItemsInOrder) {
    Dpq* q = _zarnDpq_Create(8);
    // Trace: 1..6 fill slots 0..5; popping 1..4 leaves 5 and 6 at slots 4 and 5; 7..11 go to slots
    // 6, 7, 0, 1, 2. That is 7 items in 8 slots with the tail at 2, below the head at 4.
    for (int i = 1; i <= 6; ++i) ASSERT_ZARN_OK(_zarnDpq_Push(q, num(i)));
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(_zarnDpq_Pop(q), num(i));
    for (int i = 7; i <= 11; ++i) ASSERT_ZARN_OK(_zarnDpq_Push(q, num(i)));
    ASSERT_LT(q->tail, q->head);  // items now wrap
    EXPECT_EQ(q->nA, 8u);
    // The eighth item forces growth to 16; the items are laid out without a wrap, so tail equals
    // head + nU - 1 wherever the new head is.
    ASSERT_ZARN_OK(_zarnDpq_Push(q, num(12)));
    EXPECT_EQ(q->nA, 16u);
    EXPECT_EQ(q->tail, q->head + q->nU - 1);
    std::vector<void*> want;
    for (int i = 5; i <= 12; ++i) want.push_back(num(i));
    EXPECT_EQ(drain(q), want);
    _zarnDpq_Destroy(q);
}

TEST(DpqTest, FailedGrowthLeavesQueueUnchanged) {
    // Two slots with one item is already at the free-slot limit, so any further insert needs
    // growth.
    Dpq* q = _zarnDpq_Create(2);
    ASSERT_ZARN_OK(_zarnDpq_Push(q, num(1)));
    {
        // Inside the guard, all three insert paths report ZARN_NO_MEMORY; afterwards the capacity
        // and the single item are as before.
        zarntest::MemFaultGuard fail;
        EXPECT_EQ(_zarnDpq_Push(q, num(2)), ZARN_NO_MEMORY);
        EXPECT_EQ(_zarnDpq_PushFirst(q, num(2)), ZARN_NO_MEMORY);
        EXPECT_EQ(_zarnDpq_AddOrdered(q, num(2), nullptr), ZARN_NO_MEMORY);
    }
    EXPECT_EQ(q->nA, 2u);
    EXPECT_EQ(peek(q), std::vector<void*>{num(1)});
    _zarnDpq_Destroy(q);
}

TEST(DpqTest, FindGivesSlotNumber) {
    Dpq* q = _zarnDpq_Create(8);
    // Trace: 0..5 fill slots 0..5; five pops leave 5 at slot 5 with the head at 5; 6 and 7 take
    // slots 6 and 7, and 8 wraps to slot 0.
    for (int i = 0; i < 6; ++i) ASSERT_ZARN_OK(_zarnDpq_Push(q, num(i)));
    for (int i = 0; i < 5; ++i) _zarnDpq_Pop(q);
    ASSERT_ZARN_OK(_zarnDpq_Push(q, num(6)));
    ASSERT_ZARN_OK(_zarnDpq_Push(q, num(7)));
    ASSERT_ZARN_OK(_zarnDpq_Push(q, num(8)));  // wraps to slot 0
    // Find returns the physical slot, not the position from the head (item 8 is at slot 0), and -1
    // when the item is absent, unlike the array's complement of the count.
    EXPECT_EQ(_zarnDpq_Find(q, num(5)), 5);
    EXPECT_EQ(_zarnDpq_Find(q, num(8)), 0);
    EXPECT_EQ(_zarnDpq_Find(q, num(0)), -1);
    _zarnDpq_Destroy(q);
}

TEST(DpqTest, FindOrderedGivesComplementOfInsertionSlot) {
    Dpq* q = _zarnDpq_Create(8);
    // An empty queue gives ~0, which is -1.
    EXPECT_EQ(_zarnDpq_FindOrdered(q, &gRecs[0], byKey), -1);
    for (int k : {10, 20, 30}) {
        gRecs[k] = Rec{k, k};
        ASSERT_ZARN_OK(_zarnDpq_Push(q, &gRecs[k]));
    }
    gRecs[1] = Rec{20, 1};
    // With keys {10,20,30} from slot 0, an equal key returns its slot (1); 25 would go at 2,
    // giving ~2; 35 would go past the end at 3, giving ~3.
    EXPECT_EQ(_zarnDpq_FindOrdered(q, &gRecs[1], byKey), 1);
    gRecs[2] = Rec{25, 2};
    EXPECT_EQ(_zarnDpq_FindOrdered(q, &gRecs[2], byKey), ~2);
    gRecs[3] = Rec{35, 3};
    EXPECT_EQ(_zarnDpq_FindOrdered(q, &gRecs[3], byKey), ~3);
    _zarnDpq_Destroy(q);
}

struct OrderedRow {
    std::string name;
    std::vector<int> keys;
};

class DpqAddOrderedTest : public ::testing::TestWithParam<OrderedRow> {};

// Every head position of an 8-slot ring (and the growth past it) gives ascending pops.
TEST_P(DpqAddOrderedTest, PopsAscendingAtEveryRotation) {
    const OrderedRow& row = GetParam();
    for (zarn_uint rotation = 0; rotation < 8; ++rotation) {
        SCOPED_TRACE("rotation " + std::to_string(rotation));
        // Key -1000 is below every row key, so the first ordered add lands after the filler;
        // popping the filler right away leaves that item at the head, one slot past the rotation.
        Rec filler{-1000, -1};
        Dpq* q = rotated(8, rotation, &filler);
        for (size_t i = 0; i < row.keys.size(); ++i) {
            // gRecs is rewritten on each rotation; id records the order of insertion.
            gRecs[i] = Rec{row.keys[i], static_cast<int>(i)};
            ASSERT_ZARN_OK(_zarnDpq_AddOrdered(q, &gRecs[i], byKey));
            // Without the filler the rest goes in around a head past the rotation.
            if (i == 0) {
                ASSERT_EQ(_zarnDpq_Pop(q), &filler);
            }
        }
        std::vector<int> popped;
        for (void* p : drain(q)) popped.push_back(static_cast<Rec*>(p)->key);
        std::vector<int> sorted = row.keys;
        std::sort(sorted.begin(), sorted.end());
        // Pops must come out in ascending key order. The eleven-key row exceeds the seven usable
        // slots of eight, so it also grows in the middle of the inserts.
        EXPECT_EQ(popped, sorted);
        _zarnDpq_Destroy(q);
    }
}

// The 15 and 55 rows insert at the second and the next-to-last position among six items; the
// descending row puts every new item at the head.
INSTANTIATE_TEST_SUITE_P(Rows, DpqAddOrderedTest,
                         ::testing::Values(OrderedRow{"OneThreeTwo", {1, 3, 2}},
                                           OrderedRow{"Descending", {6, 5, 4, 3, 2, 1}},
                                           OrderedRow{"MiddleNearHead", {10, 20, 30, 40, 50, 60, 15}},
                                           OrderedRow{"MiddleNearTail", {10, 20, 30, 40, 50, 60, 55}},
                                           OrderedRow{"PastGrowth", {9, 1, 8, 2, 7, 3, 6, 4, 5, 0, 10}}),
                         [](const auto& info) { return info.param.name; });

TEST(DpqTest, EqualItemGoesBeforeMatchedOne) {
    Dpq* q = _zarnDpq_Create(8);
    gRecs[0] = Rec{5, 0};
    gRecs[1] = Rec{5, 1};
    gRecs[2] = Rec{1, 2};
    // Keys go in as 1, then 5 (id 0), then 5 (id 1); the later equal item is placed before the
    // earlier one, so the pops give ids 2, 1, 0.
    ASSERT_ZARN_OK(_zarnDpq_AddOrdered(q, &gRecs[2], byKey));
    ASSERT_ZARN_OK(_zarnDpq_AddOrdered(q, &gRecs[0], byKey));
    ASSERT_ZARN_OK(_zarnDpq_AddOrdered(q, &gRecs[1], byKey));
    std::vector<void*> want{&gRecs[2], &gRecs[1], &gRecs[0]};
    EXPECT_EQ(drain(q), want);
    // A null item is refused even when the queue is empty.
    EXPECT_EQ(_zarnDpq_AddOrdered(q, nullptr, byKey), ZARN_INVALID_ARG);
    _zarnDpq_Destroy(q);
}

TEST(DpqTest, AddOrderedWithoutCompareSortsByAddress) {
    Dpq* q = _zarnDpq_Create(4);
    // With no compare function, items are ordered by pointer value, and num(0..3) ascend through
    // gInts.
    for (int i : {3, 0, 2, 1}) ASSERT_ZARN_OK(_zarnDpq_AddOrdered(q, num(i), nullptr));
    EXPECT_EQ(drain(q), (std::vector<void*>{num(0), num(1), num(2), num(3)}));
    _zarnDpq_Destroy(q);
}

struct RemoveRow {
    std::string name;
    int index;  // logical index from the head of the item to remove (of 0..5)
};

class DpqRemoveTest : public ::testing::TestWithParam<RemoveRow> {};

TEST_P(DpqRemoveTest, RemovesOnlyThatItemAtEveryRotation) {
    const RemoveRow& row = GetParam();
    for (zarn_uint rotation = 0; rotation < 8; ++rotation) {
        SCOPED_TRACE("rotation " + std::to_string(rotation));
        // The filler num(63) is not among 0..5. It goes first, then 0..5 follow, and popping it
        // leaves six items from slot rotation+1 on, wrapping at a different point on each pass;
        // seven items in eight slots never grow.
        Dpq* q = rotated(8, rotation, num(63));
        for (int i = 0; i < 6; ++i) ASSERT_ZARN_OK(_zarnDpq_Push(q, num(i)));
        ASSERT_EQ(_zarnDpq_Pop(q), num(63));
        // Remove takes the physical slot number that Find returns, not the position from the head.
        zarn_int slot = _zarnDpq_Find(q, num(row.index));
        ASSERT_GE(slot, 0);
        ASSERT_ZARN_OK(_zarnDpq_Remove(q, slot));
        std::vector<void*> want;
        for (int i = 0; i < 6; ++i) {
            if (i != row.index) want.push_back(num(i));
        }
        EXPECT_EQ(q->nU, 5u);
        EXPECT_EQ(peek(q), want);
        // After the removal, the item at position 4 from the head must be the one at tail, so the
        // tail has moved to the remaining items.
        EXPECT_EQ(_zarnDpq_At(q, 4), q->a[q->tail]);
        EXPECT_EQ(drain(q), want);
        _zarnDpq_Destroy(q);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DpqRemoveTest,
                         ::testing::Values(RemoveRow{"Head", 0}, RemoveRow{"NearHead", 1},
                                           RemoveRow{"Middle", 3}, RemoveRow{"NearTail", 4},
                                           RemoveRow{"Tail", 5}),
                         [](const auto& info) { return info.param.name; });

TEST(DpqTest, RemoveOfSlotWithoutItemIsNotFound) {
    Dpq* q = _zarnDpq_Create(8);
    // An empty queue, a slot past the three items, a slot past the capacity and a negative slot
    // all give ZARN_NOT_FOUND, and the count stays at 3.
    EXPECT_EQ(_zarnDpq_Remove(q, 0), ZARN_NOT_FOUND);
    for (int i = 0; i < 3; ++i) ASSERT_ZARN_OK(_zarnDpq_Push(q, num(i)));
    EXPECT_EQ(_zarnDpq_Remove(q, 3), ZARN_NOT_FOUND);
    EXPECT_EQ(_zarnDpq_Remove(q, 8), ZARN_NOT_FOUND);
    EXPECT_EQ(_zarnDpq_Remove(q, -1), ZARN_NOT_FOUND);
    EXPECT_EQ(q->nU, 3u);
    _zarnDpq_Destroy(q);
}
