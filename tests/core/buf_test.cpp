// Byte buffers (sizes, reference counts, growth, copies, handing data in and out, the record
// pool) and the big-endian helpers of the wire format.
#include "buf.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "mem_fault.hpp"
#include "zarn_test.hpp"

using namespace qen;

namespace {

// Copies n bytes into a vector so that gtest compares and prints byte ranges element by element.
std::vector<zarn_ubyte> bytes(const void* p, size_t n) {
    const auto* b = static_cast<const zarn_ubyte*>(p);
    return {b, b + n};
}

// Asks only for the tracked total, passing null for the second output.
zarn_long trackedTotal() {
    zarn_long total = 0;
    _zarnBuf_getTrackedSizes(&total, nullptr);
    return total;
}

}  // namespace

TEST(BufTest, CreateRoundsSmallSizesUpToThirtyTwo) {
    struct Row {
        zarn_uint asked, size;
    };
    // Requests from 1 to 31 become 32, and 32 or more are kept as asked (100 stays 100). A request
    // of 0 reports size 0 but still gets data.
    for (Row row : {Row{10, 32}, Row{1, 32}, Row{31, 32}, Row{32, 32}, Row{100, 100}, Row{0, 0}}) {
        SCOPED_TRACE(row.asked);
        Buf* b = _zarnBuf_CreateReal(row.asked, "t", 1);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->size, row.size);
        EXPECT_EQ(b->refs.load(), 1);
        ASSERT_NE(b->data, nullptr);
        // For the zero row, 32 bytes are written although size is 0, so the data really holds that
        // much.
        std::memset(b->data, 0xEE, row.size == 0 ? 32 : row.size);  // all of it is usable
        _zarnBuf_Release(b);
    }
}

TEST(BufTest, CreateWithDataTakesOverCallerBytesAsGiven) {
    auto* data = static_cast<zarn_ubyte*>(_zarnMem_Malloc_traced(10, ZARN_TRUE, "t", 1));
    std::memcpy(data, "0123456789", 10);
    // Unlike Create, the caller's size is kept (10, not rounded to 32), and the buffer takes the
    // pointer itself rather than copying it.
    Buf* b = _zarnBuf_CreateWithDataReal(data, 10, ZARN_FALSE, "t", 2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->size, 10u);  // the caller's 10 bytes are all there is
    _zarnBuf_Release(b);      // frees data too (the sanitizer reports a leak otherwise)
}

TEST(BufTest, SecondReleaseAfterOneRetainFrees) {
    _zarnBuf_setTrackBufSize(ZARN_TRUE);
    zarn_long before = trackedTotal();
    Buf* b = _zarnBuf_CreateReal(64, "t", 1);
    zarn_long alive = trackedTotal();
    // The tracked total counts the record and its data together, so a 64-byte buffer adds
    // sizeof(Buf) + 64.
    EXPECT_EQ(alive - before, static_cast<zarn_long>(sizeof(Buf) + 64));
    _zarnBuf_Retain(b);
    EXPECT_EQ(b->refs.load(), 2);
    // The first release after a retain only drops refs from 2 to 1. The totals stay put and the
    // data stays writable until the last release.
    _zarnBuf_Release(b);
    EXPECT_EQ(b->refs.load(), 1);
    EXPECT_EQ(trackedTotal(), alive);
    b->data[63] = 1;  // still ours
    _zarnBuf_Release(b);
    EXPECT_EQ(trackedTotal(), before);
    // Retain and Release accept null.
    _zarnBuf_Retain(nullptr);
    _zarnBuf_Release(nullptr);
}

TEST(BufTest, ExpandKeepsContentAndGrowsSize) {
    Buf* b = _zarnBuf_CreateReal(32, "t", 1);
    for (int i = 0; i < 32; ++i) b->data[i] = static_cast<zarn_ubyte>(i);
    ASSERT_ZARN_OK(_zarnBuf_Expand(b, 100));
    // Expand adds to the current size, 32 + 100 = 132, keeps the old bytes, and the new last byte
    // (131) is writable.
    EXPECT_EQ(b->size, 132u);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(b->data[i], i);
    b->data[131] = 7;
    _zarnBuf_Release(b);
}

TEST(BufTest, FailedExpandLeavesBufferAsItWas) {
    Buf* b = _zarnBuf_CreateReal(32, "t", 1);
    // Five bytes copies the terminator too, so the later STREQ can check the contents.
    std::memcpy(b->data, "keep", 5);
    zarn_ubyte* data = b->data;
    {
        zarntest::MemFaultGuard fail;
        EXPECT_EQ(_zarnBuf_Expand(b, 100), ZARN_NO_MEMORY);
    }
    // 32 + 0xFFFFFFF0 does not fit in 32 bits, and that is reported as no memory, like a real
    // allocation failure.
    EXPECT_EQ(_zarnBuf_Expand(b, 0xFFFFFFF0u), ZARN_NO_MEMORY);  // would pass 32 bits
    EXPECT_EQ(_zarnBuf_Expand(nullptr, 1), ZARN_INVALID_ARG);
    // After all three failures, the size, the data pointer and the contents must be unchanged.
    EXPECT_EQ(b->size, 32u);
    EXPECT_EQ(b->data, data);
    EXPECT_STREQ(reinterpret_cast<char*>(b->data), "keep");
    _zarnBuf_Release(b);
}

TEST(BufTest, CopyTakesRangeIntoNewBuffer) {
    Buf* src = _zarnBuf_CreateReal(40, "t", 1);
    for (int i = 0; i < 40; ++i) src->data[i] = static_cast<zarn_ubyte>(i);
    // Copies 10 bytes from offset 5 of src into a fresh buffer of size 64, so the copy holds src
    // bytes 5 through 14.
    Buf* copy = _zarnBuf_CopyReal(src, 5, 64, 10, "t", 2);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->size, 64u);
    EXPECT_EQ(bytes(copy->data, 10), bytes(src->data + 5, 10));
    EXPECT_NE(copy->data, src->data);
    _zarnBuf_Release(copy);

    // 35 + 10 = 45 reaches past the 40-byte source and is refused, as is a count of 10 into room
    // 8. Both return null rather than a partial copy.
    EXPECT_EQ(_zarnBuf_CopyReal(src, 35, 64, 10, "t", 3), nullptr);  // past the source
    EXPECT_EQ(_zarnBuf_CopyReal(src, 0, 8, 10, "t", 4), nullptr);    // more than the new room
    EXPECT_EQ(_zarnBuf_CopyReal(nullptr, 0, 8, 0, "t", 5), nullptr);
    _zarnBuf_Release(src);
}

TEST(BufTest, DetachHandsOutDataAndAttachTakesItAsIs) {
    Buf* b = _zarnBuf_CreateReal(32, "t", 1);
    std::memcpy(b->data, "payload", 8);
    void* data = nullptr;
    // Detach hands the data pointer to the caller and leaves the buffer empty (null data, size 0).
    // Attach then takes the pointer back without copying and records the size as given, 8.
    ASSERT_ZARN_OK(_zarnBuf_detachData(b, &data));
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->size, 0u);
    EXPECT_STREQ(static_cast<char*>(data), "payload");
    ASSERT_ZARN_OK(_zarnBuf_attachData(b, data, 8));
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->size, 8u);
    EXPECT_EQ(_zarnBuf_attachData(nullptr, data, 8), ZARN_INVALID_ARG);
    EXPECT_EQ(_zarnBuf_detachData(nullptr, &data), ZARN_INVALID_ARG);
    _zarnBuf_Release(b);
}

TEST(BufTest, BorrowedDataDetachedWithoutOutputIsNotFreed) {
    zarn_ubyte wire[16] = {1, 2, 3};
    Buf* b = _zarnBuf_CreateReal(0, "t", 1);
    void* own = nullptr;
    // Even a size-0 buffer owns data; it is detached and freed here so it does not leak.
    ASSERT_ZARN_OK(_zarnBuf_detachData(b, &own));
    _zarnMem_Free_traced(own, "t", 2);
    ASSERT_ZARN_OK(_zarnBuf_attachData(b, wire, sizeof wire));
    // With a null output, detach drops the borrowed stack array without freeing it. The later
    // release then has no data to free, and wire is left intact.
    ASSERT_ZARN_OK(_zarnBuf_detachData(b, nullptr));  // a free of stack memory would be reported
    EXPECT_EQ(b->data, nullptr);
    _zarnBuf_Release(b);
    EXPECT_EQ(wire[2], 3);
}

TEST(BufTest, CreateFailureGivesNone) {
    for (int succeed : {0, 1}) {  // record fails; data fails after the record
        SCOPED_TRACE(succeed);
        // The guard lets the given number of allocations succeed and fails the next, so both
        // failure points are covered and neither yields a buffer.
        zarntest::MemFaultGuard fail(succeed);
        EXPECT_EQ(_zarnBuf_CreateReal(64, "t", 1), nullptr);
    }
}

TEST(BufTest, PoolSuppliesRecordsThenSingleOnesAndOutlivesDestroy) {
    ASSERT_ZARN_OK(_zarnBuf_CreatePool(4, 1));
    // A second create is accepted but ignored, so only the first pool's four records are pooled
    // and the fifth buffer is allocated singly.
    ASSERT_ZARN_OK(_zarnBuf_CreatePool(8, 1));  // the existing pool stays
    std::vector<Buf*> bufs;
    for (int i = 0; i < 5; ++i) {
        Buf* b = _zarnBuf_CreateReal(16, "t", i);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->refs.load(), 1);
        // Pooled buffers follow the same rounding, so 16 becomes 32.
        EXPECT_EQ(b->size, 32u);
        bufs.push_back(b);
    }
    for (int i = 0; i < 4; ++i) EXPECT_NE(bufs[i]->block, nullptr) << i;
    EXPECT_EQ(bufs[4]->block, nullptr);  // pool exhausted: allocated singly

    _zarnBuf_Release(bufs[1]);
    // Releasing a pooled buffer returns its record, and the next create hands out that same record
    // with refs reset to 1.
    Buf* reused = _zarnBuf_CreateReal(16, "t", 9);
    EXPECT_EQ(reused, bufs[1]);
    EXPECT_EQ(reused->refs.load(), 1);
    bufs[1] = reused;

    // Records still in use stay releasable after the pool is destroyed. New buffers are then
    // allocated singly, and a negative pool size is refused.
    _zarnBuf_DestroyPool();
    for (Buf* b : bufs) _zarnBuf_Release(b);  // records go back to the destroyed pool's blocks
    Buf* plain = _zarnBuf_CreateReal(16, "t", 10);
    EXPECT_EQ(plain->block, nullptr);
    _zarnBuf_Release(plain);
    EXPECT_EQ(_zarnBuf_CreatePool(-1, 1), ZARN_INVALID_ARG);
}

TEST(ByteOrderTest, LongFloatDoubleAreBigEndian) {
    zarn_ubyte buf[9] = {};
    // Writing at buf + 1 shows the helpers need no alignment. -2 appears as two's complement,
    // ending in 0xFE.
    zarn_ubyte* at = buf + 1;  // any byte position
    _zarn_set_long(at, 0x0102030405060708LL);
    EXPECT_EQ(bytes(at, 8), (std::vector<zarn_ubyte>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(_zarn_get_long(at), 0x0102030405060708LL);
    _zarn_set_long(at, -2);
    EXPECT_EQ(bytes(at, 8), (std::vector<zarn_ubyte>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(_zarn_get_long(at), -2);

    _zarn_set_float(at, 1.0f);
    // IEEE-754 bit patterns in big-endian order: 1.0f is 3F800000, -2.5f is C0200000, and 1.0 is
    // 3FF0 followed by six zero bytes. 0.1 must round-trip exactly.
    EXPECT_EQ(bytes(at, 4), (std::vector<zarn_ubyte>{0x3F, 0x80, 0x00, 0x00}));
    EXPECT_EQ(_zarn_get_float(at), 1.0f);
    _zarn_set_float(at, -2.5f);
    EXPECT_EQ(bytes(at, 4), (std::vector<zarn_ubyte>{0xC0, 0x20, 0x00, 0x00}));

    _zarn_set_double(at, 1.0);
    EXPECT_EQ(bytes(at, 8), (std::vector<zarn_ubyte>{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    _zarn_set_double(at, 0.1);
    EXPECT_EQ(_zarn_get_double(at), 0.1);
}

TEST(ByteOrderTest, InPlaceReversals) {
    zarn_ubyte buf[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    // These expectations hold only where the conversions reverse bytes, as on a little-endian
    // host. Each call reverses its 8 or 4 bytes in place, and a second call restores them.
    _zarn_ntohll(buf + 1);
    EXPECT_EQ(bytes(buf, 9), (std::vector<zarn_ubyte>{0, 8, 7, 6, 5, 4, 3, 2, 1}));
    _zarn_ntohd(buf + 1);
    EXPECT_EQ(bytes(buf, 9), (std::vector<zarn_ubyte>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    _zarn_ntohf(buf + 3);
    EXPECT_EQ(bytes(buf + 3, 4), (std::vector<zarn_ubyte>{6, 5, 4, 3}));
    _zarn_htonf(buf + 3);
    EXPECT_EQ(bytes(buf + 3, 4), (std::vector<zarn_ubyte>{3, 4, 5, 6}));
}

TEST(ByteOrderTest, NetworkOrderAddressesAreCopiedUnchanged) {
    zarn_ubyte buf[7] = {};
    const zarn_ubyte addr[4] = {192, 168, 1, 20};
    zarn_uint a;
    std::memcpy(&a, addr, 4);
    // The address and port are already in network order, so they are stored and read back byte for
    // byte. 0x1C36 is 28 × 256 + 54 = 7222.
    _zarn_set_ipaddr32(buf + 1, a);
    EXPECT_EQ(bytes(buf + 1, 4), bytes(addr, 4));
    EXPECT_EQ(_zarn_get_ipaddr32(buf + 1), a);
    zarn_ushort port;
    const zarn_ubyte portBytes[2] = {0x1C, 0x36};  // 7222
    std::memcpy(&port, portBytes, 2);
    _zarn_set_ipport16(buf + 5, port);
    EXPECT_EQ(bytes(buf + 5, 2), bytes(portBytes, 2));
    EXPECT_EQ(_zarn_get_ipport16(buf + 5), port);

    char text[16];
    // ntoa returns the buffer it filled.
    EXPECT_EQ(_zarn_ipaddr32_ntoa(a, text, sizeof text), text);
    EXPECT_STREQ(text, "192.168.1.20");
    char small[8];
    // With 8 bytes of room the text is cut to its first 7 characters plus the terminator, giving
    // "192.168".
    _zarn_ipaddr32_ntoa(a, small, sizeof small);
    EXPECT_STREQ(small, "192.168");
}
