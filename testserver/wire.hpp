// The server's view of the wire: typed field values (the message types are the codec's),
// decoding of a client's request frame into (type, request id, fields), and the encoders for the
// frames the server writes (replies, bare control frames, the delivery tail of a data message).
// Pure functions over bytes and the library's codec; no sockets, no state. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/msg.h"

#include "protocol.hpp"

namespace zarnsim {

using Bytes = std::vector<std::uint8_t>;

// Protocol message types: the codec's (the first byte of every message).
using MsgType = qen::MsgType;

// Accepts a name ("_INIT_SESSION_", also without the underscores, any case) or a number 1..127.
std::optional<int> msgTypeFromText(std::string_view text);

// One typed value: a message property, a map field or a request field.
struct Value {
    enum class Type { kNull, kBool, kByte, kWchar, kShort, kInt, kLong, kFloat, kDouble, kString, kBytes, kOther };
    Type type = Type::kNull;
    std::int64_t integer = 0;  // bool, byte, wchar, short, int, long
    double real = 0.0;         // float, double
    std::string text;          // string, and the raw bytes of kBytes
    bool hidden = false;       // a secret: recorded without its value

    static Value boolean(bool v) { return make(Type::kBool, v ? 1 : 0); }
    static Value byte(std::int8_t v) { return make(Type::kByte, v); }
    static Value wchar(std::uint16_t v) { return make(Type::kWchar, v); }
    static Value shortInt(std::int16_t v) { return make(Type::kShort, v); }
    static Value int32(std::int32_t v) { return make(Type::kInt, v); }
    static Value int64(std::int64_t v) { return make(Type::kLong, v); }
    static Value float32(float v);
    static Value float64(double v);
    static Value string(std::string v);
    static Value bytes(std::string raw);

private:
    static Value make(Type t, std::int64_t v) {
        Value x;
        x.type = t;
        x.integer = v;
        return x;
    }
};

struct Field {
    std::string name;
    Value value;
};
using Fields = std::vector<Field>;

// The first field of that name, or null.
const Value* findField(const Fields& fields, std::string_view name);

// Type names of the control syntax: "bool", "byte", "wchar", "short", "int", "long", "float",
// "double", "string", "bytes", "null".
const char* valueTypeName(Value::Type type);
std::optional<Value::Type> valueTypeFromName(std::string_view name);

// "name:type=value" as the control channel writes it: strings in double quotes (a quote or a
// backslash inside is preceded by a backslash), bytes in hex, secrets as <hidden>.
std::string formatField(const Field& field);
// Parses the value text of "name:type=value" (quotes already removed by the tokenizer).
bool parseValue(Value::Type type, std::string_view text, Value* out, std::string* error);

// A client's request, decoded.
struct Request {
    int type = 0;
    std::int32_t requestId = 0;
    Fields fields;
};

// Decodes a whole frame (header included) with the codec. False for a frame the codec refuses;
// `*error` says why. The "pass" field is kept (callers must not record or print its value).
bool decodeRequest(const std::uint8_t* frame, std::size_t size, Request* out, std::string* error);

// Sets one property on a message being built; false when the codec refuses it.
bool setMessageProperty(zarnMsg msg, const Field& field);
// The message's frame (through the codec's writer); empty on failure.
Bytes frameOfMessage(zarnMsg msg);

// ---- frames the server writes ------------------------------------------------------------------

// A control message with no fields: frame header, type byte, request id.
Bytes bareControlFrame(int type, std::int32_t requestId);
// A control message carrying fields (written through the codec). Empty on failure.
Bytes controlFrame(int type, std::int32_t requestId, const Fields& fields);
// A frame whose magic is wrong, for clients' error paths.
Bytes badMagicFrame();
// The 8-byte ping.
Bytes pingFrame();

// Appends one data-message delivery to `out`: the message `frame` written by the codec with its
// session number set to `sessionId` and its response id to `flowRequest` (a positive value asks
// the client for a flow reply once it has consumed that many), then the consumer list and the
// sequence number. `redelivery` (the times it went out before) goes into the header's redelivery
// byte, which the client reads as JMSRedelivered and JMSXDeliveryCount - 1. The length word is
// rewritten. `frame` must be a complete data-message frame.
void appendDelivery(Bytes& out, const Bytes& frame, std::int64_t sessionId, const std::int64_t* consumerIds,
                    std::size_t count, std::int64_t sequence, std::int32_t flowRequest = 0,
                    std::uint8_t redelivery = 0);

// Most consumer ids one delivery lists (the list's length field is 16 bits).
inline constexpr std::size_t kMaxConsumersPerDelivery = 4096;

// Var-long as the wire writes it; returns the width.
int encodeVarLong(std::uint8_t* out, std::int64_t value);

// One entry of a resuming client's "qcstate": the state of one of its queue consumers.
struct QueueConsumerState {
    std::int64_t consumerId = 0;
    bool activated = false;
    bool receiving = false;
    std::int32_t receiveId = 0;
};
// Parses "qcstate": entries back to back, each a var-long consumer id (positive), two one-byte
// booleans (any non-zero byte is true) and a 4-byte big-endian receive id. False with the reason
// in *error on an entry cut short, a bad var-long or an id that is not positive.
bool parseQueueConsumerState(std::string_view bytes, std::vector<QueueConsumerState>* out, std::string* error);

// The "seqs" of an acknowledgement or a commit: (consumer id, sequence number) pairs, each a
// var-long. False with the reason in *error on a pair cut short or a bad var-long.
bool parseSeqPairs(std::string_view bytes, std::vector<std::pair<std::int64_t, std::int64_t>>* out,
                   std::string* error);
// The "ds" of a recover, rollback or session close: 8-byte big-endian longs. False when the
// length is not a multiple of 8.
bool parseLongList(std::string_view bytes, std::vector<std::int64_t>* out, std::string* error);

}  // namespace zarnsim
