// A scripted message server on 127.0.0.1 for the link, connection and session tests: the peer the
// client library talks to, built only on the simulator's transport and wire helpers and the codec
// (never on the client's link, connection or session code).
//
// It accepts any number of clients and runs the server side of the opening handshake (the
// answer and its faults are the start() argument), records every frame a client sends and every
// request those frames decode to, and answers requests:
//   - a frame script, when set, sees every frame first and may answer it with any bytes (raw
//     replies, several frames, a ping before the reply, an echo);
//   - a request of a type with a request script gets that script's answer (OK with fields,
//     error, none);
//   - any other request with a request id is answered by default, unless the server was made
//     with `Unscripted::kIgnore`: the login with a version and a connection id, a session with a
//     fresh session id, a consumer with a fresh consumer id, everything else with a bare OK.
// The test side can also write bytes to every client, close or drop them, and make the server
// silent (no reading, no writing; sockets stay open).
//
// Threads: the simulator's loop thread runs the scripts, records and answers; tests call the
// public methods from any other thread (never from a script). What was seen is kept under one
// lock; every wait on it is bounded by zarntest::waitBound(). For each frame the scripts run
// first (without the lock, so they may call seen(), which does not show that frame yet), then the
// frame is recorded and waiters woken, then the answers are written: a test that waits for a
// request knows its script has finished, and one that got a reply finds its request recorded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netloop.hpp"
#include "wire.hpp"  // the simulator's wire vocabulary: Fields, Value, Request, the frame writers
#include "timeouts.hpp"

namespace zarntest {

using zarnsim::Bytes;
using zarnsim::Field;
using zarnsim::Fields;
using zarnsim::Request;
using zarnsim::Value;

// How the server answers one request.
struct Answer {
    enum class Kind { kOk, kError, kNone } kind = Kind::kOk;
    Fields fields;         // of the OK reply (none gives the bare 13-byte reply); after "desc" in an error
    std::int32_t err = 1;  // "err" of the error reply
    std::string desc;      // its "desc"

    static Answer ok(Fields f = {}) { return Answer{Kind::kOk, std::move(f), 0, {}}; }
    static Answer error(std::int32_t code, std::string text, Fields more = {}) {
        return Answer{Kind::kError, std::move(more), code, std::move(text)};
    }
    static Answer none() { return Answer{Kind::kNone, {}, 0, {}}; }
};

// One completed opening handshake.
struct Opening {
    std::uint64_t client = 0;
    bool sslMode = true;             // the client's first answer word was 0
    std::int32_t clientVersion = 0;  // its second answer word
};

// Everything the server has seen, in arrival order.
struct Seen {
    std::vector<Opening> openings;
    int closed = 0;                 // clients gone, either side closing
    std::vector<Bytes> frames;      // every frame a client sent except pings, header included
    std::vector<Request> requests;  // the frames that decode as requests (not flow responses)

    std::size_t count(int type) const;
    bool hasFrame(const Bytes& frame) const;
};

class ScriptedServer : private zarnsim::FrameHandler {
public:
    // What happens to a request for which no script is set.
    enum class Unscripted { kAnswer, kIgnore };

    struct Options {
        Unscripted unscripted = Unscripted::kAnswer;
        // Ids the default answers hand out; sessions and consumers count up from theirs.
        std::int64_t connectionId = 77;
        std::int64_t firstSessionId = 100;
        std::int64_t firstConsumerId = 500;
    };

    // Sees the `index`th frame (0 first, pings not counted), header included; the bytes it
    // returns (none: nothing) are written back to that client.
    using FrameScript = std::function<Bytes(const Bytes& frame, std::size_t index)>;
    using RequestScript = std::function<Answer(const Request&)>;
    enum class AfterSend { kStayOpen, kCloseAfterFlush };

    explicit ScriptedServer(Options options);
    ScriptedServer() : ScriptedServer(Options{}) {}
    ~ScriptedServer() override;
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Listens on a free port of 127.0.0.1 and starts the loop; returns the port, or -1 with the
    // reason in error(). Once only.
    int start(zarnsim::HandshakeOptions opening = {});
    // Closes every client and ends the loop. Idempotent; the destructor calls it.
    void stop();
    int port() const;
    const std::string& error() const { return error_; }

    // ---- script (any time; takes effect from the next frame) ----------------------------------
    void onEveryFrame(FrameScript script);
    // The answer to every later request of `type` (until set again).
    void script(int type, RequestScript answer);
    // The reply fields of the default login answer: version, major, minor, update and "conid".
    Fields loginFields() const;

    // ---- acting on the clients (not from a script) ---------------------------------------------
    // Queues `bytes` to every client past the opening; returns once they are queued.
    void sendToClients(const Bytes& bytes, AfterSend then = AfterSend::kStayOpen);
    // Closes every client at once, without writing what is queued.
    void dropClients();
    void setSilent(bool silent);

    // ---- observation ------------------------------------------------------------------------
    Seen seen() const;
    std::vector<Request> received(int type) const;
    // Waits until at least `n` requests of `type` were received; false at the bound.
    bool waitFor(int type, std::size_t n) const;
    // Waits until `done(seen)` holds, evaluated under the lock; false at the bound.
    template <class Done>
    bool waitUntil(Done done) const {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, waitBound(), [&] { return done(static_cast<const Seen&>(seen_)); });
    }

private:
    void onOpened(zarnsim::NetLoop& loop, zarnsim::Client& client) override;
    void onFrame(zarnsim::NetLoop& loop, zarnsim::Client& client, const std::uint8_t* frame,
                 std::size_t size) override;
    void onClosed(zarnsim::NetLoop& loop, zarnsim::Client& client) override;
    // Loop thread only.
    Answer defaultAnswer(const Request& request);
    // Runs `task` on the loop thread and waits for it; nothing when the loop is not running.
    void onLoop(const std::function<void()>& task);

    const Options options_;
    std::unique_ptr<zarnsim::NetLoop> loop_;
    std::string error_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    Seen seen_;                                // guarded by lock_
    FrameScript frameScript_;                  // guarded by lock_
    std::map<int, RequestScript> scripts_;     // guarded by lock_

    std::int64_t nextSession_;   // loop thread only
    std::int64_t nextConsumer_;  // loop thread only
};

}  // namespace zarntest
