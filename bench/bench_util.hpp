// Small helpers shared by the end-to-end benchmark programs: a monotonic clock, CPU time and peak
// resident size of this process or of another one (from /proc), the recogniser of an event's
// header line in the tool's output, and the one-line "key=value" result format that e2e.sh reads.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace zarnbench {

inline double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User plus system time of this process, all threads, in seconds (microsecond resolution).
inline double selfCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Peak resident size of this process in KiB.
inline long selfMaxRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

inline std::string readSmallFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// User plus system time of process `pid`, all its threads, in seconds (clock-tick resolution,
// usually 10 ms). Negative when the process is gone.
inline double procCpuSeconds(pid_t pid) {
    const std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name is in parentheses and may hold blanks: count fields after the last ')'.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    const char* p = stat.c_str() + paren + 1;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields after the name start at field 3 (state); utime is field 14, stime field 15.
    for (int field = 3; field <= 15 && *p != '\0'; ++field) {
        while (*p == ' ') ++p;
        if (field == 14) utime = std::strtoull(p, nullptr, 10);
        if (field == 15) stime = std::strtoull(p, nullptr, 10);
        while (*p != ' ' && *p != '\0') ++p;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Name:   value kB" line of /proc/PID/status, in KiB; -1 when absent.
inline long procStatusKb(pid_t pid, const char* name) {
    const std::string status = readSmallFile("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string("\n") + name + ":";
    const std::size_t at = status.find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

// An event's first line as the tool prints it: "YYYY-MM-DD HH:MM:SS.mmm [server] $sys.monitor...",
// or its one line with -json: {"time":"...","topic":"$sys.monitor...",...}.
inline bool isEventHeader(const char* line, std::size_t len) {
    static constexpr char kJsonStart[] = "{\"time\":\"";
    constexpr std::size_t kJsonStartLen = sizeof kJsonStart - 1;
    if (len >= kJsonStartLen && std::string_view(line, kJsonStartLen) == kJsonStart)
        return std::string_view(line, len).find("\"topic\":\"$sys.monitor.") != std::string_view::npos;
    static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd.ddd [";
    constexpr std::size_t kShapeLen = sizeof kShape - 1;
    if (len < kShapeLen) return false;
    for (std::size_t i = 0; i < kShapeLen; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    const std::string_view rest(line + kShapeLen, len - kShapeLen);
    return rest.find("] $sys.monitor.") != std::string_view::npos;
}

// One result line: "RESULT name key=value ...", flushed at once.
inline void printResult(const char* name, const std::string& fields) {
    std::printf("RESULT %s %s\n", name, fields.c_str());
    std::fflush(stdout);
}

inline std::string kv(const char* key, double value, int decimals = 3) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s=%.*f ", key, decimals, value);
    return buf;
}

inline std::string kv(const char* key, long long value) {
    return std::string(key) + "=" + std::to_string(value) + " ";
}

}  // namespace zarnbench
