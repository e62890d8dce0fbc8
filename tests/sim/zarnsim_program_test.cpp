// The zarnsim program as end-to-end tests start it: "--port 0", the port read from the first
// line, control commands on standard input answered on standard output, "quit" ending it.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_client.hpp"
#include "zarn/dest.h"
#include "zarn/msg.h"

extern char** environ;

namespace zarnsim {
namespace {

using namespace zarnsim::simtest;

// One zarnsim process with pipes on its standard input and output.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string path = ZARN_BINARY_DIR "/testserver/zarnsim";
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Program() {
        if (toChild_ >= 0) close(toChild_);
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fromChild_ >= 0) close(fromChild_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool running() const { return pid_ > 0; }
    void terminate() { kill(pid_, SIGTERM); }
    // The next line of standard output without its newline; "" on end of output or time-out.
    std::string line() {
        for (;;) {
            const std::size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return l;
            }
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(kWait.count())) <= 0) return "";
            char buf[512];
            const ssize_t n = read(fromChild_, buf, sizeof buf);
            if (n <= 0) return "";
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string command(const std::string& text) {
        const std::string l = text + "\n";
        if (write(toChild_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
        return line();
    }
    // Exit status after end of output (the process closes it as it ends).
    int waitExit() {
        while (!line().empty()) {
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string pending_;
};

int portOf(const std::string& firstLine) {
    static const std::regex kFirst(R"(zarnsim listening on 127\.0\.0\.1:(\d+))");
    std::smatch m;
    return std::regex_match(firstLine, m, kFirst) ? std::stoi(m[1]) : -1;
}

TEST(ZarnsimProgramTest, TwoInstancesPrintTheirOwnPortsAndServeClients) {
    Program a({"--port", "0", "--quiet", "--name", "alpha"});
    Program b({"--port", "0", "--quiet", "--user", "ops:pw"});
    ASSERT_TRUE(a.running());
    ASSERT_TRUE(b.running());
    const int portA = portOf(a.line());
    const int portB = portOf(b.line());
    ASSERT_GT(portA, 0);
    ASSERT_GT(portB, 0);
    EXPECT_NE(portA, portB);

    RawClient ca(portA);
    ASSERT_EQ(ca.open().size(), 12u);
    EXPECT_EQ(ca.login("admin").type, int(MsgType::kResponseOk));
    RawClient cb(portB);
    ASSERT_EQ(cb.open().size(), 12u);
    EXPECT_EQ(cb.login("admin").type, int(MsgType::kResponseErr));  // only ops may log in there
    RawClient cb2(portB);
    ASSERT_EQ(cb2.open().size(), 12u);
    EXPECT_EQ(cb2.login("ops", std::string("pw")).type, int(MsgType::kResponseOk));

    EXPECT_EQ(a.command("wait clients 1 10000"), "ok wait clients");
    EXPECT_EQ(a.command("status"), "ok status clients=1 consumers=0 published=1 delivered=0");
    EXPECT_EQ(a.command("requests _INIT_CONNECTION_"),
              "request 1 _INIT_CONNECTION_ rid=1 user:string=\"admin\" host:string=\"testhost\" ctype:int=2");
    EXPECT_EQ(a.line(), "ok requests 1");
    EXPECT_EQ(a.command("quit"), "ok quit");
    EXPECT_EQ(a.waitExit(), 0);
    EXPECT_TRUE(ca.closedByPeer());

    EXPECT_EQ(b.command("status").rfind("ok status clients=1", 0), 0u);
    b.terminate();
    EXPECT_EQ(b.waitExit(), 0);
}

TEST(ZarnsimProgramTest, DemoStreamReachesASubscriber) {
    Program p({"--port", "0", "--quiet", "--demo", "500", "--name", "demo1"});
    ASSERT_TRUE(p.running());
    const int port = portOf(p.line());
    ASSERT_GT(port, 0);
    RawClient c(port);
    ASSERT_EQ(c.open().size(), 12u);
    c.consumer(c.session(), "$sys.monitor.>");
    c.startConnection();
    std::set<std::string> topics;
    std::set<int> types;
    for (std::int64_t seq = 1; seq <= 36; ++seq) {
        const Bytes f = c.frame();
        const Delivery d = parseDelivery(f);
        ASSERT_TRUE(d.sectionsOk) << seq;
        ASSERT_EQ(d.sequence, seq);
        types.insert(d.type);
        zarnMsg m = nullptr;
        ASSERT_EQ(zarnMsg_CreateFromBytes(&m, f.data()), ZARN_OK);
        const char* server = nullptr;
        EXPECT_EQ(zarnMsg_GetStringProperty(m, "server", &server), ZARN_OK);
        EXPECT_STREQ(server, "demo1");
        zarnDestination dest = 0;
        char name[300] = "";
        if (zarnMsg_GetDestination(m, &dest) == ZARN_OK) zarnDestination_GetName(dest, name, sizeof name);
        topics.insert(name);
        zarnMsg_Destroy(m);
    }
    EXPECT_GE(topics.size(), 10u);
    EXPECT_EQ(types, (std::set<int>{int(MsgType::kMapMsg), int(MsgType::kDataMsg)}));
    p.terminate();
    EXPECT_EQ(p.waitExit(), 0);
}

TEST(ZarnsimProgramTest, RejectsBadOptions) {
    Program p({"--port", "70000"});
    ASSERT_TRUE(p.running());
    EXPECT_EQ(p.waitExit(), 2);
}

}  // namespace
}  // namespace zarnsim
