// Monitor events as the server publishes them: the event record (topic, typed properties, an
// optional copy of an application message), its frame written through the library's codec, the
// application messages that events carry in "message_bytes", the seeded demo stream and the
// fixed set of events a flood cycles through. Pure: no sockets or shared state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire.hpp"
#include "selector_eval.hpp"

namespace zarnsim {

// Body kinds of the application messages an event can carry.
enum class BodyKind { kMap, kText, kBytes, kStream, kObject, kPlain };
const char* bodyKindName(BodyKind kind);
std::optional<BodyKind> bodyKindFromName(std::string_view name);

struct Event {
    std::string topic;             // full topic name, "$sys.monitor.connection.connect"
    Fields props;                  // in the order given
    std::optional<BodyKind> embed; // carry a copy of an application message of this kind
    std::int64_t timestamp = 0;    // JMSTimestamp in ms since the epoch
    std::string messageId;         // JMSMessageID; none when empty
    bool queue = false;            // `topic` names a queue: a message sent to it, not an event
    // When above 0, the copy in "message_bytes" is a map message of nestDepth maps, each the only
    // field "m" of the one around it, the innermost holding one string "big" of nestBytes bytes
    // (a hostile server's cheap way to make a reader pay per level); `embed` is then ignored.
    int nestDepth = 0;
    std::size_t nestBytes = 0;
};

// The event's frame: a map message with "message_bytes" when it carries a copy, else a plain
// message; destination the topic (or the queue), non-persistent. Empty with `*error` set on failure (a topic
// the codec cannot encode, a property it refuses).
Bytes buildEventFrame(const Event& event, std::string* error);

// Frame of the application message number `n` of body kind `kind`: headers, properties of every
// scalar type and a body typical for the kind. Deterministic for given (kind, n, timestamp).
Bytes buildAppMessage(BodyKind kind, std::uint64_t n, std::int64_t timestamp);

// What a selector sees of the event: its properties, and the header fields a selector may name.
SelectorValue eventLookup(const Event& event, std::string_view name, int propertyId);

// The "conn_*" properties of a client connection.
struct ConnInfo {
    std::string user;
    std::string host;
    std::string type;  // "Generic", "Queue", "Topic", "XA" ...
    std::int64_t connid = 0;
    bool ft = false;
    bool xa = false;
    bool ssl = false;
};
void addConnProps(Fields& props, const ConnInfo& conn);

// A deterministic mixed stream of events: connections, message traffic with copies of every body
// kind, producers, consumers, administration and limits, with properties of every type.
class DemoGenerator {
public:
    DemoGenerator(std::string server, std::uint64_t seed);
    Event next(std::int64_t nowMs);

private:
    std::uint64_t random();
    std::uint64_t pick(std::uint64_t n) { return random() % n; }
    ConnInfo randomConn();

    std::string server_;
    std::uint64_t state_;
    std::uint64_t count_ = 0;
    std::int64_t nextConnid_ = 1000;
};

// The distinct events a flood cycles through: nine plain events of about ten properties and one
// map event carrying a message copy.
std::vector<Event> floodEvents(const std::string& server, std::int64_t nowMs);

}  // namespace zarnsim
