// The simulator's protocol engine: one ClientState per opened client, kept on the event loop's
// thread; requests are decoded with the codec, answered, and turned into the server's own monitor
// events. Deliveries are written once per client and event, listing every matching consumer.
// In a fault-tolerant pair the same thread also runs the replication link: the active member
// sends every change of a connection's state to its partner before it answers the client, so a
// client that has seen a reply finds that state on the standby.
//
// Threads: the FrameHandler callbacks and everything they call run on the loop thread. Public
// methods hop onto it with NetLoop::call(). obsLock_ guards the observation record only.
#include "simulator.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sd_ssl.hpp"

namespace zarnsim {
namespace {

// A flood refills a client's output up to this much; it never holds more in memory.
constexpr std::size_t kFloodHighWater = 256 * 1024;
// Deliveries a connection may have waiting for flow credit; beyond it the oldest are dropped.
constexpr std::size_t kMaxHeld = 100000;
// Demo events published in one loop turn at most, so a high rate cannot starve the sockets.
constexpr std::uint64_t kDemoBurst = 1000;
// Longest password accepted in a login (a mangled one is at most 4104 bytes).
constexpr std::size_t kMaxPassword = 4200;
// Sent as the "version" field of every login reply, next to the numeric major, minor and update
// fields.
constexpr const char* kVersionText = "10.1.0";
// A topic consumer whose destination begins with this prefix is a monitor consumer. A started
// monitor consumer is what sets off a flood.
constexpr const char* kMonitorPrefix = "$sys.monitor.";
// Requests kept for inspection; the oldest tenth goes when a chatty client reaches the limit.
constexpr std::size_t kMaxRecorded = 100000;
// Clients whose transport record is kept; the oldest goes first.
constexpr std::size_t kMaxTransports = 1000;
// Detached connections kept for resumption; the one detached longest ago goes first.
constexpr std::size_t kMaxDetached = 1000;
// The partner hears a connection's delivery sequence number every this many deliveries, and a
// member that takes over continues this far above the last one it heard, so it never repeats a
// number the old active may have sent.
constexpr std::int64_t kSequenceStride = 64;
// The "ac" of a session whose client acknowledges nothing: a queue message is consumed as it goes out.
constexpr std::int32_t kNoAcknowledgeMode = 22;
// How long start() waits for a partner to answer and send its snapshot.
constexpr std::chrono::milliseconds kJoinTimeout{30000};

// Any integral field type, bool and wchar included, gives its integer. An absent field, or one of
// another type such as the string "5", gives otherwise.
std::int64_t intField(const Fields& fields, std::string_view name, std::int64_t otherwise) {
    const Value* v = findField(fields, name);
    if (v == nullptr) return otherwise;
    switch (v->type) {
        case Value::Type::kBool:
        case Value::Type::kByte:
        case Value::Type::kWchar:
        case Value::Type::kShort:
        case Value::Type::kInt:
        case Value::Type::kLong: return v->integer;
        default: return otherwise;
    }
}

// Only a kBool field counts, so an integer field holding 1 still yields otherwise.
bool boolField(const Fields& fields, std::string_view name, bool otherwise) {
    const Value* v = findField(fields, name);
    return v != nullptr && v->type == Value::Type::kBool ? v->integer != 0 : otherwise;
}

// Only a kString field counts, and its text is copied out.
std::string stringField(const Fields& fields, std::string_view name, std::string otherwise) {
    const Value* v = findField(fields, name);
    return v != nullptr && v->type == Value::Type::kString ? v->text : otherwise;
}

// "tmpq0", "tmpt12": a resuming client's temporary queue or topic.
bool isTempDestField(std::string_view name) {
    // Needs at least one digit after the four-letter prefix: "tmpq" and "tmpqx" are refused, while
    // "tmpt12" is accepted.
    if (name.size() < 5 || (name.substr(0, 4) != "tmpq" && name.substr(0, 4) != "tmpt")) return false;
    return std::all_of(name.begin() + 4, name.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

// Every dot splits, and empty segments are kept: "a..b" gives "a", "" and "b", and an empty name
// gives one empty segment.
std::vector<std::string> splitTopic(const std::string& name) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = name.find('.', from);
        out.push_back(name.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    return out;
}

namespace {

// A "*" element matches any single segment. A ">" matches only as the last element, and then needs
// one or more segments left: "a.>" matches "a.b.c" but not "a". Otherwise the lengths must agree.
bool matchesSplit(const std::vector<std::string>& pattern, const std::vector<std::string>& topic) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == ">" && i + 1 == pattern.size()) return topic.size() > i;
        if (i >= topic.size()) return false;
        if (pattern[i] != "*" && pattern[i] != topic[i]) return false;
    }
    return pattern.size() == topic.size();
}

}  // namespace

// Splits the topic on every call; the delivery paths split once per event and call matchesSplit
// directly.
bool topicMatches(const std::vector<std::string>& pattern, const std::string& topic) {
    return matchesSplit(pattern, splitTopic(topic));
}

// An unknown type code is printed as its number.
std::string formatRequest(const RecordedRequest& request) {
    const char* name = qen::msgTypeName(request.type);
    // Appended piece by piece: GCC 12 at -O3 misreads the chain of operator+ as an overlapping copy.
    std::string out = "request ";
    out += std::to_string(request.client);
    out += ' ';
    out += name != nullptr ? std::string(name) : std::to_string(request.type);
    out += " rid=";
    out += std::to_string(request.requestId);
    for (const Field& f : request.fields) {
        out += ' ';
        out += formatField(f);
    }
    return out;
}

const char* roleName(Role role) { return role == Role::kActive ? "active" : "standby"; }

std::string formatTransport(const ClientTransport& t) {
    std::string out = "transport ";
    out += std::to_string(t.client);
    // "tls-then-plain" takes precedence over "tls", since a client that dropped TLS was also
    // accepted over it.
    out += t.droppedTls ? " tls-then-plain" : t.acceptedTls ? " tls" : " plain";
    out += " tls-frames=";
    out += std::to_string(t.tlsFrames);
    out += " plain-frames=";
    out += std::to_string(t.plainFrames);
    return out;
}

// The same five types that handleRequest passes to handleAcknowledgement.
bool isAckType(int type) {
    switch (static_cast<MsgType>(type)) {
        case MsgType::kConfirm:
        case MsgType::kCommitSession:
        case MsgType::kRollbackSession:
        case MsgType::kRecoverSession:
        case MsgType::kRecoverMsg: return true;
        default: return false;
    }
}

bool toAckRecord(const RecordedRequest& request, AckRecord* out, std::string* error) {
    // Filled as it is read: a record that fails keeps what came before the fault.
    *out = AckRecord{};
    AckRecord& a = *out;
    a.client = request.client;
    a.type = request.type;
    a.requestId = request.requestId;
    a.sessionId = intField(request.fields, "sessid", 0);
    // A "seqs" or "ds" field of a type other than bytes is ignored. A malformed one fails after
    // its has-flag is already set.
    if (const Value* v = findField(request.fields, "seqs"); v != nullptr && v->type == Value::Type::kBytes) {
        a.hasSeqs = true;
        if (!parseSeqPairs(v->text, &a.seqs, error)) return false;
    }
    if (const Value* v = findField(request.fields, "ds"); v != nullptr && v->type == Value::Type::kBytes) {
        a.hasDelivered = true;
        if (!parseLongList(v->text, &a.delivered, error)) return false;
    }
    // These three are set only when the field is present; a present field of a non-integral type
    // records 0.
    if (findField(request.fields, "consid") != nullptr) a.flowConsumer = intField(request.fields, "consid", 0);
    if (findField(request.fields, "fcc") != nullptr) a.flowCount = intField(request.fields, "fcc", 0);
    if (findField(request.fields, "seqno") != nullptr) a.seqno = intField(request.fields, "seqno", 0);
    return true;
}

std::string formatAck(const AckRecord& a) {
    const char* name = qen::msgTypeName(a.type);
    std::string out = "ack ";
    out += std::to_string(a.client);
    out += ' ';
    out += name != nullptr ? std::string(name) : std::to_string(a.type);
    out += " rid=";
    out += std::to_string(a.requestId);
    out += " sessid=";
    out += std::to_string(a.sessionId);
    if (a.hasSeqs) {
        out += " seqs=";
        for (std::size_t i = 0; i < a.seqs.size(); ++i) {
            if (i > 0) out += ',';
            out += std::to_string(a.seqs[i].first);
            out += ':';
            out += std::to_string(a.seqs[i].second);
        }
    }
    if (a.hasDelivered) {
        out += " ds=";
        for (std::size_t i = 0; i < a.delivered.size(); ++i) {
            if (i > 0) out += ',';
            out += std::to_string(a.delivered[i]);
        }
    }
    // The optional parts appear only when the request carried them.
    if (a.flowConsumer) out += " consid=" + std::to_string(*a.flowConsumer);
    if (a.flowCount) out += " fcc=" + std::to_string(*a.flowCount);
    if (a.seqno) out += " seqno=" + std::to_string(*a.seqno);
    return out;
}

Simulator::Simulator(SimulatorOptions options)
    : options_(std::move(options)),
      loop_(*this, HandshakeOptions{options_.protocolVersion, 30000, -1}, options_.tls) {}

Simulator::~Simulator() { stop(); }

// Returns the client port, or -1 with *error set. A second call returns the port that is already
// bound.
int Simulator::start(std::string* error) {
    if (started_) return loop_.port();
    // Flood events are framed once, up front. One that cannot be built fails the start before any
    // socket opens.
    if (options_.flood > 0) {
        for (Event& e : floodEvents(options_.name, nowMs())) {
            std::string why;
            Bytes frame = buildEventFrame(e, &why);
            if (frame.empty()) {
                if (error) *error = "cannot build the flood events: " + why;
                return -1;
            }
            flood_.push_back({std::move(e), std::move(frame)});
        }
    }
    if (options_.demoRate > 0) {
        demo_ = std::make_unique<DemoGenerator>(options_.name, options_.demoSeed);
        demoStart_ = std::chrono::steady_clock::now();
    }
    nextHeartbeat_ = std::chrono::steady_clock::now();
    // A member is part of a pair when it listens for a partner or dials one.
    inPair_ = options_.ftPort >= 0 || options_.ftPeerPort > 0;
    if (inPair_) {
        if (loop_.listenPeers(std::max(options_.ftPort, 0), error) < 0) return -1;
        // Standby until the partner's answer says otherwise: no login gets in meanwhile.
        role_ = options_.ftPeerPort > 0 ? Role::kStandby : Role::kActive;
        publishPairState();
    }
    // The client port opens only after the role is set, so a dialling member refuses logins from
    // the first frame.
    const int port = loop_.start(options_.port, error);
    started_ = port >= 0;
    if (!started_) return -1;
    if (options_.tls.enabled())
        logf("TLS on port %d%s%s", port, options_.tls.caFile.empty() ? "" : ", client certificates required",
             options_.tlsAuthOnly ? ", authentication-only TLS agreed" : "");
    if (inPair_ && options_.ftPeerPort == 0)
        logf("pair member on ft port %d: active, waiting for a partner", ftPort());
    // Dialling a partner blocks this thread until the snapshot arrives, the link fails or
    // kJoinTimeout passes. On failure the member stops again.
    if (options_.ftPeerPort > 0 && !joinPartner(error)) {
        stop();
        started_ = false;
        return -1;
    }
    return port;
}

void Simulator::stop() {
    // The loop's last turn closes the partner link too: that is no reason to take over.
    loop_.call([&] { stopping_ = true; });
    // Once the loop has stopped, the member's own state is dropped, so a later start begins empty.
    loop_.stop();
    states_.clear();
    detached_.clear();
    greeting_.clear();
    partner_ = 0;
    partnerSynced_ = awaitingAnswer_ = joining_ = false;
    stopping_ = false;
}

// ---- control ----------------------------------------------------------------------------------

int Simulator::publish(const Event& event, std::string* error) {
    // The frame is built on the caller's thread, and only the delivery runs on the loop. Returns
    // the number of clients with a matching consumer (held ones included), or -1 when the event
    // cannot be framed.
    Prepared p{event, buildEventFrame(event, error)};
    if (p.frame.empty()) return -1;
    int reached = 0;
    loop_.call([&] { reached = publishPrepared(p); });
    return reached;
}

int Simulator::dropClients() {
    int n = 0;
    loop_.call([&] {
        loop_.forEachClient([&](Client& c) {
            // Closed sockets still in the client list are skipped, so n counts only the sockets
            // actually dropped.
            if (c.fd < 0) return;
            loop_.closeClient(c, false);
            ++n;
        });
    });
    return n;
}

void Simulator::setSilent(bool silent) {
    loop_.call([&] { loop_.setSilent(silent); });
}

void Simulator::pauseDemo(bool paused) {
    loop_.call([&] { demoPaused_ = paused; });
}

// Sent only to logged-in clients with an open socket; the return value is how many got it.
int Simulator::sendBadMagic() {
    int n = 0;
    const Bytes frame = badMagicFrame();
    loop_.call([&] {
        loop_.forEachClient([&](Client& c) {
            auto it = states_.find(c.id);
            if (c.fd < 0 || it == states_.end() || !it->second.loggedIn) return;
            loop_.send(c, frame);
            ++n;
        });
    });
    return n;
}

// Counts the frames sent, then waits outside the loop until as many flow responses have arrived
// since, or until the timeout passes.
FlowResult Simulator::sendFlowRequest(std::chrono::milliseconds timeout) {
    FlowResult result;
    int before = 0;
    const Bytes frame = bareControlFrame(qen::typeCode(MsgType::kFlowRequest), 0);
    loop_.call([&] {
        {
            // The baseline is taken on the loop thread before any frame goes out, so no answer to
            // these frames can already be in it.
            std::scoped_lock lock(obsLock_);
            before = flowAnswers_;
        }
        loop_.forEachClient([&](Client& c) {
            auto it = states_.find(c.id);
            if (c.fd < 0 || it == states_.end() || !it->second.loggedIn) return;
            loop_.send(c, frame);
            ++result.sent;
        });
    });
    std::unique_lock lock(obsLock_);
    obsCv_.wait_for(lock, timeout, [&] { return flowAnswers_ - before >= result.sent; });
    // Capped at sent, because late answers to an earlier request could otherwise push the count
    // above it.
    result.answered = std::min(flowAnswers_ - before, result.sent);
    return result;
}

// Each field is added only when it is given, so a command without arguments carries neither.
int Simulator::sendAsyncCommand(std::optional<std::int16_t> ctrc, std::optional<std::int64_t> svrutc) {
    Fields fields;
    if (ctrc) fields.push_back({"ctrc", Value::shortInt(*ctrc)});
    if (svrutc) fields.push_back({"svrutc", Value::int64(*svrutc)});
    const Bytes frame = controlFrame(qen::typeCode(MsgType::kAsyncClientCmd), 0, fields);
    int n = 0;
    loop_.call([&] {
        loop_.forEachClient([&](Client& c) {
            auto it = states_.find(c.id);
            if (c.fd < 0 || it == states_.end() || !it->second.loggedIn) return;
            loop_.send(c, frame);
            ++n;
        });
    });
    return n;
}

// Applies to exactly one later login, since handleLogin resets it when it uses it.
void Simulator::refuseNextLogin(ErrorReply error) {
    loop_.call([&] { refuseNext_ = error; });
}

// One action per request type, used up by the next request of that type; a second call for the
// same type replaces the first.
void Simulator::scriptNext(int type, ScriptedAction action) {
    loop_.call([&] { scripted_[type] = action; });
}

// standby_ makes handleLogin refuse logins the way a standby role does.
void Simulator::setStandby(bool standby) {
    loop_.call([&] { standby_ = standby; });
}

void Simulator::setShortOpening(int bytes) {
    loop_.call([&] { loop_.opening().shortAnswer = bytes; });
}

// ---- fault-tolerant pair: control and observation ------------------------------------------------

Role Simulator::role() const {
    // Reads the mirror that publishPairState keeps under obsLock_, never role_ itself, which
    // belongs to the loop thread.
    std::scoped_lock lock(obsLock_);
    return observedRole_;
}

bool Simulator::peerConnected() const {
    std::scoped_lock lock(obsLock_);
    return observedPartner_;
}

bool Simulator::waitForRole(Role role, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(obsLock_);
    return obsCv_.wait_for(lock, timeout, [&] { return observedRole_ == role; });
}

bool Simulator::waitForPeer(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(obsLock_);
    // Needs both a linked partner and its confirmation that it is in step.
    return obsCv_.wait_for(lock, timeout, [&] { return observedPartner_ && observedSynced_; });
}

// Hands the active role to an in-step partner. The take-over notice is sent and flushed before
// this member drops its clients, so they find the partner ready.
bool Simulator::failover(std::string* why) {
    std::string reason;
    loop_.call([&] {
        if (!inPair_) {
            reason = "not part of a pair";
        } else if (role_ != Role::kActive) {
            reason = "not the active member";
        } else if (partner_ == 0 || !partnerSynced_) {
            reason = "no partner in step";
        } else {
            sendToPartner(pairFrame(PairKind::kTakeOver));
            // Standby at once, so handleLogin refuses any client that reconnects here in the
            // meantime.
            role_ = Role::kStandby;
            partnerSynced_ = false;
            int dropped = 0;
            // As if this member had died: every socket goes at once, the connections stay.
            loop_.forEachClient([&](Client& c) {
                if (auto it = states_.find(c.id); it != states_.end()) {
                    // Logged-in, undestroyed connections are kept as detached, as onClosed would
                    // keep them. Their state is erased before the socket closes, so onClosed has
                    // nothing left to detach.
                    if (it->second.loggedIn && !it->second.destroyed) detach(std::move(it->second));
                    states_.erase(it);
                }
                if (c.fd >= 0) {
                    loop_.closeClient(c, false);
                    ++dropped;
                }
            });
            logf("failover: the partner takes over, standby now, %d clients dropped", dropped);
            publishPairState();
            refreshObserved();
        }
    });
    if (why != nullptr) *why = reason;
    // True when no reason was set, that is, when the take-over happened.
    return reason.empty();
}

// Used up by the next login that carries "conid".
void Simulator::refuseNextResume(ErrorReply error) {
    loop_.call([&] { refuseResume_ = error; });
}

// ---- queues -----------------------------------------------------------------------------------

int Simulator::enqueue(Event message, std::string* error) {
    // Forced to be a queue event before framing, and the frame is built off the loop thread.
    message.queue = true;
    Bytes frame = buildEventFrame(message, error);
    if (frame.empty()) return -1;
    int depth = -1;
    loop_.call([&] {
        // A standby holds no queue of its own, and -1 tells the caller so.
        if (role_ == Role::kStandby) {
            if (error != nullptr) *error = "this member is a standby";
            return;
        }
        std::deque<QueuedMessage>& q = queues_[message.topic];
        QueuedMessage m;
        m.serial = nextSerial_++;
        m.frame = std::move(frame);
        q.push_back(std::move(m));
        // Replicated before pumpQueues can deliver it.
        queueChanged(message.topic);
        pumpQueues();
        // The depth after the pump. Messages assigned to a consumer still count; those consumed by
        // a no-acknowledge session do not.
        depth = static_cast<int>(queues_[message.topic].size());
    });
    return depth;
}

std::map<std::string, QueueDepth> Simulator::queues() const {
    std::scoped_lock lock(obsLock_);
    return observedQueues_;
}

bool Simulator::waitForQueue(const std::string& queue, QueueDepth depth, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(obsLock_);
    return obsCv_.wait_for(lock, timeout, [&] {
        auto it = observedQueues_.find(queue);
        // A queue that was never seen matches only the empty depth.
        return it != observedQueues_.end() ? it->second == depth : depth == QueueDepth{};
    });
}

// ---- observation ------------------------------------------------------------------------------

std::vector<AckRecord> Simulator::acknowledgements() const {
    // Built from the recorded requests, so it shares their limit and is emptied by clearRequests.
    std::vector<AckRecord> out;
    std::scoped_lock lock(obsLock_);
    for (const RecordedRequest& r : requests_) {
        if (!isAckType(r.type)) continue;
        AckRecord a;
        std::string why;
        // A malformed one is kept with what could be read of it: it was sent all the same.
        toAckRecord(r, &a, &why);
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<RecordedRequest> Simulator::requests() const {
    std::scoped_lock lock(obsLock_);
    return requests_;
}

void Simulator::clearRequests() {
    std::scoped_lock lock(obsLock_);
    // The counts go too, so waitForRequests counts from zero afterwards.
    requests_.clear();
    requestCounts_.clear();
}

SimulatorStatus Simulator::status() const {
    std::scoped_lock lock(obsLock_);
    return observed_;
}

std::vector<ClientTransport> Simulator::transports() const {
    std::scoped_lock lock(obsLock_);
    std::vector<ClientTransport> out;
    out.reserve(transports_.size());
    for (const auto& [id, t] : transports_) out.push_back(t);
    return out;
}

bool Simulator::waitForClients(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(obsLock_);
    // Waits for exact equality, so it can also wait for a count to drop.
    return obsCv_.wait_for(lock, timeout, [&] { return observed_.clients == n; });
}

bool Simulator::waitForConsumers(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(obsLock_);
    return obsCv_.wait_for(lock, timeout, [&] { return observed_.consumers == n; });
}

bool Simulator::waitForRequests(int type, int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(obsLock_);
    return obsCv_.wait_for(lock, timeout, [&] {
        auto it = requestCounts_.find(type);
        return it != requestCounts_.end() && it->second >= n;
    });
}

// ---- loop thread ------------------------------------------------------------------------------

void Simulator::onOpened(NetLoop&, Client& client) {
    // A partner link waits in greeting_ until its first frame, which must be a hello.
    if (client.peer) {
        greeting_.insert(client.id);
        return;
    }
    ClientState& st = states_[client.id];
    // Starts from a fresh state even if an entry under this id was left behind.
    st = ClientState{};
    // The transport sets the initial ssl flag, and the login's "cssl" can only add to it.
    st.conn.ssl = client.sslMode || client.acceptedTls;
    if (client.tls) logf("client %" PRIu64 ": TLS %s", client.id, client.tls->describe().c_str());
}

void Simulator::countFrame(const Client& client) {
    std::scoped_lock lock(obsLock_);
    // A record is created at the client's first frame. The map is kept at kMaxTransports entries
    // by erasing its first entry.
    auto [it, added] = transports_.try_emplace(client.id);
    ClientTransport& t = it->second;
    if (added) {
        t.client = client.id;
        t.acceptedTls = client.acceptedTls;
        if (transports_.size() > kMaxTransports) transports_.erase(transports_.begin());
    }
    // Recomputed on every frame, so it turns true from the first frame after TLS is dropped.
    t.droppedTls = client.acceptedTls && !client.overTls();
    ++(client.overTls() ? t.tlsFrames : t.plainFrames);
}

void Simulator::onFrame(NetLoop& loop, Client& client, const std::uint8_t* frame, std::size_t size) {
    if (client.peer) {
        onPeerFrame(client, frame, size);
        return;
    }
    // Looked up, or created, before anything can close the client.
    ClientState& st = states_[client.id];
    countFrame(client);
    // The flow response is a bare 9-byte frame without request id: the codec would refuse it.
    if (frame[qen::kFrameHeaderSize] == qen::typeCode(MsgType::kFlowResponse)) {
        // Only the bare form counts as an answer; any longer flow response closes the client.
        if (size == qen::kFrameHeaderSize + 1) {
            std::scoped_lock lock(obsLock_);
            ++flowAnswers_;
            obsCv_.notify_all();
            return;
        }
        logf("client %" PRIu64 ": flow response of %zu bytes, closing", client.id, size);
        loop.closeClient(client, false);
        return;
    }
    Request request;
    std::string why;
    // A frame the codec cannot decode closes the client instead of being answered.
    if (!decodeRequest(frame, size, &request, &why)) {
        logf("client %" PRIu64 ": %s, closing", client.id, why.c_str());
        loop.closeClient(client, false);
        return;
    }
    record(client, request);
    handleRequest(client, st, request);
    // The password in the decoded request is overwritten once handling is done; the recorded copy
    // was blanked already.
    for (Field& f : request.fields)
        if (f.name == "pass") std::fill(f.value.text.begin(), f.value.text.end(), '\0');
}

void Simulator::record(const Client& client, const Request& request) {
    // The recorded copy also notes whether the frame came over TLS.
    RecordedRequest r{client.id, request.type, request.requestId, request.fields, client.overTls()};
    for (Field& f : r.fields) {
        // The password text is overwritten, emptied and marked hidden, so the inspection record
        // never holds it.
        if (f.name == "pass") {
            f.value.text.assign(f.value.text.size(), '\0');
            f.value.text.clear();
            f.value.hidden = true;
        }
    }
    std::scoped_lock lock(obsLock_);
    // At the limit, the oldest 10000 of the 100000 requests go in one erase, so the cost of
    // trimming is not paid on every request.
    if (requests_.size() >= kMaxRecorded)
        requests_.erase(requests_.begin(), requests_.begin() + static_cast<std::ptrdiff_t>(kMaxRecorded / 10));
    requests_.push_back(std::move(r));
    ++requestCounts_[request.type];
    obsCv_.notify_all();
}

void Simulator::handleRequest(Client& client, ClientState& st, Request& request) {
    const std::int32_t rid = request.requestId;
    // Scripted actions come before everything else, login included. Each one is used up by a
    // single request of its type.
    if (auto it = scripted_.find(request.type); it != scripted_.end()) {
        const ScriptedAction action = it->second;
        scripted_.erase(it);
        switch (action.kind) {
            case ScriptedAction::Kind::kError: replyError(client, rid, action.error); return;
            case ScriptedAction::Kind::kNoReply: return;
            case ScriptedAction::Kind::kClose: loop_.closeClient(client, false); return;
        }
    }
    const auto type = static_cast<MsgType>(request.type);
    if (type == MsgType::kInitConnection) {
        handleLogin(client, st, request);
        return;
    }
    // Before login, a request without an id gets no answer at all.
    if (!st.loggedIn) {
        if (rid != 0) replyError(client, rid, {1, "Connection is not initialized", ""});
        return;
    }
    // A plain OK from the client answers a flow request and carries its credit.
    if (type == MsgType::kResponseOk) {
        handleFlowReply(client, st, request);
        return;
    }
    const Fields& f = request.fields;
    switch (type) {
        case MsgType::kInitSession: {
            const std::int64_t id = nextSessionId_++;
            st.sessions.insert(id);
            // A transacted session is recorded with mode 0. Otherwise "ac" (default 1) decides
            // whether it acknowledges.
            st.sessionModes[id] = boolField(f, "tx", false) ? 0 : static_cast<std::int32_t>(intField(f, "ac", 1));
            // Replicated before the reply, like every change a client may see.
            replicateConn(st);
            const std::string msgid = "ZARNSIM." + std::to_string(st.conn.connid) + "." + std::to_string(id);
            replyOk(client, rid, {{"sessid", Value::int64(id)}, {"msgid", Value::string(msgid)}});
            return;
        }
        case MsgType::kDestroySession: {
            const std::int64_t id = intField(f, "sessid", 0);
            std::vector<std::int64_t> gone;
            // Collected before giveBackSession runs, because it finds a message's session through
            // its consumer and so needs the consumers still present.
            for (const auto& [cid, c] : st.consumers)
                if (c.sessionId == id) gone.push_back(cid);
            // What the session's consumers hold unacknowledged goes out again to whoever is left.
            giveBackSession(st, id);
            for (std::int64_t cid : gone) removeConsumer(client, st, cid);
            st.sessions.erase(id);
            st.sessionModes.erase(id);
            replicateConn(st);
            replyOk(client, rid);
            pumpQueues();
            return;
        }
        case MsgType::kInitConsumer: handleInitConsumer(client, st, request); return;
        case MsgType::kDestroyConsumer: {
            const std::int64_t id = intField(f, "consid", 0);
            const std::int64_t connid = st.conn.connid;
            // Only the destroyed consumer's unacknowledged messages go back to their queues.
            giveBack([&](const QueuedMessage& m) { return m.connid == connid && m.consumer == id; });
            removeConsumer(client, st, id);
            replicateConn(st);
            replyOk(client, rid);
            pumpQueues();
            return;
        }
        case MsgType::kConfirm:
        case MsgType::kCommitSession:
        case MsgType::kRollbackSession:
        case MsgType::kRecoverSession:
        case MsgType::kRecoverMsg: handleAcknowledgement(client, st, request); return;
        case MsgType::kStartConsumer:
        case MsgType::kStopConsumer: {
            // An unknown consumer is not an error, and the request is still answered.
            auto it = st.consumers.find(intField(f, "consid", 0));
            if (it != st.consumers.end()) {
                it->second.started = type == MsgType::kStartConsumer;
                st.consumersChanged = true;
                replicateConn(st);
            }
            if (rid != 0) replyOk(client, rid);
            refreshObserved();
            maybeStartFlood(client, st);
            pumpQueues();
            return;
        }
        case MsgType::kStartConnection:
        case MsgType::kStopConnection:
            // Starting a connection may set off its flood, and it lets queue messages go out to
            // it.
            st.started = type == MsgType::kStartConnection;
            replicateConn(st);
            if (rid != 0) replyOk(client, rid);
            refreshObserved();
            maybeStartFlood(client, st);
            pumpQueues();
            return;
        case MsgType::kDestroyConnection: {
            const std::int64_t connid = st.conn.connid;
            giveBack([&](const QueuedMessage& m) { return m.connid == connid; });
            // Marked destroyed so that onClosed publishes its gone events instead of detaching it;
            // the partner forgets it too.
            st.destroyed = true;
            replicateGone(st.conn.connid);
            replyOk(client, rid);
            loop_.closeClient(client, true);
            pumpQueues();
            return;
        }
        case MsgType::kSslResetToTcp: handleResetToTcp(client, st, request); return;
        default:
            break;
    }
    // Requests above the data-message code that fall through here are answered OK. Each such type
    // is logged once, since insert reports whether it was new.
    if (request.type > qen::typeCode(MsgType::kDataMsg) && loggedUnknown_.insert(request.type).second) {
        const char* name = qen::msgTypeName(request.type);
        logf("client %" PRIu64 ": request type %d %s answered OK", client.id, request.type,
             name != nullptr ? name : "");
    }
    if (rid != 0) replyOk(client, rid);
}

void Simulator::handleLogin(Client& client, ClientState& st, const Request& request) {
    const std::int32_t rid = request.requestId;
    // A login without "user" counts as anonymous.
    const std::string user = stringField(request.fields, "user", "anonymous");
    auto refuse = [&](const ErrorReply& error) {
        logf("client %" PRIu64 ": login of '%s' refused (err %d)", client.id, user.c_str(), error.err);
        replyError(client, rid, error);
        loop_.closeClient(client, true);
    };
    // A second login is refused without closing the socket.
    if (st.loggedIn) {
        replyError(client, rid, {1, "Connection is already initialized", ""});
        return;
    }
    // Either the forced standby flag or a standby role refuses the login.
    if (standby_ || role_ == Role::kStandby) {
        refuse({1, "Server is in standby mode", ""});
        return;
    }
    if (refuseNext_) {
        const ErrorReply error = *refuseNext_;
        refuseNext_.reset();
        refuse(error);
        return;
    }
    // A client that carries its old connection id is re-initialising after losing its server.
    const bool reinit = findField(request.fields, "conid") != nullptr;
    if (reinit && refuseResume_) {
        const ErrorReply error = *refuseResume_;
        refuseResume_.reset();
        refuse(error);
        return;
    }
    std::string password;
    if (const Value* pass = findField(request.fields, "pass"); pass != nullptr && pass->type == Value::Type::kBytes) {
        // The buffer holds kMaxPassword characters plus the terminating zero. A mangled password
        // longer than kMaxPassword is refused before demangling is tried.
        std::vector<char> plain(kMaxPassword + 1, '\0');
        const auto* bytes = reinterpret_cast<const unsigned char*>(pass->text.data());
        if (pass->text.size() > kMaxPassword ||
            qen::_zarn_DemanglePassword(bytes, pass->text.size(), plain.data(), plain.size()) != ZARN_OK) {
            refuse({27, "Invalid user name or password", ""});
            return;
        }
        // Copied up to the first zero, and the buffer is zeroed right after.
        password = plain.data();
        std::fill(plain.begin(), plain.end(), '\0');
    }
    bool ok = false;
    // A login without "pass", or with a "pass" that is not bytes, is compared with an empty
    // password.
    for (const auto& [name, secret] : options_.users)
        if (name == user && secret == password) ok = true;
    std::fill(password.begin(), password.end(), '\0');
    if (!ok) {
        refuse({27, "Invalid user name or password", ""});
        return;
    }
    // Outside a pair nothing survives its socket: a re-initialisation is a fresh login.
    if (inPair_ && reinit) {
        handleResume(client, st, request, intField(request.fields, "conid", 0));
        return;
    }
    st.loggedIn = true;
    st.loginTime = nowMs();
    st.conn.user = user;
    st.conn.host = stringField(request.fields, "host", "127.0.0.1");
    const std::int64_t ctype = intField(request.fields, "ctype", 0);
    st.conn.xa = boolField(request.fields, "cxa", false);
    // "cxa" takes precedence over "ctype"; ctype 1 gives Queue, 2 gives Topic and anything else
    // Generic.
    st.conn.type = st.conn.xa ? "XA" : ctype == 1 ? "Queue" : ctype == 2 ? "Topic" : "Generic";
    st.conn.ft = boolField(request.fields, "conft", false);
    st.conn.ssl = st.conn.ssl || boolField(request.fields, "cssl", false);
    // Connection ids only grow. A standby raises its counters past every id it hears of, so ids
    // are not handed out twice.
    st.conn.connid = nextConnid_++;
    st.clientId = stringField(request.fields, "clid", "");
    // The reply is built first, since loginReply may set authOnly. The state is then replicated,
    // and only after that is the reply sent.
    const Fields reply = loginReply(client, st, request);
    replicateConn(st);
    replyOk(client, rid, reply);
    logf("client %" PRIu64 ": logged in as '%s' (conid %" PRId64 ")", client.id, user.c_str(), st.conn.connid);
    Fields props{{"server", Value::string(options_.name)}, {"target_created", Value::int64(st.loginTime)}};
    addConnProps(props, st.conn);
    // The connect event goes to monitor consumers, this client's own included.
    publishServerEvent("$sys.monitor.connection.connect", std::move(props));
    refreshObserved();
}

// Shared by fresh logins and resumptions.
Fields Simulator::loginReply(const Client& client, ClientState& st, const Request& request) const {
    Fields reply{{"version", Value::string(kVersionText)}, {"major", Value::shortInt(10)},
                 {"minor", Value::shortInt(1)},           {"update", Value::shortInt(0)},
                 {"conid", Value::int64(st.conn.connid)}, {"svrutc", Value::int64(nowMs())}};
    // "newtmp" is echoed back only when the client asked for it.
    if (boolField(request.fields, "newtmp", false)) reply.push_back({"newtmp", Value::boolean(true)});
    if (options_.pit) reply.push_back({"pit", Value::int32(*options_.pit)});
    if (options_.shbc) reply.push_back({"shbc", Value::int32(*options_.shbc)});
    if (options_.ctms) reply.push_back({"ctms", Value::int32(*options_.ctms)});
    // Authentication-only TLS: only a TLS client may ask, and only when told to, we agree.
    if (boolField(request.fields, "cssl", false) && boolField(request.fields, "cau", false)) {
        // A client that asks gets "sau" either way. It is true only when the option allows it and
        // this socket really is TLS.
        st.authOnly = options_.tlsAuthOnly && client.overTls();
        reply.push_back({"sau", Value::boolean(st.authOnly)});
    }
    return reply;
}

// Reattaches a connection that outlived its socket, here or on the partner, to this client.
void Simulator::handleResume(Client& client, ClientState& st, const Request& request, std::int64_t connid) {
    const std::int32_t rid = request.requestId;
    auto refuse = [&](const ErrorReply& error, const std::string& why) {
        logf("client %" PRIu64 ": resumption of conid %" PRId64 " refused: %s", client.id, connid,
             why.c_str());
        replyError(client, rid, error);
        loop_.closeClient(client, true);
    };
    // Checked before anything is attached: a malformed state leaves the connection where it is.
    std::vector<QueueConsumerState> queueStates;
    // A "qcstate" whose type is not bytes counts as malformed too.
    if (const Value* qc = findField(request.fields, "qcstate"); qc != nullptr) {
        std::string why = "consumer state is not bytes";
        if (qc->type != Value::Type::kBytes || !parseQueueConsumerState(qc->text, &queueStates, &why)) {
            refuse({1, "Malformed consumer state", ""}, why);
            return;
        }
    }
    ClientState resumed;
    // Takes the connection from the detached set, or from an older socket that still holds it.
    if (!takeConnection(connid, client, &resumed)) {
        // No "cause": the client goes on to the next server of its list.
        refuse({1, "Unknown connection", ""}, "unknown connection");
        return;
    }
    // What belonged to the old socket starts fresh: flood progress, flood targets and held state
    // are reset, and the started flag comes from this request, not from the record.
    resumed.loggedIn = true;
    resumed.destroyed = false;
    resumed.floodLeft = resumed.floodNext = 0;
    resumed.floodDone = false;
    // Forces the flood targets to be matched again against the resumed consumers.
    resumed.consumersChanged = true;
    resumed.floodTargets.clear();
    resumed.conn.ssl = client.sslMode || client.acceptedTls || boolField(request.fields, "cssl", false);
    resumed.started = boolField(request.fields, "cstarted", false);
    // Each saved state applies only to a queue consumer of this connection; topic consumers and
    // unknown ids are skipped.
    for (const QueueConsumerState& q : queueStates) {
        auto it = resumed.consumers.find(q.consumerId);
        if (it == resumed.consumers.end() || it->second.topic) continue;
        it->second.activated = q.activated;
        it->second.receiving = q.receiving;
        it->second.receiveId = q.receiveId;
    }
    const Value* txok = findField(request.fields, "txok");
    resumed.txok = txok != nullptr && txok->type == Value::Type::kBytes ? txok->text : std::string();
    resumed.tempDests.clear();
    // The temporary destinations are the ones named in this request, not the recorded ones.
    for (const Field& f : request.fields)
        if (isTempDestField(f.name) && f.value.type == Value::Type::kString)
            resumed.tempDests.emplace_back(f.name, f.value.text);
    st = std::move(resumed);
    // What it held unacknowledged goes out to it again, under the same sequence numbers.
    giveBack([&](const QueuedMessage& m) { return m.connid == connid; });
    const Fields reply = loginReply(client, st, request);
    replicateConn(st);
    replyOk(client, rid, reply);
    logf("client %" PRIu64 ": resumed conid %" PRId64 " as '%s' (%zu sessions, %zu consumers)", client.id, connid,
         st.conn.user.c_str(), st.sessions.size(), st.consumers.size());
    refreshObserved();
    // The flood fields were reset above, so a resumed connection with a started monitor consumer
    // gets a whole new flood.
    maybeStartFlood(client, st);
    pumpQueues();
}

void Simulator::handleResetToTcp(Client& client, ClientState& st, const Request& request) {
    const std::int32_t rid = request.requestId;
    // Allowed only after authentication-only TLS was agreed at login, and only while the socket
    // still speaks TLS.
    if (!st.authOnly || !client.overTls()) {
        logf("client %" PRIu64 ": reset to TCP refused (authentication-only TLS not agreed)", client.id);
        if (rid != 0) replyError(client, rid, {1, "Authentication-only TLS was not agreed", ""});
        return;
    }
    // The client reads this reply, and writes its next request, in plain TCP already.
    loop_.dropTls(client);
    // The agreement is used once, so a second reset is refused.
    st.authOnly = false;
    if (rid != 0) replyOk(client, rid);
    logf("client %" PRIu64 ": TLS dropped, plain TCP from here", client.id);
}

void Simulator::handleInitConsumer(Client& client, ClientState& st, const Request& request) {
    const Fields& f = request.fields;
    const std::int32_t rid = request.requestId;
    Consumer c;
    c.sessionId = intField(f, "sessid", 0);
    // The session must belong to this connection.
    if (st.sessions.count(c.sessionId) == 0) {
        replyError(client, rid, {1, "Invalid session", ""});
        return;
    }
    c.dest = stringField(f, "dest", "");
    if (c.dest.empty()) {
        replyError(client, rid, {3, "Invalid destination.", ""});
        return;
    }
    // Anything but dtype 1 is a topic, an absent field included.
    c.topic = intField(f, "dtype", 2) != 1;
    c.pattern = splitTopic(c.dest);
    c.monitor = c.topic && c.dest.rfind(kMonitorPrefix, 0) == 0;
    c.selectorText = stringField(f, "selector", "");
    c.delay = boolField(f, "delay", false);
    // An empty "selbytes", or one that is not bytes, means no selector; the text alone then serves
    // only the monitor event.
    if (const Value* sel = findField(f, "selbytes"); sel != nullptr && sel->type == Value::Type::kBytes &&
                                                      !sel->text.empty()) {
        std::string why;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(sel->text.data());
        // Decoded once, here. A malformed form refuses the consumer with err 4 and the decoder's
        // reason.
        if (!CompiledSelector::decode(bytes, sel->text.size(), &c.selector, &why)) {
            replyError(client, rid, {4, "Invalid selector: " + why, ""});
            return;
        }
        c.hasSelector = true;
        // The raw bytes are kept so the partner can decode the selector itself.
        c.selectorBytes = sel->text;
    }
    // A delayed consumer waits for a start request.
    c.started = !c.delay;
    c.id = nextConsumerId_++;
    const std::int64_t id = c.id;
    st.consumers.emplace(id, std::move(c));
    st.consumersChanged = true;
    replicateConn(st);
    replyOk(client, rid, {{"consid", Value::int64(id)}});
    // at() finds the consumer just emplaced, since c was moved from.
    publishServerEvent("$sys.monitor.consumer.create", consumerEventProps(st, st.consumers.at(id)));
    refreshObserved();
    maybeStartFlood(client, st);
    pumpQueues();
}

void Simulator::removeConsumer(Client&, ClientState& st, std::int64_t id) {
    auto it = st.consumers.find(id);
    if (it == st.consumers.end()) return;
    // The event properties are taken before the consumer is erased.
    Fields props = consumerEventProps(st, it->second);
    st.consumers.erase(it);
    st.consumersChanged = true;
    publishServerEvent("$sys.monitor.consumer.destroy", std::move(props));
    refreshObserved();
}

Fields Simulator::consumerEventProps(const ClientState& st, const Consumer& c) const {
    Fields props{{"server", Value::string(options_.name)},
                 {"target_created", Value::int64(nowMs())},
                 {"target_dest_name", Value::string(c.dest)},
                 {"target_dest_type", Value::string(c.topic ? "topic" : "queue")},
                 {"target_id", Value::int64(c.id)},
                 {"target_session_id", Value::int64(c.sessionId)}};
    // target_selector is added only when the consumer has selector text.
    if (!c.selectorText.empty()) props.push_back({"target_selector", Value::string(c.selectorText)});
    addConnProps(props, st.conn);
    return props;
}

void Simulator::replyOk(Client& client, std::int32_t requestId, const Fields& fields) {
    loop_.send(client, controlFrame(qen::typeCode(MsgType::kResponseOk), requestId, fields));
}

void Simulator::replyError(Client& client, std::int32_t requestId, const ErrorReply& error) {
    Fields fields{{"err", Value::int32(error.err)}};
    // desc and cause are sent only when they are not empty.
    if (!error.desc.empty()) fields.push_back({"desc", Value::string(error.desc)});
    if (!error.cause.empty()) fields.push_back({"cause", Value::string(error.cause)});
    loop_.send(client, controlFrame(qen::typeCode(MsgType::kResponseErr), requestId, fields));
}

void Simulator::matchingConsumers(const ClientState& st, const Event& event, std::vector<std::int64_t>* ids,
                                  std::int64_t* sessionId) const {
    // Consumers are walked in id order, so *sessionId is the session of the lowest-numbered match;
    // it stays 0 when nothing matches.
    ids->clear();
    *sessionId = 0;
    const std::vector<std::string> topic = splitTopic(event.topic);
    const PropertyLookup lookup = [&](std::string_view name, int propertyId) {
        return eventLookup(event, name, propertyId);
    };
    for (const auto& [id, c] : st.consumers) {
        // Only started topic consumers with a matching pattern qualify, and the selector is tested
        // last.
        if (!c.started || !c.topic || !matchesSplit(c.pattern, topic)) continue;
        if (c.hasSelector && !c.selector.matches(lookup)) continue;
        if (ids->empty()) *sessionId = c.sessionId;
        ids->push_back(id);
    }
}

// Writes one delivery per client, listing all of its matching consumers. A client counts as
// reached even when its delivery is held for credit; only frames actually sent add to delivered.
int Simulator::publishPrepared(const Prepared& p) {
    int reached = 0;
    std::uint64_t sent = 0;
    std::vector<std::int64_t> ids;
    loop_.forEachClient([&](Client& c) {
        auto it = states_.find(c.id);
        if (c.fd < 0 || it == states_.end()) return;
        ClientState& st = it->second;
        if (!st.loggedIn || !st.started) return;
        std::int64_t sessionId = 0;
        matchingConsumers(st, p.event, &ids, &sessionId);
        if (ids.empty()) return;
        ++reached;
        if (!mayDeliver(st, ids.data(), ids.size())) {
            hold(st, p.frame, sessionId, ids.data(), ids.size());
            return;
        }
        // scratch_ is reused across clients, which avoids an allocation per delivery.
        scratch_.clear();
        appendCounted(scratch_, st, p.frame, sessionId, ids.data(), ids.size());
        // The sequence number may have to reach the partner before the delivery leaves.
        noteSequence(st);
        loop_.send(c, scratch_);
        ++sent;
    });
    std::scoped_lock lock(obsLock_);
    ++observed_.published;
    observed_.delivered += sent;
    return reached;
}

bool Simulator::mayDeliver(const ClientState& st, const std::int64_t* ids, std::size_t count) const {
    // A window of 0 turns flow control off.
    if (options_.flowWindow == 0) return true;
    // Anything already held must go first, so deliveries keep their order.
    if (!st.held.empty()) return false;
    for (std::size_t i = 0; i < count; ++i) {
        auto it = st.consumers.find(ids[i]);
        // One consumer at its window blocks the whole delivery, since one frame serves every
        // consumer it lists.
        if (it != st.consumers.end() && it->second.inFlight >= options_.flowWindow) return false;
    }
    return true;
}

void Simulator::appendCounted(Bytes& out, ClientState& st, const Bytes& frame, std::int64_t sessionId,
                              const std::int64_t* ids, std::size_t count, std::int64_t sequence,
                              std::uint8_t redelivery) {
    // Asks for credit every half window. With flowWindow 10, half is 5, so every fifth delivery to
    // a consumer carries ask 10 and resets the counters of every consumer it lists.
    std::int32_t ask = 0;
    if (options_.flowWindow > 0) {
        // A reply is asked for every half window, so one is on its way while the other half goes out.
        const std::uint32_t half = std::max<std::uint32_t>(1, options_.flowWindow / 2);
        bool due = false;
        for (std::size_t i = 0; i < count; ++i) {
            auto it = st.consumers.find(ids[i]);
            if (it == st.consumers.end()) continue;
            ++it->second.inFlight;
            due = ++it->second.sinceAsk >= half || due;
        }
        if (due) {
            ask = static_cast<std::int32_t>(std::min<std::uint32_t>(options_.flowWindow, INT32_MAX));
            for (std::size_t i = 0; i < count; ++i) {
                auto it = st.consumers.find(ids[i]);
                if (it != st.consumers.end()) it->second.sinceAsk = 0;
            }
        }
    }
    // A sequence of 0 takes the connection's next number, while a queue redelivery passes its old
    // number.
    appendDelivery(out, frame, sessionId, ids, count, sequence != 0 ? sequence : ++st.sequence, ask, redelivery);
}

void Simulator::hold(ClientState& st, const Bytes& frame, std::int64_t sessionId, const std::int64_t* ids,
                     std::size_t count) {
    // At kMaxHeld the oldest held delivery is lost, and the warning is logged once per connection.
    if (st.held.size() >= kMaxHeld) {
        if (!st.heldLogged) logf("conid %" PRId64 ": over %zu deliveries wait for flow credit, dropping the oldest",
                                 st.conn.connid, kMaxHeld);
        st.heldLogged = true;
        st.held.pop_front();
    }
    ClientState::Held h;
    h.frame = frame;
    h.sessionId = sessionId;
    h.ids.assign(ids, ids + count);
    st.held.push_back(std::move(h));
}

void Simulator::handleFlowReply(Client& client, ClientState& st, const Request& request) {
    auto it = st.consumers.find(intField(request.fields, "consid", 0));
    const std::int64_t fcc = intField(request.fields, "fcc", 0);
    // fcc is subtracted, but never below zero: inFlight 3 with fcc 5 becomes 0.
    if (it != st.consumers.end() && fcc > 0) {
        std::uint32_t& inFlight = it->second.inFlight;
        inFlight -= static_cast<std::uint32_t>(std::min<std::int64_t>(fcc, inFlight));
    }
    // Held deliveries go out before new flood events and queue messages, which keeps the order.
    sendHeld(client, st);
    refillFlood(client, st);
    pumpQueues();
}

// Sends held deliveries in order until one lists a consumer at its window, then stops rather than
// skip ahead. All that fit go out in one write.
void Simulator::sendHeld(Client& client, ClientState& st) {
    scratch_.clear();
    std::uint64_t frames = 0;
    while (!st.held.empty()) {
        ClientState::Held& h = st.held.front();
        bool credit = true;
        for (std::int64_t id : h.ids) {
            auto it = st.consumers.find(id);
            if (it != st.consumers.end() && it->second.inFlight >= options_.flowWindow) credit = false;
        }
        if (!credit) break;
        appendCounted(scratch_, st, h.frame, h.sessionId, h.ids.data(), h.ids.size());
        st.held.pop_front();
        ++frames;
    }
    if (frames == 0) return;
    noteSequence(st);
    loop_.send(client, scratch_);
    std::scoped_lock lock(obsLock_);
    observed_.delivered += frames;
}

// ---- queues (loop thread) ----------------------------------------------------------------------

bool Simulator::acknowledges(const ClientState& st, std::int64_t sessionId) const {
    // A session that is not on record acknowledges; only kNoAcknowledgeMode does not.
    auto it = st.sessionModes.find(sessionId);
    return it == st.sessionModes.end() || it->second != kNoAcknowledgeMode;
}

void Simulator::queueChanged(const std::string& name) {
    auto it = queues_.find(name);
    if (it == queues_.end()) return;
    QueueDepth depth;
    // Messages with a consumer count as unacknowledged, the rest as ready.
    for (const QueuedMessage& m : it->second) ++(m.consumer != 0 ? depth.unacknowledged : depth.ready);
    // The whole queue goes to the partner on every change, so the standby replaces its copy
    // instead of patching it.
    if (replicating()) {
        PairQueue pq;
        pq.name = name;
        for (const QueuedMessage& m : it->second) {
            PairQueuedMessage pm;
            pm.serial = m.serial;
            pm.deliveries = m.deliveries;
            pm.connid = m.connid;
            pm.consumer = m.consumer;
            pm.sequence = m.sequence;
            pm.frame.assign(m.frame.begin(), m.frame.end());
            pq.messages.push_back(std::move(pm));
        }
        sendToPartner(pairQueueFrame(pq));
    }
    std::scoped_lock lock(obsLock_);
    observedQueues_[name] = depth;
    obsCv_.notify_all();
}

void Simulator::pumpQueues() {
    // A standby never delivers; its queues wait for a take-over.
    if (role_ == Role::kStandby || queues_.empty()) return;
    std::map<std::uint64_t, Bytes> out;  // per client, sent once every queue has been seen
    std::uint64_t frames = 0;
    for (auto& [queueName, q] : queues_) {
        // A plain reference: the lambda below cannot capture a structured binding (clang 14).
        const std::string& name = queueName;
        bool changed = false;
        // Each message without a consumer looks for one client and consumer. A message that finds
        // none stays ready.
        for (auto it = q.begin(); it != q.end();) {
            QueuedMessage& m = *it;
            if (m.consumer != 0) {
                ++it;
                continue;
            }
            // The first consumer with credit of each client; the connection that had the
            // message before wins, so a resumed client gets its own messages back.
            Client* target = nullptr;
            ClientState* tst = nullptr;
            Consumer* tc = nullptr;
            loop_.forEachClient([&](Client& c) {
                // Once the candidate belongs to the connection that last held the message, no
                // later client can win.
                if (tc != nullptr && tst->conn.connid == m.connid) return;
                auto sit = states_.find(c.id);
                if (c.fd < 0 || sit == states_.end() || !sit->second.loggedIn || !sit->second.started) return;
                ClientState& st = sit->second;
                for (auto& [cid, cons] : st.consumers) {
                    // Only a client's first eligible consumer of this queue is considered, hence
                    // the break.
                    if (cons.topic || !cons.started || cons.dest != name || !mayDeliver(st, &cid, 1)) continue;
                    // A later client replaces the current candidate only when it is the message's
                    // previous holder.
                    if (tc == nullptr || st.conn.connid == m.connid) {
                        target = &c;
                        tst = &st;
                        tc = &cons;
                    }
                    break;
                }
            });
            if (tc == nullptr) {
                ++it;
                continue;
            }
            // Going back to the same connection with a known sequence reuses the old number, so
            // the client can recognise the redelivery.
            const bool again = m.connid == tst->conn.connid && m.sequence != 0;
            const std::int64_t sequence = again ? m.sequence : ++tst->sequence;
            // The redelivery count is the number of earlier deliveries, capped to a byte; it is 0
            // on the first delivery.
            const auto redelivery = static_cast<std::uint8_t>(std::min<std::uint32_t>(m.deliveries, 255));
            ++m.deliveries;
            appendCounted(out[target->id], *tst, m.frame, tc->sessionId, &tc->id, 1, sequence, redelivery);
            ++frames;
            changed = true;
            if (!acknowledges(*tst, tc->sessionId)) {
                // Nobody will acknowledge it: consumed as it goes out.
                it = q.erase(it);
                continue;
            }
            // Once assigned, the message waits for an acknowledgement naming this consumer and
            // sequence.
            m.connid = tst->conn.connid;
            m.consumer = tc->id;
            m.sequence = sequence;
            ++it;
        }
        // Replicated before the deliveries leave, like every change a client may see.
        if (changed) queueChanged(name);
    }
    // Each client gets one write with all of its queue deliveries.
    for (auto& [id, bytes] : out) {
        Client* c = loop_.find(id);
        auto sit = states_.find(id);
        if (c == nullptr || sit == states_.end()) continue;
        noteSequence(sit->second);
        loop_.send(*c, bytes);
    }
    if (frames > 0) {
        std::scoped_lock lock(obsLock_);
        observed_.delivered += frames;
    }
}

// Removes this connection's assigned messages whose (consumer, sequence) pair is listed. With
// pairs {(7, 12)}, the message consumer 7 received as sequence 12 is settled.
std::size_t Simulator::settle(const ClientState& st,
                              const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
    std::size_t settled = 0;
    for (auto& [name, q] : queues_) {
        const std::size_t before = q.size();
        q.erase(std::remove_if(q.begin(), q.end(),
                               [&](const QueuedMessage& m) {
                                   if (m.consumer == 0 || m.connid != st.conn.connid) return false;
                                   return std::find(pairs.begin(), pairs.end(),
                                                    std::make_pair(m.consumer, m.sequence)) != pairs.end();
                               }),
                q.end());
        // Only queues that lost messages are replicated.
        if (q.size() != before) {
            settled += before - q.size();
            queueChanged(name);
        }
    }
    return settled;
}

template <class Which>
std::size_t Simulator::giveBack(Which which) {
    std::size_t given = 0;
    for (auto& [name, q] : queues_) {
        bool changed = false;
        for (QueuedMessage& m : q) {
            if (m.consumer == 0 || !which(static_cast<const QueuedMessage&>(m))) continue;
            m.consumer = 0;
            changed = true;
            ++given;
        }
        if (changed) queueChanged(name);
    }
    return given;
}

std::size_t Simulator::giveBackSession(const ClientState& st, std::int64_t sessionId) {
    return giveBack([&](const QueuedMessage& m) {
        // Depends on the consumer still being in st.consumers to find its session.
        auto it = st.consumers.find(m.consumer);
        return m.connid == st.conn.connid && it != st.consumers.end() && it->second.sessionId == sessionId;
    });
}

void Simulator::handleAcknowledgement(Client& client, ClientState& st, const Request& request) {
    const std::int32_t rid = request.requestId;
    const Fields& f = request.fields;
    const auto type = static_cast<MsgType>(request.type);
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    std::string why;
    // A malformed "seqs" settles nothing and is answered with an error. An absent one leaves pairs
    // empty.
    if (const Value* seqs = findField(f, "seqs"); seqs != nullptr) {
        if (seqs->type != Value::Type::kBytes || !parseSeqPairs(seqs->text, &pairs, &why)) {
            logf("client %" PRIu64 ": malformed \"seqs\" (%s)", client.id, why.c_str());
            if (rid != 0) replyError(client, rid, {1, "Malformed acknowledgement", ""});
            return;
        }
    }
    switch (type) {
        case MsgType::kConfirm:
        case MsgType::kCommitSession:
            // Commit settles the listed pairs as a confirm does; unlisted messages stay
            // unacknowledged.
            settle(st, pairs);
            if (rid != 0) replyOk(client, rid);
            // A flow reply carried along returns credit like one of its own.
            if (type == MsgType::kConfirm && findField(f, "consid") != nullptr) handleFlowReply(client, st, request);
            return;
        case MsgType::kRollbackSession:
        case MsgType::kRecoverSession: {
            const std::int64_t sessionId = intField(f, "sessid", 0);
            // The client drops what it holds and starts its flow counts again: so do we.
            for (auto& [id, c] : st.consumers)
                if (c.sessionId == sessionId) c.inFlight = c.sinceAsk = 0;
            // Answered first: the client clears what it holds before the messages come again.
            giveBackSession(st, sessionId);
            if (rid != 0) replyOk(client, rid);
            pumpQueues();
            return;
        }
        case MsgType::kRecoverMsg: {
            // Gives back the single message this consumer received under seqno, then echoes both
            // values in the reply.
            const std::int64_t consumer = intField(f, "consid", 0);
            const std::int64_t seqno = intField(f, "seqno", 0);
            const std::int64_t connid = st.conn.connid;
            giveBack([&](const QueuedMessage& m) {
                return m.connid == connid && m.consumer == consumer && m.sequence == seqno;
            });
            if (rid != 0) replyOk(client, rid, {{"seqno", Value::int64(seqno)}, {"consid", Value::int64(consumer)}});
            pumpQueues();
            return;
        }
        default: return;
    }
}

// Monitor events get their ids from a counter shared by the whole member.
void Simulator::publishServerEvent(const std::string& topic, Fields props) {
    Prepared p;
    p.event.topic = topic;
    p.event.props = std::move(props);
    p.event.timestamp = nowMs();
    p.event.messageId = "ID:" + options_.name + ".EVT." + std::to_string(++eventCounter_);
    std::string why;
    p.frame = buildEventFrame(p.event, &why);
    // An event that cannot be framed is logged and dropped, and the caller is not told.
    if (p.frame.empty()) {
        logf("cannot write event %s: %s", topic.c_str(), why.c_str());
        return;
    }
    publishPrepared(p);
}

// A flood starts once per connection, when the connection is started and has a started monitor
// consumer. After that, each call only tops it up.
void Simulator::maybeStartFlood(Client& client, ClientState& st) {
    if (flood_.empty() || !st.started) return;
    if (!st.floodDone && st.floodLeft == 0) {
        const bool monitorStarted = std::any_of(st.consumers.begin(), st.consumers.end(),
                                                [](const auto& kv) { return kv.second.started && kv.second.monitor; });
        if (!monitorStarted) return;
        st.floodLeft = options_.flood;
        st.floodStart = std::chrono::steady_clock::now();
        logf("client %" PRIu64 ": flood of %" PRIu64 " events begins", client.id, options_.flood);
    }
    refillFlood(client, st);
}

void Simulator::refillFlood(Client& client, ClientState& st) {
    if (st.floodLeft == 0 || !st.started || client.fd < 0) return;
    // Targets are matched again only after a consumer change, not for every event.
    if (st.consumersChanged) {
        st.floodTargets.assign(flood_.size(), {});
        for (std::size_t i = 0; i < flood_.size(); ++i) {
            std::int64_t sessionId = 0;
            matchingConsumers(st, flood_[i].event, &st.floodTargets[i], &sessionId);
            // The session number travels first in the list so the refill needs no second table.
            if (!st.floodTargets[i].empty()) st.floodTargets[i].insert(st.floodTargets[i].begin(), sessionId);
        }
        st.consumersChanged = false;
    }
    const std::size_t queued = loop_.queuedBytes(client);
    // Nothing more is added while the socket's output already holds kFloodHighWater bytes;
    // onWritable resumes the flood.
    if (queued >= kFloodHighWater) return;
    // With a rate, only the events due by now go out (the first one at once).
    std::uint64_t budget = st.floodLeft;
    if (options_.floodRate > 0) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - st.floodStart;
        // With floodRate 1000 and 0.5 s elapsed, due is 501. With floodNext at 300, the budget is
        // at most 201.
        const auto due = static_cast<std::uint64_t>(options_.floodRate * elapsed.count()) + 1;
        budget = due > st.floodNext ? std::min(budget, due - st.floodNext) : 0;
    }
    scratch_.clear();
    std::uint64_t frames = 0;
    while (budget-- > 0 && queued + scratch_.size() < kFloodHighWater) {
        // Events cycle through the prepared list. One with no matching consumer still uses up its
        // place in the flood.
        const std::size_t i = st.floodNext % flood_.size();
        const std::vector<std::int64_t>& t = st.floodTargets[i];
        if (!t.empty()) {
            // Out of flow credit: the flood goes on when the client's reply comes.
            if (!mayDeliver(st, t.data() + 1, t.size() - 1)) break;
            appendCounted(scratch_, st, flood_[i].frame, t[0], t.data() + 1, t.size() - 1);
            ++frames;
        }
        ++st.floodNext;
        --st.floodLeft;
    }
    // Called even when nothing was appended, since noteSequence itself decides whether to send.
    noteSequence(st);
    if (!scratch_.empty()) loop_.send(client, scratch_);
    {
        std::scoped_lock lock(obsLock_);
        observed_.delivered += frames;
    }
    if (st.floodLeft == 0) {
        st.floodDone = true;
        logf("client %" PRIu64 ": flood of %" PRIu64 " events queued", client.id, options_.flood);
        // The client then has the whole flood (in its socket at least) before the end of stream.
        if (options_.floodClose) client.finishAfterFlush = true;
    }
}

// Refills every flooding client whenever the loop reports writable sockets.
void Simulator::onWritable(NetLoop& loop) {
    loop.forEachClient([&](Client& c) {
        auto it = states_.find(c.id);
        if (it != states_.end() && it->second.floodLeft > 0) refillFlood(c, it->second);
    });
}

// Returns how long the loop may sleep, in milliseconds, or -1 when nothing is due.
int Simulator::onIdle(NetLoop& loop) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    int wait = -1;
    // Keeps the nearest deadline. 1 ms is added so the loop wakes just after the deadline, not
    // just before it, and the wait is held within 0 to 60000 ms.
    auto wish = [&](steady_clock::time_point at) {
        const auto ms = duration_cast<milliseconds>(at - now).count() + 1;
        const int w = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        if (wait < 0 || w < wait) wait = w;
    };
    if (options_.shbc && *options_.shbc > 0) {
        // Half the announced period, so a slow turn never lets the client's view lapse.
        const auto period = milliseconds(std::int64_t{*options_.shbc} * 500);
        if (now >= nextHeartbeat_ && !loop.silent()) {
            const Bytes ping = pingFrame();
            loop.forEachClient([&](Client& c) {
                auto it = states_.find(c.id);
                if (c.fd >= 0 && it != states_.end() && it->second.loggedIn) loop.send(c, ping);
            });
            nextHeartbeat_ = now + period;
        }
        wish(nextHeartbeat_);
    }
    // Rate-limited floods are polled every millisecond while any of them has events left.
    if (options_.floodRate > 0) {
        bool pacing = false;
        loop.forEachClient([&](Client& c) {
            auto it = states_.find(c.id);
            if (it == states_.end() || it->second.floodLeft == 0) return;
            refillFlood(c, it->second);
            pacing = pacing || it->second.floodLeft > 0;
        });
        if (pacing) wish(now + milliseconds(1));
    }
    if (demo_) {
        // A demoRate of 200 gives 5 ms between events, so the n-th event is due at demoStart_ plus
        // n times 5 ms.
        const auto interval = duration<double, std::milli>(1000.0 / options_.demoRate);
        std::uint64_t burst = 0;
        auto due = [&] {
            return demoStart_ + duration_cast<steady_clock::duration>(interval * static_cast<double>(demoSent_));
        };
        if ((loop.silent() || role_ == Role::kStandby || demoPaused_) && now >= due()) {
            // A silent server, a standby or a paused demo publishes nothing; the stream goes on
            // from "now" when it resumes or takes over.
            demoSent_ = static_cast<std::uint64_t>(duration<double, std::milli>(now - demoStart_) / interval) + 1;
        }
        // At most kDemoBurst events go out per turn; a larger backlog is caught up on later turns.
        while (now >= due() && burst++ < kDemoBurst) {
            Prepared p;
            p.event = demo_->next(nowMs());
            std::string why;
            p.frame = buildEventFrame(p.event, &why);
            // Counted even when its frame cannot be built, so the schedule moves on.
            ++demoSent_;
            if (!p.frame.empty()) publishPrepared(p);
        }
        wish(due());
    }
    return wait;
}

void Simulator::onClosed(NetLoop&, Client& client) {
    if (client.peer) {
        partnerLinkClosed(client);
        return;
    }
    // Clients that never got a state, or lost it to a failover or to takeConnection, need nothing
    // more.
    auto it = states_.find(client.id);
    if (it == states_.end()) return;
    ClientState st = std::move(it->second);
    states_.erase(it);
    if (st.loggedIn && inPair_ && !st.destroyed) {
        // Its socket went without a goodbye: the client may come back for it, here or on the partner.
        logf("client %" PRIu64 ": '%s' detached (conid %" PRId64 ")", client.id, st.conn.user.c_str(),
             st.conn.connid);
        detach(std::move(st));
    } else if (st.loggedIn) {
        logf("client %" PRIu64 ": '%s' gone (conid %" PRId64 ")", client.id, st.conn.user.c_str(), st.conn.connid);
        publishGoneEvents(st);
        const std::int64_t connid = st.conn.connid;
        // Its unacknowledged queue messages return to their queues and go out to the remaining
        // consumers at once.
        if (giveBack([&](const QueuedMessage& m) { return m.connid == connid; }) > 0) pumpQueues();
    }
    refreshObserved();
}

void Simulator::publishGoneEvents(const ClientState& st) {
    for (const auto& [id, c] : st.consumers) publishServerEvent("$sys.monitor.consumer.destroy", consumerEventProps(st, c));
    Fields props{{"server", Value::string(options_.name)}, {"target_created", Value::int64(st.loginTime)}};
    addConnProps(props, st.conn);
    publishServerEvent("$sys.monitor.connection.disconnect", std::move(props));
}

// ---- fault-tolerant pair (loop thread) ---------------------------------------------------------

bool Simulator::joinPartner(std::string* error) {
    const int peerPort = options_.ftPeerPort;
    bool refused = false;
    std::string why;
    const int fd = connectLoopback(peerPort, kJoinTimeout, &refused, &why);
    if (fd < 0) {
        if (!refused) {
            if (error) *error = "partner: " + why;
            return false;
        }
        loop_.call([&] { becomeActive("nobody listens on the partner port"); });
        return true;
    }
    {
        std::scoped_lock lock(obsLock_);
        // Reset to pending before the hello goes out, so the wait below sees only the outcome of
        // this join.
        join_ = Join::kPending;
    }
    loop_.call([&] {
        Client& link = loop_.adoptPeer(fd);
        greeting_.erase(link.id);  // we dialled: we say hello, the partner answers
        partner_ = link.id;
        awaitingAnswer_ = true;
        joining_ = true;
        sendToPartner(pairHello());
    });
    std::unique_lock lock(obsLock_);
    // Waits for finishJoin, which is called by the snapshot's end or by a failure of the link.
    if (!obsCv_.wait_for(lock, kJoinTimeout, [&] { return join_ != Join::kPending; })) {
        if (error) *error = "the partner on port " + std::to_string(peerPort) + " sent no snapshot in time";
        return false;
    }
    if (join_ == Join::kFailed) {
        if (error) *error = joinError_;
        return false;
    }
    return true;
}

// Runs on the loop thread and wakes joinPartner.
void Simulator::finishJoin(bool ok, const std::string& why) {
    joining_ = false;
    std::scoped_lock lock(obsLock_);
    join_ = ok ? Join::kDone : Join::kFailed;
    joinError_ = why;
    obsCv_.notify_all();
}

// A link we accepted must start with a hello, and a link we dialled must answer first. After that,
// the active sends state and the standby only confirms it is in step.
void Simulator::onPeerFrame(Client& link, const std::uint8_t* frame, std::size_t size) {
    PairMessage m;
    std::string why;
    if (!decodePairFrame(frame, size, &m, &why)) {
        dropLink(link, "malformed message (" + why + ")");
        return;
    }
    if (greeting_.erase(link.id) > 0) {
        // A member dialled us: its first word must be a hello in our version.
        if (m.kind != PairKind::kHello) {
            dropLink(link, std::string("expected a hello, got ") + pairKindName(m.kind));
            return;
        }
        if (m.version != kPairVersion) {
            dropLink(link, "hello in version " + std::to_string(m.version));
            return;
        }
        // An active member without a partner accepts. A standby, or an active member that already
        // has a partner, refuses and closes the link.
        const PairAnswer answer = role_ == Role::kStandby ? PairAnswer::kStandby
                                  : partner_ != 0          ? PairAnswer::kBusy
                                                           : PairAnswer::kActive;
        loop_.send(link, pairHelloReply(answer));
        if (answer != PairAnswer::kActive) {
            logf("partner link %" PRIu64 ": refused, this member is %s", link.id,
                 answer == PairAnswer::kStandby ? "a standby" : "active with a standby already");
            loop_.closeClient(link, true);
            return;
        }
        partner_ = link.id;
        partnerSynced_ = false;
        logf("partner link %" PRIu64 ": a standby joined, sending the snapshot", link.id);
        // The new standby gets the full state at once, but it counts as in step only after its
        // kSynced.
        sendSnapshot();
        publishPairState();
        return;
    }
    // After the greeting, only the current partner's link is heard.
    if (link.id != partner_) {
        dropLink(link, "not the partner");
        return;
    }
    if (awaitingAnswer_) {
        if (m.kind != PairKind::kHelloReply) {
            dropLink(link, std::string("expected the partner's answer, got ") + pairKindName(m.kind));
            return;
        }
        awaitingAnswer_ = false;
        if (m.answer != PairAnswer::kActive) {
            // Never a second active on a link: the start fails instead.
            partner_ = 0;
            finishJoin(false, "the partner on port " + std::to_string(options_.ftPeerPort) +
                                  (m.answer == PairAnswer::kStandby ? " is a standby" : " has a standby already"));
            loop_.closeClient(link, false);
            publishPairState();
            return;
        }
        // The snapshot that follows is applied through applyFromActive, as role_ is already
        // standby since start().
        logf("partner on port %d is active: standby, taking its snapshot", options_.ftPeerPort);
        publishPairState();
        return;
    }
    if (role_ == Role::kStandby) {
        applyFromActive(link, m);
        return;
    }
    // From the standby, the active accepts only kSynced.
    if (m.kind == PairKind::kSynced) {
        partnerSynced_ = true;
        logf("partner link %" PRIu64 ": the standby is in step", link.id);
        publishPairState();
        return;
    }
    dropLink(link, std::string("unexpected ") + pairKindName(m.kind) + " from the standby");
}

void Simulator::applyFromActive(Client& link, PairMessage& m) {
    switch (m.kind) {
        case PairKind::kSnapshotBegin:
            // The snapshot replaces everything this standby knew: its detached connections and its
            // queue contents.
            detached_.clear();
            for (auto& [name, q] : queues_) {
                q.clear();
                queueChanged(name);
            }
            partnerSynced_ = false;
            publishPairState();
            return;
        case PairKind::kIds:
            // Counters only rise, so an id handed out by the active is never handed out here.
            nextConnid_ = std::max(nextConnid_, m.ids.connid);
            nextSessionId_ = std::max(nextSessionId_, m.ids.session);
            nextConsumerId_ = std::max(nextConsumerId_, m.ids.consumer);
            return;
        case PairKind::kConnection: {
            const std::int64_t connid = m.connection.connid;
            ClientState st;
            std::string why;
            // A record that fails to decode drops the whole link.
            if (!fromRecord(std::move(m.connection), &st, &why)) {
                dropLink(link, "malformed connection " + std::to_string(connid) + " (" + why + ")");
                return;
            }
            // Keeps the higher of the recorded sequence and any sequence heard before.
            if (auto it = detached_.find(connid); it != detached_.end())
                st.sequence = std::max(st.sequence, it->second.sequence);
            // Whatever the counters said, no id seen here is handed out again.
            nextConnid_ = std::max(nextConnid_, connid + 1);
            for (std::int64_t id : st.sessions) nextSessionId_ = std::max(nextSessionId_, id + 1);
            for (const auto& [id, c] : st.consumers) nextConsumerId_ = std::max(nextConsumerId_, id + 1);
            st.detachedOrder = ++detachCounter_;
            // Every connection from the active is kept here as detached, ready for a client that
            // resumes it after a take-over.
            detached_.insert_or_assign(connid, std::move(st));
            return;
        }
        case PairKind::kConnectionGone: detached_.erase(m.connid); return;
        case PairKind::kQueue: {
            std::deque<QueuedMessage>& q = queues_[m.queue.name];
            q.clear();
            for (PairQueuedMessage& pm : m.queue.messages) {
                QueuedMessage qm;
                qm.serial = pm.serial;
                qm.frame.assign(pm.frame.begin(), pm.frame.end());
                // The delivery count is clamped into 32 bits.
                qm.deliveries = static_cast<std::uint32_t>(std::min<std::int64_t>(pm.deliveries, UINT32_MAX));
                qm.connid = pm.connid;
                qm.consumer = pm.consumer;
                qm.sequence = pm.sequence;
                // Serials continue above every message heard.
                nextSerial_ = std::max(nextSerial_, pm.serial + 1);
                q.push_back(std::move(qm));
            }
            queueChanged(m.queue.name);
            return;
        }
        case PairKind::kSequence:
            // Sequence reports for connections not held here are ignored.
            if (auto it = detached_.find(m.connid); it != detached_.end())
                it->second.sequence = std::max(it->second.sequence, m.sequence);
            return;
        case PairKind::kSnapshotEnd:
            partnerSynced_ = true;
            sendToPartner(pairFrame(PairKind::kSynced));
            logf("in step with the active partner: %zu connections", detached_.size());
            if (joining_) finishJoin(true, "");
            publishPairState();
            return;
        // The old active has become standby, so this member takes over and sends it the full
        // state.
        case PairKind::kTakeOver:
            becomeActive("the partner handed over");
            partnerSynced_ = false;
            sendSnapshot();
            publishPairState();
            return;
        default: break;
    }
    dropLink(link, std::string("unexpected ") + pairKindName(m.kind) + " from the active partner");
}

void Simulator::dropLink(Client& link, const std::string& why) {
    logf("partner link %" PRIu64 ": %s, dropping it", link.id, why.c_str());
    loop_.closeClient(link, false);
}

// Called for every closed partner link, including links still in their greeting.
void Simulator::partnerLinkClosed(const Client& link) {
    greeting_.erase(link.id);
    if (link.id != partner_) return;
    partner_ = 0;
    partnerSynced_ = false;
    // A link closed by stop() is no reason to take over.
    if (stopping_) return;
    if (joining_) {
        awaitingAnswer_ = false;
        finishJoin(false, "the partner link closed before the snapshot was through");
    } else if (role_ == Role::kStandby) {
        becomeActive("the partner link broke");
    } else {
        logf("partner link %" PRIu64 ": closed, no standby now", link.id);
    }
    publishPairState();
}

void Simulator::becomeActive(const char* why) {
    role_ = Role::kActive;
    // Skips the numbers the old active may have sent without reporting them. It reports every 64,
    // so after a last report of 128 it may have reached 191; continuing from 192 repeats no
    // number.
    for (auto& [connid, st] : detached_) st.sequence += kSequenceStride;
    logf("active (%s), %zu connections to resume", why, detached_.size());
    publishPairState();
}

// Keeps a logged-in connection without a socket for resumption. Flow counters, flood progress and
// held deliveries are reset, because they belonged to the socket.
void Simulator::detach(ClientState&& st) {
    st.loggedIn = false;
    st.authOnly = false;
    st.floodLeft = 0;
    st.floodTargets.clear();
    st.held.clear();
    for (auto& [id, c] : st.consumers) c.inFlight = c.sinceAsk = 0;
    // detachedOrder grows with each detach, so the lowest value marks the connection detached
    // longest ago.
    st.detachedOrder = ++detachCounter_;
    const std::int64_t connid = st.conn.connid;
    detached_.insert_or_assign(connid, std::move(st));
    // Beyond kMaxDetached, the connection detached longest ago is forgotten for good: the partner
    // is told, and its gone events are published.
    while (detached_.size() > kMaxDetached) {
        auto oldest = std::min_element(detached_.begin(), detached_.end(), [](const auto& a, const auto& b) {
            return a.second.detachedOrder < b.second.detachedOrder;
        });
        logf("detached conid %" PRId64 " forgotten (too many detached)", oldest->first);
        replicateGone(oldest->first);
        publishGoneEvents(oldest->second);
        detached_.erase(oldest);
    }
}

// A detached connection is taken first. Otherwise a connection still attached to another logged-in
// socket is taken from it, and that socket is closed.
bool Simulator::takeConnection(std::int64_t connid, const Client& taker, ClientState* out) {
    if (auto it = detached_.find(connid); it != detached_.end()) {
        *out = std::move(it->second);
        detached_.erase(it);
        return true;
    }
    for (auto it = states_.begin(); it != states_.end(); ++it) {
        const ClientState& st = it->second;
        if (it->first == taker.id || !st.loggedIn || st.destroyed || st.conn.connid != connid) continue;
        // Still attached to an older socket: that one is cut off and its connection moves over.
        if (Client* old = loop_.find(it->first); old != nullptr) loop_.closeClient(*old, false);
        logf("client %" PRIu64 ": conid %" PRId64 " moves to client %" PRIu64, it->first, connid, taker.id);
        *out = std::move(it->second);
        states_.erase(it);
        return true;
    }
    return false;
}

// Replication runs only on the active member of a pair, and only while a partner is linked.
bool Simulator::replicating() const { return inPair_ && role_ == Role::kActive && partner_ != 0; }

void Simulator::sendToPartner(const Bytes& frame) {
    Client* link = loop_.find(partner_);
    // Without a live link, the frame is simply dropped.
    if (link == nullptr || link->fd < 0) return;
    loop_.send(*link, frame);
    // Out now, before the client's reply that follows: a client that saw its reply finds the
    // change on the partner even if this member dies the next moment.
    loop_.flush(*link);
}

// Sends the full state between begin and end markers: the id counters, every live and detached
// connection, and then each queue through queueChanged.
void Simulator::sendSnapshot() {
    if (!replicating()) return;
    sendToPartner(pairFrame(PairKind::kSnapshotBegin));
    sendToPartner(pairIdsFrame({nextConnid_, nextSessionId_, nextConsumerId_}));
    std::size_t n = 0;
    for (auto& [id, st] : states_) {
        if (!st.loggedIn || st.destroyed) continue;
        // Records the sequence the partner now knows, so noteSequence measures from here.
        st.replicatedSequence = st.sequence;
        sendToPartner(pairConnectionFrame(toRecord(st)));
        ++n;
    }
    for (auto& [connid, st] : detached_) {
        st.replicatedSequence = st.sequence;
        sendToPartner(pairConnectionFrame(toRecord(st)));
        ++n;
    }
    for (const auto& [name, q] : queues_) queueChanged(name);
    sendToPartner(pairFrame(PairKind::kSnapshotEnd));
    logf("snapshot of %zu connections sent to the partner", n);
}

// The ids go first, so the standby's counters cover the ids in the record that follows.
void Simulator::replicateConn(ClientState& st) {
    if (!replicating()) return;
    st.replicatedSequence = st.sequence;
    sendToPartner(pairIdsFrame({nextConnid_, nextSessionId_, nextConsumerId_}));
    sendToPartner(pairConnectionFrame(toRecord(st)));
}

void Simulator::replicateGone(std::int64_t connid) {
    if (replicating()) sendToPartner(pairConnectionGone(connid));
}

void Simulator::noteSequence(ClientState& st) {
    // Reports only after kSequenceStride new numbers. After a report at 128, a current 191 sends
    // nothing and 192 sends.
    if (st.sequence - st.replicatedSequence < kSequenceStride || !replicating()) return;
    st.replicatedSequence = st.sequence;
    sendToPartner(pairSequence(st.conn.connid, st.sequence));
}

// Copies what outlives a socket. Held deliveries, flow counters, flood progress and authOnly are
// not part of the record.
PairConnection Simulator::toRecord(const ClientState& st) const {
    PairConnection r;
    r.connid = st.conn.connid;
    r.user = st.conn.user;
    r.clientId = st.clientId;
    r.host = st.conn.host;
    r.type = st.conn.type;
    r.ft = st.conn.ft;
    r.xa = st.conn.xa;
    r.ssl = st.conn.ssl;
    r.loginTime = st.loginTime;
    r.started = st.started;
    r.sequence = st.sequence;
    r.sessions.assign(st.sessions.begin(), st.sessions.end());
    for (const auto& [id, c] : st.consumers) {
        PairConsumer pc;
        pc.id = c.id;
        pc.sessionId = c.sessionId;
        pc.dest = c.dest;
        pc.topic = c.topic;
        pc.selectorText = c.selectorText;
        pc.selectorBytes = c.selectorBytes;
        pc.started = c.started;
        pc.delay = c.delay;
        pc.activated = c.activated;
        pc.receiving = c.receiving;
        pc.receiveId = c.receiveId;
        r.consumers.push_back(std::move(pc));
    }
    r.txok = st.txok;
    r.tempDests = st.tempDests;
    return r;
}

// Rebuilds a state from the partner's record, decoding each selector again from its bytes. A
// selector that fails leaves *out unchanged and returns false.
bool Simulator::fromRecord(PairConnection&& r, ClientState* out, std::string* why) {
    ClientState st;
    st.conn.connid = r.connid;
    st.conn.user = std::move(r.user);
    st.clientId = std::move(r.clientId);
    st.conn.host = std::move(r.host);
    st.conn.type = std::move(r.type);
    st.conn.ft = r.ft;
    st.conn.xa = r.xa;
    st.conn.ssl = r.ssl;
    st.loginTime = r.loginTime;
    st.started = r.started;
    st.sequence = r.sequence;
    // The sequence counts as already reported, so the next noteSequence measures from it.
    st.replicatedSequence = r.sequence;
    st.sessions.insert(r.sessions.begin(), r.sessions.end());
    for (PairConsumer& pc : r.consumers) {
        Consumer c;
        c.id = pc.id;
        c.sessionId = pc.sessionId;
        c.dest = std::move(pc.dest);
        c.topic = pc.topic;
        c.pattern = splitTopic(c.dest);
        c.monitor = c.topic && c.dest.rfind(kMonitorPrefix, 0) == 0;
        c.selectorText = std::move(pc.selectorText);
        if (!pc.selectorBytes.empty()) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(pc.selectorBytes.data());
            if (!CompiledSelector::decode(bytes, pc.selectorBytes.size(), &c.selector, why)) return false;
            c.hasSelector = true;
            c.selectorBytes = std::move(pc.selectorBytes);
        }
        c.started = pc.started;
        c.delay = pc.delay;
        c.activated = pc.activated;
        c.receiving = pc.receiving;
        c.receiveId = pc.receiveId;
        const std::int64_t id = c.id;
        st.consumers.insert_or_assign(id, std::move(c));
    }
    st.txok = std::move(r.txok);
    st.tempDests = std::move(r.tempDests);
    *out = std::move(st);
    return true;
}

void Simulator::publishPairState() {
    std::scoped_lock lock(obsLock_);
    observedRole_ = role_;
    // The partner counts as present only once its answer has arrived.
    observedPartner_ = partner_ != 0 && !awaitingAnswer_;
    observedSynced_ = partnerSynced_;
    obsCv_.notify_all();
}

// Counts logged-in clients, and counts consumers only when both they and their connection are
// started.
void Simulator::refreshObserved() {
    int clients = 0;
    int consumers = 0;
    for (const auto& [id, st] : states_) {
        if (!st.loggedIn) continue;
        ++clients;
        if (!st.started) continue;
        for (const auto& [cid, c] : st.consumers)
            if (c.started) ++consumers;
    }
    std::scoped_lock lock(obsLock_);
    observed_.clients = clients;
    observed_.consumers = consumers;
    obsCv_.notify_all();
}

void Simulator::logf(const char* format, ...) const {
    if (!options_.log) return;
    // Longer messages are cut to 511 characters.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "zarnsim: %s\n", line);
}

// Wall-clock milliseconds since the epoch, as sent in svrutc and in event times.
std::int64_t Simulator::nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zarnsim
