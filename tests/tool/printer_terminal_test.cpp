// The text printer writing to a terminal: whatever came from the server (topic, server name,
// property names and values, the short connection line, the embedded message) is printed with
// its control characters escaped, while the layout stays the same; the multi-line body of an
// embedded text message keeps its lines. The printer thread's output goes to a temporary file
// that the printer is told is a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "timeouts.hpp"
#include "tmonitor.hpp"
#include "trace.hpp"
#include "zarn/zarn.h"
#include "zarn_test.hpp"

namespace {

const zarn_long kPrintTimeoutMs = zarntest::scaled(std::chrono::seconds(30)).count();

class TerminalPrinterFixture : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (out_ != nullptr) return;
        ASSERT_ZARN_OK(zarn_Open());
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        setMonitorOutput(out_);
        setMonitorTerminal(true);
        if (qen::_qenTrace_AddLogTarget("CONSOLE", out_, 256) != ZARN_OK)
            ASSERT_ZARN_OK(qen::_qenTrace_RedirectLogTarget("CONSOLE", out_, nullptr));
        ASSERT_TRUE(startPrinter());
    }

    void SetUp() override {
        shortConnection = ZARN_FALSE;
        std::fflush(out_);
        ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
        std::rewind(out_);
    }

    // Hands the event to the listener and returns what the printer wrote, header time removed.
    static std::string print(zarnMsg event) {
        onMonitorMsg(0, event, nullptr);
        EXPECT_TRUE(waitPrinterIdle(kPrintTimeoutMs));
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
        std::fseek(out_, 0, SEEK_END);
        static const std::regex kTime(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[)", std::regex::multiline);
        return std::regex_replace(text, kTime, "[");
    }

    static FILE* out_;
};

FILE* TerminalPrinterFixture::out_ = nullptr;

zarnMsg received(zarnMsg built) {
    const void* bytes = nullptr;
    zarn_int size = 0;
    zarnMsg copy = nullptr;
    EXPECT_ZARN_OK(zarnMsg_GetAsBytes(built, &bytes, &size));
    EXPECT_ZARN_OK(zarnMsg_CreateFromBytes(&copy, bytes));
    zarnMsg_Destroy(built);
    return copy;
}

zarnMsg mapEvent(const char* topic, const std::function<void(zarnMsg)>& fill) {
    zarnMapMsg msg = nullptr;
    EXPECT_ZARN_OK(zarnMapMsg_Create(&msg));
    zarnTopic t = 0;
    EXPECT_ZARN_OK(zarnTopic_Create(&t, topic));
    EXPECT_ZARN_OK(zarnMsg_SetDestination(msg, t));
    zarnTopic_Destroy(t);
    fill(msg);
    return received(msg);
}

// Bugs caught: an escape sequence in a value, a name, the server or the topic reaching the
// terminal raw; the column or the quotes around values moved.
TEST_F(TerminalPrinterFixture, PropertiesHeaderAndTopicAreEscaped) {
    zarnMsg event = mapEvent("$sys.monitor.t\x1b[2J", [](zarnMsg m) {
        zarnMsg_SetStringProperty(m, "server", "s\x1b]0;x\x07");
        zarnMsg_SetStringProperty(m, "note", "a\x1b[31mred\nnext\x7f\xc2\x9b" "2J caf\xc3\xa9");
        zarnMsg_SetIntProperty(m, "bell\x07", 1);
    });
    EXPECT_EQ(print(event),
              "[s\\x1b]0;x\\x07] $sys.monitor.t\\x1b[2J\n"
              "    bell\\x07        = int:     1\n"
              "    note         = string:  'a\\x1b[31mred\\x0anext\\x7f\\u009b2J caf\xc3\xa9'\n"
              "    server       = string:  's\\x1b]0;x\\x07'\n");
}

// Bugs caught: the short connection line printing user, host or type raw.
TEST_F(TerminalPrinterFixture, ShortConnectionLineIsEscaped) {
    shortConnection = ZARN_TRUE;
    zarnMsg event = mapEvent("$sys.monitor.connection.connect", [](zarnMsg m) {
        zarnMsg_SetStringProperty(m, "conn_username", "u\x1b[1m");
        zarnMsg_SetStringProperty(m, "conn_hostname", "h\x9b");
        zarnMsg_SetStringProperty(m, "conn_type", "T\x08");
        zarnMsg_SetStringProperty(m, "server", "s1");
    });
    EXPECT_EQ(print(event),
              "[s1] $sys.monitor.connection.connect\n"
              "    Connection: [u\\x1b[1m@h\\x9b] id=0,type=T\\x08\n"
              "    server        = string:  's1'\n");
}

// Bugs caught: the embedded message printed raw, or its body's lines and tabs escaped as well.
TEST_F(TerminalPrinterFixture, EmbeddedMessageKeepsItsLinesAndLosesItsControls) {
    zarnTextMsg text = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_Create(&text));
    ASSERT_ZARN_OK(zarnTextMsg_SetText(text, "line 1\n\tline 2\x1b[5m"));
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(text, "p\x1b", "v\x1b"));
    const void* bytes = nullptr;
    zarn_int size = 0;
    ASSERT_ZARN_OK(zarnMsg_GetAsBytes(text, &bytes, &size));
    const std::vector<unsigned char> frame(static_cast<const unsigned char*>(bytes),
                                           static_cast<const unsigned char*>(bytes) + size);
    zarnMsg_Destroy(text);
    zarnMsg event = mapEvent("$sys.monitor.t", [&](zarnMsg m) {
        zarnMsg_SetStringProperty(m, "server", "s1");
        zarnMapMsg_SetBytes(m, "message_bytes", frame.data(), static_cast<zarn_uint>(frame.size()));
    });
    std::string printed = print(event);
    static const std::regex kDelivery(R"(JMSDeliveryTime=\{[^}]*\})");
    printed = std::regex_replace(printed, kDelivery, "JMSDeliveryTime={TIME}");
    EXPECT_EQ(printed,
              "[s1] $sys.monitor.t\n"
              "    server       = string:  's1'\n"
              "    TextMessage={Header={ JMSDeliveryMode={PERSISTENT} JMSPriority={4} JMSDeliveryTime={TIME}} "
              "Properties={\"p\\x1b\"={string:'v\\x1b'}} Body={string:'line 1\n\tline 2\\x1b[5m'}}\n");
}

}  // namespace
