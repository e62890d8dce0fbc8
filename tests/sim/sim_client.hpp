// A raw protocol client for the simulator's tests: opening handshake, requests written and
// replies read with the library's codec (never the client's connection code), and the split of a
// delivered data message by the codec's section scanner, the one the client's routing uses.
// The client can run TLS over its socket (OpenSSL directly) and drop it again without a close
// notification, as a client does after agreeing to authentication-only TLS.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bufutil.hpp"
#include "netloop.hpp"
#include "wire.hpp"
#include "sd_ssl.hpp"
#include "selparse.hpp"
#include "timeouts.hpp"

namespace zarnsim::simtest {

inline const std::chrono::milliseconds kWait = zarntest::waitBound();

// A delivered data message split into what the routing reads.
struct Delivery {
    int type = 0;
    std::vector<std::int64_t> consumers;
    std::int64_t sequence = 0;  // 0 when the frame has none
    bool sectionsOk = false;
};

// Splits a data-message frame with the codec's section scan and consumer-id reader, the ones the
// client's routing uses. `sectionsOk` also asks that the consumer list holds exactly the ids its
// count announces and nothing more, as the simulator writes it.
inline Delivery parseDelivery(const Bytes& f) {
    Delivery d;
    if (f.size() < static_cast<std::size_t>(qen::kFrameHeaderSize) + 5) return d;
    d.type = f[qen::kFrameHeaderSize];
    qen::DataSections sections;
    if (qen::scanDataSections(f.data(), static_cast<zarn_int>(f.size()), &sections) != ZARN_OK) return d;
    d.sequence = sections.sequence;
    if (sections.consumerList != nullptr) {
        const zarn_ubyte* p = sections.consumerList;
        const zarn_ubyte* end = p + sections.consumerListLen;
        zarn_long count = 0;
        if (qen::_zarn_DecodeVarLong(&p, end, &count) != ZARN_OK) return d;
        auto used = static_cast<zarn_long>(p - sections.consumerList);
        qen::ConsumerIdReader ids(sections);
        zarn_long id = 0;
        while (ids.next(&id)) {
            d.consumers.push_back(id);
            used += qen::_zarn_GetVarLongSize(id);
        }
        if (static_cast<zarn_long>(d.consumers.size()) != count || used != sections.consumerListLen) return d;
    }
    d.sectionsOk = true;
    return d;
}

// What a test client's TLS trusts and presents.
struct TlsClientOptions {
    std::string caFile;                  // trusted CA (PEM); the server's name must be `host`
    std::string certFile, keyFile;       // client certificate and key (PEM), or none
    std::string host = "localhost";
    int maxVersion = 0;                  // e.g. TLS1_2_VERSION; 0: the newest
};

struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
    void operator()(SSL* s) const { SSL_free(s); }
};

// The reason of the oldest queued OpenSSL error, emptying the queue.
inline std::string tlsReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* r = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return r != nullptr ? r : "no OpenSSL error";
}

// A codec-level client on a blocking socket with a receive time-out, so a broken simulator
// fails the test instead of hanging it.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const auto ms = kWait.count();
        timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() {
        ssl_.reset();
        close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Runs the TLS handshake over the connected socket; from then on bytes go through TLS. False
    // with the reason in *why when the handshake fails.
    bool startTls(const TlsClientOptions& o, std::string* why) {
        ERR_clear_error();
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX* ctx = ctx_.get();
        bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  (o.maxVersion == 0 || SSL_CTX_set_max_proto_version(ctx, o.maxVersion) == 1) &&
                  SSL_CTX_load_verify_file(ctx, o.caFile.c_str()) == 1;
        if (ok && !o.certFile.empty())
            ok = SSL_CTX_use_certificate_chain_file(ctx, o.certFile.c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey_file(ctx, o.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
        if (!ok) {
            *why = "client context: " + tlsReason();
            return false;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(ctx));
        SSL_set1_host(ssl_.get(), o.host.c_str());
        SSL_set_tlsext_host_name(ssl_.get(), o.host.c_str());
        SSL_set_fd(ssl_.get(), fd_);
        if (SSL_connect(ssl_.get()) != 1) {
            *why = tlsReason();
            ssl_.reset();
            return false;
        }
        return true;
    }
    // Leaves TLS without a close notification: later bytes are plain TCP both ways.
    void dropTls() { ssl_.reset(); }
    bool overTls() const { return ssl_ != nullptr; }
    // Corked, writes are held back and leave together as one segment when uncorked.
    void cork(bool on) {
        const int v = on ? 1 : 0;
        setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }
    // The TLS version in use ("TLSv1.3"), "" without TLS.
    std::string tlsVersion() const { return ssl_ ? SSL_get_version(ssl_.get()) : ""; }

    void sendBytes(const Bytes& b) {
        if (ssl_) {
            std::size_t written = 0;
            ASSERT_EQ(SSL_write_ex(ssl_.get(), b.data(), b.size(), &written), 1) << tlsReason();
            ASSERT_EQ(written, b.size());
            return;
        }
        ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
    }
    Bytes read(std::size_t n) {
        Bytes b(n);
        std::size_t got = 0;
        while (got < n) {
            std::size_t r = 0;
            if (ssl_) {
                if (SSL_read_ex(ssl_.get(), b.data() + got, n - got, &r) != 1) break;
            } else {
                const ssize_t k = recv(fd_, b.data() + got, n - got, 0);
                if (k <= 0) break;
                r = static_cast<std::size_t>(k);
            }
            got += r;
        }
        b.resize(got);
        return b;
    }
    // The server's opening answer (three words).
    Bytes open() {
        constexpr auto kWords = static_cast<std::size_t>(qen::kHandshakeSize);
        Bytes hello(kWords);
        qen::writeBE32(hello.data(), qen::kHandshakeMagic);
        sendBytes(hello);
        Bytes answer = read(kWords);
        if (answer.size() != kWords) return answer;
        Bytes confirm(kWords);
        qen::writeBE32(confirm.data(), ssl_ ? 0 : 1);  // 0 announces a TLS link
        qen::writeBE32(confirm.data() + 4, 3);
        qen::writeBE32(confirm.data() + 8,
                       static_cast<std::uint32_t>(static_cast<std::int32_t>(qen::readBE32(&answer[8])) * 2 / 3));
        sendBytes(confirm);
        return answer;
    }
    // Next frame other than a ping; empty when the server closed or nothing came in time.
    Bytes frame() {
        for (;;) {
            constexpr auto kHeader = static_cast<std::uint32_t>(qen::kFrameHeaderSize);
            Bytes head = read(kHeader);
            if (head.size() < kHeader) return {};
            const std::uint32_t len = qen::readBE32(head.data());
            if (len < kHeader || len > (1u << 24)) return {};
            Bytes rest = read(len - kHeader);
            if (rest.size() != len - kHeader) return {};
            if (len == kHeader) continue;
            head.insert(head.end(), rest.begin(), rest.end());
            return head;
        }
    }
    bool closedByPeer() { return read(1).empty(); }

    void request(MsgType type, std::int32_t rid, const Fields& fields) {
        sendBytes(controlFrame(qen::typeCode(type), rid, fields));
    }
    // Sends a request and reads its reply, decoded.
    Request call(MsgType type, const Fields& fields) {
        const std::int32_t rid = nextRid_++;
        request(type, rid, fields);
        Request reply;
        std::string why;
        const Bytes f = frame();
        EXPECT_TRUE(decodeRequest(f.data(), f.size(), &reply, &why)) << why;
        EXPECT_EQ(reply.requestId, rid);
        return reply;
    }
    // Reads the next frame and decodes it as a reply.
    Request reply() {
        Request r;
        std::string why;
        const Bytes f = frame();
        EXPECT_TRUE(decodeRequest(f.data(), f.size(), &r, &why)) << why;
        return r;
    }
    std::int32_t nextRequestId() { return nextRid_++; }
    Request login(const std::string& user, const std::optional<std::string>& password = std::nullopt,
                  Fields fields = {}) {
        fields.push_back({"user", Value::string(user)});
        fields.push_back({"host", Value::string("testhost")});
        fields.push_back({"ctype", Value::int32(2)});
        if (password) {
            unsigned char mangled[4200];
            std::size_t len = 0;
            EXPECT_EQ(qen::_zarn_ManglePassword(password->c_str(), mangled, sizeof mangled, &len), ZARN_OK);
            fields.push_back({"pass", Value::bytes(std::string(reinterpret_cast<char*>(mangled), len))});
        }
        return call(MsgType::kInitConnection, fields);
    }
    // Logs in as admin, creates a session and returns its id.
    std::int64_t session() {
        EXPECT_EQ(login("admin").type, int(MsgType::kResponseOk));
        const Request r = call(MsgType::kInitSession, {{"ac", Value::int32(22)}});
        const Value* id = findField(r.fields, "sessid");
        return id != nullptr ? id->integer : 0;
    }
    // A started consumer on `dest` (compiled selector when given); returns its id.
    std::int64_t consumer(std::int64_t sessid, const std::string& dest, const char* selector = nullptr) {
        Fields fields{{"dest", Value::string(dest)}, {"dtype", Value::byte(2)}, {"sessid", Value::int64(sessid)},
                      {"delay", Value::boolean(true)}};
        if (selector != nullptr) {
            std::vector<std::uint8_t> bytes;
            EXPECT_EQ(qen::Selector_compile(selector, &bytes), ZARN_OK);
            fields.push_back({"selector", Value::string(selector)});
            fields.push_back({"selbytes", Value::bytes(std::string(bytes.begin(), bytes.end()))});
        }
        const Request r = call(MsgType::kInitConsumer, fields);
        const Value* id = findField(r.fields, "consid");
        if (id == nullptr) return 0;
        request(MsgType::kStartConsumer, 0, {{"sessid", Value::int64(sessid)}, {"consid", Value::int64(id->integer)}});
        return id->integer;
    }
    void startConnection() { EXPECT_EQ(call(MsgType::kStartConnection, {}).type, int(MsgType::kResponseOk)); }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    std::int32_t nextRid_ = 1;
};

}  // namespace zarnsim::simtest
