// The frame layout: golden bytes of the writer, the two-pass reader with lazy lifting, wire
// references that outlive the caller's bytes, malformed frames and their statuses and texts.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dest.hpp"
#include "msg.hpp"
#include "msgtest_support.hpp"
#include "qenstrm.hpp"

namespace {

using qen::Msg;

// These are the 25 header-section bytes a new message writes with nothing set: 6 bytes of fixed
// fields, then tagged fields for flags, delivery time and delivery count. The rows below splice
// changes into slices of this table. Its size is the 0x19 that PlainMessageFrame expects in
// headersSize.
const Bytes kDefaultHeader = {0x04, 0x02, 0x00, 0x00, 0x00, 0x00,                          // fixed fields
                              0x3F, 0x02, 0x40,                                            // flags
                              0x49, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // delivery time
                              0x40, 0x05, 0x00, 0x00, 0x00, 0x00};                         // delivery count

// The content of section 22 of a frame.
Bytes headerContent(const Bytes& frame) {
    // Offset 13 holds the first section tag in every frame these tests build. Before it come a
    // 4-byte length word, four fixed bytes, the kind at offset 8 and a 4-byte response ID. Tag 22
    // is followed by a 2-byte big-endian length at offsets 14 and 15. An empty result means the
    // frame is too short or starts with another tag.
    if (frame.size() < 16 || frame[13] != 22) return {};
    const size_t len = (static_cast<size_t>(frame[14]) << 8) | frame[15];
    if (frame.size() < 16 + len) return {};
    return Bytes(frame.begin() + 16, frame.begin() + 16 + static_cast<long>(len));
}

// Joins byte slices in order, so golden frames can be assembled from named pieces.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

// A plain frame: responseID 0, a header section with `header`, then `rest`.
Bytes dataFrame(std::uint8_t kind, const Bytes& header, const Bytes& rest = {}) {
    // The four leading zeros are the response ID. The header length is written into bytes 5 and 6
    // afterwards, because only here is the header's size known. makeFrame then wraps this body for
    // the given kind.
    Bytes body = {0, 0, 0, 0, qen::tagCode(qen::SectionTag::kHeader), 0, 0};
    qen::writeBE16(body.data() + 5, static_cast<std::uint16_t>(header.size()));
    append(body, header);
    append(body, rest);
    return makeFrame(kind, body);
}

// Each test gets a fresh plain message with no body kind. TearDown destroys it only if the test
// has not cleared msg_.
class WireTest : public ErrorContextFixture {
protected:
    void SetUp() override {
        ErrorContextFixture::SetUp();
        ASSERT_ZARN_OK(zarnMsg_Create(&msg_));
    }
    void TearDown() override {
        if (msg_ != nullptr) zarnMsg_Destroy(msg_);
        ErrorContextFixture::TearDown();
    }
    zarnMsg msg_ = nullptr;
};

// A new plain message is the 13-byte prefix, a header section tag 0x16 with length 0x19, and the
// 25 default bytes. That gives 13 + 3 + 25 = 41 = 0x29, the value of both the length word and
// ByteSize. No property or body section is written, so both of those sizes stay 0.
TEST_F(WireTest, PlainMessageFrame) {
    const Bytes expected = concat({{0x00, 0x00, 0x00, 0x29, 0x99, 0x55, 0xEE, 0xAA, 0x06, 0x00, 0x00, 0x00, 0x00},
                                   {0x16, 0x00, 0x19},
                                   kDefaultHeader});
    EXPECT_EQ(hex(frameOf(msg_)), hex(expected));
    EXPECT_EQ(zarnMsg_ByteSize(msg_), 0x29);
    Msg* m = qen::toMsg(msg_);
    EXPECT_EQ(m->headersSize, 0x19);
    EXPECT_EQ(m->propsSize, 0);
    EXPECT_EQ(m->bodySize, 0);
}

// One header-field case: set applies the field to a fresh message, and content is the header
// section it must produce.
struct HeaderRow {
    const char* name;
    std::function<void(zarnMsg)> set;
    Bytes content;
    bool readBack = true;  // false: the reader skips the field (producer id, flags)
};

class WireHeaderTest : public WireTest, public ::testing::WithParamInterface<HeaderRow> {};

// Checks the written header section, then reads the frame back. Rows that read back must rewrite
// the whole frame byte for byte; the other rows must fall back to the default header.
TEST_P(WireHeaderTest, WritesFieldAndReadsItBack) {
    GetParam().set(msg_);
    const Bytes frame = frameOf(msg_);
    EXPECT_EQ(hex(headerContent(frame)), hex(GetParam().content));
    // Reading the frame and writing it again gives the same bytes.
    zarnMsg back = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
    if (GetParam().readBack) {
        EXPECT_EQ(hex(frameOf(back)), hex(frame));
    } else {
        EXPECT_EQ(hex(headerContent(frameOf(back))), hex(kDefaultHeader));
    }
    // back is destroyed by hand because the fixture owns only msg_.
    zarnMsg_Destroy(back);
}

// Inserts field right after the 6 bytes of fixed fields, ahead of the flags tag, where these rows
// expect their tagged field.
Bytes withAfterExpiration(const Bytes& field) {
    Bytes b(kDefaultHeader.begin(), kDefaultHeader.begin() + 6);
    append(b, field);
    b.insert(b.end(), kDefaultHeader.begin() + 6, kDefaultHeader.end());
    return b;
}

// Keeps the fixed fields and the flags tag 0x3F at offset 6, and swaps the two default flag bytes
// (0x02, 0x40) for the given ones. The replacement may have a different number of bytes.
Bytes withFlags(std::initializer_list<std::uint8_t> flags) {
    Bytes b(kDefaultHeader.begin(), kDefaultHeader.begin() + 6);
    b.push_back(0x3F);
    b.insert(b.end(), flags);
    b.insert(b.end(), kDefaultHeader.begin() + 9, kDefaultHeader.end());
    return b;
}

// The topic handle is destroyed right after being set, yet the tests that call this still expect
// the destination to appear in the frame.
void setTopic(zarnMsg m, const char* name) {
    zarnTopic topic = 0;
    ASSERT_ZARN_OK(zarnTopic_Create(&topic, name));
    ASSERT_ZARN_OK(zarnMsg_SetDestination(m, topic));
    zarnTopic_Destroy(topic);
}

// Golden header sections, one row per field or flag. Rows marked false set fields the reader
// skips. The boolean-property rows each change only the last flag byte, and DisableSender set to
// false still writes the default 0x40.
INSTANTIATE_TEST_SUITE_P(
    Fields, WireHeaderTest,
    ::testing::Values(
        HeaderRow{"Defaults", [](zarnMsg) {}, kDefaultHeader},
        HeaderRow{"TopicDestination", [](zarnMsg m) { setTopic(m, "a.bc"); },
                  concat({{0x04, 0x02, 0x00, 0x00},
                          {0x02, 0x00, 0x0A, 0x02, 0x03, 0x61, 0x00, 0x04, 0x62, 0x63, 0x00},
                          Bytes(kDefaultHeader.begin() + 5, kDefaultHeader.end())})},
        HeaderRow{"PriorityModeRedelivered",
                  [](zarnMsg m) {
                      // The setters' statuses are not checked here; a failed setter would show up
                      // as a header mismatch.
                      zarnMsg_SetPriority(m, 9);
                      zarnMsg_SetDeliveryMode(m, ZARN_NON_PERSISTENT);
                      zarnMsg_SetRedelivered(m, ZARN_TRUE);
                  },
                  concat({{0x09, 0x01, 0x01}, Bytes(kDefaultHeader.begin() + 3, kDefaultHeader.end())})},
        HeaderRow{"Expiration", [](zarnMsg m) { zarnMsg_SetExpiration(m, 200); },
                  concat({Bytes(kDefaultHeader.begin(), kDefaultHeader.begin() + 5), {0x80, 0xC8},
                          Bytes(kDefaultHeader.begin() + 6, kDefaultHeader.end())})},
        HeaderRow{"Timestamp", [](zarnMsg m) { zarnMsg_SetTimestamp(m, 0x0102030405060708LL); },
                  withAfterExpiration({0x32, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08})},
        HeaderRow{"ReplyToQueue",
                  [](zarnMsg m) {
                      // Statuses are again unchecked, and the queue handle is destroyed right
                      // after SetReplyTo.
                      zarnQueue q = 0;
                      zarnQueue_Create(&q, "r");
                      zarnMsg_SetReplyTo(m, q);
                      zarnQueue_Destroy(q);
                  },
                  withAfterExpiration({0x34, 0x01, 0x00, 0x06, 0x01, 0x03, 0x72, 0x00})},
        HeaderRow{"Strings",
                  [](zarnMsg m) {
                      zarnMsg_SetType(m, "t");
                      zarnMsg_SetMessageID(m, "m");
                      zarnMsg_SetCorrelationID(m, "c");
                  },
                  withAfterExpiration({0x35, 0x02, 0x74, 0x00, 0x36, 0x02, 0x6D, 0x00, 0x37, 0x02, 0x63, 0x00})},
        HeaderRow{"ProducerId", [](zarnMsg m) { qen::toMsg(m)->prodid = 300; },
                  withAfterExpiration({0x3E, 0x04, 0x01, 0x2C}), false},
        HeaderRow{"Encoding", [](zarnMsg m) { zarnMsg_SetEncoding(m, "e"); },
                  concat({Bytes(kDefaultHeader.begin(), kDefaultHeader.begin() + 9), {0x41, 0x02, 0x65, 0x00},
                          Bytes(kDefaultHeader.begin() + 9, kDefaultHeader.end())})},
        HeaderRow{"PreserveUndelivered",
                  [](zarnMsg m) { zarnMsg_SetBooleanProperty(m, "JMS_VELKO_PRESERVE_UNDELIVERED", ZARN_TRUE); },
                  withFlags({0x02, 0x41})},
        HeaderRow{"DisableSender",
                  [](zarnMsg m) { zarnMsg_SetBooleanProperty(m, "JMS_VELKO_DISABLE_SENDER", ZARN_TRUE); },
                  withFlags({0x02, 0x42})},
        HeaderRow{"DisableSenderFalse",
                  [](zarnMsg m) { zarnMsg_SetBooleanProperty(m, "JMS_VELKO_DISABLE_SENDER", ZARN_FALSE); },
                  withFlags({0x02, 0x40})},
        HeaderRow{"MsgTraceAnyType", [](zarnMsg m) { zarnMsg_SetIntProperty(m, "JMS_VELKO_MSG_TRACE", 1); },
                  withFlags({0x02, 0x44})},
        HeaderRow{"MsgTraceBody", [](zarnMsg m) { zarnMsg_SetStringProperty(m, "JMS_VELKO_MSG_TRACE", "BoDy"); },
                  withFlags({0x02, 0x4C})},
        HeaderRow{"InXAAndDeliveryTimeAndAsync",
                  [](zarnMsg m) {
                      // These three fields are set directly on the internal message. The row
                      // expects them to be skipped on read, so the reread frame only has to match
                      // the default header.
                      qen::toMsg(m)->inXA = true;
                      qen::toMsg(m)->userSetdeliveryTime = true;
                      qen::toMsg(m)->nbAsyncSendRequest = true;
                  },
                  withFlags({0x04, 0x01, 0x70}), false},
        HeaderRow{"DeliveryTime", [](zarnMsg m) { qen::toMsg(m)->JMSDeliveryTime = 5; },
                  concat({Bytes(kDefaultHeader.begin(), kDefaultHeader.begin() + 9),
                          {0x49, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05},
                          Bytes(kDefaultHeader.begin() + 19, kDefaultHeader.end())})}),
    [](const ::testing::TestParamInfo<HeaderRow>& info) { return std::string(info.param.name); });

// Sets the fields a receiver reads through public getters. Each one is then checked on a message
// created from the frame, including the destination's kind.
TEST_F(WireTest, ReceivedHeaderFields) {
    setTopic(msg_, "a.bc");
    zarnQueue q = 0;
    ASSERT_ZARN_OK(zarnQueue_Create(&q, "reply.q"));
    ASSERT_ZARN_OK(zarnMsg_SetReplyTo(msg_, q));
    zarnQueue_Destroy(q);
    ASSERT_ZARN_OK(zarnMsg_SetMessageID(msg_, "ID:7"));
    ASSERT_ZARN_OK(zarnMsg_SetTimestamp(msg_, 1234567));
    ASSERT_ZARN_OK(zarnMsg_SetExpiration(msg_, 99));
    ASSERT_ZARN_OK(zarnMsg_SetPriority(msg_, 7));
    const Bytes frame = frameOf(msg_);
    zarnMsg back = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
    zarnDestination dest = 0;
    ASSERT_ZARN_OK(zarnMsg_GetDestination(back, &dest));
    // 32 bytes is enough for both names read back, "a.bc" and "reply.q".
    char name[32];
    ASSERT_ZARN_OK(zarnDestination_GetName(dest, name, sizeof name));
    EXPECT_STREQ(name, "a.bc");
    zarnDestinationType type = ZARN_UNKNOWN;
    ASSERT_ZARN_OK(zarnDestination_GetType(dest, &type));
    EXPECT_EQ(type, ZARN_TOPIC);
    // dest is reused for the reply-to destination, whose name is read through the queue API.
    ASSERT_ZARN_OK(zarnMsg_GetReplyTo(back, &dest));
    ASSERT_ZARN_OK(zarnQueue_GetQueueName(dest, name, sizeof name));
    EXPECT_STREQ(name, "reply.q");
    const char* id = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetMessageID(back, &id));
    EXPECT_STREQ(id, "ID:7");
    zarn_long ts = 0;
    ASSERT_ZARN_OK(zarnMsg_GetTimestamp(back, &ts));
    EXPECT_EQ(ts, 1234567);
    zarn_long exp = 0;
    ASSERT_ZARN_OK(zarnMsg_GetExpiration(back, &exp));
    EXPECT_EQ(exp, 99);
    zarn_int prio = 0;
    ASSERT_ZARN_OK(zarnMsg_GetPriority(back, &prio));
    EXPECT_EQ(prio, 7);
    zarnMsg_Destroy(back);
}

// One int property adds a section after the 41-byte plain frame: tag 0x17, a 4-byte length of 8,
// then the pair. propsSize counts only the 8 pair bytes, not the 5 bytes of tag and length.
TEST_F(WireTest, PropertySectionFollowsHeader) {
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(msg_, "p", 1));
    const Bytes frame = frameOf(msg_);
    const Bytes section = {0x17, 0x00, 0x00, 0x00, 0x08, 0x02, 0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(frame.size(), 41 + section.size());
    EXPECT_EQ(hex(Bytes(frame.begin() + 41, frame.end())), hex(section));
    EXPECT_EQ(qen::toMsg(msg_)->propsSize, 8);
}

// A map body with one int pair writes a section shaped like the property section but with tag
// 0x18. The kind byte at offset 8 is 5 for a map message.
TEST_F(WireTest, MapBodySection) {
    zarnMapMsg map = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&map));
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(map, "a", 1));
    const Bytes frame = frameOf(map);
    const Bytes section = {0x18, 0x00, 0x00, 0x00, 0x08, 0x02, 0x61, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(frame.size(), 41 + section.size());
    EXPECT_EQ(frame[8], 5);
    EXPECT_EQ(hex(Bytes(frame.begin() + 41, frame.end())), hex(section));
    zarnMsg back = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
    // CreateFromBytes leaves the body unparsed. The GetInt below lifts it, and the frame written
    // afterwards must still be identical.
    EXPECT_FALSE(qen::toMsg(back)->bodyLifted);  // parsed on first use only
    zarn_int v = 0;
    ASSERT_ZARN_OK(zarnMapMsg_GetInt(back, "a", &v));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(hex(frameOf(back)), hex(frame));
    zarnMsg_Destroy(back);
    zarnMsg_Destroy(map);
}

// Builds a control frame by hand. startControlWire writes the prefix, opens a property section and
// reports where the section's length belongs; endControlWire fills in that length once the fields
// are written.
TEST_F(WireTest, ControlMessageFraming) {
    qen::Stream* s = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_create(&s, 64));
    zarn_int lenPos = 0;
    ASSERT_ZARN_OK(qen::_zarnMsg_startControlWire(s, 10, 7, &lenPos));
    // 14 is the offset right after the section tag at 13, where the 4-byte section length sits.
    EXPECT_EQ(lenPos, 14);
    ASSERT_ZARN_OK(qen::_zarnStream_writeString(s, "a"));
    ASSERT_ZARN_OK(qen::_zarnStream_writeByte(s, 0));
    ASSERT_ZARN_OK(qen::_zarnMsg_endControlWire(s, lenPos));
    zarn_ubyte* data = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_getBuffer(s, &data));
    // Only the bytes up to the stream position belong to the frame; the buffer may be longer.
    const Bytes framed(data, data + qen::_zarnStream_getPosition(s));
    qen::_zarnStream_destroy(s);
    // The length word 0x16 = 22 is the size of the whole frame. The section length filled in
    // afterwards is 4: the count byte 0x02, 'a', its zero, and the value byte 0 written after the
    // name.
    const Bytes expected = {0x00, 0x00, 0x00, 0x16, 0x99, 0x55, 0xEE, 0xAA, 0x0A, 0x00, 0x00,
                            0x00, 0x07, 0x17, 0x00, 0x00, 0x00, 0x04, 0x02, 0x61, 0x00, 0x00};
    EXPECT_EQ(hex(framed), hex(expected));

    // The control message read back carries its field as a property and writes the same bytes.
    zarnMsg control = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&control, framed.data()));
    EXPECT_EQ(qen::toMsg(control)->type, 10);
    EXPECT_EQ(qen::toMsg(control)->responseID, 7);
    // The byte 0 written after the name reads back as a property of type ZARN_NULL.
    zarnMsgField field;
    ASSERT_ZARN_OK(zarnMsg_GetProperty(control, "a", &field));
    EXPECT_EQ(field.type, ZARN_NULL);
    EXPECT_EQ(hex(frameOf(control)), hex(expected));
    zarnMsg_Destroy(control);
}

// Without fields the frame is only the prefix: length word 13, four fixed bytes, kind 10 and
// response ID 3. The priority 4 given at creation does not appear in the bytes.
TEST_F(WireTest, ControlMessageWithoutFieldsIsThirteenBytes) {
    Msg* ok = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsg_createWithTypeRidPriority(&ok, 10, 3, 4));
    EXPECT_EQ(hex(frameOf(qen::toHandle(ok))),
              hex({0x00, 0x00, 0x00, 0x0D, 0x99, 0x55, 0xEE, 0xAA, 0x0A, 0x00, 0x00, 0x00, 0x03}));
    qen::_zarnMsg_destroy(ok);
}

// One property of every type the wire carries, each with the call that sets it.
struct TypedProperty {
    // Also the property name that set uses, which setEveryType matches against a caller's order.
    const char* name;
    void (*set)(zarnMsg);
};

// Ten entries. expectEveryType and the name set in EveryPropertyTypeRoundTrips must be kept in
// step with this table.
const TypedProperty kEveryType[] = {
    {"bool", [](zarnMsg m) { zarnMsg_SetBooleanProperty(m, "bool", ZARN_TRUE); }},
    {"byte", [](zarnMsg m) { zarnMsg_SetByteProperty(m, "byte", -3); }},
    {"short", [](zarnMsg m) { zarnMsg_SetShortProperty(m, "short", -30000); }},
    {"int", [](zarnMsg m) { zarnMsg_SetIntProperty(m, "int", -2000000000); }},
    {"long", [](zarnMsg m) { zarnMsg_SetLongProperty(m, "long", -5000000000LL); }},
    {"float", [](zarnMsg m) { zarnMsg_SetFloatProperty(m, "float", 1.25f); }},
    {"double", [](zarnMsg m) { zarnMsg_SetDoubleProperty(m, "double", -2.5e100); }},
    {"string", [](zarnMsg m) { zarnMsg_SetStringProperty(m, "string", "hello"); }},
    {"null", [](zarnMsg m) { zarnMsg_SetStringProperty(m, "null", nullptr); }},
    {"bytes",
     [](zarnMsg m) { qen::_zarnMsg_setBytesProperty(qen::toMsg(m), "bytes", "\x01\x00\x02", 3, ZARN_TRUE); }},
};

// Sets every typed property, in the table's order or, given `order`, in that order of names.
void setEveryType(zarnMsg m, const std::vector<std::string>& order = {}) {
    // With no order, the table's own order is used. Otherwise each name is looked up, and a name
    // not in the table fails the test with that name shown.
    if (order.empty()) {
        for (const TypedProperty& p : kEveryType) p.set(m);
        return;
    }
    for (const std::string& name : order) {
        bool known = false;
        for (const TypedProperty& p : kEveryType) {
            if (name == p.name) {
                p.set(m);
                known = true;
            }
        }
        EXPECT_TRUE(known) << name;
    }
}

// The property names in the message's iteration order (the order it writes them in).
std::vector<std::string> propertyNames(zarnMsg m) {
    std::vector<std::string> out;
    zarnMsgEnum names = nullptr;
    // EXPECT rather than ASSERT, because this helper returns a value. A failed call leaves names
    // null, and an empty list is returned.
    EXPECT_ZARN_OK(zarnMsg_GetPropertyNames(m, &names));
    if (names == nullptr) return out;
    const char* name = nullptr;
    while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK) out.emplace_back(name);
    zarnMsgEnum_Destroy(names);
    return out;
}

// Reads every entry of kEveryType back with its typed getter and checks the value. The bytes entry
// goes through the internal getter that matches the internal setter used for it.
void expectEveryType(zarnMsg m) {
    zarn_bool b = ZARN_FALSE;
    ASSERT_ZARN_OK(zarnMsg_GetBooleanProperty(m, "bool", &b));
    EXPECT_EQ(b, ZARN_TRUE);
    zarn_byte by = 0;
    ASSERT_ZARN_OK(zarnMsg_GetByteProperty(m, "byte", &by));
    EXPECT_EQ(by, -3);
    zarn_short sh = 0;
    ASSERT_ZARN_OK(zarnMsg_GetShortProperty(m, "short", &sh));
    EXPECT_EQ(sh, -30000);
    zarn_int i = 0;
    ASSERT_ZARN_OK(zarnMsg_GetIntProperty(m, "int", &i));
    EXPECT_EQ(i, -2000000000);
    zarn_long l = 0;
    ASSERT_ZARN_OK(zarnMsg_GetLongProperty(m, "long", &l));
    EXPECT_EQ(l, -5000000000LL);
    zarn_float f = 0;
    ASSERT_ZARN_OK(zarnMsg_GetFloatProperty(m, "float", &f));
    EXPECT_EQ(f, 1.25f);
    zarn_double d = 0;
    ASSERT_ZARN_OK(zarnMsg_GetDoubleProperty(m, "double", &d));
    EXPECT_EQ(d, -2.5e100);
    const char* s = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetStringProperty(m, "string", &s));
    EXPECT_STREQ(s, "hello");
    // s is set to a non-null value first, so a getter that left it untouched could not pass the
    // null check.
    s = "x";
    ASSERT_ZARN_OK(zarnMsg_GetStringProperty(m, "null", &s));
    EXPECT_EQ(s, nullptr);
    const void* bytes = nullptr;
    zarn_int size = 0;
    ASSERT_ZARN_OK(qen::_zarnMsg_getBytesProperty(qen::toMsg(m), "bytes", &bytes, &size));
    ASSERT_EQ(size, 3);
    EXPECT_EQ(std::memcmp(bytes, "\x01\x00\x02", 3), 0);
}

// A message holding every property type is written, read back and written again. The rewritten
// frame is compared with a local message filled in the original's iteration order, because the
// received map is rebuilt pair by pair, as WireOrderTest describes.
TEST_F(WireTest, EveryPropertyTypeRoundTrips) {
    setEveryType(msg_);
    const std::vector<std::string> wireOrder = propertyNames(msg_);
    const Bytes frame = frameOf(msg_);
    zarnMsg back = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
    expectEveryType(back);
    // Written again, the received message gives the bytes of a message whose properties were set
    // in the order they came off the wire.
    zarnMsg local = nullptr;
    ASSERT_ZARN_OK(zarnMsg_Create(&local));
    setEveryType(local, wireOrder);
    EXPECT_EQ(hex(frameOf(back)), hex(frameOf(local)));
    zarnMsg_Destroy(local);
    // And those bytes read back carry every name, type and value.
    const Bytes again = frameOf(back);
    zarnMsg second = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&second, again.data()));
    expectEveryType(second);
    const std::vector<std::string> seen = propertyNames(second);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
              (std::set<std::string>{"bool", "byte", "short", "int", "long", "float", "double", "string",
                                     "null", "bytes"}));
    // Together with the set comparison, the size check catches a name listed twice.
    EXPECT_EQ(seen.size(), 10u);
    zarnMsg_Destroy(second);
    zarnMsg_Destroy(back);
}

// The names of a frame's property section, in the order written. Every name must be shorter than
// 127 bytes (a one-byte count of length + 1, the text, a zero) and every value an int.
std::vector<std::string> intPropertyNamesOnWire(const Bytes& frame) {
    std::vector<std::string> out;
    // Starts at offset 13, the first section tag. It skips header sections (tag plus 2-byte
    // length) until it reaches the property tag, whose length takes 4 bytes.
    size_t pos = 13;
    while (pos + 3 <= frame.size() && frame[pos] == qen::tagCode(qen::SectionTag::kHeader)) {
        pos += 3 + size_t{qen::readBE16(frame.data() + pos + 1)};
    }
    if (pos + 5 > frame.size() || frame[pos] != qen::tagCode(qen::SectionTag::kProperties)) return out;
    const size_t end = pos + 5 + size_t{qen::readBE32(frame.data() + pos + 1)};
    pos += 5;
    // Each pair is a count byte, count bytes of text and zero, the int tag 0x05 and 4 value bytes.
    // That gives the bound 1 + count + 5 and the step to nameEnd + 6. For "p", count is 2 and the
    // pair spans 8 bytes.
    while (pos < end && end <= frame.size()) {
        const size_t count = frame[pos];
        if (count < 2 || count >= 128 || pos + 1 + count + 5 > end) break;
        const size_t nameEnd = pos + count;  // the zero after the text
        if (frame[nameEnd] != 0 || frame[nameEnd + 1] != 0x05) break;
        out.emplace_back(frame.begin() + static_cast<long>(pos) + 1,
                         frame.begin() + static_cast<long>(nameEnd));
        pos = nameEnd + 6;
    }
    // Any early break leaves pos short of end, so an unexpected pair shape fails here instead of
    // silently returning a shortened list.
    EXPECT_EQ(pos, end) << "the property section holds something other than short-named int properties";
    return out;
}

// The iteration order of a message whose int properties are set in the order given.
std::vector<std::string> orderAfterSetting(const std::vector<std::string>& names) {
    // Gives the expected order of a received message: that of a fresh message filled in the given
    // order, which WireOrderTest takes from the wire.
    zarnMsg m = nullptr;
    EXPECT_ZARN_OK(zarnMsg_Create(&m));
    for (const std::string& name : names) EXPECT_ZARN_OK(zarnMsg_SetIntProperty(m, name.c_str(), 0));
    std::vector<std::string> order = propertyNames(m);
    zarnMsg_Destroy(m);
    return order;
}

// The longest chain of the received property table: 1 when no two names share a slot.
size_t longestChain(zarnMsg m) {
    // Walks each of the nA slots of the received property table and counts the entries chained
    // through next. Returns 0 when the message has no property table.
    const qen::MsgPOFMap* props = qen::toMsg(m)->props;
    if (props == nullptr) return 0;
    const qen::Hash& table = props->table.table;
    size_t longest = 0;
    for (zarn_uint i = 0; i < table.nA; ++i) {
        size_t length = 0;
        for (const qen::HashEntry* e = table.slots[i]; e != nullptr; e = e->next) ++length;
        longest = std::max(longest, length);
    }
    return longest;
}

// kNoSlot means every name sits alone in its slot, and kOneSlot means all names share one slot.
// kSome assumes neither, so only the order and the values are checked.
enum class Sharing { kNoSlot, kOneSlot, kSome };

struct WireOrderRow {
    const char* name;
    std::string (*nameOf)(int);
    Sharing sharing;  // how the names fall into the table's slots
};

class WireOrderTest : public WireTest, public ::testing::WithParamInterface<WireOrderRow> {};

// A received property map is filled as any map is, pair by pair in wire order: names sharing a
// slot come back newest first, names alone in their slot in slot order, and the map grows as it
// fills. Counts around the growth points.
TEST_P(WireOrderTest, ReceivedPropertiesIterateAsAMapFilledInWireOrder) {
    const WireOrderRow& row = GetParam();
    // For each count, a new message is filled with count int properties, the i-th name holding
    // value i. It is then written, destroyed and read back from its frame.
    for (int count : {1, 2, 8, 9, 16, 17, 40}) {
        SCOPED_TRACE(count);
        zarnMsg msg = nullptr;
        ASSERT_ZARN_OK(zarnMsg_Create(&msg));
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            names.push_back(row.nameOf(i));
            ASSERT_ZARN_OK(zarnMsg_SetIntProperty(msg, names.back().c_str(), i));
        }
        const Bytes frame = frameOf(msg);
        zarnMsg_Destroy(msg);
        const std::vector<std::string> wire = intPropertyNamesOnWire(frame);
        // Every name set must appear on the wire, so the comparisons below work on complete lists.
        ASSERT_EQ(wire.size(), names.size());
        zarnMsg back = nullptr;
        ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
        const std::vector<std::string> got = propertyNames(back);
        // The received order must equal that of a message set in wire order, whatever the slot
        // layout.
        EXPECT_EQ(got, orderAfterSetting(wire));
        if (row.sharing == Sharing::kNoSlot) {
            // Slot order alone decides: the received message writes the bytes it was read from.
            EXPECT_EQ(longestChain(back), 1u);
            EXPECT_EQ(hex(frameOf(back)), hex(frame));
        } else if (row.sharing == Sharing::kOneSlot && count > 1) {
            EXPECT_EQ(longestChain(back), static_cast<size_t>(count));
            EXPECT_NE(got, wire);
        }
        // Whatever the order, the received message written again reads back the same pairs.
        const Bytes again = frameOf(back);
        zarnMsg second = nullptr;
        ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&second, again.data()));
        EXPECT_EQ(propertyNames(second).size(), names.size());
        // Each name must still carry its own value i after a second write and read, whatever order
        // the pairs travelled in.
        for (int i = 0; i < count; ++i) {
            zarn_int value = -1;
            EXPECT_ZARN_OK(zarnMsg_GetIntProperty(second, names[static_cast<size_t>(i)].c_str(), &value));
            EXPECT_EQ(value, i);
        }
        zarnMsg_Destroy(second);
        zarnMsg_Destroy(back);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, WireOrderTest,
    ::testing::Values(
        // One-letter names hash to multiples of 256: all share one slot.
        WireOrderRow{"OneLetter", [](int i) { return std::string(1, static_cast<char>('A' + i)); },
                     Sharing::kOneSlot},
        // A fixed first letter and consecutive second ones step the hash by an odd amount: each
        // name has a slot of its own in any table at least as large as the count.
        WireOrderRow{"TwoLetter", [](int i) { return std::string{'k', static_cast<char>('0' + i)}; },
                     Sharing::kNoSlot},
        // Built without "lit" + string: GCC 12 reports a false -Wrestrict in that operator+ at -O3.
        WireOrderRow{"Longer", [](int i) { return std::string("name").append(std::to_string(i * 7)); },
                     Sharing::kSome}),
    [](const ::testing::TestParamInfo<WireOrderRow>& info) { return std::string(info.param.name); });

// The caller's frame is overwritten with 0xEE and freed before any property is read. propsLifted
// confirms that nothing was parsed during CreateFromBytes, so every later read must come from the
// message's own copy of the bytes.
TEST_F(WireTest, PropertiesOutliveCallerBytes) {
    setEveryType(msg_);
    ASSERT_ZARN_OK(zarnMsg_SetMessageID(msg_, "ID:wire"));
    const std::vector<std::string> wireOrder = propertyNames(msg_);
    auto bytes = std::make_unique<Bytes>(frameOf(msg_));
    zarnMsg back = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, bytes->data()));
    std::fill(bytes->begin(), bytes->end(), 0xEE);
    bytes.reset();
    Msg* m = qen::toMsg(back);
    EXPECT_FALSE(m->propsLifted);
    expectEveryType(back);
    const char* id = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetMessageID(back, &id));
    EXPECT_STREQ(id, "ID:wire");
    // Written again it gives the bytes of a message filled in wire order: every name and value
    // still reads from the message's own copy.
    zarnMsg local = nullptr;
    ASSERT_ZARN_OK(zarnMsg_Create(&local));
    ASSERT_ZARN_OK(zarnMsg_SetMessageID(local, "ID:wire"));
    setEveryType(local, wireOrder);
    EXPECT_EQ(hex(frameOf(back)), hex(frameOf(local)));
    zarnMsg_Destroy(local);
    zarnMsg_Destroy(back);
}

// propsRefWireCount counts properties still pointing into the kept header bytes in wireHeaders.
// Clearing the properties drops the count to 0, but the copy stays while the message ID refers to
// it. Replacing the ID releases it, and the final check must hold on either path.
TEST_F(WireTest, KeptHeaderBytesGoWhenNothingPointsIntoThem) {
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(msg_, "s", "text"));
    ASSERT_ZARN_OK(zarnMsg_SetMessageID(msg_, "ID:1"));
    const Bytes frame = frameOf(msg_);
    zarnMsg back = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
    Msg* m = qen::toMsg(back);
    const char* s = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetStringProperty(back, "s", &s));
    if (m->propsRefWireCount > 0) {
        // The text points into the kept copy: it must stay while the property does.
        EXPECT_NE(m->wireHeaders, nullptr);
        ASSERT_ZARN_OK(zarnMsg_ClearProperties(back));
        EXPECT_EQ(m->propsRefWireCount, 0);
        EXPECT_NE(m->wireHeaders, nullptr);  // the message ID still points into it
        ASSERT_ZARN_OK(zarnMsg_SetMessageID(back, "ID:2"));
    }
    EXPECT_EQ(m->wireHeaders, nullptr);
    zarnMsg_Destroy(back);
}

// The header carries a redelivery byte and a delivery count field, and the property section also
// holds a pair named JMSXDeliveryCount with value 0x63. Every accessor answers 6, the value stored
// in deliveryCount, not 99 from the pair. The name exists but is not listed among the property
// names.
TEST_F(WireTest, DeliveryCountFromHeader) {
    // Redelivery byte 2, delivery count field 5, and a wire property of the reserved name.
    const Bytes header = {0x04, 0x02, 0x02, 0x00, 0x00, 0x00, 0x3F, 0x02, 0x40, 0x40, 0x05, 0x00, 0x00, 0x00, 0x05};
    const Bytes props = concat({{0x17, 0x00, 0x00, 0x00, 0x18},
                                {0x12, 'J', 'M', 'S', 'X', 'D', 'e', 'l', 'i', 'v', 'e', 'r', 'y', 'C', 'o', 'u', 'n',
                                 't', 0x00},
                                {0x05, 0x00, 0x00, 0x00, 0x63}});
    const Bytes frame = dataFrame(6, header, props);
    zarnMsg back = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
    EXPECT_EQ(qen::toMsg(back)->deliveryCount, 6);
    zarn_bool redelivered = ZARN_FALSE;
    ASSERT_ZARN_OK(zarnMsg_GetRedelivered(back, &redelivered));
    EXPECT_EQ(redelivered, ZARN_TRUE);
    zarn_int count = 0;
    ASSERT_ZARN_OK(zarnMsg_GetIntProperty(back, "JMSXDeliveryCount", &count));
    EXPECT_EQ(count, 6);
    const char* text = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetStringProperty(back, "JMSXDeliveryCount", &text));
    EXPECT_STREQ(text, "6");
    zarnMsgField field;
    ASSERT_ZARN_OK(zarnMsg_GetProperty(back, "JMSXDeliveryCount", &field));
    EXPECT_EQ(field.type, ZARN_INT);
    EXPECT_EQ(field.data.intValue, 6);
    zarn_bool exists = ZARN_FALSE;
    ASSERT_ZARN_OK(zarnMsg_PropertyExists(back, "JMSXDeliveryCount", &exists));
    EXPECT_EQ(exists, ZARN_TRUE);
    // Walking the properties does not list it.
    zarnMsgEnum names = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetPropertyNames(back, &names));
    const char* name = nullptr;
    EXPECT_EQ(zarnMsgEnum_GetNextName(names, &name), ZARN_NOT_FOUND);
    zarnMsgEnum_Destroy(names);
    // Made writable it still answers; cleared properties drop it.
    ASSERT_ZARN_OK(zarnMsg_MakeWriteable(back));
    ASSERT_ZARN_OK(zarnMsg_GetIntProperty(back, "JMSXDeliveryCount", &count));
    EXPECT_EQ(count, 6);
    ASSERT_ZARN_OK(zarnMsg_ClearProperties(back));
    EXPECT_EQ(zarnMsg_GetIntProperty(back, "JMSXDeliveryCount", &count), ZARN_NOT_FOUND);
    zarnMsg_Destroy(back);
}

// Two pairs named "p" share one 16-byte section, 8 bytes each. The later value 2 is kept, and the
// name is listed once.
TEST_F(WireTest, LaterWirePropertyOfSameNameWins) {
    const Bytes props = {0x17, 0x00, 0x00, 0x00, 0x10, 0x02, 0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01,
                         0x02, 0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02};
    const Bytes frame = dataFrame(6, kDefaultHeader, props);
    zarnMsg back = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
    zarn_int v = 0;
    ASSERT_ZARN_OK(zarnMsg_GetIntProperty(back, "p", &v));
    EXPECT_EQ(v, 2);
    zarnMsgEnum names = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetPropertyNames(back, &names));
    int count = 0;
    const char* name = nullptr;
    while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK) ++count;
    zarnMsgEnum_Destroy(names);
    EXPECT_EQ(count, 1);
    zarnMsg_Destroy(back);
}

// A message that was never received has no delivery count, so the reserved name is not found.
TEST_F(WireTest, NewMessageHasNoDeliveryCountProperty) {
    zarn_int count = 0;
    EXPECT_EQ(zarnMsg_GetIntProperty(msg_, "JMSXDeliveryCount", &count), ZARN_NOT_FOUND);
}

// Unknown tags are skipped using the length forms given inline. The consumer list and sequence
// number sections are consumed, so the property section at the end is still reached.
TEST_F(WireTest, UnknownSectionsAreSkipped) {
    const Bytes rest = {30, 0x03, 0xAA, 0xBB, 0xCC,  // unknown tag, var-long length 3
                        31, 0xF0,                    // unknown tag without content
                        25, 0x00, 0x02, 0x01, 0x02,  // consumer list
                        26, 0x80, 0x80,              // sequence number 128
                        0x17, 0x00, 0x00, 0x00, 0x08, 0x02, 0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01};
    const Bytes frame = dataFrame(6, kDefaultHeader, rest);
    zarnMsg back = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
    EXPECT_EQ(qen::toMsg(back)->sequenceID, 128);
    // The property section came after other sections and is still found.
    zarn_int v = 0;
    ASSERT_ZARN_OK(zarnMsg_GetIntProperty(back, "p", &v));
    EXPECT_EQ(v, 1);
    zarnMsg_Destroy(back);
}

// The unknown section is dropped on read: the frame written again equals one built without it.
TEST_F(WireTest, UnknownSectionBeforeBodyIsIgnored) {
    const Bytes rest = {30, 0x03, 0x01, 0x02, 0x03};
    const Bytes frame = dataFrame(6, kDefaultHeader, rest);
    zarnMsg back = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
    EXPECT_EQ(hex(frameOf(back)), hex(dataFrame(6, kDefaultHeader)));
    zarnMsg_Destroy(back);
}

// A frame-level row for this file: the whole frame, the status CreateFromBytes must return, and
// the expected error text.
struct MalformedRow {
    const char* name;
    Bytes frame;
    zarn_status status;
    const char* text;
};

class WireMalformedTest : public ErrorContextFixture, public ::testing::WithParamInterface<MalformedRow> {};

// Every refusal must leave the out-handle null and record the row's error text.
TEST_P(WireMalformedTest, IsRefused) {
    const MalformedRow& row = GetParam();
    zarnMsg msg = nullptr;
    EXPECT_EQ(zarnMsg_CreateFromBytes(&msg, row.frame.data()), row.status);
    EXPECT_EQ(msg, nullptr);
    EXPECT_EQ(lastError(), row.text);
}

// Overwrites only the leading 4-byte length word and leaves the rest of the frame as built.
Bytes withLengthWord(Bytes frame, std::uint32_t len) {
    qen::writeBE32(frame.data(), len);
    return frame;
}

// The rows differ in status as well as in text. A bad length word or a changed byte at offset 7
// gives ZARN_EXCEPTION. Fields running past the frame or past their section give ZARN_MSG_EOF. An
// empty destination name gives ZARN_INVALID_ARG.
INSTANTIATE_TEST_SUITE_P(
    Frames, WireMalformedTest,
    ::testing::Values(
        MalformedRow{"LengthWordEight", withLengthWord(dataFrame(6, kDefaultHeader), 8), ZARN_EXCEPTION,
                     "Corrupted message buffer"},
        MalformedRow{"LengthWordZero", withLengthWord(dataFrame(6, kDefaultHeader), 0), ZARN_EXCEPTION,
                     "Corrupted message buffer"},
        MalformedRow{"LengthWordNegative", withLengthWord(dataFrame(6, kDefaultHeader), 0x80000000u),
                     ZARN_EXCEPTION, "Corrupted message buffer"},
        MalformedRow{"WrongMagic",
                     [] {
                         Bytes f = dataFrame(6, kDefaultHeader);
                         f[7] = 0xAB;
                         return f;
                     }(),
                     ZARN_EXCEPTION, "Exception"},
        MalformedRow{"ShortResponseId", makeFrame(10, {0x00, 0x00}), ZARN_MSG_EOF, "Message EOF"},
        // The expiration is read from the property section's tag that follows.
        MalformedRow{"HeaderShorterThanFixedFields",
                     dataFrame(6, {0x04, 0x02, 0x00, 0x00, 0x00}, {0x17, 0x00, 0x00, 0x00, 0x00}), ZARN_EXCEPTION,
                     "Corrupted message headers"},
        MalformedRow{"HeaderFieldsPastFrame", dataFrame(6, {0x04, 0x02, 0x00, 0x00}), ZARN_MSG_EOF,
                     "Corrupted message"},
        MalformedRow{"HeaderLengthPastFrame",
                     [] {
                         Bytes f = dataFrame(6, kDefaultHeader);
                         f[15] = 0x40;
                         return f;
                     }(),
                     ZARN_MSG_EOF, "Corrupted message"},
        MalformedRow{"TaggedFieldCrossesSectionEnd",
                     dataFrame(6, {0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00}), ZARN_MSG_EOF,
                     "Corrupted message"},
        MalformedRow{"BadDestinationType", dataFrame(6, {0x04, 0x02, 0x00, 0x00, 0x07, 0x00}), ZARN_EXCEPTION,
                     "Corrupted message"},
        MalformedRow{"EmptyDestinationName", dataFrame(6, {0x04, 0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}),
                     ZARN_INVALID_ARG, "Corrupted message"},
        MalformedRow{"UnknownSectionPastEnd", dataFrame(6, kDefaultHeader, {30, 0x05, 0x01}), ZARN_EXCEPTION,
                     "Corrupted message"},
        MalformedRow{"BadVarLongWidth", dataFrame(6, kDefaultHeader, {30, 0xE9}), ZARN_EXCEPTION,
                     "Corrupted message"}),
    [](const ::testing::TestParamInfo<MalformedRow>& info) { return std::string(info.param.name); });

// A property section appended after the default header. The frame reader accepts it, but lifting
// it fails.
struct LiftRow {
    const char* name;
    Bytes props;
};

class WireLiftTest : public ErrorContextFixture, public ::testing::WithParamInterface<LiftRow> {};

// Creating succeeds because properties are parsed only on first access. Each attempt must fail the
// same way, with _readProperties listed under the public call in the error chain. It must also
// leave nothing lifted and no references into the wire bytes, so the second try starts from the
// same state.
TEST_P(WireLiftTest, FailsOnEveryAccess) {
    const Bytes frame = dataFrame(6, kDefaultHeader, GetParam().props);
    zarnMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&msg, frame.data()));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        zarn_int v = 0;
        EXPECT_EQ(zarnMsg_GetIntProperty(msg, "p", &v), ZARN_EXCEPTION);
        EXPECT_EQ(lastError(), "Corrupted message properties");
        EXPECT_EQ(chain(), "_readProperties\nzarnMsg_GetIntProperty\n");
        EXPECT_FALSE(qen::toMsg(msg)->propsLifted);
        EXPECT_EQ(qen::toMsg(msg)->propsRefWireCount, 0);
    }
    zarnMsgEnum names = nullptr;
    EXPECT_EQ(zarnMsg_GetPropertyNames(msg, &names), ZARN_EXCEPTION);
    zarnMsg_Destroy(msg);
}

// Every row keeps the frame itself readable but breaks the section length or the encoding of a
// name, a value type or a pair.
INSTANTIATE_TEST_SUITE_P(
    Properties, WireLiftTest,
    ::testing::Values(
        // Pairs end one byte short of the section length.
        LiftRow{"PairsEndShort", {0x17, 0x00, 0x00, 0x00, 0x09, 0x02, 0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00}},
        // The byte past the section reads as an empty section of tag 1.
        LiftRow{"PairsRunPast", {0x17, 0x00, 0x00, 0x00, 0x07, 0x02, 0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00}},
        LiftRow{"LengthPastFrame", {0x17, 0x00, 0x00, 0x01, 0x00, 0x02, 0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01}},
        // Found by fuzzing: the section's end was computed before the length was checked, and
        // overflowed.
        LiftRow{"LengthAtTheIntegerLimit",
                {0x17, 0x7F, 0xFF, 0xFF, 0xFF, 0x02, 0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01}},
        LiftRow{"UnknownValueType", {0x17, 0x00, 0x00, 0x00, 0x04, 0x02, 0x70, 0x00, 0x63}},
        LiftRow{"NullName", {0x17, 0x00, 0x00, 0x00, 0x02, 0xF0, 0x00}},
        LiftRow{"NameWithoutZero", {0x17, 0x00, 0x00, 0x00, 0x04, 0x02, 0x70, 0x71, 0x00}},
        LiftRow{"SecondPairBroken",
                {0x17, 0x00, 0x00, 0x00, 0x0E, 0x02, 0x70, 0x00, 0x09, 0x02, 0x61, 0x00, 0x02, 0x71, 0x00, 0x05, 0x00,
                 0x00, 0x00}}),
    [](const ::testing::TestParamInfo<LiftRow>& info) { return std::string(info.param.name); });

// The section length 5 is short of the 8 bytes the pair needs. A failed lift must keep wireBody
// and leave bodyLifted false, so the second attempt parses again and fails again instead of
// finding a half-built map.
TEST_F(WireTest, BodyLiftFailureRetries) {
    // A map body whose pair runs past its section.
    const Bytes body = {0x18, 0x00, 0x00, 0x00, 0x05, 0x02, 0x61, 0x00, 0x05, 0x00};
    const Bytes frame = dataFrame(5, kDefaultHeader, body);
    zarnMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&msg, frame.data()));
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_NE(qen::_zarnMsg_liftBody(qen::toMsg(msg)), ZARN_OK);
        EXPECT_FALSE(qen::toMsg(msg)->bodyLifted);
        EXPECT_NE(qen::toMsg(msg)->wireBody, nullptr);
    }
    zarnMsg_Destroy(msg);
}

// A plain message has no typed body, so both the internal body writer and the internal body reader
// refuse it with ZARN_ILLEGAL_STATE.
TEST_F(WireTest, BodyOnNonTypedKindIsIllegal) {
    bool compressed = false;
    EXPECT_EQ(qen::_zarnMsg_writeBody(qen::toMsg(msg_), nullptr, false, &compressed), ZARN_ILLEGAL_STATE);
    EXPECT_EQ(lastError(), "Only typed messages should invoke this function");
    EXPECT_EQ(qen::_zarnMsg_readBody(qen::toMsg(msg_), nullptr, false), ZARN_ILLEGAL_STATE);
}

// With room for one byte less than the 41-byte frame, the copy is refused, and actual still
// reports the size needed so the caller can size a buffer and retry.
TEST_F(WireTest, AsBytesCopyNeedsRoom) {
    const zarn_int size = zarnMsg_ByteSize(msg_);
    ASSERT_EQ(size, 41);
    Bytes buffer(static_cast<size_t>(size), 0);
    zarn_int actual = 0;
    EXPECT_EQ(zarnMsg_GetAsBytesCopy(msg_, buffer.data(), size - 1, &actual), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_EQ(actual, size);
    EXPECT_EQ(buffer[0], 0);
    ASSERT_ZARN_OK(zarnMsg_GetAsBytesCopy(msg_, buffer.data(), size, &actual));
    EXPECT_EQ(hex(buffer), hex(frameOf(msg_)));
    zarn_int byteSize = 0;
    ASSERT_ZARN_OK(zarnMsg_GetByteSize(msg_, &byteSize));
    EXPECT_EQ(byteSize, size);
}

// After a property is added, the second call returns the new frame: 41 + 13 bytes of property
// section = 54. A null data pointer is refused.
TEST_F(WireTest, GetAsBytesKeepsLastFrame) {
    const void* first = nullptr;
    zarn_int size = 0;
    ASSERT_ZARN_OK(zarnMsg_GetAsBytes(msg_, &first, &size));
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(msg_, "p", 1));
    const void* second = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetAsBytes(msg_, &second, &size));
    EXPECT_EQ(size, 54);
    EXPECT_EQ(zarnMsg_GetAsBytes(msg_, nullptr, &size), ZARN_INVALID_ARG);
}

// The header section length is a 2-byte field, as headerContent reads it. A 65504-character type
// makes 25 + 1 + 4 + 65504 + 1 = 65535 bytes, the largest 16-bit value; one more character makes
// 65536 and the write fails. The message is reused between rows, with the second SetType replacing
// the first.
TEST_F(WireTest, HeaderContentLimit) {
    struct Row {
        size_t typeLength;
        zarn_status expected;
    };
    // 25 bytes of default content, the tag, a 4-byte var-long and the text with its zero.
    const Row rows[] = {{65504, ZARN_OK}, {65505, ZARN_INSUFFICIENT_BUFFER}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typeLength);
        const std::string type(row.typeLength, 't');
        ASSERT_ZARN_OK(zarnMsg_SetType(msg_, type.c_str()));
        zarn_int size = 0;
        EXPECT_EQ(zarnMsg_GetByteSize(msg_, &size), row.expected);
        if (row.expected == ZARN_OK) {
            EXPECT_EQ(qen::toMsg(msg_)->headersSize, 65535);
        } else {
            EXPECT_EQ(lastError(), "An error occurred while writing the message headers: Insufficient buffer");
            EXPECT_EQ(chain(), "_writeHeaders\n_zarnMsg_write\nzarnMsg_GetByteSize\n");
        }
    }
}

// Without a session, the compress property has no effect: the header stays the default with no
// compression marker, and the text reads back unchanged.
TEST_F(WireTest, CompressionNeedsSession) {
    zarnTextMsg text = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_Create(&text));
    ASSERT_ZARN_OK(zarnTextMsg_SetText(text, std::string(2000, 'z').c_str()));
    ASSERT_ZARN_OK(zarnMsg_SetBooleanProperty(text, "JMS_VELKO_COMPRESS", ZARN_TRUE));
    const Bytes frame = frameOf(text);
    EXPECT_EQ(hex(headerContent(frame)), hex(kDefaultHeader));  // no compression marker
    zarnMsg back = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
    const char* body = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_GetText(back, &body));
    EXPECT_EQ(std::string(body), std::string(2000, 'z'));
    zarnMsg_Destroy(back);
    zarnMsg_Destroy(text);
}

// The copy keeps its property after the original is destroyed. msg_ is cleared so TearDown does
// not destroy it a second time.
TEST_F(WireTest, CopyIsIndependent) {
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(msg_, "s", "v"));
    zarnMsg copy = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateCopy(msg_, &copy));
    ASSERT_ZARN_OK(zarnMsg_Destroy(msg_));
    msg_ = nullptr;
    const char* s = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetStringProperty(copy, "s", &s));
    EXPECT_STREQ(s, "v");
    EXPECT_EQ(zarnMsg_CreateCopy(copy, nullptr), ZARN_INVALID_ARG);
    zarnMsg_Destroy(copy);
}

// A null frame pointer and a null out-handle are each refused with ZARN_INVALID_ARG.
TEST_F(WireTest, CreateFromBytesChecksArguments) {
    zarnMsg msg = nullptr;
    EXPECT_EQ(zarnMsg_CreateFromBytes(&msg, nullptr), ZARN_INVALID_ARG);
    const Bytes frame = frameOf(msg_);
    EXPECT_EQ(zarnMsg_CreateFromBytes(nullptr, frame.data()), ZARN_INVALID_ARG);
}

// The stream starts at 4 bytes, fewer than the 41-byte frame, so the writer has to grow it.
// Writing twice leaves the position at 41 rather than 82, because each write starts again at the
// beginning.
TEST_F(WireTest, WriterReusesCallerStream) {
    qen::Stream* s = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_create(&s, 4));
    zarn_ubyte* data = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsg_write(qen::toMsg(msg_), s, &data));
    EXPECT_EQ(qen::toMsg(msg_)->totalSize, 41);
    EXPECT_EQ(hex(Bytes(data, data + 41)), hex(frameOf(msg_)));
    ASSERT_ZARN_OK(qen::_zarnMsg_write(qen::toMsg(msg_), s, &data));  // again from the start
    EXPECT_EQ(qen::_zarnStream_getPosition(s), 41);
    qen::_zarnStream_destroy(s);
}

// Two empty parser streams are handed to the internal reader and reused for a second message built
// from the same frame. Both messages must read every property correctly.
TEST_F(WireTest, ReaderReusesParserStreams) {
    setEveryType(msg_);
    const Bytes frame = frameOf(msg_);
    qen::Stream* wire = nullptr;
    qen::Stream* headers = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_createParser(&wire, nullptr, 0));
    ASSERT_ZARN_OK(qen::_zarnStream_createParser(&headers, nullptr, 0));
    for (int i = 0; i < 2; ++i) {
        Msg* m = nullptr;
        ASSERT_ZARN_OK(qen::_zarnMsg_CreateFromBytes(&m, frame.data(), wire, headers));
        expectEveryType(qen::toHandle(m));
        qen::_zarnMsg_destroy(m);
    }
    qen::_zarnStream_destroy(wire);
    qen::_zarnStream_destroy(headers);
}

// A session as the message sees it: number 77, connection protocol 2, deliveries not counted
// the JMS 2.0 way.
const qen::MsgSessionHooks kSessionHooks = {
    nullptr, nullptr, nullptr, nullptr,
    [](qen::Session*) -> zarn_long { return 77; },
    [](qen::Session*) -> zarn_int { return 2; },
    [](qen::Session*) { return false; },
    [](qen::Session*) -> zarn_int { return 2; },
    [](qen::Session*) -> zarn_long { return 1; },
    nullptr, nullptr,
};

// The hooks are installed without naming a message, so they apply to every message until TearDown
// removes them; tests outside this fixture see no hooks. textWithSession builds a text message
// that asks for compression and attaches the address of session_ as its session. The hooks shown
// never read through that pointer.
class WireSessionTest : public WireTest {
protected:
    void SetUp() override {
        WireTest::SetUp();
        qen::_zarnMsg_setSessionHooks(&kSessionHooks);
    }
    void TearDown() override {
        WireTest::TearDown();
        qen::_zarnMsg_setSessionHooks(nullptr);
    }
    zarnMsg textWithSession(const std::string& text) {
        zarnTextMsg msg = nullptr;
        EXPECT_ZARN_OK(zarnTextMsg_Create(&msg));
        EXPECT_ZARN_OK(zarnTextMsg_SetText(msg, text.c_str()));
        EXPECT_ZARN_OK(zarnMsg_SetBooleanProperty(msg, "JMS_VELKO_COMPRESS", ZARN_TRUE));
        EXPECT_ZARN_OK(qen::_zarnMsg_setSession(qen::toMsg(msg), reinterpret_cast<qen::Session*>(&session_)));
        return msg;
    }
    int session_ = 0;
};

// With a session, the header changes in three places. The number 77 from the hook shows as 0x4D in
// the fourth byte, the last flag byte becomes 0x00, and the 6-byte delivery count field is left
// out, giving 19 bytes instead of 25.
TEST_F(WireSessionTest, SessionNumberAndNoDeliveryCountField) {
    ASSERT_ZARN_OK(qen::_zarnMsg_setSession(qen::toMsg(msg_), reinterpret_cast<qen::Session*>(&session_)));
    const Bytes expected = {0x04, 0x02, 0x00, 0x4D, 0x00, 0x00, 0x3F, 0x02, 0x00,
                            0x49, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(hex(headerContent(frameOf(msg_))), hex(expected));
}

// With a session attached, the compression marker is written for both texts. "hi" stays
// uncompressed with marker 0, while 4000 repeated characters are compressed with marker 1 into a
// frame under 1000 bytes. The reader sets compressed from the marker, and the text comes back
// whole either way.
TEST_F(WireSessionTest, MarkerTellsWhetherBodyWasCompressed) {
    struct Row {
        std::string text;
        std::uint8_t marker;
    };
    const Row rows[] = {{"hi", 0x00}, {std::string(4000, 'z'), 0x01}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.size());
        zarnMsg msg = textWithSession(row.text);
        const Bytes frame = frameOf(msg);
        const Bytes header = headerContent(frame);
        // Fixed fields, then the marker (61) before the flags (63).
        ASSERT_GE(header.size(), 8u);
        EXPECT_EQ(header[6], 0x3D);
        EXPECT_EQ(header[7], row.marker);
        if (row.marker == 1) {
            EXPECT_LT(frame.size(), 1000u);
        }
        zarnMsg back = nullptr;
        ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&back, frame.data()));
        EXPECT_EQ(qen::toMsg(back)->compressed, row.marker == 1);
        const char* text = nullptr;
        ASSERT_ZARN_OK(zarnTextMsg_GetText(back, &text));
        EXPECT_EQ(std::string(text), row.text);
        zarnMsg_Destroy(back);
        zarnMsg_Destroy(msg);
    }
}

// A new wire body held in a stream made by _zarnStream_create, not _zarnStream_createParser, is
// refused with ZARN_ILLEGAL_STATE.
TEST_F(WireTest, NewWireBodyNeedsParserStream) {
    qen::Stream* s = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_create(&s, 8));
    auto* buffer = static_cast<zarn_ubyte*>(std::malloc(4));
    EXPECT_EQ(qen::_zarnMsg_setNewWireBody(qen::toMsg(msg_), s, buffer, 4), ZARN_ILLEGAL_STATE);
    qen::_zarnStream_destroy(s);
}

// Reads everything a reader can reach; statuses do not matter, only that nothing is read out of
// bounds or leaked (the sanitizers watch).
void readEverything(zarnMsg msg) {
    zarnMsgEnum names = nullptr;
    if (zarnMsg_GetPropertyNames(msg, &names) == ZARN_OK) {
        const char* name = nullptr;
        while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK) {
            zarnMsgField field;
            const char* text = nullptr;
            zarnMsg_GetProperty(msg, name, &field);
            zarnMsg_GetStringProperty(msg, name, &text);
        }
        zarnMsgEnum_Destroy(names);
    }
    zarnDestination dest = 0;
    // Statuses are ignored and dest is simply overwritten; only the lookups themselves matter.
    zarnMsg_GetDestination(msg, &dest);
    zarnMsg_GetReplyTo(msg, &dest);
    // The body is lifted directly and the map names are then walked. On a message without a map
    // body the loop only runs if GetMapNames succeeds.
    qen::_zarnMsg_liftBody(qen::toMsg(msg));
    zarnMsgEnum fields = nullptr;
    if (zarnMapMsg_GetMapNames(msg, &fields) == ZARN_OK) {
        const char* name = nullptr;
        while (zarnMsgEnum_GetNextName(fields, &name) == ZARN_OK) {
            zarnMsgField field;
            zarnMapMsg_GetField(msg, name, &field);
        }
        zarnMsgEnum_Destroy(fields);
    }
    const void* bytes = nullptr;
    zarn_int size = 0;
    zarnMsg_GetAsBytes(msg, &bytes, &size);
}

// Builds a map message with every property type, a topic, several header fields and two map
// fields, so damage can land in the header, property or body section.
Bytes richFrame() {
    zarnMapMsg map = nullptr;
    EXPECT_ZARN_OK(zarnMapMsg_Create(&map));
    setEveryType(map);
    setTopic(map, "a.bc.d");
    zarnMsg_SetMessageID(map, "ID:1");
    zarnMsg_SetType(map, "t");
    zarnMsg_SetTimestamp(map, 5);
    zarnMapMsg_SetInt(map, "f", 1);
    zarnMapMsg_SetString(map, "g", "text");
    const Bytes frame = frameOf(map);
    zarnMsg_Destroy(map);
    return frame;
}

TEST_F(WireTest, DamagedFramesAreReadSafely) {
    const Bytes frame = richFrame();
    // The length word at offsets 0 to 3 is left intact. Each later byte takes six boundary values
    // in turn, and only frames the reader accepts are read further.
    for (size_t pos = 4; pos < frame.size(); ++pos) {
        for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xF0, 0xFF}) {
            Bytes damaged = frame;
            damaged[pos] = value;
            zarnMsg msg = nullptr;
            if (zarnMsg_CreateFromBytes(&msg, damaged.data()) == ZARN_OK) {
                readEverything(msg);
                zarnMsg_Destroy(msg);
            }
        }
    }
}

TEST_F(WireTest, TruncatedFramesAreReadSafely) {
    const Bytes frame = richFrame();
    // Cuts start at 9 bytes. The length word is rewritten to the cut length, so the reader works
    // from the shorter size rather than the original one.
    for (size_t len = 9; len < frame.size(); ++len) {
        // A heap block of exactly the claimed length, so that any read past it is caught.
        auto cut = std::make_unique<std::uint8_t[]>(len);
        std::memcpy(cut.get(), frame.data(), len);
        qen::writeBE32(cut.get(), static_cast<std::uint32_t>(len));
        zarnMsg msg = nullptr;
        if (zarnMsg_CreateFromBytes(&msg, cut.get()) == ZARN_OK) {
            readEverything(msg);
            zarnMsg_Destroy(msg);
        }
    }
}

}  // namespace
