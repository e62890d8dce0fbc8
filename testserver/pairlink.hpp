// The replication link between the two simulators of a fault-tolerant pair: its frames and
// messages. The active member sends what its clients built (connections, sessions, consumers, id
// counters, delivery sequence numbers, queues with what each consumer holds unacknowledged), as a snapshot to a newly joined standby and then as it
// happens; the standby keeps it so that clients can resume on it once it is active.
//
// A frame is a 4-byte big-endian length (the 8-byte header included), kPairMagic, one kind byte
// and the kind's payload of var-longs, one-byte booleans and counted strings. Pure: bytes in,
// records out; every count and length read from the partner is checked against what is left, so
// a broken or hostile partner gets a refusal, never a crash. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wire.hpp"

namespace zarnsim {

// "ZSPL": distinct from the client protocol's magic, so a client that dials the replication port
// (or a partner that dials the client port) is cut off at its first frame.
inline constexpr std::uint32_t kPairMagic = 0x5A53504Cu;
inline constexpr std::uint32_t kMaxPairFrame = 16u * 1024u * 1024u;
// The format's version, sent in the hello; a partner speaking another one is refused.
inline constexpr std::int64_t kPairVersion = 1;

enum class PairKind : std::uint8_t {
    kHello = 1,           // the dialling member: version
    kHelloReply = 2,      // the dialled member's answer (PairAnswer)
    kSnapshotBegin = 3,   // the standby forgets what it holds; the snapshot follows
    kSnapshotEnd = 4,     // the snapshot is complete; the standby answers kSynced
    kSynced = 5,          // standby -> active: the snapshot is applied
    kIds = 6,             // the id counters (PairIds)
    kConnection = 7,      // one connection's whole state, new or changed (PairConnection)
    kConnectionGone = 8,  // connid: destroyed by its client, or dropped from the detached ones
    kSequence = 9,        // connid, the delivery sequence number it has reached
    kTakeOver = 10,       // active -> standby: become active; the sender is standby from now on
    kQueue = 11,          // one queue's whole content, after every change (PairQueue)
};
const char* pairKindName(PairKind kind);

// How the dialled member answers a hello.
enum class PairAnswer : std::uint8_t {
    kActive = 0,   // a snapshot follows: the dialling member is its standby
    kStandby = 1,  // it is a standby itself; the link ends
    kBusy = 2,     // it is active and has a standby already; the link ends
};

// The next id of each kind the active would hand out.
struct PairIds {
    std::int64_t connid = 0;
    std::int64_t session = 0;
    std::int64_t consumer = 0;
};

struct PairConsumer {
    std::int64_t id = 0;
    std::int64_t sessionId = 0;
    std::string dest;
    bool topic = true;
    std::string selectorText;
    std::string selectorBytes;  // the compiled form as the client sent it; empty: none
    bool started = false;
    bool delay = false;
    // Queue consumers: what the client last reported when it resumed.
    bool activated = false;
    bool receiving = false;
    std::int32_t receiveId = 0;
};

struct PairConnection {
    std::int64_t connid = 0;
    std::string user;
    std::string clientId;  // empty: none
    std::string host;
    std::string type;  // "Generic", "Queue", "Topic", "XA"
    bool ft = false;
    bool xa = false;
    bool ssl = false;
    std::int64_t loginTime = 0;
    bool started = false;
    std::int64_t sequence = 0;  // the last delivery sequence number used
    std::vector<std::int64_t> sessions;
    std::vector<PairConsumer> consumers;
    std::string txok;  // as the client last sent it
    std::vector<std::pair<std::string, std::string>> tempDests;  // ("tmpq0", name) ...
};

// A message of a queue: ready, or delivered to a consumer of a connection and not acknowledged.
struct PairQueuedMessage {
    std::int64_t serial = 0;      // arrival order in the pair
    std::int64_t deliveries = 0;  // how often it has gone out
    std::int64_t connid = 0;      // the connection it last went to (0: none)
    std::int64_t consumer = 0;    // the consumer holding it unacknowledged (0: ready)
    std::int64_t sequence = 0;    // the sequence number it went out under (0: none)
    std::string frame;            // the message as the codec wrote it
};

struct PairQueue {
    std::string name;
    std::vector<PairQueuedMessage> messages;  // in arrival order
};

struct PairMessage {
    PairKind kind = PairKind::kHello;
    std::int64_t version = 0;                 // kHello
    PairAnswer answer = PairAnswer::kActive;  // kHelloReply
    std::int64_t connid = 0;                  // kConnectionGone, kSequence
    std::int64_t sequence = 0;                // kSequence
    PairIds ids;                              // kIds
    PairConnection connection;                // kConnection
    PairQueue queue;                          // kQueue
};

// Frames. Kinds without payload (snapshot begin and end, synced, take-over) use pairFrame.
Bytes pairFrame(PairKind kind);
Bytes pairHello(std::int64_t version = kPairVersion);
Bytes pairHelloReply(PairAnswer answer);
Bytes pairIdsFrame(const PairIds& ids);
Bytes pairConnectionFrame(const PairConnection& connection);
Bytes pairConnectionGone(std::int64_t connid);
Bytes pairSequence(std::int64_t connid, std::int64_t sequence);
Bytes pairQueueFrame(const PairQueue& queue);

// Decodes one whole frame (header included, its length and magic already checked by whoever cut
// it). False with the reason in *error for an unknown kind, a short or overlong payload, a
// boolean other than 0 or 1, a count or length past the end, or an id that is not positive.
bool decodePairFrame(const std::uint8_t* frame, std::size_t size, PairMessage* out, std::string* error);

}  // namespace zarnsim
