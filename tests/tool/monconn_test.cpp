// The login step and the connection exception listener of the tool.
#include "monconn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tmonitor.hpp"

namespace {

bool allZero(const char* buffer, size_t size) {
    return std::all_of(buffer, buffer + size, [](char c) { return c == '\0'; });
}

// Until the connection layer exists the login reports so, with the default URL, and the
// passwords are gone afterwards whatever the result.
TEST(ToolConnectTest, FailedLoginWipesPasswordsAndReportsUrl) {
    std::strcpy(userPassword, "user-secret");
    std::strcpy(sslPassword, "key-secret");
    testing::internal::CaptureStdout();
    const zarn_status status = zarnMonitorTool_Connect(nullptr, nullptr, userPassword);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, ZARN_NOT_IMPLEMENTED);
    EXPECT_EQ(out, "Failed connect to 'tcp://localhost:7222': error=255, message=Not implemented\n");
    EXPECT_TRUE(allZero(userPassword, sizeof userPassword));
    EXPECT_TRUE(allZero(sslPassword, sizeof sslPassword));
    EXPECT_EQ(connection, 0u);
}

TEST(ToolConnectTest, FailedLoginNamesGivenUrl) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(zarnMonitorTool_Connect("ssl://h1:7243", "bob", ""), ZARN_NOT_IMPLEMENTED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed connect to 'ssl://h1:7243': error=255, message=Not implemented\n");
}

TEST(ToolConnectionLostTest, ReconnectedIsIgnored) {
    testing::internal::CaptureStdout();
    zarnMonitorTool_ConnectionLost(0, ZARN_SERVER_RECONNECTED, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ToolConnectionLostTest, OtherReasonEndsProcessWith255) {
    EXPECT_EXIT(zarnMonitorTool_ConnectionLost(0, ZARN_SERVER_NOT_CONNECTED, nullptr),
                testing::ExitedWithCode(255), "");
}

}  // namespace
