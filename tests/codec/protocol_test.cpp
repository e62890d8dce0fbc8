// The protocol vocabulary: the section scan that routes a delivery and its consumer-id reader,
// the type names, the frame and handshake constants and the big-endian fields. Frames are spelled
// out byte by byte; the frame fuzz target's seeds (tests/data/frame_fuzz/) are rows of this table.
#include "protocol.hpp"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zarn_test.hpp"

namespace {

using Bytes = std::vector<zarn_ubyte>;

// Splits the text on whitespace and parses each word as base 16, keeping the low byte of the
// value. An empty string gives an empty vector, and a word that is not hex makes std::stoul throw.
// For example, "00 0C" gives {0x00, 0x0C}.
Bytes hexBytes(const std::string& hex) {
    Bytes out;
    std::istringstream in(hex);
    std::string word;
    while (in >> word) out.push_back(static_cast<zarn_ubyte>(std::stoul(word, nullptr, 16)));
    return out;
}

// A frame of kind 5 with request id 42: the 8-byte header (its length word telling the truth),
// the kind, the request id, then `sections`.
Bytes frameWith(const std::string& sections) {
    // The fixed prefix is 13 bytes: a zeroed length word, the kFrameMagic bytes (as
    // FrameConstantsTest pins them), kind 05 and request id 00 00 00 2A.
    Bytes f = hexBytes("00 00 00 00 99 55 EE AA 05 00 00 00 2A");
    const Bytes rest = hexBytes(sections);
    f.insert(f.end(), rest.begin(), rest.end());
    // The length word is written last, after the sections are appended, so it counts the whole
    // frame including itself. frameWith("") is 13 bytes and gets 00 00 00 0D.
    qen::writeBE32(f.data(), static_cast<zarn_uint>(f.size()));
    return f;
}

// One case of the scan table: the frame, the status scanDataSections must return, and what the
// sections must hold afterwards.
struct ScanRow {
    const char* name;
    Bytes frame;
    zarn_status status;
    std::vector<zarn_long> consumers;  // as ConsumerIdReader gives them
    // Rows that have no 1A section expect 0 here. The test presets 99, so these rows also prove
    // that the scan resets the sequence.
    zarn_long sequence;
    const char* seed;  // file name under tests/data/frame_fuzz/, or null
};

// Drains a reader over the scanned sections until next() returns false. On a failed scan the list
// is null, so the result is empty.
std::vector<zarn_long> idsOf(const qen::DataSections& sections) {
    std::vector<zarn_long> ids;
    qen::ConsumerIdReader reader(sections);
    zarn_long id = 0;
    while (reader.next(&id)) ids.push_back(id);
    // Once done, the reader stays done.
    EXPECT_FALSE(reader.next(&id));
    return ids;
}

// The header (2-byte length) and property (4-byte length) sections of a small delivery.
constexpr const char* kHeader = "16 00 03 04 02 00";
// Tag 17 with a 4-byte length of 4 and four bytes of content. kBody is tag 18 with a 4-byte length
// of 2. Each is a 4-byte length, as the LengthCut rows show when they fail on fewer bytes.
constexpr const char* kProps = "17 00 00 00 04 01 02 03 04";
constexpr const char* kBody = "18 00 00 00 02 AA BB";

// Each part gets a trailing space so that neighbouring parts do not merge into one hex word. The
// last space is harmless because hexBytes skips whitespace.
std::string join(std::initializer_list<const char*> parts) {
    std::string out;
    for (const char* p : parts) out += std::string(p) + " ";
    return out;
}

// The table is rebuilt on each call. The parameterised scan suite, the seed check and the seed
// writer all read it, so the tested frames and the seed files come from one place.
std::vector<ScanRow> scanRows() {
    // The ZARN_OK rows come first, then the ZARN_CORRUPT_MSG rows, which always expect no ids and
    // sequence 0. The ZARN_MSG_EOF rows are built with hexBytes, so their length word is set by
    // hand; RequestIdCut is 12 bytes with a length word of 0C.
    return {
        // Header, properties, body, consumer list (count 2: ids 1 and 128) and sequence 16384: the
        // var-longs in the forms 7F-or-below, 80 80 and C0 00 40 00.
        {"FullDelivery", frameWith(join({kHeader, kProps, kBody, "19 00 04 02 01 80 80", "1A C0 00 40 00"})), ZARN_OK,
         {1, 128}, 16384, "delivery"},
        {"SequenceBeforeListBeforeHeader", frameWith(join({"1A 07", "19 00 02 01 09", kBody, kHeader})), ZARN_OK, {9},
         7, "reordered"},
        {"NoSectionsAtAll", frameWith(""), ZARN_OK, {}, 0, "bare"},
        {"OnlyAHeader", frameWith(kHeader), ZARN_OK, {}, 0, nullptr},
        // Unknown tag 30 with var-long 3 and three bytes, then the list: the three bytes are skipped.
        {"UnknownTagSkippedByItsLength", frameWith(join({"1E 03 19 00 00", "19 00 02 01 05"})), ZARN_OK, {5}, 0,
         "unknown_tag"},
        // Var-long -1: an unknown section without content.
        {"UnknownTagWithoutContent", frameWith(join({"1E F0", "19 00 02 01 06"})), ZARN_OK, {6}, 0, nullptr},
        {"UnknownTagWithEmptyContent", frameWith(join({"63 00", "1A 02"})), ZARN_OK, {}, 2, nullptr},
        // A later list replaces an earlier one.
        {"LastListCounts", frameWith(join({"19 00 02 01 01", "19 00 02 01 02"})), ZARN_OK, {2}, 0, nullptr},
        {"IdsInEveryWidth", frameWith("19 00 0C 04 7F C0 00 40 00 E4 20 00 00 00 F0"), ZARN_OK,
         {127, 16384, 536870912, -1}, 0, nullptr},
        {"CountLargerThanTheIds", frameWith("19 00 03 05 07 08"), ZARN_OK, {7, 8}, 0, "count_too_large"},
        {"CountZero", frameWith("19 00 01 00"), ZARN_OK, {}, 0, nullptr},
        {"CountMinusOne", frameWith("19 00 02 F0 01"), ZARN_OK, {}, 0, nullptr},
        {"ListWithoutCount", frameWith("19 00 00"), ZARN_OK, {}, 0, "empty_list"},
        {"ListWithCutCount", frameWith("19 00 01 80"), ZARN_OK, {}, 0, nullptr},
        {"ListWithBadCountWidth", frameWith("19 00 01 E9"), ZARN_OK, {}, 0, nullptr},
        {"IdCutShort", frameWith("19 00 03 02 01 80"), ZARN_OK, {1}, 0, nullptr},
        // Each way a section can run past the frame.
        {"HeaderPastTheEnd", frameWith("16 00 05 04 02 00"), ZARN_CORRUPT_MSG, {}, 0, "header_past_end"},
        {"HeaderLengthCut", frameWith("16 00"), ZARN_CORRUPT_MSG, {}, 0, nullptr},
        {"PropertiesPastTheEnd", frameWith("17 00 00 00 09 01 02"), ZARN_CORRUPT_MSG, {}, 0, nullptr},
        {"PropertiesLengthCut", frameWith("17 00 00 00"), ZARN_CORRUPT_MSG, {}, 0, nullptr},
        {"PropertiesLengthNegative", frameWith("17 FF FF FF FF 00"), ZARN_CORRUPT_MSG, {}, 0, nullptr},
        {"BodyPastTheEnd", frameWith(join({kHeader, "18 00 00 01 00 AA"})), ZARN_CORRUPT_MSG, {}, 0, "body_past_end"},
        {"BodyLengthCut", frameWith("18 00 00"), ZARN_CORRUPT_MSG, {}, 0, nullptr},
        {"BodyLengthNegative", frameWith("18 80 00 00 00"), ZARN_CORRUPT_MSG, {}, 0, nullptr},
        {"ListPastTheEnd", frameWith("19 00 04 01 05"), ZARN_CORRUPT_MSG, {}, 0, "list_past_end"},
        {"ListLengthCut", frameWith("19 00"), ZARN_CORRUPT_MSG, {}, 0, nullptr},
        {"SequenceCut", frameWith("1A C0 00 40"), ZARN_CORRUPT_MSG, {}, 0, nullptr},
        {"SequenceMissing", frameWith("1A"), ZARN_CORRUPT_MSG, {}, 0, nullptr},
        {"SequenceBadWidth", frameWith("1A E9 00 00 00 00 00 00 00 00 00"), ZARN_CORRUPT_MSG, {}, 0, nullptr},
        {"UnknownTagPastTheEnd", frameWith("1E 05 01 02"), ZARN_CORRUPT_MSG, {}, 0, "unknown_past_end"},
        {"UnknownTagLengthMissing", frameWith("1E"), ZARN_CORRUPT_MSG, {}, 0, nullptr},
        {"UnknownTagLengthBelowMinusOne", frameWith("1E E8 FF FF FF FF FF FF FF FE"), ZARN_CORRUPT_MSG, {}, 0,
         nullptr},
        // A failure after a good list: nothing of the frame is reported.
        {"GoodListThenCutSection", frameWith(join({"19 00 02 01 05", "17 00 00 00 08"})), ZARN_CORRUPT_MSG, {}, 0,
         nullptr},
        // Too short for the kind and the 4-byte request id.
        {"RequestIdCut", hexBytes("00 00 00 0C 99 55 EE AA 05 00 00 00"), ZARN_MSG_EOF, {}, 0, "request_id_cut"},
        {"KindOnly", hexBytes("00 00 00 09 99 55 EE AA 05"), ZARN_MSG_EOF, {}, 0, nullptr},
        {"HeaderOnly", hexBytes("00 00 00 08 99 55 EE AA"), ZARN_MSG_EOF, {}, 0, nullptr},
        {"Nothing", {}, ZARN_MSG_EOF, {}, 0, nullptr},
    };
}

// Each ScanRow becomes one instance of FindsListAndSequence.
class SectionScanTest : public ::testing::TestWithParam<ScanRow> {};

TEST_P(SectionScanTest, FindsListAndSequence) {
    const ScanRow& row = GetParam();
    qen::DataSections sections;
    // Stale values from an earlier frame must not survive.
    sections.sequence = 99;
    // The length is preset as well as the sequence, so a failed scan has to clear both fields, not
    // only the pointer.
    sections.consumerListLen = 99;
    // The frame's size is passed explicitly. SectionScanBoundsTest shows that the scan trusts this
    // size rather than the length word.
    EXPECT_EQ(qen::scanDataSections(row.frame.data(), static_cast<zarn_int>(row.frame.size()), &sections),
              row.status);
    EXPECT_EQ(idsOf(sections), row.consumers);
    EXPECT_EQ(sections.sequence, row.sequence);
    // On any failure the list must be cleared completely, even when a good list came before the
    // broken section, as in GoodListThenCutSection.
    if (row.status != ZARN_OK) {
        EXPECT_EQ(sections.consumerList, nullptr);
        EXPECT_EQ(sections.consumerListLen, 0);
    }
    // Because consumerList points into row.frame, the reader in idsOf is only valid while the
    // row's byte vector is alive.
    if (sections.consumerList != nullptr) {
        // The list points into the frame and ends inside it.
        EXPECT_GE(sections.consumerList, row.frame.data());
        EXPECT_LE(sections.consumerList + sections.consumerListLen, row.frame.data() + row.frame.size());
    }
}

// Each instance takes its name from row.name. GoogleTest requires these names to be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, SectionScanTest, ::testing::ValuesIn(scanRows()),
                         [](const ::testing::TestParamInfo<ScanRow>& info) { return info.param.name; });

// A null frame with a nonzero size gives ZARN_MSG_EOF, the same as a frame that is too short, and
// leaves no list behind.
TEST(SectionScanBoundsTest, NullFrameIsTooShort) {
    qen::DataSections sections;
    EXPECT_EQ(qen::scanDataSections(nullptr, 40, &sections), ZARN_MSG_EOF);
    EXPECT_EQ(sections.consumerList, nullptr);
}

// The scan reads only `size` bytes, whatever the length word says.
TEST(SectionScanBoundsTest, SizeBoundsTheWalk) {
    // The frame is 13 + 7 = 20 bytes. With size 15 the walk sees only "1A 05", so the sequence is
    // 5 and there is no list. With size 19 the list claims two bytes but only one is left.
    const Bytes f = frameWith("1A 05 19 00 02 01 03");
    qen::DataSections sections;
    ASSERT_ZARN_OK(qen::scanDataSections(f.data(), static_cast<zarn_int>(f.size()) - 5, &sections));
    EXPECT_EQ(sections.sequence, 5);
    EXPECT_EQ(sections.consumerList, nullptr);
    // The same sections object is reused here. A corrupt result comes from the size bound alone,
    // because the length word still says 20.
    EXPECT_EQ(qen::scanDataSections(f.data(), static_cast<zarn_int>(f.size()) - 1, &sections), ZARN_CORRUPT_MSG);
}

// A default DataSections has no list. The first next() returns false and leaves the output
// untouched, so 77 survives.
TEST(ConsumerListTest, FrameWithoutListGivesNoIds) {
    const qen::DataSections none;
    qen::ConsumerIdReader reader(none);
    zarn_long id = 77;
    EXPECT_FALSE(reader.next(&id));
    EXPECT_EQ(id, 77);
}

// Builds ZARN_SOURCE_DIR/tests/data/frame_fuzz/<seed>.bin, where the seed name has no extension.
std::string seedPath(const char* seed) {
    return std::string(ZARN_SOURCE_DIR) + "/tests/data/frame_fuzz/" + seed + ".bin";
}

// The committed seeds of the frame fuzz target are these rows' frames, byte for byte.
TEST(FrameFuzzSeedTest, CommittedSeedsAreTableRows) {
    // The table currently names eleven seeds. The floor of 8 catches rows that lose their seed
    // names, and any named seed without a file fails at the ASSERT.
    int seeds = 0;
    for (const ScanRow& row : scanRows()) {
        if (row.seed == nullptr) continue;
        SCOPED_TRACE(row.name);
        ++seeds;
        // The file is opened in binary mode so that the bytes are compared without newline
        // translation.
        std::ifstream in(seedPath(row.seed), std::ios::binary);
        ASSERT_TRUE(in.good()) << seedPath(row.seed);
        // The extra parentheses around the first iterator keep this line from parsing as a
        // function declaration. The whole file is read into bytes.
        const Bytes onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(onDisk, row.frame);
    }
    EXPECT_GE(seeds, 8);
}

TEST(FrameFuzzSeedTest, WritesSeedsWhenAsked) {
    // Runs only when the variable is set. The directory must already exist, because ofstream does
    // not create it and out.good() then fails. Writing these files makes
    // CommittedSeedsAreTableRows pass against them.
    const char* dir = std::getenv("ZARN_WRITE_FRAME_SEEDS");
    if (dir == nullptr) GTEST_SKIP() << "set ZARN_WRITE_FRAME_SEEDS to a directory to write the frame seeds";
    for (const ScanRow& row : scanRows()) {
        if (row.seed == nullptr) continue;
        std::ofstream out(std::string(dir) + "/" + row.seed + ".bin", std::ios::binary);
        // ostream::write takes char, so the unsigned bytes are reinterpreted without being
        // changed.
        out.write(reinterpret_cast<const char*>(row.frame.data()), static_cast<std::streamsize>(row.frame.size()));
        ASSERT_TRUE(out.good()) << row.seed;
    }
}

// ---- type names ----------------------------------------------------------------------------------

struct NameRow {
    const char* name;
    zarn_int type;
    const char* text;  // null: no name
};

class MsgTypeNameTest : public ::testing::TestWithParam<NameRow> {};

TEST_P(MsgTypeNameTest, NameOfCode) {
    const NameRow& row = GetParam();
    // msgTypeName returns null for a code without a name rather than a placeholder string.
    const char* text = qen::msgTypeName(row.type);
    if (row.text == nullptr) {
        // The text is streamed only when a name was unexpectedly returned, so the failure message
        // shows which name appeared.
        EXPECT_EQ(text, nullptr) << text;
    } else {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, row.text);
    }
}

// The cases cover named codes, the gaps on either side of named runs, 127 (which has no name), and
// codes outside the table down to INT_MIN and up to INT_MAX, all of which must give null.
INSTANTIATE_TEST_SUITE_P(
    Codes, MsgTypeNameTest,
    ::testing::Values(NameRow{"BytesMsg", 1, "_BYTES_MSG_"}, NameRow{"DataMsg", 6, "_DATA_MSG_"},
                      NameRow{"Confirm", 9, "_CONFIRM_"}, NameRow{"ResponseErr", 11, "_RESPONSE_ERR_"},
                      NameRow{"SetClientId", 37, "_SET_CLIENTID_"}, NameRow{"TmpDestCreate", 45, "_TMP_DEST_CREATE_"},
                      NameRow{"Delete", 50, "_DELETE_"}, NameRow{"Available1", 67, "_AVAILABLE_1_"},
                      NameRow{"AsyncClientCmd", 88, "_ASYNC_CLIENT_CMD_"}, NameRow{"ResumeRoute", 98, "_RESUME_ROUTE_"},
                      NameRow{"RecoverMsg", 105, "_RECOVER_MSG_"},
                      NameRow{"MulticastConfig", 121, "_MULTICAST_CONFIG_"},
                      NameRow{"LastNamed", 125, "_KELCM_TPORT_EVT_REQUEST_"}, NameRow{"Zero", 0, nullptr},
                      NameRow{"GapAfterData", 7, nullptr}, NameRow{"GapBeforeConfirm", 8, nullptr},
                      NameRow{"GapAfterTmpDest", 46, nullptr}, NameRow{"GapBeforeDelete", 49, nullptr},
                      NameRow{"GapAfterLazyDelete", 52, nullptr}, NameRow{"GapAfterTxClose", 79, nullptr},
                      NameRow{"GapAfterResumeRoute", 99, nullptr}, NameRow{"GapBeforeRecoverMsg", 104, nullptr},
                      NameRow{"GapBeforeMdaemon", 109, nullptr}, NameRow{"GapBeforeMulticast", 120, nullptr},
                      NameRow{"GapBeforeLast", 126, nullptr}, NameRow{"LastTypeHasNoName", 127, nullptr},
                      NameRow{"AboveLast", 128, nullptr}, NameRow{"Negative", -1, nullptr},
                      NameRow{"Huge", INT_MAX, nullptr}, NameRow{"Lowest", INT_MIN, nullptr}),
    [](const ::testing::TestParamInfo<NameRow>& info) { return info.param.name; });

// Every code that has a name has its own; a lost or doubled table entry shows here.
TEST(MsgTypeTableTest, HundredAndFiveDistinctNames) {
    // A set of names next to a plain count: if the count is 105 but the set is smaller, two codes
    // share a string.
    std::set<std::string> names;
    int named = 0;
    // The bound is inclusive, so the code of kLastType itself is checked as well.
    for (zarn_int type = 0; type <= qen::typeCode(qen::MsgType::kLastType); ++type) {
        if (const char* name = qen::msgTypeName(type)) {
            ++named;
            names.insert(name);
        }
    }
    EXPECT_EQ(named, 105);
    EXPECT_EQ(names.size(), 105U);
}

TEST(MsgTypeTableTest, DataKindsAreOneToSix) {
    // The range -1 to 8 straddles both ends of 1 to 6, so an off-by-one on either bound shows up.
    for (zarn_int type = -1; type <= 8; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(qen::isDataMsgType(type), type >= 1 && type <= 6);
    }
    EXPECT_EQ(qen::typeCode(qen::MsgType::kMapMsg), 5);
    EXPECT_EQ(qen::typeCode(qen::MsgType::kResponseOk), 10);
    EXPECT_EQ(qen::typeCode(qen::MsgType::kFlowResponse), 31);
    // 22 is 0x16 and 26 is 0x1A, the tag bytes that kHeader and the sequence sections in the scan
    // table begin with.
    EXPECT_EQ(qen::tagCode(qen::SectionTag::kHeader), 22);
    EXPECT_EQ(qen::tagCode(qen::SectionTag::kSequence), 26);
}

// ---- frame constants and big-endian fields -------------------------------------------------------

TEST(FrameConstantsTest, HeaderAndOpeningBytes) {
    // A frame of 20 bytes starts 00 00 00 14 99 55 EE AA; the opening word is 77 99 AA DD.
    Bytes header(qen::kFrameHeaderSize);
    // 20 written big-endian gives 00 00 00 14. The magic follows at offset 4, filling the 8-byte
    // header.
    qen::writeBE32(header.data(), 20);
    qen::writeBE32(header.data() + 4, qen::kFrameMagic);
    EXPECT_EQ(header, hexBytes("00 00 00 14 99 55 EE AA"));
    Bytes opening(4);
    qen::writeBE32(opening.data(), qen::kHandshakeMagic);
    EXPECT_EQ(opening, hexBytes("77 99 AA DD"));
    // Pinning the sizes means a change to either constant fails here even if the byte patterns
    // still match.
    EXPECT_EQ(qen::kFrameHeaderSize, 8);
    EXPECT_EQ(qen::kHandshakeSize, 12);
}

struct FieldRow {
    const char* name;
    int width;  // 2, 4 or 8
    zarn_ulong value;
    // Hex words in wire order, parsed by hexBytes.
    const char* bytes;
};

class BigEndianTest : public ::testing::TestWithParam<FieldRow> {};

// Writes exactly `width` bytes (the guard bytes around them stay), and reads them back.
TEST_P(BigEndianTest, WritesAndReadsBack) {
    const FieldRow& row = GetParam();
    // One 0x5A guard byte on each side. A write that goes before `at` or past `width` bytes
    // changes front() or back().
    Bytes buf(static_cast<size_t>(row.width) + 2, 0x5A);
    zarn_ubyte* at = buf.data() + 1;
    // Width 8 falls to the default branch. Each value is narrowed to the writer's type, which is
    // lossless for the table's values.
    switch (row.width) {
        case 2: qen::writeBE16(at, static_cast<zarn_ushort>(row.value)); break;
        case 4: qen::writeBE32(at, static_cast<zarn_uint>(row.value)); break;
        default: qen::writeBE64(at, row.value); break;
    }
    EXPECT_EQ(buf.front(), 0x5A);
    EXPECT_EQ(buf.back(), 0x5A);
    EXPECT_EQ(Bytes(buf.begin() + 1, buf.end() - 1), hexBytes(row.bytes));
    // The read is done on a buffer built from the expected bytes, so a writer bug cannot hide a
    // matching reader bug.
    const Bytes wire = hexBytes(row.bytes);
    switch (row.width) {
        case 2: EXPECT_EQ(qen::readBE16(wire.data()), row.value); break;
        case 4: EXPECT_EQ(qen::readBE32(wire.data()), row.value); break;
        default: EXPECT_EQ(qen::readBE64(wire.data()), row.value); break;
    }
}

// The rows with a high bit set matter because the result is compared as zarn_ulong. IntMinusOne
// fails if readBE32 sign-extends, and LongLowWordOnly fails if bit 31 spreads into the high word.
INSTANTIATE_TEST_SUITE_P(
    Fields, BigEndianTest,
    ::testing::Values(FieldRow{"Short", 2, 0x0102, "01 02"}, FieldRow{"ShortHighBit", 2, 0xFF00, "FF 00"},
                      FieldRow{"ShortMax", 2, 0xFFFF, "FF FF"}, FieldRow{"IntFrameLength", 4, 20, "00 00 00 14"},
                      FieldRow{"IntMagic", 4, 0x9955EEAAu, "99 55 EE AA"},
                      FieldRow{"IntEveryByte", 4, 0x01020304u, "01 02 03 04"},
                      FieldRow{"IntMinusOne", 4, 0xFFFFFFFFu, "FF FF FF FF"},
                      FieldRow{"LongEveryByte", 8, 0x0102030405060708ull, "01 02 03 04 05 06 07 08"},
                      FieldRow{"LongMinusTwo", 8, 0xFFFFFFFFFFFFFFFEull, "FF FF FF FF FF FF FF FE"},
                      FieldRow{"LongLowWordOnly", 8, 0x80000000ull, "00 00 00 00 80 00 00 00"},
                      FieldRow{"LongZero", 8, 0, "00 00 00 00 00 00 00 00"}),
    [](const ::testing::TestParamInfo<FieldRow>& info) { return info.param.name; });

// In constant expressions the fields take another path than at run time; both must agree.
constexpr zarn_ubyte kConstantField[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
// Each assert needs the read to be usable in a constant expression, so a failure shows at compile
// time, not in a test run.
static_assert(qen::readBE16(kConstantField) == 0x1234);
static_assert(qen::readBE32(kConstantField) == 0x12345678u);
static_assert(qen::readBE64(kConstantField) == 0x123456789ABCDEF0ull);

// Writing at offsets 0, 2 and 6 makes the three fields fill 14 bytes holding 1 to 14 in order. Any
// byte out of place or left unwritten returns false.
constexpr bool writesInConstantExpressions() {
    zarn_ubyte b[14] = {};
    qen::writeBE16(b, 0x0102);
    qen::writeBE32(b + 2, 0x03040506u);
    qen::writeBE64(b + 6, 0x0708090A0B0C0D0Eull);
    for (int i = 0; i < 14; ++i) {
        if (b[i] != i + 1) return false;
    }
    return true;
}
// The function runs in the compiler, so it covers the constant-expression path of all three
// writers.
static_assert(writesInConstantExpressions());

}  // namespace
