// Rendering of a message or a single field as one line of text: the kind's opening, the JMS
// header, the properties in the map's order, the body, to a FILE or into a caller's buffer. The
// text is built in pieces, each with a size estimate. Into a buffer, a piece that may not fit
// stops the rendering with ZARN_INSUFFICIENT_BUFFER and what was written stays. To a FILE, the
// whole text is gathered in memory and written at once: a stream write per piece (format parsing
// and the stream lock every time) used to cost more than everything else. Used by zarnMsg_Print*,
// the tool's event printer and the message trace. Rendering may lift properties and body, so it
// must not run while another thread uses the message.
#include "msgprint.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "bmsg.hpp"
#include "dest.hpp"
#include "mmsg.hpp"
#include "msg.hpp"
#include "protocol.hpp"
#include "qenerr.hpp"
#include "sd_string.hpp"
#include "sd_time.hpp"
#include "smsg.hpp"
#include "trace.hpp"
#include "zarnid.hpp"

namespace qen {

namespace {

// Size estimates of the pieces.
constexpr zarn_int kHeaderNeed = 64;
constexpr zarn_int kDestinationNeed = 319;
constexpr zarn_int kCloseNeed = 4;
// A double printed with %f can take over 300 characters.
constexpr zarn_int kFloatNeed = 330;
// Piece-size estimate for a kind's opening.
constexpr zarn_int kOpeningNeed = 64;

// Openings of the data kinds 1 to 6.
constexpr const char* kDataKindOpenings[] = {"BytesMessage={",  "StreamMessage={", "TextMessage={",
                                             "ObjectMessage={", "MapMessage={",    "Message={"};

// Gathered FILE text a thread keeps between renders; a block grown beyond this is given back,
// so that one huge message does not pin its memory to the thread.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// A typical message fits in one go.
constexpr std::size_t kFirstCapacity = 1024;

// A null text reads as printf's %s shows it.
std::string_view str(const char* s) {
    return s != nullptr ? std::string_view(s) : std::string_view("(null)");
}

// A text's length in a size estimate; capped so that adding a margin cannot overflow (no buffer
// comes near that size).
zarn_int textLen(std::string_view s) {
    return static_cast<zarn_int>(std::min<std::size_t>(s.size(), std::numeric_limits<zarn_int>::max() / 2));
}

// Parts of a piece besides texts, each holding its text: an integer as %d/%lld prints it, a
// float or double as %f does, a wide character as %2x does.
class Int {
  public:
    explicit Int(long long value)
        : length_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr -
                                           digits_)) {}
    std::string_view text() const { return {digits_, length_}; }

  private:
    char digits_[24];
    std::size_t length_;
};

class Fixed {
  public:
    // %f's text: its rounding, inf, nan and -0 texts are what the output has always shown.
    explicit Fixed(double value)
        : length_(static_cast<std::size_t>(_zarn_FormatFixed(text_, sizeof text_, value))) {}
    std::string_view text() const { return {text_, length_}; }

  private:
    char text_[kFloatNeed];
    std::size_t length_;
};

class Hex2 {
  public:
    // A single digit takes the blank in front of it.
    explicit Hex2(unsigned value) {
        digits_[0] = ' ';
        const auto length = static_cast<std::size_t>(
            std::to_chars(digits_ + 1, digits_ + sizeof digits_, value, 16).ptr - digits_);
        start_ = length == 2 ? 0 : 1;
        length_ = length - start_;
    }
    std::string_view text() const { return {digits_ + start_, length_}; }

  private:
    char digits_[12];
    std::size_t start_;
    std::size_t length_;
};

// The memory FILE output gathers in.
class Block {
  public:
    char* data() const { return data_.get(); }
    std::size_t capacity() const { return capacity_; }

    // At least `wanted` bytes, keeping the first `used`. False, with the block unchanged, when
    // memory ran out.
    bool grow(std::size_t used, std::size_t wanted) {
        const std::size_t capacity = std::max({wanted, capacity_ * 2, kFirstCapacity});
        std::unique_ptr<char[]> bigger(new (std::nothrow) char[capacity]);
        if (bigger == nullptr) return false;
        if (used != 0) std::memcpy(bigger.get(), data_.get(), used);
        data_ = std::move(bigger);
        capacity_ = capacity;
        return true;
    }

    void trim() {
        if (capacity_ <= kKeptCapacity) return;
        data_.reset();
        capacity_ = 0;
    }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
};

// Where the pieces go. A piece is copied at a cursor in one go when it fits below the limit;
// otherwise it takes the slow way: growing the block (FILE), being cut (buffer), or, when memory
// ran out, going to the file directly.
class Sink {
  public:
    // Gathers the text in `block`, for one write to `file` by finish().
    Sink(FILE* file, Block& block)
        : file_(file),
          block_(&block),
          start_(block.data()),
          cur_(start_),
          limit_(start_ + block.capacity()) {}
    // Writes at *pos within *room bytes, advancing *pos, lowering *room, keeping the text
    // NUL-terminated.
    Sink(char** pos, zarn_int* room) : pos_(pos), room_(room) {}

    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // One piece of at most `need` bytes made of texts, Int, Fixed and Hex2 parts.
    template <class... Parts>
    zarn_status piece(zarn_int need, const Parts&... parts) {
        if (const zarn_status s = begin(need); s != ZARN_OK) return s;
        add(text(parts)...);
        if (file_ == nullptr) commit();
        return ZARN_OK;
    }

    // A piece from a printer of the buffer form (char** pos, zarn_int* room), which checks its
    // own room. Its status is passed on.
    template <class Printer>
    zarn_status printed(Printer&& print) {
        if (file_ == nullptr) return print(pos_, room_);
        if (failed_) return ZARN_IO_FAILED;
        char local[128] = "";
        char* pos = local;
        zarn_int room = sizeof local;
        const zarn_status s = print(&pos, &room);
        add(std::string_view(local, static_cast<std::size_t>(pos - local)));
        return s;
    }

    // FILE form: writes what was gathered. ZARN_IO_FAILED when any write failed.
    zarn_status finish() {
        if (file_ == nullptr) return ZARN_OK;
        drain();
        return failed_ ? ZARN_IO_FAILED : ZARN_OK;
    }

  private:
    // The estimate matters to buffers only; the FILE form grows as the text comes.
    zarn_status begin(zarn_int need) {
        if (file_ != nullptr) return failed_ ? ZARN_IO_FAILED : ZARN_OK;
        if (*room_ - 8 <= need) return ZARN_INSUFFICIENT_BUFFER;
        cur_ = *pos_;
        limit_ = cur_ + (*room_ - 1);
        return ZARN_OK;
    }

    void commit() {
        *cur_ = '\0';
        *room_ -= static_cast<zarn_int>(cur_ - *pos_);
        *pos_ = cur_;
    }

    // A literal's length is known here, so its copy is a few moves.
    template <std::size_t N>
    static std::string_view text(const char (&literal)[N]) {
        return {literal, N - 1};
    }
    static std::string_view text(std::string_view s) { return s; }
    static std::string_view text(const Int& n) { return n.text(); }
    static std::string_view text(const Fixed& f) { return f.text(); }
    static std::string_view text(const Hex2& h) { return h.text(); }

    // Kept inline with the piece, so that the cursor stays in a register and literal copies
    // have known sizes.
    template <class... Texts>
    [[gnu::always_inline]] void add(Texts... texts) {
        const std::size_t total = (texts.size() + ...);
        if (total <= static_cast<std::size_t>(limit_ - cur_) || (file_ != nullptr && grow(total))) {
            char* at = cur_;
            ((std::memcpy(at, texts.data(), texts.size()), at += texts.size()), ...);
            cur_ = at;
        } else {
            (addPastLimit(texts), ...);
        }
    }

    [[gnu::noinline]] void addPastLimit(std::string_view t) {
        if (t.empty()) return;
        if (file_ == nullptr) {
            // The piece's estimate was short: cut as snprintf would.
            const auto fits = std::min(t.size(), static_cast<std::size_t>(limit_ - cur_));
            std::memcpy(cur_, t.data(), fits);
            cur_ += fits;
            return;
        }
        // Out of memory: what was gathered goes out, and the block serves as it is from here on.
        if (t.size() > static_cast<std::size_t>(limit_ - cur_)) drain();
        if (t.size() <= static_cast<std::size_t>(limit_ - cur_)) {
            std::memcpy(cur_, t.data(), t.size());
            cur_ += t.size();
        } else {
            write(t.data(), t.size());
        }
    }

    // Room for `n` more bytes in the FILE form. False once memory has run out.
    [[gnu::noinline]] bool grow(std::size_t n) {
        if (stuck_) return false;
        const auto used = static_cast<std::size_t>(cur_ - start_);
        if (n > SIZE_MAX - used || !block_->grow(used, used + n)) {
            stuck_ = true;
            return false;
        }
        start_ = block_->data();
        cur_ = start_ + used;
        limit_ = start_ + block_->capacity();
        return true;
    }

    void drain() {
        write(start_, static_cast<std::size_t>(cur_ - start_));
        cur_ = start_;
    }

    void write(const char* p, std::size_t n) {
        if (failed_ || n == 0) return;
        if (std::fwrite(p, 1, n, file_) != n) failed_ = true;
    }

    FILE* file_ = nullptr;
    Block* block_ = nullptr;
    bool stuck_ = false;   // memory ran out: no more growth in this render
    bool failed_ = false;  // a write to the file failed
    char** pos_ = nullptr;
    zarn_int* room_ = nullptr;
    char* start_ = nullptr;
    char* cur_ = nullptr;
    char* limit_ = nullptr;
};

// The thread's block, lent to one FILE render at a time. A render that starts while another
// gathers on the same thread (a trace from within a lift) gathers in a block of its own.
struct ThreadBlock {
    Block block;
    bool lent = false;
};
thread_local ThreadBlock tlBlock;

class LentBlock {
  public:
    LentBlock() : thread_(tlBlock.lent ? nullptr : &tlBlock) {
        if (thread_ != nullptr) thread_->lent = true;
    }
    ~LentBlock() {
        if (thread_ == nullptr) return;
        thread_->block.trim();
        thread_->lent = false;
    }
    LentBlock(const LentBlock&) = delete;
    LentBlock& operator=(const LentBlock&) = delete;

    Block& get() { return thread_ != nullptr ? thread_->block : own_; }

  private:
    ThreadBlock* thread_;
    Block own_;
};

// Runs `render` on the sink for the given output.
template <class Render>
zarn_status emit(FILE* file, char** pos, zarn_int* room, Render&& render) {
    if (file == nullptr) {
        Sink o(pos, room);
        return render(o);
    }
    LentBlock block;
    Sink o(file, block.get());
    const zarn_status s = render(o);
    const zarn_status written = o.finish();
    // Written piece by piece, a failing stream failed the first piece, before anything the
    // rendering itself could report.
    return written != ZARN_OK ? written : s;
}

// The local calendar text of a time, per thread for the last few whole seconds: the ctime
// conversion costs more than the rest of a message, and printed messages mostly share a few
// seconds (sent together, delivery time 0). Keyed by the second exactly as
// _zarn_GetLocalTimeStr truncates it.
class LocalTimes {
  public:
    std::string_view text(zarn_long ms) {
        const zarn_long second = ms / 1000;
        for (const Entry& e : entries_) {
            if (e.second == second) return {e.text, e.length};
        }
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        // A time it cannot convert reads as empty, as it always has.
        e.text[0] = '\0';
        _zarn_GetLocalTimeStr(ms, e.text, sizeof e.text);
        e.length = std::strlen(e.text);
        e.second = second;
        return {e.text, e.length};
    }

  private:
    static constexpr std::size_t kEntries = 4;
    // No millisecond count gives this second.
    static constexpr zarn_long kNoSecond = std::numeric_limits<zarn_long>::min();
    struct Entry {
        zarn_long second = kNoSecond;
        std::size_t length = 0;
        char text[64] = {};
    };
    Entry entries_[kEntries];
    std::size_t next_ = 0;
};
thread_local LocalTimes tlTimes;

zarn_status printField(Sink& o, const zarnMsgField* field);

// A record as its public field; records without a public form print as an unknown field.
zarn_status printRecord(Sink& o, const MsgPOF* pof) {
    zarnMsgField field{};
    if (_zarnMsg_toField(pof, &field) != ZARN_OK) {
        field = zarnMsgField{};
        field.type = -1;
    }
    return printField(o, &field);
}

struct FieldWalk {
    Sink* out;
    bool first;
    const char* nullName;
};

// One named entry: "name"={field}, one blank before every entry but the first.
zarn_status printNamed(MsgPOF* pof, void* closure) {
    auto* w = static_cast<FieldWalk*>(closure);
    const std::string_view name = str(pof->name != nullptr ? pof->name : w->nullName);
    zarn_status s = w->out->piece(textLen(name) + 16, w->first ? "" : " ", "\"", name, "\"={");
    w->first = false;
    if (s == ZARN_OK) s = printRecord(*w->out, pof);
    if (s == ZARN_OK) s = w->out->piece(kCloseNeed, "}");
    return s;
}

// One stream element: {field}. Elements that have no public form end the walk quietly.
zarn_status printElement(MsgPOF* pof, void* closure) {
    auto* w = static_cast<FieldWalk*>(closure);
    zarnMsgField field{};
    if (pof == nullptr || _zarnMsg_toField(pof, &field) != ZARN_OK) return ZARN_NOT_FOUND;
    zarn_status s = w->out->piece(kCloseNeed, w->first ? "{" : " {");
    w->first = false;
    if (s == ZARN_OK) s = printField(*w->out, &field);
    if (s == ZARN_OK) s = w->out->piece(kCloseNeed, "}");
    return s;
}

zarn_status printMapFields(Sink& o, Msg* m) {
    FieldWalk w{&o, true, "(null)"};
    return _zarnMsgPOFMap_forEach(m->body.map.fields, printNamed, &w);
}

zarn_status printStreamElements(Sink& o, Msg* m) {
    FieldWalk w{&o, true, nullptr};
    const zarn_status s = _zarnStreamMsg_forEach(m, printElement, &w);
    return s == ZARN_NOT_FOUND ? ZARN_OK : s;
}

// A nested map or stream message inside a field.
zarn_status printNested(Sink& o, Msg* n, zarn_int kind, const char* opening) {
    zarn_status s = o.piece(kHeaderNeed, opening);
    if (s != ZARN_OK) return s;
    if (n != nullptr && _zarnMsg_isValid(n) && n->type == kind && _zarnMsg_liftBody(n) == ZARN_OK) {
        s = kind == typeCode(MsgType::kMapMsg) ? printMapFields(o, n) : printStreamElements(o, n);
        if (s != ZARN_OK) return s;
    }
    return o.piece(kCloseNeed, "}");
}

zarn_status printField(Sink& o, const zarnMsgField* field) {
    if (field == nullptr) return o.piece(kHeaderNeed, "(null)");
    const zarnData& d = field->data;
    switch (field->type) {
        case ZARN_NULL:
            return o.piece(kHeaderNeed, "null");
        case ZARN_BOOL:
            return o.piece(kHeaderNeed, "boolean:", d.boolValue ? "true" : "false");
        case ZARN_BYTE:
            return o.piece(kHeaderNeed, "byte:", Int{d.byteValue});
        case ZARN_WCHAR:
            return o.piece(kHeaderNeed, "wide_char:0x", Hex2{d.wcharValue});
        case ZARN_SHORT:
            return o.piece(kHeaderNeed, "short:", Int{d.shortValue});
        case ZARN_INT:
            return o.piece(kHeaderNeed, "int:", Int{d.intValue});
        case ZARN_LONG:
            return o.piece(kHeaderNeed, "long:", Int{d.longValue});
        case ZARN_FLOAT:
            return o.piece(kFloatNeed, "float:", Fixed{static_cast<double>(d.floatValue)});
        case ZARN_DOUBLE:
            return o.piece(kFloatNeed, "double:", Fixed{d.doubleValue});
        case ZARN_UTF8: {
            const std::string_view text = d.utf8Value != nullptr ? d.utf8Value : "NULL";
            return o.piece(textLen(text) + 24, "string:'", text, "'");
        }
        case ZARN_BYTES:
            return o.piece(kHeaderNeed, "bytes:[", Int{field->size}, " bytes]");
        case ZARN_MAP_MSG:
            return printNested(o, toMsg(d.msgValue), typeCode(MsgType::kMapMsg), "MAP-Message:{");
        case ZARN_STREAM_MSG:
            return printNested(o, toMsg(d.msgValue), typeCode(MsgType::kStreamMsg), "Stream-Message:{");
        case ZARN_SHORT_ARRAY:
            return o.piece(kHeaderNeed, "short-array:[", Int{field->count}, " elements]");
        case ZARN_INT_ARRAY:
            return o.piece(kHeaderNeed, "int-array:[", Int{field->count}, " elements]");
        case ZARN_LONG_ARRAY:
            return o.piece(kHeaderNeed, "long-array:[", Int{field->count}, " elements]");
        case ZARN_FLOAT_ARRAY:
            return o.piece(kHeaderNeed, "float-array:[", Int{field->count}, " elements]");
        case ZARN_DOUBLE_ARRAY:
            return o.piece(kHeaderNeed, "double-array:[", Int{field->count}, " elements]");
        default:
            return o.piece(kHeaderNeed, "unknown:<null>");
    }
}

zarn_status printDestination(Sink& o, const char* label, const Destination* dest, bool otherIsNull) {
    const std::string_view name = dest->address != nullptr ? dest->address : "";
    // Names set by the application are not bounded like wire names.
    const zarn_int need = std::max(kDestinationNeed, textLen(name) + 64);
    if (dest->type == ZARN_QUEUE) return o.piece(need, " ", label, "={QUEUE:'", name, "'}");
    if (dest->type == ZARN_TOPIC || !otherIsNull) return o.piece(need, " ", label, "={TOPIC:'", name, "'}");
    return o.piece(need, " ", label, "={(null)}");
}

zarn_status printTime(Sink& o, const char* label, zarn_long ms) {
    return o.piece(kHeaderNeed, " ", label, "={", tlTimes.text(ms), "}");
}

// " label={text}" for a text the message holds.
zarn_status printText(Sink& o, const char* label, const char* text) {
    const std::string_view t = str(text);
    return o.piece(textLen(t) + 64, " ", label, "={", t, "}");
}

zarn_status printHeader(Sink& o, Msg* m) {
    zarn_status s = o.piece(kHeaderNeed, "Header={");
    if (s == ZARN_OK && m->encoding != nullptr) s = printText(o, "encoding", m->encoding);
    if (s == ZARN_OK && m->JMSDestination != nullptr) {
        s = printDestination(o, "JMSDestination", m->JMSDestination, true);
    }
    if (s == ZARN_OK && m->JMSReplyTo != nullptr) s = printDestination(o, "JMSReplyTo", m->JMSReplyTo, false);
    if (s == ZARN_OK) {
        switch (m->JMSDeliveryMode) {
            case ZARN_NON_PERSISTENT:
                s = o.piece(kHeaderNeed, " JMSDeliveryMode={NON_PERSISTENT}");
                break;
            case ZARN_PERSISTENT:
                s = o.piece(kHeaderNeed, " JMSDeliveryMode={PERSISTENT}");
                break;
            case ZARN_RELIABLE:
                s = o.piece(kHeaderNeed, " JMSDeliveryMode={RELIABLE}");
                break;
            default:
                break;
        }
    }
    if (s == ZARN_OK) s = o.piece(kHeaderNeed, " JMSPriority={", Int{m->JMSPriority}, "}");
    if (s == ZARN_OK && m->JMSMessageID != nullptr) s = printText(o, "JMSMessageID", m->JMSMessageID);
    if (s == ZARN_OK && m->JMSCorrelationID != nullptr) {
        s = printText(o, "JMSCorrelationID", m->JMSCorrelationID);
    }
    if (s == ZARN_OK && m->JMSType != nullptr) s = printText(o, "JMSType", m->JMSType);
    if (s == ZARN_OK && m->JMSTimestamp != 0) s = printTime(o, "JMSTimestamp", m->JMSTimestamp);
    if (s == ZARN_OK && m->JMSExpiration != 0) s = printTime(o, "JMSExpiration", m->JMSExpiration);
    if (s == ZARN_OK) s = printTime(o, "JMSDeliveryTime", m->JMSDeliveryTime);
    if (s == ZARN_OK && m->JMSRedelivered) s = o.piece(kHeaderNeed, " JMSRedelivered={true}");
    if (s == ZARN_OK) s = o.piece(kCloseNeed, "} ");
    return s;
}

zarn_status printProperties(Sink& o, Msg* m) {
    MsgPOFMap* props = nullptr;
    zarn_status s = _zarnMsg_getProperties(m, &props);
    if (s != ZARN_OK) return o.piece(kHeaderNeed, "Properties={ERROR:", str(zarnStatus_GetText(s)), "} ");
    s = o.piece(kHeaderNeed, "Properties={");
    if (s != ZARN_OK) return s;
    FieldWalk w{&o, true, "NULL"};
    s = _zarnMsgPOFMap_forEach(props, printNamed, &w);
    if (s != ZARN_OK) return s;
    return o.piece(kCloseNeed, "} ");
}

zarn_status printBody(Sink& o, Msg* m) {
    zarn_status s = ZARN_OK;
    switch (m->type) {
        case typeCode(MsgType::kMapMsg):
            s = o.piece(kHeaderNeed, "Body={");
            if (s == ZARN_OK) s = printMapFields(o, m);
            break;
        case typeCode(MsgType::kTextMsg): {
            const std::string_view text = m->body.text.text != nullptr ? m->body.text.text : "(null)";
            s = o.piece(textLen(text) + 24, "Body={string:'", text, "'");
            break;
        }
        case typeCode(MsgType::kBytesMsg):
            s = o.piece(kHeaderNeed, "Body={byte[]:", Int{_zarnBytesMsg_getLength(m)}, " bytes");
            break;
        case typeCode(MsgType::kStreamMsg):
            s = o.piece(kHeaderNeed, "Body={");
            if (s == ZARN_OK) s = printStreamElements(o, m);
            break;
        case typeCode(MsgType::kObjectMsg):
            s = o.piece(kHeaderNeed, "Body={object:[", Int{m->body.object.bytesLength}, " bytes]");
            break;
        default:
            return ZARN_OK;
    }
    if (s == ZARN_OK) s = o.piece(kCloseNeed, "}");
    return s;
}

zarn_status printOpening(Sink& o, zarn_int type) {
    if (const char* opening = _qenTrace_DataKindOpening(type)) {
        return o.piece(kOpeningNeed, std::string_view(opening));
    }
    // Other kinds are rare here: printed in _qenTrace_PrintMsgType's buffer form.
    return o.printed(
        [type](char** pos, zarn_int* room) { return _qenTrace_PrintMsgType(nullptr, pos, room, type); });
}

// A valid message; the stream form ends the line.
zarn_status render(Sink& o, Msg* m, bool endLine) {
    zarn_status s = printOpening(o, m->type);
    // An unnamed kind still printed its "_UNKNOWN_[n]={" opening.
    if (s == ZARN_NOT_FOUND) s = ZARN_OK;
    if (s == ZARN_OK && isDataMsgType(m->type)) s = printHeader(o, m);
    if (s == ZARN_OK) s = printProperties(o, m);
    if (s != ZARN_OK) return s;
    s = _zarnMsg_liftBody(m);
    if (s != ZARN_OK) {
        o.piece(kHeaderNeed, "Body={ERROR:", str(zarnStatus_GetText(s)), "}}\n");
        return s;
    }
    s = printBody(o, m);
    if (s != ZARN_OK) return s;
    return o.piece(kCloseNeed, endLine ? "}\n" : "}");
}

bool usable(FILE* outfile, char** outbuf, zarn_int* maxlen) {
    return outfile != nullptr || (outbuf != nullptr && *outbuf != nullptr && maxlen != nullptr);
}

}  // namespace

const char* _qenTrace_DataKindOpening(zarn_int type) {
    return isDataMsgType(type) ? kDataKindOpenings[type - typeCode(MsgType::kBytesMsg)] : nullptr;
}

zarn_status _qenTrace_PrintMsgType(FILE* outfile, char** outbuf, zarn_int* maxlen, zarn_int type) {
    if (const char* opening = _qenTrace_DataKindOpening(type)) {
        return _qenTrace_MsgPrint(outfile, outbuf, maxlen, kOpeningNeed, "%s", opening);
    }
    // The free number 67 has a name in the protocol table but is never printed as one.
    const char* name = type == typeCode(MsgType::kAvailable1) ? nullptr : msgTypeName(type);
    if (name == nullptr) {
        zarn_status status =
            _qenTrace_MsgPrint(outfile, outbuf, maxlen, kOpeningNeed, "_UNKNOWN_[%d]={", type);
        return status == ZARN_OK ? ZARN_NOT_FOUND : status;
    }
    return _qenTrace_MsgPrint(outfile, outbuf, maxlen, kOpeningNeed, "%s={", name);
}

zarn_status _zarnMsg_PrintEx(FILE* outfile, char** outbuf, zarn_int* maxlen, Msg* msg) {
    if (!usable(outfile, outbuf, maxlen)) return ZARN_INVALID_ARG;
    zarn_status s = ZARN_INVALID_MSG;
    if (msg == nullptr || !_zarnMsg_isValid(msg)) {
        // The message is the fault, whether or not the mark could be written.
        emit(outfile, outbuf, maxlen, [](Sink& o) { return o.piece(8, "{NULL}\n"); });
    } else {
        s = emit(outfile, outbuf, maxlen, [&](Sink& o) { return render(o, msg, outfile != nullptr); });
    }
    if (outfile != nullptr) std::fflush(outfile);
    return s;
}

zarn_status _zarnMsgField_PrintEx(FILE* outfile, char** outbuf, zarn_int* maxlen, const zarnMsgField* field) {
    if (!usable(outfile, outbuf, maxlen)) return ZARN_INVALID_ARG;
    return emit(outfile, outbuf, maxlen, [field](Sink& o) { return printField(o, field); });
}

zarn_status _zarnMsg_ConvertToString(Msg* message, char* buffer, zarn_int size) {
    if (buffer == nullptr || size < 1) return ZARN_INVALID_ARG;
    buffer[0] = '\0';
    char* pos = buffer;
    zarn_int room = size;
    return _zarnMsg_PrintEx(nullptr, &pos, &room, message);
}

}  // namespace qen

using namespace qen;

namespace {

zarn_status printFieldTo(const char* op, FILE* file, char* buffer, zarn_int maxlen, zarnMsgField* field) {
    return publicCall(op, [&]() -> zarn_status {
        if (file == nullptr && (buffer == nullptr || maxlen < 1)) return ZARN_INVALID_ARG;
        char* pos = buffer;
        zarn_int room = maxlen;
        if (file == nullptr) buffer[0] = '\0';
        const zarn_status s = _zarnMsgField_PrintEx(file, &pos, &room, field);
        if (file != nullptr) std::fflush(file);
        return s;
    });
}

}  // namespace

extern "C" {

ZARN_API zarn_status zarnMsg_Print(zarnMsg message) {
    return publicCall("zarnMsg_Print", [&]() -> zarn_status {
        return _zarnMsg_PrintEx(stdout, nullptr, nullptr, toMsg(message));
    });
}

ZARN_API zarn_status zarnMsg_PrintFile(zarnMsg message, FILE* file) {
    return publicCall("zarnMsg_PrintFile", [&]() -> zarn_status {
        if (file == nullptr) return ZARN_INVALID_ARG;
        return _zarnMsg_PrintEx(file, nullptr, nullptr, toMsg(message));
    });
}

ZARN_API zarn_status zarnMsg_PrintToBuffer(zarnMsg message, char* buffer, zarn_int maxlen) {
    return publicCall("zarnMsg_PrintToBuffer", [&]() -> zarn_status {
        return _zarnMsg_ConvertToString(toMsg(message), buffer, maxlen);
    });
}

ZARN_API zarn_status zarnMsgField_Print(zarnMsgField* field) {
    return printFieldTo("zarnMsgField_Print", stdout, nullptr, 0, field);
}

ZARN_API zarn_status zarnMsgField_PrintFile(zarnMsgField* field, FILE* file) {
    if (file == nullptr) {
        return publicCall("zarnMsgField_PrintFile", []() -> zarn_status { return ZARN_INVALID_ARG; });
    }
    return printFieldTo("zarnMsgField_PrintFile", file, nullptr, 0, field);
}

ZARN_API zarn_status zarnMsgField_PrintToBuffer(zarnMsgField* field, char* buffer, zarn_int maxlen) {
    return printFieldTo("zarnMsgField_PrintToBuffer", nullptr, buffer, maxlen, field);
}

}  // extern "C"
