// zarnmonitor's JSON Lines output. Threads and locks: see jsonout.hpp.
#include "jsonout.hpp"

#include <rapidjson/encodings.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "buf.hpp"
#include "isotime.hpp"
#include "sd_time.hpp"
#include "textsafe.hpp"
#include "tmonitor.hpp"

namespace {

// Where the writer puts the line. Writing ASCII, RapidJSON escapes quotes, backslashes, C0
// controls and every character above U+007F (the C1 controls among them); DEL, which JSON allows
// raw, is the one control left, so it goes out as \u007F like the others. The writer reserves
// room before it puts a value (12 bytes per character of a string, more than DEL's 6), so the
// unchecked putUnsafe stays inside the buffer.
class JsonLine {
public:
    using Ch = char;
    void Put(char c) {
        reserve(kDelEscape.size());
        putUnsafe(c);
    }
    void Flush() {}
    void reserve(size_t n) {
        if (buffer_.size() - used_ < n) buffer_.resize(std::max(buffer_.size() * 2, used_ + n));
    }
    void putUnsafe(char c) {
        if (c == '\x7f') [[unlikely]] {
            std::memcpy(buffer_.data() + used_, kDelEscape.data(), kDelEscape.size());
            used_ += kDelEscape.size();
            return;
        }
        buffer_[used_++] = c;
    }
    // Text added as it is, in one copy.
    void append(std::string_view text) {
        reserve(text.size());
        std::memcpy(buffer_.data() + used_, text.data(), text.size());
        used_ += text.size();
    }
    // Text added in quotes as it is, in one copy.
    void appendQuoted(std::string_view text) {
        reserve(text.size() + 2);
        char* at = buffer_.data() + used_;
        *at++ = '"';
        std::memcpy(at, text.data(), text.size());
        at[text.size()] = '"';
        used_ += text.size() + 2;
    }
    void clear() { used_ = 0; }
    std::string_view text() const { return {buffer_.data(), used_}; }

private:
    static constexpr std::string_view kDelEscape = "\\u007F";
    std::vector<char> buffer_ = std::vector<char>(4096);
    size_t used_ = 0;
};

// Found by argument-dependent lookup from RapidJSON's templates (whose own declarations come too
// late for the ASCII encoder in RapidJSON 1.1): a reserved buffer written without checks.
inline void PutReserve(JsonLine& line, size_t count) {
    line.reserve(count);
}
inline void PutUnsafe(JsonLine& line, char c) {
    line.putUnsafe(c);
}

using JsonWriter = rapidjson::Writer<JsonLine, rapidjson::UTF8<>, rapidjson::ASCII<>>;

// Nested maps and streams deeper than this are written as null: a hostile body must not run the
// stack out.
constexpr int kMaxNesting = 32;
// Room for a destination's name (a longer one is cut, and a character cut in two repaired).
constexpr zarn_int kNameSize = 1024;

struct MsgDeleter {
    void operator()(zarnMsgRec* m) const { zarnMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<zarnMsgRec, MsgDeleter>;

struct EnumDeleter {
    void operator()(zarnMsgEnumRec* e) const { zarnMsgEnum_Destroy(e); }
};
using EnumPtr = std::unique_ptr<zarnMsgEnumRec, EnumDeleter>;

const char* fieldTypeName(zarn_byte type) {
    switch (type) {
        case ZARN_NULL: return "null";
        case ZARN_BOOL: return "boolean";
        case ZARN_BYTE: return "byte";
        case ZARN_WCHAR: return "wchar";
        case ZARN_SHORT: return "short";
        case ZARN_INT: return "int";
        case ZARN_LONG: return "long";
        case ZARN_FLOAT: return "float";
        case ZARN_DOUBLE: return "double";
        case ZARN_UTF8: return "string";
        case ZARN_BYTES: return "bytes";
        case ZARN_MAP_MSG: return "map";
        case ZARN_STREAM_MSG: return "stream";
        case ZARN_SHORT_ARRAY: return "short_array";
        case ZARN_INT_ARRAY: return "int_array";
        case ZARN_LONG_ARRAY: return "long_array";
        case ZARN_FLOAT_ARRAY: return "float_array";
        case ZARN_DOUBLE_ARRAY: return "double_array";
        default: return "unknown";
    }
}

const char* kindName(zarnMsgType type) {
    switch (type) {
        case ZARN_MESSAGE: return "message";
        case ZARN_BYTES_MESSAGE: return "bytes";
        case ZARN_MAP_MESSAGE: return "map";
        case ZARN_OBJECT_MESSAGE: return "object";
        case ZARN_STREAM_MESSAGE: return "stream";
        case ZARN_TEXT_MESSAGE: return "text";
        default: return "unknown";
    }
}

template <typename T>
T arrayElement(const zarnMsgField& f, zarn_int i) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(f.data.arrayValue) + sizeof(T) * static_cast<size_t>(i),
                sizeof value);
    return value;
}

// Writes one event (or, for the nested parts, one message) through a RapidJSON writer.
class EventWriter {
public:
    EventWriter() : writer_(line_) {}

    std::string_view event(zarnMsg msg, zarn_long nowMs) {
        line_.clear();
        writer_.Reset(line_);
        writer_.StartObject();
        char time[kIsoTimeSize];
        member("time");
        plainString(isoUtcTime(nowMs, time));
        zarnDestination dest = 0;
        const zarn_status s = zarnMsg_GetDestination(msg, &dest);
        if (s != ZARN_OK) {
            error("error", "unable to process message", s);
            writer_.EndObject();
            return line_.text();
        }
        member("topic");
        destinationName(dest);
        zarn_long timestamp = 0;
        zarnMsg_GetTimestamp(msg, &timestamp);
        member("timestamp");
        writer_.Int64(timestamp);
        const char* id = nullptr;
        if (zarnMsg_GetMessageID(msg, &id) == ZARN_OK && id != nullptr) {
            member("messageId");
            string(id);
        }
        if (properties(msg, "properties", "error")) {
            if (MsgPtr embedded{decodeEmbedded(msg)}) {
                member("message");
                message(embedded.get());
            }
        }
        writer_.EndObject();
        return line_.text();
    }

private:
    // The name of one of the tool's own members (plain text).
    void member(std::string_view name) { plainString(name); }
    // A name from the server.
    void key(std::string_view name) { string(name); }

    // A member's name or a string value. Text that JSON carries unchanged (printable ASCII
    // without a quote or a backslash: the writer would copy it as it is) is copied at once,
    // which spares the writer's transcoding of every character. Any other text is escaped by the
    // writer, after text that is no valid UTF-8 has been repaired.
    void string(std::string_view s) {
        if (isPlainJsonText(s)) {
            plainString(s);
            return;
        }
        if (!isValidUtf8(s)) {
            scratch_.clear();
            appendValidUtf8(scratch_, s);
            s = scratch_;
        }
        writer_.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    }

    // Text known to need no escape. An empty raw value makes the writer put the separator
    // before it and count it; the text follows in quotes.
    void plainString(std::string_view s) {
        writer_.RawValue("", 0, rapidjson::kStringType);
        line_.appendQuoted(s);
    }

    static bool isPlainJsonText(std::string_view s) {
        bool plain = true;
        for (const char c : s) plain &= c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
        return plain;
    }

    void error(const char* name, const char* what, zarn_status s) {
        member(name);
        std::string why = what;
        why += ": ";
        why += zarnStatus_GetText(s);
        string(why);
    }

    void destinationName(zarnDestination dest) {
        char name[kNameSize];
        if (dest == 0 || zarnDestination_GetName(dest, name, sizeof name) != ZARN_OK) {
            writer_.Null();
            return;
        }
        string(name);
    }

    void destination(const char* name, zarnDestination dest) {
        if (dest == 0) return;
        member(name);
        writer_.StartObject();
        zarnDestinationType type = ZARN_UNKNOWN;
        zarnDestination_GetType(dest, &type);
        member("type");
        plainString(type == ZARN_QUEUE ? "queue" : type == ZARN_TOPIC ? "topic" : "unknown");
        member("name");
        destinationName(dest);
        writer_.EndObject();
    }

    void floatValue(double v, bool single) {
        if (!std::isfinite(v)) {
            plainString(std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity");
            return;
        }
        if (!single) {
            writer_.Double(v);
            return;
        }
        // The shortest text that reads back as the same float: written as a double it would
        // carry the float's binary tail ("0.10000000149011612" for 0.1).
        char digits[32];
        char* end = std::to_chars(digits, digits + sizeof digits - 2, static_cast<float>(v)).ptr;
        // Like the writer's doubles, a whole value keeps a fraction ("2.0", not "2"), so that
        // readers take every floating value for one.
        if (std::find_if(digits, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
            *end++ = '.';
            *end++ = '0';
        }
        writer_.RawValue(digits, static_cast<size_t>(end - digits), rapidjson::kNumberType);
    }

    void base64(const void* bytes, zarn_uint size) {
        if (bytes == nullptr || size == 0) {
            plainString("");
            return;
        }
        const zarn_ulong room = zarn_ulong{size} / 3 * 4 + 8;
        base64_.resize(static_cast<size_t>(room));
        zarn_uint length = 0;
        if (qen::_zarn_BytesToPaddedBase64String(bytes, size, base64_.data(), static_cast<zarn_uint>(room), &length,
                                                 1) != ZARN_OK) {
            writer_.Null();
            return;
        }
        plainString(std::string_view(base64_.data(), length));
    }

    template <typename T>
    void integers(const zarnMsgField& f) {
        writer_.StartArray();
        for (zarn_int i = 0; f.data.arrayValue != nullptr && i < f.count; ++i)
            writer_.Int64(static_cast<int64_t>(arrayElement<T>(f, i)));
        writer_.EndArray();
    }

    template <typename T>
    void reals(const zarnMsgField& f, bool single) {
        writer_.StartArray();
        for (zarn_int i = 0; f.data.arrayValue != nullptr && i < f.count; ++i)
            floatValue(static_cast<double>(arrayElement<T>(f, i)), single);
        writer_.EndArray();
    }

    // {"type": T, "value": V} of a field whose value needs no escape (null, a boolean, an
    // integer, plain text) composed at once; false for any other, which goes through the writer.
    // An empty raw value makes the writer put the separator before the object and count it.
    bool compactField(const zarnMsgField& f) {
        char digits[24];
        const auto integer = [&](long long v) {
            return std::string_view(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
        };
        std::string_view value;
        bool quoted = false;
        switch (f.type) {
            case ZARN_NULL: value = "null"; break;
            case ZARN_BOOL: value = f.data.boolValue != ZARN_FALSE ? "true" : "false"; break;
            case ZARN_BYTE: value = integer(f.data.byteValue); break;
            case ZARN_WCHAR: value = integer(f.data.wcharValue); break;
            case ZARN_SHORT: value = integer(f.data.shortValue); break;
            case ZARN_INT: value = integer(f.data.intValue); break;
            case ZARN_LONG: value = integer(f.data.longValue); break;
            case ZARN_UTF8:
                if (f.data.utf8Value == nullptr) return false;
                value = f.data.utf8Value;
                if (!isPlainJsonText(value)) return false;
                quoted = true;
                break;
            default: return false;
        }
        writer_.RawValue("", 0, rapidjson::kObjectType);
        line_.append(R"({"type":")");
        line_.append(fieldTypeName(f.type));
        line_.append(R"(","value":)");
        if (quoted) {
            line_.appendQuoted(value);
        } else {
            line_.append(value);
        }
        line_.append("}");
        return true;
    }

    // {"type": T, "value": V}
    void field(const zarnMsgField& f, int depth) {
        if (compactField(f)) return;
        writer_.StartObject();
        member("type");
        plainString(fieldTypeName(f.type));
        member("value");
        switch (f.type) {
            case ZARN_NULL: writer_.Null(); break;
            case ZARN_BOOL: writer_.Bool(f.data.boolValue != ZARN_FALSE); break;
            case ZARN_BYTE: writer_.Int(f.data.byteValue); break;
            case ZARN_WCHAR: writer_.Uint(f.data.wcharValue); break;
            case ZARN_SHORT: writer_.Int(f.data.shortValue); break;
            case ZARN_INT: writer_.Int(f.data.intValue); break;
            case ZARN_LONG: writer_.Int64(f.data.longValue); break;
            case ZARN_FLOAT: floatValue(static_cast<double>(f.data.floatValue), true); break;
            case ZARN_DOUBLE: floatValue(f.data.doubleValue, false); break;
            case ZARN_UTF8:
                if (f.data.utf8Value == nullptr) {
                    writer_.Null();
                } else {
                    string(f.data.utf8Value);
                }
                break;
            case ZARN_BYTES: base64(f.data.bytesValue, static_cast<zarn_uint>(f.size > 0 ? f.size : 0)); break;
            case ZARN_MAP_MSG:
                if (depth >= kMaxNesting || f.data.msgValue == nullptr) {
                    writer_.Null();
                } else {
                    mapFields(f.data.msgValue, depth + 1);
                }
                break;
            case ZARN_STREAM_MSG:
                if (depth >= kMaxNesting || f.data.msgValue == nullptr) {
                    writer_.Null();
                } else {
                    streamElements(f.data.msgValue, depth + 1);
                }
                break;
            case ZARN_SHORT_ARRAY: integers<zarn_short>(f); break;
            case ZARN_INT_ARRAY: integers<zarn_int>(f); break;
            case ZARN_LONG_ARRAY: integers<zarn_long>(f); break;
            case ZARN_FLOAT_ARRAY: reals<zarn_float>(f, true); break;
            case ZARN_DOUBLE_ARRAY: reals<zarn_double>(f, false); break;
            default: writer_.Null(); break;
        }
        writer_.EndObject();
    }

    // name: {property: field, ...}; false (and errorMember with the reason instead) when the
    // properties cannot be read.
    bool properties(zarnMsg msg, const char* name, const char* errorMember) {
        zarnMsgEnum raw = nullptr;
        zarn_status s = zarnMsg_GetPropertyNames(msg, &raw);
        if (s != ZARN_OK) {
            error(errorMember, "unable to get message properties", s);
            return false;
        }
        EnumPtr names(raw);
        // Looked up before anything is written, so a property that cannot be read leaves no
        // half-written member behind.
        fields_.clear();
        const char* propertyName = nullptr;
        while (zarnMsgEnum_GetNextName(names.get(), &propertyName) == ZARN_OK) {
            zarnMsgField f{};
            s = zarnMsg_GetProperty(msg, propertyName, &f);
            if (s != ZARN_OK) {
                error(errorMember, "unable to get message properties", s);
                return false;
            }
            fields_.push_back({propertyName, f});
        }
        member(name);
        writer_.StartObject();
        for (const auto& [fieldName, f] : fields_) {
            key(fieldName);
            field(f, 0);
        }
        writer_.EndObject();
        return true;
    }

    void mapFields(zarnMsg map, int depth) {
        writer_.StartObject();
        zarnMsgEnum raw = nullptr;
        if (zarnMapMsg_GetMapNames(map, &raw) == ZARN_OK) {
            EnumPtr names(raw);
            const char* name = nullptr;
            while (zarnMsgEnum_GetNextName(names.get(), &name) == ZARN_OK) {
                zarnMsgField f{};
                if (zarnMapMsg_GetField(map, name, &f) != ZARN_OK) continue;
                key(name);
                field(f, depth);
            }
        }
        writer_.EndObject();
    }

    // The elements up to the end, or up to the first that cannot be read.
    void streamElements(zarnMsg stream, int depth) {
        writer_.StartArray();
        zarnStreamMsg_Reset(stream);
        zarnMsgField f{};
        while (zarnStreamMsg_ReadField(stream, &f) == ZARN_OK) field(f, depth);
        writer_.EndArray();
    }

    void header(zarnMsg m) {
        member("header");
        writer_.StartObject();
        const auto optionalText = [&](const char* name, zarn_status (*get)(zarnMsg, const char**)) {
            const char* value = nullptr;
            if (get(m, &value) == ZARN_OK && value != nullptr) {
                member(name);
                string(value);
            }
        };
        optionalText("encoding", zarnMsg_GetEncoding);
        zarnDestination dest = 0;
        if (zarnMsg_GetDestination(m, &dest) == ZARN_OK) destination("destination", dest);
        dest = 0;
        if (zarnMsg_GetReplyTo(m, &dest) == ZARN_OK) destination("replyTo", dest);
        zarnDeliveryMode mode = ZARN_PERSISTENT;
        if (zarnMsg_GetDeliveryMode(m, &mode) == ZARN_OK) {
            const char* modeName = mode == ZARN_PERSISTENT       ? "persistent"
                                   : mode == ZARN_NON_PERSISTENT ? "non_persistent"
                                   : mode == ZARN_RELIABLE       ? "reliable"
                                                                 : nullptr;
            if (modeName != nullptr) {
                member("deliveryMode");
                plainString(modeName);
            }
        }
        zarn_int priority = 0;
        zarnMsg_GetPriority(m, &priority);
        member("priority");
        writer_.Int(priority);
        optionalText("messageId", zarnMsg_GetMessageID);
        optionalText("correlationId", zarnMsg_GetCorrelationID);
        optionalText("type", zarnMsg_GetType);
        zarn_long time = 0;
        if (zarnMsg_GetTimestamp(m, &time) == ZARN_OK && time != 0) {
            member("timestamp");
            writer_.Int64(time);
        }
        time = 0;
        if (zarnMsg_GetExpiration(m, &time) == ZARN_OK && time != 0) {
            member("expiration");
            writer_.Int64(time);
        }
        time = 0;
        zarnMsg_GetDeliveryTime(m, &time);
        member("deliveryTime");
        writer_.Int64(time);
        zarn_bool redelivered = ZARN_FALSE;
        zarnMsg_GetRedelivered(m, &redelivered);
        member("redelivered");
        writer_.Bool(redelivered != ZARN_FALSE);
        writer_.EndObject();
    }

    void body(zarnMsg m, zarnMsgType type) {
        switch (type) {
            case ZARN_MAP_MESSAGE:
                member("body");
                mapFields(m, 0);
                break;
            case ZARN_TEXT_MESSAGE: {
                const char* body = nullptr;
                const zarn_status s = zarnTextMsg_GetText(m, &body);
                if (s != ZARN_OK) {
                    error("bodyError", "unable to get message body", s);
                    break;
                }
                member("body");
                if (body == nullptr) {
                    writer_.Null();
                } else {
                    string(body);
                }
                break;
            }
            case ZARN_BYTES_MESSAGE:
            case ZARN_OBJECT_MESSAGE: {
                void* bytes = nullptr;
                zarn_uint size = 0;
                const zarn_status s = type == ZARN_BYTES_MESSAGE ? zarnBytesMsg_GetBytes(m, &bytes, &size)
                                                                 : zarnObjectMsg_GetObjectBytes(m, &bytes, &size);
                if (s != ZARN_OK) {
                    error("bodyError", "unable to get message body", s);
                    break;
                }
                member("body");
                base64(bytes, size);
                break;
            }
            case ZARN_STREAM_MESSAGE:
                member("body");
                streamElements(m, 0);
                break;
            default:
                break;
        }
    }

    void message(zarnMsg m) {
        writer_.StartObject();
        zarnMsgType type = ZARN_MESSAGE_UNKNOWN;
        zarnMsg_GetBodyType(m, &type);
        member("kind");
        plainString(kindName(type));
        header(m);
        properties(m, "properties", "propertiesError");
        body(m, type);
        writer_.EndObject();
    }

    JsonLine line_;
    JsonWriter writer_;
    std::string scratch_;
    std::string base64_;
    std::vector<std::pair<const char*, zarnMsgField>> fields_;
};

EventWriter& threadWriter() {
    thread_local EventWriter writer;
    return writer;
}

}  // namespace

std::string jsonEventText(zarnMsg msg, zarn_long nowMs) {
    return std::string(threadWriter().event(msg, nowMs));
}

void printJsonEvent(zarnMsg msg, FILE* out, bool flush) {
    try {
        const std::string_view line = threadWriter().event(msg, qen::_zarn_GetCurrentTimeMilliseconds());
        std::fwrite(line.data(), 1, line.size(), out);
        std::fputc('\n', out);
    } catch (const std::bad_alloc&) {
        // Without memory for its line the event is dropped whole: half an object would break
        // every reader of the output.
    }
    zarnMsg_Destroy(msg);
    if (flush) std::fflush(out);
}
