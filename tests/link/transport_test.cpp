// The generic link drives its transport only through the link's transport table (a recording
// table stands in for TCP), the table a URL's protocol chooses, and the pure frame-header parse.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecinit.hpp"
#include "linkssl.hpp"
#include "linktcp.hpp"
#include "msg.hpp"
#include "qenlink.hpp"
#include "qenstrm.hpp"
#include "qenurl.hpp"
#include "zarn.hpp"
#include "zarn/errctx.h"
#include "zarn_test.hpp"

namespace qen {
namespace {

// Tests the transport side of ClientLink without a network. FrameHeaderTest feeds eight-byte rows
// to parseFrameHeader and checks the length, magic, ping and size-limit results.
// LinkTransportChoiceTest checks which transport table _zarnClientLink_create picks for each URL
// protocol. LinkTransportTest builds a link over kRecordingTransport, whose entries push a Call
// into the Recorder that gRecorder points at during the test. It then checks the exact calls each
// public link operation makes, their arguments, and the status that comes back.
void openLibrary() {
    _zarnCodec_registerLibraryHooks();
    ASSERT_ZARN_OK(_zarn_Allocate());
    zarnErrorContext ctx = 0;
    zarnErrorContext_Create(&ctx);
}

// Reads the last error's stack trace for context handle 0 and turns a null pointer into an empty
// string, so callers can search and print it without a null check.
std::string lastErrorChain() {
    const char* chain = nullptr;
    zarnErrorContext_GetLastErrorStackTrace(0, &chain);
    return chain != nullptr ? chain : "";
}

// ---- frame header ---------------------------------------------------------------------------------

struct HeaderRow {
    const char* name;
    // Bytes 0-3 hold the length, big-endian as the LengthIsBigEndian row shows: {1,2,3,4} gives
    // 0x01020304. Bytes 4-7 hold the magic.
    std::uint8_t bytes[8];
    zarn_uint length;
    bool magicOk;
    // In these rows a length of 8 or less is a ping, and 9 is the smallest message.
    bool ping;
    // Set only when the length exceeds the limit: {4,0,0,0} gives 0x04000000 and passes, while
    // {4,0,0,1} gives 0x04000001 and is too large.
    bool tooLarge;
};

class FrameHeaderTest : public ::testing::TestWithParam<HeaderRow> {};

TEST_P(FrameHeaderTest, ParsesLengthMagicAndKind) {
    const HeaderRow& row = GetParam();
    // The magic is reported separately, so a header with a bad magic still yields its length, as
    // the rows of length 256 show.
    const FrameHeader h = parseFrameHeader(row.bytes);
    EXPECT_EQ(h.length, row.length);
    EXPECT_EQ(h.magicOk, row.magicOk);
    EXPECT_EQ(h.ping(), row.ping);
    EXPECT_EQ(h.tooLarge(), row.tooLarge);
}

// Limit: kLinkMaxFrameSize, 64 MiB (0x04000000).
INSTANTIATE_TEST_SUITE_P(
    Rows, FrameHeaderTest,
    ::testing::Values(
        HeaderRow{"PingOfHeaderAlone", {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA}, 8, true, true, false},
        HeaderRow{"LengthBelowHeaderIsPing", {0, 0, 0, 0, 0x99, 0x55, 0xEE, 0xAA}, 0, true, true, false},
        HeaderRow{"SmallestMessage", {0, 0, 0, 9, 0x99, 0x55, 0xEE, 0xAA}, 9, true, false, false},
        HeaderRow{"LengthIsBigEndian", {1, 2, 3, 4, 0x99, 0x55, 0xEE, 0xAA}, 0x01020304u, true, false, false},
        HeaderRow{"LengthAtLimit", {4, 0, 0, 0, 0x99, 0x55, 0xEE, 0xAA}, 0x04000000u, true, false, false},
        HeaderRow{"LengthJustOverLimit", {4, 0, 0, 1, 0x99, 0x55, 0xEE, 0xAA}, 0x04000001u, true, false, true},
        HeaderRow{"HighBitLengthStaysUnsigned", {0xFF, 0xFF, 0xFF, 0xFF, 0x99, 0x55, 0xEE, 0xAA}, 0xFFFFFFFFu,
                  true, false, true},
        HeaderRow{"MagicLastByteWrong", {0, 0, 1, 0, 0x99, 0x55, 0xEE, 0xAB}, 256, false, false, false},
        HeaderRow{"MagicLittleEndian", {0, 0, 1, 0, 0xAA, 0xEE, 0x55, 0x99}, 256, false, false, false},
        HeaderRow{"HandshakeMagicIsNoFrame", {0, 0, 0, 12, 0x77, 0x99, 0xAA, 0xDD}, 12, false, false, false}),
    [](const ::testing::TestParamInfo<HeaderRow>& info) { return std::string(info.param.name); });

// ---- the table a protocol chooses ------------------------------------------------------------------

TEST(LinkTransportChoiceTest, ProtocolChoosesTableOnce) {
    openLibrary();
    struct Row {
        const char* name;
        const char* url;
        zarn_status status;
        const LinkTransportOps* transport;
    };
    const Row rows[] = {
        {"tcp", "tcp://127.0.0.1:7222", ZARN_OK, &kLinkTcpTransport},
        {"tcp2", "tcp2://127.0.0.1:7222", ZARN_OK, &kLinkTcpTransport},
        {"ssl", "ssl://127.0.0.1:7243", ZARN_OK, &kLinkSslTransport},
        {"http", "http://127.0.0.1:7222", ZARN_INVALID_PROTOCOL, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        URL* url = nullptr;
        ASSERT_ZARN_OK(_zarnURL_parse(&url, row.url));
        ClientLink* link = nullptr;
        EXPECT_EQ(_zarnClientLink_create(nullptr, url, &link), row.status);
        _zarnURL_destroy(url);
        // A failing row needs no destroy, because no link was handed out.
        if (row.transport == nullptr) {
            EXPECT_EQ(link, nullptr);
            EXPECT_NE(lastErrorChain().find("_zarnClientLink_create"), std::string::npos) << lastErrorChain();
            continue;
        }
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->transport, row.transport);
        EXPECT_NE(link->proto.tcp, nullptr);  // TLS rides on the TCP part
        EXPECT_ZARN_OK(_zarnClientLink_destroy(link));
    }
}

// ---- the generic link drives its table --------------------------------------------------------------

// What one call into the transport carried.
struct Call {
    std::string op;
    zarn_int resend = -1;
    int reconnect = -1;  // zarn_bool, -1 when not handed down
    zarn_int seconds = -1;
    const void* arg = nullptr;  // the message, stream or URL handed down
    // The defaulted comparison lets whole call lists be compared field by field with EXPECT_EQ.
    bool operator==(const Call&) const = default;
};

// gtest finds this by argument-dependent lookup and uses it to print Calls in failure messages.
void PrintTo(const Call& c, std::ostream* os) {
    *os << c.op << "(resend " << c.resend << ", reconnect " << c.reconnect << ", seconds " << c.seconds
        << ", arg " << c.arg << ")";
}

// The transport under test's calls. Function-pointer entries cannot capture, so the running test
// installs its recorder here.
struct Recorder {
    std::vector<Call> calls;
    // Only the create entry returns this, so a failing create can be tested apart from the other
    // entries.
    zarn_status createResult = ZARN_OK;
    // Every entry that goes through record() returns this status.
    zarn_status result = ZARN_OK;
    // The last entry answers with this value, which decides _zarnClientLink_isClosed for a closed
    // link in ClosedLinkIsNotFinalWhileTransportReconnects.
    bool reconnecting = false;
};
// Set in SetUp and cleared in TearDown.
Recorder* gRecorder = nullptr;

// Appends the call and returns the recorder's result, so each entry passes its status straight
// back to the link.
zarn_status record(Call c) {
    gRecorder->calls.push_back(std::move(c));
    return gRecorder->result;
}

// The entries follow the table's order. freeParts returns nothing and create has its own result;
// the rest go through record(). Fields an entry does not receive stay at -1 or null.
const LinkTransportOps kRecordingTransport{
    [](ClientLink*) {
        gRecorder->calls.push_back({"create"});
        return gRecorder->createResult;
    },
    [](ClientLink*) { gRecorder->calls.push_back({"freeParts"}); },
    [](ClientLink*) { return record({"destroy"}); },
    [](ClientLink*) { return record({"connect"}); },
    [](ClientLink*, URL* url) { return record({"reconnect", -1, -1, -1, url}); },
    [](ClientLink*) { return record({"disconnect"}); },
    [](ClientLink*) { return record({"closeSocket"}); },
    [](ClientLink*) { return record({"start"}); },
    [](ClientLink*, Msg* message, Stream* stream, zarn_int resend, zarn_bool reconnect) {
        // Send gets either a message or a stream; the message is recorded as arg when present,
        // otherwise the stream.
        const void* arg = message != nullptr ? static_cast<const void*>(message) : stream;
        return record({"send", resend, reconnect, -1, arg});
    },
    [](ClientLink*, Msg* request, zarn_long, Msg** reply) {
        *reply = nullptr;
        // The reply is set to null before recording, so callers of syncSendRequest never receive
        // one from this table.
        return record({"syncSendRequest", -1, -1, -1, request});
    },
    [](ClientLink*, zarn_int seconds) { return record({"setPing", -1, -1, seconds}); },
    [](ClientLink*) { return record({"sendFlowResponse"}); },
    [](const ClientLink*) { return gRecorder->reconnecting; },
};

class LinkTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        openLibrary();
        gRecorder = &recorder_;
        ASSERT_ZARN_OK(_zarnURL_parse(&url_, "tcp://127.0.0.1:7222"));
        // Builds the link over the recording table instead of the one the URL's protocol would
        // choose.
        ASSERT_ZARN_OK(_zarnClientLink_createWithTransport(nullptr, url_, &kRecordingTransport, &link_));
        ASSERT_ZARN_OK(_zarnMsg_createEx(&msg_, ZARN_FALSE));
        ASSERT_ZARN_OK(_zarnStream_create(&stream_, 64));
        // Cleared so the create call made while building the link is not counted by any test.
        recorder_.calls.clear();
    }
    void TearDown() override {
        // Null when a test has already destroyed the link itself.
        if (link_ != nullptr) _zarnClientLink_destroy(link_);
        _zarnStream_destroy(stream_);
        _zarnMsg_destroy(msg_);
        _zarnURL_destroy(url_);
        gRecorder = nullptr;
    }

  public:  // the table rows below reach them through the fixture
    Recorder recorder_;
    URL* url_ = nullptr;
    ClientLink* link_ = nullptr;
    Msg* msg_ = nullptr;
    Stream* stream_ = nullptr;
};

// Every operation reaches its own entry once, with the resend mode and reconnect flag the
// operation stands for and the caller's message, stream or URL, and returns the transport's
// status unchanged.
TEST_F(LinkTransportTest, OperationsReachTheirEntry) {
    enum class Arg { kNone, kMsg, kStream, kUrl };
    struct Row {
        const char* name;
        // Captureless lambdas reach the fixture's members through this reference, which is why
        // those members are public.
        zarn_status (*run)(LinkTransportTest& t);
        const char* op;
        // The expected resend mode and reconnect flag for send rows, or -1 where the entry takes
        // none.
        int resend;
        int reconnect;
        zarn_int seconds;
        Arg arg;
    };
    const Row rows[] = {
        {"SendBasic", [](LinkTransportTest& t) { return _zarnClientLink_sendBasic(t.link_, t.msg_, 4); }, "send",
         kResendPlain, ZARN_TRUE, -1, Arg::kMsg},
        {"SendNoReconnect", [](LinkTransportTest& t) { return _zarnClientLink_sendNoReconnect(t.link_, t.msg_, 4); },
         "send", kResendPlain, ZARN_FALSE, -1, Arg::kMsg},
        {"SendWithResend",
         [](LinkTransportTest& t) {
             return _zarnClientLink_sendWithResendEx(t.link_, t.msg_, nullptr, 0, kResendRequest);
         },
         "send", kResendRequest, ZARN_TRUE, -1, Arg::kMsg},
        {"SendReadyStream",
         [](LinkTransportTest& t) {
             return _zarnClientLink_sendEx(t.link_, nullptr, t.stream_, 0, kResendPlain, ZARN_FALSE);
         },
         "send", kResendPlain, ZARN_FALSE, -1, Arg::kStream},
        {"ResendRequestLeavesReconnectToReader",
         [](LinkTransportTest& t) {
             // With the eighth argument set, the request goes out as kResendRequest with reconnect
             // off. With it clear, as in the next row, it goes out as kResendNoRewrite with
             // reconnect on.
             return _zarnClientLink_sendRequestEx(t.link_, t.msg_, nullptr, 0, -1, nullptr, nullptr, ZARN_TRUE,
                                                  ZARN_FALSE, nullptr, nullptr, nullptr, nullptr);
         },
         "send", kResendRequest, ZARN_FALSE, -1, Arg::kMsg},
        {"PlainRequestNeverRewrites",
         [](LinkTransportTest& t) {
             return _zarnClientLink_sendRequestEx(t.link_, t.msg_, nullptr, 0, -1, nullptr, nullptr, ZARN_FALSE,
                                                  ZARN_FALSE, nullptr, nullptr, nullptr, nullptr);
         },
         "send", kResendNoRewrite, ZARN_TRUE, -1, Arg::kMsg},
        {"SyncSendRequest",
         [](LinkTransportTest& t) {
             Msg* reply = nullptr;
             return _zarnClientLink_syncSendRequest(t.link_, t.msg_, 5000, &reply);
         },
         "syncSendRequest", -1, -1, -1, Arg::kMsg},
        {"Connect", [](LinkTransportTest& t) { return _zarnClientLink_connect(t.link_); }, "connect", -1, -1, -1,
         Arg::kNone},
        {"Reconnect", [](LinkTransportTest& t) { return _zarnClientLink_reconnect(t.link_, t.url_); }, "reconnect",
         -1, -1, -1, Arg::kUrl},
        {"Disconnect", [](LinkTransportTest& t) { return _zarnClientLink_disconnect(t.link_); }, "disconnect", -1, -1,
         -1, Arg::kNone},
        {"CloseSocket", [](LinkTransportTest& t) { return _zarnClientLink_closeSocket(t.link_); }, "closeSocket", -1,
         -1, -1, Arg::kNone},
        {"Start", [](LinkTransportTest& t) { return _zarnClientLink_start(t.link_); }, "start", -1, -1, -1,
         Arg::kNone},
        {"SetPing", [](LinkTransportTest& t) { return _zarnClientLink_setPing(t.link_, 30); }, "setPing", -1, -1, 30,
         Arg::kNone},
        {"SendFlowResponse", [](LinkTransportTest& t) { return _zarnClientLink_sendFlowResponse(t.link_); },
         "sendFlowResponse", -1, -1, -1, Arg::kNone},
    };
    // Each row runs once against a succeeding transport and once against one failing with
    // ZARN_TIMEOUT.
    for (const zarn_status result : {ZARN_OK, ZARN_TIMEOUT}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (result == ZARN_OK ? " ok" : " failing"));
            recorder_.calls.clear();
            recorder_.result = result;
            link_->state = kLinkConnected;  // requests go only on a connected link
            // The expected arg is the very object the row hands to the link, compared by address.
            const void* arg = row.arg == Arg::kMsg      ? static_cast<const void*>(msg_)
                              : row.arg == Arg::kStream ? static_cast<const void*>(stream_)
                              : row.arg == Arg::kUrl    ? static_cast<const void*>(url_)
                                                        : nullptr;
            EXPECT_EQ(row.run(*this), result);
            // Exactly one call is expected, so a link that reached a second entry or retried fails
            // the row.
            const std::vector<Call> expected{{row.op, row.resend, row.reconnect, row.seconds, arg}};
            EXPECT_EQ(recorder_.calls, expected);
        }
    }
}

// The owner's destroy stops the transport at once; its parts go with the link's last use.
TEST_F(LinkTransportTest, DestroyStopsTransportThenFreesItsParts) {
    // exchange leaves link_ null so TearDown does not destroy the link a second time.
    ClientLink* link = std::exchange(link_, nullptr);
    EXPECT_ZARN_OK(_zarnClientLink_destroy(link));
    // destroy comes first and freeParts after it. With no other user of the link, both happen
    // inside this one call.
    const std::vector<Call> expected{{"destroy"}, {"freeParts"}};
    EXPECT_EQ(recorder_.calls, expected);
}

// A transport that fails half-way frees what it built; no link is handed out.
TEST_F(LinkTransportTest, FailedCreateFreesHalfBuiltParts) {
    // Only create fails; the expected list shows the link then calls freeParts and nothing else.
    recorder_.createResult = ZARN_NO_MEMORY;
    ClientLink* link = nullptr;
    EXPECT_EQ(_zarnClientLink_createWithTransport(nullptr, url_, &kRecordingTransport, &link), ZARN_NO_MEMORY);
    EXPECT_EQ(link, nullptr);
    const std::vector<Call> expected{{"create"}, {"freeParts"}};
    EXPECT_EQ(recorder_.calls, expected);
}

TEST_F(LinkTransportTest, ClosedLinkIsNotFinalWhileTransportReconnects) {
    struct Row {
        const char* name;
        zarn_int state;
        bool reconnecting;
        zarn_bool closed;
    };
    // A closed link counts as closed only while the transport is not reconnecting; the connected
    // row is not closed either way.
    const Row rows[] = {{"ClosedIdle", kLinkClosed, false, ZARN_TRUE},
                        {"ClosedReconnecting", kLinkClosed, true, ZARN_FALSE},
                        {"Connected", kLinkConnected, false, ZARN_FALSE}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        link_->state = row.state;
        recorder_.reconnecting = row.reconnecting;
        // Starts from the opposite of the expected answer, so the check proves the call wrote it.
        zarn_bool closed = row.closed == ZARN_TRUE ? ZARN_FALSE : ZARN_TRUE;
        EXPECT_ZARN_OK(_zarnClientLink_isClosed(link_, &closed));
        EXPECT_EQ(closed, row.closed);
    }
}

}  // namespace
}  // namespace qen
