// Tests of the typed value record: ownership of names and values, wire references and the pool.
#include <cstring>

#include "mem.hpp"
#include "msgpof.hpp"
#include "zarn_test.hpp"

namespace {

using qen::MsgPOF;

TEST(PofTest, CreateCopiesOrTakesOverName) {
    char local[] = "prop";
    MsgPOF* copied = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsgPOF_createEx(&copied, local, qen::kPofInt, ZARN_TRUE));
    EXPECT_NE(copied->name, local);
    EXPECT_STREQ(copied->name, "prop");
    EXPECT_EQ(copied->nameLen, 5);
    EXPECT_EQ(copied->type, qen::kPofInt);
    EXPECT_EQ(copied->data.longValue, 0);
    EXPECT_EQ(copied->asString, nullptr);
    EXPECT_EQ(copied->wireFlags, 0);
    qen::_zarnMsgPOF_destroyEx(copied);

    // Taken over: freed with the record (a leak or double free shows under the sanitizers).
    MsgPOF* taken = nullptr;
    char* heapName = qen::memStrdup("heap");
    ASSERT_ZARN_OK(qen::_zarnMsgPOF_createEx(&taken, heapName, qen::kPofNull, ZARN_FALSE));
    EXPECT_EQ(taken->name, heapName);
    qen::_zarnMsgPOF_destroyEx(taken);

    MsgPOF* unnamed = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsgPOF_createEx(&unnamed, nullptr, qen::kPofByte, ZARN_TRUE));
    EXPECT_EQ(unnamed->name, nullptr);
    EXPECT_EQ(unnamed->nameLen, 0);
    qen::_zarnMsgPOF_destroyEx(unnamed);

    EXPECT_EQ(qen::_zarnMsgPOF_createEx(nullptr, "x", qen::kPofInt, ZARN_TRUE), ZARN_INVALID_ARG);
    qen::_zarnMsgPOF_destroyEx(nullptr);
}

// Memory that lives in a wire buffer or belongs to the caller is never freed with the record;
// freeing a stack buffer would abort under the sanitizers.
TEST(PofTest, WireAndReferencedMemoryIsNotFreed) {
    char wire[] = "name\0value";
    MsgPOF* pof = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsgPOF_createEx(&pof, wire, qen::kPofString, ZARN_FALSE));
    pof->data.utf8Value = wire + 5;
    pof->dataSize = 6;
    pof->wireFlags = qen::kPofWireName | qen::kPofWireValue;
    EXPECT_EQ(qen::_zarnMsgPOF_wireRefCount(pof), 2);
    qen::_zarnMsgPOF_destroyEx(pof);

    zarn_ubyte caller[4] = {1, 2, 3, 4};
    ASSERT_ZARN_OK(qen::_zarnMsgPOF_createEx(&pof, "bytes", qen::kPofBytes, ZARN_TRUE));
    pof->data.bytesValue = caller;
    pof->dataSize = 4;
    pof->dataIsReferenced = true;
    EXPECT_EQ(qen::_zarnMsgPOF_wireRefCount(pof), 0);
    qen::_zarnMsgPOF_destroyEx(pof);
}

TEST(PofTest, ClearValueFreesOwnedValueAndKeepsName) {
    MsgPOF* pof = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsgPOF_createEx(&pof, "arr", qen::kPofLongArray, ZARN_TRUE));
    pof->data.arrayValue = qen::memAlloc(16);
    pof->dataSize = 2;
    pof->asString = qen::memStrdup("cached");
    qen::_zarnMsgPOF_clearValue(pof);
    EXPECT_EQ(pof->type, qen::kPofNull);
    EXPECT_EQ(pof->data.arrayValue, nullptr);
    EXPECT_EQ(pof->dataSize, 0);
    EXPECT_EQ(pof->asString, nullptr);
    EXPECT_STREQ(pof->name, "arr");
    qen::_zarnMsgPOF_destroyEx(pof);
}

TEST(PofTest, PooledRecordsComeBackToThePool) {
    ASSERT_ZARN_OK(qen::_zarnMsgPOF_createPool(4, 1));
    MsgPOF* records[6] = {};
    for (MsgPOF*& r : records) {
        ASSERT_ZARN_OK(qen::_zarnMsgPOF_createEx(&r, "p", qen::kPofInt, ZARN_TRUE));
    }
    // Four from the single block, the rest allocated singly.
    int pooled = 0;
    for (MsgPOF* r : records) pooled += r->block != nullptr ? 1 : 0;
    EXPECT_EQ(pooled, 4);
    for (MsgPOF* r : records) qen::_zarnMsgPOF_destroyEx(r);
    MsgPOF* again = nullptr;
    ASSERT_ZARN_OK(qen::_zarnMsgPOF_createEx(&again, "q", qen::kPofInt, ZARN_TRUE));
    EXPECT_NE(again->block, nullptr);
    EXPECT_STREQ(again->name, "q");
    EXPECT_EQ(again->wireFlags, 0);
    qen::_zarnMsgPOF_destroyEx(again);
    qen::_zarnMsgPOF_destroyPool();
}

}  // namespace
