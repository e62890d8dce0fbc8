// Map messages: body bytes, round trips (plain, compressed, nested), malformed bodies and the
// accessors' checks.
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bodyframes.hpp"
#include "mem.hpp"

using namespace bodytest;

namespace {

// Fixture giving each test a fresh empty map in map_. SetUp runs the base fixture first and
// TearDown runs it last, so the error context brackets the map's whole life. If Create fails, the
// ASSERT ends SetUp with map_ still nullptr, and TearDown's check then skips the destroy.
class MapMsgTest : public ErrorContextFixture {
protected:
    void SetUp() override {
        ErrorContextFixture::SetUp();
        ASSERT_ZARN_OK(zarnMapMsg_Create(&map_));
    }
    void TearDown() override {
        if (map_ != nullptr) zarnMsg_Destroy(map_);
        ErrorContextFixture::TearDown();
    }
    zarnMapMsg map_ = nullptr;
};

TEST_F(MapMsgTest, OneIntFieldHasGoldenBody) {
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(map_, "a", 1));
    uint32_t length = 0;
    Bytes content;
    // bodySection reports the declared body length and the body bytes, and returns false when the
    // frame carries no body section. Here the length field (8) has to match the size of the golden
    // content exactly.
    ASSERT_TRUE(bodySection(frameOf(map_), &length, &content));
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(content, (Bytes{0x02, 0x61, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01}));
}

// An empty map writes no body section at all. A received copy of it must still read as a valid,
// empty map, not as an error.
TEST_F(MapMsgTest, EmptyMapSendsNoBodyAndReadsBackEmpty) {
    uint32_t length = 0;
    Bytes content;
    EXPECT_FALSE(bodySection(frameOf(map_), &length, &content));
    MsgGuard got(received(map_));
    zarnMsgEnum names = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_GetMapNames(got.msg, &names));
    const char* name = nullptr;
    // ZARN_NOT_FOUND on the first call means the enumerator holds no names. The same status ends
    // the loop in mapNames.
    EXPECT_EQ(zarnMsgEnum_GetNextName(names, &name), ZARN_NOT_FOUND);
    zarnMsgEnum_Destroy(names);
    // exists starts as ZARN_TRUE, so the expectation below proves that ItemExists writes
    // ZARN_FALSE rather than leaving the value alone.
    zarn_bool exists = ZARN_TRUE;
    ASSERT_ZARN_OK(zarnMapMsg_ItemExists(got.msg, "a", &exists));
    EXPECT_EQ(exists, ZARN_FALSE);
}

// Sets one field through each typed setter, so checkAllTypes can compare every type after a trip.
// Several values do not fit a narrower type: 70000 needs more than a short, -5000000000 more than
// 32 bits, 0x263A more than one byte. A failing ASSERT here only returns from this helper, and the
// calling test then goes on.
void fillAllTypes(zarnMapMsg m) {
    static const uint8_t raw[3] = {1, 2, 3};
    static const zarn_int ints[4] = {1, -2, 3, -4};
    ASSERT_ZARN_OK(zarnMapMsg_SetBoolean(m, "bool", ZARN_TRUE));
    ASSERT_ZARN_OK(zarnMapMsg_SetByte(m, "byte", -5));
    ASSERT_ZARN_OK(zarnMapMsg_SetShort(m, "short", -300));
    ASSERT_ZARN_OK(zarnMapMsg_SetChar(m, "char", 0x263A));
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(m, "int", 70000));
    ASSERT_ZARN_OK(zarnMapMsg_SetLong(m, "long", -5000000000LL));
    ASSERT_ZARN_OK(zarnMapMsg_SetFloat(m, "float", 1.5f));
    ASSERT_ZARN_OK(zarnMapMsg_SetDouble(m, "double", -2.25));
    ASSERT_ZARN_OK(zarnMapMsg_SetString(m, "string", "hello"));
    // A null string is stored as a field in its own right. checkAllTypes reads it back as nullptr,
    // not as a missing field.
    ASSERT_ZARN_OK(zarnMapMsg_SetString(m, "nullstr", nullptr));
    ASSERT_ZARN_OK(zarnMapMsg_SetBytes(m, "bytes", raw, 3));
    ASSERT_ZARN_OK(zarnMapMsg_SetIntArray(m, "ints", ints, 4));
    // A null array is accepted only with count 0; the NullArrayWithCount row below covers count 3.
    // It still reads back with its array type and count 0.
    ASSERT_ZARN_OK(zarnMapMsg_SetLongArray(m, "nolongs", nullptr, 0));
}

void checkAllTypes(zarnMapMsg m) {
    zarn_bool b = ZARN_FALSE;
    EXPECT_ZARN_OK(zarnMapMsg_GetBoolean(m, "bool", &b));
    EXPECT_EQ(b, ZARN_TRUE);
    zarn_byte by = 0;
    EXPECT_ZARN_OK(zarnMapMsg_GetByte(m, "byte", &by));
    EXPECT_EQ(by, -5);
    zarn_short sh = 0;
    EXPECT_ZARN_OK(zarnMapMsg_GetShort(m, "short", &sh));
    EXPECT_EQ(sh, -300);
    zarn_wchar ch = 0;
    EXPECT_ZARN_OK(zarnMapMsg_GetChar(m, "char", &ch));
    EXPECT_EQ(ch, 0x263A);
    zarn_int i = 0;
    EXPECT_ZARN_OK(zarnMapMsg_GetInt(m, "int", &i));
    EXPECT_EQ(i, 70000);
    zarn_long l = 0;
    EXPECT_ZARN_OK(zarnMapMsg_GetLong(m, "long", &l));
    EXPECT_EQ(l, -5000000000LL);
    zarn_float f = 0;
    EXPECT_ZARN_OK(zarnMapMsg_GetFloat(m, "float", &f));
    EXPECT_EQ(f, 1.5f);
    zarn_double d = 0;
    EXPECT_ZARN_OK(zarnMapMsg_GetDouble(m, "double", &d));
    EXPECT_EQ(d, -2.25);
    const char* s = nullptr;
    EXPECT_ZARN_OK(zarnMapMsg_GetString(m, "string", &s));
    EXPECT_STREQ(s, "hello");
    // s is preset to non-null, so the nullptr check proves the getter wrote a null for the stored
    // null string.
    s = "x";
    EXPECT_ZARN_OK(zarnMapMsg_GetString(m, "nullstr", &s));
    EXPECT_EQ(s, nullptr);
    void* bytes = nullptr;
    zarn_uint size = 0;
    EXPECT_ZARN_OK(zarnMapMsg_GetBytes(m, "bytes", &bytes, &size));
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(bytes, "\x01\x02\x03", 3), 0);
    // GetField reports the stored type and count and a data union. Array contents are read through
    // arrayValue, cast to the element type.
    zarnMsgField field{};
    EXPECT_ZARN_OK(zarnMapMsg_GetField(m, "ints", &field));
    EXPECT_EQ(field.type, ZARN_INT_ARRAY);
    // ASSERT rather than EXPECT, so a short array stops the test before element [1] is read.
    ASSERT_EQ(field.count, 4);
    EXPECT_EQ(static_cast<const zarn_int*>(field.data.arrayValue)[1], -2);
    EXPECT_ZARN_OK(zarnMapMsg_GetField(m, "nolongs", &field));
    EXPECT_EQ(field.type, ZARN_LONG_ARRAY);
    EXPECT_EQ(field.count, 0);
}

TEST_F(MapMsgTest, EveryFieldTypeSurvivesTheWire) {
    fillAllTypes(map_);
    MsgGuard got(received(map_));
    checkAllTypes(got.msg);
}

// The 2000-character run of one letter makes compression worthwhile. writtenBody is asked to
// compress and reports through compressed whether it did. A body shorter than the string alone
// proves it shrank. The compressed bytes are then framed again with a declared length equal to
// their size and read back as a received message.
TEST_F(MapMsgTest, CompressedBodyReadsBack) {
    fillAllTypes(map_);
    const std::string big(2000, 'z');
    ASSERT_ZARN_OK(zarnMapMsg_SetString(map_, "big", big.c_str()));
    bool compressed = false;
    const Bytes content = writtenBody(map_, true, &compressed);
    ASSERT_TRUE(compressed);
    EXPECT_LT(content.size(), big.size());
    MsgGuard got(fromFrame(frameWithBody(5, content, static_cast<uint32_t>(content.size()), true, true)));
    checkAllTypes(got.msg);
    const char* s = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_GetString(got.msg, "big", &s));
    EXPECT_EQ(s, big);
}

// The field names in the map's iteration order (the order it writes them in).
std::vector<std::string> mapNames(zarnMapMsg m) {
    std::vector<std::string> out;
    zarnMsgEnum names = nullptr;
    EXPECT_ZARN_OK(zarnMapMsg_GetMapNames(m, &names));
    // If GetMapNames fails, the EXPECT records the failure and an empty list comes back instead of
    // a walk over a null enumerator.
    if (names == nullptr) return out;
    const char* name = nullptr;
    while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK) out.emplace_back(name);
    zarnMsgEnum_Destroy(names);
    return out;
}

// Forty generated names plus "a" and "b" give 42 distinct fields. Each name is built from i%7,
// then i%3 copies of 'x', then i, so i=10 gives "f3x10". wireOrder is the sender's iteration
// order. A local map filled in that order must match the received map both in name order and in
// written bytes. A second trip must then keep all 42 ints.
TEST_F(MapMsgTest, ReceivedMapWritesTheBodyOfAMapFilledInWireOrder) {
    // Enough fields to share slots and to grow the map, sender's and receiver's alike.
    std::map<std::string, zarn_int> values;
    for (int i = 0; i < 40; ++i) {
        // Appended, not "f" + ...: GCC 12 reports a false -Wrestrict in that operator+ at -O3.
        std::string name = "f";
        name.append(std::to_string(i % 7)).append(static_cast<size_t>(i % 3), 'x').append(std::to_string(i));
        // values keeps name → value, so the local map below can be refilled in wire order and
        // every field checked at the end.
        values[name] = i;
        ASSERT_ZARN_OK(zarnMapMsg_SetInt(map_, name.c_str(), i));
    }
    values["a"] = 1;
    values["b"] = 2;
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(map_, "a", 1));
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(map_, "b", 2));
    const std::vector<std::string> wireOrder = mapNames(map_);
    MsgGuard got(received(map_));
    // The received body is filled pair by pair in wire order, as a map the caller fills so.
    zarnMapMsg local = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&local));
    MsgGuard localGuard(local);
    for (const std::string& name : wireOrder) {
        ASSERT_ZARN_OK(zarnMapMsg_SetInt(local, name.c_str(), values[name]));
    }
    EXPECT_EQ(mapNames(got.msg), mapNames(local));
    // Both bodies are written with compression off, so the comparison covers only field order and
    // encoding.
    EXPECT_EQ(writtenBody(got.msg, false), writtenBody(local, false));
    // Written again, it carries every field with its type and value.
    MsgGuard again(received(got.msg));
    EXPECT_EQ(mapNames(again.msg).size(), values.size());
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        zarnMsgField field{};
        EXPECT_ZARN_OK(zarnMapMsg_GetField(again.msg, name.c_str(), &field));
        EXPECT_EQ(field.type, ZARN_INT);
        EXPECT_EQ(field.data.intValue, value);
    }
}

// A one-int body is written as the same 8 golden bytes even when compression is requested.
// compressed starts as true to show that writtenBody sets it to false.
TEST_F(MapMsgTest, SmallBodyStaysPlainWhenCompressionDoesNotPay) {
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(map_, "a", 1));
    bool compressed = true;
    EXPECT_EQ(writtenBody(map_, true, &compressed),
              (Bytes{0x02, 0x61, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_FALSE(compressed);
}

// A nested map and a nested stream must both read back with their contents. The ownership flag
// differs between the two setters (ZARN_FALSE, then ZARN_TRUE).
TEST_F(MapMsgTest, NestedMapAndStreamReadBack) {
    zarnMapMsg sub = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&sub));
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(sub, "x", 7));
    ASSERT_ZARN_OK(zarnMapMsg_SetString(sub, "s", "inner"));
    ASSERT_ZARN_OK(zarnMapMsg_SetMapMsg(map_, "sub", sub, ZARN_FALSE));
    zarnStreamMsg st = nullptr;
    ASSERT_ZARN_OK(zarnStreamMsg_Create(&st));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteString(st, "e"));
    ASSERT_ZARN_OK(zarnMapMsg_SetStreamMsg(map_, "st", st, ZARN_TRUE));
    // The map keeps its own reference: the caller's may go first.
    ASSERT_ZARN_OK(zarnMsg_Destroy(sub));

    MsgGuard got(received(map_));
    zarnMapMsg inner = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_GetMapMsg(got.msg, "sub", &inner));
    zarn_int x = 0;
    ASSERT_ZARN_OK(zarnMapMsg_GetInt(inner, "x", &x));
    EXPECT_EQ(x, 7);
    const char* s = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_GetString(inner, "s", &s));
    EXPECT_STREQ(s, "inner");
    zarnStreamMsg innerStream = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_GetStreamMsg(got.msg, "st", &innerStream));
    ASSERT_ZARN_OK(zarnStreamMsg_ReadString(innerStream, &s));
    EXPECT_STREQ(s, "e");
    // A field that holds a stream asked for as a map fails with ZARN_CONVERSION_FAILED; it is not
    // reported as missing.
    EXPECT_EQ(zarnMapMsg_GetMapMsg(got.msg, "st", &inner), ZARN_CONVERSION_FAILED);
}

// Bugs caught: nested bodies parsed from copies of the rest of the body, so that a frame's parse
// costs its size times its depth (a hostile server's cheap way to exhaust memory).
TEST_F(MapMsgTest, DeeplyNestedBodyIsParsedWithoutACopyPerLevel) {
    // Builds 24 nested maps under map_, with a 1 MiB string in the innermost one. The loop adds 23
    // wrappers around the first map, and map_ holds the outermost. Reaching the string therefore
    // takes 24 GetMapMsg calls.
    constexpr int kDepth = 24;
    const std::string big(1 << 20, 'x');
    zarnMapMsg inner = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&inner));
    ASSERT_ZARN_OK(zarnMapMsg_SetString(inner, "big", big.c_str()));
    for (int level = 1; level < kDepth; ++level) {
        zarnMapMsg outer = nullptr;
        ASSERT_ZARN_OK(zarnMapMsg_Create(&outer));
        ASSERT_ZARN_OK(zarnMapMsg_SetMapMsg(outer, "m", inner, ZARN_TRUE));
        inner = outer;
    }
    ASSERT_ZARN_OK(zarnMapMsg_SetMapMsg(map_, "m", inner, ZARN_TRUE));
    const Bytes frame = frameOf(map_);
    // The frame is larger than the string, so each level of the nested body spans about 1 MiB. A
    // copy per level would then be large enough to show up in the tally.
    ASSERT_GT(frame.size(), big.size());

    // Every large allocation while the frame is read and walked down to the string.
    static std::atomic<size_t> largeBytes{0};
    largeBytes = 0;
    // Adds up the size of every allocation of 64 KiB or more made from here until the hook is
    // cleared. The hook returns false on every call.
    qen::memSetFaultHook([](size_t size) {
        if (size >= 64 * 1024) largeBytes += size;
        return false;
    });
    MsgGuard got(fromFrame(frame));
    zarnMapMsg level = got.msg;
    for (int i = 0; i < kDepth && level != nullptr; ++i) {
        SCOPED_TRACE(i);
        zarnMapMsg next = nullptr;
        ASSERT_ZARN_OK(zarnMapMsg_GetMapMsg(level, "m", &next));
        level = next;
    }
    const char* text = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_GetString(level, "big", &text));
    qen::memSetFaultHook(nullptr);
    EXPECT_EQ(std::strlen(text), big.size());
    // If each of the 24 levels copied the rest of the body, the tally would come to about 24 times
    // the 1 MiB frame. The bound of three frame sizes leaves room only for a few whole-frame
    // buffers. The string itself is one of them.
    EXPECT_LE(largeBytes.load(), 3 * frame.size());
}

// One malformed-body case: the name becomes the test-name suffix, plus the body bytes, the length
// the frame declares (which may differ from the byte count), and the status expected from
// GetInt("a").
struct MalformedRow {
    const char* name;
    Bytes content;
    uint32_t declared;
    zarn_status status;
};

class MapMsgMalformedTest : public ErrorContextFixture,
                            public ::testing::WithParamInterface<MalformedRow> {};

// fromFrame must produce a message even for a broken body. The failure shows up only when a field
// is read. The second GetInt must fail the same way, so one failed parse does not leave a
// half-read map behind. For the ZARN_OK rows the single pair must read back as 1.
TEST_P(MapMsgMalformedTest, FailsOnFirstFieldAccessAndAgainAfter) {
    const MalformedRow& row = GetParam();
    MsgGuard msg(fromFrame(frameWithBody(5, row.content, row.declared)));
    ASSERT_NE(msg.msg, nullptr);
    zarn_int a = 0;
    EXPECT_EQ(zarnMapMsg_GetInt(msg.msg, "a", &a), row.status);
    if (row.status == ZARN_OK) {
        EXPECT_EQ(a, 1);
        return;
    }
    EXPECT_EQ(lastError(), "Corrupted zarnMapMsg body");
    EXPECT_EQ(zarnMapMsg_GetInt(msg.msg, "a", &a), row.status);
}

// The same 8 bytes as the golden one-int body in OneIntFieldHasGoldenBody.
const Bytes kIntA = {0x02, 0x61, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01};

// Takes b by value, so kIntA stays unchanged while each row gets its own extended copy.
Bytes withTail(Bytes b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
}

// Cases where the declared length equals the content, cuts the last pair short, exceeds the frame
// (cut back to the frame, so it still parses), or leaves one trailing byte, plus three short
// bodies whose content alone is broken. Each row's name becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MapMsgMalformedTest,
    ::testing::Values(MalformedRow{"PairsEndExactlyAtLength", kIntA, 8, ZARN_OK},
                      MalformedRow{"LastPairEndsBeyondLength", Bytes(kIntA.begin(), kIntA.end() - 1),
                                   7, ZARN_EXCEPTION},
                      // The frame's reader cuts a length that passes the frame to what remains.
                      MalformedRow{"LengthBeyondFrameIsCutToFrame", kIntA, 100, ZARN_OK},
                      MalformedRow{"TrailingByteStartsBrokenPair", withTail(kIntA, {0x00}), 9,
                                   ZARN_EXCEPTION},
                      MalformedRow{"NullFieldName", {0xF0, 0x05, 0, 0, 0, 1}, 6, ZARN_EXCEPTION},
                      MalformedRow{"UnknownValueType", {0x02, 0x61, 0x00, 0x30}, 4, ZARN_EXCEPTION},
                      MalformedRow{"NameWithoutZero", {0x02, 0x61, 0x62, 0x00}, 4, ZARN_EXCEPTION}),
    [](const ::testing::TestParamInfo<MalformedRow>& info) { return info.param.name; });

// A text message handle is accepted by the map getter's signature. The getter checks the message's
// kind and answers ZARN_INVALID_MSG with its own text.
TEST_F(MapMsgTest, GetBytesOnTextMessageIsIncorrectType) {
    zarnTextMsg text = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_Create(&text));
    MsgGuard guard(text);
    void* bytes = nullptr;
    zarn_uint size = 0;
    EXPECT_EQ(zarnMapMsg_GetBytes(text, "message_bytes", &bytes, &size), ZARN_INVALID_MSG);
    EXPECT_EQ(lastError(), "Incorrect message type");
}

// A received map refuses setters with ZARN_MSG_NOT_WRITEABLE and adds nothing. ClearBody drops the
// received fields ("a" is gone afterwards) and allows new ones.
TEST_F(MapMsgTest, ReceivedMapIsReadOnlyUntilCleared) {
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(map_, "a", 1));
    MsgGuard got(received(map_));
    EXPECT_EQ(zarnMapMsg_SetInt(got.msg, "b", 2), ZARN_MSG_NOT_WRITEABLE);
    zarn_bool exists = ZARN_TRUE;
    ASSERT_ZARN_OK(zarnMapMsg_ItemExists(got.msg, "b", &exists));
    EXPECT_EQ(exists, ZARN_FALSE);
    ASSERT_ZARN_OK(zarnMsg_ClearBody(got.msg));
    EXPECT_ZARN_OK(zarnMapMsg_SetInt(got.msg, "b", 2));
    ASSERT_ZARN_OK(zarnMapMsg_ItemExists(got.msg, "a", &exists));
    EXPECT_EQ(exists, ZARN_FALSE);
}

// MakeWriteable, unlike ClearBody, keeps the received fields. They can be replaced and new ones
// added, and a second trip carries the added field.
TEST_F(MapMsgTest, MadeWriteableKeepsReceivedFieldsReadable) {
    ASSERT_ZARN_OK(zarnMapMsg_SetString(map_, "s", "kept"));
    MsgGuard got(received(map_));
    ASSERT_ZARN_OK(zarnMsg_MakeWriteable(got.msg));
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(got.msg, "n", 3));
    ASSERT_ZARN_OK(zarnMapMsg_SetString(got.msg, "s", "replaced"));
    ASSERT_ZARN_OK(zarnMapMsg_SetString(got.msg, "s2", "more"));
    const char* s = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_GetString(got.msg, "s", &s));
    EXPECT_STREQ(s, "replaced");
    MsgGuard again(received(got.msg));
    ASSERT_ZARN_OK(zarnMapMsg_GetString(again.msg, "s2", &s));
    EXPECT_STREQ(s, "more");
}

// Each nesting setter checks the nested message's kind and gives its own error text. After both
// refusals, no "m" field exists. Nesting a map inside itself is also refused with
// ZARN_INVALID_ARG.
TEST_F(MapMsgTest, NestedTextMessageIsRefused) {
    zarnTextMsg text = nullptr;
    ASSERT_ZARN_OK(zarnTextMsg_Create(&text));
    MsgGuard guard(text);
    EXPECT_EQ(zarnMapMsg_SetMapMsg(map_, "m", text, ZARN_FALSE), ZARN_INVALID_ARG);
    EXPECT_EQ(lastError(), "The nested message is not a zarnMapMsg");
    EXPECT_EQ(zarnMapMsg_SetStreamMsg(map_, "m", text, ZARN_FALSE), ZARN_INVALID_ARG);
    EXPECT_EQ(lastError(), "The nested message is not a zarnStreamMsg");
    zarn_bool exists = ZARN_TRUE;
    ASSERT_ZARN_OK(zarnMapMsg_ItemExists(map_, "m", &exists));
    EXPECT_EQ(exists, ZARN_FALSE);
    EXPECT_EQ(zarnMapMsg_SetMapMsg(map_, "self", map_, ZARN_FALSE), ZARN_INVALID_ARG);
}

// One argument-check case: a setter wrapped as a plain function pointer (the captureless lambdas
// below convert to it), with its expected status and error text.
struct SetterRow {
    const char* name;
    zarn_status (*set)(zarnMapMsg);
    zarn_status status;
    const char* text;
};

class MapMsgSetterTest : public ErrorContextFixture, public ::testing::WithParamInterface<SetterRow> {};

// Every row's setter must fail and still leave the fresh map with no names.
TEST_P(MapMsgSetterTest, RefusesBadArgumentsAndAddsNothing) {
    zarnMapMsg m = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&m));
    MsgGuard guard(m);
    EXPECT_EQ(GetParam().set(m), GetParam().status);
    EXPECT_EQ(lastError(), GetParam().text);
    zarnMsgEnum names = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_GetMapNames(m, &names));
    const char* name = nullptr;
    EXPECT_EQ(zarnMsgEnum_GetNextName(names, &name), ZARN_NOT_FOUND);
    zarnMsgEnum_Destroy(names);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, MapMsgSetterTest,
    ::testing::Values(
        SetterRow{"NullName", [](zarnMapMsg m) { return zarnMapMsg_SetInt(m, nullptr, 1); },
                  ZARN_INVALID_ARG, "Name can not be null or an empty string"},
        SetterRow{"EmptyName", [](zarnMapMsg m) { return zarnMapMsg_SetString(m, "", "v"); },
                  ZARN_INVALID_ARG, "Name can not be null or an empty string"},
        SetterRow{"NullArrayWithCount",
                  [](zarnMapMsg m) { return zarnMapMsg_SetIntArray(m, "a", nullptr, 3); },
                  ZARN_INVALID_ARG, "For a NULL array, the 'count' parameter must be equal to zero"},
        SetterRow{"NegativeCount",
                  [](zarnMapMsg m) {
                      static const zarn_short v[1] = {1};
                      return zarnMapMsg_SetShortArray(m, "a", v, -1);
                  },
                  ZARN_INVALID_ARG, "For an array, the 'count' parameter must be a positive value"}),
    [](const ::testing::TestParamInfo<SetterRow>& info) { return info.param.name; });

// A missing field returns ZARN_NOT_FOUND, leaves the out value at 5 and sets no error text. A null
// out pointer or a null name is refused with ZARN_INVALID_ARG instead.
TEST_F(MapMsgTest, MissingFieldIsNotFoundWithoutText) {
    zarn_int v = 5;
    EXPECT_EQ(zarnMapMsg_GetInt(map_, "nope", &v), ZARN_NOT_FOUND);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(zarnMapMsg_GetInt(map_, "nope", nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(zarnMapMsg_GetInt(map_, nullptr, &v), ZARN_INVALID_ARG);
}

// int to short is refused with a text naming the field. short to int widens, so 12 reads back as
// 12. int to string gives the decimal text "70000". int to bytes is refused. A null size pointer
// is an argument error, not a conversion error.
TEST_F(MapMsgTest, ConversionFollowsPropertyRules) {
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(map_, "i", 70000));
    ASSERT_ZARN_OK(zarnMapMsg_SetShort(map_, "s", 12));
    zarn_short sh = 0;
    EXPECT_EQ(zarnMapMsg_GetShort(map_, "i", &sh), ZARN_CONVERSION_FAILED);
    EXPECT_EQ(lastError(), "Invalid conversion, Name='i'. Can not convert int to short value");
    zarn_int i = 0;
    EXPECT_ZARN_OK(zarnMapMsg_GetInt(map_, "s", &i));
    EXPECT_EQ(i, 12);
    const char* text = nullptr;
    EXPECT_ZARN_OK(zarnMapMsg_GetString(map_, "i", &text));
    EXPECT_STREQ(text, "70000");
    void* bytes = nullptr;
    zarn_uint size = 0;
    EXPECT_EQ(zarnMapMsg_GetBytes(map_, "i", &bytes, &size), ZARN_CONVERSION_FAILED);
    EXPECT_EQ(zarnMapMsg_GetBytes(map_, "i", &bytes, nullptr), ZARN_INVALID_ARG);
}

// Setting an existing name with a different type replaces the field, so the enumerator yields
// exactly one name.
TEST_F(MapMsgTest, LaterSetReplacesField) {
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(map_, "a", 1));
    ASSERT_ZARN_OK(zarnMapMsg_SetString(map_, "a", "two"));
    const char* s = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_GetString(map_, "a", &s));
    EXPECT_STREQ(s, "two");
    zarnMsgEnum names = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_GetMapNames(map_, &names));
    const char* name = nullptr;
    EXPECT_ZARN_OK(zarnMsgEnum_GetNextName(names, &name));
    EXPECT_EQ(zarnMsgEnum_GetNextName(names, &name), ZARN_NOT_FOUND);
    zarnMsgEnum_Destroy(names);
}

// The getter hands back the caller's own pointer for referenced bytes. A zero count reads back as
// nullptr and 0 even though raw is non-null. After a trip only the contents are compared, because
// the received bytes live in the received message.
TEST_F(MapMsgTest, ReferencedBytesPointAtCallerMemory) {
    static const uint8_t raw[4] = {9, 8, 7, 6};
    ASSERT_ZARN_OK(zarnMapMsg_SetReferencedBytes(map_, "r", raw, 4));
    ASSERT_ZARN_OK(zarnMapMsg_SetReferencedBytes(map_, "empty", raw, 0));
    void* bytes = nullptr;
    zarn_uint size = 0;
    ASSERT_ZARN_OK(zarnMapMsg_GetBytes(map_, "r", &bytes, &size));
    EXPECT_EQ(bytes, raw);
    EXPECT_EQ(size, 4u);
    ASSERT_ZARN_OK(zarnMapMsg_GetBytes(map_, "empty", &bytes, &size));
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(size, 0u);
    MsgGuard got(received(map_));
    ASSERT_ZARN_OK(zarnMapMsg_GetBytes(got.msg, "r", &bytes, &size));
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(bytes, raw, 4), 0);
}

}  // namespace
