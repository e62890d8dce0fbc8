// The lock order: ranked locks taken in order pass, re-entry of a held recursive lock passes, a
// lock taken out of order ends the process naming both locks (debug builds), and the per-thread
// list of held locks stays right through try-locks and condition waits.
//
// The rows that must end the process exist only in debug builds (#ifndef NDEBUG): release builds
// compile the check out, so there is nothing to die. They are left out at compile time rather
// than skipped, so a debug build (CI's Debug+ASan and ThreadSanitizer builds) always runs them.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform_test.hpp"
#include "sd_clthread.hpp"
#include "sd_cond.hpp"
#include "sd_mutex.hpp"

namespace qen {
namespace {

#ifdef NDEBUG
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

// The locks a row works on: each kind of library lock, at ranks whose order is known.
enum class Which {
    kProcess,        // Mutex record, connection processLock rank (outer)
    kDispatch,       // client lock, session dispatchLock rank
    kOtherDispatch,  // a second client lock of the same rank
    kPool,           // spinning lock, pool rank
    kFreeList,       // ranked std::mutex, free-list rank (innermost)
    kTrace,          // ranked std::recursive_mutex, trace rank
    kUnranked,       // Mutex record without rank
};

enum class Op {
    kLock,
    kUnlock,
    kTryLock,       // succeeds
    kTryLockBusy,   // another thread holds the lock: fails
    kWait,          // condition wait on the lock (Mutex records and client locks), times out at once
};

struct Step {
    Op op;
    Which lock;
    std::size_t heldAfter;     // ranked locks the thread holds afterwards (debug builds)
    std::uint32_t holdsAfter;  // holds of `lock` recorded afterwards (debug builds)
};

struct OrderCase {
    const char* name;
    std::vector<Step> steps;
    const char* death;  // null: the row passes; else the message it dies with (a regex)
};

class Locks {
  public:
    Locks() {
        _zarnMutex_Create(&process_, LockRank::kConnProcess);
        _zarnClientLock_create(&dispatch_, LockRank::kSessionDispatch);
        _zarnClientLock_create(&otherDispatch_, LockRank::kSessionDispatch);
        _zarnMutex_Create(&unranked_);
        _zarnCondition_Create(&cond_);
    }
    ~Locks() {
        _zarnCondition_Destroy(cond_);
        _zarnMutex_Destroy(unranked_);
        _zarnClientLock_destroy(otherDispatch_);
        _zarnClientLock_destroy(dispatch_);
        _zarnMutex_Destroy(process_);
    }
    Locks(const Locks&) = delete;
    Locks& operator=(const Locks&) = delete;

    const void* address(Which w) const {
        switch (w) {
            case Which::kProcess: return process_;
            case Which::kDispatch: return dispatch_->condLock;
            case Which::kOtherDispatch: return otherDispatch_->condLock;
            case Which::kPool: return &pool_;
            case Which::kFreeList: return &freeList_;
            case Which::kTrace: return &trace_;
            case Which::kUnranked: return unranked_;
        }
        return nullptr;
    }

    void lock(Which w) {
        switch (w) {
            case Which::kProcess: ASSERT_ZARN_OK(_zarnMutex_Lock(process_)); break;
            case Which::kDispatch: ASSERT_ZARN_OK(_zarnClientLock_lock(dispatch_)); break;
            case Which::kOtherDispatch: ASSERT_ZARN_OK(_zarnClientLock_lock(otherDispatch_)); break;
            case Which::kPool: pool_.lock(); break;
            case Which::kFreeList: freeList_.lock(); break;
            case Which::kTrace: trace_.lock(); break;
            case Which::kUnranked: ASSERT_ZARN_OK(_zarnMutex_Lock(unranked_)); break;
        }
    }

    void unlock(Which w) {
        switch (w) {
            case Which::kProcess: ASSERT_ZARN_OK(_zarnMutex_Unlock(process_)); break;
            case Which::kDispatch: ASSERT_ZARN_OK(_zarnClientLock_unlock(dispatch_)); break;
            case Which::kOtherDispatch: ASSERT_ZARN_OK(_zarnClientLock_unlock(otherDispatch_)); break;
            case Which::kPool: pool_.unlock(); break;
            case Which::kFreeList: freeList_.unlock(); break;
            case Which::kTrace: trace_.unlock(); break;
            case Which::kUnranked: ASSERT_ZARN_OK(_zarnMutex_Unlock(unranked_)); break;
        }
    }

    bool tryLock(Which w) {
        switch (w) {
            case Which::kProcess: return _zarnMutex_TryLock(process_) == ZARN_OK;
            case Which::kDispatch: return _zarnMutex_TryLock(dispatch_->condLock) == ZARN_OK;
            case Which::kOtherDispatch: return _zarnMutex_TryLock(otherDispatch_->condLock) == ZARN_OK;
            case Which::kPool: return pool_.try_lock();
            case Which::kFreeList: return freeList_.try_lock();
            case Which::kTrace: return trace_.try_lock();
            case Which::kUnranked: return _zarnMutex_TryLock(unranked_) == ZARN_OK;
        }
        return false;
    }

    // A wait that times out at once: the lock is given back and taken again.
    void wait(Which w) {
        switch (w) {
            case Which::kProcess: EXPECT_EQ(_zarnCondition_TimedWait(cond_, process_, 0), ZARN_TIMEOUT); break;
            case Which::kDispatch: EXPECT_EQ(_zarnClientLock_waitTimeout(dispatch_, 0), ZARN_TIMEOUT); break;
            case Which::kOtherDispatch:
                EXPECT_EQ(_zarnClientLock_waitTimeout(otherDispatch_, 0), ZARN_TIMEOUT);
                break;
            default: FAIL() << "no condition wait on this kind of lock";
        }
    }

  private:
    _zarnMutex process_ = nullptr;
    ClientLock* dispatch_ = nullptr;
    ClientLock* otherDispatch_ = nullptr;
    SpinningMutex pool_{LockRank::kPool};
    RankedMutex freeList_{LockRank::kMemFreeList};
    RankedRecursiveMutex trace_{LockRank::kTrace};
    _zarnMutex unranked_ = nullptr;
    _zarnCondition cond_ = nullptr;
};

// Holds a lock on a thread of its own until released, so this thread's try-lock finds it busy.
class OtherHolder {
  public:
    OtherHolder(Locks& locks, Which w) : thread_([this, &locks, w] {
        locks.lock(w);
        set(held_);
        waitFor(release_);
        locks.unlock(w);
    }) {
        waitFor(held_);
    }
    ~OtherHolder() {
        set(release_);
        thread_.join();
    }
    OtherHolder(const OtherHolder&) = delete;
    OtherHolder& operator=(const OtherHolder&) = delete;

  private:
    void set(bool& flag) {
        std::scoped_lock guard(m_);
        flag = true;
        cv_.notify_all();
    }
    void waitFor(bool& flag) {
        std::unique_lock guard(m_);
        cv_.wait(guard, [&] { return flag; });
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool release_ = false;
    std::thread thread_;
};

void runSteps(Locks& locks, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.op) {
            case Op::kLock: locks.lock(s.lock); break;
            case Op::kUnlock: locks.unlock(s.lock); break;
            case Op::kTryLock: ASSERT_TRUE(locks.tryLock(s.lock)); break;
            case Op::kTryLockBusy: {
                OtherHolder other(locks, s.lock);
                ASSERT_FALSE(locks.tryLock(s.lock));
                break;
            }
            case Op::kWait: locks.wait(s.lock); break;
        }
        if (kChecked) {
            EXPECT_EQ(lockOrderHeldLocks(), s.heldAfter);
            EXPECT_EQ(lockOrderHoldCount(locks.address(s.lock)), s.holdsAfter);
        }
    }
}

class LockOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(LockOrderTest, RunsOrDiesAsTheOrderSays) {
    const OrderCase& row = GetParam();
    Locks locks;
    if (row.death == nullptr) {
        runSteps(locks, row.steps);
        EXPECT_EQ(lockOrderHeldLocks(), 0u) << "a row must release what it takes";
        return;
    }
#ifndef NDEBUG
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(runSteps(locks, row.steps), row.death);
#endif
}

using enum Op;
using enum Which;

const OrderCase kCases[] = {
    {"InOrderNestingPasses",
     {{kLock, kProcess, 1, 1}, {kLock, kDispatch, 2, 1}, {kLock, kTrace, 3, 1}, {kLock, kPool, 4, 1},
      {kLock, kFreeList, 5, 1}, {kUnlock, kFreeList, 4, 0}, {kUnlock, kPool, 3, 0}, {kUnlock, kTrace, 2, 0},
      {kUnlock, kDispatch, 1, 0}, {kUnlock, kProcess, 0, 0}},
     nullptr},
    {"ReleaseInAnyOrderPasses",
     {{kLock, kProcess, 1, 1}, {kLock, kPool, 2, 1}, {kUnlock, kProcess, 1, 0}, {kLock, kFreeList, 2, 1},
      {kUnlock, kPool, 1, 0}, {kUnlock, kFreeList, 0, 0}},
     nullptr},
    {"ReentryOfHeldRecursiveLockPasses",
     {{kLock, kProcess, 1, 1}, {kLock, kDispatch, 2, 1}, {kLock, kProcess, 2, 2}, {kTryLock, kProcess, 2, 3},
      {kUnlock, kProcess, 2, 2}, {kUnlock, kProcess, 2, 1}, {kUnlock, kDispatch, 1, 0}, {kUnlock, kProcess, 0, 0}},
     nullptr},
    {"ReentryOfRecursiveStandardMutexPasses",
     {{kLock, kTrace, 1, 1}, {kLock, kPool, 2, 1}, {kLock, kTrace, 2, 2}, {kUnlock, kTrace, 2, 1},
      {kUnlock, kPool, 1, 0}, {kUnlock, kTrace, 0, 0}},
     nullptr},
    // An unranked lock is held across inner and outer ranked ones without being recorded.
    {"UnrankedLocksAreNotTracked",
     {{kLock, kFreeList, 1, 1}, {kLock, kUnranked, 1, 0}, {kUnlock, kFreeList, 0, 0}, {kLock, kProcess, 1, 1},
      {kLock, kFreeList, 2, 1}, {kUnlock, kFreeList, 1, 0}, {kUnlock, kProcess, 0, 0}, {kUnlock, kUnranked, 0, 0}},
     nullptr},
    // A try-lock never waits, so it cannot close a cycle: taken out of order it is recorded only.
    {"TryLockOutOfOrderIsRecorded",
     {{kLock, kPool, 1, 1}, {kTryLock, kProcess, 2, 1}, {kLock, kFreeList, 3, 1}, {kUnlock, kFreeList, 2, 0},
      {kUnlock, kProcess, 1, 0}, {kUnlock, kPool, 0, 0}},
     nullptr},
    {"FailedTryLockLeavesNoEntry",
     {{kLock, kProcess, 1, 1}, {kTryLockBusy, kDispatch, 1, 0}, {kTryLockBusy, kPool, 1, 0},
      {kTryLockBusy, kFreeList, 1, 0}, {kLock, kDispatch, 2, 1}, {kUnlock, kDispatch, 1, 0},
      {kUnlock, kProcess, 0, 0}},
     nullptr},
    // The wait gives the single hold back and takes it again; the outer lock stays held.
    {"ConditionWaitKeepsHeldListRight",
     {{kLock, kProcess, 1, 1}, {kLock, kDispatch, 2, 1}, {kWait, kDispatch, 2, 1}, {kLock, kPool, 3, 1},
      {kUnlock, kPool, 2, 0}, {kWait, kDispatch, 2, 1}, {kUnlock, kDispatch, 1, 0}, {kWait, kProcess, 1, 1},
      {kUnlock, kProcess, 0, 0}},
     nullptr},
#ifndef NDEBUG
    {"OuterLockInsideInnerDies",
     {{kLock, kDispatch, 1, 1}, {kLock, kProcess, 2, 1}},
     "lock order violation.*an outer lock taken inside an inner one.*taking connection processLock \\(rank "
     "[0-9]+\\).*while holding session dispatchLock \\(rank [0-9]+\\)"},
    {"SpinningLockInsideInnerStandardMutexDies",
     {{kLock, kFreeList, 1, 1}, {kLock, kPool, 2, 1}},
     "an outer lock taken inside an inner one.*taking pool lock.*while holding allocator free-list lock"},
    {"TwoLocksOfOneRankDie",
     {{kLock, kDispatch, 1, 1}, {kLock, kOtherDispatch, 2, 1}},
     "two locks of the same rank nested.*taking session dispatchLock.*while holding session dispatchLock"},
    // A spinning lock taken again by its holder would spin for ever; it dies with a message instead.
    {"NonRecursiveReentryDies",
     {{kLock, kProcess, 1, 1}, {kLock, kPool, 2, 1}, {kLock, kPool, 2, 1}},
     "a non-recursive lock taken again by its holder.*taking pool lock"},
    // Woken with an inner lock held: taking the waited-on lock back is out of order.
    {"ConditionWaitRetakingUnderInnerLockDies",
     {{kLock, kDispatch, 1, 1}, {kLock, kPool, 2, 1}, {kWait, kDispatch, 2, 1}},
     "an outer lock taken inside an inner one.*taking session dispatchLock.*while holding pool lock"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Rows, LockOrderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(LockRankTest, EveryRankHasAName) {
    for (int r = 0; r <= static_cast<int>(LockRank::kMemFreeList); ++r) {
        SCOPED_TRACE(r);
        EXPECT_STRNE(lockRankName(static_cast<LockRank>(r)), "unknown");
    }
    EXPECT_STREQ(lockRankName(LockRank::kUnchecked), "unchecked");
}

}  // namespace
}  // namespace qen
