// Monitor events and the application messages they carry, written through the library's public
// message API, plus the seeded demo stream and the flood set. Any thread; no shared state.
#include "events.hpp"

#include <cstdio>

#include "zarn/dest.h"
#include "zarn/msg.h"
#include "zarn/msgbody.h"

namespace zarnsim {
namespace {

// One table serves both bodyKindName and bodyKindFromName, so adding a kind takes one row to make
// it both named and parsed.
struct KindName {
    BodyKind kind;
    const char* name;
};
constexpr KindName kKindNames[] = {
    {BodyKind::kMap, "map"},       {BodyKind::kText, "text"},     {BodyKind::kBytes, "bytes"},
    {BodyKind::kStream, "stream"}, {BodyKind::kObject, "object"}, {BodyKind::kPlain, "plain"},
};

// Owns a message handle for the length of one build.
class MsgHolder {
public:
    MsgHolder() = default;
    // The handle starts null, so a holder whose create call never set it destroys nothing.
    ~MsgHolder() {
        if (msg_ != nullptr) zarnMsg_Destroy(msg_);
    }
    MsgHolder(const MsgHolder&) = delete;
    MsgHolder& operator=(const MsgHolder&) = delete;
    // Address handed to the library's create functions, which write the new handle into it.
    zarnMsg* out() { return &msg_; }
    zarnMsg get() const { return msg_; }

private:
    zarnMsg msg_ = nullptr;
};

// Creates a temporary destination and attaches it. The local destination handle is destroyed
// whether or not attaching worked, and the result is false if either step fails.
bool setDestination(zarnMsg msg, zarnDestinationType type, const char* name) {
    zarnDestination dest = 0;
    if (zarnDestination_Create(&dest, type, name) != ZARN_OK) return false;
    const bool ok = zarnMsg_SetDestination(msg, dest) == ZARN_OK;
    zarnDestination_Destroy(dest);
    return ok;
}

// Fixed pools read by the counter or by the generator. Their sizes (4, 6, 4) are repeated below as
// literal divisors and pick() bounds, so resizing a pool means changing those numbers too.
const char* const kRegions[] = {"emea", "apac", "amer", "nordics"};
const char* const kUsers[] = {"alice", "bob", "carol", "dave", "ops", "billing"};
const char* const kConnTypes[] = {"Generic", "Queue", "Topic", "XA"};

}  // namespace

// Returns "?" for a kind with no row in the table.
const char* bodyKindName(BodyKind kind) {
    for (const KindName& k : kKindNames)
        if (k.kind == kind) return k.name;
    return "?";
}

// Exact, case-sensitive match against the table names; anything else gives nullopt.
std::optional<BodyKind> bodyKindFromName(std::string_view name) {
    for (const KindName& k : kKindNames)
        if (name == k.name) return k.kind;
    return std::nullopt;
}

// Builds a complete application message whose headers, properties and body values all derive from
// n and the given timestamp, so equal n gives equal content. Returns empty Bytes if any library
// call fails.
Bytes buildAppMessage(BodyKind kind, std::uint64_t n, std::int64_t timestamp) {
    MsgHolder m;
    zarn_status s = ZARN_OK;
    switch (kind) {
        case BodyKind::kMap: s = zarnMapMsg_Create(m.out()); break;
        case BodyKind::kText: s = zarnTextMsg_Create(m.out()); break;
        case BodyKind::kBytes: s = zarnBytesMsg_Create(m.out()); break;
        case BodyKind::kStream: s = zarnStreamMsg_Create(m.out()); break;
        case BodyKind::kObject: s = zarnObjectMsg_Create(m.out()); break;
        case BodyKind::kPlain: s = zarnMsg_Create(m.out()); break;
    }
    // Nothing is left to serialize after a failed create; MsgHolder frees whatever was created.
    if (s != ZARN_OK) return {};
    zarnMsg msg = m.get();
    const auto i = static_cast<std::int64_t>(n);
    // For n = 5: region "apac", message ID "ID:ZARNSIM.APP.6", correlation ID "corr-5",
    // non-persistent because n is odd, priority 5, and express false.
    const char* region = kRegions[n % 4];
    char id[64];
    std::snprintf(id, sizeof id, "ID:ZARNSIM.APP.%llu", static_cast<unsigned long long>(n + 1));
    char corr[32];
    std::snprintf(corr, sizeof corr, "corr-%llu", static_cast<unsigned long long>(n % 97));
    // Map, bytes and object messages go to the "orders" queue with type "order". Text, stream and
    // plain ones go to the "prices" topic with type "quote".
    const bool isOrder = kind == BodyKind::kMap || kind == BodyKind::kBytes || kind == BodyKind::kObject;
    // The && chain stops at the first failing setter, so nothing after an earlier failure is set.
    bool ok = setDestination(msg, isOrder ? ZARN_QUEUE : ZARN_TOPIC, isOrder ? "orders" : "prices") &&
              zarnMsg_SetMessageID(msg, id) == ZARN_OK && zarnMsg_SetTimestamp(msg, timestamp) == ZARN_OK &&
              zarnMsg_SetCorrelationID(msg, corr) == ZARN_OK &&
              zarnMsg_SetType(msg, isOrder ? "order" : "quote") == ZARN_OK &&
              zarnMsg_SetDeliveryMode(msg, n % 2 == 0 ? ZARN_PERSISTENT : ZARN_NON_PERSISTENT) == ZARN_OK &&
              zarnMsg_SetPriority(msg, static_cast<zarn_int>(n % 10)) == ZARN_OK &&
              zarnMsg_SetBooleanProperty(msg, "express", n % 3 == 0 ? ZARN_TRUE : ZARN_FALSE) == ZARN_OK &&
              zarnMsg_SetByteProperty(msg, "flags", static_cast<zarn_byte>(n % 8)) == ZARN_OK &&
              zarnMsg_SetShortProperty(msg, "level", static_cast<zarn_short>(n % 5 + 1)) == ZARN_OK &&
              zarnMsg_SetIntProperty(msg, "qty", static_cast<zarn_int>(n % 250 + 1)) == ZARN_OK &&
              zarnMsg_SetLongProperty(msg, "orderId", 700000 + i) == ZARN_OK &&
              zarnMsg_SetFloatProperty(msg, "discount", 0.25f * static_cast<float>(n % 4)) == ZARN_OK &&
              zarnMsg_SetDoubleProperty(msg, "price", 99.5 + static_cast<double>(n % 50)) == ZARN_OK &&
              zarnMsg_SetStringProperty(msg, "region", region) == ZARN_OK;
    if (!ok) return {};
    switch (kind) {
        case BodyKind::kMap: {
            const zarn_long lots[] = {100, 200, 300};
            ok = zarnMapMsg_SetString(msg, "customer", kUsers[n % 6]) == ZARN_OK &&
                 zarnMapMsg_SetInt(msg, "items", static_cast<zarn_int>(n % 9 + 1)) == ZARN_OK &&
                 zarnMapMsg_SetDouble(msg, "total", 1234.5 + static_cast<double>(n)) == ZARN_OK &&
                 zarnMapMsg_SetBoolean(msg, "paid", n % 2 == 0 ? ZARN_TRUE : ZARN_FALSE) == ZARN_OK &&
                 zarnMapMsg_SetChar(msg, "grade", static_cast<zarn_wchar>('A' + n % 3)) == ZARN_OK &&
                 zarnMapMsg_SetBytes(msg, "token", "\x01\x02\x03\x04", 4) == ZARN_OK &&
                 zarnMapMsg_SetLongArray(msg, "lots", lots, 3) == ZARN_OK;
            break;
        }
        case BodyKind::kText: {
            char text[96];
            std::snprintf(text, sizeof text, "quote %llu: %s 101.25/101.50",
                          static_cast<unsigned long long>(n + 1), region);
            ok = zarnTextMsg_SetText(msg, text) == ZARN_OK;
            break;
        }
        case BodyKind::kBytes:
            ok = zarnBytesMsg_WriteInt(msg, static_cast<zarn_int>(n)) == ZARN_OK &&
                 zarnBytesMsg_WriteUTF(msg, "order") == ZARN_OK &&
                 zarnBytesMsg_WriteDouble(msg, 42.5) == ZARN_OK;
            break;
        case BodyKind::kStream:
            ok = zarnStreamMsg_WriteString(msg, region) == ZARN_OK &&
                 zarnStreamMsg_WriteInt(msg, static_cast<zarn_int>(n)) == ZARN_OK &&
                 zarnStreamMsg_WriteDouble(msg, 101.25) == ZARN_OK &&
                 zarnStreamMsg_WriteBoolean(msg, ZARN_TRUE) == ZARN_OK;
            break;
        case BodyKind::kObject: {
            // Stands for a serialized object: opaque bytes to the server and the monitor.
            const std::uint8_t blob[] = {0xAC, 0xED, 0x00, 0x05, 0x74, 0x00, 0x05, 'o', 'r', 'd', 'e', 'r'};
            // sizeof blob covers all 12 bytes, which are handed over as a raw byte array.
            ok = zarnObjectMsg_SetObjectBytes(msg, blob, sizeof blob) == ZARN_OK;
            break;
        }
        case BodyKind::kPlain:
            // A plain message has no body; only its headers and properties are set.
            break;
    }
    if (!ok) return {};
    // Callers treat an empty result as failure.
    return frameOfMessage(msg);
}

namespace {

// depth maps, each inside the one around it as its field "m"; the innermost holds "big".
bool buildNestedMap(int depth, std::size_t bytes, zarnMsg* out) {
    // The payload is bytes copies of 'x'; a size of 0 gives an empty string.
    const std::string big(bytes, 'x');
    zarnMsg inner = nullptr;
    if (zarnMapMsg_Create(&inner) != ZARN_OK) return false;
    bool ok = zarnMapMsg_SetString(inner, "big", big.c_str()) == ZARN_OK;
    // Depth 1 returns the innermost map itself, and depth 3 wraps it twice, giving m -> m -> big.
    // At each step inner is the outermost map built so far and the one handle to the whole chain.
    for (int level = 1; ok && level < depth; ++level) {
        zarnMsg outer = nullptr;
        // The outer map takes over the only reference to the inner one.
        ok = zarnMapMsg_Create(&outer) == ZARN_OK && zarnMapMsg_SetMapMsg(outer, "m", inner, ZARN_TRUE) == ZARN_OK;
        if (!ok) {
            if (outer != nullptr) zarnMsg_Destroy(outer);
            break;
        }
        inner = outer;
    }
    // Destroying inner releases the chain built so far, since each outer map holds the one inside
    // it.
    if (!ok) {
        zarnMsg_Destroy(inner);
        return false;
    }
    *out = inner;
    return true;
}

}  // namespace

// Builds the wire frame of a monitor event. With a nesting depth, the body is a map whose
// "message_bytes" holds the serialized nested map. Otherwise, with embed, that field holds a
// generated application message (counter 0, the event's timestamp). With neither, the event is a
// plain message with no body. error may be null.
Bytes buildEventFrame(const Event& event, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return Bytes{};
    };
    MsgHolder m;
    Bytes copy;
    if (event.embed || event.nestDepth > 0) {
        // nestDepth wins when both it and embed are set.
        if (event.nestDepth > 0) {
            zarnMsg nested = nullptr;
            if (!buildNestedMap(event.nestDepth, event.nestBytes, &nested)) return fail("cannot build the nested map");
            copy = frameOfMessage(nested);
            // The nested map is needed only for its bytes, so it is freed right after framing.
            zarnMsg_Destroy(nested);
        } else {
            copy = buildAppMessage(*event.embed, 0, event.timestamp);
        }
        if (copy.empty()) return fail("cannot build the message copy");
        if (zarnMapMsg_Create(m.out()) != ZARN_OK ||
            zarnMapMsg_SetBytes(m.get(), "message_bytes", copy.data(), static_cast<zarn_uint>(copy.size())) != ZARN_OK)
            return fail("cannot build the event");
    } else if (zarnMsg_Create(m.out()) != ZARN_OK) {
        return fail("cannot build the event");
    }
    zarnMsg msg = m.get();
    // event.queue chooses the destination kind; a name the library refuses is reported with that
    // kind and name.
    if (!setDestination(msg, event.queue ? ZARN_QUEUE : ZARN_TOPIC, event.topic.c_str()))
        return fail(std::string("invalid ") + (event.queue ? "queue" : "topic") + " '" + event.topic + "'");
    // Events are always non-persistent, and the message ID header is set only when one was given.
    if (zarnMsg_SetDeliveryMode(msg, ZARN_NON_PERSISTENT) != ZARN_OK ||
        zarnMsg_SetTimestamp(msg, event.timestamp) != ZARN_OK ||
        (!event.messageId.empty() && zarnMsg_SetMessageID(msg, event.messageId.c_str()) != ZARN_OK))
        return fail("cannot set the event's headers");
    // The first property the library refuses stops the build, and its name goes into the error.
    for (const Field& f : event.props)
        if (!setMessageProperty(msg, f)) return fail("invalid property '" + f.name + "'");
    Bytes frame = frameOfMessage(msg);
    if (frame.empty()) return fail("cannot write the event");
    return frame;
}

// Values a message selector sees for one event. propertyId 0 means an ordinary property looked up
// by name. The listed ids return fixed or header values: 1 the string NON_PERSISTENT (the mode
// buildEventFrame sets), 2 the constant 4, 3 the message ID or null when there is none, 4 the
// timestamp and 7 the topic. Every other id is null.
SelectorValue eventLookup(const Event& event, std::string_view name, int propertyId) {
    switch (propertyId) {
        case 0: break;
        case 1: return SelectorValue::of("NON_PERSISTENT");
        case 2: return SelectorValue::of(static_cast<int64_t>(4));
        case 3: return event.messageId.empty() ? SelectorValue::null() : SelectorValue::of(event.messageId);
        case 4: return SelectorValue::of(static_cast<int64_t>(event.timestamp));
        case 7: return SelectorValue::of(event.topic);
        default: return SelectorValue::null();
    }
    const Value* v = findField(event.props, name);
    // A property the event lacks compares as null.
    if (v == nullptr) return SelectorValue::null();
    // Booleans and every integer width are read from v->integer, floats and doubles from v->real,
    // and strings from v->text. All other types are null to the selector.
    switch (v->type) {
        case Value::Type::kBool: return SelectorValue::of(v->integer != 0);
        case Value::Type::kByte:
        case Value::Type::kShort:
        case Value::Type::kInt:
        case Value::Type::kLong: return SelectorValue::of(static_cast<int64_t>(v->integer));
        case Value::Type::kFloat:
        case Value::Type::kDouble: return SelectorValue::of(v->real);
        case Value::Type::kString: return SelectorValue::of(v->text);
        default: return SelectorValue::null();
    }
}

// Appends seven conn_ properties in a fixed order without checking for existing ones, so calling
// it twice duplicates them.
void addConnProps(Fields& props, const ConnInfo& conn) {
    props.push_back({"conn_username", Value::string(conn.user)});
    props.push_back({"conn_hostname", Value::string(conn.host)});
    props.push_back({"conn_type", Value::string(conn.type)});
    props.push_back({"conn_connid", Value::int64(conn.connid)});
    props.push_back({"conn_ft", Value::boolean(conn.ft)});
    props.push_back({"conn_xa", Value::boolean(conn.xa)});
    props.push_back({"conn_ssl", Value::boolean(conn.ssl)});
}

// The same seed always yields the same event sequence.
DemoGenerator::DemoGenerator(std::string server, std::uint64_t seed)
    : server_(std::move(server)), state_(seed) {}

// Advances state_ once per call; every random choice the generator makes comes from here.
std::uint64_t DemoGenerator::random() {
    // splitmix64: the same sequence on every platform for a given seed.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Makes six draws in a fixed order, so reordering these lines changes every later event for a
// given seed.
ConnInfo DemoGenerator::randomConn() {
    ConnInfo c;
    c.user = kUsers[pick(6)];
    c.host = "host-" + std::to_string(pick(12) + 1) + ".example.net";
    c.type = kConnTypes[pick(4)];
    // Events thus name a connection ID at, or up to 19 below, the newest ID handed out by a
    // connect event.
    c.connid = nextConnid_ - static_cast<std::int64_t>(pick(20));
    c.ft = pick(4) == 0;
    // xa follows the chosen type rather than getting a draw of its own.
    c.xa = c.type == "XA";
    c.ssl = pick(2) == 0;
    return c;
}

// Produces the n-th event of a fixed 12-step cycle chosen by n % 12. Steps 1, 2, 4, 6, 8 and 10
// are message events embedding map, text, bytes, stream, object and plain bodies. The others are a
// connect, producer and consumer creation, an admin change, server limits, and finally one of
// three destroy or disconnect events.
Event DemoGenerator::next(std::int64_t nowMs) {
    const std::uint64_t n = count_++;
    Event e;
    e.timestamp = nowMs;
    // For server "s1" and n = 0 the ID is "ID:s1.DEMO.1".
    e.messageId = "ID:" + server_ + ".DEMO." + std::to_string(n + 1);
    Fields& p = e.props;
    p.push_back({"server", Value::string(server_)});
    // Uptime of the event's target: how long before "now" it was created.
    const std::int64_t age = static_cast<std::int64_t>(pick(3 * 3600 * 1000));
    // justNow gives nowMs for a target created by this very event; otherwise the target is created
    // age milliseconds before nowMs, at most three hours earlier.
    auto created = [&](bool justNow) { p.push_back({"target_created", Value::int64(justNow ? nowMs : nowMs - age)}); };
    // Common shape of the message events: the body kind to embed, the destination name, a random
    // size and priority, then a random connection.
    auto message = [&](const char* topic, const char* dest, BodyKind kind) {
        e.topic = topic;
        e.embed = kind;
        created(false);
        p.push_back({"target_dest_name", Value::string(dest)});
        p.push_back({"msg_size", Value::int32(static_cast<std::int32_t>(200 + pick(4000)))});
        p.push_back({"msg_priority", Value::byte(static_cast<std::int8_t>(pick(10)))});
        addConnProps(p, randomConn());
    };
    switch (n % 12) {
        case 0: {
            e.topic = "$sys.monitor.connection.connect";
            created(true);
            ConnInfo c = randomConn();
            // Only connect events advance nextConnid_, so this event introduces the newest
            // connection ID.
            c.connid = ++nextConnid_;
            addConnProps(p, c);
            break;
        }
        case 1: message("$sys.monitor.Q.r.orders", "orders", BodyKind::kMap); break;
        case 2: message("$sys.monitor.T.s.prices", "prices", BodyKind::kText); break;
        case 3:
            e.topic = "$sys.monitor.producer.create";
            created(true);
            p.push_back({"target_dest_name", Value::string("orders")});
            p.push_back({"target_dest_type", Value::string("queue")});
            p.push_back({"target_id", Value::int64(static_cast<std::int64_t>(5000 + n))});
            addConnProps(p, randomConn());
            break;
        case 4: message("$sys.monitor.Q.s.orders", "orders", BodyKind::kBytes); break;
        case 5:
            e.topic = "$sys.monitor.consumer.create";
            created(true);
            p.push_back({"target_dest_name", Value::string("prices")});
            p.push_back({"target_dest_type", Value::string("topic")});
            p.push_back({"target_selector", Value::string("region = 'emea' AND price > 100")});
            p.push_back({"target_id", Value::int64(static_cast<std::int64_t>(9000 + n))});
            p.push_back({"target_durable", Value::boolean(false)});
            addConnProps(p, randomConn());
            break;
        case 6: message("$sys.monitor.T.r.prices", "prices", BodyKind::kStream); break;
        case 7:
            e.topic = "$sys.monitor.admin.change";
            created(false);
            p.push_back({"target_object", Value::string("queue")});
            p.push_back({"target_name", Value::string("orders")});
            p.push_back({"change", Value::string("maxbytes=10MB")});
            p.push_back({"admin_grade", Value::wchar(static_cast<std::uint16_t>('A' + pick(3)))});
            p.push_back({"admin_token", Value::bytes(std::string("\x7f\x00\x10\x20\x30", 5))});
            // A default-constructed Value, kept as a property so the event carries one entry of
            // that kind.
            p.push_back({"admin_note", Value{}});
            p.push_back({"conn_username", Value::string("admin")});
            p.push_back({"conn_hostname", Value::string("console.example.net")});
            break;
        case 8: message("$sys.monitor.Q.r.invoices", "invoices", BodyKind::kObject); break;
        case 9:
            e.topic = "$sys.monitor.server.limits";
            created(false);
            p.push_back({"memory_used_pct", Value::float64(50.0 + static_cast<double>(pick(5000)) / 100.0)});
            p.push_back({"load_factor", Value::float32(static_cast<float>(pick(100)) / 8.0f)});
            p.push_back({"threads", Value::shortInt(static_cast<std::int16_t>(16 + pick(48)))});
            p.push_back({"severity", Value::byte(static_cast<std::int8_t>(pick(4)))});
            p.push_back({"critical", Value::boolean(pick(5) == 0)});
            p.push_back({"pending_msgs", Value::int64(static_cast<std::int64_t>(pick(1000000)))});
            p.push_back({"connections", Value::int32(static_cast<std::int32_t>(pick(500)))});
            break;
        case 10: message("$sys.monitor.Q.s.audit", "audit", BodyKind::kPlain); break;
        default: {
            static const char* const kGone[] = {"$sys.monitor.producer.destroy", "$sys.monitor.consumer.destroy",
                                                "$sys.monitor.connection.disconnect"};
            const std::uint64_t which = pick(3);
            e.topic = kGone[which];
            created(false);
            // Disconnect events (which == 2) carry no destination or target ID.
            if (which < 2) {
                p.push_back({"target_dest_name", Value::string(which == 0 ? "orders" : "prices")});
                // The bound of the target ID draw grows with n, so later events can name later
                // producers and consumers.
                p.push_back({"target_id", Value::int64(static_cast<std::int64_t>(5000 + pick(n + 1)))});
            }
            addConnProps(p, randomConn());
            break;
        }
    }
    return e;
}

// Ten events over nine topics, with the first topic repeated as the tenth event, which alone
// embeds a map copy. Apart from the server name and nowMs, every value is fixed.
std::vector<Event> floodEvents(const std::string& server, std::int64_t nowMs) {
    static const char* const kTopics[] = {
        "$sys.monitor.Q.r.bench",           "$sys.monitor.T.s.bench",        "$sys.monitor.Q.s.bench",
        "$sys.monitor.T.r.bench",           "$sys.monitor.producer.create",  "$sys.monitor.consumer.create",
        "$sys.monitor.connection.connect",  "$sys.monitor.producer.destroy", "$sys.monitor.consumer.destroy",
    };
    std::vector<Event> out;
    for (int i = 0; i < 10; ++i) {
        Event e;
        e.timestamp = nowMs;
        e.messageId = "ID:" + server + ".FLOOD." + std::to_string(i + 1);
        e.topic = i < 9 ? kTopics[i] : "$sys.monitor.Q.r.bench";
        Fields& p = e.props;
        p.push_back({"server", Value::string(server)});
        // Targets are 1 to 10 seconds old: i = 0 gives nowMs - 1000 and i = 9 gives nowMs - 10000.
        p.push_back({"target_created", Value::int64(nowMs - 1000 * (i + 1))});
        p.push_back({"target_dest_name", Value::string("bench")});
        p.push_back({"msg_size", Value::int32(100 + i)});
        // Connection IDs run 1 to 10, with SSL on for every even i.
        ConnInfo c{"bench", "bench.example.net", "Topic", 1 + i, false, false, i % 2 == 0};
        addConnProps(p, c);
        if (i == 9) e.embed = BodyKind::kMap;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace zarnsim
