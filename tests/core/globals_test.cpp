// Library globals: the life cycle and its hooks, the client settings with their checks, response
// ids, acknowledge modes, the callback record and its action texts, and the growable text.
#include <string>
#include <thread>
#include <utility>

#include "qenerr.hpp"
#include "zarn.hpp"
#include "zarnp.hpp"
#include "zarn_test.hpp"

namespace {

using namespace qen;

// Starts each test on a freshly opened library, closing whatever an earlier test left open.
class FreshLibraryFixture : public ::testing::Test {
protected:
    // Open counts uses, so closing repeats until the library is down; _zarn_Allocate then opens it
    // fresh with the defaults.
    void SetUp() override {
        while (_zarn_isOpen()) zarn_Close();
        ASSERT_ZARN_OK(_zarn_Allocate());
    }
};

using GlobalsTest = FreshLibraryFixture;

TEST_F(GlobalsTest, DefaultsAfterOpening) {
    // The values set by opening; both socket buffer sizes are 32768 bytes.
    const Zarnx& x = _zarn_getZarnx();
    EXPECT_EQ(x.intVersion, 3);
    EXPECT_EQ(x.socketReceiveSize.load(), 32768);
    EXPECT_EQ(x.socketSendSize.load(), 32768);
    EXPECT_EQ(x.pingInterval.load(), 60);
    EXPECT_EQ(x.socketConnectTimeout.load(), 3000);
    EXPECT_EQ(x.dupsInterval.load(), 250);
    EXPECT_EQ(x.dupsLimit.load(), 0);
    EXPECT_EQ(zarn_GetConnectAttemptCount(), 0);
    EXPECT_EQ(zarn_GetReconnectAttemptTimeout(), 0);
    zarn_bool allow = ZARN_TRUE;
    EXPECT_ZARN_OK(zarn_GetAllowCloseInCallback(&allow));
    EXPECT_EQ(allow, ZARN_FALSE);
    EXPECT_EQ(zarn_getExceptionOnFTSwitch(), ZARN_FALSE);
    EXPECT_EQ(zarn_GetExceptionOnFTEvents(), ZARN_FALSE);
    EXPECT_STREQ(zarn_Version(), "10.1.0");
}

// The name is what a refused set puts in the chain and, without its prefix, the test-name suffix.
struct CountRow {
    const char* name;
    zarn_status (*set)(zarn_int);
    zarn_int (*get)();
};

class CountSettingTest : public FreshLibraryFixture, public ::testing::WithParamInterface<CountRow> {};

TEST_P(CountSettingTest, StoresNonNegativeAndRefusesNegativeKeepingValue) {
    const CountRow& row = GetParam();
    zarnErrorContext ctx = 0;
    // A refused set records its name only on a thread that has an error context.
    ASSERT_ZARN_OK(zarnErrorContext_Create(&ctx));
    EXPECT_ZARN_OK(row.set(5));
    EXPECT_EQ(row.get(), 5);
    // A negative value is refused and the stored 5 stays; the chain then holds only the setter's
    // name, once.
    EXPECT_EQ(row.set(-1), ZARN_INVALID_ARG);
    EXPECT_EQ(row.get(), 5);
    const char* chain = nullptr;
    EXPECT_ZARN_OK(zarnErrorContext_GetLastErrorStackTrace(0, &chain));
    EXPECT_EQ(std::string(chain), std::string(row.name) + "\n");
    // Zero is accepted as the lower bound.
    EXPECT_ZARN_OK(row.set(0));
    EXPECT_EQ(row.get(), 0);
    EXPECT_ZARN_OK(zarnErrorContext_Close(ctx));
}

// Dropping the 8-character "zarn_Set" prefix gives names such as ConnectAttemptCount.
INSTANTIATE_TEST_SUITE_P(
    Settings, CountSettingTest,
    ::testing::Values(
        CountRow{"zarn_SetConnectAttemptCount", zarn_SetConnectAttemptCount, zarn_GetConnectAttemptCount},
        CountRow{"zarn_SetConnectAttemptDelay", zarn_SetConnectAttemptDelay, zarn_GetConnectAttemptDelay},
        CountRow{"zarn_SetConnectAttemptTimeout", zarn_SetConnectAttemptTimeout, zarn_GetConnectAttemptTimeout},
        CountRow{"zarn_SetReconnectAttemptCount", zarn_SetReconnectAttemptCount, zarn_GetReconnectAttemptCount},
        CountRow{"zarn_SetReconnectAttemptDelay", zarn_SetReconnectAttemptDelay, zarn_GetReconnectAttemptDelay},
        CountRow{"zarn_SetReconnectAttemptTimeout", zarn_SetReconnectAttemptTimeout,
                 zarn_GetReconnectAttemptTimeout}),
    [](const ::testing::TestParamInfo<CountRow>& info) { return std::string(info.param.name).substr(8); });

struct BufferRow {
    const char* name;
    zarn_int kilobytes;
    zarn_status status;
    zarn_int bytes;  // stored afterwards
};

class SocketBufferTest : public FreshLibraryFixture, public ::testing::WithParamInterface<BufferRow> {};

TEST_P(SocketBufferTest, StoresKilobytesAsBytes) {
    const BufferRow& row = GetParam();
    using Setter = zarn_status (*)(zarn_int);
    using Getter = zarn_int (*)();
    // The receive and send buffer setters follow the same rules, so each row runs against both.
    const std::pair<Setter, Getter> pairs[] = {{zarn_SetSocketReceiveBufferSize, zarn_GetSocketReceiveBufferSize},
                                               {zarn_SetSocketSendBufferSize, zarn_GetSocketSendBufferSize}};
    for (auto [set, get] : pairs) {
        // The setters take kilobytes and store bytes (64 becomes 65536). -1 is accepted and stored
        // as -1024; -2 and 3000000 (3072000000 bytes) are refused, leaving the 32768 default.
        EXPECT_EQ(set(row.kilobytes), row.status);
        EXPECT_EQ(get(), row.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SocketBufferTest,
                         ::testing::Values(BufferRow{"SixtyFour", 64, ZARN_OK, 65536},
                                           BufferRow{"Zero", 0, ZARN_OK, 0},
                                           BufferRow{"MinusOne", -1, ZARN_OK, -1024},
                                           BufferRow{"MinusTwoRefused", -2, ZARN_INVALID_ARG, 32768},
                                           BufferRow{"OverflowRefused", 3000000, ZARN_INVALID_ARG, 32768}),
                         [](const ::testing::TestParamInfo<BufferRow>& info) { return std::string(info.param.name); });

TEST_F(GlobalsTest, FlagsAreStoredAndReadBack) {
    EXPECT_ZARN_OK(zarn_SetAllowCloseInCallback(ZARN_TRUE));
    zarn_bool allow = ZARN_FALSE;
    EXPECT_ZARN_OK(zarn_GetAllowCloseInCallback(&allow));
    EXPECT_EQ(allow, ZARN_TRUE);
    // A null out pointer is refused.
    EXPECT_EQ(zarn_GetAllowCloseInCallback(nullptr), ZARN_INVALID_ARG);
    EXPECT_ZARN_OK(zarn_setExceptionOnFTSwitch(ZARN_TRUE));
    EXPECT_EQ(zarn_getExceptionOnFTSwitch(), ZARN_TRUE);
    EXPECT_ZARN_OK(zarn_SetExceptionOnFTEvents(ZARN_TRUE));
    EXPECT_EQ(zarn_GetExceptionOnFTEvents(), ZARN_TRUE);
}

TEST_F(GlobalsTest, ResponseIdsStartAtOneAndWrapPastTheLargest) {
    // After a fresh open, ids start at 1.
    EXPECT_EQ(_zarn_GetResponseID(), 1);
    EXPECT_EQ(_zarn_GetResponseID(), 2);
    {
        Zarnx& x = _zarn_getZarnx();
        // The counter is set directly under its lock; the next id is 2147483646, and the one after
        // wraps to 1.
        std::scoped_lock lk(x.responseLock);
        x.responseID = 2147483645;
    }
    EXPECT_EQ(_zarn_GetResponseID(), 2147483646);
    EXPECT_EQ(_zarn_GetResponseID(), 1);
}

TEST_F(GlobalsTest, OpenAndCloseCountUses) {
    // Trace: Open, Open, Close leave one use; Retain makes two and Close one; Release drops the
    // last and shuts the library down. The opening done by _zarn_Allocate adds no use.
    ASSERT_ZARN_OK(zarn_Open());
    ASSERT_ZARN_OK(zarn_Open());
    EXPECT_ZARN_OK(zarn_Close());
    EXPECT_TRUE(_zarn_isOpen());
    _libzarnGlobal_Retain();
    EXPECT_ZARN_OK(zarn_Close());
    EXPECT_TRUE(_zarn_isOpen());
    _libzarnGlobal_Release();
    EXPECT_FALSE(_zarn_isOpen());
    // Close on a library that is already down still returns ZARN_OK.
    EXPECT_ZARN_OK(zarn_Close());
}

TEST_F(GlobalsTest, CloseWithoutOpenShutsDownAtOnceAndReopenRestoresDefaults) {
    ASSERT_ZARN_OK(zarn_SetConnectAttemptCount(9));
    _libzarnGlobal_Retain();
    EXPECT_ZARN_OK(zarn_Close());
    EXPECT_FALSE(_zarn_isOpen());
    // The count set before shutdown is gone: the getter gives the default 0, and the library is
    // open again after that call.
    EXPECT_EQ(zarn_GetConnectAttemptCount(), 0);
    EXPECT_TRUE(_zarn_isOpen());
}

// Counters and the result the open hook gives, shared between the hooks and the test.
int gHookOpens = 0;
int gHookCloses = 0;
zarn_status gHookResult = ZARN_OK;
int gResponseOk = 0;

// A name, an open hook that fails with gHookResult or else counts and sets response_ok, and a
// close hook that counts and clears it.
const LibraryHooks kCountingHooks{
    "test",
    [](Zarnx* x) {
        if (gHookResult != ZARN_OK) return gHookResult;
        ++gHookOpens;
        x->response_ok = &gResponseOk;
        return ZARN_OK;
    },
    [](Zarnx* x) {
        ++gHookCloses;
        x->response_ok = nullptr;
    },
};

TEST_F(GlobalsTest, HooksJoinOpeningAndShutDown) {
    gHookOpens = gHookCloses = 0;
    gHookResult = ZARN_OK;
    ASSERT_ZARN_OK(_zarn_registerLibraryHooks(&kCountingHooks));
    // Registering on an open library runs the open hook at once; registering the same hooks again
    // does not run it a second time.
    EXPECT_EQ(gHookOpens, 1);  // already open: joined at once
    EXPECT_EQ(_zarn_getZarnx().response_ok, &gResponseOk);
    ASSERT_ZARN_OK(_zarn_registerLibraryHooks(&kCountingHooks));
    EXPECT_EQ(gHookOpens, 1);

    // Release shuts the library down here and runs the close hook once.
    _libzarnGlobal_Release();
    EXPECT_FALSE(_zarn_isOpen());
    EXPECT_EQ(gHookCloses, 1);
    EXPECT_EQ(_zarn_getZarnx().response_ok, nullptr);

    gHookResult = ZARN_INIT_FAILURE;
    // A failing open hook makes _zarn_Allocate fail and leaves the library closed; the getter then
    // reports -1.
    EXPECT_EQ(_zarn_Allocate(), ZARN_INIT_FAILURE);
    EXPECT_FALSE(_zarn_isOpen());
    EXPECT_EQ(zarn_GetConnectAttemptCount(), -1);

    gHookResult = ZARN_OK;
    // The hooks stay registered across the shutdown, so the next open runs the open hook again.
    EXPECT_ZARN_OK(_zarn_Allocate());
    EXPECT_EQ(gHookOpens, 2);
    EXPECT_EQ(_zarn_getZarnx().response_ok, &gResponseOk);
}

struct ModeRow {
    zarn_int mode;
    zarn_bool valid;
};

TEST(AcknowledgeModeTest, OnlyTheSixModesAreValid) {
    // Valid modes are 1..3 and 22..24; their neighbours 0, 4, 21 and 25, and -1, are not.
    const ModeRow rows[] = {{-1, ZARN_FALSE}, {0, ZARN_FALSE},  {1, ZARN_TRUE},   {2, ZARN_TRUE},
                            {3, ZARN_TRUE},   {4, ZARN_FALSE},  {21, ZARN_FALSE}, {22, ZARN_TRUE},
                            {23, ZARN_TRUE},  {24, ZARN_TRUE},  {25, ZARN_FALSE}};
    for (const ModeRow& row : rows) {
        SCOPED_TRACE(row.mode);
        EXPECT_EQ(_zarn_checkAcknowledgeMode(row.mode), row.valid);
    }
}

TEST(CallbackInfoTest, ActionTexts) {
    // Actions 0..8 map to these texts, 8 to an empty one; any other value on either side gives
    // "perform action".
    const char* expected[] = {"close a connection", "stop a connection", "close a session",
                              "call commit",        "call rollback",     "close a producer",
                              "close a context",    "stop a context",    ""};
    for (zarn_int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(_zarnCallbackThreadInfo_getActionString(i), expected[i]);
    }
    EXPECT_STREQ(_zarnCallbackThreadInfo_getActionString(9), "perform action");
    EXPECT_STREQ(_zarnCallbackThreadInfo_getActionString(-1), "perform action");
}

TEST(CallbackInfoTest, RecordBelongsToTheCallingThread) {
    int session = 0;
    CallbackInfoTag* args = nullptr;
    // The new record becomes the calling thread's current one, with the session and type passed
    // in. Another thread sees none, destroy leaves none, and a null out pointer is refused.
    ASSERT_ZARN_OK(_zarnListenerCallbackArgs_create(&args, nullptr, &session, nullptr, kCallbackMessageListener));
    EXPECT_EQ(_zarnListenerCallbackArgs_get(), args);
    EXPECT_EQ(args->_session, &session);
    EXPECT_EQ(args->callbackType, kCallbackMessageListener);
    CallbackInfoTag* seenElsewhere = args;
    std::thread([&] { seenElsewhere = _zarnListenerCallbackArgs_get(); }).join();
    EXPECT_EQ(seenElsewhere, nullptr);
    _zarnListenerCallbackArgs_destroy(args);
    EXPECT_EQ(_zarnListenerCallbackArgs_get(), nullptr);
    EXPECT_EQ(_zarnListenerCallbackArgs_create(nullptr, nullptr, nullptr, nullptr, 1), ZARN_INVALID_ARG);
}

// A listener's callback that runs another callback on the same thread: each record is destroyed
// once by its own creator (the sanitizer catches a double free or a leak).
TEST(CallbackInfoTest, NestedRecordsAreDestroyedByTheirCreators) {
    CallbackInfoTag* outer = nullptr;
    CallbackInfoTag* inner = nullptr;
    ASSERT_ZARN_OK(_zarnListenerCallbackArgs_create(&outer, nullptr, nullptr, nullptr, kCallbackMessageListener));
    ASSERT_ZARN_OK(_zarnListenerCallbackArgs_create(&inner, nullptr, nullptr, nullptr, kCallbackCompletionListener));
    // The latest record is current; destroying it leaves no record current, rather than the outer
    // one.
    EXPECT_EQ(_zarnListenerCallbackArgs_get(), inner);
    _zarnListenerCallbackArgs_destroy(inner);
    EXPECT_EQ(_zarnListenerCallbackArgs_get(), nullptr);
    _zarnListenerCallbackArgs_destroy(outer);
    EXPECT_EQ(_zarnListenerCallbackArgs_get(), nullptr);
}

TEST(SafeStringTest, GrowsInStepsOf256) {
    SafeStringRec* s = nullptr;
    ASSERT_ZARN_OK(_zarnSafeString_create(&s, 4));
    EXPECT_EQ(s->size, 4);
    EXPECT_ZARN_OK(_zarnSafeString_append(s, "abcdef"));
    // Six characters plus a terminator need 7 of 4 bytes, so the size grows by 256 to 260; a null
    // append changes nothing.
    EXPECT_EQ(s->size, 260);
    EXPECT_EQ(s->length, 6);
    EXPECT_STREQ(_zarnSafeString_getString(s), "abcdef");
    EXPECT_ZARN_OK(_zarnSafeString_append(s, nullptr));
    EXPECT_EQ(s->length, 6);
    const std::string big(600, 'z');
    EXPECT_ZARN_OK(_zarnSafeString_append(s, big.c_str()));
    // 606 + 1 = 607 exceeds 260 and 516, so two steps give 772.
    EXPECT_EQ(s->size, 772);  // 606 + 1 needs two more steps
    EXPECT_EQ(std::string(_zarnSafeString_getString(s)), "abcdef" + big);
    _zarnSafeString_destroy(s);
}

TEST(SafeStringTest, ClearResetsToCapacity256AndCopyIsNullWhenEmpty) {
    SafeStringRec* s = nullptr;
    ASSERT_ZARN_OK(_zarnSafeString_create(&s, 8));
    // An empty string gives a null copy. A copy owns its own memory, so it still reads "abc" after
    // clear, which resets the string to 256 bytes and length 0.
    EXPECT_EQ(_zarnSafeString_getStringCopy(s), nullptr);
    ASSERT_ZARN_OK(_zarnSafeString_append(s, "abc"));
    auto copy = _zarnSafeString_getStringCopy(s);
    ASSERT_NE(copy, nullptr);
    ASSERT_ZARN_OK(_zarnSafeString_clear(&s));
    EXPECT_STREQ(copy.get(), "abc");
    EXPECT_EQ(s->size, 256);
    EXPECT_EQ(s->length, 0);
    EXPECT_STREQ(_zarnSafeString_getString(s), "");
    _zarnSafeString_destroy(s);
}

TEST(SafeStringTest, SizeBelowOneIsRefused) {
    SafeStringRec* s = nullptr;
    // A size below one is refused and the out pointer stays null; a null out pointer is refused
    // too.
    EXPECT_EQ(_zarnSafeString_create(&s, 0), ZARN_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(_zarnSafeString_create(nullptr, 4), ZARN_INVALID_ARG);
}

}  // namespace
