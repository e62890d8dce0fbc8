// Test support for sessions, consumers and dispatch: the scripted server of tests/support, which
// logs a client in, answers every request (with fresh session and consumer ids unless a test
// scripts the answer for a request type) and records what it received, and a fixture that holds a
// logged-in connection to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "conn.hpp"
#include "msg.hpp"
#include "msgcons.hpp"
#include "scripted_server.hpp"
#include "sess.hpp"
#include "timeouts.hpp"
#include "zarn/zarn.h"
#include "zarn_test.hpp"
#include "zarnid.hpp"

namespace sesstest {

using zarntest::Answer;
using zarntest::Field;
using zarntest::Fields;
using zarntest::Request;
using zarntest::ScriptedServer;
using zarntest::Value;

// Every wait of these tests is bounded by this.
inline const std::chrono::milliseconds kWait = zarntest::waitBound();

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
        ASSERT_GT(server_.start(), 0) << server_.error();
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
