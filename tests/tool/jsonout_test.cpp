// The JSON line of one event, made in-process from events written to their wire frames and read
// back (as the consumer receives them), parsed back with RapidJSON's reader and checked value by
// value: every property type, exact 64-bit integers, floating values that read back the same,
// byte arrays in Base64, text repaired and escaped, the embedded message of every kind.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "jsonout.hpp"
#include "zarn/zarn.h"
#include "zarn_test.hpp"

namespace {

// The print time handed to the writer: 2021-11-09T11:17:33.456Z.
constexpr zarn_long kNow = 1636456653456LL;

class ToolJsonTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_ZARN_OK(zarn_Open()); }

    void TearDown() override {
        for (zarnMsg m : owned_) zarnMsg_Destroy(m);
    }

    // The event as the consumer receives it: written to its wire frame and read back.
    zarnMsg received(zarnMsg built) {
        const void* bytes = nullptr;
        zarn_int size = 0;
        zarnMsg copy = nullptr;
        EXPECT_ZARN_OK(zarnMsg_GetAsBytes(built, &bytes, &size));
        EXPECT_ZARN_OK(zarnMsg_CreateFromBytes(&copy, bytes));
        zarnMsg_Destroy(built);
        owned_.push_back(copy);
        return copy;
    }

    zarnMsg event(const std::function<void(zarnMsg)>& fill, const char* topic = "$sys.monitor.t") {
        zarnMapMsg msg = nullptr;
        EXPECT_ZARN_OK(zarnMapMsg_Create(&msg));
        if (topic != nullptr) setDestination(msg, ZARN_TOPIC, topic);
        fill(msg);
        return received(msg);
    }

    static void setDestination(zarnMsg msg, zarnDestinationType type, const char* name) {
        zarnDestination dest = 0;
        ASSERT_ZARN_OK(zarnDestination_Create(&dest, type, name));
        ASSERT_ZARN_OK(zarnMsg_SetDestination(msg, dest));
        zarnDestination_Destroy(dest);
    }

    // The line for msg, parsed; also checks what every line must be: one line of printable ASCII.
    rapidjson::Document line(zarnMsg msg) {
        text_ = jsonEventText(msg, kNow);
        for (const char c : text_) {
            EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << "byte " << static_cast<int>(static_cast<unsigned char>(c))
                                                 << " in " << text_;
        }
        rapidjson::Document doc;
        doc.Parse<rapidjson::kParseFullPrecisionFlag>(text_.c_str(), text_.size());
        EXPECT_FALSE(doc.HasParseError()) << text_;
        return doc;
    }

    std::string text_;  // the last line made

  private:
    std::vector<zarnMsg> owned_;
};

const rapidjson::Value& property(const rapidjson::Document& doc, const char* name) {
    static const rapidjson::Value missing;
    if (!doc.IsObject() || !doc.HasMember("properties") || !doc["properties"].HasMember(name)) return missing;
    return doc["properties"][name];
}

// Bugs caught: the time in local time or without milliseconds, the topic or the event's header
// fields missing.
TEST_F(ToolJsonTest, EventMembersComeFirst) {
    zarnMsg msg = event([](zarnMsg m) {
        zarnMsg_SetTimestamp(m, 1000);
        zarnMsg_SetMessageID(m, "ID:E.1");
        zarnMsg_SetStringProperty(m, "server", "s1");
    });
    const rapidjson::Document doc = line(msg);
    ASSERT_TRUE(doc.IsObject()) << text_;
    EXPECT_EQ(text_.rfind(R"({"time":"2021-11-09T11:17:33.456Z","topic":"$sys.monitor.t","timestamp":1000,)", 0), 0u)
        << text_;
    EXPECT_STREQ(doc["messageId"].GetString(), "ID:E.1");
    EXPECT_STREQ(property(doc, "server")["type"].GetString(), "string");
    EXPECT_STREQ(property(doc, "server")["value"].GetString(), "s1");
    EXPECT_FALSE(doc.HasMember("message"));
    EXPECT_FALSE(doc.HasMember("error"));
}

// Bugs caught: a 64-bit value rounded through a double, a type name or a value of the wrong
// type, a float written with its binary tail or read back as another float, a double that does
// not read back exactly.
TEST_F(ToolJsonTest, EveryPropertyTypeKeepsItsExactValue) {
    zarnMsg msg = event([](zarnMsg m) {
        zarnMsg_SetBooleanProperty(m, "b", ZARN_TRUE);
        zarnMsg_SetByteProperty(m, "by", -128);
        zarnMsg_SetShortProperty(m, "sh", -32768);
        zarnMsg_SetIntProperty(m, "i", INT_MIN);
        zarnMsg_SetLongProperty(m, "lmax", LLONG_MAX);
        zarnMsg_SetLongProperty(m, "lmin", LLONG_MIN);
        zarnMsg_SetLongProperty(m, "lodd", 9007199254740993LL);  // 2^53 + 1: no double holds it
        zarnMsg_SetFloatProperty(m, "f", 0.1F);
        zarnMsg_SetFloatProperty(m, "fwhole", 2.0F);
        zarnMsg_SetFloatProperty(m, "fmax", FLT_MAX);
        zarnMsg_SetDoubleProperty(m, "d", 0.1);
        zarnMsg_SetDoubleProperty(m, "dmin", DBL_MIN);
        zarnMsg_SetDoubleProperty(m, "dthird", 1.0 / 3.0);
        zarnMsg_SetStringProperty(m, "s", "text");
    });
    const rapidjson::Document doc = line(msg);
    struct Integer {
        const char* name;
        const char* type;
        long long value;
    };
    for (const Integer& row : {Integer{"by", "byte", -128}, Integer{"sh", "short", -32768}, Integer{"i", "int", INT_MIN},
                               Integer{"lmax", "long", LLONG_MAX}, Integer{"lmin", "long", LLONG_MIN},
                               Integer{"lodd", "long", 9007199254740993LL}}) {
        SCOPED_TRACE(row.name);
        const rapidjson::Value& p = property(doc, row.name);
        ASSERT_TRUE(p.IsObject()) << text_;
        EXPECT_STREQ(p["type"].GetString(), row.type);
        ASSERT_TRUE(p["value"].IsInt64());
        EXPECT_EQ(p["value"].GetInt64(), row.value);
    }
    EXPECT_NE(text_.find(R"("lodd":{"type":"long","value":9007199254740993})"), std::string::npos) << text_;
    EXPECT_NE(text_.find(R"("lmin":{"type":"long","value":-9223372036854775808})"), std::string::npos) << text_;
    EXPECT_TRUE(property(doc, "b")["value"].IsBool());
    EXPECT_TRUE(property(doc, "b")["value"].GetBool());

    // Floats in their shortest form, a whole one with its fraction; each reads back as itself.
    EXPECT_NE(text_.find(R"("f":{"type":"float","value":0.1})"), std::string::npos) << text_;
    EXPECT_NE(text_.find(R"("fwhole":{"type":"float","value":2.0})"), std::string::npos) << text_;
    struct Real {
        const char* name;
        const char* type;
        double value;
        bool single;
    };
    for (const Real& row : {Real{"f", "float", 0.1F, true}, Real{"fwhole", "float", 2.0F, true},
                            Real{"fmax", "float", FLT_MAX, true}, Real{"d", "double", 0.1, false},
                            Real{"dmin", "double", DBL_MIN, false}, Real{"dthird", "double", 1.0 / 3.0, false}}) {
        SCOPED_TRACE(row.name);
        const rapidjson::Value& p = property(doc, row.name);
        ASSERT_TRUE(p.IsObject()) << text_;
        EXPECT_STREQ(p["type"].GetString(), row.type);
        ASSERT_TRUE(p["value"].IsDouble()) << text_;
        if (row.single) {
            EXPECT_EQ(static_cast<float>(p["value"].GetDouble()), static_cast<float>(row.value));
        } else {
            EXPECT_EQ(p["value"].GetDouble(), row.value);
        }
    }
}

// Bugs caught: a non-finite value written as a bare word, which no JSON reader accepts.
TEST_F(ToolJsonTest, NonFiniteValuesAreStrings) {
    zarnMsg msg = event([](zarnMsg m) {
        zarnMsg_SetDoubleProperty(m, "nan", std::numeric_limits<double>::quiet_NaN());
        zarnMsg_SetDoubleProperty(m, "inf", std::numeric_limits<double>::infinity());
        zarnMsg_SetFloatProperty(m, "minf", -std::numeric_limits<float>::infinity());
    });
    const rapidjson::Document doc = line(msg);
    EXPECT_STREQ(property(doc, "nan")["value"].GetString(), "NaN");
    EXPECT_STREQ(property(doc, "inf")["value"].GetString(), "Infinity");
    EXPECT_STREQ(property(doc, "minf")["value"].GetString(), "-Infinity");
    EXPECT_STREQ(property(doc, "minf")["type"].GetString(), "float");
}

struct TextRow {
    const char* name;
    std::string sent;
    std::string read;     // the value a JSON reader gets
    const char* escaped;  // how the line carries it
};

// Bugs caught: a control character written raw (C0, DEL or C1: a terminal showing the output
// obeys them), an invalid byte passed on (the line is then no UTF-8), a quote or backslash that
// ends the string early, non-ASCII text altered.
TEST_F(ToolJsonTest, TextIsRepairedAndEscaped) {
    const std::vector<TextRow> rows = {
        {"PrintableEdges", " !~", " !~", R"(" !~")"},
        {"EscapeSequence", "a\x1b[31mred", "a\x1b[31mred", R"("a\u001B[31mred")"},
        {"QuoteAndBackslash", "say \"hi\" \\o/", "say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
        {"LineEndsAndTab", "a\nb\r\tc", "a\nb\r\tc", R"("a\nb\r\tc")"},
        {"Delete", "rub\x7fout", "rub\x7fout", R"("rub\u007Fout")"},
        {"C1Control", "csi\xc2\x9b" "2J", "csi\xc2\x9b" "2J", R"("csi\u009B2J")"},
        {"NonAscii", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82",
         R"("caf\u00E9 \u20AC \uD83D\uDE42")"},
        {"InvalidBytes", "ab\xff" "c\xc3", "ab\xef\xbf\xbd" "c\xef\xbf\xbd", R"("ab\uFFFDc\uFFFD")"},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.name);
        zarnMsg msg = event([&](zarnMsg m) { zarnMsg_SetStringProperty(m, "v", row.sent.c_str()); });
        const rapidjson::Document doc = line(msg);
        const rapidjson::Value& value = property(doc, "v")["value"];
        ASSERT_TRUE(value.IsString()) << text_;
        EXPECT_EQ(std::string(value.GetString(), value.GetStringLength()), row.read);
        EXPECT_NE(text_.find(std::string(R"("v":{"type":"string","value":)") + row.escaped + "}"), std::string::npos)
            << text_;
    }
}

// Bugs caught: a property name written raw (names come from the server too).
TEST_F(ToolJsonTest, PropertyNamesAreEscapedToo) {
    zarnMsg msg = event([](zarnMsg m) { zarnMsg_SetIntProperty(m, "x\x1b]0;t\x07", 1); });
    const rapidjson::Document doc = line(msg);
    EXPECT_NE(text_.find(R"("x\u001B]0;t\u0007":{"type":"int","value":1})"), std::string::npos) << text_;
    EXPECT_EQ(property(doc, "x\x1b]0;t\x07")["value"].GetInt(), 1);
}

// Bugs caught: an event without a topic written with an invented one, or dropped.
TEST_F(ToolJsonTest, EventWithoutDestinationHasNullTopic) {
    zarnMsg msg = event([](zarnMsg m) { zarnMsg_SetIntProperty(m, "p", 1); }, nullptr);
    const rapidjson::Document doc = line(msg);
    ASSERT_TRUE(doc.HasMember("topic")) << text_;
    EXPECT_TRUE(doc["topic"].IsNull());
    EXPECT_EQ(property(doc, "p")["value"].GetInt(), 1);
}

// Bugs caught: a property section that cannot be read leaving half an object (the line would
// not parse) or an empty "properties" that hides the failure.
TEST_F(ToolJsonTest, UnreadablePropertiesGiveErrorMember) {
    zarnMapMsg built = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&built));
    setDestination(built, ZARN_TOPIC, "$sys.monitor.t");
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(built, "server", "s1"));
    const void* bytes = nullptr;
    zarn_int size = 0;
    ASSERT_ZARN_OK(zarnMsg_GetAsBytes(built, &bytes, &size));
    std::string frame(static_cast<const char*>(bytes), static_cast<size_t>(size));
    zarnMsg_Destroy(built);
    const size_t name = frame.find(std::string("server", 7));
    ASSERT_NE(name, std::string::npos);
    frame[name + 7] = 0x7e;  // an unknown value type: found only when the properties are read
    zarnMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&msg, frame.data()));
    const rapidjson::Document doc = line(msg);
    zarnMsg_Destroy(msg);
    EXPECT_FALSE(doc.HasMember("properties")) << text_;
    ASSERT_TRUE(doc.HasMember("error")) << text_;
    EXPECT_STREQ(doc["error"].GetString(), "unable to get message properties: Exception");
}

// The frame of an application message for "message_bytes".
std::vector<unsigned char> frameOf(zarnMsg msg) {
    const void* bytes = nullptr;
    zarn_int size = 0;
    EXPECT_ZARN_OK(zarnMsg_GetAsBytes(msg, &bytes, &size));
    std::vector<unsigned char> frame(static_cast<const unsigned char*>(bytes),
                                     static_cast<const unsigned char*>(bytes) + size);
    zarnMsg_Destroy(msg);
    return frame;
}

// An application message with every header item set and two properties.
zarnMsg withHeaders(zarnMsg msg) {
    zarnDestination dest = 0;
    EXPECT_ZARN_OK(zarnDestination_Create(&dest, ZARN_QUEUE, "orders"));
    EXPECT_ZARN_OK(zarnMsg_SetDestination(msg, dest));
    zarnDestination_Destroy(dest);
    EXPECT_ZARN_OK(zarnDestination_Create(&dest, ZARN_TOPIC, "replies"));
    EXPECT_ZARN_OK(zarnMsg_SetReplyTo(msg, dest));
    zarnDestination_Destroy(dest);
    EXPECT_ZARN_OK(zarnMsg_SetDeliveryMode(msg, ZARN_NON_PERSISTENT));
    EXPECT_ZARN_OK(zarnMsg_SetPriority(msg, 7));
    EXPECT_ZARN_OK(zarnMsg_SetMessageID(msg, "ID:APP.9"));
    EXPECT_ZARN_OK(zarnMsg_SetCorrelationID(msg, "corr-9"));
    EXPECT_ZARN_OK(zarnMsg_SetType(msg, "order"));
    EXPECT_ZARN_OK(zarnMsg_SetTimestamp(msg, 1636456653000LL));
    EXPECT_ZARN_OK(zarnMsg_SetExpiration(msg, 1636456663000LL));
    EXPECT_ZARN_OK(zarnMsg_SetLongProperty(msg, "orderId", 700000));
    EXPECT_ZARN_OK(zarnMsg_SetStringProperty(msg, "region", "emea"));
    return msg;
}

struct EmbeddedRow {
    const char* name;
    std::function<zarnMsg()> build;
    const char* kind;
    std::string body;  // the "body" member as the line carries it; empty: no body member
};

// Bugs caught per kind: the wrong kind, a body missing or in the wrong form (text for bytes,
// numbers lost in a stream, a nested map or array flattened), header items or properties of the
// application message lost.
TEST_F(ToolJsonTest, EmbeddedMessageOfEveryKind) {
    const std::vector<EmbeddedRow> rows = {
        {"Map",
         [] {
             zarnMapMsg m = nullptr;
             EXPECT_ZARN_OK(zarnMapMsg_Create(&m));
             zarnMapMsg inner = nullptr;
             EXPECT_ZARN_OK(zarnMapMsg_Create(&inner));
             EXPECT_ZARN_OK(zarnMapMsg_SetInt(inner, "depth", 2));
             zarnStreamMsg list = nullptr;
             EXPECT_ZARN_OK(zarnStreamMsg_Create(&list));
             EXPECT_ZARN_OK(zarnStreamMsg_WriteString(list, "one"));
             EXPECT_ZARN_OK(zarnStreamMsg_WriteLong(list, LLONG_MIN));
             const zarn_long lots[] = {100, LLONG_MAX};
             const zarn_short small[] = {-1, 2};
             const zarn_float quarters[] = {0.25F, 0.1F};
             EXPECT_ZARN_OK(zarnMapMsg_SetString(m, "customer", "alice"));
             EXPECT_ZARN_OK(zarnMapMsg_SetChar(m, "grade", 'A'));
             EXPECT_ZARN_OK(zarnMapMsg_SetBytes(m, "token", "\x01\x02\x03\x04", 4));
             EXPECT_ZARN_OK(zarnMapMsg_SetLongArray(m, "lots", lots, 2));
             EXPECT_ZARN_OK(zarnMapMsg_SetShortArray(m, "small", small, 2));
             EXPECT_ZARN_OK(zarnMapMsg_SetFloatArray(m, "quarters", quarters, 2));
             EXPECT_ZARN_OK(zarnMapMsg_SetMapMsg(m, "inner", inner, ZARN_TRUE));
             EXPECT_ZARN_OK(zarnMapMsg_SetStreamMsg(m, "list", list, ZARN_TRUE));
             return withHeaders(m);
         },
         "map",
         ""},
        {"Text",
         [] {
             zarnTextMsg m = nullptr;
             EXPECT_ZARN_OK(zarnTextMsg_Create(&m));
             EXPECT_ZARN_OK(zarnTextMsg_SetText(m, "line 1\nline\x1b 2"));
             return withHeaders(m);
         },
         "text", R"("line 1\nline\u001B 2")"},
        {"Bytes",
         [] {
             zarnBytesMsg m = nullptr;
             EXPECT_ZARN_OK(zarnBytesMsg_Create(&m));
             EXPECT_ZARN_OK(zarnBytesMsg_WriteBytes(m, "\x00\xff\x10", 3));
             return withHeaders(m);
         },
         "bytes", R"("AP8Q")"},
        {"Stream",
         [] {
             zarnStreamMsg m = nullptr;
             EXPECT_ZARN_OK(zarnStreamMsg_Create(&m));
             EXPECT_ZARN_OK(zarnStreamMsg_WriteString(m, "emea"));
             EXPECT_ZARN_OK(zarnStreamMsg_WriteInt(m, -3));
             EXPECT_ZARN_OK(zarnStreamMsg_WriteDouble(m, 101.25));
             EXPECT_ZARN_OK(zarnStreamMsg_WriteBoolean(m, ZARN_TRUE));
             return withHeaders(m);
         },
         "stream",
         R"([{"type":"string","value":"emea"},{"type":"int","value":-3},{"type":"double","value":101.25},)"
         R"({"type":"boolean","value":true}])"},
        {"Object",
         [] {
             zarnObjectMsg m = nullptr;
             EXPECT_ZARN_OK(zarnObjectMsg_Create(&m));
             EXPECT_ZARN_OK(zarnObjectMsg_SetObjectBytes(m, "\xac\xed\x00\x05", 4));
             return withHeaders(m);
         },
         "object", R"("rO0ABQ==")"},
        {"Plain",
         [] {
             zarnMsg m = nullptr;
             EXPECT_ZARN_OK(zarnMsg_Create(&m));
             return withHeaders(m);
         },
         "message", ""},
    };
    const std::string header =
        R"("header":{"destination":{"type":"queue","name":"orders"},"replyTo":{"type":"topic","name":"replies"},)"
        R"("deliveryMode":"non_persistent","priority":7,"messageId":"ID:APP.9","correlationId":"corr-9",)"
        R"("type":"order","timestamp":1636456653000,"expiration":1636456663000,"deliveryTime":0,)"
        R"("redelivered":false})";
    for (const EmbeddedRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<unsigned char> frame = frameOf(row.build());
        zarnMsg msg = event([&](zarnMsg m) {
            zarnMsg_SetStringProperty(m, "server", "s1");
            zarnMapMsg_SetBytes(m, "message_bytes", frame.data(), static_cast<zarn_uint>(frame.size()));
        });
        const rapidjson::Document doc = line(msg);
        ASSERT_TRUE(doc.HasMember("message")) << text_;
        const rapidjson::Value& m = doc["message"];
        EXPECT_STREQ(m["kind"].GetString(), row.kind);
        EXPECT_NE(text_.find(std::string(R"("message":{"kind":")") + row.kind + "\"," + header), std::string::npos)
            << text_;
        ASSERT_TRUE(m.HasMember("properties")) << text_;
        EXPECT_EQ(m["properties"]["orderId"]["value"].GetInt64(), 700000);
        EXPECT_STREQ(m["properties"]["region"]["value"].GetString(), "emea");
        if (std::string(row.kind) == "map") {
            const rapidjson::Value& body = m["body"];
            ASSERT_TRUE(body.IsObject()) << text_;
            EXPECT_STREQ(body["customer"]["value"].GetString(), "alice");
            EXPECT_STREQ(body["grade"]["type"].GetString(), "wchar");
            EXPECT_EQ(body["grade"]["value"].GetInt(), 'A');
            EXPECT_STREQ(body["token"]["value"].GetString(), "AQIDBA==");
            EXPECT_NE(text_.find(R"("lots":{"type":"long_array","value":[100,9223372036854775807]})"), std::string::npos);
            EXPECT_NE(text_.find(R"("small":{"type":"short_array","value":[-1,2]})"), std::string::npos);
            EXPECT_NE(text_.find(R"("quarters":{"type":"float_array","value":[0.25,0.1]})"), std::string::npos);
            EXPECT_NE(text_.find(R"("inner":{"type":"map","value":{"depth":{"type":"int","value":2}}})"),
                      std::string::npos);
            EXPECT_NE(text_.find(R"("list":{"type":"stream","value":[{"type":"string","value":"one"},)"
                                 R"({"type":"long","value":-9223372036854775808}]})"),
                      std::string::npos);
        } else if (row.body.empty()) {
            EXPECT_FALSE(m.HasMember("body")) << text_;
        } else {
            EXPECT_NE(text_.find(R"("body":)" + row.body + "}}"), std::string::npos) << text_;
        }
    }
}

// Bugs caught: a "message_bytes" field whose length word claims more than it holds handed to the
// decoder (a read past the field), or reported as a message.
TEST_F(ToolJsonTest, EmbeddedLengthBeyondFieldIsNotRead) {
    zarnTextMsg text = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_Create(&text));
    std::vector<unsigned char> frame = frameOf(text);
    frame[0] = 0x7f;
    zarnMsg msg = event([&](zarnMsg m) {
        zarnMapMsg_SetBytes(m, "message_bytes", frame.data(), static_cast<zarn_uint>(frame.size()));
    });
    const rapidjson::Document doc = line(msg);
    EXPECT_FALSE(doc.HasMember("message")) << text_;
}

}  // namespace
