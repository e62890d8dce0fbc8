// The connection notices: their wording and order for the statuses the exception listener gets,
// each line whole with its time stamp, and nothing at all without -notices.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "monconn.hpp"
#include "notices.hpp"
#include "zarn/zarn.h"

namespace {

class ToolNoticesTest : public testing::Test {
  protected:
    void SetUp() override { notices_Reset(); }
    void TearDown() override { notices_Reset(); }

    // What the listener writes for the statuses, one after the other, with the time stamps
    // checked and replaced by "<time>". Handle 0 names no connection: its URL is "?".
    static std::string noticesFor(const std::vector<zarn_status>& statuses) {
        testing::internal::CaptureStderr();
        for (zarn_status s : statuses) notices_ConnectionEvent(0, s);
        const std::string text = testing::internal::GetCapturedStderr();
        static const std::regex kTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )", std::regex::multiline);
        return std::regex_replace(text, kTime, "<time> ");
    }
};

TEST_F(ToolNoticesTest, NothingWithoutNotices) {
    EXPECT_EQ(noticesFor({ZARN_SERVER_DISCONNECTED, ZARN_SERVER_RECONNECTING, ZARN_SERVER_RECONNECTED,
                          ZARN_SERVER_NOT_CONNECTED}),
              "");
    EXPECT_EQ(zarn_GetExceptionOnFTEvents(), ZARN_FALSE);
}

// Bugs caught: the library not asked for its fault-tolerance statuses (no notice would ever
// come), a status given the wrong words, a loss without "server lost" before "given up".
TEST_F(ToolNoticesTest, EachStatusHasItsLine) {
    notices_Enable();
    EXPECT_EQ(zarn_GetExceptionOnFTEvents(), ZARN_TRUE);
    EXPECT_EQ(noticesFor({ZARN_SERVER_DISCONNECTED, ZARN_SERVER_RECONNECTING, ZARN_SERVER_RECONNECTING,
                          ZARN_SERVER_RECONNECTED}),
              "<time> server lost\n<time> reconnecting to ?\n<time> reconnecting to ?\n<time> reconnected to ?\n");
    // A single server: the loss reaches the listener as its final status alone.
    EXPECT_EQ(noticesFor({ZARN_SERVER_NOT_CONNECTED}), "<time> server lost\n<time> given up\n");
}

TEST_F(ToolNoticesTest, GivingUpAfterReconnectingSaysLostOnce) {
    notices_Enable();
    EXPECT_EQ(noticesFor({ZARN_SERVER_DISCONNECTED, ZARN_SERVER_RECONNECTING, ZARN_SERVER_NOT_CONNECTED}),
              "<time> server lost\n<time> reconnecting to ?\n<time> given up\n");
}

// Bugs caught: the listener ending the tool on a status of a reconnection under way.
TEST_F(ToolNoticesTest, ListenerGoesOnDuringReconnection) {
    notices_Enable();
    testing::internal::CaptureStdout();
    for (zarn_status s : {ZARN_SERVER_DISCONNECTED, ZARN_SERVER_RECONNECTING, ZARN_SERVER_RECONNECTED})
        zarnMonitorTool_ConnectionLost(0, s, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ToolNoticesTest, FinalLossStillEndsTheToolAfterItsNotice) {
    notices_Enable();
    EXPECT_EXIT(zarnMonitorTool_ConnectionLost(0, ZARN_SERVER_NOT_CONNECTED, nullptr), testing::ExitedWithCode(255),
                "server lost\n.*given up\n");
}

struct ComposeRow {
    const char* name;
    std::size_t size;
    const char* what;
    const char* url;
    std::string line;
};

// Bugs caught: a line without its end or its time, a long URL written past the buffer.
TEST(ToolNoticeLineTest, ComposesOneWholeLine) {
    const std::string longUrl(3000, 'u');
    const std::vector<ComposeRow> rows = {
        {"WithUrl", 2048, "connected to", "tcp://a:7222", "1970-01-01T00:00:01.500Z connected to tcp://a:7222\n"},
        {"WithoutUrl", 2048, "server lost", nullptr, "1970-01-01T00:00:01.500Z server lost\n"},
        {"CutToTheBuffer", 40, "reconnecting to", longUrl.c_str(),
         "1970-01-01T00:00:01.500Z reconnecting t\n"},
    };
    for (const ComposeRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<char> buffer(row.size, '#');
        const std::size_t n = notices_Compose(buffer.data(), buffer.size(), 1500, row.what, row.url);
        EXPECT_EQ(std::string(buffer.data(), n), row.line);
        EXPECT_LE(n, row.size);
    }
}

}  // namespace
