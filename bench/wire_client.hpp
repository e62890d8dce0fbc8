// The benchmark programs' raw subscriber: opens a TCP socket to a local simulator, runs the
// opening handshake, logs in, creates one no-acknowledge session and one started consumer on
// "$sys.monitor.>" and starts the connection, as zarnmonitor -m ">" does. After that the caller
// owns the socket and reads the deliveries itself. Requests are written and replies read with the
// simulator's protocol helpers (the library's codec); nothing of the client's connection code.
//
// Threads: one caller at a time. Blocking socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "netloop.hpp"
#include "wire.hpp"

namespace zarnbench {

using zarnsim::Bytes;

// The frame header's size as the readers here count bytes.
inline constexpr auto kFrameHeader = static_cast<std::size_t>(qen::kFrameHeaderSize);

class WireClient {
public:
    WireClient() = default;
    ~WireClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    int fd() const { return fd_; }
    const std::string& error() const { return error_; }

    // Connects, logs in and subscribes. False with error() set on any failure.
    bool subscribe(int port, const std::string& user) {
        if (!open(port)) return false;
        using zarnsim::MsgType;
        using zarnsim::Value;
        zarnsim::Request r;
        if (!call(MsgType::kInitConnection,
                  {{"user", Value::string(user)}, {"host", Value::string("bench")}, {"ctype", Value::int32(2)}}, &r))
            return false;
        r = {};
        if (!call(MsgType::kInitSession, {{"ac", Value::int32(22)}}, &r)) return false;
        const zarnsim::Value* sess = zarnsim::findField(r.fields, "sessid");
        if (sess == nullptr) return fail("no session id in the reply");
        const std::int64_t sessid = sess->integer;
        r = {};
        if (!call(MsgType::kInitConsumer,
                  {{"dest", Value::string("$sys.monitor.>")},
                   {"dtype", Value::byte(2)},
                   {"sessid", Value::int64(sessid)},
                   {"delay", Value::boolean(true)}},
                  &r))
            return false;
        const zarnsim::Value* cons = zarnsim::findField(r.fields, "consid");
        if (cons == nullptr) return fail("no consumer id in the reply");
        // One way: no request id, no reply.
        if (!sendAll(zarnsim::controlFrame(qen::typeCode(MsgType::kStartConsumer), 0,
                                           {{"sessid", Value::int64(sessid)}, {"consid", Value::int64(cons->integer)}})))
            return false;
        r = {};
        return call(MsgType::kStartConnection, {}, &r);
    }

private:
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }
    bool open(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return fail(std::string("connect: ") + std::strerror(errno));
        constexpr auto kWords = static_cast<std::size_t>(qen::kHandshakeSize);
        Bytes hello(kWords, 0);
        qen::writeBE32(hello.data(), qen::kHandshakeMagic);
        if (!sendAll(hello)) return false;
        Bytes answer;
        if (!readExactly(kWords, &answer)) return fail("short opening answer");
        Bytes confirm(kWords, 0);
        qen::writeBE32(confirm.data(), 1);
        qen::writeBE32(confirm.data() + 4, 3);
        const auto v = static_cast<std::int32_t>(qen::readBE32(&answer[8]));
        qen::writeBE32(confirm.data() + 8, static_cast<std::uint32_t>(v * 2 / 3));
        return sendAll(confirm);
    }
    bool sendAll(const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(std::string("send: ") + std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool readExactly(std::size_t n, Bytes* out) {
        out->resize(n);
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(fd_, out->data() + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    // Sends a request and reads frames up to its reply; pings and deliveries before it are
    // skipped (none are expected before the connection starts).
    bool call(zarnsim::MsgType type, const zarnsim::Fields& fields, zarnsim::Request* reply) {
        const std::int32_t rid = nextRid_++;
        if (!sendAll(zarnsim::controlFrame(qen::typeCode(type), rid, fields))) return false;
        for (;;) {
            Bytes head;
            if (!readExactly(kFrameHeader, &head)) return fail("connection closed before a reply");
            const std::uint32_t len = qen::readBE32(head.data());
            if (qen::readBE32(head.data() + 4) != qen::kFrameMagic || len < kFrameHeader || len > (1u << 24))
                return fail("bad frame header");
            Bytes rest;
            if (!readExactly(len - kFrameHeader, &rest)) return fail("short frame");
            if (len == kFrameHeader || qen::isDataMsgType(rest[0])) continue;
            head.insert(head.end(), rest.begin(), rest.end());
            std::string why;
            if (!zarnsim::decodeRequest(head.data(), head.size(), reply, &why)) return fail("bad reply: " + why);
            if (reply->requestId != rid) continue;
            if (reply->type != qen::typeCode(zarnsim::MsgType::kResponseOk))
                return fail(std::string("request ") + qen::msgTypeName(qen::typeCode(type)) + " refused");
            return true;
        }
    }

    int fd_ = -1;
    std::int32_t nextRid_ = 1;
    std::string error_;
};

}  // namespace zarnbench
