// Runs the built zarnmonitor with given arguments and collects what it writes to standard
// output, with a bounded wait. The child gets its own session (no controlling terminal) and
// standard input from /dev/null, so a password prompt can never wait for a person. Standard
// error is left to the test's own, so sanitizer reports show up there, unless a run asks for it
// (runToolWith).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "timeouts.hpp"

namespace tooltest {

inline const char* toolPath() {
    return ZARN_BINARY_DIR "/daemons/zarnmonitor";
}

struct RunResult {
    std::string out;
    std::string err;      // only with RunOptions::captureStderr
    int exitStatus = -1;  // as a shell sees it; -1 when the tool did not exit in time
};

struct RunOptions {
    std::vector<std::string> env;  // "NAME=value" set in the child (an empty value sets it empty)
    bool captureStderr = false;
};

// Deadline for one run: 30 s, scaled for slow (sanitizer) machines.
inline std::chrono::milliseconds runBound() {
    return zarntest::scaled(std::chrono::seconds(30));
}

inline RunResult runTool(const std::vector<std::string>& args) {
    RunResult result;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(toolPath()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(toolPath(), argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    const auto deadline = std::chrono::steady_clock::now() + runBound();
    char buf[4096];
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        const ssize_t got = read(pipeFds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.out.append(buf, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

inline RunResult runToolWith(const std::vector<std::string>& args, const RunOptions& options) {
    RunResult result;
    int outFds[2];
    int errFds[2] = {-1, -1};
    if (pipe(outFds) != 0) return result;
    if (options.captureStderr && pipe(errFds) != 0) {
        close(outFds[0]);
        close(outFds[1]);
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(outFds[1], 1);
        if (options.captureStderr) dup2(errFds[1], 2);
        close(outFds[0]);
        if (errFds[0] >= 0) close(errFds[0]);
        for (const auto& e : options.env) {
            const auto eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), eq == std::string::npos ? "" : e.c_str() + eq + 1, 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(toolPath()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(toolPath(), argv.data());
        _exit(127);
    }
    close(outFds[1]);
    if (errFds[1] >= 0) close(errFds[1]);
    const auto deadline = std::chrono::steady_clock::now() + runBound();
    char buf[4096];
    bool timedOut = false;
    int streams = errFds[0] >= 0 ? 2 : 1;
    pollfd fds[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    while (streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        const int n = poll(fds, errFds[0] >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                fds[i].fd = -1;  // poll ignores it from now on
                --streams;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
        }
    }
    close(outFds[0]);
    if (errFds[0] >= 0) close(errFds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

}  // namespace tooltest
