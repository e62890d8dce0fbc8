// Tests of the wire stream: golden bytes of typed values, destinations and the frame header,
// round trips of every typed value, truncated and hostile input, growth and copy-on-write,
// compressed blocks and taking bytes as a stream.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "buf.hpp"
#include "dest.hpp"
#include "mem.hpp"
#include "msg.hpp"
#include "msgpof.hpp"
#include "protocol.hpp"
#include "qenstrm.hpp"
#include "zarn/msgbody.h"
#include "zarn_test.hpp"

namespace {

using Bytes = std::vector<zarn_ubyte>;
using qen::MsgPOF;
using qen::Stream;

// Renders bytes as uppercase two-digit hex separated by spaces, so {0x0A, 0xF0} gives "0A F0".
// Failed comparisons then show readable bytes.
std::string hex(const zarn_ubyte* b, size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (!out.empty()) out += ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

struct StreamDeleter {
    // Lets unique_ptr destroy streams with the library's own destroy function.
    void operator()(Stream* s) const { qen::_zarnStream_destroy(s); }
};
using StreamPtr = std::unique_ptr<Stream, StreamDeleter>;

struct PofDeleter {
    // Lets unique_ptr destroy records with the record's extended destroy function.
    void operator()(MsgPOF* p) const { qen::_zarnMsgPOF_destroyEx(p); }
};
using PofPtr = std::unique_ptr<MsgPOF, PofDeleter>;

// A writer with the given starting capacity; small sizes force the stream to grow while writing.
// EXPECT is used because ASSERT cannot appear in a function that returns a value, and a null
// pointer comes back on failure.
StreamPtr newWriter(zarn_int size = 16) {
    Stream* s = nullptr;
    EXPECT_ZARN_OK(qen::_zarnStream_create(&s, size));
    return StreamPtr(s);
}

// The parser borrows the caller's bytes (WritingToParserMakesPrivateCopy and
// ReadFullyBorrowsOrCopies show it pointing into them). The vector must therefore outlive the
// stream and must not be resized meanwhile.
StreamPtr newParser(const Bytes& data) {
    Stream* s = nullptr;
    EXPECT_ZARN_OK(qen::_zarnStream_createParser(&s, data.data(), static_cast<zarn_int>(data.size())));
    return StreamPtr(s);
}

// For literal inputs: the bytes are kept for the rest of the run so that the parser may borrow them.
StreamPtr newParser(Bytes&& data) {
    // A deque never moves existing elements when one is appended, unlike a vector, so the pointers
    // held by earlier parsers stay valid.
    static std::deque<Bytes> kept;
    kept.push_back(std::move(data));
    return newParser(kept.back());
}

// The bytes written so far.
Bytes written(const Stream* s) {
    // The position is the number of bytes written so far, which can be less than the buffer's
    // capacity.
    zarn_ubyte* data = nullptr;
    EXPECT_ZARN_OK(qen::_zarnStream_getBuffer(s, &data));
    return Bytes(data, data + qen::_zarnStream_getPosition(s));
}

// Restores the wire-reference switch after a test that changes it.
class WireRefGuard {
public:
    // Saves the current switch setting and then sets the one the test wants.
    explicit WireRefGuard(zarn_bool on) : saved_(qen::_zarnStream_getWireRefAllowed()) {
        qen::_zarnStream_setWireRefAllowed(on);
    }
    // Restores the saved setting on scope exit, including when an ASSERT returns early, so later
    // tests see the setting they started with.
    ~WireRefGuard() { qen::_zarnStream_setWireRefAllowed(saved_); }

private:
    zarn_bool saved_;
};

// ---- golden typed values ------------------------------------------------------------------------

struct TypedValueRow {
    // The fields of a row: name becomes the case name and type is the record type written. scalar
    // feeds boolean and int records, and text feeds string records. bytes are the golden wire
    // bytes, which also serve as parser input for the read-back.
    const char* name;
    zarn_byte type;
    zarn_long scalar;       // integer payloads
    const char* text;       // string payload
    bool nullBytes;
    Bytes bytes;
};

// Builds an unnamed record of the row's type. The string is copied with the library's duplicator,
// and dataSize counts the terminator, so "ab" gives 3. Bytes and null rows leave the data zero, so
// the bytes row is a null bytes value.
PofPtr makePof(const TypedValueRow& row) {
    MsgPOF* pof = nullptr;
    EXPECT_ZARN_OK(qen::_zarnMsgPOF_createEx(&pof, nullptr, row.type, ZARN_FALSE));
    switch (row.type) {
        case qen::kPofBoolean: pof->data.boolValue = row.scalar ? ZARN_TRUE : ZARN_FALSE; break;
        case qen::kPofInt: pof->data.intValue = static_cast<zarn_int>(row.scalar); break;
        case qen::kPofString:
            pof->data.utf8Value = qen::memStrdup(row.text);
            pof->dataSize = static_cast<zarn_int>(std::strlen(row.text)) + 1;
            break;
        default: break;
    }
    return PofPtr(pof);
}

class StreamTypedValueTest : public ::testing::TestWithParam<TypedValueRow> {};

// Writes the row's record into a 4-byte writer, so 5-byte rows make it grow, and compares the
// bytes. Then it parses the golden bytes and checks the type, the value and that nothing is left
// over.
TEST_P(StreamTypedValueTest, WritesGoldenBytesAndReadsBack) {
    const TypedValueRow& row = GetParam();
    PofPtr pof = makePof(row);
    StreamPtr w = newWriter(4);
    ASSERT_ZARN_OK(qen::_zarnStream_writeObject(w.get(), pof.get()));
    EXPECT_EQ(hex(written(w.get())), hex(row.bytes));

    StreamPtr r = newParser(row.bytes);
    MsgPOF* raw = nullptr;
    // No name, no name flag and no reference counter: only the value is read.
    ASSERT_ZARN_OK(qen::_zarnStream_readObject(r.get(), &raw, nullptr, ZARN_FALSE, nullptr));
    PofPtr back(raw);
    EXPECT_EQ(back->type, row.type);
    EXPECT_EQ(qen::_zarnStream_getRemaining(r.get()), 0);
    switch (row.type) {
        case qen::kPofBoolean: EXPECT_EQ(back->data.boolValue, row.scalar ? ZARN_TRUE : ZARN_FALSE); break;
        case qen::kPofInt: EXPECT_EQ(back->data.intValue, row.scalar); break;
        case qen::kPofString:
            EXPECT_STREQ(back->data.utf8Value, row.text);
            EXPECT_EQ(back->dataSize, static_cast<zarn_int>(std::strlen(row.text)) + 1);
            break;
        // A null bytes value reads back with null data and size 0.
        case qen::kPofBytes:
            EXPECT_EQ(back->data.bytesValue, nullptr);
            EXPECT_EQ(back->dataSize, 0);
            break;
        default: break;
    }
}

// gtest needs the name generator to return a std::string; each row's name becomes its case name.
INSTANTIATE_TEST_SUITE_P(
    Golden, StreamTypedValueTest,
    ::testing::Values(TypedValueRow{"IntOne", qen::kPofInt, 1, nullptr, false, {0x05, 0, 0, 0, 1}},
                      TypedValueRow{"StringAb", qen::kPofString, 0, "ab", false,
                                    {0x09, 0x03, 0x61, 0x62, 0x00}},
                      TypedValueRow{"NullBytes", qen::kPofBytes, 0, nullptr, true, {0x0A, 0xF0}},
                      TypedValueRow{"True", qen::kPofBoolean, 1, nullptr, false, {0x01, 0x01}},
                      TypedValueRow{"Null", qen::kPofNull, 0, nullptr, false, {0x00}}),
    [](const ::testing::TestParamInfo<TypedValueRow>& info) { return std::string(info.param.name); });

// ---- round trips of every typed value --------------------------------------------------------------

// One record of each writable type with a distinctive value.
std::vector<PofPtr> everyTypedValue() {
    // Each record is named "field" and handed to out as soon as it is created, so the vector
    // destroys it even if a later step fails. Covers null, scalars of every width, string, bytes,
    // empty bytes and five array types, ending with an empty array.
    std::vector<PofPtr> out;
    auto add = [&](zarn_byte type) -> MsgPOF* {
        MsgPOF* p = nullptr;
        EXPECT_ZARN_OK(qen::_zarnMsgPOF_createEx(&p, "field", type, ZARN_TRUE));
        out.emplace_back(p);
        return p;
    };
    add(qen::kPofNull);
    add(qen::kPofBoolean)->data.boolValue = ZARN_TRUE;
    add(qen::kPofByte)->data.byteValue = -5;
    add(qen::kPofWchar)->data.wcharValue = 0xBEEF;
    add(qen::kPofShort)->data.shortValue = -12345;
    add(qen::kPofInt)->data.intValue = -123456789;
    add(qen::kPofLong)->data.longValue = -1234567890123456789LL;
    add(qen::kPofFloat)->data.floatValue = 1.5f;
    add(qen::kPofDouble)->data.doubleValue = -2.25e300;
    MsgPOF* str = add(qen::kPofString);
    str->data.utf8Value = qen::memStrdup("hello world");
    // 12 is the length of "hello world" plus its terminator.
    str->dataSize = 12;
    MsgPOF* bytes = add(qen::kPofBytes);
    bytes->data.bytesValue = static_cast<zarn_ubyte*>(qen::memAlloc(3));
    std::memcpy(bytes->data.bytesValue, "\x00\x01\xFF", 3);
    bytes->dataSize = 3;
    // An empty bytes value: a non-null one-byte allocation with size 0, unlike the null bytes
    // value of the golden rows. expectSameValue requires it to read back with non-null data.
    MsgPOF* emptyBytes = add(qen::kPofBytes);
    emptyBytes->data.bytesValue = static_cast<zarn_ubyte*>(qen::memAlloc(1));
    emptyBytes->dataSize = 0;
    // For arrays, dataSize holds the element count, not the byte length: three shorts give
    // dataSize 3 over 6 bytes.
    auto array = [&](zarn_byte type, const void* src, zarn_int count, size_t esize) {
        MsgPOF* p = add(type);
        p->data.arrayValue = qen::memAlloc(count * esize);
        std::memcpy(p->data.arrayValue, src, count * esize);
        p->dataSize = count;
    };
    const zarn_short shorts[] = {1, -2, 32767};
    const zarn_int ints[] = {-1, 0x12345678};
    const zarn_long longs[] = {INT64_MIN, 7};
    const zarn_float floats[] = {0.5f, -3.0f};
    // expectSameValue compares arrays with memcmp, so the -0.0 here must keep its sign bit, which
    // an == comparison would not catch.
    const zarn_double doubles[] = {1e-300, 2.0, -0.0};
    array(qen::kPofShortArray, shorts, 3, 2);
    array(qen::kPofIntArray, ints, 2, 4);
    array(qen::kPofLongArray, longs, 2, 8);
    array(qen::kPofFloatArray, floats, 2, 4);
    array(qen::kPofDoubleArray, doubles, 3, 8);
    add(qen::kPofIntArray);  // empty array: only the length 0
    return out;
}

// Compares a written record with its read-back, by type. Scalars, floats included, compare with ==
// because the round trip must give the same value. Strings compare text and size, bytes compare
// content and require non-null data, and arrays compare count and raw bytes.
void expectSameValue(const MsgPOF* a, const MsgPOF* b) {
    ASSERT_EQ(a->type, b->type);
    switch (a->type) {
        case qen::kPofNull: break;
        case qen::kPofBoolean: EXPECT_EQ(a->data.boolValue, b->data.boolValue); break;
        case qen::kPofByte: EXPECT_EQ(a->data.byteValue, b->data.byteValue); break;
        case qen::kPofWchar: EXPECT_EQ(a->data.wcharValue, b->data.wcharValue); break;
        case qen::kPofShort: EXPECT_EQ(a->data.shortValue, b->data.shortValue); break;
        case qen::kPofInt: EXPECT_EQ(a->data.intValue, b->data.intValue); break;
        case qen::kPofLong: EXPECT_EQ(a->data.longValue, b->data.longValue); break;
        case qen::kPofFloat: EXPECT_EQ(a->data.floatValue, b->data.floatValue); break;
        case qen::kPofDouble: EXPECT_EQ(a->data.doubleValue, b->data.doubleValue); break;
        case qen::kPofString:
            EXPECT_STREQ(a->data.utf8Value, b->data.utf8Value);
            EXPECT_EQ(a->dataSize, b->dataSize);
            break;
        case qen::kPofBytes:
            ASSERT_EQ(a->dataSize, b->dataSize);
            EXPECT_EQ(0, std::memcmp(a->data.bytesValue, b->data.bytesValue, a->dataSize));
            EXPECT_NE(b->data.bytesValue, nullptr);
            break;
        default: {
            // Any type not listed above must be an array with a positive element size, or the
            // check fails here.
            const zarn_int esize = qen::_zarnStream_getArrayElementSize(a->type);
            ASSERT_GT(esize, 0);
            ASSERT_EQ(a->dataSize, b->dataSize);
            // memcmp is skipped for zero elements, where the data may be null.
            if (a->dataSize > 0) {
                EXPECT_EQ(0, std::memcmp(a->data.arrayValue, b->data.arrayValue,
                                         static_cast<size_t>(a->dataSize) * esize));
            }
        }
    }
}

// Writes every type into one small stream (forcing growth), then reads them back, with wire
// references on (values point into the data) and off (heap copies).
TEST(StreamTest, EveryTypedValueRoundTrips) {
    // Runs once with each switch setting. With wire references on, only strings and bytes point
    // into the wire, and wireRefs counts them; with them off, nothing points in and the count
    // stays zero. The 1-byte writer grows repeatedly as the values are written.
    for (zarn_bool refs : {ZARN_TRUE, ZARN_FALSE}) {
        SCOPED_TRACE(refs ? "wire references" : "copies");
        WireRefGuard guard(refs);
        // Fresh records for each pass.
        std::vector<PofPtr> values = everyTypedValue();
        StreamPtr w = newWriter(1);
        for (const PofPtr& v : values) {
            ASSERT_ZARN_OK(qen::_zarnStream_writeObject(w.get(), v.get()));
        }
        const Bytes wire = written(w.get());
        StreamPtr r = newParser(wire);
        zarn_int wireRefs = 0;
        zarn_int expectedRefs = 0;
        for (const PofPtr& v : values) {
            SCOPED_TRACE(static_cast<int>(v->type));
            MsgPOF* raw = nullptr;
            // The same counter is passed on every read, so it totals the values that point into
            // the wire.
            ASSERT_ZARN_OK(qen::_zarnStream_readObject(r.get(), &raw, nullptr, ZARN_FALSE, &wireRefs));
            PofPtr back(raw);
            expectSameValue(v.get(), back.get());
            const bool pointsIntoWire = (back->wireFlags & qen::kPofWireValue) != 0;
            const bool refType = v->type == qen::kPofString || v->type == qen::kPofBytes;
            EXPECT_EQ(pointsIntoWire, refs && refType);
            if (pointsIntoWire) {
                ++expectedRefs;
                const auto* p = static_cast<const zarn_ubyte*>(back->data.arrayValue);
                // <= end lets an empty bytes value point just past the last byte.
                EXPECT_TRUE(p >= wire.data() && p <= wire.data() + wire.size());
            }
        }
        EXPECT_EQ(wireRefs, expectedRefs);
        EXPECT_EQ(qen::_zarnStream_getRemaining(r.get()), 0);

        // Skipping walks the same values.
        StreamPtr skipper = newParser(wire);
        for (size_t i = 0; i < values.size(); ++i) {
            ASSERT_ZARN_OK(qen::_zarnStream_skipObject(skipper.get()));
        }
        EXPECT_EQ(qen::_zarnStream_getRemaining(skipper.get()), 0);
    }
}

// Passing a name with the flag set makes the record keep that very pointer, not a copy. It records
// the length 9 (eight characters and the terminator), marks the name as held in the wire and
// counts it as one reference.
TEST(StreamTest, ReadObjectTakesNameAndMarksWireName) {
    const Bytes wire{0x05, 0, 0, 0, 7};
    StreamPtr r = newParser(wire);
    char name[] = "wirename";
    MsgPOF* raw = nullptr;
    zarn_int refs = 0;
    ASSERT_ZARN_OK(qen::_zarnStream_readObject(r.get(), &raw, name, ZARN_TRUE, &refs));
    PofPtr back(raw);
    EXPECT_EQ(back->name, name);
    EXPECT_EQ(back->nameLen, 9);
    EXPECT_EQ(back->wireFlags, qen::kPofWireName);
    EXPECT_EQ(refs, 1);
}

// ---- failures of typed values -------------------------------------------------------------------

struct BadObjectRow {
    // name for the case name, bytes for the whole input, status for the failure expected.
    const char* name;
    Bytes bytes;
    zarn_status status;
};

class StreamBadObjectTest : public ::testing::TestWithParam<BadObjectRow> {};

// The name handed in stays the caller's after a failure (the heap name is freed by the test:
// a double free or a leak shows under the sanitizers), and nothing is returned.
TEST_P(StreamBadObjectTest, FailsWithStatusAndKeepsCallerName) {
    const BadObjectRow& row = GetParam();
    for (zarn_bool refs : {ZARN_TRUE, ZARN_FALSE}) {
        WireRefGuard guard(refs);
        // An exact-size heap copy, so that any read past the end is caught.
        auto* data = static_cast<zarn_ubyte*>(qen::memAlloc(row.bytes.size()));
        if (!row.bytes.empty()) std::memcpy(data, row.bytes.data(), row.bytes.size());
        Stream* raw = nullptr;
        ASSERT_ZARN_OK(qen::_zarnStream_createParser(&raw, data, static_cast<zarn_int>(row.bytes.size())));
        StreamPtr r(raw);
        // The name is on the heap, so if readObject took or freed it on failure, the memFree below
        // would free it a second time.
        char* name = qen::memStrdup("name");
        // A non-null sentinel that is never dereferenced; the call must reset it to null on
        // failure.
        MsgPOF* pof = reinterpret_cast<MsgPOF*>(0x1);
        // Must stay 0, because a failed read counts no references.
        zarn_int count = 0;
        EXPECT_EQ(qen::_zarnStream_readObject(r.get(), &pof, name, ZARN_FALSE, &count), row.status);
        EXPECT_EQ(pof, nullptr);
        EXPECT_EQ(count, 0);
        qen::memFree(name);
        // The parser is destroyed before its data is freed, since it borrows that data.
        r.reset();
        qen::memFree(data);
    }
}

// Each expected status is ZARN_MSG_EOF or ZARN_EOF for input that ends early, or ZARN_EXCEPTION
// for malformed input. Which of the two short-read statuses applies depends on the reader that
// runs out, as the rows show.
INSTANTIATE_TEST_SUITE_P(
    Hostile, StreamBadObjectTest,
    ::testing::Values(
        BadObjectRow{"Empty", {}, ZARN_MSG_EOF},
        BadObjectRow{"UnknownCode", {19}, ZARN_EXCEPTION},
        BadObjectRow{"NegativeCode", {0x80}, ZARN_EXCEPTION},
        BadObjectRow{"ShortInt", {0x05, 0, 0, 0}, ZARN_MSG_EOF},
        BadObjectRow{"ShortLong", {0x06, 0, 0, 0, 0, 0, 0, 0}, ZARN_MSG_EOF},
        BadObjectRow{"ShortDouble", {0x08, 0}, ZARN_MSG_EOF},
        BadObjectRow{"StringLengthZero", {0x09, 0x00}, ZARN_EXCEPTION},
        BadObjectRow{"StringNoTerminator", {0x09, 0x02, 0x61, 0x62}, ZARN_EXCEPTION},
        BadObjectRow{"StringPastEnd", {0x09, 0x05, 0x61, 0x00}, ZARN_EOF},
        BadObjectRow{"StringHugeLength", {0x09, 0xE4, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}, ZARN_EOF},
        BadObjectRow{"BytesHugeLength", {0x0A, 0xE8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ZARN_EOF},
        BadObjectRow{"BytesNegativeLength", {0x0A, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, ZARN_EXCEPTION},
        BadObjectRow{"BytesBadVarLong", {0x0A, 0xE9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ZARN_EXCEPTION},
        BadObjectRow{"ArrayHugeLength", {0x0E, 0xE4, 0x7F, 0xFF, 0xFF, 0xF8, 0x00}, ZARN_EXCEPTION},
        BadObjectRow{"ArrayNegativeLength", {0x0D, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC}, ZARN_EXCEPTION},
        BadObjectRow{"NestedMapHugeLength", {0x0B, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}, ZARN_EXCEPTION},
        BadObjectRow{"NestedStreamShortLength", {0x12, 0x00, 0x00}, ZARN_MSG_EOF},
        BadObjectRow{"VarLongTruncated", {0x11, 0xC0, 0x00}, ZARN_EOF}),
    [](const ::testing::TestParamInfo<BadObjectRow>& info) { return std::string(info.param.name); });

// Every prefix of a valid sequence of typed values fails cleanly: no crash, no read past the
// end (the parser borrows an exact-size heap copy), only a short-read or malformed-data status.
TEST(StreamTest, TruncatedTypedValuesFailAtEveryLength) {
    // All the values are written into one sequence. Then, for each shorter length, the prefix is
    // parsed value by value until a read fails.
    std::vector<PofPtr> values = everyTypedValue();
    StreamPtr w = newWriter(64);
    for (const PofPtr& v : values) {
        ASSERT_ZARN_OK(qen::_zarnStream_writeObject(w.get(), v.get()));
    }
    const Bytes wire = written(w.get());
    for (zarn_bool refs : {ZARN_TRUE, ZARN_FALSE}) {
        WireRefGuard guard(refs);
        // n stays below the full length, so some value is always incomplete and a read must fail
        // before all of them are read.
        for (size_t n = 0; n < wire.size(); ++n) {
            SCOPED_TRACE(n);
            // An exact-size heap copy; n = 0 allocates nothing usable and gives an empty parser.
            auto* data = static_cast<zarn_ubyte*>(qen::memAlloc(n));
            std::memcpy(data, wire.data(), n);
            Stream* raw = nullptr;
            ASSERT_ZARN_OK(qen::_zarnStream_createParser(&raw, data, static_cast<zarn_int>(n)));
            StreamPtr r(raw);
            zarn_status status = ZARN_OK;
            size_t read = 0;
            while (status == ZARN_OK && read < values.size()) {
                MsgPOF* pof = nullptr;
                status = qen::_zarnStream_readObject(r.get(), &pof, nullptr, ZARN_FALSE, nullptr);
                // The record read in each step is destroyed, including the null left by a failed
                // read.
                qen::_zarnMsgPOF_destroyEx(pof);
                ++read;
            }
            EXPECT_TRUE(status == ZARN_MSG_EOF || status == ZARN_EOF || status == ZARN_EXCEPTION)
                << "status " << status;
            r.reset();
            qen::memFree(data);
        }
    }
}

TEST(StreamTest, WriteObjectRefusesInternalAndUnknownCodesAfterTypeByte) {
    // Codes 17, 19 and -1 are refused with an exception, but the type byte has already been
    // written, so the position has moved by one. A caller that must write nothing has to restore
    // the position itself.
    for (zarn_byte type : {zarn_byte{17}, zarn_byte{19}, zarn_byte{-1}}) {
        SCOPED_TRACE(static_cast<int>(type));
        MsgPOF* raw = nullptr;
        ASSERT_ZARN_OK(qen::_zarnMsgPOF_createEx(&raw, nullptr, type, ZARN_FALSE));
        PofPtr pof(raw);
        StreamPtr w = newWriter(8);
        EXPECT_EQ(qen::_zarnStream_writeObject(w.get(), pof.get()), ZARN_EXCEPTION);
        // -1 shows up as FF, the same byte taken as unsigned.
        EXPECT_EQ(hex(written(w.get())), hex(Bytes{static_cast<zarn_ubyte>(type)}));
    }
}

// The input holds a var-long record whose value 300 is written as the two bytes that
// writeVarLong(300) gives in PrimitivesGoldenBytesAndShortReads. Then comes a second record of the
// same type, which skipObject must pass over, leaving nothing.
TEST(StreamTest, InternalVarLongValueIsReadAndSkipped) {
    const Bytes wire{0x11, 0x81, 0x2C, 0x11, 0xF0};
    StreamPtr r = newParser(wire);
    MsgPOF* raw = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_readObject(r.get(), &raw, nullptr, ZARN_FALSE, nullptr));
    PofPtr pof(raw);
    EXPECT_EQ(pof->type, qen::kPofVarLong);
    EXPECT_EQ(pof->data.longValue, 300);
    ASSERT_ZARN_OK(qen::_zarnStream_skipObject(r.get()));
    EXPECT_EQ(qen::_zarnStream_getRemaining(r.get()), 0);
}

// ---- strings and bytes ----------------------------------------------------------------------------

TEST(StreamTest, CountedStringEdgeCases) {
    // position is where the stream stands after the call; every failure leaves it at 0.
    struct Row {
        const char* name;
        Bytes bytes;
        zarn_status status;
        const char* text;  // expected text on success, null for a null string
        zarn_int position;  // after the call
    };
    // Only the single byte of the minus-one length is consumed, and it reads as a null string. The
    // failing rows consume nothing.
    const Row rows[] = {
        {"LengthZero", {0x00, 0x00}, ZARN_EXCEPTION, nullptr, 0},
        {"LengthMinusOne", {0xF0}, ZARN_OK, nullptr, 1},
        {"NegativeLength", {0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, ZARN_EXCEPTION, nullptr, 0},
        {"Ab", {0x03, 0x61, 0x62, 0x00}, ZARN_OK, "ab", 4},
        {"NoTerminator", {0x03, 0x61, 0x62, 0x63}, ZARN_EXCEPTION, nullptr, 0},
        {"PastEnd", {0x04, 0x61, 0x62, 0x00}, ZARN_EOF, nullptr, 0},
        {"Empty", {}, ZARN_EOF, nullptr, 0},
    };
    for (zarn_bool refs : {ZARN_TRUE, ZARN_FALSE}) {
        WireRefGuard guard(refs);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            StreamPtr r = newParser(row.bytes);
            // A sentinel that a successful call must overwrite.
            char* value = reinterpret_cast<char*>(0x1);
            zarn_bool ref = ZARN_FALSE;
            EXPECT_EQ(qen::_zarnStream_readString(r.get(), &value, ZARN_FALSE, &ref), row.status);
            EXPECT_EQ(qen::_zarnStream_getPosition(r.get()), row.position);
            if (row.status == ZARN_OK) {
                if (row.text == nullptr) {
                    EXPECT_EQ(value, nullptr);
                } else {
                    EXPECT_STREQ(value, row.text);
                    // ref reports whether the text points into the wire, and it must follow the
                    // switch. Only a copy belongs to the test and is freed.
                    EXPECT_EQ(ref, refs);
                    if (!ref) qen::memFree(value);
                }
            }
        }
    }
}

// Writing a null string gives the single byte that CountedStringEdgeCases reads as length minus
// one, and reading that byte gives null again.
TEST(StreamTest, NullStringWritesMinusOneSoItReadsBackAsNull) {
    StreamPtr w = newWriter(4);
    ASSERT_ZARN_OK(qen::_zarnStream_writeString(w.get(), nullptr));
    EXPECT_EQ(hex(written(w.get())), "F0");
    const Bytes wire = written(w.get());
    StreamPtr r = newParser(wire);
    char* value = reinterpret_cast<char*>(0x1);
    ASSERT_ZARN_OK(qen::_zarnStream_readString(r.get(), &value, ZARN_FALSE, nullptr));
    EXPECT_EQ(value, nullptr);
}

// Eleven bytes in all: four for the subject element "bc", five for "xyz" in short UTF form (two
// length bytes and no terminator), and two for the null UTF text, written as a zero length.
TEST(StreamTest, SubjectElementsAndShortUtfText) {
    StreamPtr w = newWriter(4);
    ASSERT_ZARN_OK(qen::_zarnStream_encodeBytes(w.get(), "bc", 2, ZARN_TRUE));
    ASSERT_ZARN_OK(qen::_zarnStream_writeUTF(w.get(), "xyz"));
    ASSERT_ZARN_OK(qen::_zarnStream_writeUTF(w.get(), nullptr));
    EXPECT_EQ(hex(written(w.get())), "04 62 63 00 00 03 78 79 7A 00 00");
    const std::string longName(128, 'n');
    // 128 characters is too long for one subject element, and 65536 for the short UTF form.
    // Neither refused write moves the position, which stays at 11.
    EXPECT_EQ(qen::_zarnStream_encodeBytes(w.get(), longName.c_str(), 128, ZARN_TRUE),
              ZARN_INVALID_DESTINATION);
    const std::string tooLong(65536, 'u');
    EXPECT_EQ(qen::_zarnStream_writeUTF(w.get(), tooLong.c_str()), ZARN_INVALID_SIZE);
    EXPECT_EQ(qen::_zarnStream_getPosition(w.get()), 11);

    const Bytes wire = written(w.get());
    StreamPtr r = newParser(wire);
    char* subject = nullptr;
    // ZARN_TRUE reads the subject element back as a string.
    ASSERT_ZARN_OK(qen::_zarnStream_readString(r.get(), &subject, ZARN_TRUE, nullptr));
    EXPECT_STREQ(subject, "bc");
    const char* utf = nullptr;
    zarn_int size = 0;
    // The UTF text has no terminator in the wire, so it is read together with its size.
    ASSERT_ZARN_OK(qen::_zarnStream_readUTF(r.get(), &utf, &size));
    EXPECT_EQ(std::string(utf, size), "xyz");
    ASSERT_ZARN_OK(qen::_zarnStream_readUTF(r.get(), &utf, &size));
    // The null text reads back as size 0.
    EXPECT_EQ(size, 0);
    // At the end of the data, the reader reports the end of the message.
    EXPECT_EQ(qen::_zarnStream_readUTF(r.get(), &utf, &size), ZARN_MSG_EOF);

    // A subject length byte below 2 is malformed; a UTF length past the end is a short read.
    StreamPtr bad = newParser(Bytes{0x01, 0x00});
    EXPECT_EQ(qen::_zarnStream_readString(bad.get(), &subject, ZARN_TRUE, nullptr), ZARN_EXCEPTION);
    StreamPtr shortUtf = newParser(Bytes{0x00, 0x05, 0x61});
    EXPECT_EQ(qen::_zarnStream_readUTF(shortUtf.get(), &utf, &size), ZARN_EOF);
    // The failed read puts the position back at 0.
    EXPECT_EQ(qen::_zarnStream_getPosition(shortUtf.get()), 0);
}

TEST(StreamTest, SkipBytesPastEndRestoresPosition) {
    // The first two lengths are a zero length and a null length, one byte each, so two skips reach
    // position 2. The third announces 5 bytes where only 2 remain, and it fails without moving.
    StreamPtr r = newParser(Bytes{0x00, 0xF0, 0x05, 0x01, 0x02});
    ASSERT_ZARN_OK(qen::_zarnStream_skipBytes(r.get()));
    ASSERT_ZARN_OK(qen::_zarnStream_skipBytes(r.get()));
    EXPECT_EQ(qen::_zarnStream_getPosition(r.get()), 2);
    EXPECT_EQ(qen::_zarnStream_skipBytes(r.get()), ZARN_EOF);
    EXPECT_EQ(qen::_zarnStream_getPosition(r.get()), 2);
}

// ---- destinations -----------------------------------------------------------------------------------

TEST(StreamTest, TopicGoldenBytesAndBack) {
    // A topic "a.bc" followed by a null destination. The topic takes the 11 bytes that
    // getDestinationWireSize reports, so the null destination is the last byte.
    qen::Destination* topic = nullptr;
    ASSERT_ZARN_OK(qen::_zarnDestination_create(&topic, ZARN_TOPIC, const_cast<char*>("a.bc"), ZARN_TRUE));
    StreamPtr w = newWriter(2);
    ASSERT_ZARN_OK(qen::_zarnStream_writeDestination(w.get(), topic));
    ASSERT_ZARN_OK(qen::_zarnStream_writeDestination(w.get(), nullptr));
    // The topic is released right after writing, so the written bytes cannot depend on it.
    qen::_zarnDestination_release(topic);
    const Bytes wire = written(w.get());
    EXPECT_EQ(hex(wire), "02 00 0A 02 03 61 00 04 62 63 00 00");
    EXPECT_EQ(qen::_zarnStream_getDestinationWireSize("a.bc"), 3 + 3 + 2 + 3);

    StreamPtr r = newParser(wire);
    qen::Destination* back = nullptr;
    // ZARN_FALSE refuses an empty subject (see MalformedDestinations), but a written null
    // destination still reads back as null.
    ASSERT_ZARN_OK(qen::_zarnStream_readDestination(r.get(), &back, ZARN_FALSE));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->type, ZARN_TOPIC);
    EXPECT_STREQ(back->address, "a.bc");
    qen::_zarnDestination_release(back);
    ASSERT_ZARN_OK(qen::_zarnStream_readDestination(r.get(), &back, ZARN_FALSE));
    EXPECT_EQ(back, nullptr);
}

TEST(StreamTest, OverlongDestinationNamesFailAndWriteNothing) {
    // A name with a 128-character element and one whose subject runs to 269 characters (30 parts
    // of 8 plus 29 dots). Both are accepted as destinations but refused when written, leaving only
    // the byte written before.
    const std::string longElement = "a." + std::string(128, 'x');
    std::string longSubject;
    // Appended, not "." + ...: GCC 12 reports a false -Wrestrict in that operator+ at -O3.
    for (int i = 0; i < 30; ++i) longSubject.append(i ? "." : "").append(8, 'q');  // 30 * 10 + 3 > 255
    for (const std::string& name : {longElement, longSubject}) {
        SCOPED_TRACE(name.size());
        qen::Destination* q = nullptr;
        ASSERT_ZARN_OK(qen::_zarnDestination_create(&q, ZARN_QUEUE, const_cast<char*>(name.c_str()), ZARN_TRUE));
        StreamPtr w = newWriter(4);
        // One byte is written first, so the position check of 1 proves the refused write added
        // nothing.
        ASSERT_ZARN_OK(qen::_zarnStream_writeByte(w.get(), 7));
        EXPECT_EQ(qen::_zarnStream_writeDestination(w.get(), q), ZARN_INVALID_DESTINATION);
        EXPECT_EQ(qen::_zarnStream_getPosition(w.get()), 1);
        qen::_zarnDestination_release(q);
    }
    // A subject of exactly 255 bytes is accepted, one of 256 refused.
    // Appended, not + ...: GCC 12 reports a false -Warray-bounds in that operator+ at -O2.
    const std::string fits = std::string(124, 'f').append(".").append(124, 'g');
    StreamPtr w = newWriter(4);
    // 249 characters (124, a dot, 124) take 255 bytes as a subject. One more 'f' makes 256, which
    // is refused, and the position stays put.
    ASSERT_ZARN_OK(qen::_writeKelSubject(w.get(), fits.c_str()));
    EXPECT_EQ(qen::_zarnStream_getPosition(w.get()), 255);
    const std::string over = std::string(125, 'f').append(".").append(124, 'g');
    EXPECT_EQ(qen::_writeKelSubject(w.get(), over.c_str()), ZARN_INVALID_DESTINATION);
    EXPECT_EQ(qen::_zarnStream_getPosition(w.get()), 255);
}

TEST(StreamTest, MalformedDestinationsFail) {
    struct Row {
        const char* name;
        Bytes bytes;
        zarn_bool allowNull;
        zarn_status status;
    };
    // allowNull only decides the empty subject: it is refused with an invalid argument when false,
    // and accepted as a null destination when true. Every failure, and the accepted empty subject,
    // leaves the destination null.
    const Row rows[] = {
        {"BadType", {0x03, 0x00, 0x00}, ZARN_TRUE, ZARN_EXCEPTION},
        {"EmptySubjectRefused", {0x01, 0x00, 0x00}, ZARN_FALSE, ZARN_INVALID_ARG},
        {"EmptySubjectAllowed", {0x01, 0x00, 0x00}, ZARN_TRUE, ZARN_OK},
        {"SubjectPastEnd", {0x02, 0x00, 0x0A, 0x02, 0x03, 0x61}, ZARN_FALSE, ZARN_EOF},
        {"ElementPastSubject", {0x02, 0x00, 0x06, 0x01, 0x09, 0x61, 0x00}, ZARN_FALSE, ZARN_EXCEPTION},
        {"CountTooHigh", {0x02, 0x00, 0x06, 0x05, 0x03, 0x61, 0x00}, ZARN_FALSE, ZARN_EXCEPTION},
        {"ElementWithoutZero", {0x02, 0x00, 0x06, 0x01, 0x03, 0x61, 0x62}, ZARN_FALSE, ZARN_EXCEPTION},
        {"ElementLengthBelowTwo", {0x02, 0x00, 0x05, 0x01, 0x01, 0x00}, ZARN_FALSE, ZARN_EXCEPTION},
        {"TrailingBytesInSubject", {0x02, 0x00, 0x07, 0x01, 0x03, 0x61, 0x00, 0x00}, ZARN_FALSE, ZARN_EXCEPTION},
        {"ShortLength", {0x02, 0x00}, ZARN_FALSE, ZARN_MSG_EOF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StreamPtr r = newParser(row.bytes);
        // A sentinel that every row, failing or not, must see reset to null.
        qen::Destination* d = reinterpret_cast<qen::Destination*>(0x1);
        EXPECT_EQ(qen::_zarnStream_readDestination(r.get(), &d, row.allowNull), row.status);
        EXPECT_EQ(d, nullptr);
    }
}

// Every prefix of a valid destination, compressed block or frame header fails cleanly and
// leaves the position where it was; the parser borrows an exact-size heap copy so that a read
// past the end is caught.
TEST(StreamTest, TruncatedStructuresFailAtEveryLength) {
    // 500 equal bytes, which must compress, as asserted below.
    const Bytes run(500, 0x42);
    StreamPtr w = newWriter(8);
    zarn_bool compressed = ZARN_FALSE;
    ASSERT_ZARN_OK(qen::_zarnStream_writeCompressed(w.get(), run.data(), 500, &compressed));
    ASSERT_TRUE(compressed);
    const Bytes block = written(w.get());
    // The golden topic from TopicGoldenBytesAndBack without the null destination byte, and the
    // golden frame header of a 20-byte frame.
    const Bytes topic{0x02, 0x00, 0x0A, 0x02, 0x03, 0x61, 0x00, 0x04, 0x62, 0x63, 0x00};
    const Bytes header{0x00, 0x00, 0x00, 0x14, 0x99, 0x55, 0xEE, 0xAA};

    struct Row {
        const char* name;
        const Bytes* bytes;
        // Captureless lambdas convert to plain function pointers, so each row carries its own
        // reader. Each reader releases what it read, null included.
        zarn_status (*read)(Stream*);
    };
    const Row rows[] = {
        {"Destination", &topic,
         [](Stream* s) {
             qen::Destination* d = nullptr;
             zarn_status st = qen::_zarnStream_readDestination(s, &d, ZARN_FALSE);
             qen::_zarnDestination_release(d);
             return st;
         }},
        {"CompressedBlock", &block,
         [](Stream* s) {
             zarn_ubyte* out = nullptr;
             zarn_int total = 0;
             zarn_status st = qen::_zarnStream_readCompressedEx(s, &out, &total, ZARN_TRUE);
             qen::memFree(out);
             return st;
         }},
        {"FrameHeader", &header,
         [](Stream* s) {
             zarn_int size = 0;
             return qen::_zarnStream_readKelHeader(s, &size);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // n runs up to the full length inclusive, and only the full input must succeed.
        for (size_t n = 0; n <= row.bytes->size(); ++n) {
            SCOPED_TRACE(n);
            auto* data = static_cast<zarn_ubyte*>(qen::memAlloc(n));
            if (n > 0) std::memcpy(data, row.bytes->data(), n);
            Stream* raw = nullptr;
            ASSERT_ZARN_OK(qen::_zarnStream_createParser(&raw, data, static_cast<zarn_int>(n)));
            StreamPtr r(raw);
            const zarn_status status = row.read(r.get());
            if (n == row.bytes->size()) {
                EXPECT_EQ(status, ZARN_OK);
            } else {
                EXPECT_TRUE(status == ZARN_MSG_EOF || status == ZARN_EOF || status == ZARN_EXCEPTION)
                    << "status " << status;
                EXPECT_EQ(qen::_zarnStream_getPosition(r.get()), 0);
            }
            r.reset();
            qen::memFree(data);
        }
    }
}

// ---- frame header -----------------------------------------------------------------------------------

TEST(StreamTest, FrameHeaderGoldenBytesAndReadBack) {
    StreamPtr w = newWriter(8);
    // Reserves 8 bytes for the header, writes a 12-byte payload, then fills the header in at the
    // start. The size reported is 20, the whole frame including the header, which appears as 14
    // hex in the first four bytes.
    ASSERT_ZARN_OK(qen::_zarnStream_skipWrite(w.get(), 8));
    ASSERT_ZARN_OK(qen::_zarnStream_write(w.get(), "twelve bytes", 12));
    zarn_int size = 0;
    ASSERT_ZARN_OK(qen::_zarnStream_writeKelHeader(w.get(), &size));
    EXPECT_EQ(size, 20);
    const Bytes frame = written(w.get());
    EXPECT_EQ(hex(frame.data(), 8), "00 00 00 14 99 55 EE AA");

    StreamPtr r = newParser(frame);
    zarn_int back = 0;
    ASSERT_ZARN_OK(qen::_zarnStream_readKelHeader(r.get(), &back));
    EXPECT_EQ(back, 20);
    // The reader stops right after the header.
    EXPECT_EQ(qen::_zarnStream_getPosition(r.get()), 8);

    struct Row {
        const char* name;
        Bytes bytes;
        zarn_status status;
    };
    // A wrong last magic byte is malformed, and fewer than 8 bytes is a short read.
    const Row rows[] = {
        {"WrongMagic", {0, 0, 0, 20, 0x99, 0x55, 0xEE, 0xAB}, ZARN_EXCEPTION},
        {"ThreeBytes", {0, 0, 0}, ZARN_MSG_EOF},
        {"SevenBytes", {0, 0, 0, 20, 0x99, 0x55, 0xEE}, ZARN_MSG_EOF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StreamPtr bad = newParser(row.bytes);
        EXPECT_EQ(qen::_zarnStream_readKelHeader(bad.get(), &back), row.status);
    }
}

// ---- growth, copy-on-write, positions ------------------------------------------------------------

TEST(StreamTest, WritingToParserMakesPrivateCopy) {
    // Skips 3 bytes of the borrowed data, then writes 5. The stream takes a private copy first, so
    // the caller's bytes stay unchanged and bytes 9 and 10 keep their values in the copy. The
    // parser flag is cleared and the position ends at 8.
    const Bytes original{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Bytes borrowed = original;
    StreamPtr s = newParser(borrowed);
    ASSERT_EQ(qen::_zarnStream_skip(s.get(), 3), 3);
    ASSERT_ZARN_OK(qen::_zarnStream_write(s.get(), "\xAA\xBB\xCC\xDD\xEE", 5));
    EXPECT_FALSE(s->parser);
    EXPECT_EQ(borrowed, original);
    zarn_ubyte* data = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_getBuffer(s.get(), &data));
    EXPECT_NE(data, borrowed.data());
    EXPECT_EQ(hex(data, 10), "01 02 03 AA BB CC DD EE 09 0A");
    EXPECT_EQ(qen::_zarnStream_getPosition(s.get()), 8);
}

TEST(StreamTest, GrowthKeepsContentPositionAndMark) {
    // From a 1-byte start, writes an int, marks position 4 and writes 200000 bytes in a varied
    // pattern, so content moved wrongly during growth would show. The mark survives the growth:
    // reset returns to 4.
    StreamPtr w = newWriter(1);
    ASSERT_ZARN_OK(qen::_zarnStream_writeInt(w.get(), 0x01020304));
    ASSERT_ZARN_OK(qen::_zarnStream_mark(w.get()));
    Bytes big(200000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<zarn_ubyte>(i * 7);
    ASSERT_ZARN_OK(qen::_zarnStream_write(w.get(), big.data(), static_cast<zarn_int>(big.size())));
    EXPECT_EQ(qen::_zarnStream_getPosition(w.get()), 200004);
    ASSERT_ZARN_OK(qen::_zarnStream_reset(w.get()));
    EXPECT_EQ(qen::_zarnStream_getPosition(w.get()), 4);
    // The position is set to the written end before reading starts. Reading then begins at the
    // start and stops at that end, so the final byte read fails with the end of the message.
    ASSERT_ZARN_OK(qen::_zarnStream_setPosition(w.get(), 200004));
    ASSERT_ZARN_OK(qen::_zarnStream_startReading(w.get()));
    zarn_int first = 0;
    ASSERT_ZARN_OK(qen::_zarnStream_readInt(w.get(), &first));
    EXPECT_EQ(first, 0x01020304);
    const zarn_ubyte* rest = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_readRaw(w.get(), &rest, 200000));
    EXPECT_EQ(0, std::memcmp(rest, big.data(), big.size()));
    zarn_byte b = 0;
    EXPECT_EQ(qen::_zarnStream_readByte(w.get(), &b), ZARN_MSG_EOF);
}

TEST(StreamTest, PrimitivesGoldenBytesAndShortReads) {
    // Golden bytes of each primitive. A boolean of 5 is written as 1, values are big-endian, and
    // the float and double use their IEEE bits. The typed long is the var-long with one more byte
    // in front.
    StreamPtr w = newWriter(2);
    ASSERT_ZARN_OK(qen::_zarnStream_writeBoolean(w.get(), static_cast<zarn_bool>(5)));
    ASSERT_ZARN_OK(qen::_zarnStream_writeByte(w.get(), -2));
    ASSERT_ZARN_OK(qen::_zarnStream_writeChar(w.get(), 0xABCD));
    ASSERT_ZARN_OK(qen::_zarnStream_writeShort(w.get(), -2));
    ASSERT_ZARN_OK(qen::_zarnStream_writeInt(w.get(), 0x01020304));
    ASSERT_ZARN_OK(qen::_zarnStream_writeLong(w.get(), 0x0102030405060708LL));
    ASSERT_ZARN_OK(qen::_zarnStream_writeFloat(w.get(), 1.0f));
    ASSERT_ZARN_OK(qen::_zarnStream_writeDouble(w.get(), -2.0));
    ASSERT_ZARN_OK(qen::_zarnStream_writeVarLong(w.get(), 300));
    ASSERT_ZARN_OK(qen::_zarnStream_writeTypedLong(w.get(), 300));
    const Bytes wire = written(w.get());
    EXPECT_EQ(hex(wire),
              "01 FE AB CD FF FE 01 02 03 04 01 02 03 04 05 06 07 08 3F 80 00 00 "
              "C0 00 00 00 00 00 00 00 81 2C 04 01 2C");

    StreamPtr r = newParser(wire);
    // Each starts unlike the value it must read (GCC 12 also reports them as maybe uninitialised
    // at -O2, not seeing that the asserted reads wrote them).
    zarn_bool bo = ZARN_FALSE;
    zarn_ubyte ub = 0;
    zarn_wchar ch = 0;
    zarn_short sh = 0;
    zarn_int in = 0;
    zarn_long lo = 0;
    zarn_float fl = 0.0f;
    zarn_double db = 0.0;
    ASSERT_ZARN_OK(qen::_zarnStream_readBoolean(r.get(), &bo));
    // -2 written as a byte reads back as the unsigned 0xFE.
    ASSERT_ZARN_OK(qen::_zarnStream_readUnsignedByte(r.get(), &ub));
    ASSERT_ZARN_OK(qen::_zarnStream_readChar(r.get(), &ch));
    ASSERT_ZARN_OK(qen::_zarnStream_readShort(r.get(), &sh));
    ASSERT_ZARN_OK(qen::_zarnStream_readInt(r.get(), &in));
    ASSERT_ZARN_OK(qen::_zarnStream_readLong(r.get(), &lo));
    ASSERT_ZARN_OK(qen::_zarnStream_readFloat(r.get(), &fl));
    ASSERT_ZARN_OK(qen::_zarnStream_readDouble(r.get(), &db));
    EXPECT_EQ(bo, ZARN_TRUE);
    EXPECT_EQ(ub, 0xFE);
    EXPECT_EQ(ch, 0xABCD);
    EXPECT_EQ(sh, -2);
    EXPECT_EQ(in, 0x01020304);
    EXPECT_EQ(lo, 0x0102030405060708LL);
    EXPECT_EQ(fl, 1.0f);
    EXPECT_EQ(db, -2.0);
    zarn_long v = 0;
    ASSERT_ZARN_OK(qen::_zarnStream_readVarLong(r.get(), &v));
    EXPECT_EQ(v, 300);
    ASSERT_ZARN_OK(qen::_zarnStream_readTypedLong(r.get(), &v));
    EXPECT_EQ(v, 300);

    // Fixed-size reads with too few bytes: ZARN_MSG_EOF, position unchanged.
    StreamPtr shortStream = newParser(Bytes{1, 2, 3});
    EXPECT_EQ(qen::_zarnStream_readInt(shortStream.get(), &in), ZARN_MSG_EOF);
    EXPECT_EQ(qen::_zarnStream_readLong(shortStream.get(), &lo), ZARN_MSG_EOF);
    EXPECT_EQ(qen::_zarnStream_readDouble(shortStream.get(), &db), ZARN_MSG_EOF);
    EXPECT_EQ(qen::_zarnStream_readFloat(shortStream.get(), &fl), ZARN_MSG_EOF);
    EXPECT_EQ(qen::_zarnStream_getPosition(shortStream.get()), 0);
    // The first byte here is not the leading byte the typed-long form writes, so the read is
    // refused as the wrong type.
    EXPECT_EQ(qen::_zarnStream_readTypedLong(shortStream.get(), &v), ZARN_INVALID_TYPE);
}

TEST(StreamTest, PositionsAndLimits) {
    // A 32-byte writer. Positions 0 to 32 are valid and a negative one is an invalid argument; the
    // length limit can neither exceed the capacity nor be negative. writeIntAt must fit all 4
    // bytes, so 28, which ends at 32, is the last offset accepted.
    StreamPtr w = newWriter(32);
    EXPECT_EQ(qen::_zarnStream_setPosition(w.get(), -1), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnStream_setPosition(w.get(), 33), ZARN_EOF);
    ASSERT_ZARN_OK(qen::_zarnStream_setPosition(w.get(), 32));
    EXPECT_EQ(qen::_zarnStream_setBuflen(w.get(), 33), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnStream_setBuflen(w.get(), -1), ZARN_INVALID_ARG);
    ASSERT_ZARN_OK(qen::_zarnStream_setPosition(w.get(), 0));
    ASSERT_ZARN_OK(qen::_zarnStream_writeIntAt(w.get(), 28, 5));
    EXPECT_EQ(qen::_zarnStream_writeIntAt(w.get(), 29, 5), ZARN_EXCEPTION);
    EXPECT_EQ(qen::_zarnStream_writeIntAt(w.get(), -1, 5), ZARN_EXCEPTION);
    // skip returns the number of bytes actually skipped: 0 for a negative count or a null stream,
    // and 32 from position 0 for a request of 40.
    EXPECT_EQ(qen::_zarnStream_skip(w.get(), -1), 0);
    EXPECT_EQ(qen::_zarnStream_skip(w.get(), 40), 32);
    EXPECT_EQ(qen::_zarnStream_skip(nullptr, 4), 0);

    StreamPtr frame = newParser(Bytes{1, 2, 3, 4, 5});
    zarn_int skipped = 0;
    // On this input the header skip passes all five bytes.
    ASSERT_ZARN_OK(qen::_zarnStream_skipHeader(frame.get(), &skipped));
    EXPECT_EQ(skipped, 5);

    StreamPtr lengths = newParser(Bytes{0x00, 0x02, 0xAA, 0xBB, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00});
    zarn_int result = 0;
    // Reads the 2-byte length of 2 and skips the two bytes after it, which leaves the position at
    // 4.
    ASSERT_ZARN_OK(qen::_zarnStream_skipLength(lengths.get(), 2, &result));
    EXPECT_EQ(result, 2);
    // A 2-byte length above 32767 is a length, not a negative number; the skip stops at the end.
    StreamPtr bigSection = newParser(Bytes{0x9C, 0x40, 0x01, 0x02});
    ASSERT_ZARN_OK(qen::_zarnStream_skipLength(bigSection.get(), 2, &result));
    EXPECT_EQ(result, 2);
    // Lengths with widths of 4 and 3, read at position 4 from bytes that are all ones, both fail
    // with an exception.
    EXPECT_EQ(qen::_zarnStream_skipLength(lengths.get(), 4, &result), ZARN_EXCEPTION);
    EXPECT_EQ(qen::_zarnStream_skipLength(lengths.get(), 3, &result), ZARN_EXCEPTION);

    Stream* s = nullptr;
    // Argument checks: a zero size, a null result pointer, a null stream and a null source are
    // each refused.
    EXPECT_EQ(qen::_zarnStream_create(&s, 0), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnStream_create(nullptr, 8), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnStream_readInt(nullptr, &result), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnStream_smartCreate(&s, nullptr), ZARN_INVALID_ARG);
}

TEST(StreamTest, DetachHandsOutWrittenBytes) {
    // getCopyData returns a copy the caller frees. detachData hands over the writer's own buffer,
    // which the caller also frees with memFree.
    StreamPtr w = newWriter(8);
    ASSERT_ZARN_OK(qen::_zarnStream_writeInt(w.get(), 42));
    zarn_ubyte* copy = qen::_zarnStream_getCopyData(w.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(hex(copy, 4), "00 00 00 2A");
    qen::memFree(copy);
    zarn_ubyte* data = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_detachData(w.get(), &data));
    EXPECT_EQ(hex(data, 4), "00 00 00 2A");
    qen::memFree(data);

    StreamPtr p = newParser(Bytes{1});
    // A parser only borrows its bytes, so it has none to hand over.
    EXPECT_EQ(qen::_zarnStream_detachData(p.get(), &data), ZARN_ILLEGAL_STATE);

    // A writer takes over attached heap data.
    auto* heap = static_cast<zarn_ubyte*>(qen::memAlloc(2));
    heap[0] = 0x12;
    heap[1] = 0x34;
    ASSERT_ZARN_OK(qen::_zarnStream_attachData(w.get(), heap, 2));
    zarn_short sh = 0;
    // Reading starts at the attached data's first byte, so 0x12 0x34 reads as the big-endian short
    // 0x1234.
    ASSERT_ZARN_OK(qen::_zarnStream_readShort(w.get(), &sh));
    EXPECT_EQ(sh, 0x1234);
}

TEST(StreamTest, PooledRecordsComeBackToThePool) {
    // Creates a pool of 4 blocks, then 6 writers, of which exactly four get pooled blocks. Once
    // all are destroyed, a new writer gets a pooled block again, in the state of a fresh writer.
    // The pool is destroyed at the end so that it does not carry into other tests.
    ASSERT_ZARN_OK(qen::_zarnStream_createPool(4, 1));
    std::vector<StreamPtr> streams;
    int pooled = 0;
    for (int i = 0; i < 6; ++i) {
        streams.push_back(newWriter(8));
        pooled += streams.back()->block != nullptr ? 1 : 0;
        ASSERT_ZARN_OK(qen::_zarnStream_writeLong(streams.back().get(), i));
    }
    EXPECT_EQ(pooled, 4);
    streams.clear();
    StreamPtr again = newWriter(8);
    EXPECT_NE(again->block, nullptr);
    EXPECT_FALSE(again->parser);
    EXPECT_EQ(qen::_zarnStream_getPosition(again.get()), 0);
    again.reset();
    qen::_zarnStream_destroyPool();
}

// A scratch stream for a writer that is exactly full still works: it grows as it is written.
TEST(StreamTest, SmartCreateSizesToRoomLeft) {
    // A 4-byte writer with 2 bytes written: the scratch stream is sized to the 2 bytes left. Once
    // the writer is full it is sized to 0 bytes, yet it still takes an 8-byte long by growing.
    StreamPtr full = newWriter(4);
    ASSERT_ZARN_OK(qen::_zarnStream_skipWrite(full.get(), 2));
    Stream* raw = nullptr;
    zarn_int size = -1;
    ASSERT_ZARN_OK(qen::_zarnStream_smartCreateEx(&raw, full.get(), &size));
    StreamPtr scratch(raw);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(scratch->buflen, 2);
    ASSERT_ZARN_OK(qen::_zarnStream_skipWrite(full.get(), 2));
    ASSERT_ZARN_OK(qen::_zarnStream_smartCreateEx(&raw, full.get(), &size));
    StreamPtr empty(raw);
    EXPECT_EQ(size, 0);
    ASSERT_ZARN_OK(qen::_zarnStream_writeLong(empty.get(), 1));
    EXPECT_EQ(qen::_zarnStream_getPosition(empty.get()), 8);
}

// ---- taking bytes as a stream ------------------------------------------------------------------------

TEST(StreamTest, ReadFullyBorrowsOrCopies) {
    // Takes 3 bytes at position 1 with references on. The new stream is a parser pointing into the
    // source at offset 1 with 3 bytes to read, and the source moves on to 4. Asking for 3 more
    // where 2 remain fails and leaves the source at 4.
    const Bytes wire{1, 2, 3, 4, 5, 6};
    {
        WireRefGuard guard(ZARN_TRUE);
        StreamPtr src = newParser(wire);
        qen::_zarnStream_skip(src.get(), 1);
        Stream* dest = nullptr;
        zarn_bool ref = ZARN_FALSE;
        ASSERT_ZARN_OK(qen::_zarnStream_readFully(src.get(), &dest, 3, &ref));
        StreamPtr owned(dest);
        EXPECT_TRUE(ref);
        EXPECT_TRUE(dest->parser);
        zarn_ubyte* data = nullptr;
        qen::_zarnStream_getBuffer(dest, &data);
        EXPECT_EQ(data, wire.data() + 1);
        EXPECT_EQ(qen::_zarnStream_getRemaining(dest), 3);
        EXPECT_EQ(qen::_zarnStream_getPosition(src.get()), 4);
        EXPECT_EQ(qen::_zarnStream_readFully(src.get(), &dest, 3, &ref), ZARN_EOF);
        EXPECT_EQ(qen::_zarnStream_getPosition(src.get()), 4);
    }
    {
        // With references off, the bytes taken are copied into a stream that is not a parser, and
        // reading it starts from its first byte.
        WireRefGuard guard(ZARN_FALSE);
        StreamPtr src = newParser(wire);
        Stream* dest = nullptr;
        zarn_bool ref = ZARN_TRUE;
        ASSERT_ZARN_OK(qen::_zarnStream_readFully(src.get(), &dest, 2, &ref));
        StreamPtr owned(dest);
        EXPECT_FALSE(ref);
        EXPECT_FALSE(dest->parser);
        zarn_short first = 0;
        ASSERT_ZARN_OK(qen::_zarnStream_readShort(dest, &first));
        EXPECT_EQ(first, 0x0102);
        // An existing stream is refilled from its start.
        ASSERT_ZARN_OK(qen::_zarnStream_readFully(src.get(), &dest, 4, &ref));
        zarn_int next = 0;
        ASSERT_ZARN_OK(qen::_zarnStream_readInt(dest, &next));
        EXPECT_EQ(next, 0x03040506);
        EXPECT_EQ(qen::_zarnStream_getRemaining(dest), 0);
        Stream* none = nullptr;
        // A length of 0 creates no stream and leaves the pointer null.
        ASSERT_ZARN_OK(qen::_zarnStream_readFully(src.get(), &none, 0, &ref));
        EXPECT_EQ(none, nullptr);
    }
}

// ---- compressed blocks --------------------------------------------------------------------------

TEST(StreamTest, VariedShortDataStaysPlain) {
    // Ten varied bytes do not compress, and in that case nothing is written: the position stays
    // after the leading byte, so the caller must write the data plain. Null data is reported the
    // same way. A negative length or a missing result flag is an invalid argument.
    const Bytes data{0x13, 0x77, 0x02, 0xF1, 0x5A, 0x90, 0x3C, 0xE8, 0x21, 0x6B};
    StreamPtr w = newWriter(8);
    ASSERT_ZARN_OK(qen::_zarnStream_writeByte(w.get(), 1));
    zarn_bool compressed = ZARN_TRUE;
    ASSERT_ZARN_OK(qen::_zarnStream_writeCompressed(w.get(), data.data(), 10, &compressed));
    EXPECT_FALSE(compressed);
    EXPECT_EQ(qen::_zarnStream_getPosition(w.get()), 1);

    ASSERT_ZARN_OK(qen::_zarnStream_writeCompressed(w.get(), nullptr, 10, &compressed));
    EXPECT_FALSE(compressed);
    EXPECT_EQ(qen::_zarnStream_writeCompressed(w.get(), data.data(), -1, &compressed), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnStream_writeCompressed(w.get(), data.data(), 10, nullptr), ZARN_INVALID_ARG);
}

class StreamCompressedTest : public ::testing::TestWithParam<zarn_int> {};

// A long run compresses; reading it back gives the 4-byte length, optionally the var-long U, and
// the original bytes.
TEST_P(StreamCompressedTest, LongRunCompressesAndReadsBack) {
    // Lengths of 100, 1000 and 70000 give widths of 1, 2 and 4, split at 128 and 16384.
    const zarn_int len = GetParam();
    const Bytes data(static_cast<size_t>(len), 0x41);
    StreamPtr w = newWriter(4);
    zarn_bool compressed = ZARN_FALSE;
    ASSERT_ZARN_OK(qen::_zarnStream_writeCompressed(w.get(), data.data(), len, &compressed));
    ASSERT_TRUE(compressed);
    const Bytes block = written(w.get());
    const zarn_int width = len < 128 ? 1 : (len < 16384 ? 2 : 4);
    ASSERT_LT(static_cast<zarn_int>(block.size()), len);

    // With keep off, the output is a 4-byte big-endian length followed by the data. With keep on,
    // the first width bytes of the block come between the two. For 1000 bytes with keep on, the
    // prefix is 4 + 2 = 6, the total 1006 and the stored length 1002.
    for (zarn_bool keep : {ZARN_FALSE, ZARN_TRUE}) {
        SCOPED_TRACE(keep ? "keep" : "drop");
        StreamPtr r = newParser(block);
        zarn_ubyte* out = nullptr;
        zarn_int total = 0;
        ASSERT_ZARN_OK(qen::_zarnStream_readCompressedEx(r.get(), &out, &total, keep));
        const zarn_int prefix = 4 + (keep ? width : 0);
        EXPECT_EQ(total, prefix + len);
        EXPECT_EQ(qen::_zarnStream_getPosition(r.get()), 2 * width);
        Bytes lenField(out, out + 4);
        const zarn_uint stored = qen::readBE32(out);
        EXPECT_EQ(stored, static_cast<zarn_uint>(total - 4));
        if (keep) {
            EXPECT_EQ(hex(out + 4, width), hex(block.data(), width));
        }
        EXPECT_EQ(0, std::memcmp(out + prefix, data.data(), data.size()));
        qen::memFree(out);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamCompressedTest, ::testing::Values(100, 1000, 70000),
                         [](const ::testing::TestParamInfo<zarn_int>& info) {
                             return "Len" + std::to_string(info.param);
                         });

TEST(StreamTest, CorruptCompressedBlocksFailCleanly) {
    // A valid 1000-byte block is damaged in several ways. Each failure must leave the output
    // pointer, the total and the position untouched.
    const Bytes data(1000, 0x41);
    StreamPtr w = newWriter(4);
    zarn_bool compressed = ZARN_FALSE;
    ASSERT_ZARN_OK(qen::_zarnStream_writeCompressed(w.get(), data.data(), 1000, &compressed));
    ASSERT_TRUE(compressed);
    const Bytes good = written(w.get());

    struct Row {
        const char* name;
        Bytes bytes;
        zarn_status status;
    };
    Bytes garbled = good;
    // Every byte from index 4 on is flipped and the first four are kept.
    for (size_t i = 4; i < garbled.size(); ++i) garbled[i] ^= 0x5A;
    Bytes wrongSize = good;
    wrongSize[1] = static_cast<zarn_ubyte>(wrongSize[1] + 1);  // U one larger than the data
    // The last three bytes are dropped, so the compressed part runs past the end and the read is
    // short.
    Bytes truncated(good.begin(), good.end() - 3);
    const Row rows[] = {
        {"Garbled", garbled, ZARN_CORRUPT_MSG},
        {"SizeMismatch", wrongSize, ZARN_CORRUPT_MSG},
        {"CompressedPastEnd", truncated, ZARN_EOF},
        {"HugeAnnouncedSize", {0xDF, 0xFF, 0xFF, 0xFF, 0x03, 0x78, 0x9C, 0x03}, ZARN_CORRUPT_MSG},
        {"HugeVarLongSize", {0xE8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, ZARN_CORRUPT_MSG},
        {"NegativeSize", {0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x00}, ZARN_EXCEPTION},
        {"BadWidth", {0xE9, 0x00}, ZARN_EXCEPTION},
        {"Empty", {}, ZARN_EOF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StreamPtr r = newParser(row.bytes);
        zarn_ubyte* out = reinterpret_cast<zarn_ubyte*>(0x1);
        zarn_int total = -7;
        zarn_status status = qen::_zarnStream_readCompressed(r.get(), &out, &total);
        if (row.status == ZARN_CORRUPT_MSG) {
            // zlib may also call a damaged stream a buffer problem.
            EXPECT_TRUE(status == ZARN_CORRUPT_MSG || status == ZARN_INSUFFICIENT_BUFFER) << status;
        } else {
            EXPECT_EQ(status, row.status);
        }
        EXPECT_EQ(out, reinterpret_cast<zarn_ubyte*>(0x1));
        EXPECT_EQ(total, -7);
        EXPECT_EQ(qen::_zarnStream_getPosition(r.get()), 0);
    }
}

}  // namespace

// ---- nested messages ----------------------------------------------------------------------------

namespace {

struct MsgDeleter {
    void operator()(zarnMsg m) const { zarnMsg_Destroy(m); }
};

// A nested value owns its message: the record's destroy frees it (a leak shows otherwise).
PofPtr nestedPof(zarn_byte type, zarnMsg message) {
    // Wraps a message handle as a nested record of the given type; the record holds the internal
    // pointer obtained with toMsg.
    MsgPOF* pof = nullptr;
    EXPECT_ZARN_OK(qen::_zarnMsgPOF_createEx(&pof, nullptr, type, ZARN_FALSE));
    pof->data.msgValue = qen::toMsg(message);
    return PofPtr(pof);
}

// Nested map: the 4-byte body length then the map's own pairs, never compressed; read back as a
// map message of its own, independent of the wire bytes.
TEST(StreamNestedTest, NestedMapGoldenBytesAndReadBack) {
    zarnMapMsg map = nullptr;
    ASSERT_ZARN_OK(zarnMapMsg_Create(&map));
    ASSERT_ZARN_OK(zarnMapMsg_SetInt(map, "a", 1));
    PofPtr pof = nestedPof(qen::kPofMapMsg, map);
    StreamPtr w = newWriter(4);
    ASSERT_ZARN_OK(qen::_zarnStream_writeObject(w.get(), pof.get()));
    Bytes wire = written(w.get());
    EXPECT_EQ(hex(wire), "0B 00 00 00 08 02 61 00 05 00 00 00 01");

    // In both switch settings the reference count stays 0, because a nested map is rebuilt from
    // the wire rather than pointing into it.
    for (zarn_bool refs : {ZARN_TRUE, ZARN_FALSE}) {
        WireRefGuard guard(refs);
        Bytes copy = wire;
        StreamPtr r = newParser(copy);
        MsgPOF* raw = nullptr;
        zarn_int count = 0;
        ASSERT_ZARN_OK(qen::_zarnStream_readObject(r.get(), &raw, nullptr, ZARN_FALSE, &count));
        PofPtr back(raw);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(qen::_zarnStream_getRemaining(r.get()), 0);
        ASSERT_NE(back->data.msgValue, nullptr);
        // The wire bytes may go away: the nested message keeps its own copies.
        std::fill(copy.begin(), copy.end(), 0xEE);
        // The parser is destroyed as well, and the value must still read back from the nested
        // message.
        r.reset();
        zarn_int value = 0;
        ASSERT_ZARN_OK(zarnMapMsg_GetInt(qen::toHandle(back->data.msgValue), "a", &value));
        EXPECT_EQ(value, 1);
    }
}

TEST(StreamNestedTest, NestedStreamRoundTripsAndSkips) {
    // A nested stream body holds an int 5 and the string "x", and one more byte, 0x7A, follows it.
    // Reading gives both items back in order. Skipping must stop right after the nested value, at
    // position 14 of 15, leaving the extra byte.
    zarnStreamMsg sm = nullptr;
    ASSERT_ZARN_OK(zarnStreamMsg_Create(&sm));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteInt(sm, 5));
    ASSERT_ZARN_OK(zarnStreamMsg_WriteString(sm, "x"));
    PofPtr pof = nestedPof(qen::kPofStreamMsg, sm);
    StreamPtr w = newWriter(4);
    ASSERT_ZARN_OK(qen::_zarnStream_writeObject(w.get(), pof.get()));
    ASSERT_ZARN_OK(qen::_zarnStream_writeByte(w.get(), 0x7A));
    const Bytes wire = written(w.get());
    EXPECT_EQ(hex(wire), "12 00 00 00 09 05 00 00 00 05 09 02 78 00 7A");

    StreamPtr r = newParser(wire);
    MsgPOF* raw = nullptr;
    ASSERT_ZARN_OK(qen::_zarnStream_readObject(r.get(), &raw, nullptr, ZARN_FALSE, nullptr));
    PofPtr back(raw);
    zarn_int first = 0;
    const char* second = nullptr;
    ASSERT_ZARN_OK(zarnStreamMsg_ReadInt(qen::toHandle(back->data.msgValue), &first));
    ASSERT_ZARN_OK(zarnStreamMsg_ReadString(qen::toHandle(back->data.msgValue), &second));
    EXPECT_EQ(first, 5);
    EXPECT_STREQ(second, "x");

    StreamPtr skipper = newParser(wire);
    ASSERT_ZARN_OK(qen::_zarnStream_skipObject(skipper.get()));
    EXPECT_EQ(qen::_zarnStream_getPosition(skipper.get()), 14);
}

// A nested value that is not a live message is refused.
TEST(StreamNestedTest, NestedValueMustBeMessage) {
    MsgPOF* raw = nullptr;
    // A record of map type whose message was never set.
    ASSERT_ZARN_OK(qen::_zarnMsgPOF_createEx(&raw, nullptr, qen::kPofMapMsg, ZARN_FALSE));
    PofPtr pof(raw);
    StreamPtr w = newWriter(4);
    EXPECT_EQ(qen::_zarnStream_writeObject(w.get(), pof.get()), ZARN_INVALID_MSG);
}

// A nested body whose pairs overrun its length fails, and nothing leaks.
TEST(StreamNestedTest, CorruptNestedBodyFails) {
    const Bytes wire{0x0B, 0x00, 0x00, 0x00, 0x05, 0x02, 0x61, 0x00, 0x05, 0x00};
    StreamPtr r = newParser(wire);
    // A sentinel that the failed read must reset to null.
    MsgPOF* raw = reinterpret_cast<MsgPOF*>(0x1);
    EXPECT_NE(qen::_zarnStream_readObject(r.get(), &raw, nullptr, ZARN_FALSE, nullptr), ZARN_OK);
    EXPECT_EQ(raw, nullptr);
}

}  // namespace
