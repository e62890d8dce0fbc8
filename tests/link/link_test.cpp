// The client link over TCP against the scripted server on 127.0.0.1 (replies written by hand, per
// test): opening handshake, socket failures, framing (pings, bad magic, truncated and oversized
// frames), the flow-response token, socket faults through the socket seam, closed-link sends, and
// the threads a link leaves behind.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecinit.hpp"
#include "linktcp.hpp"
#include "msg.hpp"
#include "msgreply.hpp"
#include "qenlink.hpp"
#include "qenurl.hpp"
#include "scripted_server.hpp"
#include "sd_sock.hpp"
#include "timeouts.hpp"
#include "trace.hpp"
#include "uinthash.hpp"
#include "zarn.hpp"
#include "zarn/errctx.h"
#include "zarn_test.hpp"

namespace qen {
namespace {

using zarntest::Bytes;
using zarntest::ScriptedServer;
using zarntest::Seen;

// Upper bound for every wait in this file: owner waits, batch-end waits and the ping wait all give
// up once it passes, so a broken link fails a test instead of hanging it.
const auto kWait = zarntest::waitBound();

// Counts this process's threads as the entries of /proc/self/task, skipping "." and "..". Gives 0
// when the directory cannot be opened, so the thread checks only mean something on a system that
// has it.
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

// Reads the last error text of error context 0 and gives "" when there is none. Tests compare only
// its tail with endsWith.
std::string lastErrorText() {
    const char* text = nullptr;
    zarnErrorContext_GetLastErrorString(0, &text);
    return text != nullptr ? text : "";
}

// The size check comes first so the subtraction can never wrap. An empty tail always matches.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Builds an 8-byte frame header: the big-endian length in bytes 0..3, the magic in 4..7. The
// length counts the header itself, so frameHeader(8) alone is a whole frame with no body (a ping),
// and frameHeader(13) needs 5 more bytes.
std::vector<std::uint8_t> frameHeader(std::uint32_t length, std::uint32_t magic = qen::kFrameMagic) {
    std::vector<std::uint8_t> f(8);
    qen::writeBE32(f.data(), length);
    qen::writeBE32(f.data() + 4, magic);
    return f;
}

// What a server has seen, as conditions to wait for.
auto openings(std::size_t n) {
    // Matches only an exact count, not "at least", so an extra opening makes the wait fail instead
    // of passing early.
    return [n](const Seen& seen) { return seen.openings.size() == n; };
}
// Exact count of frames the server has received, as with openings.
auto frames(std::size_t n) {
    return [n](const Seen& seen) { return seen.frames.size() == n; };
}

// The link's own tests write every reply by hand: the server answers nothing by itself.
const ScriptedServer::Options kRepliesByHand{.unscripted = ScriptedServer::Unscripted::kIgnore};

// The server's replies to a request frame (its id at bytes 9..12).
std::uint32_t requestIdOf(const Bytes& frame) {
    // Needs a frame of at least 13 bytes: the 8-byte header, the type byte at 8, then the id.
    return qen::readBE32(frame.data() + 9);
}
// Type-10 reply carrying only the id. The BareOk row expects the requester to receive the shared
// response_ok object for it.
Bytes bareOk(std::uint32_t id) {
    return zarnsim::bareControlFrame(10, static_cast<std::int32_t>(id));
}
// Type-11 reply with err and desc fields. The ErrorReply row expects err 27 to come back as
// ZARN_NOT_PERMITTED, with desc as the exception text.
Bytes errorReply(std::uint32_t id, std::int32_t err, const char* desc) {
    return zarnsim::controlFrame(11, static_cast<std::int32_t>(id),
                                 {{"err", zarnsim::Value::int32(err)}, {"desc", zarnsim::Value::string(desc)}});
}

// The link's owner: records what the link reports. Replies (types 10 and 11) are routed to the
// link's pending requests as the connection does it.
struct Owner {
    // Guards every field below. Each change is followed by cv.notify_all so the wait helpers
    // re-check their conditions.
    std::mutex m;
    std::condition_variable cv;
    // One entry per onDisconnected call: whether the owner closed the link, and the status
    // reported.
    std::vector<std::pair<bool, zarn_status>> disconnects;
    // Copies of each frame passed to onProcess, header included, so tests compare them with the
    // exact bytes the server sent.
    std::vector<std::vector<std::uint8_t>> delivered;
    // Frames delivered so far at each end of a reader batch.
    std::vector<std::size_t> batchEnds;
    // Set by makeLink after the link exists. onProcess and onReconnect need it to hand replies and
    // reconnections back to the link.
    ClientLink* link = nullptr;
    // retain calls minus release calls. ThreadsEndAfterDestroy expects 0 once the link is
    // destroyed.
    int retained = 0;

    // Records how many frames had been delivered when the batch ended. waitBatchEndAfter compares
    // that count, not the number of batch ends.
    static void onBatchEnd(void* obj) {
        auto* o = static_cast<Owner*>(obj);
        std::scoped_lock lock(o->m);
        o->batchEnds.push_back(o->delivered.size());
        o->cv.notify_all();
    }
    // Waits for a batch end that came after the nth delivered frame.
    bool waitBatchEndAfter(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kWait, [&] { return !batchEnds.empty() && batchEnds.back() >= n; });
    }

    // Stores closedByOwner as a bool so tests can compare pairs with make_pair(false, status).
    static void onDisconnected(void* obj, zarn_bool closedByOwner, zarn_status status) {
        auto* o = static_cast<Owner*>(obj);
        std::scoped_lock lock(o->m);
        o->disconnects.emplace_back(closedByOwner == ZARN_TRUE, status);
        o->cv.notify_all();
    }
    // Copies the frame under the lock, then routes replies outside it, so the link's response
    // handling never runs while m is held. Frames of any type other than 10 or 11 are only
    // recorded.
    static zarn_status onProcess(void* obj, zarn_ubyte* bytes, zarn_int size) {
        auto* o = static_cast<Owner*>(obj);
        {
            std::scoped_lock lock(o->m);
            o->delivered.emplace_back(bytes, bytes + size);
            o->cv.notify_all();
        }
        // A frame of 8 bytes or less has no type byte, so it counts as type 0 and is never routed.
        const zarn_int type = size > 8 ? bytes[8] : 0;
        // 13 bytes are needed before the id at bytes 9..12 can be read.
        if ((type == 10 || type == 11) && size >= 13) {
            const auto id = static_cast<zarn_int>(qen::readBE32(bytes + 9));
            // Exactly 13 bytes of type 10 is a bare OK. It is handed over as the shared
            // response_ok object, with no parse.
            if (type == 10 && size == 13) {
                return _zarnClientLink_processResponse(o->link, static_cast<Msg*>(_zarn_getZarnx().response_ok), id);
            }
            Msg* reply = nullptr;
            // A reply that fails to parse is not routed. Its status is returned to the link.
            zarn_status s = _zarnMsg_CreateFromBytes(&reply, bytes, nullptr, nullptr);
            if (s != ZARN_OK) return s;
            s = _zarnClientLink_processResponse(o->link, reply, id);
            // The parsed reply is destroyed here once processResponse has returned.
            _zarnMsg_destroy(reply);
            return s;
        }
        return ZARN_OK;
    }
    // Reconnection as the owner of a server list does it: this same link to the next server,
    // then pending requests are told of the switch.
    URL* reconnectUrl = nullptr;
    // Returns 1 only when the link reconnected and its pending requests were pushed with
    // kResponseFtSwitch. Any failure returns 0, which leaves the loss to be reported.
    static zarn_int onReconnect(void* obj) {
        auto* o = static_cast<Owner*>(obj);
        if (o->reconnectUrl == nullptr) return 0;
        if (_zarnClientLink_reconnect(o->link, o->reconnectUrl) != ZARN_OK) return 0;
        _zarnClientLink_pushRequests(o->link, kResponseFtSwitch);
        return 1;
    }
    // Text the link reports for sends on a closed link. SendOnClosedLinkGivesTerminatedText checks
    // that its error ends with it.
    static const char* terminated(void*) { return "Connection closed by user"; }
    static void retain(void* obj) {
        auto* o = static_cast<Owner*>(obj);
        std::scoped_lock lock(o->m);
        ++o->retained;
    }
    static void release(void* obj) {
        auto* o = static_cast<Owner*>(obj);
        std::scoped_lock lock(o->m);
        --o->retained;
        o->cv.notify_all();
    }

    // True once any disconnect has been recorded, false after kWait.
    bool waitDisconnect() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kWait, [&] { return !disconnects.empty(); });
    }
    // At least n frames, so frames that arrive later do not make the wait fail.
    bool waitDelivered(std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kWait, [&] { return delivered.size() >= n; });
    }
};

class LinkTest : public ::testing::Test {
  protected:
    // Every test gets the codec hooks, allocated library state and an error context on this
    // thread. Clearing local storage first lets each test read only its own failure text.
    void SetUp() override {
        _zarnCodec_registerLibraryHooks();
        ASSERT_ZARN_OK(_zarn_Allocate());
        zarnErrorContext ctx = 0;
        zarnErrorContext_Create(&ctx);
        // The context keeps the first failure's text: start each test without one.
        _zarnLocalErrorStorage_Clear();
        baselineThreads_ = threadCount();
    }
    // The link is destroyed before the server stops, so its reader ends on a live socket rather
    // than racing the server's shutdown.
    void TearDown() override {
        if (link_ != nullptr) _zarnClientLink_destroy(link_);
        link_ = nullptr;
        server_.stop();
        _zarnURL_destroy(owner_.reconnectUrl);
    }

    // Starts the scripted server with the given opening answer.
    void startServer(zarnsim::HandshakeOptions opening = {}) {
        // A port of 0 or less means the server did not start; its error() text explains why.
        port_ = server_.start(opening);
        ASSERT_GT(port_, 0) << server_.error();
    }

    std::string urlText(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

    // The handler gets every Owner callback. onEventBatchEnd is set on the struct directly, after
    // creation. The handler and URL are destroyed right after create, whatever its status.
    void makeLink(const std::string& text) {
        URL* url = nullptr;
        ASSERT_ZARN_OK(_zarnURL_parse(&url, text.c_str()));
        LinkEventHandler* h = nullptr;
        ASSERT_ZARN_OK(_zarnLinkEventHandler_create(&owner_, Owner::onDisconnected, Owner::onProcess,
                                                    Owner::onReconnect, Owner::terminated, Owner::retain,
                                                    Owner::release, &h));
        h->onEventBatchEnd = Owner::onBatchEnd;
        const zarn_status s = _zarnClientLink_create(h, url, &link_);
        _zarnLinkEventHandler_destroy(h);
        _zarnURL_destroy(url);
        ASSERT_ZARN_OK(s);
        // Set before connect so any reply the reader routes can reach the link.
        owner_.link = link_;
        // The link id is what the message trace prints, as in TracesInboundFramesAndPings.
        _zarnClientLink_setLinkId(link_, "Server-7");
    }

    // Waits for the server to see the opening before start. Until start, the test thread itself
    // may read from the link, which several tests rely on.
    void connectAndStart() {
        makeLink(urlText(port_));
        ASSERT_ZARN_OK(_zarnClientLink_connect(link_));
        ASSERT_TRUE(server_.waitUntil(openings(1)));
        ASSERT_ZARN_OK(_zarnClientLink_start(link_));
    }

    // Sends raw bytes from the server to the connected client, then optionally closes it.
    void serverSend(const Bytes& bytes, bool closeAfter = false) {
        server_.sendToClients(bytes, closeAfter ? ScriptedServer::AfterSend::kCloseAfterFlush
                                                : ScriptedServer::AfterSend::kStayOpen);
    }

    // Nothing is answered unless a test scripts it with onEveryFrame or serverSend.
    ScriptedServer server_{kRepliesByHand};
    int port_ = -1;
    Owner owner_;
    ClientLink* link_ = nullptr;
    int baselineThreads_ = 0;
};

// ---- pure rules -------------------------------------------------------------------------------------

TEST(LinkRulesTest, ParsesFrameHeader) {
    // Length bytes 00 00 01 00 give 256. The two headers differ only in the last magic byte, AA
    // versus AB.
    const std::uint8_t good[8] = {0x00, 0x00, 0x01, 0x00, 0x99, 0x55, 0xEE, 0xAA};
    const std::uint8_t bad[8] = {0x00, 0x00, 0x01, 0x00, 0x99, 0x55, 0xEE, 0xAB};
    EXPECT_EQ(parseFrameHeader(good).length, 256u);
    EXPECT_TRUE(parseFrameHeader(good).magicOk);
    EXPECT_FALSE(parseFrameHeader(bad).magicOk);
}

// Expected seconds: 500 ms rounds up to 1, 4500 ms gives 4, 0 gives the default of 2, and 1 ms
// still gives 1.
TEST(LinkRulesTest, ConnectWaitFollowsAttemptTimeout) {
    struct Row {
        const char* name;
        zarn_int attemptMs;
        zarn_int seconds;
    };
    const Row rows[] = {{"half second", 500, 1}, {"four and a half", 4500, 4}, {"none", 0, 2}, {"tiny", 1, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(connectTimeoutSeconds(row.attemptMs), row.seconds);
    }
}

TEST(LinkRulesTest, ResolvesLiteralsWithoutBrackets) {
    struct Row {
        const char* name;
        const char* host;
        zarn_status status;
        zarn_int count;
        int family;
    };
    // The brackets are stripped from a v6 literal. An unclosed bracket fails with a count of 0.
    const Row rows[] = {{"bracketed v6", "[::1]", ZARN_OK, 1, AF_INET6},
                        {"plain v6", "::1", ZARN_OK, 1, AF_INET6},
                        {"v4", "127.0.0.1", ZARN_OK, 1, AF_INET},
                        {"unclosed bracket", "[::1", ZARN_INVALID_HOSTNAME, 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SockAddr a1;
        SockAddr a2;
        // Starts at -1 so the test proves the count is written even on failure.
        zarn_int count = -1;
        EXPECT_EQ(_zarnSockAddr_GetAllByName(row.host, &a1, &a2, &count), row.status);
        EXPECT_EQ(count, row.count);
        // Only the first address's family is checked, and only when something resolved.
        if (row.count > 0) {
            EXPECT_EQ(a1.addr.ss_family, row.family);
        }
    }
}

// ---- opening ----------------------------------------------------------------------------------------

struct HandshakeRow {
    const char* name;
    std::int32_t value;
    std::int32_t version;
};

class LinkHandshakeTest : public LinkTest, public ::testing::WithParamInterface<HandshakeRow> {};

// The server closes the client unless its answer is exactly V*2/3, so a connect that succeeds
// proves the answer.
TEST_P(LinkHandshakeTest, AnswersTwoThirdsOfServerValue) {
    // Options are {version, value, -1}. The short-handshake test puts a byte count in the third
    // member.
    startServer({GetParam().version, GetParam().value, -1});
    makeLink(urlText(port_));
    ASSERT_ZARN_OK(_zarnClientLink_connect(link_));
    ASSERT_TRUE(server_.waitUntil(openings(1)));
    // The link takes its protocol version from the server's opening. Whatever the server sends,
    // the client always announces version 3, and no SSL over tcp.
    EXPECT_EQ(link_->state.load(), kLinkConnected);
    EXPECT_EQ(link_->protocolVersion, GetParam().version);
    const Seen seen = server_.seen();
    ASSERT_EQ(seen.openings.size(), 1u);
    EXPECT_FALSE(seen.openings[0].sslMode);
    EXPECT_EQ(seen.openings[0].clientVersion, 3);
}

// With V = 30000 the expected answer is 20000. The Negative and Zero rows cover the sign and the
// zero case of that computation.
INSTANTIATE_TEST_SUITE_P(Values, LinkHandshakeTest,
                         ::testing::Values(HandshakeRow{"Positive", 30000, 3}, HandshakeRow{"Negative", -5, 4},
                                           HandshakeRow{"Zero", 0, 1}),
                         [](const ::testing::TestParamInfo<HandshakeRow>& info) { return info.param.name; });

class LinkShortHandshakeTest : public LinkTest, public ::testing::WithParamInterface<int> {};

// The server sends only 0, 5 or 11 bytes of its opening. The link must fail with ZARN_MSG_EOF and
// leave no socket open (socket below 0).
TEST_P(LinkShortHandshakeTest, FailsWithMsgEof) {
    startServer({3, 30000, GetParam()});
    makeLink(urlText(port_));
    EXPECT_EQ(_zarnClientLink_connect(link_), ZARN_MSG_EOF);
    EXPECT_TRUE(endsWith(lastErrorText(), "Failed to connect to the server at " + urlText(port_)))
        << lastErrorText();
    EXPECT_NE(link_->state.load(), kLinkConnected);
    EXPECT_LT(link_->proto.tcp->socket.load(), 0);
}

// Test names become Bytes0, Bytes5 and Bytes11.
INSTANTIATE_TEST_SUITE_P(Counts, LinkShortHandshakeTest, ::testing::Values(0, 5, 11),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Bytes" + std::to_string(info.param);
                         });

TEST_F(LinkTest, ClosedPortGivesServerNotConnected) {
    // A port that was just free and is closed again.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const int port = ntohs(a.sin_port);
    makeLink(urlText(port));
    EXPECT_EQ(_zarnClientLink_connect(link_), ZARN_SERVER_NOT_CONNECTED);
    EXPECT_TRUE(endsWith(lastErrorText(), "Failed to connect to the server at " + urlText(port))) << lastErrorText();
    // Unlike the short handshake, a refused connect leaves the state exactly at kLinkNotConnected.
    EXPECT_EQ(link_->state.load(), kLinkNotConnected);
}

TEST_F(LinkTest, RefusesProtocolsWithoutLink) {
    struct Row {
        const char* name;
        const char* url;
        zarn_status status;
    };
    // Both URLs parse, but neither protocol has a link, so create fails with ZARN_INVALID_PROTOCOL
    // and leaves the out pointer null.
    const Row rows[] = {{"http", "http://127.0.0.1:7222", ZARN_INVALID_PROTOCOL},
                        {"naming", "zarnqnaming:127.0.0.1:7222", ZARN_INVALID_PROTOCOL}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        URL* url = nullptr;
        ASSERT_ZARN_OK(_zarnURL_parse(&url, row.url));
        ClientLink* link = nullptr;
        EXPECT_EQ(_zarnClientLink_create(nullptr, url, &link), row.status);
        EXPECT_EQ(link, nullptr);
        _zarnURL_destroy(url);
    }
}

// An ssl URL with no parameters set fails with ZARN_SSL_ERROR before any socket is opened, so no
// server is started.
TEST_F(LinkTest, TlsLinkWithoutParamsFailsWithoutOpeningSocket) {
    makeLink("ssl://127.0.0.1:7243");
    EXPECT_EQ(_zarnClientLink_connect(link_), ZARN_SSL_ERROR);
    EXPECT_TRUE(endsWith(lastErrorText(), "zarnSSLParams have not been set")) << lastErrorText();
    EXPECT_LT(link_->proto.tcp->socket.load(), 0);
    EXPECT_NE(link_->state.load(), kLinkConnected);
}

// ---- framing ----------------------------------------------------------------------------------------

TEST_F(LinkTest, PingFrameUpdatesActivityAndDeliversNothing) {
    startServer();
    makeLink(urlText(port_));
    ASSERT_ZARN_OK(_zarnClientLink_connect(link_));
    ASSERT_TRUE(server_.waitUntil(openings(1)));
    // Zeroed so the later greater-than-zero check proves the ping itself refreshed the activity
    // time.
    link_->lastActiveTime = 0;
    serverSend(frameHeader(8));
    // This thread is the reading one until start.
    const zarn_ubyte* bytes = reinterpret_cast<const zarn_ubyte*>(1);
    zarn_int size = -1;
    ASSERT_ZARN_OK(_zarnClientLinkTcp_readWireMsg(link_, &bytes, &size));
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_GT(link_->lastActiveTime.load(), 0);
}

TEST_F(LinkTest, SyncRequestSkipsPingsAndParsesReply) {
    startServer();
    // Each reply is a ping followed by the OK. The synchronous request reads on the calling
    // thread, since start is never called, and must skip the ping.
    server_.onEveryFrame([](const Bytes& f, std::size_t) {
        Bytes out = frameHeader(8);
        const Bytes ok = bareOk(requestIdOf(f));
        out.insert(out.end(), ok.begin(), ok.end());
        return out;
    });
    makeLink(urlText(port_));
    ASSERT_ZARN_OK(_zarnClientLink_connect(link_));
    Msg* request = nullptr;
    ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&request, 12, 4242, 4));
    Msg* reply = nullptr;
    ASSERT_ZARN_OK(_zarnClientLink_syncSendRequest(link_, request, -1, &reply));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, 10);
    // The reply's id matches the rid 4242 given when the request was created.
    EXPECT_EQ(reply->responseID, 4242);
    _zarnMsg_destroy(reply);
    _zarnMsg_destroy(request);
}

TEST_F(LinkTest, BadMagicPrintsOnceAndReportsLoss) {
    startServer();
    connectAndStart();
    ::testing::internal::CaptureStderr();
    serverSend(frameHeader(16, 0x9955EEABu));
    const bool told = owner_.waitDisconnect();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(told);
    // The exact line must appear once. Each search restarts one byte past the last match.
    const std::string line = "TcpLink Error: invalid magic in the message (url=" + urlText(port_) + ")\n";
    std::size_t count = 0;
    for (std::size_t pos = err.find(line); pos != std::string::npos; pos = err.find(line, pos + 1)) ++count;
    EXPECT_EQ(count, 1u) << err;
    std::scoped_lock lock(owner_.m);
    ASSERT_EQ(owner_.disconnects.size(), 1u);
    EXPECT_FALSE(owner_.disconnects[0].first);
    // A bad magic counts as a loss not caused by the owner, reported as ZARN_EXCEPTION, with
    // nothing delivered and the link closed.
    EXPECT_EQ(owner_.disconnects[0].second, ZARN_EXCEPTION);
    EXPECT_TRUE(owner_.delivered.empty());
    EXPECT_EQ(link_->state.load(), kLinkClosed);
}

struct BrokenFrameRow {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool closeAfter;
    zarn_status status;
};

class LinkBrokenFrameTest : public LinkTest, public ::testing::WithParamInterface<BrokenFrameRow> {};

TEST_P(LinkBrokenFrameTest, FailsCleanlyWithoutDelivery) {
    startServer();
    connectAndStart();
    ::testing::internal::CaptureStderr();
    serverSend(GetParam().bytes, GetParam().closeAfter);
    const bool told = owner_.waitDisconnect();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(told);
    std::scoped_lock lock(owner_.m);
    ASSERT_EQ(owner_.disconnects.size(), 1u);
    EXPECT_FALSE(owner_.disconnects[0].first);
    EXPECT_EQ(owner_.disconnects[0].second, GetParam().status);
    EXPECT_TRUE(owner_.delivered.empty());
    EXPECT_EQ(link_->state.load(), kLinkClosed);
}

// Header announcing `announced` bytes followed by only bodyBytes of 0x21. For example,
// partialFrame(100, 20) is 28 bytes against 100 announced.
std::vector<std::uint8_t> partialFrame(std::uint32_t announced, std::size_t bodyBytes) {
    std::vector<std::uint8_t> f = frameHeader(announced);
    // Reserved first: growing inside resize makes GCC 12 report a false -Warray-bounds.
    f.reserve(8 + bodyBytes);
    f.resize(8 + bodyBytes, 0x21);
    return f;
}

// The first three rows close the socket partway through a frame and expect
// ZARN_SERVER_NOT_CONNECTED. The last two send only a header and keep the socket open, so the
// length alone must be rejected as ZARN_CORRUPT_MSG.
INSTANTIATE_TEST_SUITE_P(
    Frames, LinkBrokenFrameTest,
    ::testing::Values(BrokenFrameRow{"CloseMidHeader", {0x00, 0x00, 0x00}, true, ZARN_SERVER_NOT_CONNECTED},
                      BrokenFrameRow{"CloseMidBody", partialFrame(100, 20), true, ZARN_SERVER_NOT_CONNECTED},
                      BrokenFrameRow{"CloseBeforeLargeBody", partialFrame(40000, 100), true,
                                     ZARN_SERVER_NOT_CONNECTED},
                      BrokenFrameRow{"TwoGibibyteLength", frameHeader(0x80000000u), false, ZARN_CORRUPT_MSG},
                      BrokenFrameRow{"JustAboveLimit", frameHeader(kLinkMaxFrameSize + 1), false, ZARN_CORRUPT_MSG}),
    [](const ::testing::TestParamInfo<BrokenFrameRow>& info) { return info.param.name; });

TEST_F(LinkTest, DeliversFramesLargerThanReadAhead) {
    startServer();
    connectAndStart();
    // A small frame, one of 100000 bytes and one of 1000001 in a single burst: the header of the
    // second comes out of the read-ahead buffer, its body straight from the socket; the third
    // grows the frame buffer several times while it arrives, and the second's bytes must not
    // show through.
    std::vector<std::uint8_t> small = frameHeader(13);
    small.insert(small.end(), {88, 0, 0, 0, 0});
    // Builds a frame `size` bytes long, header included. Byte i of the body is i*factor mod 256.
    // Byte 8 is 88, a type onProcess does not route. The factors 7 and 13 differ so leftover bytes
    // of big would show up inside huge.
    const auto patterned = [](std::uint32_t size, unsigned factor) {
        std::vector<std::uint8_t> f = frameHeader(size);
        f.resize(size);
        for (std::size_t i = 8; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * factor);
        f[8] = 88;
        return f;
    };
    const std::vector<std::uint8_t> big = patterned(100000, 7);
    const std::vector<std::uint8_t> huge = patterned(1000001, 13);
    std::vector<std::uint8_t> all = small;
    all.insert(all.end(), big.begin(), big.end());
    all.insert(all.end(), huge.begin(), huge.end());
    serverSend(all);
    // The delivered frames are compared whole, header included, against what was sent.
    ASSERT_TRUE(owner_.waitDelivered(3));
    std::scoped_lock lock(owner_.m);
    EXPECT_EQ(owner_.delivered[0], small);
    EXPECT_EQ(owner_.delivered[1], big);
    EXPECT_EQ(owner_.delivered[2], huge);
}

// A hostile server announces the largest frame and sends a little of it: the reader must not
// commit the announced 64 MiB before the bytes are there.
TEST_F(LinkTest, AnnouncedLengthIsNotCommittedBeforeItsBytesArrive) {
    startServer();
    makeLink(urlText(port_));
    ASSERT_ZARN_OK(_zarnClientLink_connect(link_));
    ASSERT_TRUE(server_.waitUntil(openings(1)));
    // Announces kLinkMaxFrameSize, sends 1000 body bytes, then closes. The read must fail, and the
    // read buffer must not have grown past one kLinkReadGrowStep.
    serverSend(partialFrame(kLinkMaxFrameSize, 1000), true);
    // This thread is the reading one until start.
    const zarn_ubyte* bytes = nullptr;
    zarn_int size = 0;
    EXPECT_NE(_zarnClientLinkTcp_readWireMsg(link_, &bytes, &size), ZARN_OK);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_LE(link_->proto.tcp->readBuf.size(), kLinkReadGrowStep);
}

// The owner wakes its receivers at a batch end only: one must follow the last frame read,
// also when a ping comes last, or messages would wait for traffic that may never come.
TEST_F(LinkTest, BatchEndFollowsTheLastFrameRead) {
    startServer();
    connectAndStart();
    // A 13-byte frame of type 88 that onProcess records without routing.
    std::vector<std::uint8_t> data = frameHeader(13);
    data.insert(data.end(), {88, 0, 0, 0, 0});
    std::vector<std::uint8_t> burst;
    // Three frames in one burst. The batch end must come after the third.
    for (int i = 0; i < 3; ++i) burst.insert(burst.end(), data.begin(), data.end());
    serverSend(burst);
    ASSERT_TRUE(owner_.waitDelivered(3));
    EXPECT_TRUE(owner_.waitBatchEndAfter(3));

    // The ping delivers nothing, so the batch end that follows it must still be recorded with all
    // 4 frames delivered.
    std::vector<std::uint8_t> dataThenPing = data;
    const std::vector<std::uint8_t> ping = frameHeader(8);
    dataThenPing.insert(dataThenPing.end(), ping.begin(), ping.end());
    serverSend(dataThenPing);
    ASSERT_TRUE(owner_.waitDelivered(4));
    EXPECT_TRUE(owner_.waitBatchEndAfter(4));
}

TEST_F(LinkTest, FlowResponseIsFixedToken) {
    startServer();
    connectAndStart();
    ASSERT_ZARN_OK(_zarnClientLink_sendFlowResponse(link_));
    ASSERT_TRUE(server_.waitUntil(frames(1)));
    // A 9-byte frame: length 9, the magic, then the single token byte 0x1F.
    const std::vector<std::uint8_t> expected = {0x00, 0x00, 0x00, 0x09, 0x99, 0x55, 0xEE, 0xAA, 0x1F};
    EXPECT_EQ(server_.seen().frames.at(0), expected);
}

// ---- socket faults through the seam -------------------------------------------------------------------

struct FaultState {
    // Global because SockOps takes plain function pointers with no context. The counters are never
    // reset, so they count calls across the whole run.
    std::atomic<int> sendCalls{0};
    std::atomic<int> recvCalls{0};
};
FaultState gFaults;

ssize_t oneByteSend(int fd, const void* buf, std::size_t len, int flags) {
    // Every other call is interrupted or refused for lack of buffers; the rest write one byte.
    const int n = gFaults.sendCalls++;
    if (n % 3 == 1) {
        errno = EINTR;
        return -1;
    }
    if (n % 3 == 2) {
        errno = ENOBUFS;
        return -1;
    }
    return ::send(fd, buf, std::min<std::size_t>(len, 1), flags);
}

// Even calls fail with EINTR. Odd calls read at most 3 bytes, so every frame arrives in pieces.
ssize_t interruptedRecv(int fd, void* buf, std::size_t len, int flags) {
    if (gFaults.recvCalls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return ::recv(fd, buf, std::min<std::size_t>(len, 3), flags);
}

// Connects unchanged, so only send and recv are faulty.
int plainConnect(int fd, const sockaddr* addr, unsigned int len) {
    return ::connect(fd, addr, len);
}

// Installs the given socket ops and restores the previous ones when it goes out of scope. That
// happens at the end of the test body, before TearDown destroys the link.
class SeamGuard {
  public:
    explicit SeamGuard(const SockOps* ops) { previous_ = _zarnSock_SetOps(ops); }
    ~SeamGuard() { _zarnSock_SetOps(previous_); }

  private:
    const SockOps* previous_;
};

TEST_F(LinkTest, ShortWritesAndInterruptionsKeepFramesWhole) {
    // static, because the seam keeps the pointer while the link uses it.
    static const SockOps faulty{plainConnect, oneByteSend, interruptedRecv};
    startServer();
    // The server echoes each frame, so the reply to this type-10 request is the request itself,
    // carrying id 77.
    server_.onEveryFrame([](const Bytes& f, std::size_t) { return f; });  // echo
    SeamGuard seam(&faulty);
    makeLink(urlText(port_));
    ASSERT_ZARN_OK(_zarnClientLink_connect(link_));
    Msg* request = nullptr;
    ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&request, 10, 77, 0));
    Msg* reply = nullptr;
    ASSERT_ZARN_OK(_zarnClientLink_syncSendRequest(link_, request, -1, &reply));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->responseID, 77);
    // Byte k is written at call 3k, so writing B bytes takes 3B-2 calls. More than 24 calls means
    // at least 9 bytes: the whole header and part of the body went through the faulty path.
    EXPECT_GT(gFaults.sendCalls.load(), 24);
    _zarnMsg_destroy(reply);
    _zarnMsg_destroy(request);
}

// ---- closed links and threads ---------------------------------------------------------------------------

TEST_F(LinkTest, SendOnClosedLinkGivesTerminatedText) {
    startServer();
    connectAndStart();
    // Disconnecting by hand closes the link without the server's help.
    ASSERT_ZARN_OK(_zarnClientLink_disconnect(link_));
    EXPECT_EQ(link_->state.load(), kLinkClosed);
    Msg* msg = nullptr;
    ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&msg, 14, 5, 8));
    // Cleared so the text checked next comes from this send, not from the disconnect.
    _zarnLocalErrorStorage_Clear();
    EXPECT_EQ(_zarnClientLink_sendBasic(link_, msg, 8), ZARN_ILLEGAL_STATE);
    EXPECT_TRUE(endsWith(lastErrorText(), "Connection closed by user")) << lastErrorText();
    _zarnMsg_destroy(msg);
    zarn_bool closed = ZARN_FALSE;
    ASSERT_ZARN_OK(_zarnClientLink_isClosed(link_, &closed));
    EXPECT_EQ(closed, ZARN_TRUE);
}

TEST_F(LinkTest, ThreadsEndAfterDestroy) {
    startServer();
    // Measured after the server starts, so the server's own threads are not counted.
    const int before = threadCount();
    connectAndStart();
    // A ping interval for this link starts its own pinger, on top of the reader and the shared
    // pinger.
    ASSERT_ZARN_OK(_zarnClientLink_setPing(link_, 1));
    // Reader, shared pinger and per-link pinger.
    EXPECT_GE(threadCount(), before + 3);
    EXPECT_TRUE(_zarnClientLinkTcp_sharedPingerRunning());
    ASSERT_ZARN_OK(_zarnClientLink_destroy(link_));
    link_ = nullptr;
    // Destroy must end all three threads, bringing the count back exactly to its value before
    // connect. With no link left, the shared pinger is expected to stop.
    EXPECT_EQ(threadCount(), before);
    EXPECT_FALSE(_zarnClientLinkTcp_sharedPingerRunning());
    std::scoped_lock lock(owner_.m);
    EXPECT_EQ(owner_.retained, 0);  // the reader gave its use of the owner back
}

TEST_F(LinkTest, ServerCloseWithoutReconnectReportsLoss) {
    startServer();
    connectAndStart();
    // Reconnect is not enabled, so closing the socket must be reported as a loss, and the link
    // must drop its ping registration.
    serverSend({}, true);
    ASSERT_TRUE(owner_.waitDisconnect());
    std::scoped_lock lock(owner_.m);
    EXPECT_EQ(owner_.disconnects[0], std::make_pair(false, ZARN_SERVER_NOT_CONNECTED));
    EXPECT_FALSE(_zarnClientLinkTcp_isPingRegistered(link_));
}

TEST_F(LinkTest, CloseByOwnerIsReportedAsSuch) {
    startServer();
    connectAndStart();
    // Once the owner has marked the link as closing, a lost socket is reported as closed by the
    // owner, with ZARN_IO_FAILED.
    ASSERT_ZARN_OK(_zarnClientLink_setClosing(link_, ZARN_TRUE));
    serverSend({}, true);
    ASSERT_TRUE(owner_.waitDisconnect());
    std::scoped_lock lock(owner_.m);
    EXPECT_TRUE(owner_.disconnects[0].first);
    EXPECT_EQ(owner_.disconnects[0].second, ZARN_IO_FAILED);
}

// ---- requests ---------------------------------------------------------------------------------------

struct ReplyRow {
    const char* name;
    // Frames answering a request with this id.
    std::function<std::vector<std::uint8_t>(std::uint32_t)> answer;
    // Whether the requester is expected to get the shared response_ok object rather than a parsed
    // reply.
    bool sharedOk;
    zarn_status status;      // from _zarn_buildException
    const char* text;        // its text
};

class LinkReplyTest : public LinkTest, public ::testing::WithParamInterface<ReplyRow> {};

TEST_P(LinkReplyTest, BlockingRequestGetsMatchingReply) {
    startServer();
    const auto answer = GetParam().answer;
    // The scripted answer is built from the id the link put in the request frame.
    server_.onEveryFrame([answer](const Bytes& f, std::size_t) { return answer(requestIdOf(f)); });
    connectAndStart();
    Msg* request = nullptr;
    ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&request, 16, _zarn_GetResponseID(), 0));
    Msg* reply = nullptr;
    ASSERT_ZARN_OK(_zarnClientLink_sendRequestMsgTimeout(link_, request, -1, &reply));
    ASSERT_NE(reply, nullptr);
    // Only a bare 13-byte OK yields the shared object. The error reply is parsed into a new Msg.
    EXPECT_EQ(reply == _zarn_getZarnx().response_ok, GetParam().sharedOk);
    if (GetParam().status == ZARN_OK) {
        EXPECT_EQ(reply->type, 10);
    } else {
        const char* text = nullptr;
        zarn_status status = ZARN_OK;
        ASSERT_ZARN_OK(_zarn_buildException(reply, &text, &status));
        EXPECT_EQ(status, GetParam().status);
        EXPECT_STREQ(text, GetParam().text);
    }
    _zarnMsg_destroy(reply);
    _zarnMsg_destroy(request);
    // Nothing stays pending.
    MutexGuard guard(&link_->lock);
    EXPECT_EQ(link_->responses->nU, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LinkReplyTest,
    ::testing::Values(ReplyRow{"BareOk", bareOk, true, ZARN_OK, nullptr},
                      ReplyRow{"ErrorReply", [](std::uint32_t id) { return errorReply(id, 27, "not allowed"); }, false,
                               ZARN_NOT_PERMITTED, "not allowed"},
                      ReplyRow{"UnknownIdDropped",
                               [](std::uint32_t id) {
                                   std::vector<std::uint8_t> f = errorReply(id + 1000, 27, "stray");
                                   std::vector<std::uint8_t> ok = bareOk(id);
                                   f.insert(f.end(), ok.begin(), ok.end());
                                   return f;
                               },
                               true, ZARN_OK, nullptr}),
    [](const ::testing::TestParamInfo<ReplyRow>& info) { return info.param.name; });

// Runs a blocking request on its own thread; the server never answers.
class PendingRequest {
  public:
    // The request is created with rid 0. The id it is sent with is assigned during the send, as
    // RequestIdsWrapToOne reads back from request->responseID.
    PendingRequest(ClientLink* link, bool resend) {
        _zarnMsg_createWithTypeRidPriority(&request_, 16, 0, 0);
        thread_ = std::thread([this, link, resend] {
            // The worker thread needs its own error context, so text_ reads this request's failure
            // and not the test thread's.
            zarnErrorContext ctx = 0;
            zarnErrorContext_Create(&ctx);
            status_ = _zarnClientLink_sendRequestEx(link, request_, nullptr, 0, -1, nullptr, nullptr,
                                                    resend ? ZARN_TRUE : ZARN_FALSE, ZARN_TRUE, nullptr, nullptr,
                                                    nullptr, &reply_);
            text_ = lastErrorText();
            zarnErrorContext_Close(ctx);
        });
    }
    // Joins only when join() has not already been called. The reply is destroyed before the
    // request.
    ~PendingRequest() {
        if (thread_.joinable()) thread_.join();
        if (reply_ != nullptr) _zarnMsg_destroy(reply_);
        _zarnMsg_destroy(request_);
    }
    void join() { thread_.join(); }

    Msg* request_ = nullptr;
    Msg* reply_ = nullptr;
    // Starts at a status the send never gives here, so a thread that never finished shows up.
    zarn_status status_ = ZARN_NOT_INITIALIZED;
    std::string text_;
    std::thread thread_;
};

TEST_F(LinkTest, PushRequestsWakesBlockedRequesterWithoutReply) {
    startServer();
    connectAndStart();
    PendingRequest pending(link_, true);
    ASSERT_TRUE(server_.waitUntil(frames(1)));
    // kResponseClosed wakes the blocked requester with ZARN_OK and no reply. Building an exception
    // from a null reply gives ZARN_EXCEPTION and the terminated-by-server text.
    ASSERT_ZARN_OK(_zarnClientLink_pushRequests(link_, kResponseClosed));
    pending.join();
    EXPECT_EQ(pending.status_, ZARN_OK);
    EXPECT_EQ(pending.reply_, nullptr);
    const char* text = nullptr;
    zarn_status status = ZARN_OK;
    ASSERT_ZARN_OK(_zarn_buildException(static_cast<Msg*>(nullptr), &text, &status));
    EXPECT_EQ(status, ZARN_EXCEPTION);
    EXPECT_STREQ(text, "Connection has been terminated by the server");
}

TEST_F(LinkTest, SwitchFailsPlainRequest) {
    startServer();
    connectAndStart();
    PendingRequest pending(link_, false);
    ASSERT_TRUE(server_.waitUntil(frames(1)));
    // A request sent without resend fails on a switch with ZARN_SERVER_NOT_CONNECTED and the
    // fault-tolerant switch text.
    ASSERT_ZARN_OK(_zarnClientLink_pushRequests(link_, kResponseFtSwitch));
    pending.join();
    EXPECT_EQ(pending.status_, ZARN_SERVER_NOT_CONNECTED);
    EXPECT_TRUE(endsWith(pending.text_, "Send failed due to fault-tolerant switch")) << pending.text_;
}

TEST_F(LinkTest, SwitchResendsResendRequestWithSameId) {
    startServer();
    // The first copy goes unanswered; the copy sent after the switch is answered.
    server_.onEveryFrame([](const Bytes& f, std::size_t index) { return index == 1 ? bareOk(requestIdOf(f)) : Bytes{}; });
    connectAndStart();
    PendingRequest pending(link_, true);
    ASSERT_TRUE(server_.waitUntil(frames(1)));
    ASSERT_ZARN_OK(_zarnClientLink_pushRequests(link_, kResponseFtSwitch));
    pending.join();
    EXPECT_EQ(pending.status_, ZARN_OK);
    EXPECT_EQ(pending.reply_, _zarn_getZarnx().response_ok);
    const Seen seen = server_.seen();
    ASSERT_EQ(seen.frames.size(), 2u);
    // The resent copy keeps the first copy's id, so the reply still matches the pending request.
    EXPECT_EQ(requestIdOf(seen.frames[0]), requestIdOf(seen.frames[1]));
}

TEST_F(LinkTest, RequestOnClosedLinkFailsWithoutWaiting) {
    startServer();
    connectAndStart();
    ASSERT_ZARN_OK(_zarnClientLink_disconnect(link_));
    Msg* request = nullptr;
    ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&request, 16, 0, 0));
    Msg* reply = nullptr;
    _zarnLocalErrorStorage_Clear();
    // Fails at once with ZARN_SERVER_NOT_CONNECTED and "Connection is closed" rather than waiting
    // out the -1 timeout, and leaves the reply null.
    EXPECT_EQ(_zarnClientLink_sendRequestMsgTimeout(link_, request, -1, &reply), ZARN_SERVER_NOT_CONNECTED);
    EXPECT_TRUE(endsWith(lastErrorText(), "Connection is closed")) << lastErrorText();
    EXPECT_EQ(reply, nullptr);
    _zarnMsg_destroy(request);
}

TEST_F(LinkTest, RequestIdsWrapToOne) {
    startServer();
    server_.onEveryFrame([](const Bytes& f, std::size_t) { return bareOk(requestIdOf(f)); });
    connectAndStart();
    {
        Zarnx& x = _zarn_getZarnx();
        std::scoped_lock lock(x.responseLock);
        // Set under responseLock to two below the int32 maximum. The next ids are 2147483646, then
        // 1 and 2: the maximum itself is skipped when the counter wraps.
        x.responseID = 2147483645;
    }
    std::vector<zarn_int> ids;
    for (int i = 0; i < 3; ++i) {
        Msg* request = nullptr;
        ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&request, 16, 0, 0));
        Msg* reply = nullptr;
        ASSERT_ZARN_OK(_zarnClientLink_sendRequestEx(link_, request, nullptr, 0, -1, nullptr, nullptr, ZARN_TRUE,
                                                     ZARN_TRUE, nullptr, nullptr, nullptr, &reply));
        ids.push_back(request->responseID);
        _zarnMsg_destroy(reply);
        _zarnMsg_destroy(request);
    }
    EXPECT_EQ(ids, (std::vector<zarn_int>{2147483646, 1, 2}));
}

// ---- reconnection -----------------------------------------------------------------------------------

// A second scripted server for fault-tolerant tests.
class LinkFailoverTest : public LinkTest {
  protected:
    // The second server starts first, and the owner's reconnect URL points at it, so onReconnect
    // moves the link there.
    void SetUp() override {
        LinkTest::SetUp();
        secondPort_ = secondServer_.start();
        ASSERT_GT(secondPort_, 0) << secondServer_.error();
        ASSERT_ZARN_OK(_zarnURL_parse(&owner_.reconnectUrl, urlText(secondPort_).c_str()));
    }
    // The base TearDown runs first. It destroys the link while the second server is still up, then
    // frees the reconnect URL.
    void TearDown() override {
        LinkTest::TearDown();
        secondServer_.stop();
    }
    void startWithReconnect() {
        startServer();
        makeLink(urlText(port_));
        // Reconnect must be enabled before connect, so a loss goes to onReconnect and not to
        // onDisconnected.
        ASSERT_ZARN_OK(_zarnClientLink_setReconnect(link_, ZARN_TRUE));
        ASSERT_ZARN_OK(_zarnClientLink_connect(link_));
        ASSERT_TRUE(server_.waitUntil(openings(1)));
        ASSERT_ZARN_OK(_zarnClientLink_start(link_));
    }

    ScriptedServer secondServer_{kRepliesByHand};
    int secondPort_ = -1;
};

TEST_F(LinkFailoverTest, ResendRequestCompletesOnNewServer) {
    secondServer_.onEveryFrame([](const Bytes& f, std::size_t) { return bareOk(requestIdOf(f)); });
    startWithReconnect();
    PendingRequest pending(link_, true);
    ASSERT_TRUE(server_.waitUntil(frames(1)));
    // The reader sees the loss and reconnects to the second server. The resend request goes there
    // with its original id.
    serverSend({}, true);  // the first server goes away without answering
    pending.join();
    EXPECT_EQ(pending.status_, ZARN_OK);
    EXPECT_EQ(pending.reply_, _zarn_getZarnx().response_ok);
    const Seen second = secondServer_.seen();
    ASSERT_EQ(second.frames.size(), 1u);
    EXPECT_EQ(requestIdOf(second.frames[0]), requestIdOf(server_.seen().frames.at(0)));
    EXPECT_EQ(link_->state.load(), kLinkConnected);
    std::scoped_lock lock(owner_.m);
    // A successful reconnect reports no disconnect to the owner.
    EXPECT_TRUE(owner_.disconnects.empty());
}

// Fails the next send once, as a socket broken under a writer does.
std::atomic<bool> gFailNextSend{false};
ssize_t failOnceSend(int fd, const void* buf, std::size_t len, int flags) {
    // exchange clears the flag in the same step, so exactly one send fails with EPIPE.
    if (gFailNextSend.exchange(false)) {
        errno = EPIPE;
        return -1;
    }
    return ::send(fd, buf, len, flags);
}

TEST_F(LinkFailoverTest, SenderWaitsForReaderToReconnectThenWritesAgain) {
    static const SockOps failOnce{plainConnect, failOnceSend, ::recv};
    startWithReconnect();
    SeamGuard seam(&failOnce);
    Msg* msg = nullptr;
    ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&msg, 27, 0, 0));
    gFailNextSend = true;
    // The write fails, the sender closes the socket and waits; the reader finds the socket gone,
    // connects to the second server and the sender writes there.
    ASSERT_ZARN_OK(_zarnClientLink_sendBasic(link_, msg, 0));
    ASSERT_TRUE(secondServer_.waitUntil(frames(1)));
    EXPECT_EQ(secondServer_.seen().frames.at(0)[8], 27);
    EXPECT_EQ(server_.seen().frames.size(), 0u);
    _zarnMsg_destroy(msg);
}

TEST_F(LinkFailoverTest, ResendModeTwoFailsAfterSenderSideSwitch) {
    static const SockOps failOnce{plainConnect, failOnceSend, ::recv};
    startWithReconnect();
    SeamGuard seam(&failOnce);
    Msg* msg = nullptr;
    ASSERT_ZARN_OK(_zarnMsg_createWithTypeRidPriority(&msg, 16, 3, 0));
    gFailNextSend = true;
    _zarnLocalErrorStorage_Clear();
    // When the switch starts from the sender's own failed write, resend mode kResendRequest fails
    // with ZARN_EXCEPTION and the switch text. The link itself ends up connected to the second
    // server.
    EXPECT_EQ(_zarnClientLink_sendWithResendEx(link_, msg, nullptr, 0, kResendRequest), ZARN_EXCEPTION);
    EXPECT_TRUE(endsWith(lastErrorText(), "Send failed due to fault-tolerant switch")) << lastErrorText();
    EXPECT_EQ(link_->state.load(), kLinkConnected);
    _zarnMsg_destroy(msg);
}

// ---- pings --------------------------------------------------------------------------------------------

// Counts ping frames written on any socket.
struct PingCounter {
    std::mutex m;
    std::condition_variable cv;
    int pings = 0;
};
PingCounter gPings;

// Counts only writes that are exactly one 8-byte frame with length 8 and the magic, that is a ping
// written in a single send call.
ssize_t countingSend(int fd, const void* buf, std::size_t len, int flags) {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    if (len == 8 && qen::readBE32(p) == 8 && qen::readBE32(p + 4) == qen::kFrameMagic) {
        std::scoped_lock lock(gPings.m);
        ++gPings.pings;
        gPings.cv.notify_all();
    }
    return ::send(fd, buf, len, flags);
}

struct PingRow {
    const char* name;
    bool perLink;
};

class LinkPingTest : public LinkTest, public ::testing::WithParamInterface<PingRow> {
  protected:
    void TearDown() override {
        LinkTest::TearDown();
        _zarn_getZarnx().pingInterval = savedInterval_;
    }
    // Read when the fixture is constructed, before the test body changes it. Restored after the
    // base TearDown has destroyed the link.
    int savedInterval_ = _zarn_getZarnx().pingInterval.load();
};

TEST_P(LinkPingTest, IdleLinkIsPinged) {
    static const SockOps counting{plainConnect, countingSend, ::recv};
    SeamGuard seam(&counting);
    {
        std::scoped_lock lock(gPings.m);
        gPings.pings = 0;
    }
    // The shared pinger reads its interval when it starts: with one second, an idle link is
    // pinged at its second round.
    _zarn_getZarnx().pingInterval = GetParam().perLink ? 3600 : 1;
    startServer();
    connectAndStart();
    if (GetParam().perLink) ASSERT_ZARN_OK(_zarnClientLink_setPing(link_, 1));
    std::unique_lock lock(gPings.m);
    EXPECT_TRUE(gPings.cv.wait_for(lock, kWait, [] { return gPings.pings >= 1; }));
}

INSTANTIATE_TEST_SUITE_P(Pingers, LinkPingTest,
                         ::testing::Values(PingRow{"SharedPinger", false}, PingRow{"PerLinkPinger", true}),
                         [](const ::testing::TestParamInfo<PingRow>& info) { return info.param.name; });

// ---- message trace ----------------------------------------------------------------------------------

TEST_F(LinkTest, TracesInboundFramesAndPings) {
    startServer();
    connectAndStart();
    // One temporary file takes both trace streams, and is read back after tracing is off.
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    _qenClientTrace_SetStreams(out, out);
    ::testing::internal::CaptureStdout();
    _zarnLink_TraceMsgTarget(1);
    _zarnLink_TraceMsg(1);
    const std::string banner = ::testing::internal::GetCapturedStdout();
    // A ping, then a bare OK for id 12, in one burst. Only the OK is delivered, so waiting for one
    // delivery means both frames have been read.
    std::vector<std::uint8_t> both = frameHeader(8);
    const std::vector<std::uint8_t> ok = bareOk(12);
    both.insert(both.end(), ok.begin(), ok.end());
    serverSend(both);
    const bool delivered = owner_.waitDelivered(1);
    // Tracing is turned off and the streams reset before the file is rewound and read, so no write
    // races the read.
    _zarnLink_TraceMsg(0);
    _qenClientTrace_SetStreams(nullptr, nullptr);
    ASSERT_TRUE(delivered);
    std::rewind(out);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
    std::fclose(out);
    EXPECT_EQ(banner, "-=* ENABLING MESSAGE TRACING: 1 *=-\n");
    // Each inbound line carries the link id "Server-7" set in makeLink. A ping is traced as
    // _PING_, a bare OK as _RESPONSE_OK_ with its fields.
    EXPECT_NE(text.find("[MSG IN] Server-7     _PING_\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[MSG IN] Server-7     _RESPONSE_OK_={"), std::string::npos) << text;
}

}  // namespace
}  // namespace qen
