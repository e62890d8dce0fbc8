// The zarnsim program as a child process on a free port of 127.0.0.1, driven through its control
// commands on standard input. It is stopped (SIGTERM, then waited for) when the object goes, and
// it gets SIGTERM from the kernel should the test process die first, so none is left behind.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "timeouts.hpp"

namespace tooltest {

class SimulatorProcess {
public:
    explicit SimulatorProcess(const std::vector<std::string>& extraArgs = {}) {
        int out[2];
        int in[2];
        if (pipe(out) != 0) return;
        if (pipe(in) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        std::vector<std::string> words{"zarnsim", "--port", "0", "--quiet"};
        words.insert(words.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            execv(ZARN_BINARY_DIR "/testserver/zarnsim", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        out_ = out[0];
        // The first line names the port: "zarnsim listening on 127.0.0.1:%d".
        const std::string line = readLine();
        const std::string head = "zarnsim listening on 127.0.0.1:";
        if (line.rfind(head, 0) == 0) port_ = std::atoi(line.c_str() + head.size());
    }
    ~SimulatorProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (stdin_ >= 0) close(stdin_);
        if (out_ >= 0) close(out_);
    }
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    // Runs one control command and returns every line of its answer, the final "ok ..." or
    // "error ..." line last (without newlines); empty when the simulator did not answer in time.
    std::vector<std::string> query(const std::string& line) {
        std::vector<std::string> lines;
        const std::string text = line + "\n";
        if (stdin_ < 0 || write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return lines;
        }
        for (;;) {
            std::string reply = readLine();
            if (reply.empty()) return {};
            lines.push_back(reply);
            if (reply.rfind("ok", 0) == 0 || reply.rfind("error", 0) == 0) return lines;
        }
    }
    // Runs one control command; true when its answer ends with an "ok" line.
    bool command(const std::string& line) {
        const std::vector<std::string> lines = query(line);
        return !lines.empty() && lines.back().rfind("ok", 0) == 0;
    }
    int port() const { return port_; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
    // One line of standard output (without its newline), read a byte at a time so nothing past
    // it is consumed; empty when none arrives within the deadline.
    std::string readLine() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + zarntest::scaled(std::chrono::seconds(30));
        while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char c = 0;
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int out_ = -1;
    int port_ = -1;
};

}  // namespace tooltest
