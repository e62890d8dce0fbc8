// Test support for sessions, consumers and dispatch: a scripted server on 127.0.0.1 that logs a
// client in, answers every request as a test tells it and records what it received, and a fixture
// that holds a logged-in connection to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conn.hpp"
#include "msg.hpp"
#include "msgcons.hpp"
#include "netloop.hpp"
#include "protocol.hpp"
#include "sess.hpp"
#include "zarn/zarn.h"
#include "zarn_test.hpp"
#include "zarnid.hpp"

namespace sesstest {

using zarnsim::Field;
using zarnsim::Fields;
using zarnsim::Request;
using zarnsim::Value;

// Every wait of these tests is bounded by this.
inline constexpr std::chrono::seconds kWait{10};

// How the server answers one request.
struct Answer {
    enum class Kind { kOk, kError, kNone } kind = Kind::kOk;
    Fields fields;            // of the OK reply
    std::int32_t err = 1;     // of the error reply
    std::string desc;

    static Answer ok(Fields f = {}) { return Answer{Kind::kOk, std::move(f), 0, {}}; }
    static Answer error(std::int32_t code, std::string text) { return Answer{Kind::kError, {}, code, std::move(text)}; }
    static Answer none() { return Answer{Kind::kNone, {}, 0, {}}; }
};

// The server: answers the login, session and consumer requests with fresh ids unless a test
// scripts the answer for a request type; records every decoded frame.
class ScriptedServer : private zarnsim::FrameHandler {
public:
    ScriptedServer() : loop_(*this, zarnsim::HandshakeOptions{}) {}
    ~ScriptedServer() override { loop_.stop(); }

    int start() {
        std::string error;
        return loop_.start(0, &error);
    }

    // The answer for every later request of `type` (until changed).
    void script(int type, std::function<Answer(const Request&)> answer) {
        std::scoped_lock lk(lock_);
        scripts_[type] = std::move(answer);
    }

    std::vector<Request> received(int type) const {
        std::scoped_lock lk(lock_);
        std::vector<Request> out;
        for (const auto& r : requests_)
            if (r.type == type) out.push_back(r);
        return out;
    }

    // Waits until at least n frames of `type` were received.
    bool waitFor(int type, size_t n) const {
        std::unique_lock lk(lock_);
        return cv_.wait_for(lk, kWait, [&] {
            size_t count = 0;
            for (const auto& r : requests_) count += r.type == type ? 1 : 0;
            return count >= n;
        });
    }

    int port() const { return loop_.port(); }

private:
    void onOpened(zarnsim::NetLoop&, zarnsim::Client&) override {}
    void onClosed(zarnsim::NetLoop&, zarnsim::Client&) override {}

    void onFrame(zarnsim::NetLoop& loop, zarnsim::Client& client, const std::uint8_t* frame, std::size_t size) override {
        Request request;
        std::string error;
        if (!zarnsim::decodeRequest(frame, size, &request, &error)) return;
        std::function<Answer(const Request&)> script;
        {
            std::scoped_lock lk(lock_);
            requests_.push_back(request);
            if (auto it = scripts_.find(request.type); it != scripts_.end()) script = it->second;
        }
        cv_.notify_all();
        if (request.requestId <= 0) return;  // one-way messages get no answer
        Answer answer = script ? script(request) : defaultAnswer(request);
        if (answer.kind == Answer::Kind::kNone) return;
        if (answer.kind == Answer::Kind::kError) {
            Fields f{{"err", Value::int32(answer.err)}, {"desc", Value::string(answer.desc)}};
            loop.send(client, zarnsim::controlFrame(11, request.requestId, f));
            return;
        }
        if (answer.fields.empty()) {
            loop.send(client, zarnsim::bareControlFrame(10, request.requestId));
        } else {
            loop.send(client, zarnsim::controlFrame(10, request.requestId, answer.fields));
        }
    }

    Answer defaultAnswer(const Request& request) {
        switch (request.type) {
            case 12:
                return Answer::ok({{"version", Value::string("10.1.0")},
                                   {"major", Value::shortInt(10)},
                                   {"minor", Value::shortInt(1)},
                                   {"update", Value::shortInt(0)},
                                   {"conid", Value::int64(77)}});
            case 16: {
                const std::int64_t id = nextSession_++;
                return Answer::ok({{"sessid", Value::int64(id)}, {"msgid", Value::string("S" + std::to_string(id))}});
            }
            case 21:
                return Answer::ok({{"consid", Value::int64(nextConsumer_++)}});
            default:
                return Answer::ok();
        }
    }

    zarnsim::NetLoop loop_;
    mutable std::mutex lock_;
    mutable std::condition_variable cv_;
    std::vector<Request> requests_;
    std::map<int, std::function<Answer(const Request&)>> scripts_;
    std::int64_t nextSession_ = 100;    // loop thread only
    std::int64_t nextConsumer_ = 500;   // loop thread only
};

// The calling thread's error text without its time prefix.
inline std::string lastErrorText() {
    const char* text = nullptr;
    if (zarnErrorContext_GetLastErrorString(0, &text) != ZARN_OK || text == nullptr) return {};
    const char* sep = std::strstr(text, ": ");
    return sep != nullptr ? std::string(sep + 2) : std::string(text);
}

inline const Value* field(const Request& r, const char* name) {
    return zarnsim::findField(r.fields, name);
}

// A connection logged in to a ScriptedServer; closed at the end.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_ZARN_OK(zarnErrorContext_Create(&errorContext_));
        ASSERT_GT(server_.start(), 0);
        const std::string url = "tcp://127.0.0.1:" + std::to_string(server_.port());
        ASSERT_ZARN_OK(zarnConnection_Create(&conn_, url.c_str(), nullptr, "admin", nullptr));
    }

    void TearDown() override {
        if (conn_ != 0) EXPECT_ZARN_OK(zarnConnection_Close(conn_));
        if (errorContext_ != 0) zarnErrorContext_Close(errorContext_);
    }

    zarnSession newSession(zarnAcknowledgeMode mode = ZARN_NO_ACKNOWLEDGE) {
        zarnSession s = 0;
        EXPECT_ZARN_OK(zarnConnection_CreateSession(conn_, &s, ZARN_FALSE, mode));
        return s;
    }

    // A consumer on a new topic (the topic handle is destroyed at once: the consumer keeps it).
    zarnMsgConsumer newConsumer(zarnSession s, const char* topicName, const char* selector = nullptr) {
        zarnTopic topic = 0;
        EXPECT_ZARN_OK(zarnTopic_Create(&topic, topicName));
        zarnMsgConsumer c = 0;
        EXPECT_ZARN_OK(zarnSession_CreateConsumer(s, &c, topic, selector, ZARN_FALSE));
        zarnTopic_Destroy(topic);
        return c;
    }

public:
    static qen::ObjectRef<qen::Session> sessionOf(zarnSession s) {
        qen::ObjectRef<qen::Session> ref;
        qen::ObjectRef<qen::Session>::acquire(s, qen::kSessionKind, false, &ref);
        return ref;
    }

    static qen::ObjectRef<qen::MsgConsumer> consumerOf(zarnMsgConsumer c) {
        qen::ObjectRef<qen::MsgConsumer> ref;
        qen::ObjectRef<qen::MsgConsumer>::acquire(c, qen::kConsumerKind, false, &ref);
        return ref;
    }

protected:
    zarnErrorContext errorContext_ = 0;
    ScriptedServer server_;
    zarnConnection conn_ = 0;
};

}  // namespace sesstest
