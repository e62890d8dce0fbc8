// zarnsim: the message-server simulator as a program. Parses the options, starts the simulator,
// prints "zarnsim listening on 127.0.0.1:PORT" as its first line (in a fault-tolerant pair then
// "zarnsim ft port FTPORT role active|standby"), then runs control commands read
// from standard input (one reply line or more each, on standard output) until "quit", SIGINT or
// SIGTERM. End of input does not stop it, so it can run in the background.
//
// Threads: main (waits for a signal), the control reader (standard input), and the simulator's
// event loop. SIGINT and SIGTERM are blocked in every thread and taken by main with sigwait.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "control.hpp"
#include "simulator.hpp"

namespace {

// The program's flow window: deliveries per consumer that may wait for the client's flow reply,
// as a server keeps them (about 2.5 MB of typical monitor events).
constexpr std::uint32_t kDefaultFlowWindow = 4096;

// Usage text: --help prints it on standard output, and every argument error prints it on standard
// error.
constexpr const char* kUsage =
    "usage: zarnsim [options]\n"
    "  --port N          TCP port on 127.0.0.1 (default 7222; 0 picks a free one)\n"
    "  --name NAME       server name in every event (default zarnsim)\n"
    "  --user NAME[:PW]  accepted user, repeatable (default: admin without password)\n"
    "  --version N       protocol version of the opening handshake (default 3)\n"
    "  --pit S           ping interval sent in the login reply\n"
    "  --shbc S          heart-beat period sent in the login reply (the simulator pings that often)\n"
    "  --ctms S          client time-out sent in the login reply\n"
    "  --demo RATE       publish a seeded mixed stream of RATE monitor events per second\n"
    "  --seed N          seed of the demo stream (default 1)\n"
    "  --flood N         send N events to each client as soon as it starts a monitor subscriber\n"
    "  --flood-rate R    pace the flood at R events per second per client (default: as fast as read)\n"
    "  --flood-close     close each flooded client once its flood is written\n"
    "  --flow-window N   flow control: at most N deliveries per consumer unanswered by a flow reply\n"
    "                    (default 4096; 0 turns flow control off)\n"
    "  --tls-cert FILE   serve TLS from the first byte with this PEM certificate (needs --tls-key)\n"
    "  --tls-key FILE    the certificate's PEM private key (unencrypted)\n"
    "  --tls-ca FILE     require client certificates signed by this PEM CA\n"
    "  --tls-auth-only   agree to authentication-only TLS (\"sau\"), then drop to plain TCP\n"
    "  --ft-port N       member of a fault-tolerant pair: take the partner's replication link on\n"
    "                    127.0.0.1:N (0 picks a free one)\n"
    "  --ft-peer PORT    the partner's ft port: join it as its standby when it is active, else be\n"
    "                    active (implies a pair, on a free ft port without --ft-port)\n"
    "  --quiet           no log lines on standard error\n"
    "  --help            this text\n"
    "The first line on standard output is \"zarnsim listening on 127.0.0.1:PORT\"; in a pair the\n"
    "second is \"zarnsim ft port FTPORT role active|standby\".\n"
    "Control commands are read from standard input; \"help\" lists them (see testserver/README.md).\n";

// Parses a whole decimal argument into [lo, hi]. It returns false and leaves *out untouched on
// overflow, on no digits, on trailing characters or on a value outside the range: "70000" with hi
// 65535 fails, and so do "12x" and "".
bool toNumber(const char* text, long long lo, long long hi, long long* out) {
    char* end = nullptr;
    // strtoll reports overflow only through errno, so errno is cleared first; a stale ERANGE from
    // an earlier call would otherwise reject a good number.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Prints the reason and then the usage text; the returned 2 becomes the exit status for every bad
// command line.
int usageError(const std::string& why) {
    std::fprintf(stderr, "zarnsim: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Reads control commands until end of input or until `stopFd` becomes readable.
void controlReader(zarnsim::Control& control, int stopFd) {
    // Bytes read but not yet ended by a newline. A command split across reads waits here for its
    // newline, and a last line without one is never executed.
    std::string pending;
    char buf[4096];
    for (;;) {
        // Polling the stop pipe beside standard input lets main end this thread while it is
        // blocked, without closing standard input.
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop pipe takes precedence over pending input: once main has written to it, no
        // further command runs.
        if (fds[1].revents != 0) return;
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // At end of input only this thread ends; main keeps waiting for a signal, so the simulator
        // keeps serving.
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            bool quit = false;
            // Each reply is flushed after its command, because a driving process reading standard
            // output through a pipe would otherwise see nothing until the buffer fills.
            for (const std::string& reply : control.execute(line, &quit)) std::printf("%s\n", reply.c_str());
            std::fflush(stdout);
            if (quit) {
                // Quit takes the same path as an outside SIGTERM: the signal is blocked here, so
                // main's sigwait takes it, writes to the stop pipe, joins this thread and stops
                // the simulator.
                kill(getpid(), SIGTERM);
                return;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    zarnsim::SimulatorOptions options;
    // Set before parsing so a later --flow-window overrides it.
    options.flowWindow = kDefaultFlowWindow;
    bool usersGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Value-less flags are handled first; every other option consumes the next argument, so
        // "--port --quiet" takes "--quiet" as the port and fails it as a number.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--quiet") {
            options.log = false;
            continue;
        }
        if (arg == "--tls-auth-only") {
            options.tlsAuthOnly = true;
            continue;
        }
        if (arg == "--flood-close") {
            options.floodClose = true;
            continue;
        }
        if (i + 1 >= argc) return usageError("missing value for " + arg);
        const char* value = argv[++i];
        long long n = 0;
        if (arg == "--port") {
            if (!toNumber(value, 0, 65535, &n)) return usageError("bad port");
            options.port = static_cast<int>(n);
        } else if (arg == "--name") {
            if (value[0] == '\0') return usageError("empty name");
            options.name = value;
        } else if (arg == "--user") {
            const std::string entry = value;
            const std::size_t colon = entry.find(':');
            // An empty entry or one starting with ':' is refused. "bob" gives user bob with an
            // empty password, and "bob:x:y" gives password "x:y", because only the first colon
            // splits.
            if (colon == 0 || entry.empty()) return usageError("bad --user");
            // The first --user replaces the default user list; later ones add to it.
            if (!usersGiven) options.users.clear();
            usersGiven = true;
            options.users.emplace_back(entry.substr(0, colon), colon == std::string::npos ? "" : entry.substr(colon + 1));
        } else if (arg == "--version") {
            // Any signed 32-bit value is accepted, negative ones included, and it is sent as given
            // in the opening answer.
            if (!toNumber(value, INT32_MIN, INT32_MAX, &n)) return usageError("bad version");
            options.protocolVersion = static_cast<std::int32_t>(n);
        } else if (arg == "--pit" || arg == "--shbc" || arg == "--ctms") {
            if (!toNumber(value, 0, INT32_MAX, &n)) return usageError("bad " + arg);
            (arg == "--pit" ? options.pit : arg == "--shbc" ? options.shbc : options.ctms) = static_cast<std::int32_t>(n);
        } else if (arg == "--demo") {
            char* end = nullptr;
            const double rate = std::strtod(value, &end);
            // !(rate > 0) also rejects NaN, which compares false; "inf" fails the upper bound, so
            // the rate lies in (0, 1e6].
            if (end == value || *end != '\0' || !(rate > 0) || rate > 1e6) return usageError("bad demo rate");
            options.demoRate = rate;
        } else if (arg == "--seed") {
            // toNumber parses signed values, so seeds above INT64_MAX cannot be given.
            if (!toNumber(value, 0, INT64_MAX, &n)) return usageError("bad seed");
            options.demoSeed = static_cast<std::uint64_t>(n);
        } else if (arg == "--flood") {
            if (!toNumber(value, 1, INT64_MAX, &n)) return usageError("bad flood count");
            options.flood = static_cast<std::uint64_t>(n);
        } else if (arg == "--tls-cert" || arg == "--tls-key" || arg == "--tls-ca") {
            if (value[0] == '\0') return usageError("empty " + arg);
            (arg == "--tls-cert" ? options.tls.certFile : arg == "--tls-key" ? options.tls.keyFile : options.tls.caFile) =
                value;
        } else if (arg == "--ft-port") {
            if (!toNumber(value, 0, 65535, &n)) return usageError("bad ft port");
            options.ftPort = static_cast<int>(n);
        } else if (arg == "--ft-peer") {
            // Unlike --ft-port, 0 is refused here, because the partner's port must be a real one.
            if (!toNumber(value, 1, 65535, &n)) return usageError("bad ft peer port");
            options.ftPeerPort = static_cast<int>(n);
        } else if (arg == "--flow-window") {
            if (!toNumber(value, 0, INT32_MAX, &n)) return usageError("bad flow window");
            options.flowWindow = static_cast<std::uint32_t>(n);
        } else if (arg == "--flood-rate") {
            char* end = nullptr;
            const double rate = std::strtod(value, &end);
            // Same checks as --demo, with a ten times higher ceiling.
            if (end == value || *end != '\0' || !(rate > 0) || rate > 1e7) return usageError("bad flood rate");
            options.floodRate = rate;
        } else {
            return usageError("unknown option " + arg);
        }
    }

    // The certificate and key are given together or not at all.
    if (options.tls.certFile.empty() != options.tls.keyFile.empty())
        return usageError("--tls-cert and --tls-key go together");
    // The CA file and authentication-only mode mean nothing without a certificate, so they are
    // refused on a plain port.
    if (!options.tls.enabled() && (!options.tls.caFile.empty() || options.tlsAuthOnly))
        return usageError("--tls-ca and --tls-auth-only need --tls-cert");

    // Blocked before any thread starts, so every thread inherits the mask and main alone takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a closed socket or pipe then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    zarnsim::Simulator sim(options);
    std::string error;
    // A negative result means failure, with the reason in error. Otherwise it is the port actually
    // bound, which differs from the option with --port 0.
    const int port = sim.start(&error);
    if (port < 0) {
        std::fprintf(stderr, "zarnsim: %s\n", error.c_str());
        return 1;
    }
    std::printf("zarnsim listening on 127.0.0.1:%d\n", port);
    // start() returned: a standby has its partner's snapshot by now.
    if (sim.ftPort() >= 0)
        std::printf("zarnsim ft port %d role %s\n", sim.ftPort(), zarnsim::roleName(sim.role()));
    // Standard output is block-buffered when it is a pipe, and a driver waits for these lines
    // before connecting.
    std::fflush(stdout);

    // Writing one byte to this pipe tells the control reader to return.
    int stopPipe[2];
    if (pipe(stopPipe) != 0) {
        std::perror("zarnsim: pipe");
        return 1;
    }
    zarnsim::Control control(sim);
    std::thread reader([&] { controlReader(control, stopPipe[0]); });
    int sig = 0;
    // Main blocks here until SIGINT or SIGTERM, whether it comes from outside or from the quit
    // command.
    sigwait(&stopSignals, &sig);
    // Any byte makes the pipe readable; the write's result does not matter.
    [[maybe_unused]] ssize_t w = write(stopPipe[1], "x", 1);
    // The reader is joined before sim.stop(), so no control command is still running against the
    // simulator while it shuts down.
    reader.join();
    sim.stop();
    // Both ends are closed only after the reader has returned, so its poll never sees a closed
    // descriptor.
    close(stopPipe[0]);
    close(stopPipe[1]);
    return 0;
}
