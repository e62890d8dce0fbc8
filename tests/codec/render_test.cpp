// Rendering of messages and fields: the exact text to a stream, into buffers of every size, and
// the texts of every header item, body kind, control kind and field type.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "bodyframes.hpp"
#include "msg.hpp"
#include "msgprint.hpp"
#include "protocol.hpp"
#include "sd_time.hpp"
#include "trace.hpp"

using namespace bodytest;

namespace {

// The local calendar text the renderer uses for a time in milliseconds.
std::string localTime(zarn_long ms) {
    // Integer division truncates towards zero, so every time within one second gives the same
    // text, and so does every time from -999 to 999 ms. For example, 86400000 ms becomes 86400 s.
    const time_t t = static_cast<time_t>(ms / 1000);
    // ctime_r needs at least 26 bytes, so 64 leaves room to spare. The zero fill makes the result
    // empty if nothing is written.
    char buf[64] = {0};
    ctime_r(&t, buf);
    std::string s(buf);
    // ctime_r ends its text with a newline, which the renderer does not put inside the braces, so
    // it is dropped here.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Renders to a memory stream.
std::string printed(zarnMsg msg, zarn_status* status = nullptr) {
    // open_memstream allocates and grows the block itself. data and size become valid only after a
    // flush or close, so the stream is closed before they are read.
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    const zarn_status s = zarnMsg_PrintFile(msg, f);
    std::fclose(f);
    // The stream form adds a newline after the text that the buffer form does not, which is why
    // expectations here end in "\n".
    if (status != nullptr) *status = s;
    // The string is built from data and size rather than as a C string, so an embedded zero byte
    // in the output would show up in a comparison.
    std::string out(data, size);
    // open_memstream's block belongs to the caller and is released with free once it has been
    // copied.
    std::free(data);
    return out;
}

class RenderTest : public ErrorContextFixture {};

// Builds the message most tests share: a text body "hi" and one int property "p". The caller owns
// the result and wraps it in MsgGuard. EXPECT is used rather than ASSERT because gtest's ASSERT
// macros may only appear in functions returning void.
zarnMsg textHiWithP() {
    zarnTextMsg msg = nullptr;
    EXPECT_ZARN_OK(zarnTextMsg_Create(&msg));
    EXPECT_ZARN_OK(zarnTextMsg_SetText(msg, "hi"));
    EXPECT_ZARN_OK(zarnMsg_SetIntProperty(msg, "p", 1));
    return msg;
}

// The buffer-form text of textHiWithP. The defaults PERSISTENT and priority 4 appear in the
// header. The delivery time of 0 goes through localTime because its text depends on the local time
// zone.
std::string textHiWithPText() {
    return "TextMessage={Header={ JMSDeliveryMode={PERSISTENT} JMSPriority={4} JMSDeliveryTime={" +
           localTime(0) + "}} Properties={\"p\"={int:1}} Body={string:'hi'}}";
}

TEST_F(RenderTest, TextMessageToStream) {
    MsgGuard msg(textHiWithP());
    // The status starts as an error, so the check below fails if the call leaves it unset.
    zarn_status s = ZARN_EXCEPTION;
    EXPECT_EQ(printed(msg.msg, &s), textHiWithPText() + "\n");
    EXPECT_EQ(s, ZARN_OK);
}

// Tries every size from 1 byte up to 79 bytes past the text length. Each result must be a prefix
// of the whole text, and at least one size must succeed. Once a size succeeds, every larger size
// must succeed as well. The first size that fits is at least whole.size() + 1, because the
// terminator needs a byte.
TEST_F(RenderTest, EveryBufferSizeGivesPrefixOrWhole) {
    MsgGuard msg(textHiWithP());
    const std::string whole = textHiWithPText();
    bool sawOk = false;
    for (zarn_int size = 1; size < static_cast<zarn_int>(whole.size()) + 80; ++size) {
        SCOPED_TRACE(size);
        // The buffer is filled with a non-zero byte, so only a terminator written by the renderer
        // ends the text read back. std::string keeps its own zero after the last byte, so c_str()
        // never runs past the buffer.
        std::string buffer(static_cast<size_t>(size), '\x7f');
        const zarn_status s = zarnMsg_PrintToBuffer(msg.msg, buffer.data(), size);
        const std::string got(buffer.c_str());
        // compare over got's length returns zero only when got matches the start of whole, so a
        // cut-off text must be a true prefix.
        ASSERT_EQ(whole.compare(0, got.size(), got), 0) << got;
        if (s == ZARN_OK) {
            ASSERT_EQ(got, whole);
            sawOk = true;
        } else {
            ASSERT_EQ(s, ZARN_INSUFFICIENT_BUFFER);
            // sawOk is never reset. Any insufficient-buffer status at a size after the first
            // success breaks the rule that fitting grows with size.
            ASSERT_FALSE(sawOk) << "a larger buffer failed after a smaller one fitted";
        }
    }
    EXPECT_TRUE(sawOk);
}

TEST_F(RenderTest, TwentyByteBufferIsInsufficient) {
    MsgGuard msg(textHiWithP());
    // The array is left uninitialised. The empty-string check below holds only because the
    // renderer writes a terminator at the first byte even when it reports the buffer too small.
    char buffer[20];
    EXPECT_EQ(zarnMsg_PrintToBuffer(msg.msg, buffer, 20), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(buffer, "");
    // A null buffer is refused as an invalid argument, however large the size passed.
    EXPECT_EQ(zarnMsg_PrintToBuffer(msg.msg, nullptr, 200), ZARN_INVALID_ARG);
    // The internal entry point, given neither a stream nor a buffer position, also refuses with an
    // invalid argument.
    EXPECT_EQ(qen::_zarnMsg_PrintEx(nullptr, nullptr, nullptr, qen::toMsg(msg.msg)), ZARN_INVALID_ARG);
}

// Map fields render in the order of the map's internal chain, not in name order or call order. The
// three maps below hold the same two fields and show both orders.
TEST_F(RenderTest, MapFieldsFollowTheMapOrder) {
    zarnMapMsg map = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&map));
    MsgGuard guard(map);
    // One-letter names share a slot whose chain is newest first.
    ASSERT_ZARN_OK(zarnMapMsg_SetString(map, "b", "x"));
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(map, "a", 1));
    const std::string header =
        "MapMessage={Header={ JMSDeliveryMode={PERSISTENT} JMSPriority={4} JMSDeliveryTime={" + localTime(0) +
        "}} Properties={} ";
    // "a" was set last and the chain is newest first, so "a" renders before "b".
    EXPECT_EQ(printed(map), header + "Body={\"a\"={int:1} \"b\"={string:'x'}}}\n");
    // The receiver puts the fields in the order they came ("a", then "b"), so its chain holds
    // them the other way round, and it renders them so.
    const std::string receivedText = header + "Body={\"b\"={string:'x'} \"a\"={int:1}}}\n";
    MsgGuard got(received(map));
    EXPECT_EQ(printed(got.msg), receivedText);
    // As does a map the caller fills in that order.
    zarnMapMsg local = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&local));
    MsgGuard localGuard(local);
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(local, "a", 1));
    ASSERT_ZARN_OK(zarnMapMsg_SetString(local, "b", "x"));
    // Here "a" is set first, so "b" heads the chain. The text is the same as that of the received
    // copy of the first map.
    EXPECT_EQ(printed(local), receivedText);
}

// One control kind. name becomes the suffix of the generated test name, kind is the numeric code
// passed to the internal constructor, and text is the full stream-form output including its
// newline.
struct KindRow {
    const char* name;
    zarn_int kind;
    const char* text;
};

class RenderKindTest : public ErrorContextFixture, public ::testing::WithParamInterface<KindRow> {};

// A control kind renders only its name and an empty Properties block, with no Header or Body. The
// message comes from the internal constructor and is turned into a handle with toHandle, so
// MsgGuard destroys it.
TEST_P(RenderKindTest, ControlKindOpensWithItsName) {
    qen::Msg* m = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsg_createWithType(&m, GetParam().kind));
    MsgGuard guard(qen::toHandle(m));
    EXPECT_EQ(printed(guard.msg), GetParam().text);
}

// 10 and 12 are named kinds, and 125 is the row called LastNamed. 7 and 67 have no name and render
// as _UNKNOWN_ with the code in brackets. The lambda names each case after its row's name, so
// these names must stay unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RenderKindTest,
    ::testing::Values(KindRow{"ResponseOk", 10, "_RESPONSE_OK_={Properties={} }\n"},
                      KindRow{"InitConnection", 12, "_INIT_CONNECTION_={Properties={} }\n"},
                      KindRow{"LastNamed", 125, "_KELCM_TPORT_EVT_REQUEST_={Properties={} }\n"},
                      KindRow{"Unknown7", 7, "_UNKNOWN_[7]={Properties={} }\n"},
                      KindRow{"Unknown67", 67, "_UNKNOWN_[67]={Properties={} }\n"}),
    [](const ::testing::TestParamInfo<KindRow>& info) { return info.param.name; });

// Sets every header item and checks the exact order in which they render. The default messages
// elsewhere in this file show only delivery mode, priority and delivery time, so the other items
// appear only once they are set. The delivery time is left at 0 here and still renders.
TEST_F(RenderTest, EveryHeaderItemInOrder) {
    zarnMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnMsg_Create(&msg));
    MsgGuard guard(msg);
    zarnDestination queue = 0;
    zarnDestination topic = 0;
    ASSERT_ZARN_OK(zarnQueue_Create(&queue, "q.a"));
    ASSERT_ZARN_OK(zarnTopic_Create(&topic, "t.b"));
    ASSERT_ZARN_OK(zarnMsg_SetEncoding(msg, "UTF-8"));
    ASSERT_ZARN_OK(zarnMsg_SetDestination(msg, queue));
    ASSERT_ZARN_OK(zarnMsg_SetReplyTo(msg, topic));
    ASSERT_ZARN_OK(zarnMsg_SetDeliveryMode(msg, ZARN_RELIABLE));
    ASSERT_ZARN_OK(zarnMsg_SetPriority(msg, 7));
    ASSERT_ZARN_OK(zarnMsg_SetMessageID(msg, "ID:1"));
    ASSERT_ZARN_OK(zarnMsg_SetCorrelationID(msg, "C"));
    ASSERT_ZARN_OK(zarnMsg_SetType(msg, "T"));
    // 86400000 ms is 86400 s, one day after zero, and the expiration is two days after zero. Both
    // go through localTime, so the expected text follows the local time zone.
    ASSERT_ZARN_OK(zarnMsg_SetTimestamp(msg, 86400000));
    ASSERT_ZARN_OK(zarnMsg_SetExpiration(msg, 172800000));
    ASSERT_ZARN_OK(zarnMsg_SetRedelivered(msg, ZARN_TRUE));
    // The destinations are destroyed before printing, so the QUEUE and TOPIC names in the text
    // must come from the message itself, not from these handles.
    zarnDestination_Destroy(queue);
    zarnDestination_Destroy(topic);
    EXPECT_EQ(printed(msg), "Message={Header={ encoding={UTF-8} JMSDestination={QUEUE:'q.a'}"
                            " JMSReplyTo={TOPIC:'t.b'} JMSDeliveryMode={RELIABLE} JMSPriority={7}"
                            " JMSMessageID={ID:1} JMSCorrelationID={C} JMSType={T} JMSTimestamp={" +
                                localTime(86400000) + "} JMSExpiration={" + localTime(172800000) +
                                "} JMSDeliveryTime={" + localTime(0) +
                                "} JMSRedelivered={true}} Properties={} }\n");
}

// Each body kind renders in its own way. A stream lists each item in write order, a bytes body
// shows only its length and an object body only its byte count. A text message with no text set
// shows '(null)'.
TEST_F(RenderTest, BodyKinds) {
    zarnStreamMsg stream = nullptr;
    ASSERT_ZARN_OK(zarnStreamMsg_Create(&stream));
    MsgGuard g1(stream);
    ASSERT_ZARN_OK(zarnStreamMsg_WriteInt(stream, 5));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteString(stream, "x"));
    zarnBytesMsg bytes = nullptr;
    ASSERT_ZARN_OK(zarnBytesMsg_Create(&bytes));
    MsgGuard g2(bytes);
    ASSERT_ZARN_OK(zarnBytesMsg_WriteInt(bytes, 1));
    ASSERT_ZARN_OK(zarnBytesMsg_WriteShort(bytes, 2));
    zarnObjectMsg object = nullptr;
    ASSERT_ZARN_OK(zarnObjectMsg_Create(&object));
    MsgGuard g3(object);
    ASSERT_ZARN_OK(zarnObjectMsg_SetObjectBytes(object, "abc", 3));
    zarnTextMsg empty = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_Create(&empty));
    MsgGuard g4(empty);
    const std::string header = "Header={ JMSDeliveryMode={PERSISTENT} JMSPriority={4} JMSDeliveryTime={" +
                               localTime(0) + "}} Properties={} ";
    EXPECT_EQ(printed(stream), "StreamMessage={" + header + "Body={{int:5} {string:'x'}}}\n");
    // 6 bytes is the int (4 bytes) plus the short (2 bytes) written above.
    EXPECT_EQ(printed(bytes), "BytesMessage={" + header + "Body={byte[]:6 bytes}}\n");
    EXPECT_EQ(printed(object), "ObjectMessage={" + header + "Body={object:[3 bytes]}}\n");
    // The text was never set, so it renders as '(null)'. A null string field renders differently,
    // as 'NULL' (see the NullString field row).
    EXPECT_EQ(printed(empty), "TextMessage={" + header + "Body={string:'(null)'}}\n");
    // A received bytes body counts its full length, not the read position.
    MsgGuard got(received(bytes));
    EXPECT_EQ(printed(got.msg), "BytesMessage={" + header + "Body={byte[]:6 bytes}}\n");
}

// A map field that holds another map renders as MAP-Message: followed by the inner map's fields in
// braces. Only the body part is searched for, so the header's local-time text does not matter
// here.
TEST_F(RenderTest, NestedMessagesInFields) {
    zarnMapMsg map = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&map));
    MsgGuard guard(map);
    zarnMapMsg inner = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&inner));
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(inner, "k", 9));
    ASSERT_ZARN_OK(zarnMapMsg_SetMapMsg(map, "m", inner, ZARN_TRUE));
    // 512 bytes is ample for this message, so the call must succeed.
    char buffer[512];
    ASSERT_ZARN_OK(zarnMsg_PrintToBuffer(map, buffer, sizeof buffer));
    const std::string text(buffer);
    EXPECT_NE(text.find("Body={\"m\"={MAP-Message:{\"k\"={int:9}}}}"), std::string::npos) << text;
}

// A received map carries a JMSXDeliveryCount property that the property getter can read, yet its
// Properties block renders empty. A body that fails to parse still renders in full, with
// ERROR:Exception in place of the fields, and the exception status is returned.
TEST_F(RenderTest, ReceivedMessageHidesDeliveryCountAndReportsBadBody) {
    zarnMapMsg map = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&map));
    MsgGuard guard(map);
    MsgGuard got(received(map));
    zarn_int count = 0;
    ASSERT_ZARN_OK(zarnMsg_GetIntProperty(got.msg, "JMSXDeliveryCount", &count));
    const std::string header = "Header={ JMSDeliveryMode={PERSISTENT} JMSPriority={4} JMSDeliveryTime={" +
                               localTime(0) + "}} Properties={} ";
    EXPECT_EQ(printed(got.msg), "MapMessage={" + header + "Body={}}\n");

    // A map frame whose body cannot be parsed, built with the shared frame helpers.
    MsgGuard bad(fromFrame(frameWithBody(5, {0x02, 0x61, 0x00, 0x05, 0x00}, 5)));
    // Starts as success, so only the renderer can turn it into the exception status.
    zarn_status s = ZARN_OK;
    EXPECT_EQ(printed(bad.msg, &s), "MapMessage={" + header + "Body={ERROR:Exception}}\n");
    EXPECT_EQ(s, ZARN_EXCEPTION);
}

// A null message still produces text, {NULL} followed by the newline, while reporting an invalid
// message.
TEST_F(RenderTest, NullMessage) {
    zarn_status s = ZARN_OK;
    EXPECT_EQ(printed(nullptr, &s), "{NULL}\n");
    EXPECT_EQ(s, ZARN_INVALID_MSG);
}

// One field case: name for the generated test name, field as the renderer will see it, and text as
// the exact output expected in a buffer.
struct FieldRow {
    const char* name;
    zarnMsgField field;
    const char* text;
};

// The field is zero-initialised first, so members not set here are zero. The renderer reads size
// for bytes fields and count for arrays: the Bytes row with size 3 prints "3 bytes", and the
// IntArray row with count 4 prints "4 elements".
zarnMsgField fieldOf(zarn_byte type, zarn_int size, zarn_int count, zarnData data) {
    zarnMsgField f{};
    f.type = type;
    f.size = size;
    f.count = count;
    f.data = data;
    return f;
}

zarnData dataInt(zarn_long v) {
    zarnData d{};
    d.longValue = v;
    return d;
}

zarnData dataDouble(zarn_double v) {
    zarnData d{};
    d.doubleValue = v;
    return d;
}

// Stores only the pointer. The field refers to the caller's text, which must outlive the
// rendering.
zarnData dataText(const char* v) {
    zarnData d{};
    d.utf8Value = v;
    return d;
}

class RenderFieldTest : public ErrorContextFixture, public ::testing::WithParamInterface<FieldRow> {};

// 400 bytes is enough for every row, so each row must render with success.
TEST_P(RenderFieldTest, FieldText) {
    zarnMsgField field = GetParam().field;
    char buffer[400];
    ASSERT_ZARN_OK(zarnMsgField_PrintToBuffer(&field, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, GetParam().text);
}

// Maps a C++ bool to the library's true and false constants.
zarnData dataBool(bool v) {
    zarnData d{};
    d.boolValue = v ? ZARN_TRUE : ZARN_FALSE;
    return d;
}

// Writes the union member that matches the type, because that is the member the renderer reads.
// The casts narrow the int: -7 stays -7 as a byte, and 0xffff fits a wide char. Any other type
// goes to the int member.
zarnData dataSmall(int v, zarn_byte type) {
    zarnData d{};
    switch (type) {
        case ZARN_BYTE: d.byteValue = static_cast<zarn_byte>(v); break;
        case ZARN_WCHAR: d.wcharValue = static_cast<zarn_wchar>(v); break;
        case ZARN_SHORT: d.shortValue = static_cast<zarn_short>(v); break;
        default: d.intValue = v; break;
    }
    return d;
}

// Points to note in these rows. A double prints with six decimals, so 1.5 gives 1.500000. A wide
// char prints in hex, padded to two places with a space: 5 gives "0x 5" and 0x41 gives "0x41". A
// null string prints 'NULL'. Arrays say "elements" even for one element. Type 17 falls through to
// "unknown:<null>".
INSTANTIATE_TEST_SUITE_P(
    Types, RenderFieldTest,
    ::testing::Values(
        FieldRow{"Null", fieldOf(ZARN_NULL, 0, 1, {}), "null"},
        FieldRow{"Boolean", fieldOf(ZARN_BOOL, 4, 1, dataBool(true)), "boolean:true"},
        FieldRow{"Byte", fieldOf(ZARN_BYTE, 1, 1, dataSmall(-7, ZARN_BYTE)), "byte:-7"},
        FieldRow{"WideChar", fieldOf(ZARN_WCHAR, 2, 1, dataSmall(0x41, ZARN_WCHAR)), "wide_char:0x41"},
        FieldRow{"WideCharPadded", fieldOf(ZARN_WCHAR, 2, 1, dataSmall(5, ZARN_WCHAR)), "wide_char:0x 5"},
        FieldRow{"Short", fieldOf(ZARN_SHORT, 2, 1, dataSmall(-300, ZARN_SHORT)), "short:-300"},
        FieldRow{"Int", fieldOf(ZARN_INT, 4, 1, dataSmall(70000, ZARN_INT)), "int:70000"},
        FieldRow{"Long", fieldOf(ZARN_LONG, 8, 1, dataInt(-5000000000LL)), "long:-5000000000"},
        FieldRow{"Double", fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(1.5)), "double:1.500000"},
        FieldRow{"String", fieldOf(ZARN_UTF8, 3, 1, dataText("ab")), "string:'ab'"},
        FieldRow{"NullString", fieldOf(ZARN_UTF8, 0, 1, dataText(nullptr)), "string:'NULL'"},
        FieldRow{"Bytes", fieldOf(ZARN_BYTES, 3, 1, {}), "bytes:[3 bytes]"},
        FieldRow{"IntArray", fieldOf(ZARN_INT_ARRAY, 4, 4, {}), "int-array:[4 elements]"},
        FieldRow{"ShortArray", fieldOf(ZARN_SHORT_ARRAY, 2, 2, {}), "short-array:[2 elements]"},
        FieldRow{"LongArray", fieldOf(ZARN_LONG_ARRAY, 8, 1, {}), "long-array:[1 elements]"},
        FieldRow{"FloatArray", fieldOf(ZARN_FLOAT_ARRAY, 4, 0, {}), "float-array:[0 elements]"},
        FieldRow{"DoubleArray", fieldOf(ZARN_DOUBLE_ARRAY, 8, 3, {}), "double-array:[3 elements]"},
        FieldRow{"Unknown", fieldOf(17, 0, 1, {}), "unknown:<null>"}),
    [](const ::testing::TestParamInfo<FieldRow>& info) { return info.param.name; });

// 1e300 printed with %f has 301 integer digits, a point and six decimals: 308 characters after
// "double:", 315 in all. That fits these 400 bytes, and the length check shows none of it is cut.
// A null field prints "(null)" and still succeeds.
TEST_F(RenderTest, HugeDoubleIsNotCut) {
    zarnMsgField field = fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(1e300));
    char buffer[400];
    ASSERT_ZARN_OK(zarnMsgField_PrintToBuffer(&field, buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer).size(), std::string("double:").size() + 301 + 7);
    EXPECT_EQ(zarnMsgField_PrintToBuffer(nullptr, buffer, sizeof buffer), ZARN_OK);
    EXPECT_STREQ(buffer, "(null)");
}

// What printf makes of a format, the reference the renderer must match byte for byte.
__attribute__((format(printf, 1, 2))) std::string cText(const char* format, ...) {
    char text[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Renders a field to a memory stream.
std::string printedField(zarnMsgField field) {
    // The same steps as printed, for one field. The field is taken by value, so the address passed
    // refers to this copy. Unlike the message form, the field's stream form adds no newline, as
    // the comparisons with the buffer text show.
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    EXPECT_ZARN_OK(zarnMsgField_PrintFile(&field, f));
    std::fclose(f);
    std::string out(data, size);
    std::free(data);
    return out;
}

// Renders into a buffer as large as any of these messages needs.
std::string buffered(zarnMsg msg, zarn_status* status = nullptr) {
    // 200000 bytes leaves room for the 100000-character text in LongTextsGrowTheStreamForm. The
    // returned text ends at the renderer's terminator and, unlike the stream form, has no newline.
    std::vector<char> buffer(200000, '\x7f');
    const zarn_status s = zarnMsg_PrintToBuffer(msg, buffer.data(), static_cast<zarn_int>(buffer.size()));
    if (status != nullptr) *status = s;
    return buffer.data();
}

zarnData dataFloat(zarn_float v) {
    zarnData d{};
    d.floatValue = v;
    return d;
}

// The renderer formats integers itself and floats into a buffer of its own: both forms must print
// exactly what printf prints.
TEST_F(RenderTest, NumbersPrintAsPrintfDid) {
    // Each row pairs a field with the text the C library's printf gives for it. The renderer's own
    // number formatting is held to the platform's printf output.
    struct Row {
        zarnMsgField field;
        std::string text;
    };
    // 0.0078125 is exact in binary, so its sixth decimal is a true tie. 999999.9999995 rounds near
    // a carry into a seventh integer digit. -0.0 must keep its sign. NAN is cast to double as
    // printf receives it. Float values are passed as doubles, as varargs promote them, so 0.1F
    // shows the float's own error in its digits. A bytes size of -1 and an array count of INT_MIN
    // print exactly as given.
    const Row rows[] = {
        {fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(DBL_MAX)), cText("double:%f", DBL_MAX)},
        {fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(-DBL_MAX)), cText("double:%f", -DBL_MAX)},
        {fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(DBL_MIN)), cText("double:%f", DBL_MIN)},
        {fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(-DBL_TRUE_MIN)), cText("double:%f", -DBL_TRUE_MIN)},
        // Exactly halfway between two sixth decimals.
        {fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(0.0078125)), cText("double:%f", 0.0078125)},
        {fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(999999.9999995)), cText("double:%f", 999999.9999995)},
        {fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(-0.0)), cText("double:%f", -0.0)},
        {fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(HUGE_VAL)), cText("double:%f", HUGE_VAL)},
        {fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(-HUGE_VAL)), cText("double:%f", -HUGE_VAL)},
        {fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(NAN)), cText("double:%f", static_cast<double>(NAN))},
        {fieldOf(ZARN_DOUBLE, 8, 1, dataDouble(-NAN)), cText("double:%f", static_cast<double>(-NAN))},
        {fieldOf(ZARN_FLOAT, 4, 1, dataFloat(FLT_MAX)), cText("float:%f", static_cast<double>(FLT_MAX))},
        {fieldOf(ZARN_FLOAT, 4, 1, dataFloat(0.1F)), cText("float:%f", static_cast<double>(0.1F))},
        {fieldOf(ZARN_FLOAT, 4, 1, dataFloat(-0.0F)), cText("float:%f", -0.0)},
        {fieldOf(ZARN_BYTE, 1, 1, dataSmall(-128, ZARN_BYTE)), "byte:-128"},
        {fieldOf(ZARN_BYTE, 1, 1, dataSmall(0, ZARN_BYTE)), "byte:0"},
        {fieldOf(ZARN_SHORT, 2, 1, dataSmall(-32768, ZARN_SHORT)), "short:-32768"},
        {fieldOf(ZARN_INT, 4, 1, dataSmall(INT_MIN, ZARN_INT)), cText("int:%d", INT_MIN)},
        {fieldOf(ZARN_INT, 4, 1, dataSmall(INT_MAX, ZARN_INT)), cText("int:%d", INT_MAX)},
        {fieldOf(ZARN_LONG, 8, 1, dataInt(LLONG_MIN)), cText("long:%lld", LLONG_MIN)},
        {fieldOf(ZARN_LONG, 8, 1, dataInt(LLONG_MAX)), cText("long:%lld", LLONG_MAX)},
        {fieldOf(ZARN_WCHAR, 2, 1, dataSmall(0, ZARN_WCHAR)), "wide_char:0x 0"},
        {fieldOf(ZARN_WCHAR, 2, 1, dataSmall(0xf, ZARN_WCHAR)), "wide_char:0x f"},
        {fieldOf(ZARN_WCHAR, 2, 1, dataSmall(0x10, ZARN_WCHAR)), "wide_char:0x10"},
        {fieldOf(ZARN_WCHAR, 2, 1, dataSmall(0xabc, ZARN_WCHAR)), "wide_char:0xabc"},
        {fieldOf(ZARN_WCHAR, 2, 1, dataSmall(0xffff, ZARN_WCHAR)), "wide_char:0xffff"},
        {fieldOf(ZARN_BYTES, -1, 1, {}), "bytes:[-1 bytes]"},
        {fieldOf(ZARN_LONG_ARRAY, 8, INT_MIN, {}), cText("long-array:[%d elements]", INT_MIN)},
        {fieldOf(ZARN_UTF8, 1, 1, dataText("")), "string:''"},
    };
    // Each row is checked in both forms, buffer and stream, since they format numbers separately.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        zarnMsgField field = row.field;
        char buffer[400];
        ASSERT_ZARN_OK(zarnMsgField_PrintToBuffer(&field, buffer, sizeof buffer));
        // Compares the char array with the std::string by content, through std::string's
        // operator==.
        EXPECT_EQ(buffer, row.text);
        EXPECT_EQ(printedField(row.field), row.text);
    }
}

// A message of every body kind carrying every header item and property type, as built and as
// received.
std::vector<zarnMsg> everyKind() {
    zarnDestination queue = 0;
    zarnDestination topic = 0;
    EXPECT_ZARN_OK(zarnQueue_Create(&queue, "q.a"));
    EXPECT_ZARN_OK(zarnTopic_Create(&topic, "t.b"));
    // Applies the shared header items and properties and returns the message, so it can be pushed
    // in the same expression.
    const auto dress = [&](zarnMsg m) {
        EXPECT_ZARN_OK(zarnMsg_SetEncoding(m, "UTF-8"));
        EXPECT_ZARN_OK(zarnMsg_SetDestination(m, queue));
        EXPECT_ZARN_OK(zarnMsg_SetReplyTo(m, topic));
        EXPECT_ZARN_OK(zarnMsg_SetDeliveryMode(m, ZARN_NON_PERSISTENT));
        EXPECT_ZARN_OK(zarnMsg_SetMessageID(m, "ID:1"));
        EXPECT_ZARN_OK(zarnMsg_SetTimestamp(m, 1767225600123LL));
        EXPECT_ZARN_OK(zarnMsg_SetRedelivered(m, ZARN_TRUE));
        EXPECT_ZARN_OK(zarnMsg_SetBooleanProperty(m, "bo", ZARN_FALSE));
        EXPECT_ZARN_OK(zarnMsg_SetByteProperty(m, "by", -128));
        EXPECT_ZARN_OK(zarnMsg_SetShortProperty(m, "sh", -32768));
        EXPECT_ZARN_OK(zarnMsg_SetIntProperty(m, "in", INT_MIN));
        EXPECT_ZARN_OK(zarnMsg_SetLongProperty(m, "lo", LLONG_MIN));
        EXPECT_ZARN_OK(zarnMsg_SetFloatProperty(m, "fl", -FLT_MAX));
        EXPECT_ZARN_OK(zarnMsg_SetDoubleProperty(m, "do", DBL_MAX));
        EXPECT_ZARN_OK(zarnMsg_SetStringProperty(m, "st", ""));
        return m;
    };
    std::vector<zarnMsg> out;
    zarnMsg plain = nullptr;
    EXPECT_ZARN_OK(zarnMsg_Create(&plain));
    out.push_back(dress(plain));
    zarnTextMsg text = nullptr;
    EXPECT_ZARN_OK(zarnTextMsg_Create(&text));
    EXPECT_ZARN_OK(zarnTextMsg_SetText(text, "hello"));
    out.push_back(dress(text));
    zarnBytesMsg bytes = nullptr;
    EXPECT_ZARN_OK(zarnBytesMsg_Create(&bytes));
    EXPECT_ZARN_OK(zarnBytesMsg_WriteInt(bytes, 1));
    out.push_back(dress(bytes));
    zarnObjectMsg object = nullptr;
    EXPECT_ZARN_OK(zarnObjectMsg_Create(&object));
    EXPECT_ZARN_OK(zarnObjectMsg_SetObjectBytes(object, "abc", 3));
    out.push_back(dress(object));
    // The inner map holds -0.0, so the nested rendering must keep the sign of zero.
    zarnMapMsg inner = nullptr;
    EXPECT_ZARN_OK(zarnMapMsg_Create(&inner));
    EXPECT_ZARN_OK(zarnMapMsg_SetDouble(inner, "d", -0.0));
    zarnMapMsg map = nullptr;
    EXPECT_ZARN_OK(zarnMapMsg_Create(&map));
    // The outer map covers char, long, float, an infinite double, bytes, an int array and a nested
    // map in one body.
    EXPECT_ZARN_OK(zarnMapMsg_SetChar(map, "c", 7));
    EXPECT_ZARN_OK(zarnMapMsg_SetLong(map, "l", LLONG_MAX));
    EXPECT_ZARN_OK(zarnMapMsg_SetFloat(map, "f", FLT_MIN));
    EXPECT_ZARN_OK(zarnMapMsg_SetDouble(map, "inf", -HUGE_VAL));
    EXPECT_ZARN_OK(zarnMapMsg_SetBytes(map, "b", "ab", 2));
    const zarn_int ints[] = {1, 2, 3};
    EXPECT_ZARN_OK(zarnMapMsg_SetIntArray(map, "ia", ints, 3));
    EXPECT_ZARN_OK(zarnMapMsg_SetMapMsg(map, "m", inner, ZARN_TRUE));
    out.push_back(dress(map));
    zarnStreamMsg stream = nullptr;
    EXPECT_ZARN_OK(zarnStreamMsg_Create(&stream));
    EXPECT_ZARN_OK(zarnStreamMsg_WriteChar(stream, 0xabc));
    EXPECT_ZARN_OK(zarnStreamMsg_WriteShort(stream, -1));
    EXPECT_ZARN_OK(zarnStreamMsg_WriteDouble(stream, DBL_TRUE_MIN));
    EXPECT_ZARN_OK(zarnStreamMsg_WriteString(stream, "s"));
    out.push_back(dress(stream));
    // The handles are destroyed once every message has been given them. The tests print these
    // messages later, so the destination text must come from the messages.
    zarnDestination_Destroy(queue);
    zarnDestination_Destroy(topic);
    // The count is taken before the loop, so only the six built messages are copied and not the
    // received ones appended while looping.
    const size_t built = out.size();
    for (size_t i = 0; i < built; ++i) out.push_back(received(out[i]));
    return out;
}

// The stream form gathers the whole text before writing it; the buffer form checks every piece.
// Both must give the same text, and every buffer size a whole-piece prefix of it.
TEST_F(RenderTest, StreamAndBufferFormsAgreeForEveryKind) {
    for (zarnMsg msg : everyKind()) {
        MsgGuard guard(msg);
        zarn_status s = ZARN_EXCEPTION;
        // Read first, so the loop below has the whole text to compare against; SCOPED_TRACE prints
        // it with any failure.
        const std::string whole = buffered(msg, &s);
        SCOPED_TRACE(whole);
        ASSERT_EQ(s, ZARN_OK);
        EXPECT_EQ(printed(msg), whole + "\n");
        // Holds the smallest size that succeeded, and zero while none has.
        zarn_int lastOk = 0;
        // A double's piece asks for over 300 bytes of room, however short its text.
        for (zarn_int size = 1; size <= static_cast<zarn_int>(whole.size()) + 400; ++size) {
            std::string buffer(static_cast<size_t>(size), '\x7f');
            s = zarnMsg_PrintToBuffer(msg, buffer.data(), size);
            const std::string got(buffer.c_str());
            // The terminator always lands inside the buffer, even when the text is cut.
            ASSERT_LT(got.size(), static_cast<size_t>(size));
            ASSERT_EQ(whole.compare(0, got.size(), got), 0) << size;
            if (s == ZARN_OK) {
                ASSERT_EQ(got, whole) << size;
                if (lastOk == 0) lastOk = size;
            } else {
                ASSERT_EQ(s, ZARN_INSUFFICIENT_BUFFER) << size;
                ASSERT_EQ(lastOk, 0) << "a larger buffer failed after a smaller one fitted";
            }
        }
        EXPECT_NE(lastOk, 0);
    }
}

// The stream form reuses one block per thread: a text larger than it grows it, and what follows
// must not see any of it.
TEST_F(RenderTest, LongTextsGrowTheStreamForm) {
    const std::string header = "Header={ JMSDeliveryMode={PERSISTENT} JMSPriority={4} JMSDeliveryTime={" +
                               localTime(0) + "}} Properties={} ";
    for (const size_t length : {size_t{5000}, size_t{100000}}) {
        SCOPED_TRACE(length);
        std::string body(length, 'x');
        body[length / 2] = 'M';
        zarnTextMsg text = nullptr;
        ASSERT_ZARN_OK(zarnTextMsg_Create(&text));
        MsgGuard guard(text);
        ASSERT_ZARN_OK(zarnTextMsg_SetText(text, body.c_str()));
        const std::string expected = "TextMessage={" + header + "Body={string:'" + body + "'}}";
        EXPECT_EQ(printed(text), expected + "\n");
        // The second print reuses the grown block and must give the same text.
        EXPECT_EQ(printed(text), expected + "\n");
        // The buffer form, which has no newline, must agree with the stream form.
        EXPECT_EQ(buffered(text), expected);
    }
    // A short message printed afterwards must come out exactly, with no bytes of the long text
    // left over in the reused block.
    MsgGuard small(textHiWithP());
    EXPECT_EQ(printed(small.msg), textHiWithPText() + "\n");
}

// The calendar text is kept per thread by the whole second: every time must still read as
// _zarn_GetLocalTimeStr gives it, across second boundaries, below zero (the second truncates
// towards zero) and past what the calendar converts.
TEST_F(RenderTest, TimesReadAsTheCalendarGivesThem) {
    // The reference text comes from the library's own calendar function, written into 64 bytes.
    const auto calendar = [](zarn_long ms) {
        char text[64] = "";
        qen::_zarn_GetLocalTimeStr(ms, text, sizeof text);
        return std::string(text);
    };
    // 999 and 1000 fall in different seconds, while -1 to -999 share second 0 with 999 because of
    // truncation. The largest values lie past the calendar's range. The final 999 and 1000 come
    // after those far values, so the texts for them must still be correct.
    const zarn_long times[] = {
        999, 1000, 1999, 2000,                                   // across a second boundary
        -1, -999, -1000, -1001,                                  // the second truncates towards zero
        86399999, 86400000,                                      // across a day
        253402300799999LL, LLONG_MAX, LLONG_MAX - 1, LLONG_MIN,  // the calendar's end and past it
        999, 1000,                                               // again, after being evicted
    };
    zarnMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnMsg_Create(&msg));
    MsgGuard guard(msg);
    // Each time as the timestamp, its neighbour as the expiration: both hit and evict entries.
    for (size_t i = 0; i + 1 < std::size(times); ++i) {
        SCOPED_TRACE(times[i]);
        ASSERT_ZARN_OK(zarnMsg_SetTimestamp(msg, times[i]));
        ASSERT_ZARN_OK(zarnMsg_SetExpiration(msg, times[i + 1]));
        // The timestamp and expiration render before the delivery time, which stays at 0.
        const std::string expected = "Message={Header={ JMSDeliveryMode={PERSISTENT} JMSPriority={4} JMSTimestamp={" +
                                     calendar(times[i]) + "} JMSExpiration={" + calendar(times[i + 1]) +
                                     "} JMSDeliveryTime={" + calendar(0) + "}} Properties={} }";
        EXPECT_EQ(printed(msg), expected + "\n");
        EXPECT_EQ(buffered(msg), expected);
    }
}

// The renderer opens the data kinds with the texts _qenTrace_PrintMsgType gives them.
TEST_F(RenderTest, DataKindsOpenAsTheTraceNamesThem) {
    // Walks every code from the bytes kind to the data kind, inclusive. The trace function writes
    // each opening into a local array through position and room, with no stream, and the rendered
    // message must start with that text.
    for (zarn_int kind = qen::typeCode(qen::MsgType::kBytesMsg); kind <= qen::typeCode(qen::MsgType::kDataMsg);
         ++kind) {
        SCOPED_TRACE(kind);
        char opening[128] = "";
        char* pos = opening;
        zarn_int room = sizeof opening;
        ASSERT_ZARN_OK(qen::_qenTrace_PrintMsgType(nullptr, &pos, &room, kind));
        qen::Msg* m = nullptr;
        ASSERT_ZARN_OK(qen::_zarnMsg_createWithType(&m, kind));
        MsgGuard guard(qen::toHandle(m));
        // rfind from position 0 can only match at the start, so a result of 0 means the rendering
        // begins with the opening.
        EXPECT_EQ(printed(guard.msg).rfind(opening, 0), 0U) << printed(guard.msg);
    }
}

// The opening that names a message's kind, as the message trace and the renderer print it.
TEST(MsgTypeOpeningTest, OpeningsOfMessageKinds) {
    // One kind code, with the status and text expected from the opening function.
    struct Row {
        zarn_int type;
        zarn_status status;
        const char* text;
    };
    // Named kinds return success and unnamed ones return not-found, yet both write their opening.
    // 126 is one past the last named kind, 125, and 0 is also unnamed.
    const Row rows[] = {{3, ZARN_OK, "TextMessage={"},
                        {6, ZARN_OK, "Message={"},
                        {10, ZARN_OK, "_RESPONSE_OK_={"},
                        {12, ZARN_OK, "_INIT_CONNECTION_={"},
                        {125, ZARN_OK, "_KELCM_TPORT_EVT_REQUEST_={"},
                        {7, ZARN_NOT_FOUND, "_UNKNOWN_[7]={"},
                        {67, ZARN_NOT_FOUND, "_UNKNOWN_[67]={"},
                        {126, ZARN_NOT_FOUND, "_UNKNOWN_[126]={"},
                        {0, ZARN_NOT_FOUND, "_UNKNOWN_[0]={"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        char buffer[200] = "";
        char* pos = buffer;
        zarn_int room = sizeof buffer;
        EXPECT_EQ(qen::_qenTrace_PrintMsgType(nullptr, &pos, &room, row.type), row.status);
        EXPECT_STREQ(buffer, row.text);
        // The position advances by exactly the text length and the room drops by the same amount.
        // For 3, "TextMessage={" is 13 bytes, which leaves 187 of 200.
        EXPECT_EQ(pos, buffer + std::strlen(row.text));
        EXPECT_EQ(room, static_cast<zarn_int>(sizeof buffer - std::strlen(row.text)));
    }
}

// "TextMessage={" is 13 bytes plus a terminator and would fit in 20, yet the call refuses. The
// function asks for more room than the text needs, and when that room is missing it writes nothing
// and leaves position and room as they were.
TEST(MsgTypeOpeningTest, OpeningThatMayNotFitWritesNothing) {
    char buffer[20] = "";
    char* pos = buffer;
    zarn_int room = sizeof buffer;
    EXPECT_EQ(qen::_qenTrace_PrintMsgType(nullptr, &pos, &room, 3), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_EQ(pos, buffer);
    EXPECT_EQ(room, 20);
    EXPECT_STREQ(buffer, "");
}

TEST(MsgTypeOpeningTest, OpeningToStream) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    // With a stream, and null position and room, the opening goes to the stream. 11 opens as
    // _RESPONSE_ERR_={, and no newline follows.
    EXPECT_ZARN_OK(qen::_qenTrace_PrintMsgType(f, nullptr, nullptr, 11));
    std::fclose(f);
    EXPECT_EQ(std::string(data, size), "_RESPONSE_ERR_={");
    std::free(data);
}

}  // namespace
