// The simulator's event loop: poll() over the listening socket, a wake-up eventfd and every
// client. Output is appended to a per-client buffer and flushed with one send() per turn, so a
// burst of frames costs one system call rather than one per frame. On a TLS port the socket bytes
// pass through the client's TLS session (memory BIOs) on their way in and out; the handshake runs
// inside the loop like any other input, so a slow or hostile client never holds up the others.
//
// Threads: everything below runs on the loop thread except start(), listenPeers(), stop(), post(),
// call() and connectLoopback().
#include "netloop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "pairlink.hpp"

namespace zarnsim {
namespace {

// Read this much per recv; frames are cut from the accumulated input.
constexpr std::size_t kReadChunk = 64 * 1024;
// Stop reading a client whose unsent output exceeds this (it is not reading its socket).
constexpr std::size_t kOutputHighWater = 8 * 1024 * 1024;

// Adds O_NONBLOCK and keeps the descriptor's other flags.
void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A listening socket on 127.0.0.1:port; -1 with a reason in *error.
int listenLoopback(int port, int* bound, std::string* error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // A restarted simulator must get its port back at once, whatever its predecessor left behind.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // A backlog of 128 pending connections; accept4 in acceptAll drains them each turn.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
        if (error) *error = std::string("cannot listen on 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // Reads back the bound address so that with port 0, *bound receives the port the kernel
    // picked.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *bound = ntohs(addr.sin_port);
    // Non-blocking so that acceptAll can call accept until it fails with EAGAIN.
    setNonBlocking(fd);
    return fd;
}

}  // namespace

int connectLoopback(int port, std::chrono::milliseconds timeout, bool* refused, std::string* error) {
    *refused = false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // A blocking connect honours the send time-out.
    const auto ms = timeout.count();
    // The time-out is split into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec
    // 500000.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    int rc = -1;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        *refused = errno == ECONNREFUSED;
        if (error)
            *error = std::string("cannot connect to 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // An all-zero timeval means no send time-out, so later sends on this socket block without
    // limit.
    timeval none{};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return fd;
}

NetLoop::NetLoop(FrameHandler& handler, HandshakeOptions opening, TlsOptions tls)
    : handler_(handler), opening_(opening), tlsOptions_(std::move(tls)) {}

// listenPeers can bind the partner socket without start() ever running; stop() then returns early,
// so the socket is closed here. After a real stop() it is already -1.
NetLoop::~NetLoop() {
    stop();
    if (peerListenFd_ >= 0) close(peerListenFd_);
}

int NetLoop::start(int port, std::string* error) {
    // The TLS context is created once; a second start() reuses it.
    if (tlsOptions_.enabled() && !tlsContext_) {
        tlsContext_ = TlsServerContext::create(tlsOptions_, error);
        if (!tlsContext_) return -1;
    }
    listenFd_ = listenLoopback(port, &port_, error);
    if (listenFd_ < 0) return -1;
    // Writes in wake() add to this counter, and run() reads it back to zero, so any number of
    // wakes between two polls cost one loop turn.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Set before the thread is created, so run()'s loop condition is already true.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return port_;
}

int NetLoop::listenPeers(int port, std::string* error) {
    // The partner socket must exist before the loop starts, because run() puts peerListenFd_ into
    // its poll set without any lock.
    if (thread_.joinable() || peerListenFd_ >= 0) {
        if (error) *error = "the partner port is bound once, before the loop starts";
        return -1;
    }
    peerListenFd_ = listenLoopback(port, &peerPort_, error);
    return peerListenFd_ < 0 ? -1 : peerPort_;
}

void NetLoop::stop() {
    // A second call, or a call on a loop that never started, returns at once.
    if (!thread_.joinable()) return;
    // running_ is cleared before the wake, so the loop, once poll returns, sees false and leaves.
    running_ = false;
    wake();
    thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
    if (peerListenFd_ >= 0) close(peerListenFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    listenFd_ = peerListenFd_ = wakeFd_ = -1;
}

void NetLoop::wake() {
    if (wakeFd_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

// Tasks run on the loop thread at the start of its next turn, in the order they were posted.
void NetLoop::post(std::function<void()> task) {
    {
        std::scoped_lock lock(tasksLock_);
        tasks_.push_back(std::move(task));
    }
    wake();
}

// Runs task on the loop thread and waits for it. It must not be called from the loop thread
// itself: the task could only run after call() returns, so the wait would never end.
void NetLoop::call(const std::function<void()>& task) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
        task();
        std::scoped_lock lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done || !running_; });
}

// A partner link skips TLS and the opening handshake and starts directly in the frame phase; the
// handler hears about it at once.
Client& NetLoop::adoptPeer(int fd) {
    setNonBlocking(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Client>();
    c->id = nextId_++;
    c->fd = fd;
    c->peer = true;
    c->phase = Client::Phase::kFrames;
    Client& ref = *c;
    clients_.emplace(c->id, std::move(c));
    handler_.onOpened(*this, ref);
    return ref;
}

void NetLoop::flush(Client& c) {
    if (c.fd >= 0 && queuedBytes(c) > 0) writeClient(c);
}

Client* NetLoop::find(std::uint64_t id) {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second.get();
}

void NetLoop::send(Client& c, const std::uint8_t* bytes, std::size_t size) {
    // Output is dropped without notice once the client is closed, is closing after a flush, or has
    // had its FIN sent.
    if (c.fd < 0 || c.closeAfterFlush || c.finSent) return;
    if (!c.tls) {
        // Plain bytes are only queued here; run() sends them when poll reports POLLOUT, or flush()
        // sends them now.
        appendRaw(c, bytes, size);
        return;
    }
    std::string why;
    if (!c.tls->write(bytes, size, &why)) {
        std::fprintf(stderr, "zarnsim: client %llu: TLS write failed: %s, closing\n",
                     static_cast<unsigned long long>(c.id), why.c_str());
        closeClient(c, false);
        return;
    }
    flushTlsOutput(c);
}

void NetLoop::appendRaw(Client& c, const std::uint8_t* bytes, std::size_t size) {
    // When everything queued has been sent but the buffer was not reset, it is emptied first: with
    // out at 100 bytes and outPos 100, the append starts at 0 instead of growing the buffer.
    if (c.outPos > 0 && c.outPos == c.out.size()) {
        c.out.clear();
        c.outPos = 0;
    }
    c.out.insert(c.out.end(), bytes, bytes + size);
}

void NetLoop::flushTlsOutput(Client& c) {
    // tlsOut_ is scratch storage shared by all clients; this works because only the loop thread
    // calls it.
    tlsOut_.clear();
    c.tls->takeOutput(&tlsOut_);
    if (!tlsOut_.empty() && c.fd >= 0) appendRaw(c, tlsOut_.data(), tlsOut_.size());
}

void NetLoop::dropTls(Client& c) {
    if (!c.tls) return;
    // Records already made go out first; the client reads them before it switches its side.
    flushTlsOutput(c);
    // Bytes after the switch frame that OpenSSL read but did not decrypt are plain protocol input;
    // pumpTls feeds them to the frame parser once its loop sees the session gone.
    std::vector<std::uint8_t> rest = c.tls->takeUnconsumed();
    c.plainBacklog.insert(c.plainBacklog.end(), rest.begin(), rest.end());
    c.tls.reset();
}

// With afterFlush the client is only marked, and writeClient or run() closes it once its queue
// drains. An immediate close sets fd to -1, and the Client stays in clients_ until the next turn's
// dropClient reports it.
void NetLoop::closeClient(Client& c, bool afterFlush) {
    if (afterFlush) {
        c.closeAfterFlush = true;
        return;
    }
    if (c.fd >= 0) {
        shutdown(c.fd, SHUT_RDWR);
        close(c.fd);
        c.fd = -1;
    }
}

void NetLoop::run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    while (running_) {
        // Tasks are swapped out under the lock and run without it, so a task may post more tasks;
        // those run on the next turn.
        std::vector<std::function<void()>> tasks;
        {
            std::scoped_lock lock(tasksLock_);
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t();

        // Clients closed by a task or a handler are reported and forgotten here.
        std::vector<std::uint64_t> dead;
        for (auto& [id, c] : clients_)
            if (c->fd < 0) dead.push_back(id);
        for (auto id : dead) dropClient(id);

        // The handler's result is poll's time-out in milliseconds; a negative value waits until a
        // socket or the wake-up fd is ready.
        int timeout = handler_.onIdle(*this);
        fds.clear();
        ids.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        fds.push_back({peerListenFd_, POLLIN, 0});  // a negative fd is skipped by poll
        for (auto& [id, c] : clients_) {
            short ev = 0;
            // While silent_ is set, ordinary clients get no events: their input and output wait.
            // Partner links are always served.
            if (!silent_ || c->peer) {
                // A client with 8 MiB or more unsent is no longer read, so a client that does not
                // read cannot make the simulator produce ever more output. A client closing after
                // its flush is not read either.
                if (queuedBytes(*c) < kOutputHighWater && !c->closeAfterFlush) ev |= POLLIN;
                if (queuedBytes(*c) > 0) ev |= POLLOUT;
            }
            // A client that is closing and has nothing left to send is closed here and left out of
            // the poll set; the next turn's dropClient reports it.
            if (ev == 0 && c->closeAfterFlush && queuedBytes(*c) == 0) {
                closeClient(*c, false);
                continue;
            }
            // Half close: once output drains, the FIN is sent a single time. After that only input
            // is watched, and readClient discards it until the client closes.
            if (c->finishAfterFlush && queuedBytes(*c) == 0) {
                if (!c->finSent) {
                    shutdown(c->fd, SHUT_WR);
                    c->finSent = true;
                }
                ev = POLLIN;
            }
            // ids[k] names the client of fds[k + 3]; the loop below relies on that offset.
            fds.push_back({c->fd, ev, 0});
            ids.push_back(id);
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("zarnsim: poll");
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            // Reading the eventfd resets its counter, so the next poll blocks again.
            [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof v);
        }
        if (fds[1].revents & POLLIN) acceptAll(listenFd_, false);
        if (fds[2].revents & POLLIN) acceptAll(peerListenFd_, true);
        constexpr std::size_t kFirstClient = 3;
        bool drained = false;
        // Clients are looked up by id rather than held by pointer. Those closed earlier in this
        // pass are skipped, and clients accepted during this turn are not in ids, so they are
        // first polled next turn.
        for (std::size_t i = kFirstClient; i < fds.size(); ++i) {
            Client* c = find(ids[i - kFirstClient]);
            if (c == nullptr || c->fd < 0) continue;
            // POLLHUP and POLLERR also go to readClient, whose recv then returns 0 or an error and
            // closes the client.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readClient(*c);
            if (c->fd >= 0 && (fds[i].revents & POLLOUT)) {
                writeClient(*c);
                if (queuedBytes(*c) == 0) drained = true;
            }
        }
        // Called once per turn when at least one client's queue emptied, so the handler can queue
        // more output, such as paced flood events.
        if (drained) handler_.onWritable(*this);
    }
    // On stop, every client is closed and reported through onClosed before run() returns.
    for (auto& [id, c] : clients_) closeClient(*c, false);
    std::vector<std::uint64_t> all;
    for (auto& [id, c] : clients_) all.push_back(id);
    for (auto id : all) dropClient(id);
}

void NetLoop::acceptAll(int listenFd, bool peers) {
    for (;;) {
        // Accepts until accept fails, which normally means EAGAIN: no more pending connections.
        // Any other error also ends this turn's accepting.
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (peers) {
            adoptPeer(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Client>();
        c->id = nextId_++;
        c->fd = fd;
        // On a TLS port each ordinary client gets its session before its first byte is read. If
        // the session cannot be created the client is closed at once and dropped next turn.
        if (tlsContext_) {
            std::string why;
            c->tls = TlsSession::create(*tlsContext_, &why);
            c->acceptedTls = true;
            if (!c->tls) {
                std::fprintf(stderr, "zarnsim: client %llu: %s, closing\n", static_cast<unsigned long long>(c->id),
                             why.c_str());
                closeClient(*c, false);
            }
        }
        clients_.emplace(c->id, std::move(c));
    }
}

void NetLoop::readClient(Client& c) {
    std::uint8_t buf[kReadChunk];
    // Plain bytes go straight to the frame buffer; a TLS client's bytes go to its session first.
    std::vector<std::uint8_t>& sink = c.tls ? rawIn_ : c.in;
    rawIn_.clear();
    // After the FIN, input is read and thrown away. EAGAIN keeps the client open; end of stream or
    // an error closes it.
    if (c.finSent) {
        for (;;) {
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            closeClient(c, false);
            return;
        }
    }
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            sink.insert(sink.end(), buf, buf + n);
            // A read shorter than the buffer means the socket is drained; a full 64 KiB chunk
            // reads again.
            if (static_cast<std::size_t>(n) < sizeof buf) break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        // End of stream (0) or an error closes the client at once; bytes gathered in this call are
        // not processed.
        closeClient(c, false);
        return;
    }
    if (!c.tls) {
        consumeInput(c);
        return;
    }
    c.tls->feed(rawIn_.data(), rawIn_.size());
    pumpTls(c);
}

void NetLoop::pumpTls(Client& c) {
    std::string why;
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "zarnsim: client %llu: %s: %s, closing\n", static_cast<unsigned long long>(c.id), what,
                     why.c_str());
        closeClient(c, true);  // after the alert OpenSSL queued, if any
    };
    // Runs handshake steps, then decrypts records into c.in and parses frames after each record.
    // It stops when the session needs more bytes, the client is closed or closing, or a frame has
    // dropped TLS (c.tls becomes null).
    while (c.tls && c.fd >= 0 && !c.closeAfterFlush) {
        const bool handshaking = !c.tls->handshakeDone();
        const TlsSession::Result r = handshaking ? c.tls->handshake(&why) : c.tls->read(&c.in, &why);
        // Output is flushed after every step, so handshake replies and any alert OpenSSL produced
        // are queued before the result is acted on.
        flushTlsOutput(c);
        switch (r) {
            case TlsSession::Result::kOk:
                if (!handshaking) consumeInput(c);
                continue;
            case TlsSession::Result::kWant: return;
            case TlsSession::Result::kClosed: closeClient(c, false); return;
            case TlsSession::Result::kFailed: fail(handshaking ? "TLS handshake failed" : "TLS failure"); return;
        }
    }
    // The client dropped TLS inside consumeInput: what OpenSSL had not consumed is plain input.
    if (!c.tls && !c.plainBacklog.empty() && c.fd >= 0) {
        c.in.insert(c.in.end(), c.plainBacklog.begin(), c.plainBacklog.end());
        c.plainBacklog.clear();
        consumeInput(c);
    }
}

void NetLoop::consumeInput(Client& c) {
    // pos counts the bytes consumed; they are erased once at the end, so many frames in one buffer
    // cost a single erase.
    std::size_t pos = 0;
    while (c.fd >= 0 && !c.closeAfterFlush) {
        const std::size_t avail = c.in.size() - pos;
        const std::uint8_t* p = c.in.data() + pos;
        if (c.phase == Client::Phase::kOpening) {
            if (avail < static_cast<std::size_t>(qen::kHandshakeSize)) break;
            if (qen::readBE32(p) != qen::kHandshakeMagic) {
                std::fprintf(stderr, "zarnsim: client %llu: bad opening word, closing\n",
                             static_cast<unsigned long long>(c.id));
                closeClient(c, false);
                break;
            }
            pos += qen::kHandshakeSize;
            std::uint8_t answer[qen::kHandshakeSize];
            qen::writeBE32(answer, 0);
            qen::writeBE32(answer + 4, static_cast<std::uint32_t>(opening_.protocolVersion));
            qen::writeBE32(answer + 8, static_cast<std::uint32_t>(opening_.value));
            // A shortAnswer in [0, handshake size) sends only that many leading bytes of the
            // answer and then closes after the flush: 4 sends just the zero word. A negative value
            // sends the full answer.
            if (opening_.shortAnswer >= 0 && opening_.shortAnswer < qen::kHandshakeSize) {
                send(c, answer, static_cast<std::size_t>(opening_.shortAnswer));
                closeClient(c, true);
                break;
            }
            send(c, answer, sizeof answer);
            c.phase = Client::Phase::kConfirming;
        } else if (c.phase == Client::Phase::kConfirming) {
            if (avail < static_cast<std::size_t>(qen::kHandshakeSize)) break;
            // The expected confirmation is value * 2 / 3, computed in 64 bits so a large value
            // does not overflow, and truncated: value 300 expects 200, value 10 expects 6.
            const std::int32_t expect = static_cast<std::int32_t>(
                static_cast<std::int64_t>(opening_.value) * 2 / 3);
            // The first word (zero means SSL mode) and the client's version are recorded before
            // the answer is checked.
            c.sslMode = qen::readBE32(p) == 0;
            c.clientVersion = static_cast<std::int32_t>(qen::readBE32(p + 4));
            if (static_cast<std::int32_t>(qen::readBE32(p + 8)) != expect) {
                std::fprintf(stderr, "zarnsim: client %llu: wrong handshake answer, closing\n",
                             static_cast<unsigned long long>(c.id));
                closeClient(c, false);
                break;
            }
            pos += qen::kHandshakeSize;
            c.phase = Client::Phase::kFrames;
            // The handler learns of the client only after the confirmation. Frames that arrived in
            // the same read are parsed in this same pass.
            handler_.onOpened(*this, c);
        } else {
            constexpr auto kHeader = static_cast<std::uint32_t>(qen::kFrameHeaderSize);
            if (avail < kHeader) break;
            // A frame header is a big-endian total length that includes the header, then a magic
            // word; partner links use their own magic and size limit.
            const std::uint32_t len = qen::readBE32(p);
            const std::uint32_t magic = c.peer ? kPairMagic : qen::kFrameMagic;
            const std::uint32_t longest = c.peer ? kMaxPairFrame : kMaxClientFrame;
            // A length below the header size or above the limit closes the client, so a bogus
            // length cannot make it wait forever for a frame that never comes.
            if (qen::readBE32(p + 4) != magic || len < kHeader || len > longest) {
                std::fprintf(stderr, "zarnsim: %s %llu: malformed frame header (length %u), closing\n",
                             c.peer ? "partner link" : "client", static_cast<unsigned long long>(c.id), len);
                closeClient(c, false);
                break;
            }
            // An incomplete frame waits for more bytes; nothing is consumed.
            if (avail < len) break;
            pos += len;
            const bool wasTls = c.tls != nullptr;
            if (len > kHeader) handler_.onFrame(*this, c, p, len);  // a bare header is a ping
            // If the handler dropped TLS, any bytes still in c.in were decrypted after the switch
            // frame, which breaks the rule that the switch frame is the client's last encrypted
            // one.
            if (wasTls && !c.tls && pos < c.in.size()) {
                // The switch frame must be the last one the client encrypts.
                std::fprintf(stderr, "zarnsim: client %llu: encrypted bytes after the switch to plain TCP, closing\n",
                             static_cast<unsigned long long>(c.id));
                closeClient(c, false);
                break;
            }
        }
    }
    if (pos > 0) c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
}

void NetLoop::writeClient(Client& c) {
    while (queuedBytes(c) > 0) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on this send.
        ssize_t n = ::send(c.fd, c.out.data() + c.outPos, queuedBytes(c), MSG_NOSIGNAL);
        if (n > 0) {
            c.outPos += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closeClient(c, false);
        return;
    }
    // Once everything is sent the buffer is reset, and a pending close-after-flush happens now.
    if (queuedBytes(c) == 0) {
        c.out.clear();
        c.outPos = 0;
        if (c.closeAfterFlush) closeClient(c, false);
    } else if (c.outPos > (1u << 20)) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outPos));
        c.outPos = 0;
    }
}

// The client is removed from clients_ before onClosed, so inside the handler find(id) already
// returns null and the client shows fd -1.
void NetLoop::dropClient(std::uint64_t id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    std::unique_ptr<Client> c = std::move(it->second);
    clients_.erase(it);
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    handler_.onClosed(*this, *c);
}

}  // namespace zarnsim
