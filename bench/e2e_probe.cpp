// e2e_probe: measures a printing subscriber (zarnmonitor or ideal_pipeline) from the outside.
//
//   e2e_probe --pipe --events N --pid PID [--save FILE] [--save-limit BYTES]
//       Reads the subscriber's output from standard input (a pipe) and finds the events' header
//       lines. The span runs from the read that brought the first header line to the read that
//       brought the Nth; the subscriber's CPU time (/proc/PID/stat, all threads) is sampled at
//       both ends and its peak resident size (VmHWM) at the end. It then reads on until the
//       output has been quiet for 300 ms, to count the bytes of the whole run, and reports the
//       bytes written before the first event and from it on. --save keeps the output from the
//       first event on (at most --save-limit bytes) as a sample for ideal_pipeline.
//
//   e2e_probe --proc --pid PID --events N --pre-bytes B0 --event-bytes E [--timeout S]
//       For output that goes to /dev/null: polls the bytes the subscriber has written
//       (/proc/PID/io "wchar") every millisecond. The span runs from the first poll that sees
//       more than B0 bytes (the start-up text; the first event has been printed) to the first
//       that sees B0 + E (the last event has been printed), where B0 and E come from a pipe run
//       of the same subscriber. CPU and peak size as above. Output that stops short for 10 s
//       fails the run.
//
// Both print one RESULT line with events, seconds, rate ((N - 1) / seconds), cpu_s,
// cpu_us_per_event, hwm_kb and the byte counts.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace {

using zarnbench::kv;

struct Options {
    bool pipe = false;
    bool proc = false;
    long long events = 0;
    pid_t pid = 0;
    std::string save;
    long long saveLimit = 1 << 20;
    long long preBytes = -1;
    long long eventBytes = 0;
    double timeout = 600;
};

std::string result(const Options& o, double seconds, double cpu, long hwm) {
    return kv("events", o.events) + kv("seconds", seconds, 4) +
           kv("rate", static_cast<double>(o.events - 1) / seconds, 0) + kv("cpu_s", cpu, 3) +
           kv("cpu_us_per_event", cpu * 1e6 / static_cast<double>(o.events - 1), 3) + kv("hwm_kb", static_cast<long long>(hwm));
}

int runPipe(const Options& o) {
    std::vector<char> buf(1 << 20);
    std::size_t have = 0;         // bytes in buf; buf[0] starts a line
    long long total = 0;          // all bytes read
    long long preBytes = -1;      // bytes before the first header line
    long long headers = 0;
    double t1 = 0, tN = 0, cpu1 = 0, cpuN = 0;
    long hwm = -1;
    FILE* save = nullptr;
    long long saved = 0;
    if (!o.save.empty()) save = std::fopen(o.save.c_str(), "w");
    bool done = false;

    for (;;) {
        if (done) {
            pollfd pfd{STDIN_FILENO, POLLIN, 0};
            if (poll(&pfd, 1, 300) <= 0) break;
        }
        if (have == buf.size()) buf.resize(buf.size() * 2);  // one very long line
        const ssize_t n = ::read(STDIN_FILENO, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const double now = zarnbench::nowSeconds();
        const long long chunkStart = total;  // stream offset of buf[have]
        total += n;
        const std::size_t end = have + static_cast<std::size_t>(n);
        std::size_t line = 0;
        for (;;) {
            const void* nl = std::memchr(buf.data() + line, '\n', end - line);
            if (nl == nullptr) break;
            const std::size_t lineEnd = static_cast<const char*>(nl) - buf.data() + 1;
            if (!done && zarnbench::isEventHeader(buf.data() + line, lineEnd - line)) {
                ++headers;
                if (headers == 1) {
                    t1 = now;
                    cpu1 = zarnbench::procCpuSeconds(o.pid);
                    preBytes = chunkStart - static_cast<long long>(have) + static_cast<long long>(line);
                }
                if (headers == o.events) {
                    tN = now;
                    cpuN = zarnbench::procCpuSeconds(o.pid);
                    hwm = zarnbench::procStatusKb(o.pid, "VmHWM");
                    done = true;
                }
            }
            line = lineEnd;
        }
        if (save != nullptr && headers >= 1) {
            // Keep the output from the first event on; buf[0] is at stream offset bufBase.
            const long long bufBase = chunkStart - static_cast<long long>(have);
            const long long from = std::max(preBytes + saved, bufBase);
            const long long to = std::min(bufBase + static_cast<long long>(end), preBytes + o.saveLimit);
            if (to > from) {
                std::fwrite(buf.data() + (from - bufBase), 1, static_cast<std::size_t>(to - from), save);
                saved += to - from;
            }
        }
        std::memmove(buf.data(), buf.data() + line, end - line);
        have = end - line;
    }
    if (save != nullptr) std::fclose(save);
    if (headers < o.events) {
        std::fprintf(stderr, "e2e_probe: only %lld of %lld events in the output\n", headers, o.events);
        return 1;
    }
    zarnbench::printResult("pipe", result(o, tN - t1, cpuN - cpu1, hwm) + kv("pre_bytes", preBytes) +
                                       kv("event_bytes", total - preBytes) + kv("total_bytes", total));
    return 0;
}

long long readWchar(int fd) {
    char buf[512];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const char* at = std::strstr(buf, "wchar:");
    return at == nullptr ? -1 : std::strtoll(at + 6, nullptr, 10);
}

// Seconds without output, once the events have begun, after which the run counts as failed.
constexpr double kStall = 10;

int runProc(const Options& o) {
    const std::string path = "/proc/" + std::to_string(o.pid) + "/io";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "e2e_probe: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    const long long target = o.preBytes + o.eventBytes;
    const double start = zarnbench::nowSeconds();
    double t1 = 0, cpu1 = 0;
    bool started = false;
    long long w = 0;
    long long lastW = -1;
    double lastChange = start;
    for (;;) {
        w = readWchar(fd);
        const double now = zarnbench::nowSeconds();
        if (w < 0) {
            std::fprintf(stderr, "e2e_probe: process %d is gone\n", int(o.pid));
            return 1;
        }
        if (!started && w > o.preBytes) {
            started = true;
            t1 = now;
            cpu1 = zarnbench::procCpuSeconds(o.pid);
        }
        if (w >= target) {
            const double cpuN = zarnbench::procCpuSeconds(o.pid);
            const long hwm = zarnbench::procStatusKb(o.pid, "VmHWM");
            zarnbench::printResult("devnull", result(o, now - t1, cpuN - cpu1, hwm) + kv("pre_bytes", o.preBytes) +
                                                  kv("event_bytes", w - o.preBytes));
            return w == target ? 0 : 3;
        }
        if (w != lastW) {
            lastW = w;
            lastChange = now;
        }
        if (started && now - lastChange > kStall) {
            std::fprintf(stderr, "e2e_probe: output stalled at %lld of %lld bytes\n", w, target);
            return 1;
        }
        if (now - start > o.timeout) {
            std::fprintf(stderr, "e2e_probe: time-out with %lld of %lld bytes written\n", w, target);
            return 1;
        }
        ::usleep(1000);
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: e2e_probe --pipe --events N --pid PID [--save FILE] [--save-limit BYTES]\n"
                 "       e2e_probe --proc --pid PID --events N --pre-bytes B0 --event-bytes E [--timeout S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pipe") {
            o.pipe = true;
            continue;
        }
        if (arg == "--proc") {
            o.proc = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (arg == "--events") o.events = std::atoll(v);
        else if (arg == "--pid") o.pid = static_cast<pid_t>(std::atol(v));
        else if (arg == "--save") o.save = v;
        else if (arg == "--save-limit") o.saveLimit = std::atoll(v);
        else if (arg == "--pre-bytes") o.preBytes = std::atoll(v);
        else if (arg == "--event-bytes") o.eventBytes = std::atoll(v);
        else if (arg == "--timeout") o.timeout = std::atof(v);
        else return usage();
    }
    if (o.pipe == o.proc || o.events < 2 || o.pid <= 0) return usage();
    if (o.pipe) return runPipe(o);
    if (o.preBytes < 0 || o.eventBytes <= 0) return usage();
    return runProc(o);
}
