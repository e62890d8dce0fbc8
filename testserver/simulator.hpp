// zarnsim::Simulator: the server side of the protocol on 127.0.0.1, for in-process tests and the
// zarnsim program. Logs clients in, keeps their sessions and consumers, delivers monitor events
// to matching started consumers (topic wildcards, compiled selectors), publishes the server's own
// connection and consumer events, and offers the scripted faults tests need. It can serve TLS and
// agree to authentication-only TLS, after which a client's frames travel in plain TCP; it records
// per client how its frames arrived. Two simulators can form a fault-tolerant pair: the active
// one replicates its clients' state to the standby over a link of their own (pairlink.hpp), keeps
// a client that went away without destroying its connection as a detached connection, and lets a
// client resume it by its connection id; the standby takes over when the link breaks.
// Queues hold messages sent to them (enqueue) until a consumer of the queue acknowledges them;
// what a consumer holds unacknowledged goes back to its queue, and out again marked redelivered,
// on a recover, a rollback, the close of its session or consumer and the loss of its connection.
//
// Threads: all protocol state lives on the event loop's thread (see netloop.hpp). The public
// methods may be called from any thread except that loop thread; they run their work on the loop
// (call()) and return its result. The observation record (counts, received requests) has its own
// lock so that waiters never block the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events.hpp"
#include "netloop.hpp"
#include "pairlink.hpp"
#include "wire.hpp"
#include "selector_eval.hpp"

namespace zarnsim {

struct SimulatorOptions {
    int port = 7222;                 // 0 picks a free port
    std::string name = "zarnsim";    // "server" of every event
    // Accepted users and their passwords; the default is "admin" without password.
    std::vector<std::pair<std::string, std::string>> users{{"admin", ""}};
    std::int32_t protocolVersion = 3;
    std::optional<std::int32_t> pit, shbc, ctms;  // sent in the login reply when set
    double demoRate = 0;             // demo events per second; 0: none
    std::uint64_t demoSeed = 1;
    std::uint64_t flood = 0;         // events per started monitor subscriber; 0: none
    double floodRate = 0;            // flood events per second per client; 0: as fast as it reads
    bool floodClose = false;         // close a flooded client once all of its flood is written
    // Flow control: at most this many deliveries per consumer are unanswered by a flow reply;
    // more wait in the simulator until the client's reply comes. 0: no flow control.
    std::uint32_t flowWindow = 0;
    bool log = true;                 // short log lines on standard error
    TlsOptions tls;                  // TLS on the port from the first byte when tls.certFile is set
    // Agree when a TLS client asks for authentication-only TLS ("cau"): the login reply says
    // "sau" true, and _SSL_RESET_TO_TCP_ then drops that client to plain TCP.
    bool tlsAuthOnly = false;
    // Fault-tolerant pair. ftPort: where the partner's replication link is accepted (0 picks a
    // free port; -1 not in a pair). ftPeerPort: the partner's ftPort, dialled at start (0: none);
    // it implies a pair, on a free ftPort when ftPort is -1.
    int ftPort = -1;
    int ftPeerPort = 0;
};

// A pair member's role. Outside a pair a simulator is always active.
enum class Role { kActive, kStandby };
const char* roleName(Role role);

// An error reply: "err", and "desc" / "cause" when not empty.
struct ErrorReply {
    std::int32_t err = 1;
    std::string desc;
    std::string cause;
};

// What to do with the next request of one type.
struct ScriptedAction {
    enum class Kind { kError, kNoReply, kClose } kind = Kind::kError;
    ErrorReply error;
};

// A request as received, for assertions. The password ("pass") is kept only as hidden.
struct RecordedRequest {
    std::uint64_t client = 0;
    int type = 0;
    std::int32_t requestId = 0;
    Fields fields;
    bool overTls = false;  // the frame arrived encrypted
};
// One line: "request CLIENT TYPENAME rid=N name:type=value ...".
std::string formatRequest(const RecordedRequest& request);

struct FlowResult {
    int sent = 0;      // clients the request went to
    int answered = 0;  // of those, clients that sent the 9-byte flow response back in time
};

// How one client's frames arrived (pings excluded), kept after it has gone.
struct ClientTransport {
    std::uint64_t client = 0;
    bool acceptedTls = false;       // it came in over TLS
    bool droppedTls = false;        // and switched to plain TCP afterwards
    std::uint64_t tlsFrames = 0;    // frames received encrypted
    std::uint64_t plainFrames = 0;  // frames received in plain TCP
};
// One line: "transport CLIENT tls|plain|tls-then-plain tls-frames=N plain-frames=M".
std::string formatTransport(const ClientTransport& transport);

// An acknowledgement, commit, rollback or recover as received, decoded for assertions.
struct AckRecord {
    std::uint64_t client = 0;
    int type = 0;  // _CONFIRM_, _COMMIT_SESSION_, _ROLLBACK_SESSION_, _RECOVER_SESSION_ or _RECOVER_MSG_
    std::int32_t requestId = 0;
    std::int64_t sessionId = 0;  // "sessid"
    bool hasSeqs = false;        // "seqs" was present
    std::vector<std::pair<std::int64_t, std::int64_t>> seqs;  // (consumer id, sequence number)
    bool hasDelivered = false;                                // "ds" was present
    std::vector<std::int64_t> delivered;                      // "ds": sequence numbers
    std::optional<std::int64_t> flowConsumer;                 // "consid" (a flow reply carried along)
    std::optional<std::int64_t> flowCount;                    // "fcc"
    std::optional<std::int64_t> seqno;                        // "seqno" of _RECOVER_MSG_
};
// True for the request types an AckRecord describes.
bool isAckType(int type);
// Decodes a recorded request of such a type; false (and *error) when "seqs" or "ds" do not parse.
bool toAckRecord(const RecordedRequest& request, AckRecord* out, std::string* error);
// One line: "ack CLIENT TYPENAME rid=N sessid=S [seqs=C:Q,C:Q] [ds=Q,Q] [consid=C fcc=N] [seqno=Q]".
std::string formatAck(const AckRecord& ack);

// What a queue holds: messages waiting for a consumer, and messages delivered and not yet
// acknowledged.
struct QueueDepth {
    int ready = 0;
    int unacknowledged = 0;
    bool operator==(const QueueDepth&) const = default;
};

struct SimulatorStatus {
    int clients = 0;            // logged-in clients
    int consumers = 0;          // consumers that receive now (started, on a started connection)
    std::uint64_t published = 0;
    std::uint64_t delivered = 0;  // delivery frames queued to clients
};

class Simulator : private FrameHandler {
public:
    explicit Simulator(SimulatorOptions options);
    ~Simulator() override;
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Listens and starts the loop; returns the bound port, or -1 with *error set. In a pair with a
    // partner port it then dials the partner, refusing logins meanwhile: an active partner makes
    // it standby, and start() returns once the partner's snapshot is applied; nobody listening
    // there makes it active; a partner that is standby itself or has a standby already, or that
    // breaks off before its snapshot is through, fails the start.
    int start(std::string* error);
    void stop();
    int port() const { return loop_.port(); }
    const SimulatorOptions& options() const { return options_; }

    // ---- control -------------------------------------------------------------------------------
    // Delivers an event to every matching consumer; returns the number of clients it reached, or
    // -1 with *error set when the event cannot be written.
    int publish(const Event& event, std::string* error);
    // Closes every client at once (no flush). Returns how many.
    int dropClients();
    // Silent: no reading or writing at all (sockets stay open); resume undoes it.
    void setSilent(bool silent);
    // Paused, the demo stream publishes nothing (everything else goes on); it goes on from "now".
    void pauseDemo(bool paused);
    // A frame with a wrong magic to every logged-in client. Returns how many.
    int sendBadMagic();
    // _FLOW_REQUEST_ to every logged-in client; waits up to `timeout` for their flow responses.
    FlowResult sendFlowRequest(std::chrono::milliseconds timeout);
    // _ASYNC_CLIENT_CMD_ with the fields given, to every logged-in client. Returns how many.
    int sendAsyncCommand(std::optional<std::int16_t> ctrc, std::optional<std::int64_t> svrutc);
    // The next login (only) is refused with this error.
    void refuseNextLogin(ErrorReply error);
    // The next request of `type` (only) meets `action`.
    void scriptNext(int type, ScriptedAction action);
    // Standby: every login is refused with "err" 1.
    void setStandby(bool standby);
    // Answer the opening with only `bytes` bytes and close (-1: answer in full).
    void setShortOpening(int bytes);

    // ---- queues ----------------------------------------------------------------------------------
    // Puts a message on the queue named message.topic (message.queue is implied) and delivers
    // whatever can go out. Returns the queue's depth afterwards (ready plus unacknowledged), or
    // -1 with *error set when the message cannot be written. On a standby: -1.
    int enqueue(Event message, std::string* error);
    // Every queue that has held a message, by name.
    std::map<std::string, QueueDepth> queues() const;
    // Wait until the queue's depth is exactly `depth`; false on time-out.
    bool waitForQueue(const std::string& queue, QueueDepth depth, std::chrono::milliseconds timeout) const;

    // ---- fault-tolerant pair ---------------------------------------------------------------------
    // The bound replication port; -1 outside a pair.
    int ftPort() const { return loop_.peerPort(); }
    Role role() const;
    // A partner link has said hello (whether or not its snapshot is through).
    bool peerConnected() const;
    bool waitForRole(Role role, std::chrono::milliseconds timeout) const;
    // Wait until a partner is linked and the standby of the two holds the active's whole state.
    bool waitForPeer(std::chrono::milliseconds timeout) const;
    // On the active with a synced partner: the partner becomes active, this one standby, and every
    // client socket is closed at once (their connections stay, detached, for resumption). False
    // with the reason in *why otherwise.
    bool failover(std::string* why = nullptr);
    // The next login that carries "conid" (only) is refused with this error.
    void refuseNextResume(ErrorReply error);

    // ---- observation -----------------------------------------------------------------------------
    // Requests received since the last clear, oldest first (the most recent 100000 at most).
    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    SimulatorStatus status() const;
    // Per client, oldest first (the most recent 1000 clients).
    std::vector<ClientTransport> transports() const;
    // Wait until exactly `n` clients are logged in / `n` consumers receive; false on time-out.
    bool waitForClients(int n, std::chrono::milliseconds timeout) const;
    bool waitForConsumers(int n, std::chrono::milliseconds timeout) const;
    // Wait until at least `n` requests of `type` have been received since the last clear.
    bool waitForRequests(int type, int n, std::chrono::milliseconds timeout) const;
    // The recorded requests that acknowledge, commit, roll back or recover, decoded, oldest
    // first (the record of requests(), so clearRequests() forgets them too).
    std::vector<AckRecord> acknowledgements() const;

private:
    struct Consumer {
        std::int64_t id = 0;
        std::int64_t sessionId = 0;
        std::string dest;
        bool topic = true;
        std::vector<std::string> pattern;  // dest split at the dots
        bool hasSelector = false;
        CompiledSelector selector;
        std::string selectorText;
        std::string selectorBytes;  // the compiled form as received, for the partner
        bool started = false;
        bool delay = false;    // created waiting for _START_CONSUMER_
        bool monitor = false;  // on a "$sys.monitor." topic
        // Flow control: deliveries not yet answered by a flow reply, and sent since the last one
        // that asked for a reply.
        std::uint32_t inFlight = 0;
        std::uint32_t sinceAsk = 0;
        // Queue consumers: as the client reported them when it last resumed.
        bool activated = false;
        bool receiving = false;
        std::int32_t receiveId = 0;
    };
    struct ClientState {
        bool loggedIn = false;
        bool authOnly = false;  // agreed to drop TLS after the login
        bool started = false;
        ConnInfo conn;
        std::int64_t loginTime = 0;
        std::set<std::int64_t> sessions;
        std::map<std::int64_t, Consumer> consumers;
        std::int64_t sequence = 0;
        // Pair only.
        std::string clientId;                 // "clid" of the login
        bool destroyed = false;               // sent _DESTROY_CONNECTION_: forgotten, not detached
        std::int64_t replicatedSequence = 0;  // the sequence number the partner last heard of
        std::uint64_t detachedOrder = 0;      // detached connections go oldest first
        std::string txok;                     // as the client sent it when it last resumed
        std::vector<std::pair<std::string, std::string>> tempDests;  // likewise ("tmpq0", name)
        // Flood in progress: events still to send, the next one's index, and the matching
        // consumer ids per flood event (recomputed when `consumersChanged`).
        std::uint64_t floodLeft = 0;
        std::uint64_t floodNext = 0;
        std::chrono::steady_clock::time_point floodStart;  // paces a flood with a rate
        bool floodDone = false;
        bool consumersChanged = true;
        std::vector<std::vector<std::int64_t>> floodTargets;
        // Acknowledge mode of each session ("ac"; 0 when transacted). Not replicated: a session
        // resumed on the partner counts as one that acknowledges.
        std::map<std::int64_t, std::int32_t> sessionModes;
        // Deliveries held back by flow control, oldest first: once one waits, every later one of
        // the connection waits behind it.
        struct Held {
            Bytes frame;
            std::int64_t sessionId = 0;
            std::vector<std::int64_t> ids;
        };
        std::deque<Held> held;
        bool heldLogged = false;
    };
    struct Prepared {
        Event event;
        Bytes frame;
    };
    // A message of a queue. Delivered, it stays here, with its consumer, until acknowledged; given
    // back it keeps the connection and sequence number, so that the same connection gets it again
    // under the same number (how a client tells a redelivery across a switch-over).
    struct QueuedMessage {
        std::int64_t serial = 0;
        Bytes frame;                    // without session number, consumer list or sequence
        std::uint32_t deliveries = 0;   // how often it went out
        std::int64_t connid = 0;        // the connection it last went to
        std::int64_t consumer = 0;      // holding it unacknowledged; 0: ready
        std::int64_t sequence = 0;      // the sequence number it went out under
    };

    // FrameHandler (loop thread):
    void onOpened(NetLoop& loop, Client& client) override;
    void onFrame(NetLoop& loop, Client& client, const std::uint8_t* frame, std::size_t size) override;
    void onClosed(NetLoop& loop, Client& client) override;
    int onIdle(NetLoop& loop) override;
    void onWritable(NetLoop& loop) override;

    // Loop thread only:
    void handleRequest(Client& client, ClientState& st, Request& request);
    void handleLogin(Client& client, ClientState& st, const Request& request);
    void handleResume(Client& client, ClientState& st, const Request& request, std::int64_t connid);
    Fields loginReply(const Client& client, ClientState& st, const Request& request) const;
    void handleInitConsumer(Client& client, ClientState& st, const Request& request);
    void handleResetToTcp(Client& client, ClientState& st, const Request& request);
    void countFrame(const Client& client);
    void removeConsumer(Client& client, ClientState& st, std::int64_t id);
    void replyOk(Client& client, std::int32_t requestId, const Fields& fields = {});
    void replyError(Client& client, std::int32_t requestId, const ErrorReply& error);
    int publishPrepared(const Prepared& event);
    void matchingConsumers(const ClientState& st, const Event& event, std::vector<std::int64_t>* ids,
                           std::int64_t* sessionId) const;
    void publishServerEvent(const std::string& topic, Fields props);
    void publishGoneEvents(const ClientState& st);
    Fields consumerEventProps(const ClientState& st, const Consumer& c) const;
    // Flow control. mayDeliver: nothing waits and every consumer named has credit for one more.
    // appendCounted: the delivery with its sequence number, counted against the consumers'
    // credit, asking for a reply every half window. hold: a copy kept until credit returns.
    bool mayDeliver(const ClientState& st, const std::int64_t* ids, std::size_t count) const;
    void appendCounted(Bytes& out, ClientState& st, const Bytes& frame, std::int64_t sessionId,
                       const std::int64_t* ids, std::size_t count, std::int64_t sequence = 0,
                       std::uint8_t redelivery = 0);
    void hold(ClientState& st, const Bytes& frame, std::int64_t sessionId, const std::int64_t* ids,
              std::size_t count);
    // A flow reply from the client: its credit back, then whatever waited for it.
    void handleFlowReply(Client& client, ClientState& st, const Request& request);
    void sendHeld(Client& client, ClientState& st);
    void maybeStartFlood(Client& client, ClientState& st);
    void refillFlood(Client& client, ClientState& st);
    void refreshObserved();
    void record(const Client& client, const Request& request);
    // Queues (loop thread). pumpQueues: every ready message that has a consumer with credit goes
    // out. settle: the acknowledged or committed pairs leave their queue. giveBack: the delivered
    // messages `which` selects become ready again (then pumped).
    void handleAcknowledgement(Client& client, ClientState& st, const Request& request);
    void pumpQueues();
    std::size_t settle(const ClientState& st, const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);
    template <class Which>
    std::size_t giveBack(Which which);
    std::size_t giveBackSession(const ClientState& st, std::int64_t sessionId);
    void queueChanged(const std::string& name);
    bool acknowledges(const ClientState& st, std::int64_t sessionId) const;
    // Pair (loop thread):
    bool joinPartner(std::string* error);
    void onPeerFrame(Client& link, const std::uint8_t* frame, std::size_t size);
    void applyFromActive(Client& link, PairMessage& m);
    void dropLink(Client& link, const std::string& why);
    void partnerLinkClosed(const Client& link);
    void becomeActive(const char* why);
    void finishJoin(bool ok, const std::string& why);
    void detach(ClientState&& st);
    bool takeConnection(std::int64_t connid, const Client& taker, ClientState* out);
    bool replicating() const;
    void sendToPartner(const Bytes& frame);
    void sendSnapshot();
    void replicateConn(ClientState& st);
    void replicateGone(std::int64_t connid);
    void noteSequence(ClientState& st);
    PairConnection toRecord(const ClientState& st) const;
    static bool fromRecord(PairConnection&& record, ClientState* st, std::string* why);
    void publishPairState();
    void logf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    static std::int64_t nowMs();

    SimulatorOptions options_;
    NetLoop loop_;
    bool started_ = false;

    // Loop thread state.
    std::unordered_map<std::uint64_t, ClientState> states_;
    std::int64_t nextConnid_ = 1;
    std::int64_t nextSessionId_ = 1;
    std::int64_t nextConsumerId_ = 1;
    std::optional<ErrorReply> refuseNext_;
    std::map<int, ScriptedAction> scripted_;
    bool standby_ = false;
    std::set<int> loggedUnknown_;
    std::uint64_t eventCounter_ = 0;
    std::unique_ptr<DemoGenerator> demo_;
    std::chrono::steady_clock::time_point demoStart_;
    std::uint64_t demoSent_ = 0;
    bool demoPaused_ = false;
    std::chrono::steady_clock::time_point nextHeartbeat_;
    std::vector<Prepared> flood_;
    Bytes scratch_;
    // Pair state (loop thread).
    bool inPair_ = false;
    Role role_ = Role::kActive;
    std::uint64_t partner_ = 0;              // the link to the partner (a client id); 0: none
    bool partnerSynced_ = false;             // the standby of the two holds the whole state
    bool awaitingAnswer_ = false;            // we dialled and wait for the partner's answer
    bool joining_ = false;                   // start() waits for our first snapshot
    bool stopping_ = false;                  // stop() is closing everything
    std::set<std::uint64_t> greeting_;       // accepted partner links that owe their hello
    std::map<std::int64_t, ClientState> detached_;  // by connid
    std::uint64_t detachCounter_ = 0;
    std::optional<ErrorReply> refuseResume_;
    // Queues by name (loop thread); nextSerial_ orders arrivals across the pair.
    std::map<std::string, std::deque<QueuedMessage>> queues_;
    std::int64_t nextSerial_ = 1;

    // Observation, shared with waiting threads under obsLock_.
    mutable std::mutex obsLock_;
    mutable std::condition_variable obsCv_;
    SimulatorStatus observed_;
    std::vector<RecordedRequest> requests_;
    std::map<int, int> requestCounts_;
    std::map<std::string, QueueDepth> observedQueues_;
    std::map<std::uint64_t, ClientTransport> transports_;
    int flowAnswers_ = 0;
    Role observedRole_ = Role::kActive;
    bool observedPartner_ = false;
    bool observedSynced_ = false;
    enum class Join { kNone, kPending, kDone, kFailed } join_ = Join::kNone;
    std::string joinError_;
};

// True when `topic` (dot-separated) matches the subscription `pattern`: "*" stands for exactly
// one element, ">" as the last element for one or more remaining elements.
bool topicMatches(const std::vector<std::string>& pattern, const std::string& topic);
std::vector<std::string> splitTopic(const std::string& name);

}  // namespace zarnsim
