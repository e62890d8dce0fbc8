// TLS parameters: the public operations' checks and statuses, what they store, and the one-line
// text form used in connection traces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "dpa.hpp"
#include "jmsssl.hpp"
#include "trace.hpp"
#include "zarn/zarn.h"
#include "zarn_test.hpp"
#include "zarnid.hpp"

namespace {

// The library is opened once per suite. Each test gets a fresh error context and parameters
// handle, and a handle of 0 means creation failed.
class SSLParamsFixture : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_ZARN_OK(zarn_Open()); }
    static void TearDownTestSuite() { zarn_Close(); }

    void SetUp() override {
        ASSERT_ZARN_OK(zarnErrorContext_Create(&errors_));
        params_ = zarnSSLParams_Create();
        ASSERT_NE(params_, 0u);
    }
    void TearDown() override {
        zarnSSLParams_Destroy(params_);
        zarnErrorContext_Close(errors_);
    }

    // The record behind the handle, for the internal operations (no lock kept).
    std::string text() const {
        // `toString` allocates the text and the caller frees it with `std::free`. A null result
        // becomes "<null>".
        qen::ObjectRef<qen::SSLParams> ref;
        EXPECT_ZARN_OK(qen::ObjectRef<qen::SSLParams>::acquire(params_, qen::kSSLParamsKind, false, &ref));
        char* s = nullptr;
        EXPECT_ZARN_OK(qen::_zarnSSLParams_toString(ref.get(), &s));
        std::string result = s != nullptr ? s : "<null>";
        std::free(s);
        return result;
    }

    // The record stays held while `fn` runs. If acquiring fails, the ASSERT returns from this
    // helper and `fn` is never called.
    template <class Fn>
    void withRecord(Fn&& fn) const {
        qen::ObjectRef<qen::SSLParams> ref;
        ASSERT_ZARN_OK(qen::ObjectRef<qen::SSLParams>::acquire(params_, qen::kSSLParamsKind, true, &ref));
        fn(ref.get());
    }

    // Reads the last error through error context 0. It gives an empty string when there is no
    // error or the call fails.
    static std::string lastError() {
        const char* s = nullptr;
        if (zarnErrorContext_GetLastErrorString(0, &s) != ZARN_OK || s == nullptr) return "";
        return s;
    }

    zarnErrorContext errors_ = 0;
    zarnSSLParams params_ = 0;
};

// Text form after a series of settings.
struct TextCase {
    const char* name;
    std::function<void(zarnSSLParams)> apply;
    const char* expected;
};

// Test logs name the row, not its bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class SSLParamsTextTest : public SSLParamsFixture, public testing::WithParamInterface<TextCase> {};

TEST_P(SSLParamsTextTest, DescribesSettings) {
    GetParam().apply(params_);
    EXPECT_EQ(text(), GetParam().expected);
}

// Only the certificate header line, used as in-memory data. `sizeof` includes the terminating NUL,
// so the size passed is 28.
const char kPem[] = "-----BEGIN CERTIFICATE-----";

INSTANTIATE_TEST_SUITE_P(
    Cases, SSLParamsTextTest,
    testing::Values(TextCase{"NewObject", [](zarnSSLParams) {},
                             "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_auth_only=FALSE"},
                    TextCase{"NoHostCheckHidesNameChecks",
                             [](zarnSSLParams p) {
                                 // With host checking off, the text shows neither the host-name
                                 // check nor the expected name, even though a name was set.
                                 zarnSSLParams_SetExpectedHostName(p, "srv");
                                 zarnSSLParams_SetVerifyHost(p, ZARN_FALSE);
                             },
                             "ssl_verify_host=FALSE,ssl_auth_only=FALSE"},
                    TextCase{"NoNameCheckHidesExpectedName",
                             [](zarnSSLParams p) {
                                 // With host-name checking off, the expected name is left out of
                                 // the text.
                                 zarnSSLParams_SetExpectedHostName(p, "srv");
                                 zarnSSLParams_SetVerifyHostName(p, ZARN_FALSE);
                             },
                             "ssl_verify_host=TRUE,ssl_verify_hostname=FALSE,ssl_auth_only=FALSE"},
                    TextCase{"ExpectedName",
                             [](zarnSSLParams p) { zarnSSLParams_SetExpectedHostName(p, "srv"); },
                             "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_expected_hostname=srv,"
                             "ssl_auth_only=FALSE"},
                    TextCase{"EmptyExpectedNameClears",
                             [](zarnSSLParams p) {
                                 // Setting an empty name removes the one set before.
                                 zarnSSLParams_SetExpectedHostName(p, "srv");
                                 zarnSSLParams_SetExpectedHostName(p, "");
                             },
                             "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_auth_only=FALSE"},
                    TextCase{"IdentityFileAndKeyInMemory",
                             [](zarnSSLParams p) {
                                 // A file entry is shown by its name, while in-memory data shows
                                 // only as <data>.
                                 zarnSSLParams_SetIdentityFile(p, "id.p12", 0);
                                 zarnSSLParams_SetPrivateKey(p, kPem, sizeof kPem, 1);
                             },
                             "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_identity=id.p12,"
                             "ssl_key=<data>,ssl_auth_only=FALSE"},
                    TextCase{"IdentityOfSizeZeroIsFileName",
                             [](zarnSSLParams p) { zarnSSLParams_SetIdentity(p, "client.pem", 0, 1); },
                             "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_identity=client.pem,"
                             "ssl_auth_only=FALSE"},
                    TextCase{"LaterIdentityReplaces",
                             [](zarnSSLParams p) {
                                 // The identity is a single value, and the second call replaces
                                 // the first.
                                 zarnSSLParams_SetIdentityFile(p, "old.pem", 0);
                                 zarnSSLParams_SetIdentityFile(p, "new.pem", 0);
                             },
                             "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_identity=new.pem,"
                             "ssl_auth_only=FALSE"},
                    TextCase{"TrustedInOrderAdded",
                             [](zarnSSLParams p) {
                                 // Trusted entries are joined with ';' in the order they were
                                 // added, with file names and <data> mixed.
                                 zarnSSLParams_AddTrustedCertFile(p, "a.pem", 0);
                                 zarnSSLParams_AddTrustedCertFile(p, "b.der", 0);
                                 zarnSSLParams_AddTrustedCert(p, kPem, sizeof kPem, 1);
                             },
                             "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_trusted=a.pem;b.der;<data>,"
                             "ssl_auth_only=FALSE"},
                    TextCase{"EverySettingInOrder",
                             [](zarnSSLParams p) {
                                 // The text order is fixed, whatever order the calls come in:
                                 // ciphers are set first here but printed last.
                                 zarnSSLParams_SetCiphers(p, "ALL");
                                 zarnSSLParams_SetAuthOnly(p, ZARN_TRUE);
                                 zarnSSLParams_AddTrustedCertFile(p, "t.pem", 0);
                                 zarnSSLParams_AddIssuerCertFile(p, "i1.pem", 0);
                                 zarnSSLParams_AddIssuerCert(p, kPem, sizeof kPem, 1);
                                 zarnSSLParams_SetPrivateKeyFile(p, "key.p8", 0);
                                 zarnSSLParams_SetIdentityFile(p, "id.pem", 0);
                                 zarnSSLParams_SetExpectedHostName(p, "h");
                             },
                             "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_expected_hostname=h,"
                             "ssl_identity=id.pem,ssl_key=key.p8,ssl_issuer=i1.pem;<data>,ssl_trusted=t.pem,"
                             "ssl_auth_only=TRUE,ssl_ciphers=ALL"},
                    TextCase{"EmptyCiphersClear",
                             [](zarnSSLParams p) {
                                 // An empty cipher string clears the earlier setting.
                                 zarnSSLParams_SetCiphers(p, "ALL");
                                 zarnSSLParams_SetCiphers(p, "");
                             },
                             "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_auth_only=FALSE"},
                    TextCase{"RejectedEntriesLeaveNothing",
                             [](zarnSSLParams p) {
                                 // Each of these calls is refused (empty name, size 0, negative
                                 // size), and none of them leaves a trace in the text.
                                 zarnSSLParams_AddTrustedCertFile(p, "", 0);
                                 zarnSSLParams_AddTrustedCert(p, kPem, 0, 1);
                                 zarnSSLParams_SetIdentity(p, kPem, -1, 1);
                                 zarnSSLParams_SetPrivateKey(p, kPem, 0, 1);
                             },
                             "ssl_verify_host=TRUE,ssl_verify_hostname=TRUE,ssl_auth_only=FALSE"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// Status of one operation on a fresh object.
struct StatusCase {
    const char* name;
    std::function<zarn_status(zarnSSLParams)> call;
    zarn_status expected;
};

// Test logs name the row, not its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class SSLParamsStatusTest : public SSLParamsFixture, public testing::WithParamInterface<StatusCase> {};

// The last recorded error is printed when the status is not the expected one.
TEST_P(SSLParamsStatusTest, ReturnsStatus) {
    EXPECT_EQ(GetParam().call(params_), GetParam().expected) << lastError();
}

// These receive the getters' outputs from lambdas that cannot capture. Their values are never
// checked.
const void* gData = nullptr;
zarn_int gSize = 0;
zarn_int gEncoding = 0;

// Null, empty, zero-size or negative-size input gives ZARN_INVALID_ARG, and so do handles 0 and
// 999999. Getters for values never set give ZARN_NOT_FOUND, and the CRL settings give
// ZARN_NOT_IMPLEMENTED. The ignored setters return ZARN_OK even with handle 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SSLParamsStatusTest,
    testing::Values(
        StatusCase{"TrustedFileNull",
                   [](zarnSSLParams p) { return zarnSSLParams_AddTrustedCertFile(p, nullptr, 0); },
                   ZARN_INVALID_ARG},
        StatusCase{"TrustedFileEmpty",
                   [](zarnSSLParams p) { return zarnSSLParams_AddTrustedCertFile(p, "", 0); },
                   ZARN_INVALID_ARG},
        StatusCase{"TrustedDataSizeZero",
                   [](zarnSSLParams p) { return zarnSSLParams_AddTrustedCert(p, kPem, 0, 1); },
                   ZARN_INVALID_ARG},
        StatusCase{"TrustedDataNull",
                   [](zarnSSLParams p) { return zarnSSLParams_AddTrustedCert(p, nullptr, 4, 1); },
                   ZARN_INVALID_ARG},
        StatusCase{"IssuerFileEmpty",
                   [](zarnSSLParams p) { return zarnSSLParams_AddIssuerCertFile(p, "", 0); },
                   ZARN_INVALID_ARG},
        StatusCase{"IssuerDataSizeZero",
                   [](zarnSSLParams p) { return zarnSSLParams_AddIssuerCert(p, kPem, 0, 1); },
                   ZARN_INVALID_ARG},
        StatusCase{"IdentityFileEmpty",
                   [](zarnSSLParams p) { return zarnSSLParams_SetIdentityFile(p, "", 0); }, ZARN_INVALID_ARG},
        StatusCase{"IdentityNegativeSize",
                   [](zarnSSLParams p) { return zarnSSLParams_SetIdentity(p, kPem, -1, 1); },
                   ZARN_INVALID_ARG},
        StatusCase{"IdentityNull",
                   [](zarnSSLParams p) { return zarnSSLParams_SetIdentity(p, nullptr, 0, 1); },
                   ZARN_INVALID_ARG},
        StatusCase{"KeyFileNull",
                   [](zarnSSLParams p) { return zarnSSLParams_SetPrivateKeyFile(p, nullptr, 0); },
                   ZARN_INVALID_ARG},
        StatusCase{"KeyDataSizeZero",
                   [](zarnSSLParams p) { return zarnSSLParams_SetPrivateKey(p, kPem, 0, 1); },
                   ZARN_INVALID_ARG},
        StatusCase{"IdentityNotSet",
                   [](zarnSSLParams p) { return zarnSSLParams_GetIdentity(p, &gData, &gSize, &gEncoding); },
                   ZARN_NOT_FOUND},
        StatusCase{"KeyNotSet",
                   [](zarnSSLParams p) { return zarnSSLParams_GetPrivateKey(p, &gData, &gSize, &gEncoding); },
                   ZARN_NOT_FOUND},
        StatusCase{"IdentityNullOut",
                   [](zarnSSLParams p) {
                       // The identity is set first, so only the null size output explains the
                       // refusal.
                       zarnSSLParams_SetIdentityFile(p, "id.pem", 0);
                       return zarnSSLParams_GetIdentity(p, &gData, nullptr, &gEncoding);
                   },
                   ZARN_INVALID_ARG},
        StatusCase{"UserDataNullOut", [](zarnSSLParams p) { return zarnSSLParams_GetUserData(p, nullptr); },
                   ZARN_INVALID_ARG},
        StatusCase{"CrlPath", [](zarnSSLParams p) { return zarnSSLParams_SetCRLPath(p, "/crl"); },
                   ZARN_NOT_IMPLEMENTED},
        StatusCase{"CrlInterval", [](zarnSSLParams p) { return zarnSSLParams_SetCRLUpdateInterval(p, 1); },
                   ZARN_NOT_IMPLEMENTED},
        StatusCase{"InvalidHandleSetter",
                   [](zarnSSLParams) { return zarnSSLParams_SetVerifyHost(0, ZARN_FALSE); },
                   ZARN_INVALID_ARG},
        StatusCase{
            "UnknownHandleGetter",
            [](zarnSSLParams) { return zarnSSLParams_GetIdentity(999999, &gData, &gSize, &gEncoding); },
            ZARN_INVALID_ARG},
        StatusCase{"IgnoredPasswordWithoutHandle",
                   [](zarnSSLParams) { return zarnSSLParams_SetPassword(0, "pw"); }, ZARN_OK},
        StatusCase{"IgnoredVendor", [](zarnSSLParams) { return zarnSSLParams_SetVendor(0, "x"); }, ZARN_OK},
        StatusCase{"IgnoredRenegotiateSize",
                   [](zarnSSLParams) { return zarnSSLParams_SetRenegotiateSize(0, 1); }, ZARN_OK},
        StatusCase{"IgnoredRenegotiateInterval",
                   [](zarnSSLParams) { return zarnSSLParams_SetRenegotiateInterval(0, 1); }, ZARN_OK},
        StatusCase{"IgnoredRandFile", [](zarnSSLParams) { return zarnSSLParams_SetRandFile(0, "f"); },
                   ZARN_OK},
        StatusCase{"IgnoredRandEgd", [](zarnSSLParams) { return zarnSSLParams_SetRandEGD(0, "f"); }, ZARN_OK},
        StatusCase{"IgnoredRandData", [](zarnSSLParams) { return zarnSSLParams_SetRandData(0, "d", 1); },
                   ZARN_OK}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// An invalid handle passed to a setter records "Invalid params." in the last error.
TEST_F(SSLParamsFixture, InvalidHandleRecordsInvalidParams) {
    EXPECT_EQ(zarnSSLParams_SetCiphers(0, "ALL"), ZARN_INVALID_ARG);
    const std::string error = lastError();
    EXPECT_NE(error.find("Invalid params."), std::string::npos) << error;
}

TEST_F(SSLParamsFixture, CrlPathRecordsNotImplemented) {
    EXPECT_EQ(zarnSSLParams_SetCRLPath(params_, "/crl"), ZARN_NOT_IMPLEMENTED);
    const std::string error = lastError();
    EXPECT_NE(error.find("Not implemented"), std::string::npos) << error;
}

// The key is 7 bytes with no terminating NUL. After the caller's buffer is changed, the getter
// still returns the original bytes.
TEST_F(SSLParamsFixture, GettersReturnStoredCopies) {
    char key[] = "KEYDATA";
    ASSERT_ZARN_OK(zarnSSLParams_SetPrivateKey(params_, key, 7, ZARN_SSL_ENCODING_DER));
    key[0] = 'X';  // the object keeps its own copy
    const void* data = nullptr;
    zarn_int size = 0;
    zarn_int encoding = 0;
    ASSERT_ZARN_OK(zarnSSLParams_GetPrivateKey(params_, &data, &size, &encoding));
    EXPECT_EQ(size, 7);
    EXPECT_EQ(encoding, ZARN_SSL_ENCODING_DER);
    EXPECT_EQ(std::memcmp(data, "KEYDATA", 7), 0);

    // An identity given with size 0 is stored as a file name. It comes back with size 0 and the
    // encoding that was passed, here 0.
    ASSERT_ZARN_OK(zarnSSLParams_SetIdentity(params_, "id.pem", 0, 0));
    ASSERT_ZARN_OK(zarnSSLParams_GetIdentity(params_, &data, &size, &encoding));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(encoding, 0);
    EXPECT_STREQ(static_cast<const char*>(data), "id.pem");

    int marker = 0;
    const void* userdata = nullptr;
    // User data is handed back as the same pointer that was stored.
    ASSERT_ZARN_OK(zarnSSLParams_SetUserData(params_, &marker));
    ASSERT_ZARN_OK(zarnSSLParams_GetUserData(params_, &userdata));
    EXPECT_EQ(userdata, &marker);
}

zarn_status acceptAll(const char*, const char*, const char*, void*) {
    return ZARN_OK;
}

// Turning host checking off makes the internal "disable" getters report TRUE, so their sense is
// the reverse of the public setters'.
TEST_F(SSLParamsFixture, InternalGettersSeeSettings) {
    int closure = 0;
    ASSERT_ZARN_OK(zarnSSLParams_SetVerifyHost(params_, ZARN_FALSE));
    ASSERT_ZARN_OK(zarnSSLParams_SetVerifyHostName(params_, ZARN_FALSE));
    ASSERT_ZARN_OK(zarnSSLParams_SetHostNameVerifier(params_, acceptAll, &closure));
    ASSERT_ZARN_OK(zarnSSLParams_AddTrustedCertFile(params_, "a.pem", 0));
    ASSERT_ZARN_OK(zarnSSLParams_AddTrustedCertFile(params_, "b.pem", ZARN_SSL_ENCODING_PEM));
    withRecord([&](qen::SSLParams* p) {
        EXPECT_EQ(qen::_zarnSSLParams_GetDisableVerifyHost(p), ZARN_TRUE);
        EXPECT_EQ(qen::_zarnSSLParams_GetDisableVerifyHostname(p), ZARN_TRUE);
        void* gotClosure = nullptr;
        EXPECT_EQ(qen::_zarnSSLParams_GetHostNameVerifier(p, &gotClosure), &acceptAll);
        EXPECT_EQ(gotClosure, &closure);
        qen::Dpa* trusted = qen::_zarnSSLParams_GetTrusted(p);
        ASSERT_NE(trusted, nullptr);
        // With no issuers added, the getter gives nullptr rather than an empty list.
        EXPECT_EQ(qen::_zarnSSLParams_GetIssuers(p), nullptr);
        // The entries keep the order they were added in. File entries have size 0 and keep the
        // encoding they were given: 0 for the first, PEM for the second.
        ASSERT_EQ(trusted->nU, 2);
        const auto* first = static_cast<const qen::SSLCK*>(trusted->a[0]);
        const auto* second = static_cast<const qen::SSLCK*>(trusted->a[1]);
        EXPECT_STREQ(reinterpret_cast<const char*>(first->data), "a.pem");
        EXPECT_EQ(first->size, 0);
        EXPECT_EQ(first->encoding, 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(second->data), "b.pem");
        EXPECT_EQ(second->encoding, ZARN_SSL_ENCODING_PEM);
    });
}

// The password is set only through the internal setter, stays out of the text form, and is cleared
// to nullptr by an empty string.
TEST_F(SSLParamsFixture, PasswordIsStoredButNeverDescribed) {
    withRecord([](qen::SSLParams* p) {
        ASSERT_ZARN_OK(qen::_zarnSSLParams_SetPassword(p, "s3cret"));
        EXPECT_STREQ(qen::_zarnSSLParams_GetPassword(p), "s3cret");
    });
    EXPECT_EQ(text().find("s3cret"), std::string::npos);
    withRecord([](qen::SSLParams* p) {
        ASSERT_ZARN_OK(qen::_zarnSSLParams_SetPassword(p, ""));
        EXPECT_EQ(qen::_zarnSSLParams_GetPassword(p), nullptr);
    });
}

TEST_F(SSLParamsFixture, NullTextOutIsInvalidArgument) {
    withRecord(
        [](qen::SSLParams* p) { EXPECT_EQ(qen::_zarnSSLParams_toString(p, nullptr), ZARN_INVALID_ARG); });
}

// After `Destroy`, the handle is refused. A second `Destroy` on the stale handle records "Invalid
// Argument.", which is a different message from the setter case with handle 0.
TEST_F(SSLParamsFixture, DestroyFreesHandle) {
    const zarnSSLParams other = zarnSSLParams_Create();
    ASSERT_NE(other, 0u);
    zarnSSLParams_Destroy(other);
    EXPECT_EQ(zarnSSLParams_SetAuthOnly(other, ZARN_TRUE), ZARN_INVALID_ARG);
    zarnSSLParams_Destroy(other);
    const std::string error = lastError();
    EXPECT_NE(error.find("Invalid Argument."), std::string::npos) << error;
}

// The random-source settings say they are ignored, but only while TLS tracing is on.
struct RandCase {
    const char* name;
    zarn_status (*call)();
    const char* line;
};

// Test logs name the row, not its bytes.
void PrintTo(const RandCase& c, std::ostream* os) {
    *os << c.name;
}

class SSLRandTraceTest : public SSLParamsFixture, public testing::WithParamInterface<RandCase> {
  protected:
    // Trace output goes to a temporary file. Tracing is switched off and the streams reset before
    // reading, so nothing more is written to the file about to be closed. The flush and rewind let
    // the buffered text be read back from the start.
    std::string traced(bool traceOn) {
        FILE* err = std::tmpfile();
        EXPECT_NE(err, nullptr);
        qen::_qenClientTrace_SetStreams(nullptr, err);
        zarnSSL_SetTrace(traceOn ? ZARN_TRUE : ZARN_FALSE);
        EXPECT_ZARN_OK(GetParam().call());
        zarnSSL_SetTrace(ZARN_FALSE);
        qen::_qenClientTrace_SetStreams(nullptr, nullptr);
        std::fflush(err);
        std::rewind(err);
        std::string text;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) text.append(buf, n);
        std::fclose(err);
        return text;
    }
};

TEST_P(SSLRandTraceTest, TracesOnlyWhenTracing) {
    // With tracing off nothing is written. With it on, the output must end with the row's line and
    // hold exactly one newline, so anything before the line shares that same line.
    EXPECT_EQ(traced(false), "");
    const std::string line = traced(true);
    const std::string want = std::string(GetParam().line) + "\n";
    ASSERT_GE(line.size(), want.size()) << line;
    EXPECT_EQ(line.substr(line.size() - want.size()), want);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SSLRandTraceTest,
    testing::Values(RandCase{"RandFile", [] { return zarnSSLParams_SetRandFile(0, "f"); },
                             "zarnSSLParams_SetRandFile not supported any longer"},
                    RandCase{"RandEgd", [] { return zarnSSLParams_SetRandEGD(0, "f"); },
                             "zarnSSLParams_SetRandEGD not supported any longer"},
                    RandCase{"RandData", [] { return zarnSSLParams_SetRandData(0, "d", 1); },
                             "zarnSSLParams_SetRandData not supported any longer"}),
    [](const testing::TestParamInfo<RandCase>& info) { return std::string(info.param.name); });

// Tracing must already be off here, which depends on earlier tests switching it back off. The
// internal flags follow the public switches.
TEST(SSLTraceTest, SwitchesAreProcessWide) {
    EXPECT_EQ(zarnSSL_GetTrace(), ZARN_FALSE);
    zarnSSL_SetTrace(ZARN_TRUE);
    zarnSSL_SetDebugTrace(ZARN_TRUE);
    EXPECT_EQ(zarnSSL_GetTrace(), ZARN_TRUE);
    EXPECT_EQ(zarnSSL_GetDebugTrace(), ZARN_TRUE);
    EXPECT_TRUE(qen::_zarnSSL_GetTraceFlag());
    zarnSSL_SetTrace(ZARN_FALSE);
    zarnSSL_SetDebugTrace(ZARN_FALSE);
    EXPECT_FALSE(qen::_zarnSSL_GetDebugTraceFlag());
}

}  // namespace
