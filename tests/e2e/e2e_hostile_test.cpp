// zarnmonitor against servers that misbehave: one that accepts and never speaks, one that stops
// half-way through the opening handshake, one that never answers the login; and a server that
// sends a large backlog and then ends the stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.hpp"
#include "scripted_server.hpp"

namespace {

using e2e::Monitor;

constexpr int kExitFailure = 255;

// A loopback server that accepts every connection, writes `answer` to it (the start of an opening
// handshake, or nothing) and then neither reads nor writes; the sockets stay open until it goes.
class MuteServer {
  public:
    explicit MuteServer(std::vector<std::uint8_t> answer) : answer_(std::move(answer)) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listenFd_, 16) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~MuteServer() {
        if (thread_.joinable()) {
            [[maybe_unused]] ssize_t w = write(wake_[1], "x", 1);
            thread_.join();
        }
        for (int fd : accepted_) close(fd);
        for (int fd : {listenFd_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    MuteServer(const MuteServer&) = delete;
    MuteServer& operator=(const MuteServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return count_.load(); }

  private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (!answer_.empty()) {
                [[maybe_unused]] ssize_t w = send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
            accepted_.push_back(fd);
            ++count_;
        }
    }

    std::vector<std::uint8_t> answer_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = -1;
    std::vector<int> accepted_;  // the loop thread's until it is joined
    std::atomic<int> count_{0};
    std::thread thread_;
};

// ---- servers that never complete the login --------------------------------------------------

enum class Hostile { kSilent, kHalfHandshake, kNoLoginReply };

struct HostileRow {
    const char* name;
    Hostile kind;
    std::vector<std::string> extra;  // options after the topic
};

class UnansweredLoginTest : public ::testing::TestWithParam<HostileRow> {};

// Bugs caught: no time-out on the opening handshake or on the login reply (the tool waits
// forever and prints nothing), the time-out not reported with the login failure message or the
// tool's failure status, a server not tried the usual two times.
TEST_P(UnansweredLoginTest, ToolGivesUpWithItsLoginFailure) {
    const HostileRow& row = GetParam();
    // The first 6 of the 12 bytes of the server's opening answer.
    MuteServer mute(row.kind == Hostile::kHalfHandshake ? std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0}
                                                        : std::vector<std::uint8_t>{});
    zarntest::ScriptedServer scripted;
    std::string url;
    if (row.kind == Hostile::kNoLoginReply) {
        scripted.script(12, [](const zarntest::Request&) { return zarntest::Answer::none(); });
        const int port = scripted.start();
        ASSERT_GT(port, 0) << scripted.error();
        url = "tcp://127.0.0.1:" + std::to_string(port);
    } else {
        ASSERT_GT(mute.port(), 0);
        url = mute.url();
    }
    Monitor tool;
    std::vector<std::string> args{"-server", url, "-user", "admin", "-password", "secret", "-m", ">"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    ASSERT_TRUE(tool.start(args));
    EXPECT_EQ(tool.waitExit(), kExitFailure) << tool.printed();
    EXPECT_EQ(tool.printed(), "Failed connect to '" + url + "': server not available\n");
    if (row.kind == Hostile::kNoLoginReply) {
        EXPECT_EQ(scripted.seen().count(12), 2u);
    } else {
        EXPECT_EQ(mute.accepted(), 2);
    }
    tool.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, UnansweredLoginTest,
    ::testing::Values(HostileRow{"SilentByDefault", Hostile::kSilent, {}},
                      HostileRow{"Silent", Hostile::kSilent, {"-connect_timeout", "1"}},
                      HostileRow{"HalfHandshake", Hostile::kHalfHandshake, {"-connect_timeout", "1"}},
                      HostileRow{"NoLoginReply", Hostile::kNoLoginReply, {"-connect_timeout", "0.5"}}),
    [](const ::testing::TestParamInfo<HostileRow>& info) { return std::string(info.param.name); });

// ---- a backlog, then the end of the stream --------------------------------------------------

// The simulator's flood repeats ten events; each printed event starts with its topic line.
const char* const kFloodTopics[] = {
    "$sys.monitor.Q.r.bench",          "$sys.monitor.T.s.bench",        "$sys.monitor.Q.s.bench",
    "$sys.monitor.T.r.bench",          "$sys.monitor.producer.create",  "$sys.monitor.consumer.create",
    "$sys.monitor.connection.connect", "$sys.monitor.producer.destroy", "$sys.monitor.consumer.destroy",
    "$sys.monitor.Q.r.bench",
};

class BacklogEndTest : public ::testing::TestWithParam<bool> {};

// Bugs caught: events the library had received dropped with the connection (also when a flow
// reply is due among them and can no longer go), the final line printed in the middle of an event
// or before the last events, anything printed after it.
TEST_P(BacklogEndTest, EveryEventIsPrintedWholeThenTheFinalLineThenNothing) {
    constexpr int kEvents = 50000;
    // The whole flood goes out as fast as the tool reads (and, with flow control, as its flow
    // replies allow), then the stream ends.
    std::vector<std::string> simArgs{"--flood", std::to_string(kEvents), "--flood-close"};
    if (!GetParam()) simArgs.insert(simArgs.end(), {"--flow-window", "0"});
    e2e::Simulator sim;
    ASSERT_TRUE(sim.start(simArgs));
    Monitor tool;
    ASSERT_TRUE(tool.start({"-server", sim.url(), "-user", "admin", "-password", "secret", "-m", ">"}));
    // Printing 50,000 events takes a sanitizer build on a busy machine longer than one bound.
    ASSERT_EQ(tool.waitExit(zarntest::scaled(e2e::Millis(100000))), kExitFailure) << tool.stderrText();
    const std::string out = tool.printed();
    const std::string finalLine = "\nDisconnected from the server.\n";
    ASSERT_GE(out.size(), finalLine.size());
    EXPECT_EQ(out.substr(out.size() - finalLine.size()), finalLine) << "the output does not end with the final line";
    EXPECT_EQ(out.find(finalLine), out.size() - finalLine.size()) << "the final line is not the last thing printed";

    // Every event: its header line, in the flood's order, and the ten distinct texts each the
    // same every time it comes round (an event cut short or two run together would differ).
    const std::string head = "Created monitor on $sys.monitor.>\n\n";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out.substr(0, 200);
    std::vector<std::string> firstText(10);
    std::size_t pos = head.size();
    const std::size_t end = out.size() - finalLine.size();
    int count = 0;
    while (pos < end) {
        std::size_t next = out.find("\n<time> [zarnsim] ", pos + 1);
        next = next == std::string::npos || next > end ? end : next + 1;
        const std::string event = out.substr(pos, next - pos);
        const int k = count % 10;
        const std::string header = std::string("<time> [zarnsim] ") + kFloodTopics[k] + "\n";
        ASSERT_EQ(event.rfind(header, 0), 0u) << "event " << count << ":\n" << event;
        if (count < 10) {
            firstText[k] = event;
        } else {
            ASSERT_EQ(event, firstText[k]) << "event " << count;
        }
        ++count;
        pos = next;
    }
    EXPECT_EQ(count, kEvents);
    tool.stop();
}

INSTANTIATE_TEST_SUITE_P(FlowControl, BacklogEndTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Honoured" : "Ignored");
                         });

}  // namespace
