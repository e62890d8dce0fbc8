// The tunnel request through an HTTP proxy: the request's exact bytes, the judging of every kind
// of answer a scripted fake proxy on 127.0.0.1 gives (including ones a real proxy rarely sends),
// the pieces that do not fit, and the answer reader never taking bytes of the tunnel's own stream.
#include "proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "codecinit.hpp"
#include "jmsssl.hpp"
#include "linkssl.hpp"
#include "linktcp.hpp"
#include "qenerr.hpp"
#include "qenlink.hpp"
#include "qenurl.hpp"
#include "sd_sock.hpp"
#include "timeouts.hpp"
#include "zarn.hpp"
#include "zarn/errctx.h"
#include "zarn/ssl.h"
#include "zarn_test.hpp"
#include "zarnid.hpp"

namespace qen {
namespace {

constexpr const char* kServerHost = "server.example";
constexpr zarn_ushort kServerPort = 7243;
constexpr const char* kUserAgentLine = "User-Agent: VELKOQEN/10.1.0\r\n";

std::string lastErrorText() {
    const char* text = nullptr;
    zarnErrorContext_GetLastErrorString(0, &text);
    return text != nullptr ? text : "";
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lastErrorChain() {
    const char* chain = nullptr;
    zarnErrorContext_GetLastErrorStackTrace(0, &chain);
    return chain != nullptr ? chain : "";
}

int pollMs() {
    return static_cast<int>(zarntest::waitBound().count());
}

// What the socket holds after the tunnel opened, up to `size` bytes.
std::string leftover(int fd, std::size_t size) {
    std::string out;
    char buf[256];
    while (out.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, pollMs()) <= 0) break;
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A proxy that accepts one connection on 127.0.0.1, records the request up to its empty line,
// answers with a fixed script (in one write or a byte per write) and then either closes or
// waits for the client to close. Every wait is bounded.
class FakeProxy {
  public:
    struct Script {
        std::string answer;
        bool bytePerWrite = false;
        bool closeAfterAnswer = false;
    };

    FakeProxy() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~FakeProxy() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }

    void serve(Script script) {
        thread_ = std::thread([this, script = std::move(script)] { run(script); });
    }

    // A blocking client socket connected to the proxy, with a receive bound so that a reader
    // that waits for bytes that never come fails instead of hanging.
    int connectClient() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        timeval bound{};
        bound.tv_sec = pollMs() / 1000;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The request as received; valid once the client has closed and the proxy was joined.
    const std::string& request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

  private:
    // Receives into request_ until the request's empty line, the client's close or the bound.
    bool readRequest(int fd) {
        char buf[512];
        while (request_.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, pollMs()) <= 0) return false;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            request_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    void run(const Script& script) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, pollMs()) <= 0) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (readRequest(fd)) {
            const std::size_t step = script.bytePerWrite ? 1 : script.answer.size();
            for (std::size_t at = 0; at < script.answer.size(); at += step) {
                if (::send(fd, script.answer.data() + at, step, MSG_NOSIGNAL) != static_cast<ssize_t>(step))
                    break;
            }
            if (!script.closeAfterAnswer) {
                char sink[512];
                pollfd q{fd, POLLIN, 0};
                while (::poll(&q, 1, pollMs()) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
                }
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::string request_;
};

// Every receive of the link takes at most one byte: the answer arrives as slowly as it can.
class OneByteReads {
  public:
    OneByteReads() { previous_ = _zarnSock_SetOps(&kOps); }
    ~OneByteReads() { _zarnSock_SetOps(previous_); }
    OneByteReads(const OneByteReads&) = delete;
    OneByteReads& operator=(const OneByteReads&) = delete;
    static int calls() { return calls_.load(); }

  private:
    static ssize_t recvOne(int fd, void* buf, std::size_t len, int flags) {
        ++calls_;
        return ::recv(fd, buf, len > 0 ? 1 : 0, flags);
    }
    static inline std::atomic<int> calls_{0};
    static constexpr SockOps kOps{::connect, ::send, recvOne};
    const SockOps* previous_ = nullptr;
};

// Settings owned by the test.
struct Settings {
    Settings(const char* user, const char* password) {
        _zarnProxyInfo_Create(&info, "127.0.0.1", 3128, user, password);
    }
    ~Settings() { _zarnProxyInfo_Destroy(info); }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    ProxyInfo* info = nullptr;
};

class ProxyFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        _zarnCodec_registerLibraryHooks();
        ASSERT_ZARN_OK(_zarn_Allocate());
        zarnErrorContext ctx = 0;
        zarnErrorContext_Create(&ctx);
    }
    void SetUp() override {
        _zarnLocalErrorString_Clear();
        _zarnLocalErrorStack_Clear();
        ASSERT_TRUE(proxy_.ok()) << "no loopback listener";
    }
    void TearDown() override {
        if (client_ >= 0) ::close(client_);
    }

    // Runs the tunnel request against the scripted proxy.
    zarn_status tunnel(FakeProxy::Script script, const Settings& settings,
                       const std::string& host = kServerHost) {
        proxy_.serve(std::move(script));
        client_ = proxy_.connectClient();
        EXPECT_GE(client_, 0);
        return _zarnLink_ProxyConnect(client_, settings.info, host.c_str(), htons(kServerPort));
    }

    // The request as the proxy saw it, after the client side closed.
    std::string requestSeen() {
        if (client_ >= 0) ::close(std::exchange(client_, -1));
        return proxy_.request();
    }

    FakeProxy proxy_;
    int client_ = -1;
};

// ---- the answers -------------------------------------------------------------------------------

struct AnswerRow {
    const char* name;
    std::string answer;
    bool bytePerRead;
    bool closeAfterAnswer;
    zarn_status expected;
    const char* text;  // recorded text's tail; null: none recorded by the reader
    friend void PrintTo(const AnswerRow& r, std::ostream* os) { *os << r.name; }
};

class ProxyAnswerTest : public ProxyFixture, public ::testing::WithParamInterface<AnswerRow> {};

// Bugs caught: a code misjudged (407 not told apart, any answer taken for a tunnel), a reader
// that waits for more once the buffer is full or the header ended, a closed proxy taken for an
// answer, an answer split across reads not put together.
TEST_P(ProxyAnswerTest, JudgesTheAnswer) {
    const AnswerRow& row = GetParam();
    // A pointer, not an optional: GCC 12 at -O1 takes the optional's member for uninitialised.
    std::unique_ptr<OneByteReads> slow;
    if (row.bytePerRead) slow = std::make_unique<OneByteReads>();
    Settings settings(nullptr, nullptr);
    const zarn_status s = tunnel({row.answer, row.bytePerRead, row.closeAfterAnswer}, settings);
    slow.reset();
    EXPECT_EQ(s, row.expected) << zarnTestErrorReport();
    if (row.text != nullptr) {
        EXPECT_TRUE(endsWith(lastErrorText(), row.text)) << lastErrorText();
    } else {
        EXPECT_EQ(lastErrorText(), "");
    }
    if (s != ZARN_OK) {
        EXPECT_NE(lastErrorChain().find("_zarnLink_ProxyConnect"), std::string::npos);
    }
}

const std::string kLongHeader = "X-Padding: " + std::string(5000, 'p') + "\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, ProxyAnswerTest,
    ::testing::Values(
        AnswerRow{"Established", "HTTP/1.1 200 Connection established\r\n\r\n", false, false, ZARN_OK,
                  nullptr},
        AnswerRow{"EstablishedBareLineFeeds", "HTTP/1.0 200 OK\nVia: p\n\n", false, false, ZARN_OK, nullptr},
        AnswerRow{"EstablishedOneByteAtATime", "HTTP/1.1 200 Connection established\r\nVia: fake\r\n\r\n",
                  true, false, ZARN_OK, nullptr},
        AnswerRow{
            "AuthenticationRequired",
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
            false, false, ZARN_INVALID_PROXY_USER, "Proxy response code 407"},
        AnswerRow{"AuthenticationRequiredOneByteAtATime",
                  "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true, false, ZARN_INVALID_PROXY_USER,
                  "Proxy response code 407"},
        AnswerRow{"CredentialsRefused", "HTTP/1.1 401 Unauthorized\r\n\r\n", false, false, ZARN_INVALID_PROXY_USER,
                  "Proxy response code 401"},
        AnswerRow{"Forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", false, false, ZARN_SERVER_NOT_CONNECTED,
                  "Proxy response code 403"},
        AnswerRow{"BadGateway", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", false, false,
                  ZARN_SERVER_NOT_CONNECTED, "Proxy response code 502"},
        AnswerRow{"NoStatusLine", "Via: fake\r\n\r\n", false, false, ZARN_SERVER_NOT_CONNECTED,
                  "Proxy response code -1"},
        AnswerRow{"StatusCodeTooSmall", "HTTP/1.1 099 Odd\r\n\r\n", false, false, ZARN_SERVER_NOT_CONNECTED,
                  "Proxy response code -1"},
        AnswerRow{"HeaderLargerThanBuffer", "HTTP/1.1 403 Forbidden\r\n" + kLongHeader, false, false,
                  ZARN_SERVER_NOT_CONNECTED, "Proxy response code 403"},
        AnswerRow{"NoStatusLineLargerThanBuffer", std::string(5000, 'x'), false, false,
                  ZARN_SERVER_NOT_CONNECTED, "Proxy response code -1"},
        AnswerRow{"ClosedBeforeAnswer", "", false, true, ZARN_IO_FAILED, nullptr},
        AnswerRow{"ClosedMidStatusLine", "HTTP/1.1 2", false, true, ZARN_IO_FAILED, nullptr},
        AnswerRow{"ClosedMidHeader", "HTTP/1.1 200 Connection established\r\nVia: fa", false, true,
                  ZARN_IO_FAILED, nullptr},
        AnswerRow{"ClosedMidHeaderOneByteAtATime", "HTTP/1.1 200 OK\r\n", true, true, ZARN_IO_FAILED,
                  nullptr}),
    [](const ::testing::TestParamInfo<AnswerRow>& info) { return std::string(info.param.name); });

// Bug caught: bytes of the tunnel's stream that share a segment with the answer's end are read
// into the answer buffer and lost to TLS.
TEST_F(ProxyFixture, KeepsBytesAfterTheHeader) {
    for (const char* end : {"\r\n\r\n", "\n\n", "\n\r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(end)));
        FakeProxy proxy;
        ASSERT_TRUE(proxy.ok());
        const std::string stream("\x16\x03\x03\x00\x2a tunnel bytes\r\n\r\n", 22);
        proxy.serve({std::string("HTTP/1.1 200 Connection established") + end + stream, false, false});
        const int fd = proxy.connectClient();
        ASSERT_GE(fd, 0);
        Settings settings(nullptr, nullptr);
        EXPECT_ZARN_OK(_zarnLink_ProxyConnect(fd, settings.info, kServerHost, htons(kServerPort)));
        EXPECT_EQ(leftover(fd, stream.size()), stream);
        ::close(fd);
    }
}

// The same when the answer arrives a byte at a time: the reader stops at the header's last byte.
TEST_F(ProxyFixture, KeepsBytesAfterTheHeaderReadByteByByte) {
    OneByteReads slow;
    const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    Settings settings(nullptr, nullptr);
    const int before = OneByteReads::calls();
    EXPECT_ZARN_OK(tunnel({answer + "TLS", true, false}, settings));
    // A look and a take per byte of the answer, and not one more.
    EXPECT_EQ(OneByteReads::calls() - before, 2 * static_cast<int>(answer.size()));
    EXPECT_EQ(leftover(client_, 3), "TLS");
}

// ---- the request ---------------------------------------------------------------------------------

struct RequestRow {
    const char* name;
    const char* user;
    const char* password;
    std::string authorization;  // the expected line, or empty for none
    friend void PrintTo(const RequestRow& r, std::ostream* os) { *os << r.name; }
};

class ProxyRequestTest : public ProxyFixture, public ::testing::WithParamInterface<RequestRow> {};

// Bugs caught: a missing or misspelled line, the port in the wrong byte order, credentials sent
// without a user or encoded wrongly, a user without password sent without its colon.
TEST_P(ProxyRequestTest, SendsTheTunnelRequest) {
    const RequestRow& row = GetParam();
    Settings settings(row.user, row.password);
    EXPECT_ZARN_OK(tunnel({"HTTP/1.1 200 OK\r\n\r\n", false, false}, settings));
    EXPECT_EQ(requestSeen(), std::string("CONNECT server.example:7243 HTTP/1.1\r\n") +
                                 "Host: server.example:7243\r\n" + kUserAgentLine + row.authorization +
                                 "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Requests, ProxyRequestTest,
                         ::testing::Values(RequestRow{"NoUser", nullptr, nullptr, ""},
                                           RequestRow{"NoUserPasswordIgnored", nullptr, "s3cret", ""},
                                           RequestRow{"UserAndPassword", "alice", "s3cret",
                                                      "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"},
                                           // "proxyuser:": the encoded colon ends it.
                                           RequestRow{"UserWithoutPassword", "proxyuser", nullptr,
                                                      "Proxy-Authorization: Basic cHJveHl1c2VyOg==\r\n"},
                                           RequestRow{"UserWithEmptyPassword", "proxyuser", "",
                                                      "Proxy-Authorization: Basic cHJveHl1c2VyOg==\r\n"}),
                         [](const ::testing::TestParamInfo<RequestRow>& info) {
                             return std::string(info.param.name);
                         });

// ---- pieces that do not fit ----------------------------------------------------------------------

struct FitRow {
    const char* name;
    std::string host;
    std::string user;
    std::string password;
    zarn_status expected;
    bool requestSent;  // the request reached its empty line
    friend void PrintTo(const FitRow& r, std::ostream* os) { *os << r.name; }
};

class ProxyLimitTest : public ProxyFixture, public ::testing::WithParamInterface<FitRow> {};

// Bugs caught: an over-long host cut instead of refused (a request to another host), credentials
// cut (a login as someone else) or overflowing their buffer; a limit off by one.
TEST_P(ProxyLimitTest, RefusesWhatDoesNotFit) {
    const FitRow& row = GetParam();
    Settings settings(row.user.empty() ? nullptr : row.user.c_str(), row.password.c_str());
    EXPECT_EQ(tunnel({"HTTP/1.1 200 OK\r\n\r\n", false, false}, settings, row.host), row.expected)
        << zarnTestErrorReport();
    const std::string seen = requestSeen();
    EXPECT_EQ(seen.find("\r\n\r\n") != std::string::npos, row.requestSent) << seen.substr(0, 80);
    if (row.expected == ZARN_INVALID_HOSTNAME) {
        EXPECT_EQ(seen, "");
    }
}

// "CONNECT " + host + ":7243 HTTP/1.1\r\n" is the host plus 24 bytes; 4095 fit.
INSTANTIATE_TEST_SUITE_P(
    Limits, ProxyLimitTest,
    ::testing::Values(
        FitRow{"LongestHost", std::string(4095 - 24, 'h'), "", "", ZARN_OK, true},
        FitRow{"HostTooLong", std::string(4096 - 24, 'h'), "", "", ZARN_INVALID_HOSTNAME, false},
        FitRow{"LongestCredentials", kServerHost, std::string(200, 'u'), std::string(54, 'p'), ZARN_OK, true},
        FitRow{"CredentialsTooLong", kServerHost, std::string(200, 'u'), std::string(55, 'p'),
               ZARN_INSUFFICIENT_BUFFER, false},
        FitRow{"UserAloneTooLong", kServerHost, std::string(300, 'u'), "", ZARN_INSUFFICIENT_BUFFER, false}),
    [](const ::testing::TestParamInfo<FitRow>& info) { return std::string(info.param.name); });

// Bug caught: a reader given no room that reads anyway, or reports success.
TEST_F(ProxyFixture, NoRoomForTheAnswerFails) {
    char buf[1];
    EXPECT_EQ(_zarnLink_ProxyGetResponse(-1, buf, 0), ZARN_SERVER_NOT_CONNECTED);
    EXPECT_TRUE(endsWith(lastErrorText(), "Proxy response code 0")) << lastErrorText();
}

// Bug caught: a tunnel attempted without a proxy host.
TEST_F(ProxyFixture, NoProxyHostIsInvalid) {
    EXPECT_EQ(_zarnLink_ProxyConnect(-1, nullptr, kServerHost, htons(kServerPort)), ZARN_INVALID_ARG);
    ProxyInfo empty;
    EXPECT_EQ(_zarnLink_ProxyConnect(-1, &empty, kServerHost, htons(kServerPort)), ZARN_INVALID_ARG);
}

// ---- the TLS link through the proxy ----------------------------------------------------------

struct LinkRow {
    const char* name;
    std::string answer;
    zarn_status expected;
    const char* text;  // the recorded text's tail
    bool portFollows;  // the text ends with the proxy's port
    friend void PrintTo(const LinkRow& r, std::ostream* os) { *os << r.name; }
};

class ProxyLinkTest : public ProxyFixture, public ::testing::WithParamInterface<LinkRow> {
  protected:
    void TearDown() override {
        if (link_ != nullptr) _zarnClientLink_destroy(link_);
        if (params_ != 0) zarnSSLParams_Destroy(params_);
        ProxyFixture::TearDown();
    }
    ClientLink* link_ = nullptr;
    zarnSSLParams params_ = 0;
};

// Bugs caught: no tunnel before TLS (the hello goes to the proxy), the tunnel asked for the
// proxy's address instead of the URL's, a refusal's status lost or turned into another, a
// failed attempt whose text does not name the proxy, a link left looking connected.
TEST_P(ProxyLinkTest, RefusedTunnelFailsTheConnect) {
    const LinkRow& row = GetParam();
    URL* url = nullptr;
    ASSERT_ZARN_OK(_zarnURL_parse(&url, "ssl://server.example:7243"));
    const zarn_status created = _zarnClientLink_create(nullptr, url, &link_);
    _zarnURL_destroy(url);
    ASSERT_ZARN_OK(created);
    params_ = zarnSSLParams_Create();
    ObjectRef<SSLParams> params;
    ASSERT_ZARN_OK(ObjectRef<SSLParams>::acquire(params_, kSSLParamsKind, false, &params));
    ASSERT_ZARN_OK(_zarnClientLink_setSSLParams(link_, params.get(), nullptr));
    Settings settings(nullptr, nullptr);
    ASSERT_ZARN_OK(_zarnProxyInfo_Set(settings.info, nullptr, static_cast<zarn_ushort>(proxy_.port()),
                                      nullptr, nullptr));
    ASSERT_ZARN_OK(_zarnClientLink_setProxyInfo(link_, settings.info));
    proxy_.serve({row.answer, false, true});

    EXPECT_EQ(_zarnClientLink_connect(link_), row.expected);
    const std::string text = row.text + (row.portFollows ? std::to_string(proxy_.port()) : "");
    EXPECT_TRUE(endsWith(lastErrorText(), text)) << lastErrorText();
    EXPECT_NE(lastErrorChain().find("_zarnClientLinkSSL_connect"), std::string::npos) << lastErrorChain();
    EXPECT_TRUE(link_->ssl_failed.load());
    EXPECT_NE(link_->state.load(), kLinkConnected);
    EXPECT_LT(link_->proto.tcp->socket.load(), 0);
    EXPECT_EQ(proxy_.request().rfind("CONNECT server.example:7243 HTTP/1.1\r\n", 0), 0u) << proxy_.request();
}

INSTANTIATE_TEST_SUITE_P(
    Links, ProxyLinkTest,
    ::testing::Values(LinkRow{"AuthenticationRequired", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
                              ZARN_INVALID_PROXY_USER, "Proxy response code 407", false},
                      LinkRow{"Forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", ZARN_SERVER_NOT_CONNECTED,
                              "Proxy response code 403", false},
                      LinkRow{"ProxyClosed", "", ZARN_SERVER_NOT_CONNECTED,
                              "Failed to connect to the proxy server at 127.0.0.1:", true}),
    [](const ::testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

// ---- the status line and the header's end --------------------------------------------------------

struct CodeRow {
    const char* name;
    std::string text;
    zarn_int code;
    bool headerDone;
    friend void PrintTo(const CodeRow& r, std::ostream* os) { *os << r.name; }
};

class ProxyStatusLineTest : public ::testing::TestWithParam<CodeRow> {};

// Bugs caught: a read past the received bytes, a code taken from a line that is not a status
// line, a short code accepted, an end of header found where there is none.
TEST_P(ProxyStatusLineTest, ReadsCodeAndHeaderEnd) {
    const CodeRow& row = GetParam();
    EXPECT_EQ(_zarnLink_ProxyRespCode(row.text.data(), static_cast<zarn_int>(row.text.size())), row.code);
    EXPECT_EQ(_zarnLink_ProxyHeaderDone(row.text.data(), static_cast<zarn_int>(row.text.size())) == ZARN_TRUE,
              row.headerDone);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProxyStatusLineTest,
    ::testing::Values(CodeRow{"Empty", "", -1, false}, CodeRow{"LeadOnly", "HTTP/", -1, false},
                      CodeRow{"NotHttp", "HTTX/1.1 200 OK\r\n\r\n", -1, true},
                      CodeRow{"CodeCutShort", "HTTP/1.1 20", -1, false},
                      CodeRow{"CodeComplete", "HTTP/1.1 200", 200, false},
                      CodeRow{"SpacesAndTabs", "HTTP/1.0 \t 407 x\r\n", 407, false},
                      CodeRow{"TwoDigits", "HTTP/1.1 20 OK\r\n", -1, false},
                      CodeRow{"LettersInCode", "HTTP/1.1 2x0 OK\r\n", -1, false},
                      CodeRow{"CarriageReturnOnlyIsNoEnd", "HTTP/1.1 200 OK\r\r\r\r", 200, false},
                      CodeRow{"BareLineFeeds", "HTTP/1.1 200 OK\n\n", 200, true},
                      CodeRow{"MixedEnd", "HTTP/1.1 200 OK\n\r\n", 200, true},
                      CodeRow{"LineFeedThenCarriageReturnOnly", "HTTP/1.1 200 OK\r\n\r", 200, false}),
    [](const ::testing::TestParamInfo<CodeRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qen
