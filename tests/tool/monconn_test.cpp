// The login step and the connection exception listener of the tool, against the simulator
// program started as a child on a free port.
#include "monconn.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "sim_process.hpp"
#include "tmonitor.hpp"

namespace {

bool allZero(const char* buffer, size_t size) {
    return std::all_of(buffer, buffer + size, [](char c) { return c == '\0'; });
}

using tooltest::SimulatorProcess;

// A port on 127.0.0.1 that nobody listens on (bound, then released).
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Resets the tool's topic table to the given (name, selector) pairs.
void setTopics(std::initializer_list<std::pair<const char*, const char*>> topicList) {
    topicCount = 0;
    for (auto& [name, selector] : topicList) {
        topicNames[topicCount] = const_cast<char*>(name);
        selectors[topicCount] = const_cast<char*>(selector);
        ++topicCount;
    }
    topicNames[topicCount] = nullptr;
}

class ToolConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(sim_.port(), 0) << "the simulator program did not start";
        connection = 0;
        session = 0;
    }
    void TearDown() override {
        if (connection != 0) zarnConnection_Close(connection);
        connection = 0;
        session = 0;
        topicCount = 0;
    }
    SimulatorProcess sim_;
};

// Catches: a prefix added twice or not at all, selectors not reported, or the start missing.
TEST_F(ToolConnectTest, SubscribesEveryTopicAndReportsIt) {
    setTopics({{"connection.*", "severity > 1"}, {"$sys.monitor.nothing", nullptr}, {"$sys.monitor", nullptr}});
    testing::internal::CaptureStdout();
    const zarn_status status = zarnMonitorTool_Connect(sim_.url().c_str(), "admin", "");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, ZARN_OK) << out;
    EXPECT_EQ(out,
              "Created monitor on $sys.monitor.connection.* with selector [severity > 1]\n"
              "Created monitor on $sys.monitor.nothing\n"
              "Created monitor on $sys.monitor.$sys.monitor\n"
              "\n");
    EXPECT_NE(connection, 0u);
    for (int i = 0; i < 3; ++i) {
        zarn_long id = 0;
        EXPECT_EQ(zarnMsgConsumer_GetId(subscribers[i], &id), ZARN_OK);
        EXPECT_GT(id, 0);
    }
    zarnAcknowledgeMode mode = ZARN_AUTO_ACKNOWLEDGE;
    EXPECT_EQ(zarnSession_GetAcknowledgeMode(session, &mode), ZARN_OK);
    EXPECT_EQ(mode, ZARN_NO_ACKNOWLEDGE);
}

// Catches: a topic after an empty slot subscribed, or an empty slot subscribed as the prefix.
TEST_F(ToolConnectTest, StopsAtEmptyTopicName) {
    setTopics({{"nothing.a", nullptr}, {"", nullptr}, {"nothing.b", nullptr}});
    testing::internal::CaptureStdout();
    EXPECT_EQ(zarnMonitorTool_Connect(sim_.url().c_str(), nullptr, nullptr), ZARN_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Created monitor on $sys.monitor.nothing.a\n\n");
}

// Catches: a bad selector reported as a generic failure or without its reason, or the connection
// kept open.
TEST_F(ToolConnectTest, InvalidSelectorIsReportedAndConnectionClosed) {
    setTopics({{"nothing.a", nullptr}, {"nothing.b", "x = NULL"}});
    testing::internal::CaptureStdout();
    const zarn_status status = zarnMonitorTool_Connect(sim_.url().c_str(), "admin", nullptr);
    EXPECT_EQ(status, ZARN_INVALID_SELECTOR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Created monitor on $sys.monitor.nothing.a\n"
              "Error: failed to create subscriber to topic '$sys.monitor.nothing.b', invalid selector \"x = NULL\"\n"
              "Reason: Invalid comparison operation\n");
    EXPECT_EQ(connection, 0u);
}

struct FailureRow {
    const char* name;
    const char* command;  // simulator control command that makes the step fail
    zarn_status status;
    const char* message;  // "%s" stands for the URL
};

// Test logs name the row, not its bytes.
void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.name;
}

class ToolFailureTest : public ToolConnectTest, public ::testing::WithParamInterface<FailureRow> {};

// Catches: a failure reported with the wrong words, or the connection left open after it.
TEST_P(ToolFailureTest, PrintsMessageAndClosesConnection) {
    const FailureRow& row = GetParam();
    ASSERT_TRUE(sim_.command(row.command));
    setTopics({{"nothing", nullptr}});
    testing::internal::CaptureStdout();
    const zarn_status status = zarnMonitorTool_Connect(sim_.url().c_str(), "admin", nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status);
    std::string expected = row.message;
    if (const auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, sim_.url());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(connection, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ToolFailureTest,
    ::testing::Values(
        FailureRow{"Authentication", "refuse-login 6 desc=denied", ZARN_SECURITY_EXCEPTION,
                   "Failed connect to '%s': authentication failed\n"},
        FailureRow{"ServerLimit", "refuse-login 21 desc=full", ZARN_SERVER_LIMIT,
                   "Failed connect to '%s': server resources not available\n"},
        FailureRow{"Standby", "standby on", ZARN_ILLEGAL_STATE,
                   "Failed connect to '%s': server is in standby state\n"},
        FailureRow{"Session", "fail _INIT_SESSION_ 21 desc=full", ZARN_SERVER_LIMIT,
                   "Connect failed: can not create session, error=21\n"},
        FailureRow{"Consumer", "fail _INIT_CONSUMER_ 3 desc=no", ZARN_INVALID_DESTINATION,
                   "Error: failed to create subscriber to topic '$sys.monitor.nothing', error=Invalid destination\n"},
        FailureRow{"Start", "fail _START_CONNECTION_ 21 desc=full", ZARN_SERVER_LIMIT,
                   "Created monitor on $sys.monitor.nothing\n\nError: failed to start connection, "
                   "error=Server limit\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: passwords left in memory after a failed login, or the wrong URL in the message.
TEST(ToolLoginTest, FailedLoginWipesPasswordsAndNamesUrl) {
    const std::string url = "tcp://127.0.0.1:" + std::to_string(closedPort());
    std::strcpy(userPassword, "user-secret");
    std::strcpy(sslPassword, "key-secret");
    setTopics({{"nothing", nullptr}});
    testing::internal::CaptureStdout();
    const zarn_status status = zarnMonitorTool_Connect(url.c_str(), nullptr, userPassword);
    const std::string out = testing::internal::GetCapturedStdout();
    // A refusing server is tried and given up with "not connected", which has no words of its own.
    EXPECT_EQ(status, ZARN_SERVER_NOT_CONNECTED);
    EXPECT_EQ(out, "Failed connect to '" + url + "': error=11, message=Server not connected\n");
    EXPECT_TRUE(allZero(userPassword, sizeof userPassword));
    EXPECT_TRUE(allZero(sslPassword, sizeof sslPassword));
    EXPECT_EQ(connection, 0u);
    topicCount = 0;
}

TEST(ToolConnectionLostTest, ReconnectedIsIgnored) {
    testing::internal::CaptureStdout();
    zarnMonitorTool_ConnectionLost(0, ZARN_SERVER_RECONNECTED, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ToolConnectionLostTest, OtherReasonEndsProcessWith255) {
    EXPECT_EXIT(zarnMonitorTool_ConnectionLost(0, ZARN_SERVER_NOT_CONNECTED, nullptr), testing::ExitedWithCode(255),
                "");
}

}  // namespace
