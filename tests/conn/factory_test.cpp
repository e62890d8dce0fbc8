// Connection factories: the property hash, connect settings with library overrides and clamping,
// factory credentials, the public setters and their refusals, the print form, the choice among
// load-balanced servers (with the connection side replaced by a scripted table), and metadata.
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cfact.hpp"
#include "cfimpl.hpp"
#include "jmsssl.hpp"
#include "trace.hpp"
#include "zarn_test.hpp"

namespace {

using qen::CFImpl;
using qen::ConnectionFactoryView;
using qen::PropertyHash;
using qen::PropertyHashPtr;

// Returns an empty string when the lookup fails or gives no text. Callers can then pass the result
// straight to endsWith and stream it as a failure message without checking for null.
std::string lastErrorText() {
    const char* text = nullptr;
    if (zarnErrorContext_GetLastErrorString(0, &text) != ZARN_OK || text == nullptr) return {};
    return text;
}

// Error texts carry a time prefix; the message is what follows it.
bool endsWith(const std::string& text, const std::string& tail) {
    // The size check comes first so that text.size() - tail.size() cannot wrap around as an
    // unsigned value. For text "ab" and tail "abc" it returns false instead of comparing from a
    // huge offset.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Uses EXPECT_EQ rather than ASSERT_EQ because gtest's ASSERT macros only work in functions
// returning void. A failed create still hands a null pointer to the caller, and the test goes on
// to report later failures.
PropertyHashPtr newHash() {
    PropertyHash* hash = nullptr;
    EXPECT_EQ(qen::_zarnPropertyHash_create(&hash), ZARN_OK);
    return PropertyHashPtr(hash);
}

// The text from _zarnPropertyHash_toString is released here with std::free, so the caller owns it
// as malloc'd memory. A null result becomes "<null>" so a comparison fails readably instead of
// building a std::string from null.
std::string toText(const PropertyHash* hash) {
    char* text = nullptr;
    EXPECT_EQ(qen::_zarnPropertyHash_toString(hash, &text), ZARN_OK);
    std::string out = text != nullptr ? text : "<null>";
    std::free(text);
    return out;
}

// Resolves a public factory handle to its internal record through ObjectRef::acquire with the
// factory kind, and gives nullptr for a handle that does not resolve. The tests only use the
// result while the factory has not yet been destroyed.
CFImpl* implOf(zarnConnectionFactory factory) {
    qen::ObjectRef<qen::ConnectionFactory> ref;
    if (qen::ObjectRef<qen::ConnectionFactory>::acquire(factory, qen::kConnectionFactoryKind, false, &ref) != ZARN_OK)
        return nullptr;
    return ref->cfImpl;
}

// An open library and an error context for the test's thread.
class OpenLibraryFixture : public testing::Test {
protected:
    // The library is opened once per suite and closed after its last test, so every test using
    // this fixture runs with the library open.
    static void SetUpTestSuite() { ASSERT_ZARN_OK(zarn_Open()); }
    static void TearDownTestSuite() { zarn_Close(); }
    // Each test gets its own error context, and TearDown closes it even when the test body stopped
    // on a failed assertion.
    void SetUp() override { ASSERT_ZARN_OK(zarnErrorContext_Create(&errors_)); }
    void TearDown() override { zarnErrorContext_Close(errors_); }
    zarnErrorContext errors_ = 0;
};

// ---- Property hash ------------------------------------------------------------------------------

using PropertyHashTest = OpenLibraryFixture;

// Each typed setter is read back through its matching getter. The pointer entry must come back as
// the very address stored, not a copy of what it points to.
TEST_F(PropertyHashTest, GettersCheckPresenceAndType) {
    auto hash = newHash();
    ASSERT_ZARN_OK(qen::_zarnProperty_setBool(hash.get(), "b", ZARN_TRUE));
    ASSERT_ZARN_OK(qen::_zarnProperty_setLong(hash.get(), "l", -7));
    ASSERT_ZARN_OK(qen::_zarnProperty_setDouble(hash.get(), "d", 2.5));
    ASSERT_ZARN_OK(qen::_zarnProperty_setString(hash.get(), "s", "text"));
    // target only supplies an address; its value is never read.
    int target = 0;
    ASSERT_ZARN_OK(qen::_zarnProperty_setPtr(hash.get(), "p", &target));

    zarn_bool b = ZARN_FALSE;
    zarn_long l = 0;
    zarn_double d = 0;
    const char* s = nullptr;
    void* p = nullptr;
    EXPECT_ZARN_OK(qen::_zarnProperty_getBool(hash.get(), "b", &b));
    EXPECT_EQ(b, ZARN_TRUE);
    EXPECT_ZARN_OK(qen::_zarnProperty_getLong(hash.get(), "l", &l));
    EXPECT_EQ(l, -7);
    EXPECT_ZARN_OK(qen::_zarnProperty_getDouble(hash.get(), "d", &d));
    EXPECT_EQ(d, 2.5);
    EXPECT_ZARN_OK(qen::_zarnProperty_getString(hash.get(), "s", &s));
    EXPECT_STREQ(s, "text");
    EXPECT_ZARN_OK(qen::_zarnProperty_getPtr(hash.get(), "p", &p));
    EXPECT_EQ(p, &target);

    // Wrong type and absent names leave the out value alone.
    l = 99;
    // Reading a string entry as a long gives ZARN_INVALID_TYPE and reading an absent name gives
    // ZARN_NOT_FOUND; in both cases l must still hold 99.
    EXPECT_EQ(qen::_zarnProperty_getLong(hash.get(), "s", &l), ZARN_INVALID_TYPE);
    EXPECT_EQ(qen::_zarnProperty_getLong(hash.get(), "missing", &l), ZARN_NOT_FOUND);
    EXPECT_EQ(l, 99);
    EXPECT_EQ(qen::_zarnProperty_getString(hash.get(), "b", &s), ZARN_INVALID_TYPE);
    // A null hash, a null name or a null out pointer is each refused with ZARN_INVALID_ARG.
    EXPECT_EQ(qen::_zarnProperty_getBool(nullptr, "b", &b), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnProperty_getBool(hash.get(), nullptr, &b), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnProperty_getBool(hash.get(), "b", nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnProperty_setLong(nullptr, "x", 1), ZARN_INVALID_ARG);

    zarn_bool exists = ZARN_FALSE;
    EXPECT_ZARN_OK(qen::_zarnProperty_Exists(hash.get(), "d", &exists));
    EXPECT_EQ(exists, ZARN_TRUE);
    // The lookup is case-sensitive: "d" exists but "D" does not.
    EXPECT_ZARN_OK(qen::_zarnProperty_Exists(hash.get(), "D", &exists));
    EXPECT_EQ(exists, ZARN_FALSE);
    // Five entries, one for each setter call above.
    EXPECT_EQ(qen::_zarnPropertyHash_count(hash.get()), 5u);
}

// Setting the same name three times leaves one entry. The last set also replaces the type, so
// after setLong the value can no longer be read as a string.
TEST_F(PropertyHashTest, OverwriteReplacesValueAndType) {
    auto hash = newHash();
    ASSERT_ZARN_OK(qen::_zarnProperty_setString(hash.get(), "k", "first"));
    ASSERT_ZARN_OK(qen::_zarnProperty_setString(hash.get(), "k", "second"));
    const char* s = nullptr;
    ASSERT_ZARN_OK(qen::_zarnProperty_getString(hash.get(), "k", &s));
    EXPECT_STREQ(s, "second");
    ASSERT_ZARN_OK(qen::_zarnProperty_setLong(hash.get(), "k", 4));
    zarn_long l = 0;
    EXPECT_ZARN_OK(qen::_zarnProperty_getLong(hash.get(), "k", &l));
    EXPECT_EQ(l, 4);
    EXPECT_EQ(qen::_zarnProperty_getString(hash.get(), "k", &s), ZARN_INVALID_TYPE);
    EXPECT_EQ(qen::_zarnPropertyHash_count(hash.get()), 1u);
}

// setString stores its own copy, so changing the caller's buffer afterwards does not change the
// stored "abc".
TEST_F(PropertyHashTest, StringValueIsCopied) {
    auto hash = newHash();
    char value[] = "abc";
    ASSERT_ZARN_OK(qen::_zarnProperty_setString(hash.get(), "k", value));
    value[0] = 'X';
    const char* s = nullptr;
    ASSERT_ZARN_OK(qen::_zarnProperty_getString(hash.get(), "k", &s));
    EXPECT_STREQ(s, "abc");
}

// The clone must survive both a later change to the source and the source's destruction by
// hash.reset(), still reading "one" and 3.
TEST_F(PropertyHashTest, CloneIsDeep) {
    auto hash = newHash();
    ASSERT_ZARN_OK(qen::_zarnProperty_setString(hash.get(), "s", "one"));
    ASSERT_ZARN_OK(qen::_zarnProperty_setLong(hash.get(), "l", 3));
    PropertyHash* raw = nullptr;
    ASSERT_ZARN_OK(qen::_zarnPropertyHash_clone(&raw, hash.get()));
    PropertyHashPtr copy(raw);
    ASSERT_ZARN_OK(qen::_zarnProperty_setString(hash.get(), "s", "two"));
    hash.reset();
    const char* s = nullptr;
    ASSERT_ZARN_OK(qen::_zarnProperty_getString(copy.get(), "s", &s));
    EXPECT_STREQ(s, "one");
    zarn_long l = 0;
    EXPECT_ZARN_OK(qen::_zarnProperty_getLong(copy.get(), "l", &l));
    EXPECT_EQ(l, 3);

    // 0x1 is a sentinel no real hash pointer takes. The check proves that cloning a null source
    // returns OK and writes nullptr into the out pointer rather than leaving it untouched.
    PropertyHash* none = reinterpret_cast<PropertyHash*>(0x1);
    EXPECT_EQ(qen::_zarnPropertyHash_clone(&none, nullptr), ZARN_OK);
    EXPECT_EQ(none, nullptr);
}

// Each row builds a hash holding one entry "a" and compares the whole text form. Booleans print as
// TRUE or FALSE, longs in decimal even beyond 32 bits, doubles with six decimals, a null string as
// NULL, a pointer as "(pointer)" rather than its address, and an empty hash as "".
TEST_F(PropertyHashTest, TextFormOfEachType) {
    int target = 0;
    // The rows use captureless lambdas so they convert to plain function pointers. The void*
    // argument carries &target into the Pointer row.
    const struct {
        const char* name;
        void (*set)(PropertyHash*, void*);
        const char* text;
    } rows[] = {
        {"True", [](PropertyHash* h, void*) { qen::_zarnProperty_setBool(h, "a", ZARN_TRUE); }, "a=TRUE"},
        {"False", [](PropertyHash* h, void*) { qen::_zarnProperty_setBool(h, "a", ZARN_FALSE); }, "a=FALSE"},
        {"Long", [](PropertyHash* h, void*) { qen::_zarnProperty_setLong(h, "a", -5000000000LL); }, "a=-5000000000"},
        {"Double", [](PropertyHash* h, void*) { qen::_zarnProperty_setDouble(h, "a", 1.5); }, "a=1.500000"},
        {"String", [](PropertyHash* h, void*) { qen::_zarnProperty_setString(h, "a", "v"); }, "a=v"},
        {"NullString", [](PropertyHash* h, void*) { qen::_zarnProperty_setString(h, "a", nullptr); }, "a=NULL"},
        {"Pointer", [](PropertyHash* h, void* p) { qen::_zarnProperty_setPtr(h, "a", p); }, "a=(pointer)"},
        {"Empty", [](PropertyHash*, void*) {}, ""},
    };
    // Each row gets a fresh hash so entries from earlier rows cannot show up in the text, and
    // SCOPED_TRACE tags any failure with the row's name.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto hash = newHash();
        row.set(hash.get(), &target);
        EXPECT_EQ(toText(hash.get()), row.text);
    }
}

// The order of pairs is not fixed, so both orders are accepted; pairs are joined by a bare comma
// with no spaces.
TEST_F(PropertyHashTest, TextFormJoinsPairsWithCommas) {
    auto hash = newHash();
    ASSERT_ZARN_OK(qen::_zarnProperty_setLong(hash.get(), "x", 1));
    ASSERT_ZARN_OK(qen::_zarnProperty_setLong(hash.get(), "y", 2));
    const std::string text = toText(hash.get());
    EXPECT_TRUE(text == "x=1,y=2" || text == "y=2,x=1") << text;
}

// ---- Connect settings ----------------------------------------------------------------------------

struct SettingsCase {
    // Used as the gtest name suffix, so it may hold only letters, digits and underscores.
    const char* name;
    // Each pair is stored with setLong before reading; an empty list means no hash is passed at
    // all.
    std::vector<std::pair<const char*, zarn_long>> properties;
    // The three lib values go to the library-wide setters; 0 leaves the property or default value
    // in force, as the Defaults row shows.
    zarn_int libConnectCount;
    zarn_int libConnectDelay;
    zarn_int libReconnectTimeout;
    // Listed in the order connect count, connect delay, connect timeout, reconnect count,
    // reconnect delay, reconnect timeout, as the PropertiesTaken row lines up with its six
    // properties.
    qen::ConnectSettings expected;
};

std::string settingsName(const testing::TestParamInfo<SettingsCase>& info) {
    return info.param.name;
}

// The library-wide setters take no handle, so their values persist from row to row. TearDown puts
// all three back to 0 so each row starts from the Defaults baseline.
class ConnectSettingsTest : public testing::TestWithParam<SettingsCase> {
protected:
    static void SetUpTestSuite() { ASSERT_ZARN_OK(zarn_Open()); }
    static void TearDownTestSuite() { zarn_Close(); }
    void TearDown() override {
        zarn_SetConnectAttemptCount(0);
        zarn_SetConnectAttemptDelay(0);
        zarn_SetReconnectAttemptTimeout(0);
    }
};

// Properties are stored first, then the library-wide values, then readConnectSettings fills got.
// All six fields are compared separately so a failure names the field that differs.
TEST_P(ConnectSettingsTest, DefaultsPropertiesOverridesAndClamping) {
    const SettingsCase& row = GetParam();
    auto hash = newHash();
    for (const auto& [key, value] : row.properties) ASSERT_ZARN_OK(qen::_zarnProperty_setLong(hash.get(), key, value));
    ASSERT_ZARN_OK(zarn_SetConnectAttemptCount(row.libConnectCount));
    ASSERT_ZARN_OK(zarn_SetConnectAttemptDelay(row.libConnectDelay));
    ASSERT_ZARN_OK(zarn_SetReconnectAttemptTimeout(row.libReconnectTimeout));
    qen::ConnectSettings got;
    // A row with no properties passes nullptr instead of an empty hash, so Defaults and the
    // library-only rows also cover reading from a null hash.
    qen::readConnectSettings(row.properties.empty() ? nullptr : hash.get(), &got);
    EXPECT_EQ(got.connect_attempt_count, row.expected.connect_attempt_count);
    EXPECT_EQ(got.connect_attempt_delay, row.expected.connect_attempt_delay);
    EXPECT_EQ(got.connectAttemptTimeout, row.expected.connectAttemptTimeout);
    EXPECT_EQ(got.reconnect_attempt_count, row.expected.reconnect_attempt_count);
    EXPECT_EQ(got.reconnect_attempt_delay, row.expected.reconnect_attempt_delay);
    EXPECT_EQ(got.reconnectAttemptTimeout, row.expected.reconnectAttemptTimeout);
}

// Defaults are count 2, delay 500, timeout 0 for connecting and count 4, delay 500, timeout 0 for
// reconnecting. Counts of 0 or -3 fall back to those defaults. Delays below 250 become 250 (1 and
// 249), while 250 itself stays. Timeouts below 100 become 100 (50 and 99), but 0 stays 0. A count
// of 5000000000 saturates to 2147483647. Keys spelled the other way round from the setters' keys,
// with the connect key's "attempttimeout" joined and the reconnect key's "attempt.timeout" dotted,
// are ignored.
const SettingsCase kSettingsCases[] = {
    {"Defaults", {}, 0, 0, 0, {2, 500, 0, 4, 500, 0}},
    {"PropertiesTaken",
     {{qen::kPropConnectAttemptCount, 7},
      {qen::kPropConnectAttemptDelay, 1000},
      {qen::kPropConnectAttemptTimeout, 3000},
      {qen::kPropReconnectAttemptCount, 9},
      {qen::kPropReconnectAttemptDelay, 800},
      {qen::kPropReconnectAttemptTimeout, 4000}},
     0, 0, 0, {7, 1000, 3000, 9, 800, 4000}},
    {"ZeroAndNegativeIgnored",
     {{qen::kPropConnectAttemptCount, 0}, {qen::kPropReconnectAttemptCount, -3}}, 0, 0, 0, {2, 500, 0, 4, 500, 0}},
    {"ShortDelaysBecome250",
     {{qen::kPropConnectAttemptDelay, 1}, {qen::kPropReconnectAttemptDelay, 249}}, 0, 0, 0, {2, 250, 0, 4, 250, 0}},
    {"Delay250Kept", {{qen::kPropConnectAttemptDelay, 250}}, 0, 0, 0, {2, 250, 0, 4, 500, 0}},
    {"ShortTimeoutsBecome100",
     {{qen::kPropConnectAttemptTimeout, 50}, {qen::kPropReconnectAttemptTimeout, 99}}, 0, 0, 0,
     {2, 500, 100, 4, 500, 100}},
    {"TimeoutKeysDifferInForm",
     {{"com.velko.zarnq.connect.attempttimeout", 3000}, {"com.velko.zarnq.reconnect.attempt.timeout", 3000}}, 0, 0,
     0, {2, 500, 0, 4, 500, 0}},
    {"LibrarySettingsOverrideProperties",
     {{qen::kPropConnectAttemptCount, 7}, {qen::kPropConnectAttemptDelay, 1000}}, 3, 300, 60,
     {3, 300, 0, 4, 500, 100}},
    {"LibraryDelayIsClampedToo", {}, 0, 10, 0, {2, 250, 0, 4, 500, 0}},
    {"HugeValueSaturates", {{qen::kPropConnectAttemptCount, 5000000000LL}}, 0, 0, 0, {2147483647, 500, 0, 4, 500, 0}},
};

// In LibrarySettingsOverrideProperties, library count 3 and delay 300 replace the properties' 7
// and 1000. The library reconnect timeout 60 is clamped to 100 and lands only on the reconnect
// timeout. In the row after it, a library delay of 10 is clamped to 250, the same as a property
// delay.
INSTANTIATE_TEST_SUITE_P(Cases, ConnectSettingsTest, testing::ValuesIn(kSettingsCases), settingsName);

// ---- Credentials --------------------------------------------------------------------------------

TEST(FactoryCredentialsTest, PropertiesFillOnlyWhenNoUserGiven) {
    // A user given by the caller leaves both values untouched. With no given user, a user property
    // sets the user and also sets the password to the password property or to null. A password
    // property alone replaces only the password. With no properties, nothing changes.
    const struct {
        const char* name;
        const char* propUser;
        const char* propPassword;
        const char* user;
        const char* password;
        const char* expectUser;
        const char* expectPassword;
    } rows[] = {
        {"NoProperties", nullptr, nullptr, nullptr, "pw", nullptr, "pw"},
        {"UserAndPasswordFromProperties", "fu", "fp", nullptr, "pw", "fu", "fp"},
        {"UserWithoutPasswordDropsGiven", "fu", nullptr, nullptr, "pw", "fu", nullptr},
        {"PasswordAloneReplacesGiven", nullptr, "fp", nullptr, "pw", nullptr, "fp"},
        {"GivenUserWins", "fu", "fp", "me", "pw", "me", "pw"},
    };
    // Each row gets a fresh hash, so a property from one row never reaches the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto hash = newHash();
        // A property is set only when the row gives a value, so null rows test an absent entry
        // rather than a stored null string.
        if (row.propUser != nullptr) qen::_zarnProperty_setString(hash.get(), qen::kPropFactoryUserName, row.propUser);
        if (row.propPassword != nullptr)
            qen::_zarnProperty_setString(hash.get(), qen::kPropFactoryPassword, row.propPassword);
        // Local copies are passed by address because resolveFactoryCredentials rewrites the
        // pointers in place.
        const char* user = row.user;
        const char* password = row.password;
        qen::resolveFactoryCredentials(hash.get(), &user, &password);
        // A null expectation checks the pointer itself, so returning an empty string instead of
        // null would fail.
        if (row.expectUser == nullptr) {
            EXPECT_EQ(user, nullptr);
        } else {
            EXPECT_STREQ(user, row.expectUser);
        }
        if (row.expectPassword == nullptr) {
            EXPECT_EQ(password, nullptr);
        } else {
            EXPECT_STREQ(password, row.expectPassword);
        }
    }
}

// ---- Factory record and public operations ---------------------------------------------------------

using FactoryTest = OpenLibraryFixture;

TEST_F(FactoryTest, AdminPrefixIsStripped) {
    const struct {
        const char* url;
        bool admin;
        const char* stored;
    } rows[] = {
        {nullptr, false, "tcp://localhost:7222"},
        {"tcp://a:1", false, "tcp://a:1"},
        {"<$admin>:tcp://a:1", true, "tcp://a:1"},
        {"<$admin>:", true, "tcp://localhost:7222"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url != nullptr ? row.url : "null");
        CFImpl* cf = nullptr;
        ASSERT_ZARN_OK(qen::_zarnCFImpl_create(&cf, row.url, nullptr, nullptr));
        const char* url = nullptr;
        EXPECT_ZARN_OK(qen::_zarnCFImpl_getUrl(cf, &url));
        EXPECT_STREQ(url, row.stored);
        EXPECT_EQ(qen::_zarnCFImpl_isAdmin(cf), row.admin ? ZARN_TRUE : ZARN_FALSE);
        qen::_zarnCFImpl_destroy(cf);
    }
}

// Without a '|' in the URL the metric is 0 whatever the property says. With '|' it defaults to 1
// and otherwise takes the property's value, including 0.
TEST_F(FactoryTest, MetricFollowsBarAndProperty) {
    const struct {
        const char* name;
        const char* url;
        // -1 here means the property is left unset rather than stored.
        zarn_long property;  // -1: not set
        zarn_int metric;
    } rows[] = {
        {"NoBar", "tcp://a:1", -1, 0},
        {"NoBarIgnoresProperty", "tcp://a:1", 2, 0},
        {"BarDefaultsToConnections", "tcp://a:1|tcp://b:2", -1, 1},
        {"BarTakesProperty", "tcp://a:1|tcp://b:2", 2, 2},
        {"BarTakesNone", "tcp://a:1|tcp://b:2", 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto hash = newHash();
        if (row.property >= 0) qen::_zarnProperty_setLong(hash.get(), qen::kPropFactoryMetric, row.property);
        CFImpl* cf = nullptr;
        ASSERT_ZARN_OK(qen::_zarnCFImpl_create(&cf, row.url, nullptr, hash.get()));
        // Starts at -9 so a getter that never writes its out value fails even in rows expecting 0.
        zarn_int metric = -9;
        EXPECT_ZARN_OK(qen::_zarnCFImpl_getMetric(cf, &metric));
        EXPECT_EQ(metric, row.metric);
        qen::_zarnCFImpl_destroy(cf);
    }
}

// The scheme is matched without regard to case ("TCP2"), and a URL without a scheme still gets a
// protocol. An unknown scheme does not stop create; it is refused only when getProtocol is called.
TEST_F(FactoryTest, ProtocolOfUrlText) {
    const struct {
        const char* url;
        zarn_status status;
        zarn_int protocol;
    } rows[] = {
        {"ssl://a:1", ZARN_OK, 2}, {"a:1", ZARN_OK, 1}, {"TCP2://a", ZARN_OK, 12}, {"ftp://a", ZARN_INVALID_PROTOCOL, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        CFImpl* cf = nullptr;
        ASSERT_ZARN_OK(qen::_zarnCFImpl_create(&cf, row.url, nullptr, nullptr));
        zarn_int protocol = 0;
        EXPECT_EQ(qen::_zarnCFImpl_getProtocol(cf, &protocol), row.status);
        // The protocol value is compared only on success, since nothing is expected of it after a
        // refusal.
        if (row.status == ZARN_OK) {
            EXPECT_EQ(protocol, row.protocol);
        }
        qen::_zarnCFImpl_destroy(cf);
    }
}

// Every listed public call refuses both handle 0 and a live handle of another kind (a TLS params
// handle) with ZARN_INVALID_ARG and the text "Invalid factory.". That proves the kind is checked,
// not just whether the handle exists.
TEST_F(FactoryTest, InvalidHandleIsRefusedWithText) {
    const struct {
        const char* name;
        zarn_status (*call)(zarnConnectionFactory);
    } rows[] = {
        {"SetServerURL", [](zarnConnectionFactory f) { return zarnConnectionFactory_SetServerURL(f, "tcp://a:1"); }},
        {"SetClientID", [](zarnConnectionFactory f) { return zarnConnectionFactory_SetClientID(f, "c"); }},
        {"SetMetric",
         [](zarnConnectionFactory f) { return zarnConnectionFactory_SetMetric(f, ZARN_FACTORY_LOAD_BALANCE_METRIC_NONE); }},
        {"SetConnectAttemptCount", [](zarnConnectionFactory f) { return zarnConnectionFactory_SetConnectAttemptCount(f, 1); }},
        {"SetSSLProxy", [](zarnConnectionFactory f) { return zarnConnectionFactory_SetSSLProxy(f, "p", 1); }},
        {"CreateConnection",
         [](zarnConnectionFactory f) {
             // The created connection is never examined; only the returned status matters here.
             zarnConnection c = 0;
             return zarnConnectionFactory_CreateConnection(f, &c, nullptr, nullptr);
         }},
        {"Destroy", [](zarnConnectionFactory f) { return zarnConnectionFactory_Destroy(f); }},
    };
    // Created only to provide a valid handle of the wrong kind, and destroyed after every row has
    // used it.
    zarnSSLParams params = zarnSSLParams_Create();
    ASSERT_NE(params, 0u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The params handle is converted to the factory handle type as a plain number, which is
        // how the wrong-kind case reaches each call.
        for (const zarnConnectionFactory handle : {zarnConnectionFactory{0}, zarnConnectionFactory{params}}) {
            EXPECT_EQ(row.call(handle), ZARN_INVALID_ARG);
            EXPECT_TRUE(endsWith(lastErrorText(), "Invalid factory.")) << lastErrorText();
        }
    }
    zarnSSLParams_Destroy(params);
}

// A factory made by zarnConnectionFactory_Create starts with the default URL. SetServerURL may
// replace it once; a second call gives ZARN_EXCEPTION and keeps the first value. A second Destroy
// of the same handle gives ZARN_INVALID_ARG.
TEST_F(FactoryTest, ServerUrlOnlyReplacesDefault) {
    const zarnConnectionFactory f = zarnConnectionFactory_Create();
    ASSERT_NE(f, 0u);
    EXPECT_ZARN_OK(zarnConnectionFactory_SetServerURL(f, "tcp://a:1"));
    EXPECT_EQ(zarnConnectionFactory_SetServerURL(f, "tcp://b:2"), ZARN_EXCEPTION);
    EXPECT_TRUE(endsWith(lastErrorText(), "Server URL already set")) << lastErrorText();
    const char* url = nullptr;
    // The stored URL is read from the internal record, since the test calls no public getter for
    // it.
    ASSERT_ZARN_OK(qen::_zarnCFImpl_getUrl(implOf(f), &url));
    EXPECT_STREQ(url, "tcp://a:1");
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
    EXPECT_EQ(zarnConnectionFactory_Destroy(f), ZARN_INVALID_ARG);
}

// The client ID can be set only once. For the type, 6 is refused as invalid, and that refused call
// does not count as setting it: the later SetType(2) succeeds, and SetType(1) after it fails with
// ZARN_EXCEPTION.
TEST_F(FactoryTest, ClientIdAndTypeAreSetOnce) {
    const zarnConnectionFactory f = zarnConnectionFactory_Create();
    ASSERT_NE(f, 0u);
    EXPECT_ZARN_OK(zarnConnectionFactory_SetClientID(f, "first"));
    EXPECT_EQ(zarnConnectionFactory_SetClientID(f, "second"), ZARN_EXCEPTION);
    EXPECT_TRUE(endsWith(lastErrorText(), "client ID already set.")) << lastErrorText();
    const char* cid = nullptr;
    ASSERT_ZARN_OK(qen::_zarnCFImpl_getClientID(implOf(f), &cid));
    EXPECT_STREQ(cid, "first");

    EXPECT_EQ(zarnConnectionFactory_SetType(f, 6), ZARN_INVALID_ARG);
    EXPECT_TRUE(endsWith(lastErrorText(), "Invalid type")) << lastErrorText();
    EXPECT_ZARN_OK(zarnConnectionFactory_SetType(f, 2));
    EXPECT_EQ(zarnConnectionFactory_SetType(f, 1), ZARN_EXCEPTION);
    EXPECT_TRUE(endsWith(lastErrorText(), "connection factory type already set.")) << lastErrorText();
    zarnConnectionFactoryType type = 0;
    EXPECT_ZARN_OK(zarnConnectionFactory_GetType(f, &type));
    EXPECT_EQ(type, 2);
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
}

// Each numeric setter is checked on a fresh factory by reading its property hash directly for the
// expected key and value. The timeout keys are given as literal strings, with the connect key
// dotted and the reconnect key joined, unlike the key-name constants used for the other rows. The
// byte-rate metric is stored as 2.
TEST_F(FactoryTest, SettersStoreUnderTheirKeys) {
    const struct {
        const char* name;
        zarn_status (*set)(zarnConnectionFactory);
        const char* key;
        zarn_long value;
    } rows[] = {
        {"ConnectCount", [](zarnConnectionFactory f) { return zarnConnectionFactory_SetConnectAttemptCount(f, 3); },
         qen::kPropConnectAttemptCount, 3},
        {"ConnectDelay", [](zarnConnectionFactory f) { return zarnConnectionFactory_SetConnectAttemptDelay(f, 700); },
         qen::kPropConnectAttemptDelay, 700},
        {"ConnectTimeout",
         [](zarnConnectionFactory f) { return zarnConnectionFactory_SetConnectAttemptTimeout(f, 900); },
         "com.velko.zarnq.connect.attempt.timeout", 900},
        {"ReconnectCount", [](zarnConnectionFactory f) { return zarnConnectionFactory_SetReconnectAttemptCount(f, 8); },
         qen::kPropReconnectAttemptCount, 8},
        {"ReconnectDelay",
         [](zarnConnectionFactory f) { return zarnConnectionFactory_SetReconnectAttemptDelay(f, 600); },
         qen::kPropReconnectAttemptDelay, 600},
        {"ReconnectTimeout",
         [](zarnConnectionFactory f) { return zarnConnectionFactory_SetReconnectAttemptTimeout(f, 1200); },
         "com.velko.zarnq.reconnect.attempttimeout", 1200},
        {"Metric",
         [](zarnConnectionFactory f) {
             return zarnConnectionFactory_SetMetric(f, ZARN_FACTORY_LOAD_BALANCE_METRIC_BYTE_RATE);
         },
         qen::kPropFactoryMetric, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const zarnConnectionFactory f = zarnConnectionFactory_Create();
        ASSERT_NE(f, 0u);
        ASSERT_ZARN_OK(row.set(f));
        zarn_long value = 0;
        // properties is read right after a successful setter, which gives the factory its hash.
        EXPECT_ZARN_OK(qen::_zarnProperty_getLong(implOf(f)->properties, row.key, &value));
        EXPECT_EQ(value, row.value);
        EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
    }
}

// Metric value 3 is refused with ZARN_INVALID_ARG and "invalid metric". The property hash is still
// null afterwards, so the refused call stored nothing and did not even create the hash.
TEST_F(FactoryTest, InvalidMetricIsRefused) {
    const zarnConnectionFactory f = zarnConnectionFactory_Create();
    ASSERT_NE(f, 0u);
    EXPECT_EQ(zarnConnectionFactory_SetMetric(f, static_cast<zarnFactoryLoadBalanceMetric>(3)), ZARN_INVALID_ARG);
    EXPECT_TRUE(endsWith(lastErrorText(), "invalid metric")) << lastErrorText();
    EXPECT_EQ(implOf(f)->properties, nullptr);
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
}

// User name and password are stored as strings under the factory username and password keys.
// Multicast is read back through the qen helpers.
TEST_F(FactoryTest, StringAndBoolSetters) {
    const zarnConnectionFactory f = zarnConnectionFactory_Create();
    ASSERT_NE(f, 0u);
    ASSERT_ZARN_OK(zarnConnectionFactory_SetUserName(f, "user"));
    ASSERT_ZARN_OK(zarnConnectionFactory_SetUserPassword(f, "secret"));
    ASSERT_ZARN_OK(zarnConnectionFactory_SetMulticastEnabled(f, ZARN_FALSE));
    ASSERT_ZARN_OK(zarnConnectionFactory_SetMulticastDaemon(f, "7444"));
    const PropertyHash* props = implOf(f)->properties;
    const char* s = nullptr;
    EXPECT_ZARN_OK(qen::_zarnProperty_getString(props, "com.velko.zarnq.factory.username", &s));
    EXPECT_STREQ(s, "user");
    EXPECT_ZARN_OK(qen::_zarnProperty_getString(props, "com.velko.zarnq.factory.password", &s));
    EXPECT_STREQ(s, "secret");
    EXPECT_EQ(qen::multicastEnabled(props), ZARN_FALSE);
    EXPECT_STREQ(qen::multicastDaemon(props), "7444");
    // With no hash at all, multicast counts as enabled.
    EXPECT_EQ(qen::multicastEnabled(nullptr), ZARN_TRUE);
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
}

// Before any proxy is set, the host reads as null (the 0x1 sentinel shows it was written) and the
// port as 0.
TEST_F(FactoryTest, ProxySettingsReadBack) {
    const zarnConnectionFactory f = zarnConnectionFactory_Create();
    ASSERT_NE(f, 0u);
    const char* text = reinterpret_cast<const char*>(0x1);
    zarn_int port = -1;
    EXPECT_ZARN_OK(zarnConnectionFactory_GetSSLProxyHost(f, &text));
    EXPECT_EQ(text, nullptr);
    EXPECT_ZARN_OK(zarnConnectionFactory_GetSSLProxyPort(f, &port));
    EXPECT_EQ(port, 0);

    // Port 70000 is refused with ZARN_INVALID_ARG.
    EXPECT_EQ(zarnConnectionFactory_SetSSLProxy(f, "proxy", 70000), ZARN_INVALID_ARG);
    // The proxy credentials are set before the proxy itself, and the later SetSSLProxy keeps them:
    // user and password still read back afterwards.
    ASSERT_ZARN_OK(zarnConnectionFactory_SetSSLProxyAuth(f, "pu", "pp"));
    ASSERT_ZARN_OK(zarnConnectionFactory_SetSSLProxy(f, "proxy", 3128));
    EXPECT_ZARN_OK(zarnConnectionFactory_GetSSLProxyHost(f, &text));
    EXPECT_STREQ(text, "proxy");
    EXPECT_ZARN_OK(zarnConnectionFactory_GetSSLProxyPort(f, &port));
    EXPECT_EQ(port, 3128);
    EXPECT_ZARN_OK(zarnConnectionFactory_GetSSLProxyUser(f, &text));
    EXPECT_STREQ(text, "pu");
    EXPECT_ZARN_OK(zarnConnectionFactory_GetSSLProxyPassword(f, &text));
    EXPECT_STREQ(text, "pp");
    // Port 0 keeps the stored one.
    ASSERT_ZARN_OK(zarnConnectionFactory_SetSSLProxy(f, "other", 0));
    EXPECT_ZARN_OK(zarnConnectionFactory_GetSSLProxyPort(f, &port));
    EXPECT_EQ(port, 3128);
    // A null out pointer is refused with ZARN_INVALID_ARG.
    EXPECT_EQ(zarnConnectionFactory_GetSSLProxyHost(f, nullptr), ZARN_INVALID_ARG);
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
}

// The private key password needs TLS params on the factory first: without them it gives
// ZARN_ILLEGAL_STATE. 424242 is not a params handle and is refused with "Invalid params.".
TEST_F(FactoryTest, PkPasswordNeedsTlsParams) {
    const zarnConnectionFactory f = zarnConnectionFactory_Create();
    ASSERT_NE(f, 0u);
    EXPECT_EQ(zarnConnectionFactory_SetPkPassword(f, "key"), ZARN_ILLEGAL_STATE);
    EXPECT_EQ(zarnConnectionFactory_SetSSLParams(f, 424242), ZARN_INVALID_ARG);
    EXPECT_TRUE(endsWith(lastErrorText(), "Invalid params.")) << lastErrorText();

    const zarnSSLParams params = zarnSSLParams_Create();
    ASSERT_NE(params, 0u);
    ASSERT_ZARN_OK(zarnConnectionFactory_SetSSLParams(f, params));
    ASSERT_ZARN_OK(zarnConnectionFactory_SetPkPassword(f, "key"));
    // The factory keeps its own use: the object outlives the application's destroy.
    zarnSSLParams_Destroy(params);
    // The password is read from the factory's own params object after the application's handle has
    // been destroyed.
    EXPECT_STREQ(qen::_zarnSSLParams_GetPassword(implOf(f)->_SSLparams.get()), "key");
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
}

// CreateFromProperties keeps its own copy: setting 9 in the source hash and then destroying it
// leaves the factory reading 5.
TEST_F(FactoryTest, CreateFromPropertiesKeepsACopy) {
    auto hash = newHash();
    ASSERT_ZARN_OK(qen::_zarnProperty_setLong(hash.get(), qen::kPropConnectAttemptCount, 5));
    const zarnConnectionFactory f =
        zarnConnectionFactory_CreateFromProperties("tcp://a:1", "cid", qen::toPublicProperties(hash.get()));
    ASSERT_NE(f, 0u);
    ASSERT_ZARN_OK(qen::_zarnProperty_setLong(hash.get(), qen::kPropConnectAttemptCount, 9));
    hash.reset();
    zarn_long value = 0;
    EXPECT_ZARN_OK(qen::_zarnProperty_getLong(implOf(f)->properties, qen::kPropConnectAttemptCount, &value));
    EXPECT_EQ(value, 5);
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
}

// Works through the internal API: SetType(4) lands in cfImpl->type, and after
// _zarnConnectionFactory_free the object id no longer verifies (ZARN_NOT_FOUND).
TEST_F(FactoryTest, InternalCreateNeedsOpenLibrary) {
    qen::ConnectionFactory* factory = nullptr;
    ASSERT_ZARN_OK(qen::_zarnConnectionFactory_Create(&factory, "tcp://a:1", nullptr, nullptr));
    EXPECT_ZARN_OK(qen::_zarnConnectionFactory_SetType(factory, 4));
    EXPECT_EQ(factory->cfImpl->type, 4);
    // The id is taken before free because factory must not be touched afterwards.
    const zarn_uint id = qen::_zarnObjectId_GetId(factory);
    qen::_zarnConnectionFactory_free(factory);
    EXPECT_EQ(qen::_zarnObjectId_Verify(id, qen::kConnectionFactoryKind), ZARN_NOT_FOUND);
}

// ---- Print form -----------------------------------------------------------------------------------

TEST_F(FactoryTest, PrintFormExactText) {
    // The print form is Kind[URL=...;clientID=...;Properties=...] followed by a newline. The kind
    // comes from the type: 0 prints ConnectionFactory, 2 TopicConnectionFactory and 4
    // XAQueueConnectionFactory. A missing client ID or property hash prints NULL, and a password
    // property prints as eight asterisks.
    const struct {
        const char* name;
        const char* url;
        const char* cid;
        zarn_int type;
        // key and value stay null together in rows that set no property.
        const char* key;  // one property or none
        const char* value;
        const char* text;
    } rows[] = {
        {"Default", nullptr, nullptr, 0, nullptr, nullptr,
         "ConnectionFactory[URL=tcp://localhost:7222;clientID=NULL;Properties=NULL]\n"},
        {"TopicWithClientId", "ssl://a:1", "c1", 2, "com.velko.zarnq.multicast.daemon", "d",
         "TopicConnectionFactory[URL=ssl://a:1;clientID=c1;Properties=com.velko.zarnq.multicast.daemon=d]\n"},
        {"XAQueue", "tcp://a:1|tcp://b:2", nullptr, 4, nullptr, nullptr,
         "XAQueueConnectionFactory[URL=tcp://a:1|tcp://b:2;clientID=NULL;Properties=NULL]\n"},
        {"PasswordHidden", "tcp://a:1", nullptr, 0, "com.velko.zarnq.factory.password", "hunter2",
         "ConnectionFactory[URL=tcp://a:1;clientID=NULL;Properties=com.velko.zarnq.factory.password=********]\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto hash = newHash();
        // Properties are passed only when the row has a key, so the other rows print
        // Properties=NULL.
        if (row.key != nullptr) qen::_zarnProperty_setString(hash.get(), row.key, row.value);
        const zarnConnectionFactory f = zarnConnectionFactory_CreateFromProperties(
            row.url, row.cid, row.key != nullptr ? qen::toPublicProperties(hash.get()) : nullptr);
        ASSERT_NE(f, 0u);
        // A type of 0 in the row means SetType is never called, leaving the default kind.
        if (row.type != 0) {
            ASSERT_ZARN_OK(zarnConnectionFactory_SetType(f, row.type));
        }
        // 512 bytes is more than the longest expected line.
        char buffer[512];
        ASSERT_ZARN_OK(zarnConnectionFactory_PrintToBuffer(f, buffer, sizeof(buffer)));
        EXPECT_STREQ(buffer, row.text);
        EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
    }
}

// With TLS params set, their flags are appended after the closing bracket and before the newline.
// The private key password set just before must not appear anywhere in the text.
TEST_F(FactoryTest, PrintAppendsTlsParameters) {
    const zarnConnectionFactory f = zarnConnectionFactory_Create();
    const zarnSSLParams params = zarnSSLParams_Create();
    ASSERT_NE(f, 0u);
    ASSERT_NE(params, 0u);
    ASSERT_ZARN_OK(zarnConnectionFactory_SetSSLParams(f, params));
    ASSERT_ZARN_OK(zarnConnectionFactory_SetPkPassword(f, "keypass"));
    char buffer[512];
    ASSERT_ZARN_OK(zarnConnectionFactory_PrintToBuffer(f, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer,
                 "ConnectionFactory[URL=tcp://localhost:7222;clientID=NULL;Properties=NULL]"
                 "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_auth_only=FALSE\n");
    EXPECT_EQ(std::strstr(buffer, "keypass"), nullptr);
    zarnSSLParams_Destroy(params);
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
}

// 24 bytes is shorter than the default print form, so the call fails with
// ZARN_INSUFFICIENT_BUFFER. Because the buffer was first filled with 'x', memchr finding a '\0'
// proves a terminator was still written. A null buffer gives ZARN_INVALID_ARG.
TEST_F(FactoryTest, PrintIntoSmallBufferFails) {
    const zarnConnectionFactory f = zarnConnectionFactory_Create();
    ASSERT_NE(f, 0u);
    char buffer[24];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(zarnConnectionFactory_PrintToBuffer(f, buffer, sizeof(buffer)), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_NE(std::memchr(buffer, '\0', sizeof(buffer)), nullptr);
    EXPECT_EQ(zarnConnectionFactory_PrintToBuffer(f, nullptr, 10), ZARN_INVALID_ARG);
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
}

// ---- Load balancing, with the connection side scripted ------------------------------------------------

struct FakeServer {
    // Matched exactly against the URL list handed to the create hook.
    const char* url;
    // Returned by fakeCreate as is; anything but ZARN_OK means the attempt fails and no view is
    // recorded.
    zarn_status status;
    zarn_short major;
    // major, connections, byteRate and urlCount are copied into the view that the factory reads
    // after a successful connect.
    zarn_long connections;
    zarn_long byteRate;
    zarn_int urlCount;
};

struct FakeWorld {
    // The script for one test: servers drive fakeCreate, and the other members record what the
    // factory did through the hooks.
    std::vector<FakeServer> servers;
    // The view for each successful handle, served back by fakeView.
    std::map<zarnConnection, ConnectionFactoryView> live;
    // Every URL list passed to create, in call order, including failed attempts.
    std::vector<std::string> attempted;
    std::set<zarnConnection> closed;
    // Returned by fakeRandom as the draw the factory sees.
    int draw = 0;
    // type, params, pkPassword and clientID hold the arguments of the most recent create call.
    zarn_int type = -1;
    qen::SSLParams* params = nullptr;
    std::string pkPassword;
    std::string clientID;
    zarn_short traceTarget = 0;
};

// A global because ConnectionOps holds plain function pointers with no context argument. The
// fixture points it at world_ for each test and clears it afterwards.
FakeWorld* gWorld = nullptr;

// The handle is 100 plus the index of the server whose URL matches exactly, so the second entry
// gives 101. 0 means no match, and the offset keeps every real handle non-zero.
zarnConnection handleOf(const char* url) {
    for (std::size_t i = 0; i < gWorld->servers.size(); ++i)
        if (std::strcmp(gWorld->servers[i].url, url) == 0) return static_cast<zarnConnection>(100 + i);
    return 0;
}

zarn_status fakeCreate(zarnConnection* conn, const char* urls, const char* clientID, const char*, const char*, CFImpl*,
                       PropertyHash*, zarn_int type, qen::SSLParams* sslParams, const char* pk_password) {
    // Recorded before any outcome is known, so unreachable and failing lists also appear in
    // attempted.
    gWorld->attempted.emplace_back(urls);
    gWorld->type = type;
    gWorld->params = sslParams;
    // Null arguments are stored as "<null>", since a std::string cannot be built from a null
    // pointer.
    gWorld->pkPassword = pk_password != nullptr ? pk_password : "<null>";
    gWorld->clientID = clientID != nullptr ? clientID : "<null>";
    const zarnConnection handle = handleOf(urls);
    // A URL list with no scripted server behaves as unreachable.
    if (handle == 0) return ZARN_SERVER_NOT_CONNECTED;
    // handle - 100 turns the handle back into its index, undoing handleOf.
    const FakeServer& server = gWorld->servers[handle - 100];
    if (server.status != ZARN_OK) return server.status;
    ConnectionFactoryView view;
    view.serverMajor = server.major;
    view.metricConnections = server.connections;
    view.metricByteRate = server.byteRate;
    view.urlCount = server.urlCount;
    view.traceTarget = gWorld->traceTarget;
    // The fixed connid 42 and user "bob" are the values the trace test expects in its line.
    view.connid = 42;
    view.userName = "bob";
    view.activeUrl = std::string("tcp://") + (urls + 6);
    gWorld->live[handle] = view;
    *conn = handle;
    return ZARN_OK;
}

// Serves the view recorded at create; a handle never created successfully gives ZARN_INVALID_ARG.
zarn_status fakeView(zarnConnection conn, ConnectionFactoryView* view) {
    auto it = gWorld->live.find(conn);
    if (it == gWorld->live.end()) return ZARN_INVALID_ARG;
    *view = it->second;
    return ZARN_OK;
}

// Only records the handle; its entry in live stays, so the closed set is the one trace of which
// connections lost.
zarn_status fakeClose(zarnConnection conn) {
    gWorld->closed.insert(conn);
    return ZARN_OK;
}

// Returns the scripted draw; the OldServer cases use an odd draw and an even draw.
int fakeRandom() {
    return gWorld->draw;
}

// Positional aggregate initialisation, so the order has to follow the member order of
// qen::ConnectionOps.
const qen::ConnectionOps kFakeOps = {fakeCreate, fakeView, fakeClose, fakeRandom};

class ScriptedConnectionsFixture : public OpenLibraryFixture {
protected:
    // The base SetUp runs first, so the library is open and the error context exists before the
    // scripted hooks go in; TearDown undoes the steps in reverse order.
    void SetUp() override {
        OpenLibraryFixture::SetUp();
        gWorld = &world_;
        qen::_zarnCFImpl_setConnectionOpsForTest(&kFakeOps);
    }
    void TearDown() override {
        // Passing nullptr takes the scripted hooks back out, so later tests do not reach the
        // cleared world.
        qen::_zarnCFImpl_setConnectionOpsForTest(nullptr);
        gWorld = nullptr;
        OpenLibraryFixture::TearDown();
    }
    FakeWorld world_;
};

struct BalanceCase {
    const char* name;
    const char* url;
    std::vector<FakeServer> servers;
    // -1 here means no metric property is set.
    zarn_long metricProperty;  // -1: not set
    int draw;
    zarn_status status;
    // The URL whose handle must come back in conn, or null when the call is expected to fail.
    const char* picked;  // null: none
    // URLs whose connections must have been closed as losers; lists that failed to connect never
    // appear here.
    std::set<std::string> closed;
};

std::string balanceName(const testing::TestParamInfo<BalanceCase>& info) {
    return info.param.name;
}

class LoadBalanceTest : public ScriptedConnectionsFixture, public testing::WithParamInterface<BalanceCase> {};

// One createConnection over a '|' list tries each list in turn, keeps one connection and closes
// every other one that succeeded. The test checks the returned status, the handle kept and exactly
// which handles were closed.
TEST_P(LoadBalanceTest, KeepsTheLeastLoadedServer) {
    const BalanceCase& row = GetParam();
    world_.servers = row.servers;
    world_.draw = row.draw;
    auto hash = newHash();
    if (row.metricProperty >= 0) qen::_zarnProperty_setLong(hash.get(), qen::kPropFactoryMetric, row.metricProperty);
    CFImpl* cf = nullptr;
    ASSERT_ZARN_OK(qen::_zarnCFImpl_create(&cf, row.url, nullptr, hash.get()));
    // Starts at 77, so the failure rows, which expect 0, prove that a failed call clears the out
    // handle.
    zarnConnection conn = 77;
    const zarn_status s =
        qen::_zarnCFImpl_createConnection(cf, &conn, "u", "p", nullptr, nullptr, ZARN_FALSE, ZARN_FALSE);
    // cf is destroyed before the assertions, so a failed ASSERT_EQ does not skip its destruction.
    qen::_zarnCFImpl_destroy(cf);
    ASSERT_EQ(s, row.status);
    EXPECT_EQ(conn, row.picked != nullptr ? handleOf(row.picked) : 0u);
    std::set<zarnConnection> expectedClosed;
    for (const std::string& url : row.closed) expectedClosed.insert(handleOf(url.c_str()));
    EXPECT_EQ(world_.closed, expectedClosed);
}

// The lower connection count wins (5 against 3 keeps b), and on a tie the earlier list is kept. A
// figure of 0 never replaces the current pick. Lists that fail are skipped and not closed. When
// every list fails, the last failure's status is returned. With metric 2, byte rates 500 against
// 100 keep b despite its 9 connections; with metric 0 the first list stays. A server with major 3
// beside a major 10 server replaces the pick on an odd draw and not on an even one, even though
// its 0 connections would otherwise never win.
const BalanceCase kBalanceCases[] = {
    {"FewerConnectionsWins", "tcp://a:1|tcp://b:2",
     {{"tcp://a:1", ZARN_OK, 10, 5, 0, 1}, {"tcp://b:2", ZARN_OK, 10, 3, 0, 1}}, -1, 0, ZARN_OK, "tcp://b:2",
     {"tcp://a:1"}},
    {"MoreConnectionsLoses", "tcp://a:1|tcp://b:2",
     {{"tcp://a:1", ZARN_OK, 10, 3, 0, 1}, {"tcp://b:2", ZARN_OK, 10, 5, 0, 1}}, -1, 0, ZARN_OK, "tcp://a:1",
     {"tcp://b:2"}},
    {"TieKeepsEarlier", "tcp://a:1|tcp://b:2",
     {{"tcp://a:1", ZARN_OK, 10, 3, 0, 1}, {"tcp://b:2", ZARN_OK, 10, 3, 0, 1}}, -1, 0, ZARN_OK, "tcp://a:1",
     {"tcp://b:2"}},
    {"ZeroFigureNeverWins", "tcp://a:1|tcp://b:2",
     {{"tcp://a:1", ZARN_OK, 10, 5, 0, 1}, {"tcp://b:2", ZARN_OK, 10, 0, 0, 1}}, -1, 0, ZARN_OK, "tcp://a:1",
     {"tcp://b:2"}},
    {"FirstUnreachable", "tcp://a:1|tcp://b:2",
     {{"tcp://a:1", ZARN_SERVER_NOT_CONNECTED, 10, 0, 0, 1}, {"tcp://b:2", ZARN_OK, 10, 9, 0, 1}}, -1, 0, ZARN_OK,
     "tcp://b:2", {}},
    {"SecondUnreachable", "tcp://a:1|tcp://b:2",
     {{"tcp://a:1", ZARN_OK, 10, 9, 0, 1}, {"tcp://b:2", ZARN_SERVER_NOT_CONNECTED, 10, 0, 0, 1}}, -1, 0, ZARN_OK,
     "tcp://a:1", {}},
    {"BothFailGivesSecondStatus", "tcp://a:1|tcp://b:2",
     {{"tcp://a:1", ZARN_SERVER_NOT_CONNECTED, 10, 0, 0, 1}, {"tcp://b:2", ZARN_SECURITY_EXCEPTION, 10, 0, 0, 1}}, -1,
     0, ZARN_SECURITY_EXCEPTION, nullptr, {}},
    {"SingleListFailure", "tcp://a:1",
     {{"tcp://a:1", ZARN_SECURITY_EXCEPTION, 10, 0, 0, 1}}, -1, 0, ZARN_SECURITY_EXCEPTION, nullptr, {}},
    {"ByteRateMetric", "tcp://a:1|tcp://b:2",
     {{"tcp://a:1", ZARN_OK, 10, 1, 500, 1}, {"tcp://b:2", ZARN_OK, 10, 9, 100, 1}}, 2, 0, ZARN_OK, "tcp://b:2",
     {"tcp://a:1"}},
    {"MetricNoneKeepsFirst", "tcp://a:1|tcp://b:2",
     {{"tcp://a:1", ZARN_OK, 10, 9, 0, 1}, {"tcp://b:2", ZARN_OK, 10, 1, 0, 1}}, 0, 0, ZARN_OK, "tcp://a:1",
     {"tcp://b:2"}},
    {"OldServerOddDrawReplaces", "tcp://a:1|tcp://b:2",
     {{"tcp://a:1", ZARN_OK, 10, 1, 0, 1}, {"tcp://b:2", ZARN_OK, 3, 0, 0, 1}}, -1, 1, ZARN_OK, "tcp://b:2",
     {"tcp://a:1"}},
    {"OldServerEvenDrawKeeps", "tcp://a:1|tcp://b:2",
     {{"tcp://a:1", ZARN_OK, 10, 1, 0, 1}, {"tcp://b:2", ZARN_OK, 3, 0, 0, 1}}, -1, 2, ZARN_OK, "tcp://a:1",
     {"tcp://b:2"}},
    {"ThreeListsMiddleFails", "tcp://a:1|tcp://b:2|tcp://c:3",
     {{"tcp://a:1", ZARN_OK, 10, 5, 0, 1},
      {"tcp://b:2", ZARN_SERVER_NOT_CONNECTED, 10, 0, 0, 1},
      {"tcp://c:3", ZARN_OK, 10, 2, 0, 1}},
     -1, 0, ZARN_OK, "tcp://c:3", {"tcp://a:1"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoadBalanceTest, testing::ValuesIn(kBalanceCases), balanceName);

using FactoryConnectionTest = ScriptedConnectionsFixture;

// Before connecting, the current URL is the whole string. Afterwards it is just the comma-joined
// entry that won: a:1,a:2 with 1 connection against b:1 with 5.
TEST_F(FactoryConnectionTest, CurrentUrlIsTheFaultTolerantEntry) {
    world_.servers = {{"tcp://a:1,tcp://a:2", ZARN_OK, 10, 1, 0, 2}, {"tcp://b:1", ZARN_OK, 10, 5, 0, 1}};
    CFImpl* cf = nullptr;
    ASSERT_ZARN_OK(qen::_zarnCFImpl_create(&cf, "tcp://a:1,tcp://a:2|tcp://b:1", nullptr, nullptr));
    const char* current = nullptr;
    ASSERT_ZARN_OK(qen::_zarnCFImpl_getCurrentUrl(cf, &current));
    EXPECT_STREQ(current, "tcp://a:1,tcp://a:2|tcp://b:1");
    zarnConnection conn = 0;
    ASSERT_ZARN_OK(qen::_zarnCFImpl_createConnection(cf, &conn, nullptr, nullptr, nullptr, nullptr, ZARN_FALSE,
                                                     ZARN_FALSE));
    ASSERT_ZARN_OK(qen::_zarnCFImpl_getCurrentUrl(cf, &current));
    EXPECT_STREQ(current, "tcp://a:1,tcp://a:2");
    qen::_zarnCFImpl_destroy(cf);
}

// The first connect uses the default URL, which also leaves SetServerURL free to accept a new
// value. The second connect then tries x:1 and y:2, so the lists split from the old URL are not
// reused.
TEST_F(FactoryConnectionTest, NewServerUrlForgetsSplitList) {
    world_.servers = {{"tcp://localhost:7222", ZARN_OK, 10, 1, 0, 1},
                      {"tcp://x:1", ZARN_OK, 10, 1, 0, 1},
                      {"tcp://y:2", ZARN_OK, 10, 1, 0, 1}};
    const zarnConnectionFactory f = zarnConnectionFactory_Create();
    ASSERT_NE(f, 0u);
    zarnConnection conn = 0;
    ASSERT_ZARN_OK(zarnConnectionFactory_CreateConnection(f, &conn, nullptr, nullptr));
    ASSERT_ZARN_OK(zarnConnectionFactory_SetServerURL(f, "tcp://x:1|tcp://y:2"));
    ASSERT_ZARN_OK(zarnConnectionFactory_CreateConnection(f, &conn, nullptr, nullptr));
    EXPECT_EQ(world_.attempted, (std::vector<std::string>{"tcp://localhost:7222", "tcp://x:1", "tcp://y:2"}));
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
}

// The factory passes its type (2) to create, but CreateXAConnection passes 3. TLS params are null
// until the factory has its own; then the factory's object and its key password are passed.
// CreateConnectionSSL passes the caller's params and key password instead, and refuses a handle
// that is not a params handle.
TEST_F(FactoryConnectionTest, TypeAndTlsParametersPassedOn) {
    world_.servers = {{"tcp://a:1", ZARN_OK, 10, 1, 0, 1}};
    const zarnConnectionFactory f = zarnConnectionFactory_CreateFromProperties("tcp://a:1", "cid", nullptr);
    const zarnSSLParams factoryParams = zarnSSLParams_Create();
    const zarnSSLParams callerParams = zarnSSLParams_Create();
    ASSERT_NE(f, 0u);
    ASSERT_ZARN_OK(zarnConnectionFactory_SetType(f, 2));
    zarnConnection conn = 0;

    ASSERT_ZARN_OK(zarnConnectionFactory_CreateConnection(f, &conn, nullptr, nullptr));
    EXPECT_EQ(world_.type, 2);
    EXPECT_EQ(world_.params, nullptr);
    EXPECT_EQ(world_.clientID, "cid");
    ASSERT_ZARN_OK(zarnConnectionFactory_CreateXAConnection(f, &conn, nullptr, nullptr));
    EXPECT_EQ(world_.type, 3);

    ASSERT_ZARN_OK(zarnConnectionFactory_SetSSLParams(f, factoryParams));
    ASSERT_ZARN_OK(zarnConnectionFactory_SetPkPassword(f, "factory-key"));
    ASSERT_ZARN_OK(zarnConnectionFactory_CreateConnection(f, &conn, nullptr, nullptr));
    EXPECT_EQ(world_.params, implOf(f)->_SSLparams.get());
    EXPECT_EQ(world_.pkPassword, "factory-key");

    ASSERT_ZARN_OK(zarnConnectionFactory_CreateConnectionSSL(f, &conn, nullptr, nullptr, callerParams, "caller-key"));
    // Only inequality with the factory's object is checked, since the caller's internal params
    // object is not reachable from its public handle here.
    EXPECT_NE(world_.params, implOf(f)->_SSLparams.get());
    EXPECT_EQ(world_.pkPassword, "caller-key");

    EXPECT_EQ(zarnConnectionFactory_CreateConnectionSSL(f, &conn, nullptr, nullptr, 999999, nullptr), ZARN_INVALID_ARG);
    EXPECT_TRUE(endsWith(lastErrorText(), "Invalid params.")) << lastErrorText();
    zarnSSLParams_Destroy(factoryParams);
    zarnSSLParams_Destroy(callerParams);
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
}

TEST_F(FactoryConnectionTest, TracedConnectionWritesOneLine) {
    world_.servers = {{"tcp://a:1", ZARN_OK, 10, 1, 0, 1}};
    // A traceTarget of 1 in the view is what leads the factory to write a trace line after
    // connecting.
    world_.traceTarget = 1;
    char buffer[1024] = {};
    // fmemopen gets one byte less than the buffer, so the zeroed last byte keeps the captured text
    // terminated.
    FILE* out = fmemopen(buffer, sizeof(buffer) - 1, "w");
    ASSERT_NE(out, nullptr);
    qen::_qenClientTrace_SetStreams(out, nullptr);
    const zarnConnectionFactory f = zarnConnectionFactory_CreateFromProperties("tcp://a:1", nullptr, nullptr);
    ASSERT_NE(f, 0u);
    ASSERT_ZARN_OK(zarnConnectionFactory_SetUserPassword(f, "hunter2"));
    zarnConnection conn = 0;
    ASSERT_ZARN_OK(zarnConnectionFactory_CreateConnection(f, &conn, nullptr, nullptr));
    // Trace output is switched off before fclose, so nothing can write to the closed stream.
    qen::_qenClientTrace_SetStreams(nullptr, nullptr);
    std::fclose(out);
    const std::string text = buffer;
    // The trace holds the factory's print form with the password masked, then a line with the
    // connection id, user and active URL taken from the view built by fakeCreate.
    EXPECT_NE(text.find("ConnectionFactory[URL=tcp://a:1;clientID=NULL;"
                        "Properties=com.velko.zarnq.factory.password=********]\n"
                        " CreateConnection conn=42 user=bob UTC offset=0 URL=tcp://a:1"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_ZARN_OK(zarnConnectionFactory_Destroy(f));
}

// ---- Metadata -------------------------------------------------------------------------------------

TEST(ConnectionMetaDataTest, VersionsAndNames) {
    // The JMS version is fixed at 2.0. The provider major and minor come from the server when it
    // reports them; when it reports 0 and 0, the client's own 10 and 1 are used. The version text
    // shows the server string and the client string side by side.
    const struct {
        const char* name;
        const char* version;
        zarn_int major;
        zarn_int minor;
        zarn_int expectMajor;
        zarn_int expectMinor;
        const char* text;
    } rows[] = {
        {"ServerReported", "10.2.0", 10, 2, 10, 2, "Server=[10.2.0] Client=[10.1.0 V4]"},
        {"NoneReported", "<unknown>", 0, 0, 10, 1, "Server=[<unknown>] Client=[10.1.0 V4]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        qen::ConnectionMetaData* md = nullptr;
        ASSERT_ZARN_OK(qen::_zarnConnectionMetaData_create(&md, 1001, row.version, row.major, row.minor));
        const zarnConnectionMetaData pub = qen::toPublicMetaData(md);
        zarn_int value = 0;
        const char* text = nullptr;
        EXPECT_ZARN_OK(zarnConnectionMetaData_GetJMSMajorVersion(pub, &value));
        EXPECT_EQ(value, 2);
        EXPECT_ZARN_OK(zarnConnectionMetaData_GetJMSMinorVersion(pub, &value));
        EXPECT_EQ(value, 0);
        EXPECT_ZARN_OK(zarnConnectionMetaData_GetJMSVersion(pub, &text));
        EXPECT_STREQ(text, "2.0");
        EXPECT_ZARN_OK(zarnConnectionMetaData_GetProviderMajorVersion(pub, &value));
        EXPECT_EQ(value, row.expectMajor);
        EXPECT_ZARN_OK(zarnConnectionMetaData_GetProviderMinorVersion(pub, &value));
        EXPECT_EQ(value, row.expectMinor);
        EXPECT_ZARN_OK(zarnConnectionMetaData_GetProviderVersion(pub, &text));
        EXPECT_STREQ(text, row.text);
        // JMSXGroupSeq is reported as supported and JMSXUserID as not supported.
        EXPECT_EQ(qen::_zarnConnectionMetaData_supportsJMSXProperty(md, "JMSXGroupSeq"), ZARN_TRUE);
        EXPECT_EQ(qen::_zarnConnectionMetaData_supportsJMSXProperty(md, "JMSXUserID"), ZARN_FALSE);
        qen::_zarnConnectionMetaData_destroy(md);
    }
    zarn_int value = 0;
    // A null metadata handle is refused with ZARN_INVALID_ARG.
    EXPECT_EQ(zarnConnectionMetaData_GetJMSMajorVersion(nullptr, &value), ZARN_INVALID_ARG);
}

}  // namespace
