// The simulator's queues against a raw socket client: a message goes to one queue consumer and is
// held until acknowledged, comes again marked (same sequence number, redelivery count) when given
// back, is consumed at once for a session that acknowledges nothing, and every acknowledgement is
// recorded and shown decoded; the queue's frame on the pair link.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control.hpp"
#include "events.hpp"
#include "msg.hpp"
#include "pairlink.hpp"
#include "sim_client.hpp"
#include "simulator.hpp"
#include "wire.hpp"
#include "zarn/msg.h"

namespace zarnsim {
namespace {

using namespace zarnsim::simtest;

constexpr const char* kQueue = "orders";

// "seqs" of the given (consumer, sequence) pairs.
std::string seqs(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
    std::string out;
    std::uint8_t buf[qen::kMaxVarLongSize];
    for (const auto& [consumer, sequence] : pairs) {
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(encodeVarLong(buf, consumer)));
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(encodeVarLong(buf, sequence)));
    }
    return out;
}

// What the client sees of one delivery.
struct Seen {
    std::int64_t sequence = 0;
    std::vector<std::int64_t> consumers;
    bool redelivered = false;
    zarn_int deliveryCount = 0;
    zarn_int n = 0;
};

Seen seen(const Bytes& f) {
    Seen s;
    const Delivery d = parseDelivery(f);
    EXPECT_TRUE(d.sectionsOk);
    s.sequence = d.sequence;
    s.consumers = d.consumers;
    zarnMsg m = nullptr;
    EXPECT_EQ(zarnMsg_CreateFromBytes(&m, f.data()), ZARN_OK);
    if (m == nullptr) return s;
    zarn_bool redelivered = ZARN_FALSE;
    EXPECT_EQ(zarnMsg_GetRedelivered(m, &redelivered), ZARN_OK);
    s.redelivered = redelivered == ZARN_TRUE;
    EXPECT_EQ(zarnMsg_GetIntProperty(m, "JMSXDeliveryCount", &s.deliveryCount), ZARN_OK);
    EXPECT_EQ(zarnMsg_GetIntProperty(m, "n", &s.n), ZARN_OK);
    zarnMsg_Destroy(m);
    return s;
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimulatorOptions o;
        o.port = 0;
        o.log = false;
        sim_ = std::make_unique<Simulator>(o);
        control_ = std::make_unique<Control>(*sim_);
        std::string err;
        ASSERT_GT(sim_->start(&err), 0) << err;
        client_ = std::make_unique<RawClient>(sim_->port());
        ASSERT_TRUE(client_->connected());
        ASSERT_EQ(client_->open().size(), 12u);
        ASSERT_EQ(client_->login("admin").type, int(MsgType::kResponseOk));
    }
    void TearDown() override { sim_->stop(); }

    // A session in `mode` with one started consumer on the queue; the connection started.
    void consumeIn(std::int32_t mode) {
        const Request s = client_->call(MsgType::kInitSession, {{"ac", Value::int32(mode)}});
        sessid_ = findField(s.fields, "sessid")->integer;
        const Request c = client_->call(MsgType::kInitConsumer, {{"dest", Value::string(kQueue)},
                                                                 {"dtype", Value::byte(1)},
                                                                 {"sessid", Value::int64(sessid_)}});
        consid_ = findField(c.fields, "consid")->integer;
        client_->startConnection();
    }

    std::vector<std::string> run(const std::string& line) {
        bool quit = false;
        return control_->execute(line, &quit);
    }

    std::unique_ptr<Simulator> sim_;
    std::unique_ptr<Control> control_;
    std::unique_ptr<RawClient> client_;
    std::int64_t sessid_ = 0;
    std::int64_t consid_ = 0;
};

// Bugs caught: a message sent to more than one consumer or without its consumer, dropped once sent
// (nothing held for redelivery), a confirm that settles the wrong pair or none, a record that
// does not show what the client sent.
TEST_F(QueueTest, HeldUntilTheConfirmNamesIt) {
    consumeIn(2);
    EXPECT_EQ(run("enqueue orders n:int=1"), std::vector<std::string>{"ok enqueue 1"});
    EXPECT_EQ(run("enqueue orders n:int=2"), std::vector<std::string>{"ok enqueue 2"});
    const Seen one = seen(client_->frame());
    const Seen two = seen(client_->frame());
    EXPECT_EQ(one.consumers, std::vector<std::int64_t>{consid_});
    EXPECT_EQ(std::make_pair(one.n, two.n), std::make_pair(1, 2));
    EXPECT_FALSE(one.redelivered);
    EXPECT_EQ(one.deliveryCount, 1);
    EXPECT_EQ(run("queues"), (std::vector<std::string>{"queue orders ready=0 unacked=2", "ok queues 1"}));

    const Request ok = client_->call(MsgType::kConfirm, {{"sessid", Value::int64(sessid_)},
                                                         {"seqs", Value::bytes(seqs({{consid_, two.sequence}}))}});
    EXPECT_EQ(ok.type, int(MsgType::kResponseOk));
    EXPECT_TRUE(sim_->waitForQueue(kQueue, {0, 1}, kWait));
    const std::vector<std::string> acks = run("acks");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0], "ack 1 _CONFIRM_ rid=" + std::to_string(ok.requestId) + " sessid=" + std::to_string(sessid_) +
                           " seqs=" + std::to_string(consid_) + ":" + std::to_string(two.sequence));
    EXPECT_EQ(acks[1], "ok acks 1");
}

// Bugs caught: a recover answered after the messages come again (the client would drop them),
// messages not marked, a new sequence number (a resumed client could not tell them apart), a
// delivery count that does not grow.
TEST_F(QueueTest, RecoverSendsThemAgainMarkedUnderTheSameSequence) {
    consumeIn(2);
    run("enqueue orders n:int=1");
    const Seen first = seen(client_->frame());
    for (zarn_int count = 2; count <= 3; ++count) {
        SCOPED_TRACE(count);
        const Request r = client_->call(MsgType::kRecoverSession, {{"sessid", Value::int64(sessid_)},
                                                                   {"ds", Value::bytes("")}});
        EXPECT_EQ(r.type, int(MsgType::kResponseOk));
        const Seen again = seen(client_->frame());
        EXPECT_EQ(again.sequence, first.sequence);
        EXPECT_TRUE(again.redelivered);
        EXPECT_EQ(again.deliveryCount, count);
    }
}

// Bug caught: messages held for a session that never acknowledges (the tool's mode): the queue
// would grow without end.
TEST_F(QueueTest, NoAcknowledgeSessionConsumesOnDelivery) {
    consumeIn(22);
    run("enqueue orders n:int=1");
    EXPECT_EQ(seen(client_->frame()).n, 1);
    EXPECT_TRUE(sim_->waitForQueue(kQueue, {0, 0}, kWait));
    EXPECT_EQ(run("wait queue orders 0 0 1000"), std::vector<std::string>{"ok wait queue"});
}

// Bug caught: "seqs" that does not parse taken as an acknowledgement of something.
TEST_F(QueueTest, MalformedSeqsIsRefusedAndSettlesNothing) {
    consumeIn(2);
    run("enqueue orders n:int=1");
    client_->frame();
    const Request r = client_->call(MsgType::kConfirm, {{"sessid", Value::int64(sessid_)},
                                                        {"seqs", Value::bytes(std::string(1, '\x85'))}});
    EXPECT_EQ(r.type, int(MsgType::kResponseErr));
    EXPECT_EQ(findField(r.fields, "desc")->text, "Malformed acknowledgement");
    EXPECT_TRUE(sim_->waitForQueue(kQueue, {0, 1}, kWait));
}

// ---- the queue on the pair link ------------------------------------------------------------------

PairQueue sampleQueue() {
    PairQueue q;
    q.name = "orders.eu";
    q.messages.push_back({1, 0, 0, 0, 0, std::string("\x00\x01\x02", 3)});
    q.messages.push_back({7, 3, 12, 40, 1LL << 35, "frame"});
    return q;
}

// Bugs caught: a field lost or swapped on the way to the standby, a frame accepted cut short or
// with bytes after it, a hostile count or length believed.
TEST(PairQueueCodecTest, RoundTripsAndRefusesWhatIsBroken) {
    const PairQueue in = sampleQueue();
    const Bytes f = pairQueueFrame(in);
    PairMessage m;
    std::string why;
    ASSERT_TRUE(decodePairFrame(f.data(), f.size(), &m, &why)) << why;
    ASSERT_EQ(m.kind, PairKind::kQueue);
    EXPECT_EQ(m.queue.name, in.name);
    ASSERT_EQ(m.queue.messages.size(), in.messages.size());
    for (std::size_t i = 0; i < in.messages.size(); ++i) {
        const PairQueuedMessage& a = in.messages[i];
        const PairQueuedMessage& b = m.queue.messages[i];
        EXPECT_EQ(std::tie(b.serial, b.deliveries, b.connid, b.consumer, b.sequence, b.frame),
                  std::tie(a.serial, a.deliveries, a.connid, a.consumer, a.sequence, a.frame));
    }
    for (std::size_t n = 8; n + 1 < f.size(); ++n)
        EXPECT_FALSE(decodePairFrame(f.data(), n, &m, &why)) << "cut at " << n;

    struct Row {
        const char* name;
        PairQueue queue;
        const char* why;
    };
    PairQueue noName = sampleQueue();
    noName.name.clear();
    PairQueue serialZero = sampleQueue();
    serialZero.messages[0].serial = 0;
    PairQueue negative = sampleQueue();
    negative.messages[1].consumer = -1;
    for (const Row& row : {Row{"EmptyName", noName, "queue name: empty"},
                           Row{"SerialZero", serialZero, "message serial: id not positive"},
                           Row{"NegativeConsumer", negative, "message consumer: negative"}}) {
        SCOPED_TRACE(row.name);
        const Bytes bad = pairQueueFrame(row.queue);
        EXPECT_FALSE(decodePairFrame(bad.data(), bad.size(), &m, &why));
        EXPECT_EQ(why, row.why);
    }
}

}  // namespace
}  // namespace zarnsim
