// Pending responses and their routing on a link (without a server: records are put in the link's
// table as a sender would), and completion events with their dispatcher.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codecinit.hpp"
#include "linktcp.hpp"
#include "msg.hpp"
#include "qenlink.hpp"
#include "qenurl.hpp"
#include "resp.hpp"
#include "sndcevnt.hpp"
#include "uinthash.hpp"
#include "zarn.hpp"
#include "timeouts.hpp"
#include "zarn/errctx.h"
#include "zarn_test.hpp"

namespace qen {
namespace {

// Tests the client link's pending-response table and the completion-event processor without a
// server. RespTest builds a link whose handler object is ownerTag_ and puts Response records
// straight into link_->responses under the link lock. It then calls
// _zarnClientLink_processResponse or one of the push functions and checks what a Waiter thread, a
// reply callback or the table sees afterwards. CompletionEventTest registers events whose listener
// appends to Deliveries asynchronously, so each check first waits, bounded by kWait, for a
// delivery count. Reference counts on the shared ok reply and on test messages are compared before
// and after, to show each path gives back what it takes.
const auto kWait = zarntest::waitBound();

// Counts this process's threads as the entries of /proc/self/task other than "." and "..". If the
// directory cannot be opened it returns 0, and before and after counts then match trivially.
int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// Returns the library-wide ok response from the global context. Tests hand it to the link as a
// reply and watch its refs to check that references balance.
Msg* sharedOk() {
    return static_cast<Msg*>(_zarn_getZarnx().response_ok);
}

// Registers codec hooks, allocates the library and creates an error context. A failed ASSERT here
// returns only from this helper, so the calling SetUp carries on.
void openLibrary() {
    _zarnCodec_registerLibraryHooks();
    ASSERT_ZARN_OK(_zarn_Allocate());
    zarnErrorContext ctx = 0;
    zarnErrorContext_Create(&ctx);
}

// What a reply callback saw.
struct CallbackLog {
    std::vector<std::pair<void*, Msg*>> calls;
    // Matches the reply callback signature. The closure is the CallbackLog passed to addRecord,
    // and each call appends the owner and reply so tests can check both and the number of calls.
    static void record(void* owner, Msg* reply, void* closure) {
        static_cast<CallbackLog*>(closure)->calls.emplace_back(owner, reply);
    }
};

class RespTest : public ::testing::Test {
  protected:
    void SetUp() override {
        openLibrary();
        URL* url = nullptr;
        ASSERT_ZARN_OK(_zarnURL_parse(&url, "tcp://127.0.0.1:7222"));
        LinkEventHandler handler;
        // Reply callbacks later receive this handler object as their owner;
        // BareOkWakesRequesterWithSharedReply compares it with &ownerTag_.
        handler.handlerObj = &ownerTag_;
        ASSERT_ZARN_OK(_zarnClientLink_create(&handler, url, &link_));
        _zarnURL_destroy(url);
    }
    void TearDown() override { _zarnClientLink_destroy(link_); }

    // A pending record in the link's table, as a sender leaves it.
    Response* addRecord(zarn_uint id, bool block, bool fireAndForget, ResponseCallbackFunc cb = nullptr,
                        void* closure = nullptr) {
        Response* r = nullptr;
        EXPECT_ZARN_OK(_zarnResponse_create(&r, id, cb, closure, block ? ZARN_TRUE : ZARN_FALSE));
        // A fire-and-forget record is ended by the reply and push paths themselves, with no
        // requester left to destroy it.
        r->internalAsyncSend = fireAndForget;
        // Uses the same lock pending() uses, so inserting does not race with the link's own
        // handling of the table.
        MutexGuard guard(&link_->lock);
        EXPECT_ZARN_OK(_zarnUIntHash_Set(link_->responses, id, r));
        return r;
    }
    zarn_uint pending() {
        // Read under the link lock, like every other access to the table in this fixture.
        MutexGuard guard(&link_->lock);
        return link_->responses->nU;
    }

    int ownerTag_ = 0;
    ClientLink* link_ = nullptr;
};

// Waits on a record on its own thread, as a blocking requester does.
class Waiter {
  public:
    // Starts the thread at once. It holds the record's lock across the wait and across taking the
    // reply, so status_ and reply_ are what the record held when the wait ended.
    explicit Waiter(Response* r) : r_(r) {
        thread_ = std::thread([this] {
            _zarnClientLock_lock(r_->lock);
            waitStatus_ = _zarnResponse_wait(r_, 0);
            status_ = r_->status;
            reply_ = _zarnResponse_takeReply(r_);
            _zarnClientLock_unlock(r_->lock);
        });
    }
    // Joins if a failed ASSERT made the test leave before join(); destroying a joinable
    // std::thread calls std::terminate.
    ~Waiter() {
        if (thread_.joinable()) thread_.join();
    }
    void join() { thread_.join(); }

    Response* r_;
    // These start values differ from what the tests expect, so a wait that never ran fails the
    // checks.
    zarn_status waitStatus_ = ZARN_NOT_INITIALIZED;
    zarn_short status_ = -1;
    Msg* reply_ = nullptr;
    std::thread thread_;
};

TEST_F(RespTest, BareOkWakesRequesterWithSharedReply) {
    CallbackLog log;
    Response* r = addRecord(5, true, false, CallbackLog::record, &log);
    // Taken before the reply goes in, so the final check shows the whole round trip left the count
    // unchanged.
    const zarn_long refsBefore = sharedOk()->refs.load();
    Waiter waiter(r);
    ASSERT_ZARN_OK(_zarnClientLink_processResponse(link_, sharedOk(), 5));
    waiter.join();
    EXPECT_EQ(waiter.waitStatus_, ZARN_OK);
    EXPECT_EQ(waiter.status_, kResponseArrived);
    EXPECT_EQ(waiter.reply_, sharedOk());
    EXPECT_EQ(pending(), 0u);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].first, &ownerTag_);
    EXPECT_EQ(log.calls[0].second, sharedOk());
    // The requester's reference is the one the record took.
    _zarnMsg_destroy(waiter.reply_);
    // The record is gone from the table but still alive, because a blocking record is destroyed by
    // its requester.
    _zarnResponse_destroy(r);
    EXPECT_EQ(sharedOk()->refs.load(), refsBefore);
}

TEST_F(RespTest, RepliesThatMatchNothingAreDropped) {
    struct Row {
        const char* name;
        zarn_int id;
    };
    Response* r = addRecord(0, true, false);  // never a real id: ids start at 1
    Msg* reply = nullptr;
    // One reply with refs 1 is reused for every row; if any row kept a reference, the count would
    // rise above 1.
    ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&reply, 11, 9, 0));
    // Id 0 does not reach the id-0 record either, so a zero id matches nothing.
    for (const Row& row : {Row{"unknown id", 99}, Row{"id zero", 0}, Row{"negative id", -4}}) {
        SCOPED_TRACE(row.name);
        EXPECT_ZARN_OK(_zarnClientLink_processResponse(link_, reply, row.id));
        EXPECT_EQ(reply->refs.load(), 1);
        EXPECT_EQ(r->status, kResponseWaiting);
    }
    EXPECT_EQ(pending(), 1u);
    _zarnMsg_destroy(reply);
}

TEST_F(RespTest, FireAndForgetRecordEndsOnReplyPath) {
    CallbackLog log;
    // The test keeps no pointer to this record, since the reply path destroys it.
    addRecord(8, false, true, CallbackLog::record, &log);
    Msg* reply = nullptr;
    ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&reply, 11, 8, 0));
    ASSERT_ZARN_OK(_zarnClientLink_processResponse(link_, reply, 8));
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].second, reply);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(reply->refs.load(), 1);  // the destroyed record gave its reference back
    _zarnMsg_destroy(reply);
}

struct PushRow {
    const char* name;
    zarn_short mode;
};

class RespPushTest : public RespTest, public ::testing::WithParamInterface<PushRow> {};

TEST_P(RespPushTest, EndsEveryPendingRequest) {
    Response* blocked = addRecord(1, true, false);
    addRecord(2, false, true);  // fire-and-forget: destroyed, nobody waits on it
    Waiter waiter(blocked);
    // The mode given to the push becomes the blocked requester's status, and the requester gets no
    // reply.
    ASSERT_ZARN_OK(_zarnClientLink_pushRequests(link_, GetParam().mode));
    waiter.join();
    EXPECT_EQ(waiter.status_, GetParam().mode);
    EXPECT_EQ(waiter.reply_, nullptr);
    EXPECT_EQ(pending(), 0u);
    // The requester still owns the blocking record after the push ends it.
    _zarnResponse_destroy(blocked);
}

// The third argument names each instance after its row, so a failure reads as
// Modes/RespPushTest.EndsEveryPendingRequest/Closed or /Switch.
INSTANTIATE_TEST_SUITE_P(Modes, RespPushTest,
                         ::testing::Values(PushRow{"Closed", kResponseClosed}, PushRow{"Switch", kResponseFtSwitch}),
                         [](const ::testing::TestParamInfo<PushRow>& info) { return info.param.name; });

TEST_F(RespTest, PushCompletesAttachedCompletionEvent) {
    CompletionEventProcessor* cep = nullptr;
    ASSERT_ZARN_OK(_zarnCompletionEventProcessor_create(&cep, nullptr));
    std::mutex m;
    std::condition_variable cv;
    std::vector<zarn_status> seen;
    // The listener is a captureless lambda so that it converts to CompletionListenerFunc; its
    // state arrives through this closure instead.
    struct Ctx {
        std::mutex* m;
        std::condition_variable* cv;
        std::vector<zarn_status>* seen;
    } ctx{&m, &cv, &seen};
    const CompletionListenerFunc listener = [](zarnMsg, zarn_status status, void* closure) {
        auto* c = static_cast<Ctx*>(closure);
        std::scoped_lock lock(*c->m);
        c->seen->push_back(status);
        c->cv->notify_all();
    };
    CompletionEvent* ev = nullptr;
    ASSERT_ZARN_OK(_zarnCompletionEventProcessor_registerServerResponse(&ev, cep, nullptr, listener, &ctx));
    Response* r = addRecord(3, false, false);
    // This is a plain record, neither blocking nor fire-and-forget, that carries a completion
    // event. The push ends it through that event, whose listener sees ZARN_SERVER_NOT_CONNECTED
    // for kResponseClosed.
    r->completionEvent = ev;
    ASSERT_ZARN_OK(_zarnClientLink_pushRequests(link_, kResponseClosed));
    {
        std::unique_lock lock(m);
        // The listener is called asynchronously, so the test waits up to kWait for the first
        // status instead of reading it straight away.
        ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return seen.size() == 1; }));
        EXPECT_EQ(seen[0], ZARN_SERVER_NOT_CONNECTED);
    }
    EXPECT_EQ(pending(), 0u);
    _zarnCompletionEventProcessor_destroy(cep);
}

TEST_F(RespTest, ConnectionRequestsEndOnlyListedIds) {
    Response* listed = addRecord(10, true, false);
    Response* other = addRecord(11, true, false);
    UIntHash* ids = _zarnUIntHash_Create(4);
    ASSERT_NE(ids, nullptr);
    // Only the keys of ids matter here; every stored value is nullptr.
    ASSERT_ZARN_OK(_zarnUIntHash_Set(ids, 10, nullptr));
    ASSERT_ZARN_OK(_zarnUIntHash_Set(ids, 12, nullptr));  // not pending: ignored
    Waiter waiter(listed);
    // Ends the listed pending id 10 with kResponseLost and leaves the unlisted id 11 waiting in
    // the table.
    ASSERT_ZARN_OK(_zarnClientLink_pushConnectionRequests(link_, kResponseLost, ids));
    waiter.join();
    EXPECT_EQ(waiter.status_, kResponseLost);
    EXPECT_EQ(other->status, kResponseWaiting);
    EXPECT_EQ(pending(), 1u);
    EXPECT_EQ(_zarnClientLink_removeResponse(link_, 11), ZARN_OK);
    EXPECT_EQ(_zarnClientLink_removeResponse(link_, 11), ZARN_NOT_FOUND);
    _zarnResponse_destroy(listed);
    _zarnUIntHash_Destroy(ids);
}

// ---- completion events ---------------------------------------------------------------------------

// Records listener calls in order.
struct Deliveries {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<zarnMsg, zarn_status>> calls;

    // Called with the event's message and final status. The lock and notify let waitFor on the
    // test thread see each append.
    static void listener(zarnMsg msg, zarn_status status, void* closure) {
        auto* d = static_cast<Deliveries*>(closure);
        std::scoped_lock lock(d->m);
        d->calls.emplace_back(msg, status);
        d->cv.notify_all();
    }
    // Returns false once kWait passes without n calls, so an ASSERT on it fails instead of hanging
    // the test.
    bool waitFor(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kWait, [&] { return calls.size() >= n; });
    }
};

class CompletionEventTest : public ::testing::Test {
  protected:
    void SetUp() override {
        openLibrary();
        // A sanitizer's runtime starts a helper thread with the process's first thread: have it
        // running before counting, so only the processor's own threads make a difference.
        std::thread([] {}).join();
        threadsBefore_ = threadCount();
        ASSERT_ZARN_OK(_zarnCompletionEventProcessor_create(&cep_, nullptr));
        // Each message starts with one reference owned by the fixture and released in TearDown.
        // Tests check that events hand back any reference they take.
        for (Msg*& m : msgs_) ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&m, 6, 0, 4));
    }
    void TearDown() override {
        // Destroyed before the messages and before the thread count, so a processor that left a
        // thread running shows up as a mismatch.
        if (cep_ != nullptr) _zarnCompletionEventProcessor_destroy(cep_);
        for (Msg* m : msgs_) _zarnMsg_destroy(m);
        EXPECT_EQ(threadCount(), threadsBefore_);
    }

    CompletionEventProcessor* cep_ = nullptr;
    Msg* msgs_[3] = {};
    Deliveries d_;
    int threadsBefore_ = 0;
};

TEST_F(CompletionEventTest, DeliversInSendOrderAfterServerResponse) {
    CompletionEvent* first = nullptr;
    ASSERT_ZARN_OK(
        _zarnCompletionEventProcessor_registerServerResponse(&first, cep_, msgs_[0], Deliveries::listener, &d_));
    ASSERT_ZARN_OK(_zarnCompletionEventProcessor_registerImmediate(cep_, msgs_[1], Deliveries::listener, &d_));
    // The immediate event waits behind the pending one.
    ASSERT_ZARN_OK(_zarnCompletionEvent_setCompletedReply(first, sharedOk()));
    // Two deliveries come in order: first the pending event, completed with the shared ok reply
    // and so giving ZARN_OK, then the immediate one.
    ASSERT_TRUE(d_.waitFor(2));
    std::scoped_lock lock(d_.m);
    EXPECT_EQ(d_.calls[0], std::make_pair(toHandle(msgs_[0]), ZARN_OK));
    EXPECT_EQ(d_.calls[1], std::make_pair(toHandle(msgs_[1]), ZARN_OK));
}

TEST_F(CompletionEventTest, FailedRepliesGiveTheirStatus) {
    Msg* err = nullptr;
    ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&err, 11, 1, 0));
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(toHandle(err), "err", 21));
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(toHandle(err), "desc", "limit"));
    struct Row {
        const char* name;
        Msg* reply;
        zarn_status status;
    };
    // A reply carrying the err and desc properties gives the row's failing status; a missing reply
    // gives ZARN_EXCEPTION.
    const Row rows[] = {{"error reply", err, ZARN_SERVER_LIMIT}, {"no reply", nullptr, ZARN_EXCEPTION}};
    // Deliveries keeps every call across rows, so the expected count grows by one per row and the
    // check reads the last call.
    std::size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CompletionEvent* ev = nullptr;
        ASSERT_ZARN_OK(
            _zarnCompletionEventProcessor_registerServerResponse(&ev, cep_, msgs_[0], Deliveries::listener, &d_));
        ASSERT_ZARN_OK(_zarnCompletionEvent_setCompletedReply(ev, row.reply));
        ASSERT_TRUE(d_.waitFor(++n));
        std::scoped_lock lock(d_.m);
        EXPECT_EQ(d_.calls.back().second, row.status);
    }
    _zarnMsg_destroy(err);
}

TEST_F(CompletionEventTest, CancelledEventIsSkipped) {
    CompletionEvent* ev = nullptr;
    ASSERT_ZARN_OK(_zarnCompletionEventProcessor_registerServerResponse(&ev, cep_, msgs_[0], Deliveries::listener, &d_));
    zarn_bool cancelled = ZARN_FALSE;
    const zarn_status s = _zarnCompletionEvent_cancel(ev, &cancelled);
    if (s != ZARN_OK) _zarnCompletionEvent_setCompleted(ev, kEventCompleted, ZARN_OK);  // never leave it pending
    ASSERT_ZARN_OK(s);
    EXPECT_EQ(cancelled, ZARN_TRUE);
    ASSERT_ZARN_OK(_zarnCompletionEventProcessor_registerImmediate(cep_, msgs_[1], Deliveries::listener, &d_));
    ASSERT_TRUE(d_.waitFor(1));
    CompletionEvent* marker = nullptr;
    // The marker queues behind everything registered so far. Blocking on it means the cancelled
    // event has had its chance to be delivered before the count is checked.
    ASSERT_ZARN_OK(_zarnCompletionEventProcessor_addBlockingEvent(&marker, cep_));
    // A null marker means nothing was left queued, so there is nothing to wait on.
    if (marker != nullptr) {
        _zarnCompletionEvent_block(marker);
        _zarnCompletionEvent_destroy(marker);
    }
    std::scoped_lock lock(d_.m);
    ASSERT_EQ(d_.calls.size(), 1u);
    EXPECT_EQ(d_.calls[0].first, toHandle(msgs_[1]));
}

TEST_F(CompletionEventTest, MarkerReleasesAfterEarlierEvents) {
    // Set to a non-null value so the check below proves the call writes nullptr when the queue is
    // empty.
    CompletionEvent* none = reinterpret_cast<CompletionEvent*>(1);
    ASSERT_ZARN_OK(_zarnCompletionEventProcessor_addBlockingEvent(&none, cep_));
    EXPECT_EQ(none, nullptr);  // nothing queued: nothing to wait for
    CompletionEvent* pendingEv = nullptr;
    ASSERT_ZARN_OK(
        _zarnCompletionEventProcessor_registerServerResponse(&pendingEv, cep_, msgs_[0], Deliveries::listener, &d_));
    // Whether the dispatcher has already taken the pending event or not, the marker is queued.
    CompletionEvent* marker = nullptr;
    const zarn_status added = _zarnCompletionEventProcessor_addBlockingEvent(&marker, cep_);
    // Completing on another thread lets the main thread already be blocked on the marker. The
    // marker is released only after the pending event has been delivered.
    std::thread completer([&] { _zarnCompletionEvent_setCompleted(pendingEv, kEventCompleted, ZARN_OK); });
    if (marker != nullptr) _zarnCompletionEvent_block(marker);
    completer.join();
    EXPECT_EQ(added, ZARN_OK);
    ASSERT_NE(marker, nullptr);
    {
        std::scoped_lock lock(d_.m);
        EXPECT_EQ(d_.calls.size(), 1u);  // delivered before the marker let go
    }
    // The caller destroys a marker it was handed, as CancelledEventIsSkipped does.
    _zarnCompletionEvent_destroy(marker);
}

TEST_F(CompletionEventTest, CloseDeliversQueuedEventsThenRefusesNew) {
    for (Msg* m : msgs_) ASSERT_ZARN_OK(_zarnCompletionEventProcessor_registerImmediate(cep_, m, Deliveries::listener, &d_));
    // close returns only after the three queued immediate events are delivered, which is why the
    // count is checked without waitFor.
    ASSERT_ZARN_OK(_zarnCompletionEventProcessor_close(cep_));
    {
        std::scoped_lock lock(d_.m);
        ASSERT_EQ(d_.calls.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(d_.calls[i].first, toHandle(msgs_[i]));
    }
    EXPECT_EQ(_zarnCompletionEventProcessor_registerImmediate(cep_, msgs_[0], Deliveries::listener, &d_),
              ZARN_ILLEGAL_STATE);
    EXPECT_EQ(msgs_[0]->refs.load(), 1);  // the refused event gave its reference back
}

}  // namespace
}  // namespace qen
