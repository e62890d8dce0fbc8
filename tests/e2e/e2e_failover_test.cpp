// zarnmonitor against a fault-tolerant pair of zarnsim processes (A active, B its standby) with
// the list "A,B": the loss of the active server is survived silently with every subscription and
// selector intact, over TCP and over TLS; both servers gone ends the tool with the final-loss
// output; and a loop that kills and restarts the two in turn while events flow leaves the tool
// printing, with no thread or descriptor left behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "e2e_harness.hpp"
#include "test_certs.hpp"

namespace e2e {
namespace {

constexpr int kExitFailure = 255;  // the tool's exit(-1) as a shell sees it

std::string header(const std::string& topic) {
    return "<time> [zarnsim] " + topic;
}

// Entries of a /proc directory of the process (its threads or its descriptors).
int procEntries(pid_t pid, const char* what) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

// Waits (bounded) until `count` gives `want`; the last count seen.
int settlesAt(const std::function<int()>& count, int want) {
    const auto deadline = Clock::now() + waitBound();
    int got = count();
    while (got != want && Clock::now() < deadline) {
        // Threads and descriptors of a finished switch go on their own; only their count is watched.
        std::this_thread::sleep_for(Millis(10));
        got = count();
    }
    return got;
}

// The two simulators as a pair; `tlsArgs` (when not empty) makes both serve TLS.
class PairFixture : public ::testing::Test {
  protected:
    void TearDown() override {
        if (tool_) tool_->stop();
    }

    void startPair(const std::vector<std::string>& tlsArgs = {}) {
        tlsArgs_ = tlsArgs;
        ASSERT_TRUE(startMember(a_, {"--ft-port", "0"}));
        ASSERT_EQ(a_.startRole(), "active");
        ASSERT_TRUE(startMember(b_, {"--ft-port", "0", "--ft-peer", std::to_string(a_.ftPort())}));
        ASSERT_EQ(b_.startRole(), "standby");
    }

    // Starts (or restarts, on its old port) one member with the pair's common options.
    bool startMember(Simulator& sim, std::vector<std::string> args, int port = 0) {
        if (port != 0) args.insert(args.end(), {"--port", std::to_string(port)});
        args.insert(args.end(), tlsArgs_.begin(), tlsArgs_.end());
        return sim.start(args);
    }

    std::string listUrl(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(a_.port()) + "," + scheme +
               "://127.0.0.1:" + std::to_string(b_.port());
    }

    void startMonitor(const std::string& urls, const std::vector<std::string>& args) {
        std::vector<std::string> all{"-server", urls, "-user", "admin", "-password", "secret"};
        all.insert(all.end(), args.begin(), args.end());
        tool_ = std::make_unique<Monitor>();
        ASSERT_TRUE(tool_->start(all)) << "zarnmonitor did not start";
    }

    void awaitConsumers(Simulator& sim, int n) {
        ASSERT_EQ(sim.reply("wait consumers " + std::to_string(n) + " " + Simulator::waitMs()),
                  "ok wait consumers")
            << "zarnmonitor's output so far:\n"
            << tool_->printed() << "\nstandard error:\n"
            << tool_->stderrText();
    }

    void awaitRole(Simulator& sim, const char* role) {
        ASSERT_EQ(sim.reply(std::string("wait-role ") + role + " timeout=" + Simulator::waitMs()),
                  std::string("ok wait-role ") + role)
            << sim.reply("role");
    }

    Simulator a_;
    Simulator b_;
    std::vector<std::string> tlsArgs_;
    std::unique_ptr<Monitor> tool_;
};

// The events a switch must keep apart: one the selector lets through, one it holds back, and one
// on the second subscription.
constexpr const char* kPassing = "$sys.monitor.consumer.create target_dest_type:string=topic";
constexpr const char* kStopped = "$sys.monitor.consumer.create target_dest_type:string=queue";

std::string passingPrinted() {
    return header("$sys.monitor.consumer.create") +
           "\n    server           = string:  'zarnsim'\n    target_dest_type = string:  'topic'\n";
}

// Bugs caught: a switch that gives up instead of walking the list; subscriptions or selectors
// not re-established on the new server (events missing, or held-back ones printed); anything
// printed about the switch.
void survivesTheLossOfTheActiveServer(PairFixture& f, Simulator& a, Simulator& b, Monitor& tool) {
    ASSERT_EQ(a.reply(std::string("publish ") + kStopped), "ok publish 0");
    ASSERT_EQ(a.reply(std::string("publish ") + kPassing), "ok publish 1");
    ASSERT_EQ(a.reply("publish $sys.monitor.connection.connect"), "ok publish 1");
    // Printed before A goes: what a lost server had sent but the tool had not yet taken is given
    // up with the switch.
    ASSERT_NE(tool.printedThrough(header("$sys.monitor.connection.connect")).find("connection.connect"),
              std::string::npos);
    a.kill();
    ASSERT_EQ(b.reply(std::string("wait-role active timeout=") + Simulator::waitMs()), "ok wait-role active");
    ASSERT_EQ(b.reply("wait consumers 2 " + Simulator::waitMs()), "ok wait consumers")
        << tool.printed() << tool.stderrText();
    ASSERT_EQ(b.reply(std::string("publish ") + kStopped), "ok publish 0");
    ASSERT_EQ(b.reply(std::string("publish ") + kPassing), "ok publish 1");
    ASSERT_EQ(b.reply("publish $sys.monitor.connection.disconnect"), "ok publish 1");
    const std::string expected = std::string("Created monitor on $sys.monitor.consumer.* with selector "
                                             "[target_dest_type = 'topic']\n") +
                                 "Created monitor on $sys.monitor.connection.*\n\n" + passingPrinted() +
                                 header("$sys.monitor.connection.connect") +
                                 "\n    server       = string:  'zarnsim'\n" + passingPrinted() +
                                 header("$sys.monitor.connection.disconnect");
    EXPECT_EQ(tool.printedThrough(header("$sys.monitor.connection.disconnect")), expected + "\n");
    EXPECT_EQ(tool.stderrText(), "");
    (void)f;
}

const std::vector<std::string> kMonitorArgs{"-m", "consumer.*", "-s", "target_dest_type = 'topic'", "-m",
                                            "connection.*"};

TEST_F(PairFixture, LossOfTheActiveServerIsSurvivedWithEverySubscription) {
    startPair();
    startMonitor(listUrl("tcp"), kMonitorArgs);
    awaitConsumers(a_, 2);
    survivesTheLossOfTheActiveServer(*this, a_, b_, *tool_);
}

TEST_F(PairFixture, LossOfTheActiveServerIsSurvivedOverTls) {
    const zarntest::TestCerts& certs = zarntest::TestCerts::get();
    ASSERT_TRUE(certs.ok) << certs.error;
    startPair({"--tls-cert", certs.server.chainPem, "--tls-key", certs.server.keyPem});
    startMonitor(listUrl("ssl"), [&] {
        std::vector<std::string> args{"-ssl_trusted", certs.ca.pem};
        args.insert(args.end(), kMonitorArgs.begin(), kMonitorArgs.end());
        return args;
    }());
    awaitConsumers(a_, 2);
    survivesTheLossOfTheActiveServer(*this, a_, b_, *tool_);
}

// Bugs caught: a walk that never ends, or ends without telling the tool; the final loss printed
// wrongly or with the wrong exit status.
TEST_F(PairFixture, BothServersGoneEndsTheToolWithTheFinalLoss) {
    startPair();
    startMonitor(listUrl("tcp"), {"-m", "connection.*"});
    awaitConsumers(a_, 1);
    const auto lost = Clock::now();
    b_.kill();
    a_.kill();
    EXPECT_EQ(tool_->waitExit(), kExitFailure);
    EXPECT_EQ(tool_->printed(), "Created monitor on $sys.monitor.connection.*\n\n\nDisconnected from the server.\n");
    // Four rounds over the list, each after a pause of at least half a second.
    EXPECT_GE(std::chrono::duration_cast<Millis>(Clock::now() - lost).count(), 4 * 500);
}

// Bugs caught: a switch that leaks a thread or a descriptor, fails after a few rounds, or loses
// the subscriptions on a server that resumed the connection a second time.
TEST_F(PairFixture, KillingEachServerInTurnTwentyTimesKeepsTheToolPrinting) {
    constexpr int kKills = 20;
    startPair();
    startMonitor(listUrl("tcp"), {"-m", "period.*"});
    awaitConsumers(a_, 1);
    Simulator* active = &a_;
    Simulator* standby = &b_;
    ASSERT_EQ(active->reply("publish $sys.monitor.period.0"), "ok publish 1");
    ASSERT_NE(tool_->printedThrough(header("$sys.monitor.period.0")).find("period.0"), std::string::npos);
    const pid_t pid = tool_->pid();
    const int threads = procEntries(pid, "task");
    const int descriptors = procEntries(pid, "fd");
    ASSERT_GT(threads, 0);

    for (int kill = 1; kill <= kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const int port = active->port();
        active->kill();
        awaitRole(*standby, "active");
        awaitConsumers(*standby, 1);
        const std::string topic = "$sys.monitor.period." + std::to_string(kill);
        ASSERT_EQ(standby->reply("publish " + topic), "ok publish 1");
        ASSERT_NE(tool_->printedThrough(header(topic)).find(topic), std::string::npos)
            << tool_->printed() << tool_->stderrText();
        // The dead one comes back as the standby of the other, on its old port.
        ASSERT_TRUE(startMember(*active, {"--ft-port", "0", "--ft-peer", std::to_string(standby->ftPort())}, port));
        ASSERT_EQ(active->startRole(), "standby");
        std::swap(active, standby);
    }

    std::string expected = "Created monitor on $sys.monitor.period.*\n\n";
    for (int i = 0; i <= kKills; ++i) expected += header("$sys.monitor.period." + std::to_string(i)) +
                                                  "\n    server       = string:  'zarnsim'\n";
    EXPECT_EQ(tool_->printed(), expected);
    EXPECT_EQ(settlesAt([&] { return procEntries(pid, "task"); }, threads), threads);
    EXPECT_EQ(settlesAt([&] { return procEntries(pid, "fd"); }, descriptors), descriptors);
    EXPECT_EQ(tool_->stderrText(), "");
}

}  // namespace
}  // namespace e2e
