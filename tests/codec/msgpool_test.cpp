// Record memory of the codec: message and destination records recycled through their pools come
// back as fresh records, property records read from the wire stay valid in whatever order they and
// their message go, and the no-pools switch makes every record a single allocation.
#include <cstdlib>
#include <string>
#include <vector>

#include "dest.hpp"
#include "msg.hpp"
#include "msgtest_support.hpp"
#include "zarn.hpp"

namespace {

using namespace qen;

// A map message with a destination and the given int properties, as received bytes.
Bytes receivedFrame(const std::vector<std::string>& names) {
    zarnMapMsg msg = nullptr;
    EXPECT_ZARN_OK(zarnMapMsg_Create(&msg));
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_ZARN_OK(zarnMsg_SetIntProperty(msg, names[i].c_str(), static_cast<zarn_int>(i)));
    }
    EXPECT_ZARN_OK(zarnMapMsg_SetInt(msg, "field", 7));
    zarnTopic topic = 0;
    EXPECT_ZARN_OK(zarnTopic_Create(&topic, "a.b"));
    EXPECT_ZARN_OK(zarnMsg_SetDestination(msg, topic));
    EXPECT_ZARN_OK(zarnTopic_Destroy(topic));
    Bytes frame = frameOf(msg);
    EXPECT_ZARN_OK(zarnMsg_Destroy(msg));
    return frame;
}

std::vector<std::string> names(int count) {
    std::vector<std::string> out;
    // Appended, not "p" + ...: GCC 12 reports a false -Wrestrict in that operator+ at -O3.
    for (int i = 0; i < count; ++i) out.push_back(std::string("p").append(std::to_string(i)));
    return out;
}

// Opens the library afresh with "ZARN_CCLIENT_NOPOOLS" as given (null: unset); restores the
// pooled library when done.
class PoolSwitchFixture : public ::testing::Test {
protected:
    static void reopen(const char* noPools) {
        while (_zarn_isOpen()) zarn_Close();
        if (noPools != nullptr) {
            setenv("ZARN_CCLIENT_NOPOOLS", noPools, 1);
        } else {
            unsetenv("ZARN_CCLIENT_NOPOOLS");
        }
        ASSERT_ZARN_OK(_zarn_Allocate());
    }
    void SetUp() override { reopen(nullptr); }
    void TearDown() override { reopen(nullptr); }
};

using MsgPoolTest = PoolSwitchFixture;

TEST_F(MsgPoolTest, DestroyedMessageRecordComesBackFresh) {
    zarnMsg first = nullptr;
    ASSERT_ZARN_OK(zarnMsg_Create(&first));
    ASSERT_NE(toMsg(first)->block, nullptr);
    ASSERT_ZARN_OK(zarnMsg_SetStringProperty(first, "left", "over"));
    ASSERT_ZARN_OK(zarnMsg_SetPriority(first, 9));
    ASSERT_ZARN_OK(zarnMsg_SetMessageID(first, "ID:1"));
    zarnQueue queue = 0;
    ASSERT_ZARN_OK(zarnQueue_Create(&queue, "q"));
    ASSERT_ZARN_OK(zarnMsg_SetDestination(first, queue));
    ASSERT_ZARN_OK(zarnQueue_Destroy(queue));
    Msg* const record = toMsg(first);
    ASSERT_ZARN_OK(zarnMsg_Destroy(first));
    // The dead record is recognised as such while it waits in the pool.
    EXPECT_EQ(zarnMsg_Destroy(first), ZARN_INVALID_MSG);

    zarnMsg second = nullptr;
    ASSERT_ZARN_OK(zarnMsg_Create(&second));
    ASSERT_EQ(toMsg(second), record);
    EXPECT_NE(record->block, nullptr);
    zarn_int priority = 0;
    EXPECT_ZARN_OK(zarnMsg_GetPriority(second, &priority));
    EXPECT_EQ(priority, 4);
    const char* id = "unset";
    EXPECT_ZARN_OK(zarnMsg_GetMessageID(second, &id));
    EXPECT_EQ(id, nullptr);
    zarnDestination dest = 1;
    EXPECT_ZARN_OK(zarnMsg_GetDestination(second, &dest));
    EXPECT_EQ(dest, 0u);
    zarn_bool exists = ZARN_TRUE;
    EXPECT_ZARN_OK(zarnMsg_PropertyExists(second, "left", &exists));
    EXPECT_EQ(exists, ZARN_FALSE);
    EXPECT_ZARN_OK(zarnMsg_Destroy(second));
}

TEST_F(MsgPoolTest, MessagesBeyondThePoolAreAllocatedSingly) {
    // The pool holds 512 records; the ones beyond are made and freed singly, in any order.
    std::vector<zarnMsg> msgs(600, nullptr);
    for (zarnMsg& m : msgs) ASSERT_ZARN_OK(zarnMsg_Create(&m));
    size_t pooled = 0;
    for (zarnMsg m : msgs) pooled += toMsg(m)->block != nullptr ? 1 : 0;
    // The library's shared OK reply holds one record of the pool.
    EXPECT_EQ(pooled, 511u);
    for (size_t i = 0; i < msgs.size(); i += 2) EXPECT_ZARN_OK(zarnMsg_Destroy(msgs[i]));
    for (size_t i = 1; i < msgs.size(); i += 2) EXPECT_ZARN_OK(zarnMsg_Destroy(msgs[i]));
}

struct SwitchRow {
    const char* name;
    const char* noPools;  // "ZARN_CCLIENT_NOPOOLS", null for unset
    bool pooled;
};

class PoolSwitchTest : public PoolSwitchFixture, public ::testing::WithParamInterface<SwitchRow> {};

TEST_P(PoolSwitchTest, RecordsComeFromPoolsOnlyWhenPoolsAreOn) {
    const SwitchRow& row = GetParam();
    reopen(row.noPools);
    const Bytes frame = receivedFrame(names(3));
    zarnMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&msg, frame.data()));
    Msg* m = toMsg(msg);
    EXPECT_EQ(m->block != nullptr, row.pooled);
    ASSERT_NE(m->JMSDestination, nullptr);
    EXPECT_EQ(m->JMSDestination->block != nullptr, row.pooled);
    MsgPOF* pof = nullptr;
    ASSERT_ZARN_OK(_zarnMsg_getProperty(m, "p1", &pof));
    EXPECT_EQ(pof->block != nullptr, row.pooled);
    EXPECT_EQ(pof->data.intValue, 1);
    EXPECT_ZARN_OK(zarnMsg_Destroy(msg));
}

INSTANTIATE_TEST_SUITE_P(Rows, PoolSwitchTest,
                         ::testing::Values(SwitchRow{"Unset", nullptr, true}, SwitchRow{"One", "1", false},
                                           SwitchRow{"OtherValue", "2", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OutliveRow {
    const char* name;
    int properties;        // spans several record blocks from 17 on
    bool recordsFirst;     // destroy the taken-out records before the message
};

class WireRecordLifetimeTest : public PoolSwitchFixture, public ::testing::WithParamInterface<OutliveRow> {};

// Records taken out of a received message's map belong to the caller and stay usable after the
// message is gone; every record and block is freed once, whatever the order.
TEST_P(WireRecordLifetimeTest, TakenRecordsOutliveTheirMessage) {
    const OutliveRow& row = GetParam();
    const Bytes frame = receivedFrame(names(row.properties));
    zarnMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&msg, frame.data()));
    Msg* m = toMsg(msg);
    ASSERT_ZARN_OK(_zarnMsg_liftProperties(m));
    std::vector<MsgPOF*> taken;
    for (int i = 0; i < row.properties; i += 2) {
        MsgPOF* pof = nullptr;
        // Appended, not "p" + ...: see names().
        ASSERT_ZARN_OK(_zarnMsgPOFMap_remove(m->props, std::string("p").append(std::to_string(i)).c_str(), &pof));
        // Its name points into the message's kept bytes, which go with the message: the record
        // keeps only its value here.
        m->propsRefWireCount -= _zarnMsgPOF_wireRefCount(pof);
        pof->wireFlags = 0;
        pof->name = nullptr;
        taken.push_back(pof);
    }
    if (row.recordsFirst) {
        for (MsgPOF* pof : taken) _zarnMsgPOF_destroyEx(pof);
    }
    // The records left in the map still read back.
    zarn_int value = -1;
    if (row.properties > 1) {
        EXPECT_ZARN_OK(zarnMsg_GetIntProperty(msg, "p1", &value));
        EXPECT_EQ(value, 1);
    }
    EXPECT_ZARN_OK(zarnMsg_Destroy(msg));
    if (!row.recordsFirst) {
        for (size_t i = 0; i < taken.size(); ++i) {
            EXPECT_EQ(taken[i]->data.intValue, static_cast<zarn_int>(2 * i));
            _zarnMsgPOF_destroyEx(taken[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WireRecordLifetimeTest,
                         ::testing::Values(OutliveRow{"OneRecordMessageFirst", 1, false},
                                           OutliveRow{"OneBlockRecordsFirst", 10, true},
                                           OutliveRow{"OneBlockMessageFirst", 10, false},
                                           OutliveRow{"SeveralBlocksRecordsFirst", 40, true},
                                           OutliveRow{"SeveralBlocksMessageFirst", 40, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The property names in the message's iteration order (the order it writes them in).
std::vector<std::string> propertyNames(zarnMsg m) {
    std::vector<std::string> out;
    zarnMsgEnum names = nullptr;
    EXPECT_ZARN_OK(zarnMsg_GetPropertyNames(m, &names));
    if (names == nullptr) return out;
    const char* name = nullptr;
    while (zarnMsgEnum_GetNextName(names, &name) == ZARN_OK) out.emplace_back(name);
    zarnMsgEnum_Destroy(names);
    return out;
}

// The iteration order of a message whose properties are set in the order given.
std::vector<std::string> orderAfterSetting(const std::vector<std::string>& names) {
    zarnMsg m = nullptr;
    EXPECT_ZARN_OK(zarnMsg_Create(&m));
    for (const std::string& name : names) EXPECT_ZARN_OK(zarnMsg_SetIntProperty(m, name.c_str(), 0));
    std::vector<std::string> order = propertyNames(m);
    EXPECT_ZARN_OK(zarnMsg_Destroy(m));
    return order;
}

TEST_F(MsgPoolTest, ReceivedPropertiesSpanningSeveralBlocksReadBack) {
    // More properties than the first block of records holds: every record is put, in wire order
    // as any map is filled, and keeps its value.
    const std::vector<std::string> sent = names(40);
    const std::vector<std::string> wireOrder = orderAfterSetting(sent);
    const Bytes frame = receivedFrame(sent);
    zarnMsg msg = nullptr;
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&msg, frame.data()));
    EXPECT_EQ(propertyNames(msg), orderAfterSetting(wireOrder));
    for (size_t i = 0; i < sent.size(); ++i) {
        zarn_int value = -1;
        EXPECT_ZARN_OK(zarnMsg_GetIntProperty(msg, sent[i].c_str(), &value));
        EXPECT_EQ(value, static_cast<zarn_int>(i));
    }
    // Written again, the pairs read back the same.
    const Bytes again = frameOf(msg);
    EXPECT_ZARN_OK(zarnMsg_Destroy(msg));
    ASSERT_ZARN_OK(zarnMsg_CreateFromBytes(&msg, again.data()));
    EXPECT_EQ(propertyNames(msg).size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        zarn_int value = -1;
        EXPECT_ZARN_OK(zarnMsg_GetIntProperty(msg, sent[i].c_str(), &value));
        EXPECT_EQ(value, static_cast<zarn_int>(i));
    }
    EXPECT_ZARN_OK(zarnMsg_Destroy(msg));
}

}  // namespace
