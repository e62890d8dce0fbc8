// Message properties: the conversion matrix with its error text, name and argument checks, the
// public field view, enumeration, and writability of received properties.
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "msg.hpp"
#include "msgtest_support.hpp"

namespace {

using qen::Msg;
using qen::MsgPOF;

// Puts an internal record on the message (for the kinds the public setters cannot make).
void putRecord(zarnMsg msg, zarn_byte type, const std::function<void(MsgPOF*)>& fill) {
    // The record is always named "p", the name every reader in this file looks up; ZARN_TRUE has
    // the record copy that name.
    MsgPOF* pof = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsgPOF_createEx(&pof, "p", type, ZARN_TRUE));
    // The value is filled in before the record goes on the message, so the message only ever holds
    // a complete record.
    fill(pof);
    // Setting replaces any earlier "p" on the message, which lets FieldView reuse one message for
    // every row.
    ASSERT_ZARN_OK(qen::_zarnMsg_setProperty(qen::toMsg(msg), pof));
}

// The order must match kTargetNames, kTargetTypeNames and each Held::expect array, since all of
// them are indexed by Target; kTargetCount sizes those arrays.
enum Target { kBoolean, kByte, kShort, kInt, kLong, kFloat, kDouble, kString, kTargetCount };
// Used to build test names such as "ShortAsByte".
const char* const kTargetNames[] = {"Boolean", "Byte", "Short", "Int", "Long", "Float", "Double", "String"};
// Lower-case type names as the conversion-failure text spells them, e.g. "to byte value".
const char* const kTargetTypeNames[] = {"boolean", "byte", "short", "int", "long", "float", "double", "string"};

template <class T>
std::string show(T v) {
    // Default stream formatting, so a float 1.5 shows as "1.5", while the library's own string
    // form of the same float is "1.500000".
    std::ostringstream out;
    out << v;
    return out.str();
}

// Reads property "p" through the getter of `target`; the value as text.
zarn_status readAs(zarnMsg msg, Target target, std::string* text) {
    // The getter's status is returned as is; the text is filled even on failure, from the value's
    // unchanged starting value.
    zarn_status s = ZARN_OK;
    switch (target) {
        case kBoolean: {
            zarn_bool v = ZARN_FALSE;
            // Booleans and bytes are widened to int before show, so the text is a number such as
            // "1" or "-5" rather than a raw character.
            s = zarnMsg_GetBooleanProperty(msg, "p", &v);
            *text = show(static_cast<int>(v));
            break;
        }
        case kByte: {
            zarn_byte v = 0;
            s = zarnMsg_GetByteProperty(msg, "p", &v);
            *text = show(static_cast<int>(v));
            break;
        }
        case kShort: {
            zarn_short v = 0;
            s = zarnMsg_GetShortProperty(msg, "p", &v);
            *text = show(v);
            break;
        }
        case kInt: {
            zarn_int v = 0;
            s = zarnMsg_GetIntProperty(msg, "p", &v);
            *text = show(v);
            break;
        }
        case kLong: {
            zarn_long v = 0;
            s = zarnMsg_GetLongProperty(msg, "p", &v);
            *text = show(v);
            break;
        }
        case kFloat: {
            zarn_float v = 0;
            s = zarnMsg_GetFloatProperty(msg, "p", &v);
            *text = show(v);
            break;
        }
        case kDouble: {
            zarn_double v = 0;
            s = zarnMsg_GetDoubleProperty(msg, "p", &v);
            *text = show(v);
            break;
        }
        default: {
            // The "unset" start tells a getter that left the pointer alone from one that wrote
            // null; null is shown as "<null>".
            const char* v = "unset";
            s = zarnMsg_GetStringProperty(msg, "p", &v);
            *text = v != nullptr ? v : "<null>";
            break;
        }
    }
    return s;
}

// One held kind: a label for test names, its name as the error text gives it, how it is put on the
// message, and the expected text for each Target.
struct Held {
    const char* name;      // for the test name
    const char* typeName;  // as the error text names it
    std::function<void(zarnMsg)> set;
    // Expected text per target; nullptr = ZARN_CONVERSION_FAILED.
    const char* expect[kTargetCount];
};

const std::vector<Held>& heldKinds() {
    // Built once on first call and shared by allConversions, the test body and the name generator.
    // Read across a row: a boolean reads as "1" or as "TRUE" and nothing numeric; a byte of -5
    // widens to short, int and long but not to float or double; a short of 300 does not narrow to
    // byte; the string "12" reads as every number and as boolean false; a null reads only as
    // string; a bytes value converts to nothing at all.
    static const std::vector<Held> kinds = {
        {"Boolean", "boolean", [](zarnMsg m) { zarnMsg_SetBooleanProperty(m, "p", ZARN_TRUE); },
         {"1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "TRUE"}},
        {"Byte", "byte", [](zarnMsg m) { zarnMsg_SetByteProperty(m, "p", -5); },
         {nullptr, "-5", "-5", "-5", "-5", nullptr, nullptr, "-5"}},
        {"WideChar", "unknown",
         [](zarnMsg m) { putRecord(m, qen::kPofWchar, [](MsgPOF* p) { p->data.wcharValue = 'A'; }); },
         {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "A"}},
        {"Short", "short", [](zarnMsg m) { zarnMsg_SetShortProperty(m, "p", 300); },
         {nullptr, nullptr, "300", "300", "300", nullptr, nullptr, "300"}},
        {"Int", "int", [](zarnMsg m) { zarnMsg_SetIntProperty(m, "p", 70000); },
         {nullptr, nullptr, nullptr, "70000", "70000", nullptr, nullptr, "70000"}},
        {"Long", "long", [](zarnMsg m) { zarnMsg_SetLongProperty(m, "p", 5000000000LL); },
         {nullptr, nullptr, nullptr, nullptr, "5000000000", nullptr, nullptr, "5000000000"}},
        {"Float", "float", [](zarnMsg m) { zarnMsg_SetFloatProperty(m, "p", 1.5f); },
         {nullptr, nullptr, nullptr, nullptr, nullptr, "1.5", "1.5", "1.500000"}},
        {"Double", "double", [](zarnMsg m) { zarnMsg_SetDoubleProperty(m, "p", 2.25); },
         {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "2.25", "2.250000"}},
        {"String", "string", [](zarnMsg m) { zarnMsg_SetStringProperty(m, "p", "12"); },
         {"0", "12", "12", "12", "12", "12", "12", "12"}},
        {"Null", "unknown", [](zarnMsg m) { zarnMsg_SetStringProperty(m, "p", nullptr); },
         {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "<null>"}},
        {"Bytes", "unknown",
         [](zarnMsg m) { qen::_zarnMsg_setBytesProperty(qen::toMsg(m), "p", "xyz", 3, ZARN_TRUE); },
         {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
    };
    return kinds;
}

struct ConversionRow {
    // Index into heldKinds().
    size_t held;
    Target target;
};

// The full cross product of held kinds and targets: 11 kinds times 8 targets gives 88 rows.
std::vector<ConversionRow> allConversions() {
    std::vector<ConversionRow> rows;
    for (size_t h = 0; h < heldKinds().size(); ++h) {
        for (int t = 0; t < kTargetCount; ++t) rows.push_back({h, static_cast<Target>(t)});
    }
    return rows;
}

// Built on ErrorContextFixture so that lastError() can read the failure text of a refused
// conversion.
class PropsConversionTest : public ErrorContextFixture, public ::testing::WithParamInterface<ConversionRow> {};

TEST_P(PropsConversionTest, FollowsMatrix) {
    const Held& held = heldKinds()[GetParam().held];
    const Target target = GetParam().target;
    zarnMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnMsg_Create(&msg));
    // Every row starts from a fresh message, so the held value is its only property.
    held.set(msg);
    std::string text;
    const zarn_status s = readAs(msg, target, &text);
    // A null entry means the read must fail and the error text must name both types.
    const char* expected = held.expect[target];
    if (expected != nullptr) {
        EXPECT_EQ(s, ZARN_OK);
        EXPECT_EQ(text, expected);
    } else {
        EXPECT_EQ(s, ZARN_CONVERSION_FAILED);
        // Worked example: a held short read as byte gives "Invalid conversion, Name='p'. Can not
        // convert short to byte value"; kinds without a name of their own are called "unknown".
        EXPECT_EQ(lastError(), std::string("Invalid conversion, Name='p'. Can not convert ") + held.typeName +
                                   " to " + kTargetTypeNames[target] + " value");
    }
    zarnMsg_Destroy(msg);
}

INSTANTIATE_TEST_SUITE_P(Matrix, PropsConversionTest, ::testing::ValuesIn(allConversions()),
                         [](const ::testing::TestParamInfo<ConversionRow>& info) {
                             // Names such as "ShortAsByte" contain only letters, as generated test
                             // names must.
                             return std::string(heldKinds()[info.param.held].name) + "As" +
                                    kTargetNames[info.param.target];
                         });

class PropsTest : public ErrorContextFixture {
protected:
    // The base SetUp runs first so the error context exists before any library call; TearDown
    // undoes the two steps in reverse order.
    void SetUp() override {
        ErrorContextFixture::SetUp();
        ASSERT_ZARN_OK(zarnMsg_Create(&msg_));
    }
    void TearDown() override {
        zarnMsg_Destroy(msg_);
        ErrorContextFixture::TearDown();
    }
    zarnMsg msg_ = nullptr;
};

TEST_F(PropsTest, StringParsing) {
    struct Row {
        const char* text;
        Target target;
        const char* expected;
    };
    // Worked rows: "300" as byte keeps the low 8 bits, 300 - 256 = 44; "-7x" reads the leading
    // "-7"; "abc" gives 0 without failing; only "TRUE", "true", "ZARN_TRUE" and "zarn_true" read
    // as true, so "True" and "1" give false; "2.5e1" as float is 25.
    const Row rows[] = {
        {"12", kDouble, "12"},     {"abc", kInt, "0"},        {"300", kByte, "44"},  // cut to 8 bits
        {"-7x", kLong, "-7"},      {"TRUE", kBoolean, "1"},   {"true", kBoolean, "1"},
        {"ZARN_TRUE", kBoolean, "1"}, {"zarn_true", kBoolean, "1"}, {"True", kBoolean, "0"},
        {"1", kBoolean, "0"},      {"2.5e1", kFloat, "25"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Each row sets the same property again, replacing the previous row's text.
        ASSERT_ZARN_OK(zarnMsg_SetStringProperty(msg_, "p", row.text));
        std::string text;
        ASSERT_ZARN_OK(readAs(msg_, row.target, &text));
        EXPECT_EQ(text, row.expected);
    }
}

TEST_F(PropsTest, NumberTextIsMadeOnce) {
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(msg_, "p", 42));
    const char* first = nullptr;
    const char* second = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetStringProperty(msg_, "p", &first));
    ASSERT_ZARN_OK(zarnMsg_GetStringProperty(msg_, "p", &second));
    EXPECT_STREQ(first, "42");
    // The string form of a number is kept on the record after the first read, so both reads return
    // the same pointer, not only equal text.
    EXPECT_EQ(first, second);
}

TEST_F(PropsTest, MissingPropertyLeavesContextEmpty) {
    zarn_int v = 17;
    // A missing property gives ZARN_NOT_FOUND and leaves the output untouched, and it records no
    // error text and no chain.
    EXPECT_EQ(zarnMsg_GetIntProperty(msg_, "nope", &v), ZARN_NOT_FOUND);
    EXPECT_EQ(v, 17);
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(chain(), "");
    zarnMsgField field;
    EXPECT_EQ(zarnMsg_GetProperty(msg_, "nope", &field), ZARN_NOT_FOUND);
    zarn_bool exists = ZARN_TRUE;
    ASSERT_ZARN_OK(zarnMsg_PropertyExists(msg_, "nope", &exists));
    EXPECT_EQ(exists, ZARN_FALSE);
}

TEST_F(PropsTest, NamesMustBeGiven) {
    // A null and an empty name are refused in the same way by the setters and the getter.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(name == nullptr ? "null" : "empty");
        EXPECT_EQ(zarnMsg_SetIntProperty(msg_, name, 1), ZARN_INVALID_ARG);
        EXPECT_EQ(lastError(), "Name can not be null or an empty string");
        // The chain lists the checking helper first, then the public entry point, each name ending
        // in a newline.
        EXPECT_EQ(chain(), "_checkParams\nzarnMsg_SetIntProperty\n");
        zarn_int v = 0;
        EXPECT_EQ(zarnMsg_GetIntProperty(msg_, name, &v), ZARN_INVALID_ARG);
        EXPECT_EQ(lastError(), "Name can not be null or an empty string");
        EXPECT_EQ(zarnMsg_SetStringProperty(msg_, name, "x"), ZARN_INVALID_ARG);
    }
    zarn_int v = 0;
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(msg_, "p", 1));
    // A null output pointer is refused even though "p" exists; the read that follows shows the
    // property was left as it was.
    EXPECT_EQ(zarnMsg_GetIntProperty(msg_, "p", nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(lastError(), "The 'value' parameter is a memory address location and cannot be NULL");
    ASSERT_ZARN_OK(zarnMsg_GetIntProperty(msg_, "p", &v));
    EXPECT_EQ(v, 1);
}

TEST_F(PropsTest, LaterSetReplacesValue) {
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(msg_, "p", "first"));
    // Setting a different type under the same name replaces the string value instead of adding a
    // second "p".
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(msg_, "p", 2));
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(msg_, "q", 3));
    zarn_int v = 0;
    ASSERT_ZARN_OK(zarnMsg_GetIntProperty(msg_, "p", &v));
    EXPECT_EQ(v, 2);
    zarnMsgEnum names = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetPropertyNames(msg_, &names));
    std::multiset<std::string> seen;
    const char* name = nullptr;
    while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK) seen.insert(name);
    EXPECT_EQ(seen, (std::multiset<std::string>{"p", "q"}));
    // Once the names run out, further calls keep giving ZARN_NOT_FOUND, and a null output pointer
    // gives ZARN_INVALID_ARG.
    EXPECT_EQ(zarnMsgEnum_GetNextName(names, &name), ZARN_NOT_FOUND);
    EXPECT_EQ(zarnMsgEnum_GetNextName(names, nullptr), ZARN_INVALID_ARG);
    ASSERT_ZARN_OK(zarnMsgEnum_Destroy(names));
}

// A walked name fetched by its own pointer is found without a lookup: the record found must be
// the live property of that name, also after the walk's last record was replaced, cleared or
// when the pointer came from a walk over a map body's fields of the same names.
TEST_F(PropsTest, FetchByWalkedNameFindsTheLiveProperty) {
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(msg_, "p", 1));
    zarnMsgEnum names = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetPropertyNames(msg_, &names));
    const char* name = nullptr;
    ASSERT_ZARN_OK(zarnMsgEnum_GetNextName(names, &name));
    zarn_int v = 0;
    // name points at the record's own name, the shortcut case the comment above describes.
    ASSERT_ZARN_OK(zarnMsg_GetIntProperty(msg_, name, &v));
    EXPECT_EQ(v, 1);
    // The record the walk handed out goes; its name with it.
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(msg_, "p", 2));
    ASSERT_ZARN_OK(zarnMsg_GetIntProperty(msg_, "p", &v));
    EXPECT_EQ(v, 2);
    ASSERT_ZARN_OK(zarnMsg_ClearProperties(msg_));
    EXPECT_EQ(zarnMsg_GetIntProperty(msg_, "p", &v), ZARN_NOT_FOUND);
    ASSERT_ZARN_OK(zarnMsgEnum_Destroy(names));

    zarnMapMsg map = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&map));
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(map, "k", "property"));
    ASSERT_ZARN_OK(zarnMapMsg_SetString(map, "k", "field"));
    zarnMsgEnum fields = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_GetMapNames(map, &fields));
    // This name comes from the map body's fields; the property lookup must still give the property
    // "k", not the field of the same name.
    ASSERT_ZARN_OK(zarnMsgEnum_GetNextName(fields, &name));
    const char* text = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetStringProperty(map, name, &text));
    EXPECT_STREQ(text, "property");
    ASSERT_ZARN_OK(zarnMsgEnum_Destroy(fields));
    zarnMsg_Destroy(map);
}

TEST_F(PropsTest, EnumerationOverNoPropertiesEndsAtOnce) {
    zarnMsgEnum names = nullptr;
    ASSERT_ZARN_OK(zarnMsg_GetPropertyNames(msg_, &names));
    const char* name = nullptr;
    EXPECT_EQ(zarnMsgEnum_GetNextName(names, &name), ZARN_NOT_FOUND);
    ASSERT_ZARN_OK(zarnMsgEnum_Destroy(names));
    // Null pointers are refused both when asking for the names and when destroying the
    // enumeration.
    EXPECT_EQ(zarnMsg_GetPropertyNames(msg_, nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(zarnMsgEnum_Destroy(nullptr), ZARN_INVALID_ARG);
}

TEST_F(PropsTest, FieldView) {
    struct Row {
        const char* name;
        std::function<void(zarnMsg)> set;
        int type;
        zarn_int size;
        zarn_int count;
    };
    static const zarn_int kInts[] = {1, 2, 3, 4};
    // size is the byte size of the value: "abc" counts its terminator as 4, a boolean reports 4, a
    // wide character 2, a null 0, and bytes their length; only the int array has a count above
    // one.
    const Row rows[] = {
        {"boolean", [](zarnMsg m) { zarnMsg_SetBooleanProperty(m, "p", ZARN_TRUE); }, ZARN_BOOL, 4, 1},
        {"byte", [](zarnMsg m) { zarnMsg_SetByteProperty(m, "p", 1); }, ZARN_BYTE, 1, 1},
        {"short", [](zarnMsg m) { zarnMsg_SetShortProperty(m, "p", 1); }, ZARN_SHORT, 2, 1},
        {"int", [](zarnMsg m) { zarnMsg_SetIntProperty(m, "p", 1); }, ZARN_INT, 4, 1},
        {"long", [](zarnMsg m) { zarnMsg_SetLongProperty(m, "p", 1); }, ZARN_LONG, 8, 1},
        {"float", [](zarnMsg m) { zarnMsg_SetFloatProperty(m, "p", 1); }, ZARN_FLOAT, 4, 1},
        {"double", [](zarnMsg m) { zarnMsg_SetDoubleProperty(m, "p", 1); }, ZARN_DOUBLE, 8, 1},
        {"string", [](zarnMsg m) { zarnMsg_SetStringProperty(m, "p", "abc"); }, ZARN_UTF8, 4, 1},
        {"null", [](zarnMsg m) { zarnMsg_SetStringProperty(m, "p", nullptr); }, ZARN_NULL, 0, 1},
        {"bytes", [](zarnMsg m) { qen::_zarnMsg_setBytesProperty(qen::toMsg(m), "p", "xyz", 3, ZARN_FALSE); },
         ZARN_BYTES, 3, 1},
        {"wchar",
         [](zarnMsg m) { putRecord(m, qen::kPofWchar, [](MsgPOF* p) { p->data.wcharValue = 'A'; }); },
         ZARN_WCHAR, 2, 1},
        {"intArray",
         [](zarnMsg m) {
             putRecord(m, qen::kPofIntArray, [](MsgPOF* p) {
                 // dataIsReferenced marks the array as caller memory, so the static kInts is not
                 // freed with the record; the const_cast only fits the pointer to the field's
                 // type.
                 p->data.arrayValue = const_cast<zarn_int*>(kInts);
                 p->dataSize = 4;
                 p->dataIsReferenced = true;
             });
         },
         ZARN_INT_ARRAY, 4, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.set(msg_);
        zarnMsgField field;
        // Filling the view with a non-zero byte pattern first makes any field the getter fails to
        // write show as a wrong value rather than a lucky zero.
        std::memset(&field, 0x5A, sizeof field);
        ASSERT_ZARN_OK(zarnMsg_GetProperty(msg_, "p", &field));
        EXPECT_EQ(field.type, row.type);
        EXPECT_EQ(field.size, row.size);
        EXPECT_EQ(field.count, row.count);
    }
    zarnMsgField field;
    ASSERT_ZARN_OK(zarnMsg_GetProperty(msg_, "p", &field));
    // After the loop "p" holds the int-array row, and the view hands out the referenced array
    // itself, not a copy.
    EXPECT_EQ(field.data.arrayValue, kInts);
    putRecord(msg_, qen::kPofVarLong, [](MsgPOF* p) { p->data.longValue = 1; });
    // A VarLong record has no public field view, so the getter refuses it with ZARN_INVALID_FIELD.
    EXPECT_EQ(zarnMsg_GetProperty(msg_, "p", &field), ZARN_INVALID_FIELD);
}

TEST_F(PropsTest, ReferencedBytesAreNotCopied) {
    static const char kData[] = "abc";
    // ZARN_FALSE keeps a reference to the caller's bytes instead of a copy; kData is static, so it
    // outlives the message.
    ASSERT_ZARN_OK(qen::_zarnMsg_setBytesProperty(qen::toMsg(msg_), "p", kData, 3, ZARN_FALSE));
    const void* value = nullptr;
    zarn_int size = 0;
    ASSERT_ZARN_OK(qen::_zarnMsg_getBytesProperty(qen::toMsg(msg_), "p", &value, &size));
    EXPECT_EQ(value, kData);
    EXPECT_EQ(size, 3);
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(msg_, "p", 1));
    // Bytes can only be read from a bytes property; an int under the same name gives
    // ZARN_CONVERSION_FAILED.
    EXPECT_EQ(qen::_zarnMsg_getBytesProperty(qen::toMsg(msg_), "p", &value, &size), ZARN_CONVERSION_FAILED);
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(msg_, "p", nullptr));
    // A null property reads as bytes with a null pointer and a size of 0.
    ASSERT_ZARN_OK(qen::_zarnMsg_getBytesProperty(qen::toMsg(msg_), "p", &value, &size));
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(size, 0);
}

TEST_F(PropsTest, ConvertStringRoutine) {
    zarn_int i = 0;
    ASSERT_ZARN_OK(qen::_zarn_ConvertString("77", qen::kPofInt, &i));
    EXPECT_EQ(i, 77);
    zarn_bool b = ZARN_FALSE;
    ASSERT_ZARN_OK(qen::_zarn_ConvertString("zarn_true", qen::kPofBoolean, &b));
    EXPECT_EQ(b, ZARN_TRUE);
    zarn_wchar c = 0;
    // A wide character and a null are not targets the string conversion can produce, so both are
    // refused.
    EXPECT_EQ(qen::_zarn_ConvertString("A", qen::kPofWchar, &c), ZARN_CONVERSION_FAILED);
    EXPECT_EQ(qen::_zarn_ConvertString("A", qen::kPofNull, &c), ZARN_CONVERSION_FAILED);
}

TEST_F(PropsTest, ReceivedPropertiesAreReadOnlyUntilCleared) {
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(msg_, "p", 1));
    const Bytes frame = frameOf(msg_);
    zarnMsg received = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&received, frame.data()));
    // Properties read from a frame cannot be added to; clearing them makes the map writable but
    // drops the received "p".
    EXPECT_EQ(zarnMsg_SetIntProperty(received, "q", 2), ZARN_MSG_NOT_WRITEABLE);
    EXPECT_EQ(lastError(), "Message not writable");
    ASSERT_ZARN_OK(zarnMsg_ClearProperties(received));
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(received, "q", 2));
    zarn_bool exists = ZARN_TRUE;
    ASSERT_ZARN_OK(zarnMsg_PropertyExists(received, "p", &exists));
    EXPECT_EQ(exists, ZARN_FALSE);
    zarnMsg_Destroy(received);

    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&received, frame.data()));
    // MakeWriteable instead keeps the received properties, so "p" still reads 1 after "q" is
    // added.
    ASSERT_ZARN_OK(zarnMsg_MakeWriteable(received));
    ASSERT_ZARN_OK(zarnMsg_SetIntProperty(received, "q", 2));
    zarn_int v = 0;
    ASSERT_ZARN_OK(zarnMsg_GetIntProperty(received, "p", &v));
    EXPECT_EQ(v, 1);
    zarnMsg_Destroy(received);
}

}  // namespace
