// End-to-end harness: the zarnsim program on a free loopback port, driven through its control
// channel, and the real zarnmonitor logged in to it. Both run as child processes in sessions of
// their own. Every wait is bounded (scaled by ZARN_TEST_TIMEOUT_SCALE) and ends on output from a
// process, never on elapsed time; both processes are killed and reaped when their owner goes
// away, also after a failed assertion.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "timeouts.hpp"

namespace e2e {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The bound of one wait: a login with its subscriptions, one printed event, the end of a
// process. Generous, because sanitizer builds on a loaded machine are slow; a passing test never
// waits for it.
inline Millis waitBound() {
    return zarntest::scaled(Millis(20000));
}

inline const char* monitorPath() {
    return ZARN_BINARY_DIR "/daemons/zarnmonitor";
}
inline const char* simulatorPath() {
    return ZARN_BINARY_DIR "/testserver/zarnsim";
}

// One child process with pipes on its standard output (and, when asked, standard input and
// standard error). Owns the process: the destructor kills its whole session and reaps it.
class Child {
  public:
    enum class Input { kNull, kPipe };

    Child() = default;
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool start(const std::string& path, const std::vector<std::string>& args, Input input,
               bool captureStderr) {
        signal(SIGPIPE, SIG_IGN);  // a child that died must fail a write, not end the test
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        if ((input == Input::kPipe && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0 ||
            (captureStderr && pipe2(err, O_CLOEXEC) != 0)) {
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                if (fd >= 0) close(fd);
            return false;
        }
        std::vector<std::string> words{path};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            dup2(input == Input::kPipe ? in[0] : devnull, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            if (captureStderr) dup2(err[1], STDERR_FILENO);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        for (int fd : {devnull, in[0], out[1], err[1]})
            if (fd >= 0) close(fd);
        if (pid_ < 0) {
            for (int fd : {in[1], out[0], err[0]})
                if (fd >= 0) close(fd);
            return false;
        }
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        return true;
    }

    // Reads what the child writes until `done` holds, its output ends or the bound passes.
    bool readUntil(const std::function<bool()>& done, Millis bound) {
        const auto deadline = Clock::now() + bound;
        for (;;) {
            if (done()) return true;
            if (!pumpOnce(deadline)) return done();
        }
    }

    bool writeLine(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t sent = 0;
        while (in_ >= 0 && sent < text.size()) {
            const ssize_t n = write(in_, text.data() + sent, text.size() - sent);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return sent == text.size();
    }

    // Reads the child's output to its end and reaps it. The exit status as a shell sees it;
    // 128 + the signal when a signal ended it; -1 when it did not end within the bound.
    int waitExit(Millis bound) {
        const auto deadline = Clock::now() + bound;
        while (pumpOnce(deadline)) {
        }
        if (reaped_ || pid_ <= 0) return reaped_ ? exitStatus_ : -1;
        // Output has ended, so the process is in its last steps: wait for it through a process
        // descriptor, bounded by the same deadline.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            int r = 0;
            do {
                const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
                r = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left)));
            } while (r < 0 && errno == EINTR);
            close(pidfd);
            if (r <= 0) return -1;
        } else if (out_ >= 0 || err_ >= 0) {
            return -1;  // still writing at the deadline; without a descriptor, do not block on it
        }
        int status = 0;
        pid_t r = -1;
        while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (r == pid_) {
            reaped_ = true;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return reaped_ ? exitStatus_ : -1;
    }

    // Kills the child's session (it and anything it started) and reaps it.
    void stop() {
        if (pid_ > 0 && !reaped_) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        for (int* fd : {&in_, &out_, &err_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    // Takes in whatever is ready now, without waiting.
    void drain() {
        while (pumpOnce(Clock::now())) {
        }
    }

    bool running() const { return pid_ > 0 && !reaped_; }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return outText_; }
    const std::string& err() const { return errText_; }

  private:
    // One poll over the open pipes, reading what is ready. False when both have ended or the
    // deadline has passed without anything to read.
    bool pumpOnce(Clock::time_point deadline) {
        pollfd fds[2];
        nfds_t n = 0;
        if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
        if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
        if (n == 0) return false;
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        const int r = poll(fds, n, static_cast<int>(std::max<std::int64_t>(0, left)));
        if (r < 0 && errno == EINTR) return true;
        if (r <= 0) return false;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const bool isOut = fds[i].fd == out_;
            char buf[8192];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                close(fds[i].fd);
                (isOut ? out_ : err_) = -1;
                continue;
            }
            (isOut ? outText_ : errText_).append(buf, static_cast<std::size_t>(got));
        }
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int exitStatus_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outText_;
    std::string errText_;
};

// A zarnsim process on 127.0.0.1 with a free port, user "admin" with password "secret", server
// name "zarnsim". Its log lines go to the test's standard error.
class Simulator {
  public:
    ~Simulator() {
        if (child_ && child_->running() && child_->writeLine("quit")) child_->waitExit(waitBound());
    }

    // extra: further options, such as the TLS ones or a fault-tolerant pair's (a later "--port"
    // wins over the free one). A pair member's second line names its ft port and its role.
    bool start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--port", "0", "--name", "zarnsim", "--user", "admin:secret"};
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = std::make_unique<Child>();
        consumed_ = 0;
        if (!child_->start(simulatorPath(), args, Child::Input::kPipe, false)) return false;
        std::string first;
        if (!nextLine(&first, Clock::now() + waitBound())) return false;
        const std::string lead = "zarnsim listening on 127.0.0.1:";
        if (first.rfind(lead, 0) != 0) return false;
        port_ = std::atoi(first.c_str() + lead.size());
        const bool inPair = std::find_if(extra.begin(), extra.end(), [](const std::string& a) {
                                return a == "--ft-port" || a == "--ft-peer";
                            }) != extra.end();
        if (inPair) {
            // "zarnsim ft port FTPORT role active|standby"
            std::string second;
            const std::string ftLead = "zarnsim ft port ";
            if (!nextLine(&second, Clock::now() + waitBound()) || second.rfind(ftLead, 0) != 0) return false;
            ftPort_ = std::atoi(second.c_str() + ftLead.size());
            const std::size_t role = second.rfind(' ');
            startRole_ = second.substr(role + 1);
            if (ftPort_ <= 0) return false;
        }
        return port_ > 0;
    }

    // Ends the process at once (SIGKILL), as a server that dies.
    void kill() {
        if (child_) child_->stop();
    }

    int port() const { return port_; }
    int ftPort() const { return ftPort_; }
    // The role a pair member came up in: "active" or "standby".
    const std::string& startRole() const { return startRole_; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // The same port as a TLS URL with `host` (the simulator serves TLS when started so).
    std::string tlsUrl(const std::string& host = "127.0.0.1") const {
        return "ssl://" + host + ":" + std::to_string(port_);
    }

    // Runs one control command: the lines it printed, the last one its "ok ..." or "error ..."
    // reply; whatever came before a missing reply when none came within the bound.
    std::vector<std::string> command(const std::string& line) {
        std::vector<std::string> lines;
        if (!child_ || !child_->writeLine(line)) return lines;
        const auto deadline = Clock::now() + waitBound() + waitBound();  // "wait" commands use one bound
        std::string l;
        while (nextLine(&l, deadline)) {
            lines.push_back(l);
            if (l.rfind("ok ", 0) == 0 || l.rfind("error", 0) == 0) break;
        }
        return lines;
    }

    // The reply line of one command ("" when none came).
    std::string reply(const std::string& line) {
        const std::vector<std::string> lines = command(line);
        return lines.empty() ? std::string() : lines.back();
    }

    // The bound of the simulator's own "wait" commands, in milliseconds.
    static std::string waitMs() { return std::to_string(waitBound().count()); }

  private:
    bool nextLine(std::string* line, Clock::time_point deadline) {
        const auto complete = [&] { return child_->out().find('\n', consumed_) != std::string::npos; };
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (!child_->readUntil(complete, std::max(left, Millis(0)))) return false;
        const std::size_t nl = child_->out().find('\n', consumed_);
        *line = child_->out().substr(consumed_, nl - consumed_);
        consumed_ = nl + 1;
        return true;
    }

    std::unique_ptr<Child> child_;  // a new one for every start
    std::size_t consumed_ = 0;
    int port_ = -1;
    int ftPort_ = -1;
    std::string startRole_;
};

// True when `text` holds a log line's time prefix at `pos`: "YYYY-MM-DD hh:mm:ss.mmm ".
inline bool timePrefixAt(const std::string& text, std::size_t pos) {
    static const char kShape[] = "dddd-dd-dd dd:dd:dd.ddd ";
    const std::size_t len = sizeof kShape - 1;
    if (text.size() < pos + len) return false;
    for (std::size_t i = 0; i < len; ++i) {
        const char c = text[pos + i];
        if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    return true;
}

// `text` with the time prefix of every line that has one replaced by "<time> ".
inline std::string maskTimes(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (timePrefixAt(text, pos)) {
            out += "<time> ";
            pos += 24;
        }
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out.append(text, pos, end - pos);
        pos = end;
    }
    return out;
}

// Splits off the banner and the demo note that open the tool's output: an empty line, three
// lines of the tool's own wording, an empty line, the version line, an empty line, the note and
// an empty line. False (and `rest` the whole text) when the output does not open that way.
inline bool splitBanner(const std::string& text, std::string* rest) {
    std::size_t pos = 0;
    std::vector<std::string> lines;
    while (lines.size() < 9) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    const bool ok = lines.size() == 9 && lines[0].empty() && lines[4].empty() &&
                    lines[5] == "Version 10.1.0 V4 11/9/2021" && lines[6].empty() &&
                    lines[7] == "Note: this tool is designed only for demo purposes." && lines[8].empty();
    *rest = ok ? text.substr(pos) : text;
    return ok;
}

// The local calendar text of a time in milliseconds, as messages render their time headers.
inline std::string localTimeText(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    char buf[64] = "";
    ctime_r(&t, buf);
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The running zarnmonitor: standard input /dev/null, both output streams captured.
class Monitor {
  public:
    bool start(const std::vector<std::string>& args) {
        return child_.start(monitorPath(), args, Child::Input::kNull, true);
    }

    // Standard output after the banner, time prefixes masked; the whole output when the banner
    // is missing, so that a comparison shows it.
    std::string printed() const {
        std::string rest;
        splitBanner(child_.out(), &rest);
        return maskTimes(rest);
    }

    bool bannerPrinted() const {
        std::string rest;
        return splitBanner(child_.out(), &rest);
    }

    // Waits until `line` (time prefix masked, without its newline) has been printed in full;
    // returns the printed text up to and including it, or everything printed when it never came.
    std::string printedThrough(const std::string& line) {
        std::size_t end = std::string::npos;
        const auto seen = [&] {
            // Appended, not "\n" + ...: GCC 12 reports a false -Wrestrict in that operator+ at -O3.
            const std::string text = std::string("\n").append(printed());
            const std::size_t found = text.find("\n" + line + "\n");
            if (found == std::string::npos) return false;
            end = found + line.size() + 1;  // the line's end in the text without the added '\n'
            return true;
        };
        if (!child_.readUntil(seen, waitBound())) return printed();
        return printed().substr(0, end);
    }

    // Waits for the tool to end; its exit status, -1 when it did not end within the bound.
    int waitExit() { return child_.waitExit(waitBound()); }
    int waitExit(Millis bound) { return child_.waitExit(bound); }

    // Reads both output streams until `done` holds; false when it did not within the bound.
    bool awaitOutput(const std::function<bool()>& done) { return child_.readUntil(done, waitBound()); }

    // Waits until standard error holds `text`; false when it did not come within the bound.
    bool awaitStderr(const std::string& text) {
        return awaitOutput([&] { return child_.err().find(text) != std::string::npos; });
    }

    const std::string& stdoutText() const { return child_.out(); }
    const std::string& stderrText() const { return child_.err(); }
    pid_t pid() const { return child_.pid(); }
    bool running() const { return child_.running(); }

    // Reports what the sanitizers wrote, if anything; then kills the tool if it still runs.
    void stop() {
        child_.drain();
        const std::string& err = child_.err();
        for (const char* mark :
             {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "ThreadSanitizer",
              "runtime error:"}) {
            EXPECT_EQ(err.find(mark), std::string::npos) << "zarnmonitor's standard error:\n" << err;
        }
        child_.stop();
    }

  private:
    Child child_;
};

// Gives a running simulator and runs the tool against it.
class SimulatorFixture : public ::testing::Test {
  protected:
    static constexpr const char* kPassword = "secret";

    void SetUp() override { ASSERT_TRUE(sim_.start()) << "zarnsim did not start"; }

    void TearDown() override {
        if (tool_) tool_->stop();
    }

    // Starts zarnmonitor against the simulator as user admin with `password`, followed by `args`.
    void startMonitor(const std::vector<std::string>& args, const std::string& password = kPassword) {
        std::vector<std::string> all{"-server", sim_.url(), "-user", "admin", "-password", password};
        all.insert(all.end(), args.begin(), args.end());
        tool_ = std::make_unique<Monitor>();
        ASSERT_TRUE(tool_->start(all)) << "zarnmonitor did not start";
    }

    // Waits until the simulator delivers to `n` started consumers.
    void awaitConsumers(int n) {
        ASSERT_EQ(sim_.reply("wait consumers " + std::to_string(n) + " " + Simulator::waitMs()),
                  "ok wait consumers")
            << "zarnmonitor's output so far:\n"
            << tool_->printed() << "\nstandard error:\n"
            << tool_->stderrText();
    }

    Simulator sim_;
    std::unique_ptr<Monitor> tool_;
};

// The fields of a "request ..." line of the simulator: name -> value (quotes removed).
inline std::map<std::string, std::string> requestFields(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    int word = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        std::string token;
        while (pos < line.size() && line[pos] != ' ') {
            if (line[pos] != '"') {
                token += line[pos++];
                continue;
            }
            for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
                if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
                token += line[pos];
            }
            ++pos;
        }
        if (++word <= 4) continue;  // "request", client, type, "rid=..."
        const std::size_t colon = token.find(':');
        const std::size_t eq = token.find('=', colon == std::string::npos ? 0 : colon);
        if (colon == std::string::npos || eq == std::string::npos) continue;
        fields[token.substr(0, colon)] = token.substr(eq + 1);
    }
    return fields;
}

}  // namespace e2e
