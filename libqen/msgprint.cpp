// Rendering of a message or a single field as one line of text: the kind's opening, the JMS
// header, the properties in the map's order, the body, to a FILE or into a caller's buffer. Each
// piece goes through _qenTrace_MsgPrint with a size estimate; a piece that does not fit stops the
// rendering with ZARN_INSUFFICIENT_BUFFER and what was written stays. Used by zarnMsg_Print*, the
// tool's event printer and the message trace. Rendering may lift properties and body, so it must
// not run while another thread uses the message.
#include "msgprint.hpp"

#include <algorithm>
#include <cstring>

#include "dest.hpp"
#include "mmsg.hpp"
#include "msg.hpp"
#include "qenerr.hpp"
#include "sd_time.hpp"
#include "smsg.hpp"
#include "bmsg.hpp"
#include "trace.hpp"
#include "zarnid.hpp"

namespace qen {

namespace {

// Size estimates of the pieces.
constexpr zarn_int kHeaderNeed = 64;
// Floor of the size estimate for one destination piece; printDestination raises it for longer
// names.
constexpr zarn_int kDestinationNeed = 319;
constexpr zarn_int kCloseNeed = 4;
// A double printed with %f can take over 300 characters.
constexpr zarn_int kFloatNeed = 330;

// A null string counts as zero characters, so size estimates never call strlen on null.
zarn_int textLen(const char* s) { return s != nullptr ? static_cast<zarn_int>(std::strlen(s)) : 0; }

// Where the pieces go.
struct Out {
    // Set for file output; the buffer members are then left as the caller passed them.
    FILE* file;
    // The caller's write position and, below, its remaining room, held by address so every piece
    // of one rendering shares the same cursor.
    char** buf;
    zarn_int* room;
};

// Every piece of output goes through here, so one size-estimate check governs the whole rendering
// and the first piece that does not fit stops it.
template <class... Args>
zarn_status piece(const Out& o, zarn_int need, const char* fmt, Args... args) {
    // The format is one of this file's constants.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return _qenTrace_MsgPrint(o.file, o.buf, o.room, need, fmt, args...);
#pragma GCC diagnostic pop
}

// Declared ahead because nested map and stream fields recurse back into it through printNested.
zarn_status printField(const Out& o, const zarnMsgField* field);

// A record as its public field; records without a public form print as an unknown field.
zarn_status printRecord(const Out& o, const MsgPOF* pof) {
    // If conversion fails the field is reset, so no partly filled data from the failed conversion
    // is printed, and type -1 marks it unknown.
    zarnMsgField field{};
    if (_zarnMsg_toField(pof, &field) != ZARN_OK) {
        field = zarnMsgField{};
        field.type = -1;
    }
    return printField(o, &field);
}

// State shared by the walk callbacks: first suppresses the leading blank, and nullName stands in
// for a record without a name.
struct FieldWalk {
    const Out* out;
    bool first;
    const char* nullName;
};

// One named entry: "name"={field}, one blank before every entry but the first.
zarn_status printNamed(MsgPOF* pof, void* closure) {
    // The estimate is the name's length plus 16 for the quotes, blank and "={"; for example the
    // name "id" asks for 18.
    auto* w = static_cast<FieldWalk*>(closure);
    const char* name = pof->name != nullptr ? pof->name : w->nullName;
    zarn_status s = piece(*w->out, textLen(name) + 16, "%s\"%s\"={", w->first ? "" : " ", name);
    w->first = false;
    if (s == ZARN_OK) s = printRecord(*w->out, pof);
    if (s == ZARN_OK) s = piece(*w->out, kCloseNeed, "}");
    return s;
}

// One stream element: {field}. Elements that have no public form end the walk quietly.
zarn_status printElement(MsgPOF* pof, void* closure) {
    // Returning ZARN_NOT_FOUND ends the stream walk; printStreamElements turns that status back
    // into success.
    auto* w = static_cast<FieldWalk*>(closure);
    zarnMsgField field{};
    if (pof == nullptr || _zarnMsg_toField(pof, &field) != ZARN_OK) return ZARN_NOT_FOUND;
    zarn_status s = piece(*w->out, kCloseNeed, w->first ? "{" : " {");
    w->first = false;
    if (s == ZARN_OK) s = printField(*w->out, &field);
    if (s == ZARN_OK) s = piece(*w->out, kCloseNeed, "}");
    return s;
}

// The map body's own fields; a nameless entry prints as "(null)".
zarn_status printMapFields(const Out& o, Msg* m) {
    FieldWalk w{&o, true, "(null)"};
    return _zarnMsgPOFMap_forEach(m->body.map.fields, printNamed, &w);
}

// Any ZARN_NOT_FOUND from the walk is reported as success, so a stream cut short by an element
// without a public form still renders as complete.
zarn_status printStreamElements(const Out& o, Msg* m) {
    FieldWalk w{&o, true, nullptr};
    const zarn_status s = _zarnStreamMsg_forEach(m, printElement, &w);
    return s == ZARN_NOT_FOUND ? ZARN_OK : s;
}

// A nested map or stream message inside a field.
zarn_status printNested(const Out& o, Msg* n, zarn_int kind, const char* opening) {
    // The opening is written first, so an absent, invalid, mismatched or unliftable nested message
    // still renders as an empty pair such as MAP-Message:{}.
    zarn_status s = piece(o, kHeaderNeed, "%s", opening);
    if (s != ZARN_OK) return s;
    // Lifting changes the nested message, which is why rendering must not run while another thread
    // uses it.
    if (n != nullptr && _zarnMsg_isValid(n) && n->type == kind && _zarnMsg_liftBody(n) == ZARN_OK) {
        s = kind == kMapMsgType ? printMapFields(o, n) : printStreamElements(o, n);
        if (s != ZARN_OK) return s;
    }
    return piece(o, kCloseNeed, "}");
}

zarn_status printField(const Out& o, const zarnMsgField* field) {
    // A null field prints as (null) rather than failing, so the field printers accept null.
    if (field == nullptr) return piece(o, kHeaderNeed, "(null)");
    const zarnData& d = field->data;
    switch (field->type) {
        case ZARN_NULL: return piece(o, kHeaderNeed, "null");
        case ZARN_BOOL: return piece(o, kHeaderNeed, "boolean:%s", d.boolValue ? "true" : "false");
        case ZARN_BYTE: return piece(o, kHeaderNeed, "byte:%d", static_cast<int>(d.byteValue));
        case ZARN_WCHAR:
            // The width 2 pads with blanks, not zeros, and wider values print in full.
            return piece(o, kHeaderNeed, "wide_char:0x%2x", static_cast<unsigned>(d.wcharValue));
        case ZARN_SHORT: return piece(o, kHeaderNeed, "short:%d", static_cast<int>(d.shortValue));
        case ZARN_INT: return piece(o, kHeaderNeed, "int:%d", static_cast<int>(d.intValue));
        case ZARN_LONG:
            return piece(o, kHeaderNeed, "long:%lld", static_cast<long long>(d.longValue));
        case ZARN_FLOAT:
            // The float is widened to double for %f, so it shares the large estimate of a double.
            return piece(o, kFloatNeed, "float:%f", static_cast<double>(d.floatValue));
        case ZARN_DOUBLE: return piece(o, kFloatNeed, "double:%f", d.doubleValue);
        case ZARN_UTF8: {
            const char* text = d.utf8Value != nullptr ? d.utf8Value : "NULL";
            // The estimate is the text's length plus 24 for the type prefix and quotes; a null
            // string prints as NULL.
            return piece(o, textLen(text) + 24, "string:'%s'", text);
        }
        // Byte fields print only their size, never their content.
        case ZARN_BYTES: return piece(o, kHeaderNeed, "bytes:[%d bytes]", static_cast<int>(field->size));
        // Each nested kind is checked against the expected message kind inside printNested before
        // its body is walked.
        case ZARN_MAP_MSG: return printNested(o, toMsg(d.msgValue), kMapMsgType, "MAP-Message:{");
        case ZARN_STREAM_MSG:
            return printNested(o, toMsg(d.msgValue), kStreamMsgType, "Stream-Message:{");
        case ZARN_SHORT_ARRAY:
            // Arrays print only their element count, never their values.
            return piece(o, kHeaderNeed, "short-array:[%d elements]", static_cast<int>(field->count));
        case ZARN_INT_ARRAY:
            return piece(o, kHeaderNeed, "int-array:[%d elements]", static_cast<int>(field->count));
        case ZARN_LONG_ARRAY:
            return piece(o, kHeaderNeed, "long-array:[%d elements]", static_cast<int>(field->count));
        case ZARN_FLOAT_ARRAY:
            return piece(o, kHeaderNeed, "float-array:[%d elements]", static_cast<int>(field->count));
        case ZARN_DOUBLE_ARRAY:
            return piece(o, kHeaderNeed, "double-array:[%d elements]", static_cast<int>(field->count));
        default: return piece(o, kHeaderNeed, "unknown:<null>");
    }
}

zarn_status printDestination(const Out& o, const char* label, const Destination* dest,
                             bool otherIsNull) {
    // A destination with no address prints with an empty name.
    const char* name = dest->address != nullptr ? dest->address : "";
    // Names set by the application are not bounded like wire names.
    const zarn_int need = std::max(kDestinationNeed, textLen(name) + 64);
    if (dest->type == ZARN_QUEUE) return piece(o, need, " %s={QUEUE:'%s'}", label, name);
    // With otherIsNull false, as for JMSReplyTo, every destination that is not a queue prints as
    // TOPIC; with it true, as for JMSDestination, a type that is neither queue nor topic prints as
    // (null).
    if (dest->type == ZARN_TOPIC || !otherIsNull) return piece(o, need, " %s={TOPIC:'%s'}", label, name);
    return piece(o, need, " %s={(null)}", label);
}

zarn_status printTime(const Out& o, const char* label, zarn_long ms) {
    // Zero-filled, so the label prints with empty braces if the time conversion writes nothing.
    char text[64] = {0};
    _zarn_GetLocalTimeStr(ms, text, sizeof text);
    return piece(o, kHeaderNeed, " %s={%s}", label, text);
}

// Optional header members are printed only when set; each step runs only while all earlier ones
// succeeded.
zarn_status printHeader(const Out& o, Msg* m) {
    zarn_status s = piece(o, kHeaderNeed, "Header={");
    if (s == ZARN_OK && m->encoding != nullptr) {
        s = piece(o, textLen(m->encoding) + 64, " encoding={%s}", m->encoding);
    }
    if (s == ZARN_OK && m->JMSDestination != nullptr) {
        s = printDestination(o, "JMSDestination", m->JMSDestination, true);
    }
    if (s == ZARN_OK && m->JMSReplyTo != nullptr) {
        s = printDestination(o, "JMSReplyTo", m->JMSReplyTo, false);
    }
    if (s == ZARN_OK) {
        switch (m->JMSDeliveryMode) {
            case ZARN_NON_PERSISTENT: s = piece(o, kHeaderNeed, " JMSDeliveryMode={NON_PERSISTENT}"); break;
            case ZARN_PERSISTENT: s = piece(o, kHeaderNeed, " JMSDeliveryMode={PERSISTENT}"); break;
            case ZARN_RELIABLE: s = piece(o, kHeaderNeed, " JMSDeliveryMode={RELIABLE}"); break;
            // Other delivery modes print nothing, leaving the mode out of the line.
            default: break;
        }
    }
    if (s == ZARN_OK) s = piece(o, kHeaderNeed, " JMSPriority={%d}", static_cast<int>(m->JMSPriority));
    if (s == ZARN_OK && m->JMSMessageID != nullptr) {
        s = piece(o, textLen(m->JMSMessageID) + 64, " JMSMessageID={%s}", m->JMSMessageID);
    }
    if (s == ZARN_OK && m->JMSCorrelationID != nullptr) {
        s = piece(o, textLen(m->JMSCorrelationID) + 64, " JMSCorrelationID={%s}", m->JMSCorrelationID);
    }
    if (s == ZARN_OK && m->JMSType != nullptr) {
        s = piece(o, textLen(m->JMSType) + 64, " JMSType={%s}", m->JMSType);
    }
    // Zero timestamps and expirations are skipped, but the delivery time below is always printed,
    // even when zero.
    if (s == ZARN_OK && m->JMSTimestamp != 0) s = printTime(o, "JMSTimestamp", m->JMSTimestamp);
    if (s == ZARN_OK && m->JMSExpiration != 0) s = printTime(o, "JMSExpiration", m->JMSExpiration);
    if (s == ZARN_OK) s = printTime(o, "JMSDeliveryTime", m->JMSDeliveryTime);
    if (s == ZARN_OK && m->JMSRedelivered) s = piece(o, kHeaderNeed, " JMSRedelivered={true}");
    // The trailing blank separates the header from the properties that follow.
    if (s == ZARN_OK) s = piece(o, kCloseNeed, "} ");
    return s;
}

zarn_status printProperties(const Out& o, Msg* m) {
    MsgPOFMap* props = nullptr;
    zarn_status s = _zarnMsg_getProperties(m, &props);
    // A failure to read the properties is written inline and, if it fits, reported as success, so
    // the rendering goes on to the body.
    if (s != ZARN_OK) return piece(o, kHeaderNeed, "Properties={ERROR:%s} ", zarnStatus_GetText(s));
    s = piece(o, kHeaderNeed, "Properties={");
    if (s != ZARN_OK) return s;
    // Nameless properties print as NULL here, unlike map fields, which print as (null).
    FieldWalk w{&o, true, "NULL"};
    s = _zarnMsgPOFMap_forEach(props, printNamed, &w);
    if (s != ZARN_OK) return s;
    return piece(o, kCloseNeed, "} ");
}

// Text, bytes and object bodies leave their brace open in the first piece; the shared closing
// piece at the end closes every kind.
zarn_status printBody(const Out& o, Msg* m) {
    zarn_status s = ZARN_OK;
    switch (m->type) {
        case kMapMsgType:
            s = piece(o, kHeaderNeed, "Body={");
            if (s == ZARN_OK) s = printMapFields(o, m);
            break;
        case kTextMsgType: {
            const char* text = m->body.text.text != nullptr ? m->body.text.text : "(null)";
            s = piece(o, textLen(text) + 24, "Body={string:'%s'", text);
            break;
        }
        case kBytesMsgType:
            s = piece(o, kHeaderNeed, "Body={byte[]:%d bytes",
                      static_cast<int>(_zarnBytesMsg_getLength(m)));
            break;
        case kStreamMsgType:
            s = piece(o, kHeaderNeed, "Body={");
            if (s == ZARN_OK) s = printStreamElements(o, m);
            break;
        case kObjectMsgType:
            s = piece(o, kHeaderNeed, "Body={object:[%d bytes]",
                      static_cast<int>(m->body.object.bytesLength));
            break;
        // An unlisted kind prints no body at all, not even an empty pair.
        default: return ZARN_OK;
    }
    if (s == ZARN_OK) s = piece(o, kCloseNeed, "}");
    return s;
}

zarn_status render(const Out& o, Msg* m) {
    if (m == nullptr || !_zarnMsg_isValid(m)) {
        // The piece's own status is dropped; the caller always sees ZARN_INVALID_MSG.
        piece(o, 8, "{NULL}\n");
        return ZARN_INVALID_MSG;
    }
    zarn_status s = _qenTrace_PrintMsgType(o.file, o.buf, o.room, m->type);
    // An unnamed kind still printed its "_UNKNOWN_[n]={" opening.
    if (s == ZARN_NOT_FOUND) s = ZARN_OK;
    // Only kinds from kBytesMsgType through kDataMsgType carry a header; other kinds go straight
    // to properties.
    if (s == ZARN_OK && m->type >= kBytesMsgType && m->type <= kDataMsgType) s = printHeader(o, m);
    if (s == ZARN_OK) s = printProperties(o, m);
    if (s != ZARN_OK) return s;
    // The body is lifted only after header and properties are printed, so a lift error still
    // leaves those parts in the output.
    s = _zarnMsg_liftBody(m);
    if (s != ZARN_OK) {
        // The error text also closes the message with the two braces, since no body piece will
        // follow.
        piece(o, kHeaderNeed, "Body={ERROR:%s}}\n", zarnStatus_GetText(s));
        return s;
    }
    s = printBody(o, m);
    if (s != ZARN_OK) return s;
    // Only file output ends with a newline; buffer output stays a single unterminated line.
    return o.file != nullptr ? piece(o, kCloseNeed, "}\n") : piece(o, kCloseNeed, "}");
}

bool usable(FILE* outfile, char** outbuf, zarn_int* maxlen) {
    // Buffer output needs all three of the buffer pointer, its target and the room; any file is
    // enough on its own.
    return outfile != nullptr || (outbuf != nullptr && *outbuf != nullptr && maxlen != nullptr);
}

}  // namespace

zarn_status _zarnMsg_PrintEx(FILE* outfile, char** outbuf, zarn_int* maxlen, Msg* msg) {
    if (!usable(outfile, outbuf, maxlen)) return ZARN_INVALID_ARG;
    const Out o{outfile, outbuf, maxlen};
    const zarn_status s = render(o, msg);
    // Flushed even after a failure, so partial output reaches the file.
    if (outfile != nullptr) std::fflush(outfile);
    return s;
}

zarn_status _zarnMsgField_PrintEx(FILE* outfile, char** outbuf, zarn_int* maxlen,
                                  const zarnMsgField* field) {
    if (!usable(outfile, outbuf, maxlen)) return ZARN_INVALID_ARG;
    const Out o{outfile, outbuf, maxlen};
    return printField(o, field);
}

zarn_status _zarnMsg_ConvertToString(Msg* message, char* buffer, zarn_int size) {
    if (buffer == nullptr || size < 1) return ZARN_INVALID_ARG;
    // Cleared first so that even a message whose first piece fails leaves a terminated, empty
    // string.
    buffer[0] = '\0';
    // A copy of the start, so the caller's buffer pointer itself is never moved by the printer.
    char* pos = buffer;
    zarn_int room = size;
    return _zarnMsg_PrintEx(nullptr, &pos, &room, message);
}

}  // namespace qen

using namespace qen;

namespace {

// Shared body of the three field printers; a null file selects the buffer, which must then be
// non-null with room of at least 1.
zarn_status printFieldTo(const char* op, FILE* file, char* buffer, zarn_int maxlen,
                         zarnMsgField* field) {
    return publicCall(op, [&]() -> zarn_status {
        if (file == nullptr && (buffer == nullptr || maxlen < 1)) return ZARN_INVALID_ARG;
        char* pos = buffer;
        zarn_int room = maxlen;
        // Cleared only in buffer mode, so an early failure still leaves a terminated string.
        if (file == nullptr) buffer[0] = '\0';
        const zarn_status s = _zarnMsgField_PrintEx(file, &pos, &room, field);
        if (file != nullptr) std::fflush(file);
        return s;
    });
}

}  // namespace

extern "C" {

ZARN_API zarn_status zarnMsg_Print(zarnMsg message) {
    return publicCall("zarnMsg_Print",
                      [&]() -> zarn_status { return _zarnMsg_PrintEx(stdout, nullptr, nullptr, toMsg(message)); });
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
    // The missing file is rejected inside publicCall, so this error passes through the same
    // wrapper as every other result.
    if (file == nullptr) {
        return publicCall("zarnMsgField_PrintFile", []() -> zarn_status { return ZARN_INVALID_ARG; });
    }
    return printFieldTo("zarnMsgField_PrintFile", file, nullptr, 0, field);
}

ZARN_API zarn_status zarnMsgField_PrintToBuffer(zarnMsgField* field, char* buffer, zarn_int maxlen) {
    // Buffer output only: a null buffer or a maxlen below 1 gives ZARN_INVALID_ARG from
    // printFieldTo.
    return printFieldTo("zarnMsgField_PrintToBuffer", nullptr, buffer, maxlen, field);
}

}  // extern "C"
