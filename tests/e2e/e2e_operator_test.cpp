// zarnmonitor's options for scripts and operators against zarnsim: -count and -timeout ending the
// tool with their statuses (text and JSON output), passwords from a file and from the
// environment that never show in the process's argument list or environment, -notices telling a
// failover of the simulator pair and the final loss in order, and text from the server that
// reaches a pseudo-terminal escaped and a pipe unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_harness.hpp"
#include "temp_file.hpp"
#include "test_certs.hpp"

namespace e2e {
namespace {

constexpr int kExitCount = 0;
constexpr int kExitIdle = 3;
constexpr int kExitLost = 255;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl - pos));
    return lines;
}

std::string header(const std::string& topic) {
    return "<time> [zarnsim] " + topic;
}

// The output forms, for the tests that hold for both.
struct Form {
    const char* name;
    bool json;
};

void PrintTo(const Form& f, std::ostream* os) {
    *os << f.name;
}

const Form kForms[] = {{"Text", false}, {"Json", true}};

class OutputFormTest : public SimulatorFixture, public ::testing::WithParamInterface<Form> {
  protected:
    void startWith(std::vector<std::string> args) {
        args.insert(args.begin(), {"-m", ">"});
        if (GetParam().json) args.push_back("-json");
        startMonitor(args);
    }

    // The events printed so far: JSON lines, or header lines of the text. Only the lines that
    // came since the last call are looked at.
    std::size_t eventsPrinted() {
        const std::string& out = tool_->stdoutText();
        for (std::size_t nl; (nl = out.find('\n', scanned_)) != std::string::npos; scanned_ = nl + 1) {
            const std::string_view line(out.data() + scanned_, nl - scanned_);
            if (GetParam().json ? line.rfind("{", 0) == 0 : line.find("] $sys.monitor.") != std::string_view::npos)
                ++counted_;
        }
        return counted_;
    }

    std::size_t scanned_ = 0;  // the part of standard output eventsPrinted has counted
    std::size_t counted_ = 0;

    // The topics of the events printed, in order.
    std::vector<std::string> topicsPrinted() const {
        std::vector<std::string> topics;
        if (GetParam().json) {
            static const std::regex kTopic(R"re("topic":"([^"]*)")re");
            for (const std::string& line : linesOf(tool_->stdoutText())) {
                std::smatch m;
                topics.push_back(std::regex_search(line, m, kTopic) ? m[1].str() : "?");
            }
            return topics;
        }
        for (const std::string& line : linesOf(tool_->printed())) {
            if (line.rfind("<time> [zarnsim] ", 0) == 0) topics.push_back(line.substr(17));
        }
        return topics;
    }
};

// Bugs caught: one event too many or too few (an event printed after the count, or the count
// taken from events received rather than printed), a wrong exit status, an event cut short by
// the exit.
TEST_P(OutputFormTest, CountEndsAfterExactlyThatManyEvents) {
    startWith({"-count", "3"});
    awaitConsumers(1);
    for (int i = 1; i <= 5; ++i) {
        const std::string reply = sim_.reply("publish $sys.monitor.c." + std::to_string(i));
        // The tool may be gone before the last ones: they reach nobody then.
        if (i <= 3) {
            ASSERT_EQ(reply, "ok publish 1");
        }
    }
    ASSERT_EQ(tool_->waitExit(), kExitCount) << tool_->stderrText();
    EXPECT_EQ(topicsPrinted(), (std::vector<std::string>{"$sys.monitor.c.1", "$sys.monitor.c.2", "$sys.monitor.c.3"}));
    if (!GetParam().json) {
        std::string expected = "Created monitor on $sys.monitor.>\n\n";
        for (int i = 1; i <= 3; ++i)
            expected += header("$sys.monitor.c." + std::to_string(i)) + "\n    server       = string:  'zarnsim'\n";
        EXPECT_EQ(tool_->printed(), expected);
    }
}

// Bugs caught: the quiet time counted from the start rather than from the last event, the tool
// ending well after it, or with another status; the event before it not printed in full.
TEST_P(OutputFormTest, TimeoutEndsAboutASecondAfterTheLastEvent) {
    startWith({"-timeout", "1"});
    awaitConsumers(1);
    const auto published = Clock::now();
    ASSERT_EQ(sim_.reply("publish $sys.monitor.t.1"), "ok publish 1");
    ASSERT_TRUE(tool_->awaitOutput([&] { return eventsPrinted() == 1; })) << tool_->printed();
    const auto seen = Clock::now();
    ASSERT_EQ(tool_->waitExit(), kExitIdle) << tool_->stderrText();
    const auto ended = Clock::now();
    EXPECT_GE(ended - published, std::chrono::seconds(1));
    EXPECT_LE(ended - seen, std::chrono::seconds(1) + zarntest::scaled(Millis(2000)));
    EXPECT_EQ(topicsPrinted(), std::vector<std::string>{"$sys.monitor.t.1"});
}

// Bugs caught: the quiet time counted from the start (or from the first event): the tool would
// end while events still come. Events go out one after the other, each once the one before has
// been printed, for twice the quiet time; the tool must stay through all of them. The quiet time
// is scaled like the bounds, so that on a slow machine one event's round trip stays well within.
TEST_P(OutputFormTest, EventsKeepTheToolRunningPastItsTimeout) {
    const Millis quiet = zarntest::scaled(Millis(1000));
    startWith({"-timeout", std::to_string(static_cast<double>(quiet.count()) / 1000.0)});
    awaitConsumers(1);
    const auto start = Clock::now();
    std::size_t sent = 0;
    auto lastPublished = start;
    while (Clock::now() - start < 2 * quiet) {
        lastPublished = Clock::now();
        ASSERT_EQ(sim_.reply("publish $sys.monitor.k." + std::to_string(++sent)), "ok publish 1")
            << "the tool left after " << sent - 1 << " events";
        ASSERT_TRUE(tool_->awaitOutput([&] { return eventsPrinted() == sent; })) << tool_->stderrText();
    }
    ASSERT_EQ(tool_->waitExit(), kExitIdle) << tool_->stderrText();
    EXPECT_GE(Clock::now() - lastPublished, quiet);
    EXPECT_EQ(eventsPrinted(), sent);
}

TEST_P(OutputFormTest, TimeoutWithoutAnyEvent) {
    const auto started = Clock::now();
    startWith({"-timeout", "0.5"});
    ASSERT_EQ(tool_->waitExit(), kExitIdle) << tool_->stderrText();
    EXPECT_GE(Clock::now() - started, Millis(500));
    EXPECT_EQ(eventsPrinted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, OutputFormTest, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

using zarntest::TempFile;

// What /proc shows of the process: its argument list or its environment, NULs and all.
std::string procFile(pid_t pid, const char* what) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A password nobody would type by accident, so that finding it anywhere means it leaked.
constexpr const char* kSecret = "Kx9.qT7-pw";

class PasswordSourceTest : public ::testing::Test {
  protected:
    void TearDown() override {
        unsetenv("ZARNMONITOR_PASSWORD");
        if (tool_) tool_->stop();
    }

    void startTool(Simulator& sim, const std::string& url, const std::vector<std::string>& args) {
        std::vector<std::string> all{"-server", url, "-user", "ops", "-m", ">"};
        all.insert(all.end(), args.begin(), args.end());
        tool_ = std::make_unique<Monitor>();
        ASSERT_TRUE(tool_->start(all)) << "zarnmonitor did not start";
        ASSERT_EQ(sim.reply("wait consumers 1 " + Simulator::waitMs()), "ok wait consumers")
            << "not logged in:\n"
            << tool_->printed() << tool_->stderrText();
    }

    // The secret is nowhere the process shows or printed.
    void expectNotShown(const std::string& secret) {
        const pid_t pid = tool_->pid();
        const std::string cmdline = procFile(pid, "cmdline");
        ASSERT_FALSE(cmdline.empty()) << "no /proc/" << pid << "/cmdline";
        EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
        EXPECT_EQ(procFile(pid, "environ").find(secret), std::string::npos);
        tool_->stop();
        EXPECT_EQ(tool_->stdoutText().find(secret), std::string::npos) << tool_->stdoutText();
        EXPECT_EQ(tool_->stderrText().find(secret), std::string::npos) << tool_->stderrText();
    }

    std::unique_ptr<Monitor> tool_;
};

// Bugs caught: the file's password not used for the login (or its line end sent with it), or the
// password ending up in the argument list.
TEST_F(PasswordSourceTest, PasswordFromFileLogsInAndIsNeverInTheArgumentList) {
    Simulator sim;
    ASSERT_TRUE(sim.start({"--user", std::string("ops:") + kSecret})) << "zarnsim did not start";
    const TempFile file(std::string(kSecret) + "\n");
    ASSERT_FALSE(file.path().empty());
    startTool(sim, sim.url(), {"-password_file", file.path()});
    EXPECT_NE(procFile(tool_->pid(), "cmdline").find(file.path()), std::string::npos);
    expectNotShown(kSecret);
}

// Bugs caught: the variable not read, or left readable in /proc/PID/environ after the login.
TEST_F(PasswordSourceTest, PasswordFromEnvironmentIsWipedFromIt) {
    Simulator sim;
    ASSERT_TRUE(sim.start({"--user", std::string("ops:") + kSecret})) << "zarnsim did not start";
    ASSERT_EQ(setenv("ZARNMONITOR_PASSWORD", kSecret, 1), 0);
    startTool(sim, sim.url(), {});
    unsetenv("ZARNMONITOR_PASSWORD");
    expectNotShown(kSecret);
}

// Bugs caught: the key password from its file not reaching the key loader (the TLS files are
// checked before the login), or shown in the argument list.
TEST_F(PasswordSourceTest, KeyPasswordFromFileOpensTheEncryptedKey) {
    const zarntest::TestCerts& certs = zarntest::TestCerts::get();
    ASSERT_TRUE(certs.ok) << certs.error;
    Simulator sim;
    ASSERT_TRUE(sim.start({"--user", std::string("ops:") + kSecret, "--tls-cert", certs.server.chainPem, "--tls-key",
                           certs.server.keyPem, "--tls-ca", certs.ca.pem}))
        << "zarnsim did not start";
    const TempFile keyFile(certs.password + "\n");
    const TempFile userFile(std::string(kSecret) + "\n");
    startTool(sim, sim.tlsUrl(),
              {"-ssl_trusted", certs.ca.pem, "-ssl_identity", certs.client.pem, "-ssl_key", certs.client.keyP8,
               "-ssl_password_file", keyFile.path(), "-password_file", userFile.path()});
    expectNotShown(certs.password);
}

// The list "A,B" of a fault-tolerant pair, A active, B its standby.
class NoticesPairTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (tool_) tool_->stop();
    }

    std::string url(const Simulator& s) const { return "tcp://127.0.0.1:" + std::to_string(s.port()); }

    Simulator a_;
    Simulator b_;
    std::unique_ptr<Monitor> tool_;
};

// Standard error with the time stamp of every notice checked (UTC, never going back) and
// replaced by "<time>".
std::string maskedNotices(const std::string& text) {
    static const std::regex kStamp(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z) )");
    std::string out;
    std::string last;
    for (const std::string& line : linesOf(text)) {
        std::smatch m;
        if (std::regex_search(line, m, kStamp)) {
            EXPECT_GE(m[1].str(), last) << "a notice's time went back: " << line;
            last = m[1].str();
            out += "<time> " + m.suffix().str() + "\n";
        } else {
            out += line + "\n";
        }
    }
    return out;
}

// Bugs caught: a notice missing, out of order, worded wrongly or naming the wrong server (the
// active URL read at the wrong moment); the reconnection's statuses ending the tool; the final
// loss without its notices, its message or its status.
TEST_F(NoticesPairTest, FailoverAndFinalLossAreToldInOrder) {
    ASSERT_TRUE(a_.start({"--ft-port", "0"}));
    ASSERT_EQ(a_.startRole(), "active");
    ASSERT_TRUE(b_.start({"--ft-port", "0", "--ft-peer", std::to_string(a_.ftPort())}));
    ASSERT_EQ(b_.startRole(), "standby");
    tool_ = std::make_unique<Monitor>();
    ASSERT_TRUE(tool_->start({"-server", url(a_) + "," + url(b_), "-user", "admin", "-password", "secret", "-notices",
                              "-m", "connection.*"}));
    ASSERT_EQ(a_.reply("wait consumers 1 " + Simulator::waitMs()), "ok wait consumers") << tool_->stderrText();
    ASSERT_TRUE(tool_->awaitStderr(" connected to ")) << tool_->stderrText();

    a_.kill();
    ASSERT_EQ(b_.reply("wait-role active timeout=" + Simulator::waitMs()), "ok wait-role active");
    ASSERT_EQ(b_.reply("wait consumers 1 " + Simulator::waitMs()), "ok wait consumers") << tool_->stderrText();
    ASSERT_TRUE(tool_->awaitStderr(" reconnected to ")) << tool_->stderrText();
    ASSERT_EQ(b_.reply("publish $sys.monitor.connection.connect"), "ok publish 1");
    ASSERT_NE(tool_->printedThrough("<time> [zarnsim] $sys.monitor.connection.connect").find("connection.connect"),
              std::string::npos);

    b_.kill();
    EXPECT_EQ(tool_->waitExit(), kExitLost);
    std::string expected = "<time> connected to " + url(a_) + "\n<time> server lost\n<time> reconnecting to " +
                           url(b_) + "\n<time> reconnected to " + url(b_) + "\n<time> server lost\n";
    // Four rounds over the list, the server just lost last in each.
    for (int round = 0; round < 4; ++round)
        expected += "<time> reconnecting to " + url(a_) + "\n<time> reconnecting to " + url(b_) + "\n";
    expected += "<time> given up\n";
    EXPECT_EQ(maskedNotices(tool_->stderrText()), expected);
    EXPECT_EQ(tool_->printed(), "Created monitor on $sys.monitor.connection.*\n\n"
                                "<time> [zarnsim] $sys.monitor.connection.connect\n"
                                "    server       = string:  'zarnsim'\n"
                                "\nDisconnected from the server.\n");
}

// Bugs caught: a notice for a single server's loss missing, or notices printed without -notices.
TEST(NoticesTest, SingleServerLossWithAndWithoutNotices) {
    for (const bool notices : {true, false}) {
        SCOPED_TRACE(notices ? "with -notices" : "without -notices");
        Simulator sim;
        ASSERT_TRUE(sim.start());
        Monitor tool;
        std::vector<std::string> args{"-server", sim.url(), "-user", "admin", "-password", "secret", "-m", ">"};
        if (notices) args.push_back("-notices");
        ASSERT_TRUE(tool.start(args));
        ASSERT_EQ(sim.reply("wait consumers 1 " + Simulator::waitMs()), "ok wait consumers") << tool.stderrText();
        // The simulator counts the consumer once it has queued its answer to the start, which a
        // kill at once would discard: a printed event shows that the answer has reached the tool.
        ASSERT_EQ(sim.reply("publish $sys.monitor.zz.end"), "ok publish 1");
        const std::string started = "Created monitor on $sys.monitor.>\n\n<time> [zarnsim] $sys.monitor.zz.end\n";
        ASSERT_EQ(tool.printedThrough("<time> [zarnsim] $sys.monitor.zz.end"), started);
        sim.kill();
        EXPECT_EQ(tool.waitExit(), kExitLost);
        EXPECT_EQ(maskedNotices(tool.stderrText()),
                  notices ? "<time> connected to " + sim.url() + "\n<time> server lost\n<time> given up\n" : "");
        EXPECT_EQ(tool.printed(),
                  started + "    server       = string:  'zarnsim'\n" + "\nDisconnected from the server.\n");
        tool.stop();
    }
}

// zarnmonitor on a pseudo-terminal, as an operator runs it: standard output and standard error
// are the terminal, standard input /dev/null. Killed and reaped when the object goes.
class TerminalMonitor {
  public:
    ~TerminalMonitor() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    bool start(const std::vector<std::string>& args) {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return false;
        std::vector<std::string> words{monitorPath()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            dup2(slave, STDERR_FILENO);
            close(master_);
            close(slave);
            execv(monitorPath(), argv.data());
            _exit(127);
        }
        close(slave);
        return pid_ > 0;
    }

    // Reads the terminal until the tool has ended (or the bound has passed) and reaps it; its
    // exit status, -1 when it did not end in time. The terminal's CR LF line ends become LF.
    int waitExit(std::string* out) {
        const auto deadline = Clock::now() + waitBound();
        std::string text;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
            if (left <= 0) return -1;
            pollfd p{master_, POLLIN, 0};
            const int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // EIO: the tool has closed its side
            text.append(buf, static_cast<std::size_t>(n));
        }
        for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 1)) text.erase(at, 1);
        *out = text;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

struct TerminalRow {
    const char* name;
    bool json;
    std::string onTerminal;  // what the terminal shows of the value
    std::string onPipe;      // what a pipe gets
};

void PrintTo(const TerminalRow& r, std::ostream* os) {
    *os << r.name;
}

class TerminalOutputTest : public SimulatorFixture, public ::testing::WithParamInterface<TerminalRow> {};

constexpr const char* kEscapePublish = "publish $sys.monitor.esc.1 esc:string=\"a\x1b[31mred\x1b]0;title\x07\"";

// Bugs caught: an escape sequence from the server driving the operator's terminal; text to a
// pipe or file changed (scripts rely on it byte for byte); JSON escaped differently per output.
TEST_P(TerminalOutputTest, ValueWithEscapeSequence) {
    const TerminalRow& row = GetParam();
    std::vector<std::string> args{"-server", sim_.url(), "-user", "admin", "-password", kPassword, "-m", ">",
                                  "-count", "1"};
    if (row.json) args.push_back("-json");

    TerminalMonitor onTerminal;
    ASSERT_TRUE(onTerminal.start(args));
    ASSERT_EQ(sim_.reply("wait consumers 1 " + Simulator::waitMs()), "ok wait consumers");
    ASSERT_EQ(sim_.reply(kEscapePublish), "ok publish 1");
    std::string shown;
    ASSERT_EQ(onTerminal.waitExit(&shown), kExitCount) << shown;
    EXPECT_NE(shown.find(row.onTerminal), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << "an escape character reached the terminal:\n" << shown;
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;

    // The first tool's consumer must be gone, or the wait below could count it.
    ASSERT_EQ(sim_.reply("wait consumers 0 " + Simulator::waitMs()), "ok wait consumers");
    std::vector<std::string> pipeArgs{"-m", ">", "-count", "1"};
    if (row.json) pipeArgs.push_back("-json");
    startMonitor(pipeArgs);
    awaitConsumers(1);
    ASSERT_EQ(sim_.reply(kEscapePublish), "ok publish 1");
    ASSERT_EQ(tool_->waitExit(), kExitCount) << tool_->stderrText();
    EXPECT_NE(tool_->stdoutText().find(row.onPipe), std::string::npos) << tool_->stdoutText();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TerminalOutputTest,
    ::testing::Values(TerminalRow{"Text", false, "    esc          = string:  'a\\x1b[31mred\\x1b]0;title\\x07'\n",
                                  "    esc          = string:  'a\x1b[31mred\x1b]0;title\x07'\n"},
                      TerminalRow{"Json", true, R"("value":"a\u001B[31mred\u001B]0;title\u0007")",
                                  R"("value":"a\u001B[31mred\u001B]0;title\u0007")"}),
    [](const ::testing::TestParamInfo<TerminalRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
