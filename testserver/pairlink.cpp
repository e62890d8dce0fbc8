// Frames of the pair's replication link, written and read. Writers append to a byte vector and
// fix the length word last; the reader is a bounded cursor that refuses anything past the end.
// Pure; any thread.
#include "pairlink.hpp"

#include "bufutil.hpp"

namespace zarnsim {
namespace {

// Builds and parses the frames of the pair's replication link. Each builder creates a PairWriter,
// which lays down the header with the pair magic and the kind byte, then appends var-longs,
// one-byte booleans and length-prefixed strings, and stamps the total length in finish().
// decodePairFrame reads the kind byte behind the header and hands the payload to a PairReader,
// whose every read is checked against the bytes left; readConnection and readQueue chain those
// reads, and done() refuses leftover bytes. Each writer's field order must match its reader's
// exactly, or every later field is misread.
constexpr std::size_t kHeader = static_cast<std::size_t>(qen::kFrameHeaderSize);

class PairWriter {
public:
    // out_ begins as kHeader zero bytes: the magic goes at offset 4, the length word at offset 0
    // stays zero until finish(), and the kind byte lands right after the header.
    explicit PairWriter(PairKind kind) : out_(kHeader, 0) {
        qen::writeBE32(out_.data() + 4, kPairMagic);
        out_.push_back(static_cast<std::uint8_t>(kind));
    }
    // The encoder writes into a buffer of the largest possible size and reports how many bytes it
    // used; only those w bytes are appended.
    void varLong(std::int64_t v) {
        std::uint8_t buf[qen::kMaxVarLongSize];
        const int w = encodeVarLong(buf, v);
        out_.insert(out_.end(), buf, buf + w);
    }
    void boolean(bool v) { out_.push_back(v ? 1 : 0); }
    void byte(std::uint8_t v) { out_.push_back(v); }
    // A string is its byte count as a var-long followed by the raw bytes, with no terminator, so
    // an empty string is just the count.
    void text(const std::string& s) {
        varLong(static_cast<std::int64_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    // The length covers the header too, so it can only be stamped after the last append; call this
    // once, as the last step.
    Bytes finish() {
        qen::writeBE32(out_.data(), static_cast<std::uint32_t>(out_.size()));
        return std::move(out_);
    }

private:
    Bytes out_;
};

class PairReader {
public:
    // Reads the half-open range [p, end); error may be null, in which case failures only return
    // false.
    PairReader(const std::uint8_t* p, const std::uint8_t* end, std::string* error)
        : p_(p), end_(end), error_(error) {}

    bool varLong(std::int64_t* v, const char* what) {
        zarn_long value = 0;
        // On success the decoder moves p_ past the number it read.
        if (qen::_zarn_DecodeVarLong(&p_, end_, &value) != ZARN_OK) return fail("bad or short number", what);
        *v = value;
        return true;
    }
    bool positive(std::int64_t* v, const char* what) {
        if (!varLong(v, what)) return false;
        // fail() always returns false, so this yields true for a positive value and otherwise
        // false with the reason recorded.
        return *v > 0 || fail("id not positive", what);
    }
    bool nonNegative(std::int64_t* v, const char* what) {
        if (!varLong(v, what)) return false;
        return *v >= 0 || fail("negative", what);
    }
    bool int32(std::int32_t* v, const char* what) {
        std::int64_t wide = 0;
        if (!varLong(&wide, what)) return false;
        // The range check comes before the narrowing cast, so an out-of-range value is refused
        // rather than truncated.
        if (wide < INT32_MIN || wide > INT32_MAX) return fail("number out of range", what);
        *v = static_cast<std::int32_t>(wide);
        return true;
    }
    bool boolean(bool* v, const char* what) {
        if (p_ >= end_) return fail("short", what);
        // Only 0 and 1 are accepted; any other byte is refused instead of being read as true.
        if (*p_ > 1) return fail("boolean not 0 or 1", what);
        *v = *p_++ == 1;
        return true;
    }
    bool byte(std::uint8_t* v, const char* what) {
        if (p_ >= end_) return fail("short", what);
        *v = *p_++;
        return true;
    }
    bool text(std::string* s, const char* what) {
        std::int64_t len = 0;
        if (!varLong(&len, what)) return false;
        // Comparing len with the bytes left refuses a length running past the end before any copy;
        // a negative length is refused too.
        if (len < 0 || len > end_ - p_) return fail("length past the end", what);
        s->assign(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(len));
        p_ += len;
        return true;
    }
    // A count of items each at least `minSize` bytes long, so a count cannot promise more than
    // the payload holds.
    bool count(std::size_t* n, std::size_t minSize, const char* what) {
        std::int64_t v = 0;
        if (!varLong(&v, what)) return false;
        // Dividing the bytes left by minSize avoids overflow in a multiplication and caps later
        // resize() calls. Example: 30 bytes left and minSize 11 allow at most 2 consumers, so a
        // count of 3 is refused.
        if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(end_ - p_) / minSize)
            return fail("count past the end", what);
        *n = static_cast<std::size_t>(v);
        return true;
    }
    // Consumption must end exactly at the frame end; trailing bytes are reported against "frame".
    bool done() { return p_ == end_ || fail("bytes after the payload", "frame"); }
    // Lets callers report rule failures, such as an empty queue name, in the same "what: why"
    // form.
    bool refuse(const char* why, const char* what) { return fail(why, what); }

private:
    // Builds messages like "queue name: empty"; any earlier message is overwritten.
    bool fail(const char* why, const char* what) {
        if (error_ != nullptr) *error_ = std::string(what) + ": " + why;
        return false;
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::string* error_;
};

// Field order here must mirror readConsumer; receiveId goes out as a var-long and is read back
// through int32().
void writeConsumer(PairWriter& w, const PairConsumer& c) {
    w.varLong(c.id);
    w.varLong(c.sessionId);
    w.text(c.dest);
    w.boolean(c.topic);
    w.text(c.selectorText);
    w.text(c.selectorBytes);
    w.boolean(c.started);
    w.boolean(c.delay);
    w.boolean(c.activated);
    w.boolean(c.receiving);
    w.varLong(c.receiveId);
}

// The && chain stops at the first failed read, which can leave *c partly filled; decodePairFrame
// copies into *out only when everything succeeded.
bool readConsumer(PairReader& r, PairConsumer* c) {
    return r.positive(&c->id, "consumer id") && r.positive(&c->sessionId, "consumer session") &&
           r.text(&c->dest, "consumer destination") && r.boolean(&c->topic, "consumer kind") &&
           r.text(&c->selectorText, "selector text") && r.text(&c->selectorBytes, "selector bytes") &&
           r.boolean(&c->started, "consumer started") && r.boolean(&c->delay, "consumer delay") &&
           r.boolean(&c->activated, "consumer activated") && r.boolean(&c->receiving, "consumer receiving") &&
           r.int32(&c->receiveId, "consumer receive id");
}

// Smallest encoded consumer and temporary destination: one byte per field.
constexpr std::size_t kMinConsumerSize = 11;
// A temporary destination is two counted strings, each at least its one-byte length.
constexpr std::size_t kMinTempDestSize = 2;

bool readConnection(PairReader& r, PairConnection* c) {
    if (!(r.positive(&c->connid, "connid") && r.text(&c->user, "user") && r.text(&c->clientId, "client id") &&
          r.text(&c->host, "host") && r.text(&c->type, "connection type") && r.boolean(&c->ft, "ft") &&
          r.boolean(&c->xa, "xa") && r.boolean(&c->ssl, "ssl") && r.varLong(&c->loginTime, "login time") &&
          r.boolean(&c->started, "connection started") && r.nonNegative(&c->sequence, "sequence")))
        return false;
    std::size_t n = 0;
    // A session id needs at least one byte, so the count is bounded by the bytes left.
    if (!r.count(&n, 1, "sessions")) return false;
    c->sessions.resize(n);
    for (std::int64_t& s : c->sessions)
        if (!r.positive(&s, "session id")) return false;
    if (!r.count(&n, kMinConsumerSize, "consumers")) return false;
    c->consumers.resize(n);
    for (PairConsumer& pc : c->consumers)
        if (!readConsumer(r, &pc)) return false;
    // txok sits between the consumers and the temporary destinations, the same place
    // pairConnectionFrame writes it.
    if (!r.text(&c->txok, "txok") || !r.count(&n, kMinTempDestSize, "temporary destinations")) return false;
    c->tempDests.resize(n);
    for (auto& [name, dest] : c->tempDests)
        if (!r.text(&name, "temporary destination field") || !r.text(&dest, "temporary destination"))
            return false;
    return true;
}

// Smallest encoded queued message: one byte per number, an empty frame.
constexpr std::size_t kMinQueuedMessageSize = 6;

// serial must be positive, while deliveries, connid, consumer and sequence may be zero (the zeros
// meaning ready or none); a queue without a name is refused.
bool readQueue(PairReader& r, PairQueue* q) {
    std::size_t n = 0;
    if (!r.text(&q->name, "queue name") || !r.count(&n, kMinQueuedMessageSize, "queued messages")) return false;
    if (q->name.empty()) return r.refuse("empty", "queue name");
    q->messages.resize(n);
    for (PairQueuedMessage& m : q->messages) {
        if (!(r.positive(&m.serial, "message serial") && r.nonNegative(&m.deliveries, "deliveries") &&
              r.nonNegative(&m.connid, "message connid") && r.nonNegative(&m.consumer, "message consumer") &&
              r.nonNegative(&m.sequence, "message sequence") && r.text(&m.frame, "message frame")))
            return false;
    }
    return true;
}

}  // namespace

// Gives each kind a readable name; a value outside the enum yields "unknown".
const char* pairKindName(PairKind kind) {
    switch (kind) {
        case PairKind::kHello: return "hello";
        case PairKind::kHelloReply: return "hello reply";
        case PairKind::kSnapshotBegin: return "snapshot begin";
        case PairKind::kSnapshotEnd: return "snapshot end";
        case PairKind::kSynced: return "synced";
        case PairKind::kIds: return "ids";
        case PairKind::kConnection: return "connection";
        case PairKind::kConnectionGone: return "connection gone";
        case PairKind::kSequence: return "sequence";
        case PairKind::kTakeOver: return "take over";
        case PairKind::kQueue: return "queue";
    }
    return "unknown";
}

// A payload-less frame is just the header and the kind byte, kHeader + 1 bytes.
Bytes pairFrame(PairKind kind) { return PairWriter(kind).finish(); }

Bytes pairHello(std::int64_t version) {
    PairWriter w(PairKind::kHello);
    w.varLong(version);
    return w.finish();
}

Bytes pairHelloReply(PairAnswer answer) {
    PairWriter w(PairKind::kHelloReply);
    w.byte(static_cast<std::uint8_t>(answer));
    return w.finish();
}

Bytes pairIdsFrame(const PairIds& ids) {
    PairWriter w(PairKind::kIds);
    w.varLong(ids.connid);
    w.varLong(ids.session);
    w.varLong(ids.consumer);
    return w.finish();
}

Bytes pairConnectionFrame(const PairConnection& c) {
    PairWriter w(PairKind::kConnection);
    w.varLong(c.connid);
    w.text(c.user);
    w.text(c.clientId);
    w.text(c.host);
    w.text(c.type);
    w.boolean(c.ft);
    w.boolean(c.xa);
    w.boolean(c.ssl);
    w.varLong(c.loginTime);
    w.boolean(c.started);
    w.varLong(c.sequence);
    // Each list is preceded by its size as a var-long, which the reader checks against the bytes
    // left before resizing.
    w.varLong(static_cast<std::int64_t>(c.sessions.size()));
    for (std::int64_t s : c.sessions) w.varLong(s);
    w.varLong(static_cast<std::int64_t>(c.consumers.size()));
    for (const PairConsumer& pc : c.consumers) writeConsumer(w, pc);
    w.text(c.txok);
    w.varLong(static_cast<std::int64_t>(c.tempDests.size()));
    for (const auto& [name, dest] : c.tempDests) {
        w.text(name);
        w.text(dest);
    }
    return w.finish();
}

Bytes pairConnectionGone(std::int64_t connid) {
    PairWriter w(PairKind::kConnectionGone);
    w.varLong(connid);
    return w.finish();
}

Bytes pairSequence(std::int64_t connid, std::int64_t sequence) {
    PairWriter w(PairKind::kSequence);
    w.varLong(connid);
    w.varLong(sequence);
    return w.finish();
}

Bytes pairQueueFrame(const PairQueue& q) {
    PairWriter w(PairKind::kQueue);
    w.text(q.name);
    w.varLong(static_cast<std::int64_t>(q.messages.size()));
    for (const PairQueuedMessage& m : q.messages) {
        w.varLong(m.serial);
        w.varLong(m.deliveries);
        w.varLong(m.connid);
        w.varLong(m.consumer);
        w.varLong(m.sequence);
        w.text(m.frame);
    }
    return w.finish();
}

// A frame must at least hold its kind byte. The message is built in a local and moved into *out
// only after a full, exact parse, so *out is untouched on failure.
bool decodePairFrame(const std::uint8_t* frame, std::size_t size, PairMessage* out, std::string* error) {
    if (size < kHeader + 1) {
        if (error != nullptr) *error = "frame without a kind";
        return false;
    }
    PairReader r(frame + kHeader + 1, frame + size, error);
    PairMessage m;
    m.kind = static_cast<PairKind>(frame[kHeader]);
    bool ok = false;
    switch (m.kind) {
        case PairKind::kHello: ok = r.varLong(&m.version, "version"); break;
        case PairKind::kHelloReply: {
            std::uint8_t a = 0;
            ok = r.byte(&a, "answer");
            // Answers above kBusy, the highest known value, are refused before the cast into the
            // enum.
            if (ok && a > static_cast<std::uint8_t>(PairAnswer::kBusy)) {
                if (error != nullptr) *error = "answer: unknown";
                return false;
            }
            m.answer = static_cast<PairAnswer>(a);
            break;
        }
        case PairKind::kSnapshotBegin:
        case PairKind::kSnapshotEnd:
        case PairKind::kSynced:
        // These kinds carry no payload, yet done() still refuses any bytes after the kind byte.
        case PairKind::kTakeOver: ok = true; break;
        case PairKind::kIds:
            ok = r.positive(&m.ids.connid, "next connid") && r.positive(&m.ids.session, "next session id") &&
                 r.positive(&m.ids.consumer, "next consumer id");
            break;
        case PairKind::kConnection: ok = readConnection(r, &m.connection); break;
        case PairKind::kConnectionGone: ok = r.positive(&m.connid, "connid"); break;
        case PairKind::kSequence:
            // Here sequence must be positive, whereas a connection record's sequence may be zero.
            ok = r.positive(&m.connid, "connid") && r.positive(&m.sequence, "sequence");
            break;
        case PairKind::kQueue: ok = readQueue(r, &m.queue); break;
        default:
            // An unknown kind is reported by its numeric byte value.
            if (error != nullptr) *error = "unknown kind " + std::to_string(frame[kHeader]);
            return false;
    }
    // ok covers the kind's fields; done() then requires that nothing follows them.
    if (!ok || !r.done()) return false;
    *out = std::move(m);
    return true;
}

}  // namespace zarnsim
