// Valid frames of every body kind (plain, compressed and nested), checked to read back, and, when
// ZARN_WRITE_FUZZ_SEEDS names a directory, written there as seeds for the message fuzz target
// (tests/data/msg_fuzz/).
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bodyframes.hpp"

using namespace bodytest;

namespace {

using Seed = std::pair<std::string, Bytes>;

// Frames and then destroys a message that is needed only as bytes, such as the embedded text
// message and the source of each plain seed.
Bytes frameAndDestroy(zarnMsg msg) {
    Bytes f = frameOf(msg);
    zarnMsg_Destroy(msg);
    return f;
}

// Builds every seed afresh on each call, in a fixed order; each pair's name becomes a file name in
// WritesSeedsWhenAsked, so names must stay distinct and usable as file names.
std::vector<Seed> seeds() {
    std::vector<Seed> out;
    {
        zarnMapMsg m = nullptr;
        EXPECT_ZARN_OK(zarnMapMsg_Create(&m));
        // Properties of three kinds, plus map fields of scalar, array, nested map, nested stream
        // and raw bytes kinds, let a single seed cover many kinds of parts.
        zarnMsg_SetStringProperty(m, "server", "s1");
        zarnMsg_SetLongProperty(m, "conn_connid", 7);
        zarnMsg_SetBooleanProperty(m, "conn_ssl", ZARN_TRUE);
        zarnMapMsg_SetInt(m, "a", 1);
        zarnMapMsg_SetString(m, "b", "x");
        zarnMapMsg_SetDouble(m, "d", 2.5);
        static const zarn_short shorts[3] = {1, 2, 3};
        zarnMapMsg_SetShortArray(m, "arr", shorts, 3);
        zarnMapMsg inner = nullptr;
        EXPECT_ZARN_OK(zarnMapMsg_Create(&inner));
        zarnMapMsg_SetLong(inner, "k", 9);
        zarnMapMsg_SetMapMsg(m, "nested", inner, ZARN_TRUE);
        zarnStreamMsg list = nullptr;
        EXPECT_ZARN_OK(zarnStreamMsg_Create(&list));
        zarnStreamMsg_WriteString(list, "e");
        zarnMapMsg_SetStreamMsg(m, "list", list, ZARN_TRUE);
        zarnTextMsg text = nullptr;
        EXPECT_ZARN_OK(zarnTextMsg_Create(&text));
        zarnTextMsg_SetText(text, "embedded");
        zarnMsg_SetIntProperty(text, "p", 1);
        // The text message is framed on its own and stored as a bytes field, so this seed carries
        // a complete frame inside one map field.
        const Bytes embedded = frameAndDestroy(text);
        zarnMapMsg_SetBytes(m, "message_bytes", embedded.data(), static_cast<zarn_uint>(embedded.size()));
        out.emplace_back("map_event", frameAndDestroy(m));
    }
    {
        zarnTextMsg m = nullptr;
        EXPECT_ZARN_OK(zarnTextMsg_Create(&m));
        zarnTextMsg_SetText(m, "hi");
        zarnMsg_SetMessageID(m, "ID:1");
        out.emplace_back("text", frameAndDestroy(m));
    }
    {
        zarnBytesMsg m = nullptr;
        EXPECT_ZARN_OK(zarnBytesMsg_Create(&m));
        zarnBytesMsg_WriteInt(m, 1);
        zarnBytesMsg_WriteShort(m, 2);
        zarnBytesMsg_WriteUTF(m, "utf");
        out.emplace_back("bytes", frameAndDestroy(m));
    }
    {
        zarnStreamMsg m = nullptr;
        EXPECT_ZARN_OK(zarnStreamMsg_Create(&m));
        zarnStreamMsg_WriteInt(m, 5);
        zarnStreamMsg_WriteString(m, "x");
        zarnStreamMsg_WriteBytes(m, "\x01\x02", 2);
        out.emplace_back("stream", frameAndDestroy(m));
    }
    {
        zarnObjectMsg m = nullptr;
        EXPECT_ZARN_OK(zarnObjectMsg_Create(&m));
        zarnObjectMsg_SetObjectBytes(m, "obj", 3);
        out.emplace_back("object", frameAndDestroy(m));
    }
    // Compressed bodies of each kind, framed with the compression marker.
    const std::string big(600, 'r');
    {
        zarnMapMsg m = nullptr;
        EXPECT_ZARN_OK(zarnMapMsg_Create(&m));
        zarnMapMsg_SetString(m, "big", big.c_str());
        bool c = false;
        const Bytes body = writtenBody(m, true, &c);
        EXPECT_TRUE(c);
        // The message can go before framing because body is a vector of its own, and frameWithBody
        // works from those bytes and their size only.
        zarnMsg_Destroy(m);
        out.emplace_back("map_compressed", frameWithBody(5, body, static_cast<uint32_t>(body.size()), true, true));
    }
    {
        zarnTextMsg m = nullptr;
        EXPECT_ZARN_OK(zarnTextMsg_Create(&m));
        zarnTextMsg_SetText(m, big.c_str());
        bool c = false;
        const Bytes body = writtenBody(m, true, &c);
        EXPECT_TRUE(c);
        zarnMsg_Destroy(m);
        out.emplace_back("text_compressed", frameWithBody(3, body, static_cast<uint32_t>(body.size()), true, true));
    }
    {
        zarnBytesMsg m = nullptr;
        EXPECT_ZARN_OK(zarnBytesMsg_Create(&m));
        zarnBytesMsg_WriteBytes(m, big.data(), static_cast<zarn_int>(big.size()));
        bool c = false;
        const Bytes body = writtenBody(m, true, &c);
        EXPECT_TRUE(c);
        zarnMsg_Destroy(m);
        out.emplace_back("bytes_compressed", frameWithBody(1, body, static_cast<uint32_t>(body.size()), true, true));
    }
    {
        zarnStreamMsg m = nullptr;
        EXPECT_ZARN_OK(zarnStreamMsg_Create(&m));
        // Fifty identical string elements give a stream body with enough repetition for the
        // compression check below to hold.
        for (int i = 0; i < 50; ++i) zarnStreamMsg_WriteString(m, "element");
        bool c = false;
        const Bytes body = writtenBody(m, true, &c);
        EXPECT_TRUE(c);
        zarnMsg_Destroy(m);
        out.emplace_back("stream_compressed", frameWithBody(2, body, static_cast<uint32_t>(body.size()), true, true));
    }
    return out;
}

TEST(MsgFuzzSeedTest, EverySeedReadsBackCompletely) {
    for (const Seed& seed : seeds()) {
        SCOPED_TRACE(seed.first);
        zarnMsg msg = nullptr;
        // Only the start of the frame is passed; the reader takes the frame's size from the frame
        // itself.
        ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&msg, seed.second.data()));
        zarnMsgType type = ZARN_MESSAGE_UNKNOWN;
        // The body type is read only to check that the call succeeds for every seed; its value is
        // not compared.
        EXPECT_ZARN_OK(zarnMsg_GetBodyType(msg, &type));
        // Writing it again lifts every part; a part that does not parse fails here.
        const void* bytes = nullptr;
        zarn_int size = 0;
        EXPECT_ZARN_OK(zarnMsg_GetAsBytes(msg, &bytes, &size));
        EXPECT_GT(size, 13);
        zarnMsg_Destroy(msg);
    }
}

TEST(MsgFuzzSeedTest, WritesSeedsWhenAsked) {
    const char* dir = std::getenv("ZARN_WRITE_FUZZ_SEEDS");
    // Without the variable the test is reported as skipped, not passed, and ordinary runs write no
    // files.
    if (dir == nullptr) GTEST_SKIP() << "set ZARN_WRITE_FUZZ_SEEDS to a directory to write seeds";
    for (const Seed& seed : seeds()) {
        // Each seed goes to "<dir>/<name>.bin", replacing any file of that name; the directory has
        // to exist already, since the stream does not create it.
        std::ofstream out(std::string(dir) + "/" + seed.first + ".bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.second.data()),
                  static_cast<std::streamsize>(seed.second.size()));
        // good() turns false when opening or writing failed, for example when the directory is
        // missing, and the message names the seed.
        ASSERT_TRUE(out.good()) << seed.first;
    }
}

}  // namespace
