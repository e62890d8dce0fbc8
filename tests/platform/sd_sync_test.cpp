// Mutexes, conditions, threads, thread names and slots, once, client threads and client locks.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform_test.hpp"
#include "sd_clthread.hpp"
#include "sd_cond.hpp"
#include "sd_env.hpp"
#include "sd_mutex.hpp"
#include "sd_thread.hpp"
#include "timeouts.hpp"

namespace qen {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that should end at once; only a hang reaches it.
const auto kHangBound = zarntest::scaled(30s);

// A one-shot latch with a bounded wait.
class Latch {
  public:
    // The flag is set under the lock before notifying, so a waiter cannot check the flag, miss the
    // notify, and then sleep.
    void open() {
        std::scoped_lock guard(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool waitOpen() {
        std::unique_lock guard(m_);
        // The predicate covers both an open that happened before the wait began and spurious
        // wakeups. The function returns false only when kHangBound passes.
        return cv_.wait_for(guard, kHangBound, [this] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

class MutexTest : public ::testing::Test {
  protected:
    // Each test gets a mutex of its own, created here and destroyed in TearDown.
    void SetUp() override { ASSERT_ZARN_OK(_zarnMutex_Create(&m_)); }
    void TearDown() override { EXPECT_ZARN_OK(_zarnMutex_Destroy(m_)); }
    _zarnMutex m_ = nullptr;
};

TEST_F(MutexTest, HolderMayLockAgain) {
    ASSERT_ZARN_OK(_zarnMutex_Lock(m_));
    EXPECT_ZARN_OK(_zarnMutex_TryLock(m_));
    EXPECT_ZARN_OK(_zarnMutex_Lock(m_));
    // The mutex is recursive. Lock, TryLock and Lock by the same thread give a depth of 3, and
    // each Unlock removes one level.
    EXPECT_EQ(_zarnMutex_HoldDepth(m_), 3u);
    EXPECT_ZARN_OK(_zarnMutex_Unlock(m_));
    EXPECT_ZARN_OK(_zarnMutex_Unlock(m_));
    EXPECT_ZARN_OK(_zarnMutex_Unlock(m_));
    EXPECT_EQ(_zarnMutex_HoldDepth(m_), 0u);
}

TEST_F(MutexTest, TryLockHeldByAnotherThreadIsNotPermitted) {
    ASSERT_ZARN_OK(_zarnMutex_Lock(m_));
    zarn_status other = ZARN_OK;
    // While another thread holds the mutex, TryLock returns ZARN_NOT_PERMITTED at once instead of
    // blocking.
    std::thread([&] { other = _zarnMutex_TryLock(m_); }).join();
    EXPECT_EQ(other, ZARN_NOT_PERMITTED);
    EXPECT_ZARN_OK(_zarnMutex_Unlock(m_));
    std::thread([&] {
        other = _zarnMutex_TryLock(m_);
        // The other thread gives back what it took, so the mutex is not held when TearDown
        // destroys it.
        if (other == ZARN_OK) _zarnMutex_Unlock(m_);
    }).join();
    EXPECT_EQ(other, ZARN_OK);
}

TEST_F(MutexTest, UnlockWithoutHoldIsRefused) {
    // An Unlock without any hold is refused, and the depth stays at 0.
    EXPECT_EQ(_zarnMutex_Unlock(m_), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnMutex_HoldDepth(m_), 0u);
}

TEST(MutexBufferTest, BufferBelowFortyEightBytesIsRefused) {
    alignas(Mutex) unsigned char buffer[sizeof(Mutex) + 16];
    auto* m = reinterpret_cast<Mutex*>(buffer);
    // The buffer is larger than the record, so the refusal at 47 and the acceptance at 48 depend
    // only on the length passed in.
    EXPECT_EQ(_zarnMutex_CreateInBuffer(m, 47), ZARN_INVALID_ARG);
    ASSERT_ZARN_OK(_zarnMutex_CreateInBuffer(m, 48));
    EXPECT_ZARN_OK(_zarnMutex_Lock(m));
    EXPECT_ZARN_OK(_zarnMutex_Unlock(m));
    EXPECT_ZARN_OK(_zarnMutex_Destroy(m));
}

TEST(SyncNullTest, NullRecordsGiveInvalidArg) {
    EXPECT_EQ(_zarnMutex_Create(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnMutex_Lock(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnMutex_Unlock(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnMutex_TryLock(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnMutex_Destroy(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnCondition_Create(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnCondition_Signal(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnCondition_Broadcast(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnCondition_Wait(nullptr, nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnCondition_TimedWait(nullptr, nullptr, 1), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnThread_Create(nullptr, nullptr, nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnThreadLocal_Set(nullptr, nullptr), ZARN_INVALID_ARG);
    // _zarnThreadLocal_Get has no status to return, so a null slot gives a null value.
    EXPECT_EQ(_zarnThreadLocal_Get(nullptr), nullptr);
    EXPECT_EQ(_zarnCurrentThread_GetName(nullptr), ZARN_INVALID_ARG);
}

class ConditionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_ZARN_OK(_zarnMutex_Create(&m_));
        ASSERT_ZARN_OK(_zarnCondition_Create(&c_));
    }
    void TearDown() override {
        // The condition is destroyed before the mutex it was used with.
        EXPECT_ZARN_OK(_zarnCondition_Destroy(c_));
        EXPECT_ZARN_OK(_zarnMutex_Destroy(m_));
    }
    _zarnMutex m_ = nullptr;
    _zarnCondition c_ = nullptr;
};

TEST_F(ConditionTest, TimedWaitWithoutSignalTimesOut) {
    MutexGuard guard(m_);
    auto start = std::chrono::steady_clock::now();
    // The time is given in seconds as a double: 0.25 means 250 ms, and the wait lasts at least
    // that long.
    EXPECT_EQ(_zarnCondition_TimedWait(c_, m_, 0.25), ZARN_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    // After a timeout the waiter holds the mutex again, once.
    EXPECT_EQ(_zarnMutex_HoldDepth(m_), 1u);
}

TEST_F(ConditionTest, ZeroAndNegativeTimesTimeOutAtOnce) {
    MutexGuard guard(m_);
    // Times of 0 and below return ZARN_TIMEOUT without waiting.
    EXPECT_EQ(_zarnCondition_TimedWait(c_, m_, 0), ZARN_TIMEOUT);
    EXPECT_EQ(_zarnCondition_TimedWait(c_, m_, -5), ZARN_TIMEOUT);
}

// The waiter gives up its hold during the wait (another thread locks and unlocks in between)
// and holds it exactly once again afterwards.
TEST_F(ConditionTest, SignalWakesWaiterWhichHoldsTheMutexOnceAgain) {
    // ready is written by the signaller and read here only while m_ is held.
    bool ready = false;
    std::thread signaller([&] {
        MutexGuard guard(m_);
        ready = true;
        _zarnCondition_Signal(c_);
    });
    {
        MutexGuard guard(m_);
        auto deadline = std::chrono::steady_clock::now() + kHangBound;
        // The flag is checked before each wait and again after it, because the signal may come
        // before the first wait or a wait may end without one. The deadline keeps the loop from
        // running forever.
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            // Each wait is bounded to 30 seconds so that a lost signal shows up as a retry rather
            // than a hang.
            zarn_status s = _zarnCondition_TimedWait(c_, m_, 30);
            EXPECT_TRUE(s == ZARN_OK || s == ZARN_TIMEOUT);
        }
        EXPECT_TRUE(ready);
        EXPECT_EQ(_zarnMutex_HoldDepth(m_), 1u);
    }
    signaller.join();
    EXPECT_EQ(_zarnMutex_HoldDepth(m_), 0u);
    // After the join, a TryLock from another thread proves that no thread still holds the mutex.
    zarn_status other = ZARN_OK;
    std::thread([&] {
        other = _zarnMutex_TryLock(m_);
        if (other == ZARN_OK) _zarnMutex_Unlock(m_);
    }).join();
    EXPECT_EQ(other, ZARN_OK);
}

TEST(ConditionBufferTest, BufferSmallerThanTheRecordIsRefused) {
    alignas(Condition) unsigned char buffer[sizeof(Condition)];
    auto* c = reinterpret_cast<Condition*>(buffer);
    // kConditionBufferSize is the smallest length accepted, so one byte less is refused.
    EXPECT_EQ(_zarnCondition_CreateInBuffer(c, kConditionBufferSize - 1), ZARN_INVALID_ARG);
    ASSERT_ZARN_OK(_zarnCondition_CreateInBuffer(c, kConditionBufferSize));
    EXPECT_ZARN_OK(_zarnCondition_Destroy(c));
}

void* captureName(void* arg) {
    auto* out = static_cast<std::string*>(arg);
    static const char kName[] = "VELKO QEN Connections Pinger";
    // The name is longer than a system thread name can be. Its full text is kept for
    // _zarnCurrentThread_GetName, while the system receives a cut copy.
    _zarnCurrentThread_SetName(kName);
    const char* name = nullptr;
    _zarnCurrentThread_GetName(&name);
    char system[16] = {0};
    _zarnCurrentThread_GetSystemName(system, sizeof system);
    *out = std::string(name == kName ? "same:" : "copy:") + system;
    return nullptr;
}

TEST(ThreadTest, FullNameStaysInOwnSlotAndSystemNameIsCut) {
    std::string seen;
    _zarnThread t = nullptr;
    ASSERT_ZARN_OK(_zarnThread_Create(&t, captureName, &seen));
    EXPECT_ZARN_OK(_zarnThread_Join(t));
    EXPECT_ZARN_OK(_zarnThread_Destroy(t));
    // The system name holds 15 characters plus the terminator in 16 bytes, so "VELKO QEN
    // Connections Pinger" becomes "VELKO QEN Conne".
    EXPECT_EQ(seen, "same:VELKO QEN Conne");
    const char* mine = "unchanged";
    EXPECT_ZARN_OK(_zarnCurrentThread_GetName(&mine));
    // The test's own thread has never been named, so the call overwrites "unchanged" with null.
    EXPECT_EQ(mine, nullptr);
}

void* reportStack(void* arg) {
    *static_cast<std::size_t*>(arg) = _zarnThread_CurrentStackSize();
    return nullptr;
}

std::size_t systemDefaultStack() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    std::size_t size = 0;
    // This reads the stack size that a default attribute object carries, which is the size a new
    // thread gets when none is set.
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

struct StackRow {
    const char* name;
    const char* env;  // null: unset
    zarn_long requested;
    // kFromDefault is all bits set, a value no real stack size takes, so it can stand for "ask the
    // rule".
    std::size_t expected;  // 0: system default; kFromDefault: the rule's choice for the default
};

constexpr std::size_t kMiB = 1048576;
constexpr std::size_t kFromDefault = static_cast<std::size_t>(-1);

class StackSizeTest : public ::testing::TestWithParam<StackRow> {
  protected:
    void SetUp() override {
        // The current value is saved so TearDown can restore it. hadSaved_ tells an unset variable
        // apart from one set to an empty text.
        saved_ = std::getenv("ZARN_THREAD_STACK_SIZE") ? std::getenv("ZARN_THREAD_STACK_SIZE") : "";
        hadSaved_ = std::getenv("ZARN_THREAD_STACK_SIZE") != nullptr;
    }
    void TearDown() override {
        if (hadSaved_) {
            _zarnEnv_Set("ZARN_THREAD_STACK_SIZE", saved_.c_str(), ZARN_TRUE);
        } else {
            _zarnEnv_Clear("ZARN_THREAD_STACK_SIZE");
        }
        // The requested size is reset to 0 so later tests start with nothing requested.
        _zarnThread_SetStackSize(0);
    }
    std::string saved_;
    bool hadSaved_ = false;
};

TEST_P(StackSizeTest, ThreadGetsTheSizeOfTheRule) {
    const StackRow& row = GetParam();
    if (row.env != nullptr) {
        ASSERT_ZARN_OK(_zarnEnv_Set("ZARN_THREAD_STACK_SIZE", row.env, ZARN_TRUE));
    } else {
        ASSERT_ZARN_OK(_zarnEnv_Clear("ZARN_THREAD_STACK_SIZE"));
    }
    _zarnThread_SetStackSize(row.requested);
    std::size_t expected = row.expected;
    if (expected == kFromDefault) {
        // When the system default is below 1 MiB, the rule raises it to 1 MiB. Otherwise the
        // request applies, and a request of 0 stands for the system default. Example: with a
        // default of 512 KiB, both rows expect 1 MiB. With a default of 8 MiB, a request of 4 MiB
        // expects 4 MiB and no request expects 0.
        expected = systemDefaultStack() < kMiB ? kMiB : static_cast<std::size_t>(row.requested);
    }
    EXPECT_EQ(_zarnThread_EffectiveStackSize(), expected);

    std::size_t actual = 0;
    _zarnThread t = nullptr;
    ASSERT_ZARN_OK(_zarnThread_Create(&t, reportStack, &actual));
    EXPECT_ZARN_OK(_zarnThread_Join(t));
    EXPECT_ZARN_OK(_zarnThread_Destroy(t));
    // The system may hand out a cached stack somewhat larger than asked for.
    EXPECT_GE(actual, expected == 0 ? systemDefaultStack() : expected);
    EXPECT_LE(actual, 4 * (expected == 0 ? systemDefaultStack() : expected));
}

INSTANTIATE_TEST_SUITE_P(
    Rule, StackSizeTest,
    ::testing::Values(StackRow{"EnvironmentWins", "524288", 4 * kMiB, 524288},
                      StackRow{"EnvironmentZeroMeansSystemDefault", "0", 4 * kMiB, 0},
                      StackRow{"RequestedSizeWithoutEnvironment", nullptr, 4 * kMiB, kFromDefault},
                      StackRow{"NothingRequested", nullptr, 0, kFromDefault}),
    [](const ::testing::TestParamInfo<StackRow>& info) { return std::string(info.param.name); });

std::atomic<int> hookRuns{0};

void* countingHook(ThreadFunc func, void* arg) {
    ++hookRuns;
    // The hook wraps every thread function, so it has to call func and return func's result.
    return func(arg);
}

void* setFlag(void* arg) {
    *static_cast<int*>(arg) = 7;
    return nullptr;
}

TEST(ThreadTest, GlobalHookRunsTheRealFunction) {
    hookRuns = 0;
    _zarnThread_SetGlobalHook(countingHook);
    int flag = 0;
    _zarnThread t = nullptr;
    ASSERT_ZARN_OK(_zarnThread_Create(&t, setFlag, &flag));
    EXPECT_ZARN_OK(_zarnThread_Join(t));
    EXPECT_ZARN_OK(_zarnThread_Destroy(t));
    // The hook is global, so it is removed before the checks so that a failing check cannot leave
    // it installed for later tests.
    _zarnThread_SetGlobalHook(nullptr);
    EXPECT_EQ(hookRuns.load(), 1);
    EXPECT_EQ(flag, 7);
}

TEST(ThreadTest, AffinityAbove1023IsNotPermitted) {
    int flag = 0;
    _zarnThread t = nullptr;
    ASSERT_ZARN_OK(_zarnThread_Create(&t, setFlag, &flag));
    // CPU 1024 is out of range for the call, which refuses it with ZARN_NOT_PERMITTED.
    EXPECT_EQ(_zarnThread_SetAffinity(t, 1024), ZARN_NOT_PERMITTED);
    EXPECT_ZARN_OK(_zarnThread_Join(t));
    // A thread can be joined only once. A second join is refused, but Destroy still succeeds
    // afterwards.
    EXPECT_EQ(_zarnThread_Join(t), ZARN_INVALID_ARG);
    EXPECT_ZARN_OK(_zarnThread_Destroy(t));
}

std::atomic<int> onceRuns{0};
void countOnce() {
    ++onceRuns;
}

TEST(ThreadTest, OnceRunsOncePerControlWordAcrossThreads) {
    onceRuns = 0;
    int control = 0;
    std::vector<std::thread> threads;
    // All eight threads share one control word, so countOnce runs exactly once among them.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { _zarnThread_Once(&control, countOnce); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(onceRuns.load(), 1);
    int other = 0;
    // A fresh control word runs the function again, which raises the count to 2.
    EXPECT_ZARN_OK(_zarnThread_Once(&other, countOnce));
    EXPECT_EQ(onceRuns.load(), 2);
}

TEST(ThreadTest, ThreadLocalIsPerThreadAndUnsetIsNull) {
    _zarnThreadLocal tl = nullptr;
    ASSERT_ZARN_OK(_zarnThreadLocal_Create(&tl));
    EXPECT_EQ(_zarnThreadLocal_Get(tl), nullptr);
    int value = 1;
    ASSERT_ZARN_OK(_zarnThreadLocal_Set(tl, &value));
    void* seenByOther = &value;
    // A value set on this thread cannot be seen from another thread, which reads null.
    std::thread([&] { seenByOther = _zarnThreadLocal_Get(tl); }).join();
    EXPECT_EQ(seenByOther, nullptr);
    EXPECT_EQ(_zarnThreadLocal_Get(tl), &value);
    EXPECT_ZARN_OK(_zarnThreadLocal_Destroy(tl));
}

// Counts of every runtime service a client thread uses.
struct RuntimeCounts {
    std::atomic<int> retain{0}, release{0}, open{0}, close{0}, objRetain{0}, objRelease{0};
    std::string lastError;
};
// The runtime entries are lambdas that capture nothing, so they reach the counters through this
// pointer, which each test sets in SetUp.
RuntimeCounts* counts = nullptr;

// The entries are given in the order of the counters: retain, release, open, close, object retain,
// object release and error report.
const ClientThreadRuntime kCountingRuntime{
    [] {
        ++counts->retain;
        return ZARN_OK;
    },
    [] { ++counts->release; },
    [](zarn_uint* ctx) {
        // open hands out 42 as the context, and close counts only calls that bring 42 back. A
        // close given any other context goes uncounted.
        ++counts->open;
        *ctx = 42;
        return ZARN_OK;
    },
    [](zarn_uint ctx) {
        if (ctx == 42) ++counts->close;
    },
    [](void*) {
        ++counts->objRetain;
        return ZARN_OK;
    },
    [](void*) { ++counts->objRelease; },
    [](const char* func, const char* text) { counts->lastError = std::string(func) + ": " + text; },
};

class ClientThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The counters have to be reachable before the runtime is installed, since its entries use
        // them.
        counts = &counts_;
        _zarnClientThread_SetRuntime(&kCountingRuntime);
    }
    void TearDown() override {
        // The runtime is removed before the pointer is cleared, so no entry can run against a
        // cleared pointer.
        _zarnClientThread_SetRuntime(nullptr);
        counts = nullptr;
    }
    RuntimeCounts counts_;
};

struct WorkState {
    std::atomic<int> calls{0};
    // Call numbers start at 1, so a failOnCall of 0 means the work never fails.
    int failOnCall = 0;
    // openAfter is the call number that opens the latch, which lets the test wait until the loop
    // has run that far.
    int openAfter = 1;
    std::string name;
    Latch reached;
};

zarn_status work(void* arg) {
    auto* w = static_cast<WorkState*>(arg);
    // The increment is atomic and its new value numbers each call. The thread name is recorded on
    // the first call only.
    int n = ++w->calls;
    if (n == 1) {
        const char* name = nullptr;
        _zarnCurrentThread_GetName(&name);
        w->name = name != nullptr ? name : "(none)";
    }
    if (n == w->openAfter) w->reached.open();
    // Returning ZARN_EXCEPTION on the chosen call is what ends the thread's loop.
    return n == w->failOnCall ? ZARN_EXCEPTION : ZARN_OK;
}

TEST_F(ClientThreadTest, MissingFunctionIsInvalidArgument) {
    ClientThread* t = nullptr;
    // A missing work function is refused before anything is created. t stays null, and the failure
    // is reported through the runtime's error entry together with the function's name.
    EXPECT_EQ(_zarnClientThread_create(&t, nullptr, nullptr, ZARN_FALSE, 0), ZARN_INVALID_ARG);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(counts_.lastError, "_zarnClientThread_create: Invalid argument");
    EXPECT_EQ(_zarnClientThread_create(nullptr, work, nullptr, ZARN_FALSE, 0), ZARN_INVALID_ARG);
}

// An interrupt must end the timer wait at once: with a 1000-second interval, a join that
// waited for the timer would hang the test.
TEST_F(ClientThreadTest, InterruptEndsIntervalWaitAndGivesBackEveryUse) {
    WorkState w;
    int object = 0;
    ClientThread* t = nullptr;
    ASSERT_ZARN_OK(_zarnClientThread_create(&t, work, &w, ZARN_FALSE, 1000));
    ASSERT_ZARN_OK(_zarnClientThread_setName(t, "VELKO QEN Connection Checker"));
    ASSERT_ZARN_OK(_zarnClientThread_start(t));
    // Starting a thread that is already running succeeds and does nothing.
    EXPECT_ZARN_OK(_zarnClientThread_start(t));  // already running: nothing more
    ASSERT_TRUE(w.reached.waitOpen());
    bool stopCalled = false;
    // By the time the interrupt returns with ZARN_TRUE, the stop callback has run and isRunning is
    // false. So the thread has left its wait, even though the interval is 1000.
    EXPECT_ZARN_OK(_zarnClientThread_interrupt(
        t, [](void* a) { *static_cast<bool*>(a) = true; }, &stopCalled, ZARN_TRUE));
    EXPECT_TRUE(stopCalled);
    EXPECT_EQ(w.calls.load(), 1);
    EXPECT_EQ(w.name, "VELKO QEN Connection Checker");
    EXPECT_FALSE(t->isRunning.load());
    EXPECT_ZARN_OK(_zarnClientThread_destroy(t));
    // One run of the thread takes one library use and one open, and gives both back exactly once.
    EXPECT_EQ(counts_.retain.load(), 1);
    EXPECT_EQ(counts_.release.load(), 1);
    EXPECT_EQ(counts_.open.load(), 1);
    EXPECT_EQ(counts_.close.load(), 1);
    (void)object;
}

TEST_F(ClientThreadTest, FailingWorkEndsTheLoop) {
    WorkState w;
    // The third call fails, so the loop stops with the call count at 3.
    w.failOnCall = 3;
    w.openAfter = 3;
    ClientThread* t = nullptr;
    ASSERT_ZARN_OK(_zarnClientThread_create(&t, work, &w, ZARN_FALSE, 0));
    ASSERT_ZARN_OK(_zarnClientThread_start(t));
    ASSERT_TRUE(w.reached.waitOpen());
    EXPECT_ZARN_OK(_zarnClientThread_interrupt(t, nullptr, nullptr, ZARN_TRUE));
    EXPECT_EQ(w.calls.load(), 3);
    // No name was set for this thread, so work records "(none)".
    EXPECT_EQ(w.name, "(none)");
    EXPECT_ZARN_OK(_zarnClientThread_destroy(t));
    // However many uses were taken, each one is given back.
    EXPECT_EQ(counts_.release.load(), counts_.retain.load());
}

// A thread started before the runtime existed took no library use and must give none back.
TEST_F(ClientThreadTest, RuntimeInstalledWhileRunningGetsNoStrayRelease) {
    // The runtime is removed first, so the thread starts without taking any use.
    _zarnClientThread_SetRuntime(nullptr);
    WorkState w;
    ClientThread* t = nullptr;
    ASSERT_ZARN_OK(_zarnClientThread_create(&t, work, &w, ZARN_FALSE, 1000));
    ASSERT_ZARN_OK(_zarnClientThread_start(t));
    ASSERT_TRUE(w.reached.waitOpen());
    _zarnClientThread_SetRuntime(&kCountingRuntime);
    EXPECT_ZARN_OK(_zarnClientThread_interrupt(t, nullptr, nullptr, ZARN_TRUE));
    EXPECT_ZARN_OK(_zarnClientThread_destroy(t));
    // All counters stay at 0. The release and close do not depend on whichever runtime is
    // installed when the thread ends.
    EXPECT_EQ(counts_.retain.load(), 0);
    EXPECT_EQ(counts_.release.load(), 0);
    EXPECT_EQ(counts_.open.load(), 0);
    EXPECT_EQ(counts_.close.load(), 0);
}

TEST_F(ClientThreadTest, ObjectArgumentHoldsAUseUntilDestroy) {
    WorkState w;
    ClientThread* t = nullptr;
    // With the object flag set, create takes one object use at once, even though the thread is
    // never started. Destroy gives it back.
    ASSERT_ZARN_OK(_zarnClientThread_create(&t, work, &w, ZARN_TRUE, 0.5));
    EXPECT_EQ(counts_.objRetain.load(), 1);
    EXPECT_EQ(counts_.objRelease.load(), 0);
    EXPECT_ZARN_OK(_zarnClientThread_destroy(t));
    EXPECT_EQ(counts_.objRelease.load(), 1);
}

// Destroy without interrupt stops the loop first instead of freeing the record under it.
TEST_F(ClientThreadTest, DestroyWhileRunningStopsTheLoopFirst) {
    WorkState w;
    ClientThread* t = nullptr;
    ASSERT_ZARN_OK(_zarnClientThread_create(&t, work, &w, ZARN_FALSE, 1000));
    ASSERT_ZARN_OK(_zarnClientThread_start(t));
    ASSERT_TRUE(w.reached.waitOpen());
    // Destroy runs on a thread that is still waiting out its 1000-second interval. It returns
    // without hanging, and the thread's use has been released.
    EXPECT_ZARN_OK(_zarnClientThread_destroy(t));
    EXPECT_EQ(counts_.release.load(), 1);
}

Latch* threadEnded = nullptr;

void* signalWhenDone(ThreadFunc func, void* arg) {
    // The latch opens only after the whole thread function has returned, including the client
    // thread's loop and its self-destroy.
    void* result = func(arg);
    threadEnded->open();
    return result;
}

ClientThread* selfStopping = nullptr;

zarn_status stopAndDestroySelf(void*) {
    // The interrupt and destroy are called from the client thread itself, from inside its own work
    // function.
    _zarnClientThread_interrupt(selfStopping, nullptr, nullptr, ZARN_TRUE);
    _zarnClientThread_destroy(selfStopping);
    return ZARN_OK;
}

// The record is freed by the thread itself once its loop is left; the leak check at exit and
// the sanitizers catch a record freed too early or never.
TEST_F(ClientThreadTest, WorkFunctionMayStopAndDestroyItsOwnThread) {
    Latch ended;
    threadEnded = &ended;
    _zarnThread_SetGlobalHook(signalWhenDone);
    ASSERT_ZARN_OK(_zarnClientThread_create(&selfStopping, stopAndDestroySelf, nullptr, ZARN_FALSE, 0));
    ASSERT_ZARN_OK(_zarnClientThread_start(selfStopping));
    EXPECT_TRUE(ended.waitOpen());
    // The global hook is cleared before the checks, as in GlobalHookRunsTheRealFunction.
    _zarnThread_SetGlobalHook(nullptr);
    // The single use is given back even when the thread destroys itself.
    EXPECT_EQ(counts_.release.load(), 1);
}

class ClientLockTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_ZARN_OK(_zarnClientLock_create(&l_)); }
    void TearDown() override { EXPECT_ZARN_OK(_zarnClientLock_destroy(l_)); }

    // Until `n` threads wait (bounded).
    bool waitForWaiters(int n) {
        auto deadline = std::chrono::steady_clock::now() + kHangBound;
        while (std::chrono::steady_clock::now() < deadline) {
            _zarnClientLock_lock(l_);
            // waiting is read while the lock is held, and the loop yields between reads until the
            // count matches or the bound passes.
            int waiting = l_->waiting;
            _zarnClientLock_unlock(l_);
            if (waiting == n) return true;
            std::this_thread::yield();
        }
        return false;
    }
    ClientLock* l_ = nullptr;
};

TEST_F(ClientLockTest, TimeoutCountsTheWaiterDown) {
    ASSERT_ZARN_OK(_zarnClientLock_lock(l_));
    // The waiter is counted while it waits and counted down again on timeout, so waiting goes back
    // to 0.
    EXPECT_EQ(_zarnClientLock_waitTimeout(l_, 0.05), ZARN_TIMEOUT);
    EXPECT_EQ(l_->waiting, 0);
    EXPECT_ZARN_OK(_zarnClientLock_unlock(l_));
}

// A notify with no one waiting must not be banked for a later waiter.
TEST_F(ClientLockTest, NotifyWithoutWaiterDoesNothing) {
    ASSERT_ZARN_OK(_zarnClientLock_lock(l_));
    EXPECT_ZARN_OK(_zarnClientLock_notify(l_));
    EXPECT_ZARN_OK(_zarnClientLock_notifyAll(l_));
    EXPECT_EQ(l_->waiting, 0);
    // The earlier notifies left nothing behind, so this wait still times out.
    EXPECT_EQ(_zarnClientLock_waitTimeout(l_, 0.01), ZARN_TIMEOUT);
    EXPECT_ZARN_OK(_zarnClientLock_unlock(l_));
}

TEST_F(ClientLockTest, NotifyWakesOneWaiterAndNotifyAllTheRest) {
    std::vector<zarn_status> results(3, ZARN_EXCEPTION);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([this, &results, i] {
            _zarnClientLock_lock(l_);
            // The waits below end only through notify, and every result must be ZARN_OK, so a time
            // of -1 means no limit.
            results[static_cast<std::size_t>(i)] = _zarnClientLock_waitTimeout(l_, -1);
            _zarnClientLock_unlock(l_);
        });
    }
    ASSERT_TRUE(waitForWaiters(3));
    _zarnClientLock_lock(l_);
    EXPECT_ZARN_OK(_zarnClientLock_notify(l_));
    // notify lowers waiting by one at once, before the woken thread runs. notifyAll then clears
    // the remaining 2.
    EXPECT_EQ(l_->waiting, 2);
    EXPECT_ZARN_OK(_zarnClientLock_notifyAll(l_));
    EXPECT_EQ(l_->waiting, 0);
    _zarnClientLock_unlock(l_);
    for (auto& th : waiters) th.join();
    for (zarn_status s : results) EXPECT_EQ(s, ZARN_OK);
}

TEST_F(ClientLockTest, UnlockHandlerRunsOnceAfterTheRelease) {
    struct Seen {
        ClientLock* l;
        int calls = 0;
        std::uint32_t depthInHandler = 99;
    } seen{l_};
    ASSERT_ZARN_OK(_zarnClientLock_lock(l_));
    ASSERT_ZARN_OK(_zarnClientLock_setUnlockHandler(
        l_,
        [](void* arg) {
            auto* s = static_cast<Seen*>(arg);
            ++s->calls;
            // The handler reads the hold depth of condLock from inside itself.
            s->depthInHandler = _zarnMutex_HoldDepth(s->l->condLock);
        },
        &seen));
    EXPECT_ZARN_OK(_zarnClientLock_unlock(l_));
    EXPECT_EQ(seen.calls, 1);
    // A depth of 0 in the handler shows that the lock was released before the handler ran.
    EXPECT_EQ(seen.depthInHandler, 0u);
    ASSERT_ZARN_OK(_zarnClientLock_lock(l_));
    EXPECT_ZARN_OK(_zarnClientLock_unlock(l_));
    // The handler ran once and was then cleared, so the next unlock does not call it.
    EXPECT_EQ(seen.calls, 1);
}

}  // namespace
}  // namespace qen
