// transport_reader: the transport ceiling of the end-to-end benchmark. Logs in and subscribes to
// "$sys.monitor.>" like zarnmonitor -m ">", then only reads: large receives, frame headers walked
// to count deliveries, no decoding, no copies, no output. Stops after N deliveries and prints one
// RESULT line: the rate from the first to the last delivery, its own CPU time over that span
// (user plus system, getrusage) and its peak resident size.
//
//   transport_reader --port PORT --events N [--user NAME]
//
// Single thread.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "wire_client.hpp"

namespace {

// As much as one receive takes; the simulator refills its output in 256 KiB steps.
constexpr std::size_t kReceiveSize = 256 * 1024;

int usage() {
    std::fprintf(stderr, "usage: transport_reader --port PORT --events N [--user NAME]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    long long events = 0;
    std::string user = "admin";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--port") port = std::atoi(argv[i + 1]);
        else if (arg == "--events") events = std::atoll(argv[i + 1]);
        else if (arg == "--user") user = argv[i + 1];
        else return usage();
    }
    if (port <= 0 || events < 2 || argc % 2 == 0) return usage();

    zarnbench::WireClient client;
    if (!client.subscribe(port, user)) {
        std::fprintf(stderr, "transport_reader: %s\n", client.error().c_str());
        return 1;
    }

    std::vector<std::uint8_t> buf(kReceiveSize);
    // Walk state: bytes of the current frame header seen so far, and body bytes still to skip.
    std::uint8_t head[zarnbench::kFrameHeader];
    std::size_t headHave = 0;
    std::size_t bodyLeft = 0;
    bool firstByteOfBody = false;
    bool currentIsData = false;
    long long delivered = 0;
    long long frames = 0;
    unsigned long long bytes = 0;
    double t1 = 0, tN = 0, cpu1 = 0, cpuN = 0;

    while (delivered < events) {
        const ssize_t n = ::recv(client.fd(), buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "transport_reader: connection ended after %lld deliveries\n", delivered);
            return 1;
        }
        bytes += static_cast<unsigned long long>(n);
        const std::uint8_t* p = buf.data();
        const std::uint8_t* end = p + n;
        while (p < end) {
            if (bodyLeft == 0) {
                const std::size_t take = std::min<std::size_t>(zarnbench::kFrameHeader - headHave, end - p);
                std::memcpy(head + headHave, p, take);
                headHave += take;
                p += take;
                if (headHave < zarnbench::kFrameHeader) break;
                headHave = 0;
                const std::uint32_t len = qen::readBE32(head);
                if (qen::readBE32(head + 4) != qen::kFrameMagic || len < zarnbench::kFrameHeader) {
                    std::fprintf(stderr, "transport_reader: bad frame header\n");
                    return 1;
                }
                ++frames;
                bodyLeft = len - zarnbench::kFrameHeader;
                firstByteOfBody = bodyLeft > 0;
                currentIsData = false;
                continue;
            }
            if (firstByteOfBody) {
                currentIsData = qen::isDataMsgType(*p);
                firstByteOfBody = false;
            }
            const std::size_t take = std::min<std::size_t>(bodyLeft, end - p);
            p += take;
            bodyLeft -= take;
            if (bodyLeft == 0 && currentIsData) {
                ++delivered;
                if (delivered == 1) {
                    t1 = zarnbench::nowSeconds();
                    cpu1 = zarnbench::selfCpuSeconds();
                }
                if (delivered == events) {
                    tN = zarnbench::nowSeconds();
                    cpuN = zarnbench::selfCpuSeconds();
                    break;
                }
            }
        }
    }

    using zarnbench::kv;
    const double seconds = tN - t1;
    const double cpu = cpuN - cpu1;
    zarnbench::printResult("transport", kv("events", events) + kv("seconds", seconds, 4) +
                                            kv("rate", static_cast<double>(events - 1) / seconds, 0) +
                                            kv("cpu_s", cpu, 4) +
                                            kv("cpu_us_per_event", cpu * 1e6 / static_cast<double>(events - 1), 3) +
                                            kv("hwm_kb", static_cast<long long>(zarnbench::selfMaxRssKb())) + kv("frames", frames) +
                                            kv("bytes", static_cast<long long>(bytes)));
    return 0;
}
