// Decoding of client requests and encoding of the server's frames. Requests are read with the
// library's codec (the same reader the client uses for the server's frames), replies written with
// it, so both sides agree on the layout by construction. Any thread; no shared state.
#include "wire.hpp"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bufutil.hpp"
#include "msg.hpp"
#include "msgpof.hpp"
#include "netloop.hpp"
#include "zarn/msg.h"

namespace zarnsim {

// Two forms are accepted. Text starting with a digit must be all digits and must fall in 1 through
// the code of MsgType::kLastType; "12abc" and "0" give nullopt. Any other text is compared by name
// against the codec's type names, ignoring underscores and case. Both "init_session" and
// "_INIT_SESSION_" reduce to "INITSESSION". The name scan returns the first type code, counting
// upward from 1, whose name matches.
std::optional<int> msgTypeFromText(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        int n = 0;
        for (char ch : text) {
            // The n > 1000 test runs before each new digit is added, so the accumulator cannot
            // overflow. For "99999", n is 9999 when the fifth digit arrives, and the text is
            // refused.
            if (!std::isdigit(static_cast<unsigned char>(ch)) || n > 1000) return std::nullopt;
            n = n * 10 + (ch - '0');
        }
        if (n < 1 || n > qen::typeCode(MsgType::kLastType)) return std::nullopt;
        return n;
    }
    // Normalises both sides the same way: underscores are dropped and letters are uppercased byte
    // by byte.
    auto strip = [](std::string_view s) {
        std::string out;
        for (char ch : s)
            if (ch != '_') out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return out;
    };
    const std::string wanted = strip(text);
    for (int type = 1; type < qen::typeCode(MsgType::kLastType); ++type) {
        const char* name = qen::msgTypeName(type);
        if (name != nullptr && strip(name) == wanted) return type;
    }
    return std::nullopt;
}

// A float is stored widened into `real`; Type::kFloat is what marks it as single precision for
// formatField and setMessageProperty.
Value Value::float32(float v) {
    Value x;
    x.type = Type::kFloat;
    x.real = v;
    return x;
}
Value Value::float64(double v) {
    Value x;
    x.type = Type::kDouble;
    x.real = v;
    return x;
}
Value Value::string(std::string v) {
    Value x;
    x.type = Type::kString;
    x.text = std::move(v);
    return x;
}
// Raw bytes share the `text` member with strings; only `type` tells them apart.
Value Value::bytes(std::string raw) {
    Value x;
    x.type = Type::kBytes;
    x.text = std::move(raw);
    return x;
}

// Linear scan in vector order, so with duplicate names the earliest wins. The returned pointer
// stays valid only while `fields` is not modified.
const Value* findField(const Fields& fields, std::string_view name) {
    for (const Field& f : fields)
        if (f.name == name) return &f.value;
    return nullptr;
}

namespace {

struct TypeWord {
    Value::Type type;
    const char* word;
};
// The single table behind both valueTypeName and valueTypeFromName; the word for each type appears
// once.
constexpr TypeWord kTypeWords[] = {
    {Value::Type::kNull, "null"},     {Value::Type::kBool, "bool"},     {Value::Type::kByte, "byte"},
    {Value::Type::kWchar, "wchar"},   {Value::Type::kShort, "short"},   {Value::Type::kInt, "int"},
    {Value::Type::kLong, "long"},     {Value::Type::kFloat, "float"},   {Value::Type::kDouble, "double"},
    {Value::Type::kString, "string"}, {Value::Type::kBytes, "bytes"},   {Value::Type::kOther, "other"},
};

// Escapes only the double quote and the backslash, each with a preceding backslash, and turns a
// newline into \n. Other control bytes pass through unchanged. For example, a"b\c becomes
// "a\"b\\c".
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    out += '"';
    return out;
}

// Two lowercase hex digits per byte, high nibble first, so byte 0xAB gives "ab". Empty input gives
// "".
std::string hexOf(const std::string& raw) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char ch : raw) {
        out += digits[ch >> 4];
        out += digits[ch & 0xF];
    }
    return out;
}

// Text longer than 24 characters is refused before conversion. On any failure *out is left
// unchanged. Overflow shows up as errno from strtoll. A result outside [lo, hi] is refused rather
// than wrapped, which lets the callers' narrowing casts be exact.
bool parseInteger(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t* out) {
    if (text.empty() || text.size() > 24) return false;
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    // Decimal, or hexadecimal with 0x; a leading zero is not octal here.
    const bool hex = s.find("0x") == (s[0] == '-' ? 1u : 0u);
    const long long v = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
    // end == start means no digits were read; a non-NUL *end means there are trailing characters,
    // as in "12 " or "5k".
    if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

// Any type missing from the table falls back to "other".
const char* valueTypeName(Value::Type type) {
    for (const TypeWord& w : kTypeWords)
        if (w.type == type) return w.word;
    return "other";
}

// "boolean" is an extra spelling of bool. "other" is never accepted, so text can never produce
// Type::kOther.
std::optional<Value::Type> valueTypeFromName(std::string_view name) {
    if (name == "boolean") return Value::Type::kBool;
    for (const TypeWord& w : kTypeWords)
        if (name == w.word && w.type != Value::Type::kOther) return w.type;
    return std::nullopt;
}

// The type word is printed even for hidden values, for example "pass:string=<hidden>". Null and
// other types end right after "=". Float uses %.9g and double %.17g, the digit counts that let
// each type round-trip. An int prints as, for example, "n:int=5".
std::string formatField(const Field& field) {
    const Value& v = field.value;
    std::string out = field.name + ":" + valueTypeName(v.type) + "=";
    if (v.hidden) return out + "<hidden>";
    char buf[64];
    switch (v.type) {
        case Value::Type::kNull:
        case Value::Type::kOther:
            break;
        case Value::Type::kBool:
            out += v.integer != 0 ? "true" : "false";
            break;
        case Value::Type::kByte:
        case Value::Type::kWchar:
        case Value::Type::kShort:
        case Value::Type::kInt:
        case Value::Type::kLong:
            std::snprintf(buf, sizeof buf, "%" PRId64, v.integer);
            out += buf;
            break;
        case Value::Type::kFloat:
            std::snprintf(buf, sizeof buf, "%.9g", v.real);
            out += buf;
            break;
        case Value::Type::kDouble:
            std::snprintf(buf, sizeof buf, "%.17g", v.real);
            out += buf;
            break;
        case Value::Type::kString:
            out += quote(v.text);
            break;
        case Value::Type::kBytes:
            out += hexOf(v.text);
            break;
    }
    return out;
}

// *out is written only on success; on failure it keeps its old contents and *error, if given,
// quotes the offending text. The tokenizer has already removed any quotes, so string text is taken
// exactly as given.
bool parseValue(Value::Type type, std::string_view text, Value* out, std::string* error) {
    std::int64_t n = 0;
    auto bad = [&](const char* what) {
        if (error) *error = std::string("bad ") + what + " value '" + std::string(text) + "'";
        return false;
    };
    switch (type) {
        case Value::Type::kNull:
            *out = Value{};
            return true;
        case Value::Type::kBool:
            // Matching is exact and case-sensitive: "True" or "yes" is refused.
            if (text == "true" || text == "1") *out = Value::boolean(true);
            else if (text == "false" || text == "0") *out = Value::boolean(false);
            else return bad("bool");
            return true;
        case Value::Type::kByte:
            if (!parseInteger(text, INT8_MIN, INT8_MAX, &n)) return bad("byte");
            *out = Value::byte(static_cast<std::int8_t>(n));
            return true;
        case Value::Type::kWchar:
            // wchar is unsigned 16-bit, so "-1" and "65536" are refused, while "0xFFFF" is
            // accepted.
            if (!parseInteger(text, 0, UINT16_MAX, &n)) return bad("wchar");
            *out = Value::wchar(static_cast<std::uint16_t>(n));
            return true;
        case Value::Type::kShort:
            if (!parseInteger(text, INT16_MIN, INT16_MAX, &n)) return bad("short");
            *out = Value::shortInt(static_cast<std::int16_t>(n));
            return true;
        case Value::Type::kInt:
            if (!parseInteger(text, INT32_MIN, INT32_MAX, &n)) return bad("int");
            *out = Value::int32(static_cast<std::int32_t>(n));
            return true;
        case Value::Type::kLong:
            if (!parseInteger(text, INT64_MIN, INT64_MAX, &n)) return bad("long");
            *out = Value::int64(n);
            return true;
        // Both kinds parse through strtod as a double; float is then narrowed. Empty text and
        // trailing characters are refused. strtod's own forms, such as "inf", "nan" and hex
        // floats, get through.
        case Value::Type::kFloat:
        case Value::Type::kDouble: {
            const std::string s(text);
            char* end = nullptr;
            const double d = std::strtod(s.c_str(), &end);
            if (s.empty() || *end != '\0') return bad(type == Value::Type::kFloat ? "float" : "double");
            *out = type == Value::Type::kFloat ? Value::float32(static_cast<float>(d)) : Value::float64(d);
            return true;
        }
        case Value::Type::kString:
            *out = Value::string(std::string(text));
            return true;
        case Value::Type::kBytes: {
            // Two hex digits per byte, either case, so "0aFF" gives bytes 0x0A 0xFF. Odd length or
            // a non-hex character is refused, and empty text gives empty bytes.
            if (text.size() % 2 != 0) return bad("bytes");
            std::string raw;
            for (std::size_t i = 0; i < text.size(); i += 2) {
                auto nib = [](char c) -> int {
                    if (c >= '0' && c <= '9') return c - '0';
                    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                    return -1;
                };
                const int hi = nib(text[i]);
                const int lo = nib(text[i + 1]);
                if (hi < 0 || lo < 0) return bad("bytes");
                raw += static_cast<char>(hi * 16 + lo);
            }
            *out = Value::bytes(std::move(raw));
            return true;
        }
        // kOther has no text form and ends in the "bad unknown value" error.
        case Value::Type::kOther:
            break;
    }
    return bad("unknown");
}

namespace {

// Converts one codec field into a Value. Any bool other than ZARN_FALSE counts as true. A null
// string pointer becomes "". Bytes with a null pointer or a size of zero or less become empty.
// Kinds not listed come back as kOther.
Value valueOfField(const zarnMsgField& f) {
    switch (f.type) {
        case ZARN_NULL: return Value{};
        case ZARN_BOOL: return Value::boolean(f.data.boolValue != ZARN_FALSE);
        case ZARN_BYTE: return Value::byte(f.data.byteValue);
        case ZARN_WCHAR: return Value::wchar(f.data.wcharValue);
        case ZARN_SHORT: return Value::shortInt(f.data.shortValue);
        case ZARN_INT: return Value::int32(f.data.intValue);
        case ZARN_LONG: return Value::int64(f.data.longValue);
        case ZARN_FLOAT: return Value::float32(f.data.floatValue);
        case ZARN_DOUBLE: return Value::float64(f.data.doubleValue);
        case ZARN_UTF8: return Value::string(f.data.utf8Value != nullptr ? f.data.utf8Value : "");
        case ZARN_BYTES:
            if (f.data.bytesValue == nullptr || f.size <= 0) return Value::bytes({});
            return Value::bytes(std::string(static_cast<const char*>(f.data.bytesValue),
                                            static_cast<std::size_t>(f.size)));
        default: {
            Value v;
            v.type = Value::Type::kOther;
            return v;
        }
    }
}

}  // namespace

// The precondition is that the first big-endian word equals `size`, and that the frame holds at
// least the header plus a type byte and a 4-byte request id. The codec trusts that length word
// rather than `size`. On a failure after the codec accepts the frame, *out may already hold the
// type, request id and some of the fields.
bool decodeRequest(const std::uint8_t* frame, std::size_t size, Request* out, std::string* error) {
    // The codec takes the frame's length from its first word; the loop has checked it.
    // The type byte and the request id follow the frame header.
    if (size < static_cast<std::size_t>(qen::kFrameHeaderSize) + 5 || qen::readBE32(frame) != size) {
        if (error) *error = "frame too short for a request";
        return false;
    }
    zarnMsg msg = nullptr;
    zarn_status s = zarnMsg_CreateFromBytes(&msg, frame);
    if (s != ZARN_OK) {
        if (error) *error = std::string("unreadable request: ") + zarnStatus_GetText(s);
        // A partly built message can still come back with a failure status, so it is released here
        // too.
        if (msg != nullptr) zarnMsg_Destroy(msg);
        return false;
    }
    out->type = qen::toMsg(msg)->type;
    out->requestId = qen::toMsg(msg)->responseID;
    out->fields.clear();
    zarnMsgEnum names = nullptr;
    s = zarnMsg_GetPropertyNames(msg, &names);
    // If the names cannot be listed, s keeps that failure and the request is reported as
    // unreadable. Enumeration ends quietly when GetNextName stops returning ZARN_OK or yields
    // null.
    if (s == ZARN_OK) {
        const char* name = nullptr;
        while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK && name != nullptr) {
            zarnMsgField f{};
            s = zarnMsg_GetProperty(msg, name, &f);
            if (s != ZARN_OK) break;
            // The name and any string or bytes value are copied into std::string here, before
            // zarnMsg_Destroy frees the message that backs `name` and `f`.
            out->fields.push_back({name, valueOfField(f)});
        }
        zarnMsgEnum_Destroy(names);
    }
    zarnMsg_Destroy(msg);
    if (s != ZARN_OK) {
        if (error) *error = std::string("unreadable request fields: ") + zarnStatus_GetText(s);
        return false;
    }
    return true;
}

// Integer kinds are narrowed with plain casts, so values are expected to fit their type already,
// as parseValue ensures. kOther returns false without touching `msg`.
bool setMessageProperty(zarnMsg msg, const Field& field) {
    const char* name = field.name.c_str();
    const Value& v = field.value;
    zarn_status s = ZARN_OK;
    switch (v.type) {
        case Value::Type::kBool: s = zarnMsg_SetBooleanProperty(msg, name, v.integer ? ZARN_TRUE : ZARN_FALSE); break;
        case Value::Type::kByte: s = zarnMsg_SetByteProperty(msg, name, static_cast<zarn_byte>(v.integer)); break;
        case Value::Type::kShort: s = zarnMsg_SetShortProperty(msg, name, static_cast<zarn_short>(v.integer)); break;
        case Value::Type::kInt: s = zarnMsg_SetIntProperty(msg, name, static_cast<zarn_int>(v.integer)); break;
        case Value::Type::kLong: s = zarnMsg_SetLongProperty(msg, name, v.integer); break;
        case Value::Type::kFloat: s = zarnMsg_SetFloatProperty(msg, name, static_cast<zarn_float>(v.real)); break;
        case Value::Type::kDouble: s = zarnMsg_SetDoubleProperty(msg, name, v.real); break;
        case Value::Type::kString: s = zarnMsg_SetStringProperty(msg, name, v.text.c_str()); break;
        case Value::Type::kBytes:
            s = qen::_zarnMsg_setBytesProperty(qen::toMsg(msg), name, v.text.data(),
                                               static_cast<zarn_int>(v.text.size()), ZARN_TRUE);
            break;
        case Value::Type::kNull:
        case Value::Type::kWchar: {
            // No public setter takes these kinds; a bare value record does.
            qen::MsgPOF* pof = nullptr;
            const zarn_byte code = v.type == Value::Type::kNull ? qen::kPofNull : qen::kPofWchar;
            s = qen::_zarnMsgPOF_createEx(&pof, name, code, ZARN_TRUE);
            if (s != ZARN_OK) break;
            if (code == qen::kPofWchar) pof->data.wcharValue = static_cast<zarn_wchar>(v.integer);
            s = qen::_zarnMsg_setProperty(qen::toMsg(msg), pof);
            if (s != ZARN_OK) qen::_zarnMsgPOF_destroyEx(pof);
            break;
        }
        case Value::Type::kOther:
            return false;
    }
    return s == ZARN_OK;
}

// The codec's bytes are copied, so the result outlives `msg`. Output shorter than a frame header
// is treated as failure.
Bytes frameOfMessage(zarnMsg msg) {
    const void* data = nullptr;
    zarn_int size = 0;
    if (zarnMsg_GetAsBytes(msg, &data, &size) != ZARN_OK || data == nullptr || size < qen::kFrameHeaderSize) {
        return {};
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    return Bytes(p, p + size);
}

// Layout: the length word (header size + 5) at offset 0, the magic word at 4, the type byte right
// after the header, then the request id big-endian. `type` is truncated to 8 bits.
Bytes bareControlFrame(int type, std::int32_t requestId) {
    Bytes b(qen::kFrameHeaderSize + 5);
    qen::writeBE32(b.data(), static_cast<std::uint32_t>(b.size()));
    qen::writeBE32(b.data() + 4, qen::kFrameMagic);
    b[qen::kFrameHeaderSize] = static_cast<std::uint8_t>(type);
    qen::writeBE32(b.data() + qen::kFrameHeaderSize + 1, static_cast<std::uint32_t>(requestId));
    return b;
}

// With no fields, the bare frame is used and the codec is skipped. Otherwise the message is built
// at priority 0. The && stops setting properties at the first refusal, and any refusal makes the
// result empty. The message is destroyed on every path after creation.
Bytes controlFrame(int type, std::int32_t requestId, const Fields& fields) {
    if (fields.empty()) return bareControlFrame(type, requestId);
    qen::Msg* m = nullptr;
    if (qen::_zarnMsg_createWithTypeRidPriority(&m, type, requestId, 0) != ZARN_OK) return {};
    zarnMsg msg = qen::toHandle(m);
    Bytes out;
    bool ok = true;
    for (const Field& f : fields) ok = ok && setMessageProperty(msg, f);
    if (ok) out = frameOfMessage(msg);
    zarnMsg_Destroy(msg);
    return out;
}

// A bare kResponseOk frame with request id 0, whose magic word at offset 4 is overwritten with a
// fixed constant.
Bytes badMagicFrame() {
    Bytes b = bareControlFrame(qen::typeCode(MsgType::kResponseOk), 0);
    qen::writeBE32(b.data() + 4, 0xDEADBEEFu);
    return b;
}

// Header only: the length word equals the header size, followed by the magic word.
Bytes pingFrame() {
    Bytes b(qen::kFrameHeaderSize);
    qen::writeBE32(b.data(), static_cast<std::uint32_t>(b.size()));
    qen::writeBE32(b.data() + 4, qen::kFrameMagic);
    return b;
}

int encodeVarLong(std::uint8_t* out, std::int64_t value) { return qen::_zarn_EncodeVarLong(out, value); }

// *out is replaced only when every entry parses; on failure it is untouched. `error` must be
// non-null. For example, the six bytes after an id, 01 00 00 00 00 07, give activated true,
// receiving false and receiveId 7.
bool parseQueueConsumerState(std::string_view bytes, std::vector<QueueConsumerState>* out, std::string* error) {
    std::vector<QueueConsumerState> entries;
    const auto* p = reinterpret_cast<const zarn_ubyte*>(bytes.data());
    const zarn_ubyte* end = p + bytes.size();
    while (p < end) {
        // Offset of the entry's first byte, used in every error message.
        const auto at = static_cast<std::size_t>(p - reinterpret_cast<const zarn_ubyte*>(bytes.data()));
        zarn_long id = 0;
        if (qen::_zarn_DecodeVarLong(&p, end, &id) != ZARN_OK) {
            *error = "bad consumer id at byte " + std::to_string(at);
            return false;
        }
        if (id <= 0) {
            *error = "consumer id " + std::to_string(id) + " at byte " + std::to_string(at);
            return false;
        }
        if (end - p < 6) {
            *error = "entry at byte " + std::to_string(at) + " cut short";
            return false;
        }
        QueueConsumerState q;
        q.consumerId = id;
        q.activated = p[0] != 0;
        q.receiving = p[1] != 0;
        q.receiveId = static_cast<std::int32_t>(qen::readBE32(p + 2));
        p += 6;
        entries.push_back(q);
    }
    *out = std::move(entries);
    return true;
}

// Each pair is two var-longs, with no check on sign or range. *out is replaced only on full
// success, and `error` must be non-null.
bool parseSeqPairs(std::string_view bytes, std::vector<std::pair<std::int64_t, std::int64_t>>* out,
                   std::string* error) {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    const auto* p = reinterpret_cast<const zarn_ubyte*>(bytes.data());
    const zarn_ubyte* end = p + bytes.size();
    while (p < end) {
        const auto at = static_cast<std::size_t>(p - reinterpret_cast<const zarn_ubyte*>(bytes.data()));
        zarn_long consumer = 0;
        zarn_long sequence = 0;
        if (qen::_zarn_DecodeVarLong(&p, end, &consumer) != ZARN_OK ||
            qen::_zarn_DecodeVarLong(&p, end, &sequence) != ZARN_OK) {
            *error = "bad or short pair at byte " + std::to_string(at);
            return false;
        }
        pairs.emplace_back(consumer, sequence);
    }
    *out = std::move(pairs);
    return true;
}

// The length is checked before *out is cleared, so a failure leaves *out unchanged. Each 8 bytes
// are read as a high word then a low word: 00 00 00 01 00 00 00 02 gives 4294967298. Empty input
// gives an empty list.
bool parseLongList(std::string_view bytes, std::vector<std::int64_t>* out, std::string* error) {
    if (bytes.size() % 8 != 0) {
        *error = std::to_string(bytes.size()) + " bytes are no whole number of longs";
        return false;
    }
    out->clear();
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const auto* p = reinterpret_cast<const zarn_ubyte*>(bytes.data()) + i;
        out->push_back(static_cast<std::int64_t>((std::uint64_t{qen::readBE32(p)} << 32) | qen::readBE32(p + 4)));
    }
    return true;
}

// `out` may already hold earlier deliveries; every offset below is relative to `start`, the
// delivery's first byte in `out`.
void appendDelivery(Bytes& out, const Bytes& frame, std::int64_t sessionId, const std::int64_t* consumerIds,
                    std::size_t count, std::int64_t sequence, std::int32_t flowRequest, std::uint8_t redelivery) {
    const std::size_t start = out.size();
    // Header section: tag at 13, its 2-byte length at 14, then priority, delivery mode and the
    // redelivery byte; the session number is the var-long at 19 (0, one byte, as the codec
    // writes a message that has no session).
    constexpr std::size_t kSessionAt = 19;
    std::uint8_t sess[qen::kMaxVarLongSize];
    // The splice is done only when a session is wanted, the frame reaches offset 19, byte 13 is
    // the header tag, and the session byte is the one-byte zero. Otherwise the frame is copied
    // unchanged.
    const bool splice = sessionId != 0 && frame.size() > kSessionAt &&
                        frame[13] == qen::tagCode(qen::SectionTag::kHeader) && frame[kSessionAt] == 0;
    const int sessWidth = splice ? encodeVarLong(sess, sessionId) : 0;
    const std::size_t headerLen = frame.size() > 16 ? std::size_t{qen::readBE16(frame.data() + 14)} : 0;
    // The one zero byte is replaced by sessWidth bytes, so the header length at 14 grows by
    // sessWidth - 1; a width of 3 turns length L into L + 2. The splice is skipped if the new
    // length would not fit in 16 bits.
    if (splice && headerLen + static_cast<std::size_t>(sessWidth) - 1 <= 0xFFFF) {
        out.insert(out.end(), frame.begin(), frame.begin() + kSessionAt);
        out.insert(out.end(), sess, sess + sessWidth);
        out.insert(out.end(), frame.begin() + kSessionAt + 1, frame.end());
        const std::size_t newLen = headerLen + static_cast<std::size_t>(sessWidth) - 1;
        qen::writeBE16(out.data() + start + 14, static_cast<std::uint16_t>(newLen));
    } else {
        out.insert(out.end(), frame.begin(), frame.end());
    }
    // Offset 18 lies before the session var-long at 19, so the splice does not move it. The byte
    // is overwritten only for a non-zero count on a frame with a header section.
    constexpr std::size_t kRedeliveryAt = 18;
    if (redelivery != 0 && frame.size() > kRedeliveryAt && frame[13] == qen::tagCode(qen::SectionTag::kHeader))
        out[start + kRedeliveryAt] = redelivery;
    // Consumer ids beyond the limit are dropped, keeping the list's 16-bit length field in range.
    if (count > kMaxConsumersPerDelivery) count = kMaxConsumersPerDelivery;
    std::uint8_t var[qen::kMaxVarLongSize];
    out.push_back(qen::tagCode(qen::SectionTag::kConsumerList));
    // A two-byte length placeholder, filled in once the count and the ids are written. It counts
    // only the bytes after itself.
    const std::size_t lenAt = out.size();
    out.push_back(0);
    out.push_back(0);
    int w = encodeVarLong(var, static_cast<std::int64_t>(count));
    out.insert(out.end(), var, var + w);
    for (std::size_t i = 0; i < count; ++i) {
        w = encodeVarLong(var, consumerIds[i]);
        out.insert(out.end(), var, var + w);
    }
    const std::size_t listLen = out.size() - lenAt - 2;
    qen::writeBE16(out.data() + lenAt, static_cast<std::uint16_t>(listLen));
    // The sequence section is the tag followed by one var-long, with no length field.
    out.push_back(qen::tagCode(qen::SectionTag::kSequence));
    w = encodeVarLong(var, sequence);
    out.insert(out.end(), var, var + w);
    // The delivery's length word covers everything appended since `start`, including both tail
    // sections. The response id is overwritten only when flowRequest is non-zero.
    qen::writeBE32(out.data() + start, static_cast<std::uint32_t>(out.size() - start));
    // The response id follows the frame header and the kind byte.
    if (flowRequest != 0 && out.size() >= start + qen::kFrameHeaderSize + 5)
        qen::writeBE32(out.data() + start + qen::kFrameHeaderSize + 1, static_cast<std::uint32_t>(flowRequest));
}

}  // namespace zarnsim
