// The simulator's transport against a raw client socket: opening handshake, framing, pings,
// malformed input and batching of output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "netloop.hpp"
#include "timeouts.hpp"

namespace zarnsim {
namespace {

// The bound serves twice: as the condition-variable wait limit in waitFor and as each raw socket's
// receive time-out, so a stalled loop ends in a failed expectation instead of a hung test.
const auto kWait = zarntest::waitBound();

// Records what the loop reports and echoes every frame back.
class RecordingHandler : public FrameHandler {
public:
    // Counts the opening and stores the client's sslMode under m_, then wakes every waitFor so its
    // predicate is checked again.
    void onOpened(NetLoop&, Client& c) override {
        std::scoped_lock lock(m_);
        opened_++;
        sslMode_ = c.sslMode;
        cv_.notify_all();
    }
    // The copy is stored and waiters woken inside the inner scope, and the echo is sent only after
    // m_ is released. The frame as delivered includes its 8-byte header, so the client reads back
    // exactly the bytes it sent.
    void onFrame(NetLoop& loop, Client& c, const std::uint8_t* frame, std::size_t size) override {
        {
            std::scoped_lock lock(m_);
            frames_.emplace_back(frame, frame + size);
            cv_.notify_all();
        }
        loop.send(c, frame, size);
    }
    void onClosed(NetLoop&, Client&) override {
        std::scoped_lock lock(m_);
        closed_++;
        cv_.notify_all();
    }
    // The predicate is evaluated with m_ held. Returns false when kWait runs out with the
    // predicate still false.
    template <typename P>
    bool waitFor(P pred) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, kWait, pred);
    }

    std::mutex m_;
    std::condition_variable cv_;
    int opened_ = 0;
    int closed_ = 0;
    // Starts true, so a test expecting false passes only after onOpened has stored the client's
    // value.
    bool sslMode_ = true;
    std::vector<std::vector<std::uint8_t>> frames_;
};

// A blocking client socket with a receive time-out, so a broken loop fails the test instead of hanging it.
class RawClient {
public:
    // Splits the bound into seconds and microseconds; for example, 2500 ms gives tv_sec 2 and
    // tv_usec 500000. A failed connect is only recorded, and tests check connected().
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
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }
    // Each word becomes 4 big-endian bytes, and all of them go out in one send; {magic, 0, 0} is
    // 12 bytes.
    void sendWords(std::initializer_list<std::uint32_t> words) {
        std::vector<std::uint8_t> b(words.size() * 4);
        std::size_t i = 0;
        for (auto w : words) qen::writeBE32(&b[4 * i++], w);
        sendBytes(b);
    }
    void sendBytes(const std::vector<std::uint8_t>& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), 0), ssize_t(b.size())); }
    // Reads exactly n bytes; returns fewer when the peer closed or the time-out hit.
    std::vector<std::uint8_t> read(std::size_t n) {
        std::vector<std::uint8_t> b(n);
        std::size_t got = 0;
        while (got < n) {
            // Zero means the peer closed; a negative result includes the SO_RCVTIMEO time-out.
            // Both end the loop, so the caller sees a short vector.
            ssize_t r = recv(fd_, b.data() + got, n - got, 0);
            if (r <= 0) break;
            got += std::size_t(r);
        }
        b.resize(got);
        return b;
    }
    // Completes the opening as a client does: magic, then (ssl?0:1, 3, V*2/3).
    void open(std::int32_t answer, bool ssl = false) {
        // The answer is passed in rather than computed, so a test can send a wrong one. For a
        // server value of 30000, the right answer is 30000*2/3 = 20000.
        sendWords({qen::kHandshakeMagic, 0, 0});
        reply_ = read(12);
        // A short reply makes this assertion return from open, so the confirmation words are never
        // sent.
        ASSERT_EQ(reply_.size(), 12u);
        sendWords({ssl ? 0u : 1u, 3u, static_cast<std::uint32_t>(answer)});
    }
    std::vector<std::uint8_t> reply_;

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The length word counts the 8-byte header plus the body. A 5-byte body gives 13, and an empty
// body gives 8, which the loop treats as a ping.
std::vector<std::uint8_t> frame(std::vector<std::uint8_t> body, std::uint32_t magic = qen::kFrameMagic) {
    std::vector<std::uint8_t> f(8);
    // Reserved first: growing inside insert makes GCC 12 report a false -Warray-bounds.
    f.reserve(8 + body.size());
    qen::writeBE32(f.data(), static_cast<std::uint32_t>(body.size() + 8));
    qen::writeBE32(f.data() + 4, magic);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

class NetLoopFixture : public ::testing::Test {
protected:
    void startLoop(HandshakeOptions opening = {}) {
        loop_ = std::make_unique<NetLoop>(handler_, opening);
        std::string err;
        // Port 0 lets the system pick a free port. start returns the port in use, or a
        // non-positive value with the reason in err.
        port_ = loop_->start(0, &err);
        ASSERT_GT(port_, 0) << err;
    }
    void TearDown() override {
        // Stops the loop so it no longer calls into handler_. loop_ is null only when startLoop
        // never ran.
        if (loop_) loop_->stop();
    }
    RecordingHandler handler_;
    std::unique_ptr<NetLoop> loop_;
    int port_ = 0;
};

TEST_F(NetLoopFixture, OpeningAnswersVersionAndValue) {
    HandshakeOptions o;
    o.protocolVersion = 4;
    o.value = 30000;
    startLoop(o);
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    c.open(20000, /*ssl=*/false);
    // The reply's second word carries the protocol version and the third carries the configured
    // value.
    EXPECT_EQ(qen::readBE32(&c.reply_[4]), 4u);
    EXPECT_EQ(qen::readBE32(&c.reply_[8]), 30000u);
    ASSERT_TRUE(handler_.waitFor([&] { return handler_.opened_ == 1; }));
    EXPECT_FALSE(handler_.sslMode_);
}

TEST_F(NetLoopFixture, NegativeValueTruncatesTowardZero) {
    HandshakeOptions o;
    // -5*2/3 is -10/3, which C++ integer division truncates to -3. The client sends -3 as its
    // 32-bit pattern, and the opening must still succeed.
    o.value = -5;
    startLoop(o);
    RawClient c(port_);
    c.open(static_cast<std::uint32_t>(-3));
    EXPECT_TRUE(handler_.waitFor([&] { return handler_.opened_ == 1; }));
}

TEST_F(NetLoopFixture, WrongAnswerClosesClient) {
    startLoop();
    RawClient c(port_);
    // 12345 is not 20000, so the loop reports a close without an opening; the empty read shows the
    // socket gives no more data.
    c.open(12345);
    EXPECT_TRUE(handler_.waitFor([&] { return handler_.closed_ == 1; }));
    EXPECT_EQ(handler_.opened_, 0);
    EXPECT_TRUE(c.read(1).empty());
}

TEST_F(NetLoopFixture, ShortAnswerSendsFewerBytesThenCloses) {
    HandshakeOptions o;
    // The loop writes only 7 of the 12 reply bytes and then closes, so read(12) stops at end of
    // stream with 7.
    o.shortAnswer = 7;
    startLoop(o);
    RawClient c(port_);
    c.sendWords({qen::kHandshakeMagic, 0, 0});
    EXPECT_EQ(c.read(12).size(), 7u);
}

TEST_F(NetLoopFixture, FramesAreDeliveredWholeAndPingsSkipped) {
    startLoop();
    RawClient c(port_);
    c.open(20000);
    // A ping, then a frame split over two writes.
    std::vector<std::uint8_t> bytes = frame({});
    auto f = frame({12, 0, 0, 0, 7});
    bytes.insert(bytes.end(), f.begin(), f.begin() + 6);
    c.sendBytes(bytes);
    c.sendBytes(std::vector<std::uint8_t>(f.begin() + 6, f.end()));
    ASSERT_TRUE(handler_.waitFor([&] { return handler_.frames_.size() == 1; }));
    EXPECT_EQ(handler_.frames_[0], f);
    EXPECT_EQ(c.read(f.size()), f);  // echoed
}

struct BadHeaderRow {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

class NetLoopBadHeader : public NetLoopFixture, public ::testing::WithParamInterface<BadHeaderRow> {};

TEST_P(NetLoopBadHeader, ClosesOnlyThatClient) {
    startLoop();
    // Both clients complete the opening before the bad bytes go out. The good client's echo
    // afterwards shows that only one connection was dropped.
    RawClient bad(port_);
    bad.open(20000);
    RawClient good(port_);
    good.open(20000);
    bad.sendBytes(GetParam().bytes);
    ASSERT_TRUE(handler_.waitFor([&] { return handler_.closed_ == 1; }));
    EXPECT_TRUE(bad.read(1).empty());
    auto f = frame({10, 0, 0, 0, 1});
    good.sendBytes(f);
    EXPECT_EQ(good.read(f.size()), f);
}

// Writes a header only, with any length, so a row can announce a length the frame does not have.
std::vector<std::uint8_t> header(std::uint32_t len, std::uint32_t magic) {
    std::vector<std::uint8_t> h(8);
    qen::writeBE32(h.data(), len);
    qen::writeBE32(h.data() + 4, magic);
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NetLoopBadHeader,
    ::testing::Values(BadHeaderRow{"BadMagic", frame({1, 2, 3}, 0x12345678u)},
                      BadHeaderRow{"LengthBelowHeader", header(7, qen::kFrameMagic)},
                      BadHeaderRow{"TwoGigabytes", header(0x80000000u, qen::kFrameMagic)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetLoopFixture, PostedSendsAreBatched) {
    startLoop();
    RawClient c(port_);
    c.open(20000);
    ASSERT_TRUE(handler_.waitFor([&] { return handler_.opened_ == 1; }));
    auto f = frame({5, 0, 0, 0, 0});
    // A thousand 13-byte sends are queued inside one loop_->call for each client. The client must
    // then receive all 13000 bytes before its time-out.
    loop_->call([&] {
        loop_->forEachClient([&](Client& cl) {
            for (int i = 0; i < 1000; ++i) loop_->send(cl, f);
        });
    });
    auto all = c.read(f.size() * 1000);
    ASSERT_EQ(all.size(), f.size() * 1000);
    // Only the last 13 bytes are compared with f, which checks that the final send arrived whole
    // and at the end.
    EXPECT_TRUE(std::equal(f.begin(), f.end(), all.end() - static_cast<std::ptrdiff_t>(f.size())));
}

}  // namespace
}  // namespace zarnsim
