// The client TLS path end to end on 127.0.0.1: a small TLS server made with OpenSSL's server API
// on its own thread, and the client built by _zarnSSL_InitClientLink on a connected socket,
// driven through _zarnSSL_SetupSocketSSL, _zarnOpenSSL_Handshake, _zarnSSL_Write and _zarnSSL_Read.
// Shows what is accepted and refused (trust, expiry, host names, verifier, client certificates)
// with the statuses and trace texts, and that the key password never reaches the trace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "cssl.hpp"
#include "ossl.hpp"
#include "test_certs.hpp"
#include "timeouts.hpp"
#include "tls_fixture.hpp"
#include "tls_io.hpp"

namespace {

using zarntest::CertFiles;
using zarntest::TestCerts;
using zarntest::TraceCapture;

// Owns one descriptor and closes it once, either on destruction or on reset. Copying is deleted so
// that two owners can never close the same number.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // reset closes early and stores -1, so the destructor then does nothing. The test uses this to
    // end the client side before it joins the server thread.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Bounds blocking reads and writes on fd so that a stalled peer cannot hang the server thread. The
// scaled millisecond bound is split into seconds and microseconds: 10000 ms unscaled gives tv_sec
// 10 and tv_usec 0, and 1500 ms would give 1 and 500000.
void setTimeouts(int fd) {
    const auto bound = zarntest::scaled(std::chrono::milliseconds(10000));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(bound.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One TLS connection served on a thread: accept, handshake, echo one message, close. The
// listening socket exists before the client connects, so nothing waits for the server to start.
class EchoServer {
  public:
    // Loads the server identity, optionally demands a client certificate checked against clientCa,
    // then binds a loopback port and starts serve. Any failure sets error_ and returns before the
    // thread starts, which the test checks before connecting.
    EchoServer(const CertFiles& identity, const std::string& clientCa, bool requireClientCert) {
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_.get(), identity.chainPem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_.get(), identity.keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
            error_ = "server context";
            return;
        }
        if (requireClientCert) {
            // With both flags, SSL_accept fails when the client sends no certificate. The
            // ClientCertificateRequiredAndMissing row relies on this refusal.
            SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            SSL_CTX_load_verify_locations(ctx_.get(), clientCa.c_str(), nullptr);
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // addr{} leaves sin_port at zero, so bind lets the system choose a free port. getsockname
        // then writes the chosen port back into addr through len.
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            error_ = "listening socket";
            return;
        }
        port_ = ntohs(addr.sin_port);
        // The thread starts last, after every member that serve reads has been set.
        thread_ = std::thread([this] { serve(); });
    }
    // Joining before closing the listener keeps serve from polling or accepting on a closed
    // descriptor.
    ~EchoServer() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    const std::string& error() const { return error_; }
    int port() const { return port_; }
    // After the client is done (the thread is joined first).
    bool handshakeDone() {
        // Joining first makes accepted_ final. The client socket must be closed beforehand, or a
        // server blocked in SSL_read returns only when its receive timeout runs out.
        if (thread_.joinable()) thread_.join();
        return accepted_.load();
    }

  private:
    // Waits for one client, accepts it, completes the handshake, echoes what one read returned and
    // shuts TLS down. Every early return ends the thread with accepted_ still false.
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        // Polling before accept means the thread gives up after the scaled bound (on timeout or
        // error) instead of blocking in accept when the test never connects.
        if (::poll(&p, 1, static_cast<int>(zarntest::scaled(std::chrono::milliseconds(10000)).count())) != 1) return;
        Fd conn(::accept(listener_, nullptr, nullptr));
        if (conn.get() < 0) return;
        setTimeouts(conn.get());
        qen::SSLPtr ssl(SSL_new(ctx_.get()));
        SSL_set_fd(ssl.get(), conn.get());
        // A refused handshake, such as a client that sent no certificate when one is required,
        // ends here with accepted_ false.
        if (SSL_accept(ssl.get()) != 1) {
            // Clears this thread's OpenSSL error queue so the failed handshake leaves nothing
            // queued behind it.
            ERR_clear_error();
            return;
        }
        // Set only after SSL_accept succeeded. It therefore records that TLS completed on the
        // server side, even when the client afterwards refuses the host name.
        accepted_ = true;
        char buf[256];
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        // Echoes exactly the n bytes of the single read, up to 256; nothing beyond what that first
        // read returned goes back.
        if (n > 0) SSL_write(ssl.get(), buf, n);
        // The close notify sent here is what the client's next read sees after the echo.
        SSL_shutdown(ssl.get());
        ERR_clear_error();
    }

    qen::SSLCtxPtr ctx_;
    int listener_ = -1;
    int port_ = 0;
    std::string error_;
    // Atomic because serve writes it on the server thread while handshakeDone reads it on the test
    // thread.
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};


// What the application verifier saw.
struct VerifierCall {
    int calls = 0;
    std::string host, expected, certName;
    zarn_status answer = ZARN_OK;
};

// Host-name verifier used through a closure. It counts calls, copies each string (a null is stored
// as "(null)") and returns the answer the row preset. The closure must point to a VerifierCall
// that outlives the handshake.
zarn_status recordingVerifier(const char* host, const char* expected, const char* certName, void* closure) {
    auto* call = static_cast<VerifierCall*>(closure);
    ++call->calls;
    call->host = host != nullptr ? host : "(null)";
    call->expected = expected != nullptr ? expected : "(null)";
    call->certName = certName != nullptr ? certName : "(null)";
    return call->answer;
}

// One parameterised case. The server identity is picked through a member pointer into TestCerts,
// setUp configures the client parameters, and the remaining fields are the expected outcomes.
struct HandshakeRow {
    const char* name;
    CertFiles TestCerts::*server;
    const char* host;  // the connected host name
    // Receives the parameters, the certificates and the VerifierCall the test checks later, so a
    // row can both register the verifier and preset its answer.
    std::function<void(zarnSSLParams, const TestCerts&, VerifierCall*)> setUp;
    bool requireClientCert;
    zarn_status handshake;   // of the handshake
    bool echoes;             // a message goes there and back afterwards
    const char* traceText;   // must be in the trace (null: not checked)
    // For example, "localhost|(null)|other.example" means host localhost, no expected name and
    // certificate name other.example. A null here requires that the verifier was never called.
    const char* verifierSaw = nullptr;  // "host|expected|certificate name" the verifier was given
};

// Lets gtest print a row by its name in failure messages.
std::ostream& operator<<(std::ostream& os, const HandshakeRow& r) {
    return os << r.name;
}

// Shared setUp that trusts the test CA from its PEM file. Other rows call it first and then add
// their own settings.
void trustCa(zarnSSLParams p, const TestCerts& c, VerifierCall*) {
    zarnSSLParams_AddTrustedCertFile(p, c.ca.pem.c_str(), 0);
}

const HandshakeRow kHandshakeRows[] = {
    {"TrustedCaAccepts", &TestCerts::server, "localhost", trustCa, false, ZARN_OK, true, "Peer certificate:"},
    {"TrustedCaAsDerInMemoryAccepts", &TestCerts::server, "localhost",
     [](zarnSSLParams p, const TestCerts& c, VerifierCall*) {
         // Reads the DER CA into a 4096-byte buffer. If the file cannot be opened, n stays 0 and
         // that length is passed on.
         FILE* f = std::fopen(c.ca.der.c_str(), "rb");
         unsigned char buf[4096];
         const size_t n = f != nullptr ? std::fread(buf, 1, sizeof buf, f) : 0;
         if (f != nullptr) std::fclose(f);
         zarnSSLParams_AddTrustedCert(p, buf, static_cast<zarn_int>(n), ZARN_SSL_ENCODING_DER);
     },
     false, ZARN_OK, true, nullptr},
    {"IpAddressAlternativeNameAccepts", &TestCerts::server, "127.0.0.1", trustCa, false, ZARN_OK, true, nullptr},
    {"ChainThroughIntermediateAccepts", &TestCerts::viaIntermediate, "localhost", trustCa, false, ZARN_OK, true,
     "Peer certificate chain:"},
    {"WrongHostRefused", &TestCerts::otherHost, "localhost", trustCa, false, ZARN_INVALID_IO_SOURCE, false,
     "TLS handshake failed: host name verification failed: host=[localhost], expected name=[(null)], "
     "certificate name=[other.example]"},
    {"WildcardMatchesOneLabel", &TestCerts::wildcard, "a.b.c", trustCa, false, ZARN_OK, true, nullptr},
    {"WildcardRefusesTheParentDomain", &TestCerts::wildcard, "b.c", trustCa, false, ZARN_INVALID_IO_SOURCE, false,
     "host=[b.c], expected name=[(null)], certificate name=[*.b.c]"},
    {"NoCommonNameMatchesAlternativeName", &TestCerts::noCn, "localhost", trustCa, false, ZARN_OK, true, nullptr},
    {"NoCommonNameWrongHostShowsNull", &TestCerts::noCn, "other.example", trustCa, false, ZARN_INVALID_IO_SOURCE,
     false, "host=[other.example], expected name=[(null)], certificate name=[(null)]"},
    {"ExpiredRefused", &TestCerts::expired, "localhost", trustCa, false, ZARN_SSL_ERROR, false,
     "Verify error: certificate has expired"},
    {"UntrustedRefused", &TestCerts::untrusted, "localhost", trustCa, false, ZARN_SSL_ERROR, false,
     "TLS verify error"},
    {"NothingTrustedRefused", &TestCerts::server, "localhost", [](zarnSSLParams, const TestCerts&, VerifierCall*) {},
     false, ZARN_SSL_ERROR, false, nullptr},
    {"VerificationOffAcceptsUntrusted", &TestCerts::untrusted, "wrong.host",
     [](zarnSSLParams p, const TestCerts&, VerifierCall*) { zarnSSLParams_SetVerifyHost(p, ZARN_FALSE); }, false,
     ZARN_OK, true, nullptr},
    {"VerificationOffAcceptsExpired", &TestCerts::expired, "localhost",
     [](zarnSSLParams p, const TestCerts&, VerifierCall*) { zarnSSLParams_SetVerifyHost(p, ZARN_FALSE); }, false,
     ZARN_OK, true, nullptr},
    {"HostNameCheckOffAcceptsOtherHost", &TestCerts::otherHost, "localhost",
     [](zarnSSLParams p, const TestCerts& c, VerifierCall* v) {
         trustCa(p, c, v);
         // Only the host-name check is turned off, while chain verification stays on. The
         // otherHost certificate, issued by the trusted CA, is therefore accepted for localhost.
         zarnSSLParams_SetVerifyHostName(p, ZARN_FALSE);
     },
     false, ZARN_OK, true, nullptr},
    {"ExpectedHostNameReplacesConnectedHost", &TestCerts::otherHost, "localhost",
     [](zarnSSLParams p, const TestCerts& c, VerifierCall* v) {
         trustCa(p, c, v);
         // The expected name is checked instead of the connected host: other.example is matched
         // against the otherHost certificate while the connection still goes to localhost.
         zarnSSLParams_SetExpectedHostName(p, "other.example");
     },
     false, ZARN_OK, true, nullptr},
    {"ExpectedHostNameMismatchRefused", &TestCerts::server, "localhost",
     [](zarnSSLParams p, const TestCerts& c, VerifierCall* v) {
         trustCa(p, c, v);
         // The server certificate names localhost, so the expected name other.example fails even
         // though the connected host would have matched.
         zarnSSLParams_SetExpectedHostName(p, "other.example");
     },
     false, ZARN_INVALID_IO_SOURCE, false,
     "TLS handshake failed: host name verification failed: host=[localhost], certificate name=[localhost], "
     "expected name=[other.example]"},
    {"VerifierAccepts", &TestCerts::otherHost, "localhost",
     [](zarnSSLParams p, const TestCerts& c, VerifierCall* v) {
         trustCa(p, c, v);
         // With a verifier registered, its ZARN_OK answer decides the name check, so a certificate
         // for other.example passes for localhost.
         zarnSSLParams_SetHostNameVerifier(p, recordingVerifier, v);
     },
     false, ZARN_OK, true, nullptr, "localhost|(null)|other.example"},
    {"VerifierRefuses", &TestCerts::server, "localhost",
     [](zarnSSLParams p, const TestCerts& c, VerifierCall* v) {
         trustCa(p, c, v);
         // The answer is preset before the handshake so the verifier refuses. The trace then
         // reports a custom host-name verification failure rather than a name mismatch.
         v->answer = ZARN_NOT_PERMITTED;
         zarnSSLParams_SetExpectedHostName(p, "expected.example");
         zarnSSLParams_SetHostNameVerifier(p, recordingVerifier, v);
     },
     false, ZARN_INVALID_IO_SOURCE, false, "TLS handshake failed: custom host name verification failed",
     "localhost|expected.example|localhost"},
    {"ClientCertificateRequiredAndGiven", &TestCerts::server, "localhost",
     [](zarnSSLParams p, const TestCerts& c, VerifierCall* v) {
         trustCa(p, c, v);
         zarnSSLParams_SetIdentityFile(p, c.client.p12.c_str(), 0);
     },
     true, ZARN_OK, true, nullptr},
    {"ClientCertificateWithSeparateEncryptedKey", &TestCerts::server, "localhost",
     [](zarnSSLParams p, const TestCerts& c, VerifierCall* v) {
         trustCa(p, c, v);
         zarnSSLParams_SetIdentityFile(p, c.client.pem.c_str(), 0);
         // The certificate and its encrypted key come from separate files. The key needs the
         // password that the test passes to _zarnSSL_InitClientLink.
         zarnSSLParams_SetPrivateKeyFile(p, c.client.keyEncPem.c_str(), 0);
     },
     true, ZARN_OK, true, nullptr},
    {"ClientCertificateRequiredAndMissing", &TestCerts::server, "localhost", trustCa, true, ZARN_OK, false, nullptr},
    {"RsaOnlySuiteList", &TestCerts::server, "localhost",
     [](zarnSSLParams p, const TestCerts& c, VerifierCall* v) {
         trustCa(p, c, v);
         // The trace must list the client ciphers by name, as AES128-GCM-SHA256:AES256-GCM-SHA384.
         zarnSSLParams_SetCiphers(p, "/170:171");
     },
     false, ZARN_OK, true, "Client ciphers: AES128-GCM-SHA256:AES256-GCM-SHA384"},
};

// Each run gets the shared TestCerts and stops early if they failed to build. params_ and record()
// come from TlsParamsFixture.
class HandshakeTest : public zarntest::TlsParamsFixture, public testing::WithParamInterface<HandshakeRow> {
  protected:
    void SetUp() override {
        TlsParamsFixture::SetUp();
        certs_ = &TestCerts::get();
        ASSERT_TRUE(certs_->ok);
    }
    const TestCerts* certs_ = nullptr;
};

TEST_P(HandshakeTest, AcceptsOrRefuses) {
    const HandshakeRow& row = GetParam();
    TraceCapture capture;
    zarntest::TlsTraceOn on;
    VerifierCall verifier;
    // setUp runs before the server and the link are built, so the parameters are complete when
    // _zarnSSL_InitClientLink reads them through record().
    row.setUp(params_, *certs_, &verifier);

    // certs_->*row.server picks the server identity. The CA file is always the test CA and is used
    // only when the row requires a client certificate.
    EchoServer server(certs_->*row.server, certs_->ca.pem, row.requireClientCert);
    ASSERT_EQ(server.error(), "");
    Fd sock(zarntest::connectTo(server.port()));
    ASSERT_GE(sock.get(), 0);

    qen::SSLData* ssl = nullptr;
    qen::SSLConnData* conn = nullptr;
    // The password is passed for every row, so the trace check at the end also covers rows that
    // never need it.
    ASSERT_ZARN_OK(qen::_zarnSSL_InitClientLink(&ssl, row.host, &conn, record(), certs_->password.c_str()));
    // The guards free the link and the connection data on every exit, including a failed ASSERT
    // further down.
    std::unique_ptr<qen::SSLData, void (*)(qen::SSLData*)> sslGuard(ssl, qen::_zarnSSLData_Destroy);
    std::unique_ptr<qen::SSLConnData, void (*)(qen::SSLConnData*)> connGuard(conn, qen::_zarnSSLConnData_Destroy);
    ASSERT_ZARN_OK(qen::_zarnSSL_SetupSocketSSL(ssl, sock.get()));
    EXPECT_TRUE(ssl->valid);

    zarn_status s = ZARN_EOF;
    s = zarntest::handshakeWaiting(ssl, sock.get());
    EXPECT_EQ(s, row.handshake) << zarnStatus_GetText(s) << "\n" << capture.text();
    // connected must be true exactly when the handshake returned ZARN_OK.
    EXPECT_EQ(ssl->connected, s == ZARN_OK);

    if (s == ZARN_OK) {
        const std::string message = "hello over TLS";
        zarn_int sent = 0;
        const zarn_status ws =
            zarntest::writeWaiting(ssl, sock.get(), message.data(), static_cast<zarn_int>(message.size()), &sent);
        std::string echoed;
        zarn_status rs = ZARN_NOT_PERMITTED;
        char buf[256];
        // Reads until the whole message is back, with at most 100 reads. The first non-OK status
        // stops the loop and stays in rs for the checks below.
        for (int i = 0; i < 100 && echoed.size() < message.size(); ++i) {
            zarn_int got = 0;
            rs = zarntest::readWaiting(ssl, sock.get(), buf, sizeof buf, &got);
            if (rs != ZARN_OK) break;
            echoed.append(buf, static_cast<size_t>(got));
        }
        // Only ClientCertificateRequiredAndMissing reaches the else branch, because it is the one
        // row with a ZARN_OK handshake and echoes false.
        if (row.echoes) {
            EXPECT_ZARN_OK(ws);
            EXPECT_EQ(sent, static_cast<zarn_int>(message.size()));
            EXPECT_EQ(echoed, message);
            // The server closed TLS after the echo: the next read reports a failure.
            zarn_int got = 0;
            EXPECT_EQ(zarntest::readWaiting(ssl, sock.get(), buf, sizeof buf, &got), ZARN_INVALID_IO_SOURCE);
            EXPECT_EQ(got, 0);
        } else {
            // Refused by the server after the client's part of the handshake was done.
            EXPECT_EQ(rs, ZARN_INVALID_IO_SOURCE);
            EXPECT_EQ(echoed, "");
        }
    }
    sock.reset();  // a server still waiting for the client's data sees the end
    // A host-name refusal comes after TLS itself completed on both sides.
    EXPECT_EQ(server.handshakeDone(), row.echoes || row.handshake == ZARN_INVALID_IO_SOURCE);
    if (row.traceText != nullptr) {
        EXPECT_NE(capture.text().find(row.traceText), std::string::npos) << capture.text();
    }
    // Because the password was given for every row, this check confirms that no row leaks it into
    // the trace, whether or not the row loaded an encrypted key.
    EXPECT_EQ(capture.text().find(certs_->password), std::string::npos) << "the key password reached the trace";
    if (row.verifierSaw != nullptr) {
        // The verifier must run exactly once per handshake when one is registered, and must
        // receive the three strings the row lists.
        EXPECT_EQ(verifier.calls, 1);
        EXPECT_EQ(verifier.host + "|" + verifier.expected + "|" + verifier.certName, row.verifierSaw);
    } else {
        EXPECT_EQ(verifier.calls, 0);
    }
}

// Test names come from row.name, so each name must be a valid gtest identifier, which is why they
// are CamelCase without spaces.
INSTANTIATE_TEST_SUITE_P(Rows, HandshakeTest, testing::ValuesIn(kHandshakeRows),
                         [](const testing::TestParamInfo<HandshakeRow>& info) { return std::string(info.param.name); });

// ---- the socket bridge without a peer ------------------------------------------------------------

class SocketBridgeTest : public zarntest::TlsParamsFixture {};

TEST_F(SocketBridgeTest, OwnerFunctionsReportClosedPeerAndErrors) {
    int pair[2];
    // Works on a connected socketpair: a is owned by Fd, while pair[1] is closed by hand below to
    // act as the vanished peer.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd a(pair[0]);
    char buf[8];
    zarn_int n = 0;
    ASSERT_ZARN_OK(qen::_zarnSSL_WriteSocket(pair[1], "abc", 3, &n));
    EXPECT_EQ(n, 3);
    ASSERT_ZARN_OK(qen::_zarnSSL_ReadSocket(a.get(), buf, sizeof buf, &n));
    EXPECT_EQ(n, 3);
    ::close(pair[1]);
    // Once the peer has closed, a read reports ZARN_INVALID_IO_SOURCE and sets n to -1. That is
    // distinct from the ZARN_NOT_PERMITTED and 0 of an empty socket in the next test.
    EXPECT_EQ(qen::_zarnSSL_ReadSocket(a.get(), buf, sizeof buf, &n), ZARN_INVALID_IO_SOURCE);
    EXPECT_EQ(n, -1);
    // Writing toward a closed peer fails with ZARN_EXCEPTION and n -1. A negative descriptor is
    // refused with the same status.
    EXPECT_EQ(qen::_zarnSSL_WriteSocket(a.get(), "abc", 3, &n), ZARN_EXCEPTION);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(qen::_zarnSSL_WriteSocket(-1, "abc", 3, &n), ZARN_EXCEPTION);
}

// Bugs caught: a read with nothing to read, or a write into a full socket, that blocks (holding
// the session while the link's reader waits) or that is taken for a closed peer.
TEST_F(SocketBridgeTest, OwnerFunctionsNeverBlock) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd a(pair[0]);
    Fd b(pair[1]);
    char buf[4096] = {};
    zarn_int n = -7;
    // An empty socket gives ZARN_NOT_PERMITTED with n reset from -7 to 0, meaning nothing is there
    // yet rather than the peer being gone.
    EXPECT_EQ(qen::_zarnSSL_ReadSocket(a.get(), buf, sizeof buf, &n), ZARN_NOT_PERMITTED);
    EXPECT_EQ(n, 0);
    zarn_status s = ZARN_OK;
    // Writes 4096 bytes at a time until a write is refused, with 100000 writes bounding the loop.
    // The refusal must be ZARN_NOT_PERMITTED with n 0, not a failure.
    for (int i = 0; i < 100000 && s == ZARN_OK; ++i) s = qen::_zarnSSL_WriteSocket(a.get(), buf, sizeof buf, &n);
    EXPECT_EQ(s, ZARN_NOT_PERMITTED);
    EXPECT_EQ(n, 0);
}

TEST_F(SocketBridgeTest, ReadAndWriteRefuseBadArguments) {
    zarn_int n = 7;
    char buf[4];
    // A null link makes the read fail with ZARN_INVALID_IO_SOURCE and resets n from 7 to 0,
    // whereas a null link in a write gives ZARN_INVALID_ARG.
    EXPECT_EQ(qen::_zarnSSL_Read(nullptr, buf, 4, &n), ZARN_INVALID_IO_SOURCE);
    EXPECT_EQ(n, 0);
    qen::SSLData data;
    EXPECT_EQ(qen::_zarnSSL_Read(&data, buf, -1, &n), ZARN_INVALID_IO_SOURCE);
    EXPECT_EQ(qen::_zarnSSL_Write(nullptr, buf, 4, &n), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnSSL_SetupSocketSSL(nullptr, 3), ZARN_INVALID_ARG);
    // A negative descriptor is not an error for setup; it succeeds but leaves valid false.
    ASSERT_ZARN_OK(qen::_zarnSSL_SetupSocketSSL(&data, -1));
    EXPECT_FALSE(data.valid);
    EXPECT_EQ(qen::_zarnOpenSSL_Handshake(nullptr), ZARN_INVALID_ARG);
}

TEST_F(SocketBridgeTest, BioOfAnUnattachedStateFailsWithoutCallingTheOwner) {
    ASSERT_ZARN_OK(qen::_zarnOpenSSL_Init());
    // _zarnOpenSSL_Init runs first, and the method it gives must build a BIO that reports the
    // socket type and the name "socket".
    const BIO_METHOD* method = qen::_zarnOpenSSL_SocketBIOMethod();
    ASSERT_NE(method, nullptr);
    qen::BIOPtr bio(BIO_new(method));
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(BIO_method_type(bio.get()), BIO_TYPE_SOCKET);
    EXPECT_STREQ(BIO_method_name(bio.get()), "socket");
    qen::SSLData data;  // not valid: no socket attached
    // data is not valid, so reads return -1 and writes return 0 without reaching the socket
    // functions. Flush still reports 1 and pending reports 0.
    BIO_set_data(bio.get(), &data);
    char buf[4];
    EXPECT_EQ(BIO_read(bio.get(), buf, sizeof buf), -1);
    EXPECT_EQ(BIO_write(bio.get(), "ab", 2), 0);
    EXPECT_EQ(BIO_ctrl(bio.get(), BIO_CTRL_FLUSH, 0, nullptr), 1);
    EXPECT_EQ(BIO_ctrl(bio.get(), BIO_CTRL_PENDING, 0, nullptr), 0);
    BIO_set_close(bio.get(), BIO_NOCLOSE);
    EXPECT_EQ(BIO_get_close(bio.get()), BIO_NOCLOSE);
    // Clears anything the refused BIO calls queued, so the next test starts with an empty error
    // queue.
    ERR_clear_error();
}

}  // namespace
