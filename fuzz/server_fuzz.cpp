// Fuzz target for everything a hostile server can say to a connection: the input is the whole
// byte stream a server on 127.0.0.1 sends to a client that dials it (the opening handshake's
// answer, the login reply, then any frames: replies to nobody, deliveries to no consumer, flow
// requests, client commands, pings, garbage), after which the server hangs up. The connection is
// created, started when the login went through (its requests are answered by nothing, and a
// close ends the wait), and ends with the loss. Nothing may crash, leak or hang.
// Seeds: tests/data/server_fuzz/ (written by ServerFuzzSeedTest).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarn/zarn.h"

namespace {

int gListener = -1;
int gPort = 0;

// The exception listener's board: each connection's listener is told its connection's number
// (the closure) and marks it. The board outlives every connection, because the reader may call a
// listener after its connection is closed (it was on its way when the close came).
struct LossBoard {
    std::mutex m;
    std::condition_variable cv;
    std::uintptr_t told = 0;  // the highest connection number told of its loss

    static void listener(zarnConnection, zarn_status, void* closure) {
        LossBoard& board = instance();
        std::scoped_lock lock(board.m);
        board.told = std::max(board.told, reinterpret_cast<std::uintptr_t>(closure));
        board.cv.notify_all();
    }

    static LossBoard& instance() {
        static auto* board = new LossBoard;  // never destroyed: a late listener may still call
        return *board;
    }
};

// Serves one client: the whole input, then the end of the stream; reads (and drops) what the
// client sends until it hangs up, so the client's writes never block.
void serve(const std::vector<std::uint8_t>& bytes) {
    // A client that never dials would leave the accept waiting for good.
    pollfd ready{gListener, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return;
    const int fd = ::accept(gListener, nullptr, nullptr);
    if (fd < 0) return;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
}

// A thread made once that runs one job at a time: a thread per input would cost more than the
// input's whole connection.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}

    void post(std::function<void()> job) {
        std::scoped_lock lock(m_);
        job_ = std::move(job);
        done_ = false;
        cv_.notify_all();
    }

    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return done_; });
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [this] { return job_ != nullptr; });
                job = std::move(job_);
                job_ = nullptr;
            }
            job();
            std::scoped_lock lock(m_);
            done_ = true;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> job_;
    bool done_ = true;
    std::thread thread_;  // last: starts after the members it uses; never joined (the process ends)
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (zarn_Open() != ZARN_OK) return 1;
    // One attempt, bounded: a stream that ends early fails at once, a silent one within a second.
    zarn_SetConnectAttemptCount(1);
    zarn_SetConnectAttemptTimeout(1000);
    gListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (gListener < 0 || ::bind(gListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(gListener, 4) != 0)
        return 1;
    socklen_t len = sizeof addr;
    ::getsockname(gListener, reinterpret_cast<sockaddr*>(&addr), &len);
    gPort = ntohs(addr.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 60000) return -1;  // the whole stream fits in the socket's buffers
    static auto* server = new Worker;
    static auto* starter = new Worker;
    const std::vector<std::uint8_t> bytes(data, data + size);
    server->post([&bytes] { serve(bytes); });
    const std::string url = "tcp://127.0.0.1:" + std::to_string(gPort);
    zarnConnection conn = 0;
    if (zarnConnection_Create(&conn, url.c_str(), nullptr, "admin", "secret") == ZARN_OK) {
        static std::uintptr_t connections = 0;
        const std::uintptr_t number = ++connections;
        LossBoard& board = LossBoard::instance();
        zarnConnection_SetExceptionListener(conn, LossBoard::listener, reinterpret_cast<void*>(number));
        // The start waits for a reply the stream may never hold; the loss or the close ends it.
        starter->post([conn] { zarnConnection_Start(conn); });
        // A loss before the listener was set is never told: the link's state says so instead
        // (asked without the board's lock, which the reader takes to tell).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            zarn_bool disconnected = ZARN_FALSE;
            if (zarnConnection_IsDisconnected(conn, &disconnected) == ZARN_OK && disconnected) break;
            {
                std::unique_lock lock(board.m);
                if (board.cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return board.told >= number; }))
                    break;
            }
            if (std::chrono::steady_clock::now() >= giveUp) std::abort();
        }
        zarnConnection_Close(conn);
        starter->wait();
    }
    server->wait();
    return 0;
}
