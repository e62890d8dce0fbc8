// The simulator's transport: one event-loop thread that accepts clients on 127.0.0.1, runs the
// server side of the 12-byte opening handshake, cuts the byte stream into frames and writes
// queued output in as few system calls as it can (many frames per send). With TLS options the
// port speaks TLS from the first byte; a client may later drop to plain TCP at a frame boundary.
// A second, optional listener takes the partner of a fault-tolerant pair: its link skips the
// opening, carries frames with the replication magic and is never TLS, silenced or counted among
// the clients.
//
// Threads: the loop thread runs every handler callback; other threads reach the loop only
// through post(), which queues a task and wakes the loop. No handler callback may block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "protocol.hpp"
#include "tlsserver.hpp"

namespace zarnsim {

// Largest frame a client may send; a larger announced length closes that client.
inline constexpr std::uint32_t kMaxClientFrame = 16u * 1024u * 1024u;

struct HandshakeOptions {
    std::int32_t protocolVersion = 3;
    std::int32_t value = 30000;  // V: the client must answer V*2/3
    // Test faults: answer with only this many bytes (0..11) and close; -1 answers in full.
    int shortAnswer = -1;
};

class NetLoop;

// One accepted client. Owned by the loop; handlers see it only during a callback.
struct Client {
    std::uint64_t id = 0;
    int fd = -1;
    enum class Phase { kOpening, kConfirming, kFrames } phase = Phase::kOpening;
    std::vector<std::uint8_t> in;   // received, not yet consumed
    std::vector<std::uint8_t> out;  // queued for sending, from outPos on
    std::size_t outPos = 0;
    bool closeAfterFlush = false;
    // Ends the stream once the output is written: a FIN after the last byte, then input is
    // discarded until the client closes (closing earlier with unread input would reset the
    // connection and drop what the client has not read yet).
    bool finishAfterFlush = false;
    bool finSent = false;
    bool sslMode = false;  // first word of the client's second opening triple was 0
    std::int32_t clientVersion = 0;
    std::shared_ptr<void> state;  // the protocol handler's per-client record
    // The TLS session while the client's bytes are encrypted; null on a plain port and after the
    // client dropped to plain TCP.
    std::unique_ptr<TlsSession> tls;
    bool acceptedTls = false;  // came in on a TLS port (stays true after a drop to plain)
    bool peer = false;         // a pair partner's replication link, not a protocol client
    // Socket bytes that followed the frame which dropped TLS: plain input still to be parsed.
    std::vector<std::uint8_t> plainBacklog;
    bool overTls() const { return tls != nullptr; }
};

class FrameHandler {
public:
    virtual ~FrameHandler() = default;
    // The opening handshake finished; frames follow. For a partner's link (client.peer): it was
    // accepted or adopted.
    virtual void onOpened(NetLoop& loop, Client& client) = 0;
    // One whole frame, header included (length and magic already checked).
    virtual void onFrame(NetLoop& loop, Client& client, const std::uint8_t* frame, std::size_t size) = 0;
    // The client is gone (closed by either side). Called once per opened or opening client.
    virtual void onClosed(NetLoop& loop, Client& client) = 0;
    // Called on every loop turn; returns the milliseconds until it wants to run again (-1: no wish).
    virtual int onIdle(NetLoop& /*loop*/) { return -1; }
    // Called after output drained below the low-water mark for some client (flood pacing).
    virtual void onWritable(NetLoop& /*loop*/) {}
};

// Connects to 127.0.0.1:port, blocking for at most `timeout`. Returns the socket, or -1 with
// *refused set when nobody listens there, or -1 with a reason in *error otherwise.
int connectLoopback(int port, std::chrono::milliseconds timeout, bool* refused, std::string* error);

class NetLoop {
public:
    // With `tls` enabled every accepted client speaks TLS from its first byte.
    NetLoop(FrameHandler& handler, HandshakeOptions opening, TlsOptions tls = {});
    ~NetLoop();
    NetLoop(const NetLoop&) = delete;
    NetLoop& operator=(const NetLoop&) = delete;

    // Binds 127.0.0.1:port (0 picks a free port), loads the TLS files when TLS is on, and starts
    // the loop thread. Returns the bound port, or -1 with a reason in *error.
    int start(int port, std::string* error);
    // Binds 127.0.0.1:port (0 picks a free port) for pair partners; call before start(). Returns
    // the bound port, or -1 with a reason in *error.
    int listenPeers(int port, std::string* error);
    // Stops the loop, closes every client and joins the thread. Idempotent.
    void stop();
    int port() const { return port_; }
    int peerPort() const { return peerPort_; }

    // Runs task on the loop thread (asynchronously). Safe from any thread.
    void post(std::function<void()> task);
    // Runs task on the loop thread and waits for it. Must not be called from the loop thread.
    void call(const std::function<void()>& task);

    // Loop thread only:
    void send(Client& client, const std::uint8_t* bytes, std::size_t size);
    void send(Client& client, const std::vector<std::uint8_t>& bytes) { send(client, bytes.data(), bytes.size()); }
    void closeClient(Client& client, bool afterFlush);
    // Drops the client's TLS without a close notification: output queued so far stays encrypted,
    // everything sent and received after the current frame is plain TCP. Call from onFrame only;
    // decrypted bytes behind that frame break the switch and close the client.
    void dropTls(Client& client);
    bool tlsEnabled() const { return tlsOptions_.enabled(); }
    // Takes a connected socket to a partner as a peer link and reports it with onOpened.
    Client& adoptPeer(int fd);
    // Writes what is queued for the client now, as far as the socket takes it.
    void flush(Client& client);
    Client* find(std::uint64_t id);
    // Protocol clients past the opening; partner links are not among them.
    template <typename F>
    void forEachClient(F&& f) {
        for (auto& [id, c] : clients_)
            if (c->phase == Client::Phase::kFrames && !c->peer) f(*c);
    }
    std::size_t queuedBytes(const Client& c) const { return c.out.size() - c.outPos; }
    // While silent the loop neither reads nor writes any client (sockets stay open).
    void setSilent(bool silent) { silent_ = silent; }
    bool silent() const { return silent_; }
    HandshakeOptions& opening() { return opening_; }

private:
    void run();
    void acceptAll(int listenFd, bool peers);
    void readClient(Client& c);
    void writeClient(Client& c);
    void consumeInput(Client& c);
    void pumpTls(Client& c);
    void flushTlsOutput(Client& c);
    void appendRaw(Client& c, const std::uint8_t* bytes, std::size_t size);
    void dropClient(std::uint64_t id);
    void wake();

    FrameHandler& handler_;
    HandshakeOptions opening_;
    TlsOptions tlsOptions_;
    std::unique_ptr<TlsServerContext> tlsContext_;
    std::vector<std::uint8_t> rawIn_;   // one turn's socket bytes of one client
    std::vector<std::uint8_t> tlsOut_;  // ciphertext on its way to a client's output
    int listenFd_ = -1;
    int peerListenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = -1;
    int peerPort_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    bool silent_ = false;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, std::unique_ptr<Client>> clients_;
    std::mutex tasksLock_;
    std::vector<std::function<void()>> tasks_;
};

}  // namespace zarnsim
