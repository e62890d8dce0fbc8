// Object handles: numbering across kinds, lookups and their failures, use counts, removal, the
// locking reference, small records with a separate header, and concurrent lookup and release.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "pool.hpp"
#include "sd_cond.hpp"
#include "sd_mutex.hpp"
#include "zarnid.hpp"
#include "zarn_test.hpp"

namespace {

using namespace qen;

// Counts TestObject::free calls. SetUp resets it so each test counts its own frees, and it is
// atomic because the last release, and so the free, can happen on any thread in the concurrent
// tests.
std::atomic<int> gFreed{0};

// A handle-managed record of the kind tests choose.
struct TestObject {
    // The tests give the handle calls a TestObject pointer while Init was given &obj, so they
    // depend on obj staying the first member.
    ObjectIdRec obj;
    // A marker value the tests read back. It shows the memory is still intact after removal, and
    // readers count a hit only when they see 7.
    int payload = 7;

    // The release callback handed to Init. The tests expect it to run once, when the last use of
    // the record is dropped.
    static void free(void* p) {
        delete static_cast<TestObject*>(p);
        gFreed.fetch_add(1);
    }
};

// Makes and registers a TestObject; returns its handle (0 on failure, after a test failure).
zarn_uint makeObject(zarn_uint kind, TestObject** out = nullptr) {
    auto* o = new TestObject();
    EXPECT_ZARN_OK(_zarnObjectId_Init(&o->obj, kind, nullptr, TestObject::free));
    zarn_uint id = 0;
    // Set takes the next number from the sequence shared by all kinds. With SetUp's seed of 1000,
    // the first handle is 1001.
    const zarn_status s = _zarnObjectId_Set(o, &id);
    EXPECT_EQ(s, ZARN_OK);
    // A record that never got a handle is deleted directly, so gFreed does not change for it.
    if (s != ZARN_OK) {
        delete o;
        return 0;
    }
    if (out != nullptr) *out = o;
    return id;
}

// Drops the creation use of a handle's object.
void destroy(zarn_uint handle, zarn_uint kind) {
    // Looks the object up without locking, so its count goes from 1 to 2. If the lookup fails,
    // ASSERT returns early and nothing is released.
    void* obj = nullptr;
    ASSERT_ZARN_OK(_zarnObjectId_GetEx(handle, kind, &obj, ZARN_FALSE, 0));
    // The first release drops the lookup's use. The second drops the creation use, which brings
    // the count to zero and runs free.
    _zarnObjectId_ReleaseEx(obj, ZARN_FALSE);
    _zarnObjectId_ReleaseEx(obj, ZARN_FALSE);
}

// Resets the counters and numbering each test relies on.
class HandleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        gFreed = 0;
        // Seeding with 1000 makes the next ordinary number 1001. The numbers 1 to 1000 are left to
        // SetPrivileged.
        _zarnObjectId_setKeySeqForTest(1000);
    }
};

using HandleTest = HandleFixture;

// Three kinds with separate tables still draw 1001, 1002 and 1003 in a row from one sequence.
TEST_F(HandleTest, NumbersStartAt1001AndRiseAcrossKinds) {
    const zarn_uint a = makeObject(kSSLParamsKind);
    const zarn_uint b = makeObject(kErrorContextKind);
    const zarn_uint c = makeObject(kConnectionKind);
    EXPECT_EQ(a, 1001u);
    EXPECT_EQ(b, 1002u);
    EXPECT_EQ(c, 1003u);
    destroy(a, kSSLParamsKind);
    destroy(b, kErrorContextKind);
    destroy(c, kConnectionKind);
    // Three frees show that destroy dropped both uses of each object.
    EXPECT_EQ(gFreed.load(), 3);
}

struct LookupRow {
    const char* name;
    // When false, the row's own handle field is looked up instead of the freshly made one.
    bool useLiveHandle;
    zarn_uint handle;  // when not the live one
    zarn_uint kind;
    // Passes a null result pointer, which must be rejected before any lookup.
    bool nullOut;
    zarn_status expected;
};

class HandleLookupTest : public HandleFixture, public ::testing::WithParamInterface<LookupRow> {};

TEST_P(HandleLookupTest, FailsWithTheTableStatusAndKeepsTheCount) {
    const LookupRow& row = GetParam();
    TestObject* live = nullptr;
    // An XA connection lives in the connections' table: looked up as a plain one it is another kind.
    const zarn_uint handle = makeObject(kXAConnectionKind, &live);
    // makeObject returns 0 only when registration failed.
    ASSERT_NE(handle, 0u);
    void* obj = nullptr;
    EXPECT_EQ(_zarnObjectId_GetEx(row.useLiveHandle ? handle : row.handle, row.kind, row.nullOut ? nullptr : &obj,
                                  ZARN_TRUE, 0),
              row.expected);
    // No failing row writes a non-null result.
    EXPECT_EQ(obj, nullptr);
    // The count stays at the creation use alone, so a failed lookup takes no use.
    EXPECT_EQ(_zarnObjectId_GetRefs(live), 1);
    destroy(handle, kXAConnectionKind);
}

// Bad arguments give INVALID_ARG and a kind with no table gives NOT_INITIALIZED. A known number
// under another kind, even one sharing the table, gives INVALID_TYPE, and a number never issued
// gives NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Failures, HandleLookupTest,
    ::testing::Values(LookupRow{"HandleZero", false, 0, kXAConnectionKind, false, ZARN_INVALID_ARG},
                      LookupRow{"NullResult", true, 0, kXAConnectionKind, true, ZARN_INVALID_ARG},
                      LookupRow{"KindWithoutTable", true, 0, 7, false, ZARN_NOT_INITIALIZED},
                      LookupRow{"KindAboveTables", true, 0, 35, false, ZARN_NOT_INITIALIZED},
                      LookupRow{"SharedTableOtherKind", true, 0, kConnectionKind, false, ZARN_INVALID_TYPE},
                      LookupRow{"OtherTable", true, 0, kErrorContextKind, false, ZARN_INVALID_TYPE},
                      LookupRow{"Unknown", false, 424242, kXAConnectionKind, false, ZARN_NOT_FOUND}),
    [](const ::testing::TestParamInfo<LookupRow>& info) { return std::string(info.param.name); });

TEST_F(HandleTest, LookupAddsOneUseAndLastReleaseForgetsTheHandle) {
    TestObject* o = nullptr;
    const zarn_uint h = makeObject(kSSLParamsKind, &o);
    void* obj = nullptr;
    ASSERT_ZARN_OK(_zarnObjectId_GetEx(h, kSSLParamsKind, &obj, ZARN_FALSE, 0));
    EXPECT_EQ(obj, o);
    // The count is 2: one use from creation and one from this lookup.
    EXPECT_EQ(_zarnObjectId_GetRefs(o), 2);
    EXPECT_EQ(_zarnObjectId_GetId(o), h);
    EXPECT_EQ(_zarnObjectId_GetType(o), static_cast<zarn_uint>(kSSLParamsKind));
    _zarnObjectId_ReleaseEx(obj, ZARN_FALSE);
    EXPECT_EQ(_zarnObjectId_GetRefs(o), 1);
    // Verify checks number and kind without keeping a use. That is why the single release at 247
    // is enough to free the object.
    EXPECT_ZARN_OK(_zarnObjectId_Verify(h, kSSLParamsKind));
    EXPECT_EQ(_zarnObjectId_Verify(h, kErrorContextKind), ZARN_INVALID_TYPE);
    _zarnObjectId_ReleaseEx(o, ZARN_FALSE);
    EXPECT_EQ(gFreed.load(), 1);
    // After the last release the number is unregistered as well as freed.
    EXPECT_EQ(_zarnObjectId_Verify(h, kSSLParamsKind), ZARN_NOT_FOUND);
    EXPECT_EQ(_zarnObjectId_GetEx(h, kSSLParamsKind, &obj, ZARN_FALSE, 0), ZARN_NOT_FOUND);
}

// The tables grow past their first size and entries leave in an order unlike their arrival:
// every handle still registered is found, every removed one is not, also from another kind's
// table (which tells "unknown" from "wrong kind" through the shared numbering).
TEST_F(HandleTest, ManyHandlesRemovedOutOfOrderStayFindable) {
    constexpr int kCount = 3000;
    std::vector<zarn_uint> handles;
    // Every fifth object is a consumer and the rest are sessions. kindOf repeats this rule so each
    // drop passes the kind it was created with.
    for (int i = 0; i < kCount; ++i) handles.push_back(makeObject(i % 5 == 0 ? kConsumerKind : kSessionKind));
    const auto kindOf = [](int i) { return i % 5 == 0 ? kConsumerKind : kSessionKind; };
    std::vector<bool> live(kCount, true);
    const auto drop = [&](int i) {
        destroy(handles[i], kindOf(i));
        live[i] = false;
    };
    // Drops indices 0, 3, …, 2997, which is 1000 handles.
    for (int i = 0; i < kCount; i += 3) drop(i);
    // Walks down from 2999 in steps of 7 and drops only those still live, which takes out a
    // second, differently ordered set.
    for (int i = kCount - 1; i >= 0; i -= 7) {
        if (live[i]) drop(i);
    }
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        if (live[i]) {
            EXPECT_ZARN_OK(_zarnObjectId_Verify(handles[i], kindOf(i)));
            // A live number asked for under another table's kind is told apart from an unknown
            // one.
            EXPECT_EQ(_zarnObjectId_Verify(handles[i], kConnectionKind), ZARN_INVALID_TYPE);
        } else {
            EXPECT_EQ(_zarnObjectId_Verify(handles[i], kindOf(i)), ZARN_NOT_FOUND);
            EXPECT_EQ(_zarnObjectId_Verify(handles[i], kConnectionKind), ZARN_NOT_FOUND);
        }
    }
    int dropped = 0;
    for (int i = 0; i < kCount; ++i) {
        if (!live[i]) {
            ++dropped;
        } else {
            drop(i);
        }
    }
    EXPECT_EQ(gFreed.load(), kCount);
    // The first pass alone drops exactly 3000/3 = 1000. The second pass adds more, so the total
    // must be strictly greater.
    EXPECT_GT(dropped, kCount / 3);
}

TEST_F(HandleTest, RemoveOnLookupDropsTableUseAndFreesAtCallersRelease) {
    TestObject* o = nullptr;
    const zarn_uint h = makeObject(kSessionKind, &o);
    void* obj = nullptr;
    // A lookup with locking and remove value 1 unregisters the number and gives up the table's
    // use. The caller then holds the only use.
    ASSERT_ZARN_OK(_zarnObjectId_GetEx(h, kSessionKind, &obj, ZARN_TRUE, 1));
    EXPECT_EQ(_zarnObjectId_GetRefs(o), 1);
    EXPECT_EQ(_zarnObjectId_IsInvalid(o), ZARN_TRUE);
    EXPECT_EQ(_zarnObjectId_Verify(h, kSessionKind), ZARN_NOT_FOUND);
    // Nothing is freed while the caller still holds that use.
    EXPECT_EQ(gFreed.load(), 0);
    // Released with unlock, because the lookup locked. This drops the last use and frees the
    // object.
    _zarnObjectId_ReleaseEx(obj, ZARN_TRUE);
    EXPECT_EQ(gFreed.load(), 1);
}

TEST_F(HandleTest, RemoveOnLookupOtherThanOneOnlyUnregisters) {
    TestObject* o = nullptr;
    const zarn_uint h = makeObject(kSessionKind, &o);
    void* obj = nullptr;
    // With remove value 2 the number is only unregistered. Both uses remain and the object is not
    // marked invalid, so two releases are needed at 313–314.
    ASSERT_ZARN_OK(_zarnObjectId_GetEx(h, kSessionKind, &obj, ZARN_FALSE, 2));
    EXPECT_EQ(_zarnObjectId_GetRefs(o), 2);
    EXPECT_EQ(_zarnObjectId_IsInvalid(o), ZARN_FALSE);
    EXPECT_EQ(_zarnObjectId_Verify(h, kSessionKind), ZARN_NOT_FOUND);
    _zarnObjectId_ReleaseEx(obj, ZARN_FALSE);
    _zarnObjectId_ReleaseEx(o, ZARN_FALSE);
    EXPECT_EQ(gFreed.load(), 1);
}

TEST_F(HandleTest, RemovedObjectStaysUntilItsLastUse) {
    TestObject* o = nullptr;
    const zarn_uint h = makeObject(kConsumerKind, &o);
    // RemoveObject unregisters and invalidates the object but leaves the creation use in place.
    ASSERT_ZARN_OK(_zarnObjectId_RemoveObject(o));
    EXPECT_EQ(_zarnObjectId_IsInvalid(o), ZARN_TRUE);
    EXPECT_EQ(_zarnObjectId_Verify(h, kConsumerKind), ZARN_NOT_FOUND);
    EXPECT_EQ(o->payload, 7);
    EXPECT_EQ(gFreed.load(), 0);
    _zarnObjectId_ReleaseEx(o, ZARN_FALSE);
    EXPECT_EQ(gFreed.load(), 1);
}

TEST_F(HandleTest, ReferenceHoldsLockAndUseUntilDestroyed) {
    TestObject* o = nullptr;
    const zarn_uint h = makeObject(kClientLinkKind, &o);
    // Tries the lock from a new thread, so a lock held by this thread is seen as held rather than
    // entered again. NOT_PERMITTED means someone else holds it, and a lock it does get is given
    // back at once.
    auto lockedByOtherThread = [o] {
        zarn_status s = ZARN_OK;
        std::thread t([&] {
            s = _zarnMutex_TryLock(&o->obj.lock);
            if (s == ZARN_OK) _zarnMutex_Unlock(&o->obj.lock);
        });
        t.join();
        return s == ZARN_NOT_PERMITTED;
    };
    {
        ObjectRef<TestObject> ref;
        // Acquiring with the lock flag set gives the ref one use and the object's lock.
        ASSERT_ZARN_OK(ObjectRef<TestObject>::acquire(h, kClientLinkKind, true, &ref));
        EXPECT_EQ(ref->payload, 7);
        EXPECT_EQ(_zarnObjectId_GetRefs(o), 2);
        EXPECT_TRUE(lockedByOtherThread());
        // The move hands both the use and the lock to moved and leaves ref empty.
        ObjectRef<TestObject> moved = std::move(ref);
        EXPECT_FALSE(ref);
        EXPECT_TRUE(moved.locked());
        // Unlocking keeps the use, so the count stays at 2.
        moved.unlock();
        EXPECT_FALSE(lockedByOtherThread());
        EXPECT_EQ(_zarnObjectId_GetRefs(o), 2);
        ObjectRef<TestObject> extra;
        // retain adds a use through the object pointer, with no lookup and no lock.
        ASSERT_ZARN_OK(ObjectRef<TestObject>::retain(o, &extra));
        EXPECT_EQ(_zarnObjectId_GetRefs(o), 3);
    }
    // Leaving the scope drops the uses of moved and extra, which brings the count back to the
    // creation use.
    EXPECT_EQ(_zarnObjectId_GetRefs(o), 1);
    EXPECT_FALSE(lockedByOtherThread());
    destroy(h, kClientLinkKind);
}

TEST_F(HandleTest, SmallRecordGetsSeparateHeaderAndIsFreedWhole) {
    struct Small {
        SmallObjectHead head;
        zarn_long value;
    };
    // The record is smaller than an in-place header needs. CreateInBuffer must therefore keep the
    // header elsewhere and set the separate-header flag.
    static_assert(sizeof(Small) < kInPlaceHeaderMinSize);
    // Static, so the captureless callback lambda can use it without capturing.
    static std::atomic<int> smallFreed{0};
    void* raw = std::malloc(sizeof(Small));
    ASSERT_NE(raw, nullptr);
    ASSERT_ZARN_OK(_zarnObjectId_CreateInBuffer(raw, sizeof(Small), kDestinationKind, nullptr, [](void* p) {
        std::free(p);
        smallFreed.fetch_add(1);
    }));
    EXPECT_NE(static_cast<Small*>(raw)->head.flags.load() & kObjectFlagSeparateHeader, 0u);
    zarn_uint h = 0;
    ASSERT_ZARN_OK(_zarnObjectId_Set(raw, &h));
    void* obj = nullptr;
    ASSERT_ZARN_OK(_zarnObjectId_GetEx(h, kDestinationKind, &obj, ZARN_TRUE, 0));
    EXPECT_EQ(obj, raw);
    EXPECT_EQ(_zarnObjectId_GetId(obj), h);
    // The count is 2: one from creation and one from the locked lookup.
    EXPECT_EQ(_zarnObjectId_GetRefs(obj), 2);
    _zarnObjectId_ReleaseEx(obj, ZARN_TRUE);
    // The creation release is last, so the callback runs exactly once.
    _zarnObjectId_ReleaseEx(raw, ZARN_FALSE);
    EXPECT_EQ(smallFreed.load(), 1);
    EXPECT_EQ(_zarnObjectId_Verify(h, kDestinationKind), ZARN_NOT_FOUND);
}

TEST_F(HandleTest, RawBufferCarriesHeaderInPlace) {
    void* raw = std::malloc(kInPlaceHeaderMinSize + 8);
    ASSERT_NE(raw, nullptr);
    // This buffer is large enough, so the header sits in place. The raw pointer passed as the
    // fourth argument is what GetFuncPtrTable returns.
    ASSERT_ZARN_OK(_zarnObjectId_CreateInBuffer(raw, kInPlaceHeaderMinSize + 8, kProducerKind, raw, std::free));
    EXPECT_EQ(static_cast<ObjectIdRec*>(raw)->flags.load() & kObjectFlagSeparateHeader, 0u);
    EXPECT_EQ(_zarnObjectId_GetFuncPtrTable(raw), raw);
    EXPECT_EQ(_zarnObjectId_GetRefs(raw), 1);
    _zarnObjectId_ReleaseEx(raw, ZARN_FALSE);  // the sanitizer reports a leak if this did not free
    // Aligned, so that only the 15-byte size can make CreateInBuffer reject it.
    alignas(8) unsigned char tiny[15] = {};
    EXPECT_EQ(_zarnObjectId_CreateInBuffer(tiny, sizeof(tiny), kProducerKind, nullptr, nullptr), ZARN_INVALID_ARG);
}

TEST_F(HandleTest, NullObjectReadsAsEmptyAndInvalid) {
    EXPECT_EQ(_zarnObjectId_GetId(nullptr), 0u);
    EXPECT_EQ(_zarnObjectId_GetType(nullptr), 0u);
    EXPECT_EQ(_zarnObjectId_GetFuncPtrTable(nullptr), nullptr);
    EXPECT_EQ(_zarnObjectId_IsInvalid(nullptr), ZARN_TRUE);
    EXPECT_EQ(_zarnObjectId_Retain(nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnObjectId_ReleaseEx(nullptr, ZARN_FALSE), ZARN_INVALID_ARG);
}

TEST_F(HandleTest, KindWithoutTableCannotRegisterOrRetain) {
    // A stack record with no free callback. It is never registered, so it needs no cleanup.
    TestObject o;
    ASSERT_ZARN_OK(_zarnObjectId_Init(&o.obj, 7, nullptr, nullptr));
    zarn_uint id = 0;
    EXPECT_EQ(_zarnObjectId_Set(&o, &id), ZARN_NOT_INITIALIZED);
    // The failed Set leaves id untouched.
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(_zarnObjectId_Retain(&o), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnObjectId_GetRefs(&o), 1);
    // The failed registration used no number.
    const zarn_uint next = makeObject(kAdminKind);
    // The next handle is still 1001, so the failed Set used up no number.
    EXPECT_EQ(next, 1001u);
    destroy(next, kAdminKind);
}

TEST_F(HandleTest, PrivilegedNumbersAreOneToThousandAndUnique) {
    TestObject* a = new TestObject();
    TestObject* b = new TestObject();
    ASSERT_ZARN_OK(_zarnObjectId_Init(&a->obj, kServerInfoKind, nullptr, TestObject::free));
    ASSERT_ZARN_OK(_zarnObjectId_Init(&b->obj, kServerInfoKind, nullptr, TestObject::free));
    // Privileged numbers must be between 1 and 1000, so both 1001 and 0 are rejected.
    EXPECT_EQ(_zarnObjectId_SetPrivileged(a, 1001), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnObjectId_SetPrivileged(a, 0), ZARN_INVALID_ARG);
    ASSERT_ZARN_OK(_zarnObjectId_SetPrivileged(a, 5));
    // A privileged number already taken gives ID_IN_USE rather than being shared.
    EXPECT_EQ(_zarnObjectId_SetPrivileged(b, 5), ZARN_ID_IN_USE);
    void* obj = nullptr;
    ASSERT_ZARN_OK(_zarnObjectId_GetEx(5, kServerInfoKind, &obj, ZARN_FALSE, 0));
    EXPECT_EQ(obj, a);
    _zarnObjectId_ReleaseEx(obj, ZARN_FALSE);
    _zarnObjectId_ReleaseEx(a, ZARN_FALSE);
    // b was never registered, but its creation release still frees it, which makes two frees in
    // all.
    _zarnObjectId_ReleaseEx(b, ZARN_FALSE);
    EXPECT_EQ(gFreed.load(), 2);
    EXPECT_EQ(_zarnObjectId_Verify(5, kServerInfoKind), ZARN_NOT_FOUND);
}

TEST_F(HandleTest, WrappedNumbersSkipThoseInUse) {
    const zarn_uint a = makeObject(kStatDataKind);  // 1001
    const zarn_uint b = makeObject(kStatDataKind);  // 1002
    ASSERT_EQ(b, 1002u);
    // The next number becomes 0xFFFFFFFF. The one after it wraps back past the privileged range to
    // 1001.
    _zarnObjectId_setKeySeqForTest(0xFFFFFFFEu);
    const zarn_uint last = makeObject(kStatDataKind);
    EXPECT_EQ(last, 0xFFFFFFFFu);
    const zarn_uint wrapped = makeObject(kStatDataKind);
    // 1001 and 1002 are still held by a and b, so the wrapped sequence skips them and yields 1003.
    EXPECT_EQ(wrapped, 1003u);
    for (zarn_uint h : {a, b, last, wrapped}) destroy(h, kStatDataKind);
    EXPECT_EQ(gFreed.load(), 4);
}

TEST_F(HandleTest, TimedWaitWithoutSignalTimesOutHoldingTheLock) {
    TestObject* o = nullptr;
    const zarn_uint h = makeObject(kLookupContextKind, &o);
    _zarnCondition cond = nullptr;
    ASSERT_ZARN_OK(_zarnCondition_Create(&cond));
    ObjectRef<TestObject> ref;
    ASSERT_ZARN_OK(ObjectRef<TestObject>::acquire(h, kLookupContextKind, true, &ref));
    // With no signal the wait runs out and returns TIMEOUT.
    EXPECT_EQ(_zarnObjectId_TimedWait(o, cond, 0.01), ZARN_TIMEOUT);
    // After the timeout the wait has taken the lock back, once, as the ref expects.
    EXPECT_EQ(_zarnMutex_HoldDepth(&o->obj.lock), 1u);
    // Drops the lock and the use before destroy looks the handle up again.
    ref.reset();
    _zarnCondition_Destroy(cond);
    destroy(h, kLookupContextKind);
}

// Several threads look up, lock and release the same handles while one removes them: every
// object must be freed exactly once, and nothing may be touched after it was freed.
TEST_F(HandleTest, ConcurrentLookupsAndRemovalFreeEachObjectOnce) {
    constexpr int kObjects = 32;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<zarn_uint> handles;
    for (int i = 0; i < kObjects; ++i) handles.push_back(makeObject(kConsumerInfoKind));
    // Sized for the readers plus the remover, so all of them start together.
    std::latch start(kThreads + 1);
    std::latch halfway(kThreads);  // the remover starts once every reader is half done
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                if (r == kRounds / 2) halfway.count_down();
                ObjectRef<TestObject> ref;
                // Using (r*7 + t) mod 32 spreads each thread's rounds over all the objects and
                // keeps the threads on different ones.
                const zarn_uint h = handles[static_cast<size_t>((r * 7 + t) % kObjects)];
                // Odd rounds lock. A failed acquire is expected once the remover has reached that
                // handle.
                if (ObjectRef<TestObject>::acquire(h, kConsumerInfoKind, (r & 1) != 0, &ref) == ZARN_OK) {
                    // payload is read only while the ref holds a use.
                    if (ref->payload == 7) hits.fetch_add(1);
                }
            }
        });
    }
    threads.emplace_back([&] {
        start.arrive_and_wait();
        halfway.wait();
        for (zarn_uint h : handles) {
            ObjectRef<TestObject> ref;
            // Remove value 1 unregisters the number and drops the table's use, so the last ref
            // released, here or in a reader, frees the object.
            if (ObjectRef<TestObject>::acquire(h, kConsumerInfoKind, true, &ref, 1) != ZARN_OK) {
                ADD_FAILURE() << "handle " << h << " vanished before removal";
            }
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(gFreed.load(), kObjects);
    // Each reader finishes rounds 0 to 999 before counting down halfway, and the remover waits for
    // that. All 4 × 1000 = 4000 of those lookups come before any removal.
    EXPECT_GE(hits.load(), kThreads * kRounds / 2);
    for (zarn_uint h : handles) EXPECT_EQ(_zarnObjectId_Verify(h, kConsumerInfoKind), ZARN_NOT_FOUND);
}

// Pooled records: each thread takes chunks from one shared locked pool, registers them, looks them
// up and lets the last release give the chunk back, so pool and handle locks interleave.
struct PooledObject {
    // Sized to the minimum for a header kept in place.
    unsigned char record[kInPlaceHeaderMinSize];
    void* block;  // the pool's field, kept out of the zeroed record
};

// Global, so the captureless release callback can return chunks to it.
Pool* gPool = nullptr;
std::atomic<int> gPooledFreed{0};

TEST_F(HandleTest, PooledObjectsRegisterAndReturnFromSeveralThreads) {
    // The pool is given the block field's offset, so it keeps its own data outside the record.
    gPool = _zarnPool_Create(16, 1, sizeof(PooledObject), offsetof(PooledObject, block), nullptr, nullptr,
                             ZARN_TRUE, ZARN_FALSE);
    ASSERT_NE(gPool, nullptr);
    gPooledFreed = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::latch start(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                void* chunk = _zarnPool_Get(gPool);
                if (chunk == nullptr) {
                    failures.fetch_add(1);
                    continue;
                }
                zarn_uint h = 0;
                // Passing offsetof(block) as the size limits the record to those bytes. That
                // equals the in-place minimum, so the header stays in place.
                if (_zarnObjectId_CreateInBuffer(chunk, offsetof(PooledObject, block), kDetailedDestStatKind,
                                                 nullptr, [](void* p) {
                                                     _zarnPool_Return(gPool, p);
                                                     gPooledFreed.fetch_add(1);
                                                 }) != ZARN_OK ||
                    _zarnObjectId_Set(chunk, &h) != ZARN_OK) {
                    failures.fetch_add(1);
                    continue;
                }
                {
                    // When the scope ends, the locked ref unlocks and drops its use, leaving only
                    // the creation use.
                    ObjectRef<> ref;
                    if (ObjectRef<>::acquire(h, kDetailedDestStatKind, true, &ref) != ZARN_OK) failures.fetch_add(1);
                }
                // The creation release drops the last use, and the callback returns the chunk to
                // the pool.
                _zarnObjectId_ReleaseEx(chunk, ZARN_FALSE);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Each of the 4 × 300 = 1200 chunks must come back exactly once.
    EXPECT_EQ(gPooledFreed.load(), kThreads * kRounds);
    _zarnPool_Destroy(gPool);
    gPool = nullptr;
}

}  // namespace
