// Consumer priority queue: filing by priority, the highest non-empty priority, re-filing with and
// without add mode, removal, clearing, and members that are added twice.
#include <vector>

#include "mem_fault.hpp"
#include "qenxdpq.hpp"
#include "zarn_test.hpp"

namespace qen {
// Stands in for the consumer record: what the queue reads through its member operations.
struct MsgConsumer {
    // A priority of -1 files the consumer in the queue's empty list, which getConsumer never
    // picks; 0 and up file it in lists[priority]. Every record starts at -1, so a test that sets
    // no priority files it as empty.
    zarn_int priority = -1;
    // The queue writes here the list that holds the consumer. The tests read nullptr as not a
    // member and compare it with q_->empty or q_->lists[n] to see where it was filed.
    Dpq* DPQList = nullptr;
};
}  // namespace qen

using namespace qen;

namespace {

class XdpqFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The queue gets a consumer's priority and reaches its list slot through these two
        // lambdas. They are installed on each SetUp, before the queue is created, and read the
        // record's fields directly.
        xdpqSetMemberOps(XDPQMemberOps{[](MsgConsumer* c) { return c->priority; },
                                       [](MsgConsumer* c) { return &c->DPQList; }});
        // ASSERT here ends the test when creation fails, so no test body runs against a null
        // queue.
        ASSERT_ZARN_OK(_zarnxDPQ_create(&q_));
    }
    // Destroy runs even when a test fails midway, so every queue made in SetUp is released.
    void TearDown() override { _zarnxDPQ_destroy(q_); }

    // getConsumer's pointer starts at sentinel_. A call that reports nothing sets it to nullptr,
    // which the tests expect for "no consumer"; a call that leaves it untouched shows up as
    // &sentinel_ instead.
    MsgConsumer* next() {
        MsgConsumer* c = &sentinel_;  // overwritten by every successful call
        EXPECT_ZARN_OK(_zarnxDPQ_getConsumer(q_, &c));
        return c;
    }
    // Members of a priority list, first to last.
    std::vector<MsgConsumer*> list(int priority) {
        std::vector<MsgConsumer*> out;
        // Priority -1 reads the empty list. A priority whose list has never been created is
        // nullptr here, and the loop's null check turns that into an empty vector.
        Dpq* l = priority < 0 ? q_->empty : q_->lists[priority];
        // nU is the list's member count, and _zarnDpq_At reads the members in filing order, so the
        // vector shows first-to-last order.
        for (zarn_uint i = 0; l != nullptr && i < l->nU; ++i)
            out.push_back(static_cast<MsgConsumer*>(_zarnDpq_At(l, i)));
        return out;
    }

    XDPQ* q_ = nullptr;
    // Six records are available and the tests use at most four. Their addresses are what the queue
    // files and returns.
    MsgConsumer c_[6];
    MsgConsumer sentinel_;
};

}  // namespace

using XdpqTest = XdpqFixture;

// Each null queue, consumer or out-pointer is refused with ZARN_INVALID_ARG. _zarnxDPQ_size on a
// null queue gives 0 rather than an error code.
TEST_F(XdpqTest, MissingArgumentsAreRefused) {
    MsgConsumer* out = nullptr;
    EXPECT_EQ(_zarnxDPQ_create(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnxDPQ_add(nullptr, &c_[0]), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnxDPQ_add(q_, nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnxDPQ_remove(q_, nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnxDPQ_positionMember(nullptr, &c_[0], ZARN_FALSE), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnxDPQ_getConsumer(nullptr, &out), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnxDPQ_getConsumer(q_, nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnxDPQ_size(nullptr), 0);
}

// Priorities 3, 7, 7 and -1 give max_priority 7. c_[1] was added to lists[7] before c_[2], so it
// comes first. getConsumer only reads, so a second call returns c_[1] again.
TEST_F(XdpqTest, GetConsumerTakesFirstOfHighestPriority) {
    c_[0].priority = 3;
    c_[1].priority = 7;
    c_[2].priority = 7;
    c_[3].priority = -1;
    for (int i = 0; i < 4; ++i) ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[i]));
    EXPECT_EQ(_zarnxDPQ_size(q_), 4);
    EXPECT_EQ(q_->max_priority, 7);
    EXPECT_EQ(next(), &c_[1]);
    EXPECT_EQ(next(), &c_[1]);  // it stays a member
    EXPECT_EQ(c_[3].DPQList, q_->empty);
    EXPECT_EQ(c_[0].DPQList, q_->lists[3]);
}

// Both an empty queue and one whose only member sits in the empty list give nullptr. Filing at -1
// leaves max_priority at -1.
TEST_F(XdpqTest, OnlyEmptyMembersGiveNoConsumer) {
    EXPECT_EQ(next(), nullptr);
    ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[0]));
    EXPECT_EQ(q_->max_priority, -1);
    EXPECT_EQ(next(), nullptr);
}

// Removing the lone priority-9 member clears its list slot to nullptr and drops max_priority to 4,
// the next non-empty list. c_[1] leads that list because it was added before c_[2].
TEST_F(XdpqTest, RemovingOnlyTopMemberFallsToNextLowerPriority) {
    c_[0].priority = 9;
    c_[1].priority = 4;
    c_[2].priority = 4;
    c_[3].priority = 1;
    for (int i = 0; i < 4; ++i) ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[i]));
    ASSERT_ZARN_OK(_zarnxDPQ_remove(q_, &c_[0]));
    EXPECT_EQ(c_[0].DPQList, nullptr);
    EXPECT_EQ(_zarnxDPQ_size(q_), 3);
    EXPECT_EQ(q_->max_priority, 4);
    EXPECT_EQ(next(), &c_[1]);
}

// A remove of something never added, or already removed, returns ZARN_INVALID_ARG and leaves the
// size as it was: 1 after the first refusal, 0 after the second.
TEST_F(XdpqTest, RemoveOfNonMemberIsRefusedAndChangesNothing) {
    ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[0]));
    EXPECT_EQ(_zarnxDPQ_remove(q_, &c_[1]), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnxDPQ_size(q_), 1);
    ASSERT_ZARN_OK(_zarnxDPQ_remove(q_, &c_[0]));
    EXPECT_EQ(_zarnxDPQ_remove(q_, &c_[0]), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnxDPQ_size(q_), 0);
}

// With three members at priority 5, re-filing c_[0] without add mode keeps the order 0,1,2. With
// ZARN_TRUE it moves to the tail, giving 1,2,0, so getConsumer now yields c_[1]. Neither call
// changes the size.
TEST_F(XdpqTest, PositionMemberKeepsPlaceWithoutAddMode) {
    for (int i = 0; i < 3; ++i) {
        c_[i].priority = 5;
        ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[i]));
    }
    ASSERT_ZARN_OK(_zarnxDPQ_positionMember(q_, &c_[0], ZARN_FALSE));
    EXPECT_EQ(list(5), (std::vector<MsgConsumer*>{&c_[0], &c_[1], &c_[2]}));
    ASSERT_ZARN_OK(_zarnxDPQ_positionMember(q_, &c_[0], ZARN_TRUE));
    EXPECT_EQ(list(5), (std::vector<MsgConsumer*>{&c_[1], &c_[2], &c_[0]}));
    EXPECT_EQ(next(), &c_[1]);
    EXPECT_EQ(_zarnxDPQ_size(q_), 3);
}

// Raising c_[0] from 2 to 8 moves it into lists[8], empties lists[2] and makes it the top.
// Dropping it to -1 moves it to the empty list, and max_priority falls back to c_[1]'s 6. It is
// still counted in size 2.
TEST_F(XdpqTest, PositionMemberFollowsPriorityChange) {
    c_[0].priority = 2;
    c_[1].priority = 6;
    ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[0]));
    ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[1]));

    c_[0].priority = 8;
    ASSERT_ZARN_OK(_zarnxDPQ_positionMember(q_, &c_[0], ZARN_FALSE));
    EXPECT_EQ(c_[0].DPQList, q_->lists[8]);
    EXPECT_TRUE(list(2).empty());
    EXPECT_EQ(next(), &c_[0]);

    c_[0].priority = -1;  // its last message went
    ASSERT_ZARN_OK(_zarnxDPQ_positionMember(q_, &c_[0], ZARN_FALSE));
    EXPECT_EQ(c_[0].DPQList, q_->empty);
    EXPECT_EQ(q_->max_priority, 6);
    EXPECT_EQ(next(), &c_[1]);
    EXPECT_EQ(_zarnxDPQ_size(q_), 2);
}

// positionMember returns OK for a consumer never added and files nothing, even in add mode.
TEST_F(XdpqTest, PositionMemberLeavesNonMemberAlone) {
    c_[0].priority = 4;
    ASSERT_ZARN_OK(_zarnxDPQ_positionMember(q_, &c_[0], ZARN_TRUE));
    EXPECT_EQ(c_[0].DPQList, nullptr);
    EXPECT_EQ(next(), nullptr);
    EXPECT_EQ(_zarnxDPQ_size(q_), 0);
}

// A second add of the same consumer is accepted but files it once: size 1, one entry in lists[3].
// A single remove then takes it out completely.
TEST_F(XdpqTest, AddingMemberTwiceFilesItOnce) {
    c_[0].priority = 3;
    ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[0]));
    ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[0]));
    EXPECT_EQ(_zarnxDPQ_size(q_), 1);
    EXPECT_EQ(list(3).size(), 1u);
    ASSERT_ZARN_OK(_zarnxDPQ_remove(q_, &c_[0]));
    EXPECT_EQ(next(), nullptr);
    EXPECT_TRUE(list(3).empty());
}

// clear empties every list, the empty list included, and resets max_priority to -1, yet size still
// counts 2. The members keep their membership: positionMember files c_[0] again, and both can
// still be removed.
TEST_F(XdpqTest, ClearEmptiesListsAndMembersComeBackWhenRefiled) {
    c_[0].priority = 5;
    c_[1].priority = -1;
    ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[0]));
    ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[1]));
    ASSERT_ZARN_OK(_zarnxDPQ_clear(q_));
    EXPECT_TRUE(list(5).empty());
    EXPECT_TRUE(list(-1).empty());
    EXPECT_EQ(q_->max_priority, -1);
    EXPECT_EQ(next(), nullptr);
    EXPECT_EQ(_zarnxDPQ_size(q_), 2);

    ASSERT_ZARN_OK(_zarnxDPQ_positionMember(q_, &c_[0], ZARN_FALSE));
    EXPECT_EQ(list(5), std::vector<MsgConsumer*>{&c_[0]});
    EXPECT_EQ(next(), &c_[0]);
    ASSERT_ZARN_OK(_zarnxDPQ_remove(q_, &c_[1]));
    ASSERT_ZARN_OK(_zarnxDPQ_remove(q_, &c_[0]));
    EXPECT_EQ(_zarnxDPQ_size(q_), 0);
    EXPECT_EQ(next(), nullptr);
}

// While the guard is in scope, moving c_[0] to priority 5 (a list not yet created) and adding
// c_[1] at 7 both report ZARN_NO_MEMORY. Afterwards c_[0] is still first in lists[3], c_[1] is
// unfiled, and the size is 1.
TEST_F(XdpqTest, FailedFilingLeavesConsumerWhereItWas) {
    c_[0].priority = 3;
    ASSERT_ZARN_OK(_zarnxDPQ_add(q_, &c_[0]));
    c_[0].priority = 5;  // its list does not exist yet
    c_[1].priority = 7;
    {
        zarntest::MemFaultGuard fail;
        EXPECT_EQ(_zarnxDPQ_positionMember(q_, &c_[0], ZARN_FALSE), ZARN_NO_MEMORY);
        EXPECT_EQ(_zarnxDPQ_add(q_, &c_[1]), ZARN_NO_MEMORY);
    }
    EXPECT_EQ(c_[0].DPQList, q_->lists[3]);
    EXPECT_EQ(list(3), std::vector<MsgConsumer*>{&c_[0]});
    EXPECT_EQ(c_[1].DPQList, nullptr);
    EXPECT_EQ(_zarnxDPQ_size(q_), 1);
    EXPECT_EQ(next(), &c_[0]);
}
