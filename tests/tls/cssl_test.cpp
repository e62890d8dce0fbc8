// The TLS layer's pure rules: cipher-spec translation and the context's final cipher list, the
// encoding a file name stands for, file reading, the trace classes, the OpenSSL error mapping,
// host-name pattern matching and the OpenSSL version text.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cssl.hpp"
#include "ossl.hpp"
#include "osslcert.hpp"
#include "tls_fixture.hpp"

namespace {

using zarntest::TraceCapture;

// ---- cipher spec translation ---------------------------------------------------------------------

struct CipherRow {
    // One spec for _zarnSSLCipher_SpecToOpenSSL, with the status it must return and the exact
    // OpenSSL list it must leave, or null when the output must stay empty.
    const char* name;
    const char* spec;
    zarn_status status;
    const char* list;  // null: no list
};

// Makes gtest print a row by its name in failure messages instead of its bytes.
std::ostream& operator<<(std::ostream& os, const CipherRow& r) {
    return os << r.name;
}

class CipherSpecTest : public testing::TestWithParam<CipherRow> {};

// The second token of kLongSpec is exactly 128 characters long, and its first token is a valid
// one, so the refusal the row expects comes from the token's length alone.
const std::string kLong(128, 'A');
const std::string kLongSpec = "150:" + kLong;
// Sixty copies of one valid 46-character name with its colon, 2760 characters in all. Every token
// translates, so it is the total length of the output list that the row expects refused.
const std::string kOverflowSpec = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256:";
    return s;
}();

// The rows show these rules. Numbers, long names and OpenSSL names translate to OpenSSL names, and
// prefixes are kept, except that > becomes + and < is dropped. A slash is kept only when it leads,
// and anything unknown is skipped. A TLS 1.3 name leaves an empty element, and a spec with nothing
// translatable leaves no list. A minus before all, a lone slash, an open quote and over-long input
// are refused.
const CipherRow kCipherRows[] = {
    {"MixedNamesAndPrefixes", "AES128-SHA256:+TLS_RSA_WITH_AES_256_CBC_SHA256:!150", ZARN_OK,
     "AES128-SHA256:+AES256-SHA256:!AES128-SHA256"},
    {"LeadingSlashReplacesDefault", "/170:171", ZARN_OK, "/AES128-GCM-SHA256:AES256-GCM-SHA384"},
    {"SlashLaterIsPartOfName", "170:/171", ZARN_OK, "AES128-GCM-SHA256"},
    {"GreaterIsPlusLessIsDropped", ">150:<151:-160", ZARN_OK, "+AES128-SHA256:AES256-SHA256:-DHE-RSA-AES128-SHA256"},
    {"AllAnyCase", "all:!aLl", ZARN_OK, "ALL:!ALL"},
    {"KeywordsPass", "HIGH:@SECLEVEL=2", ZARN_OK, "HIGH:@SECLEVEL=2"},
    {"WrongCaseIsSkipped", "aes128-sha256", ZARN_OK, nullptr},
    {"UnknownOnlyGivesNoList", "NOPE:ALSO-NOPE", ZARN_OK, nullptr},
    {"UnknownSkippedKnownKept", "NOPE:345", ZARN_OK, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"BlanksAndQuotesRemoved", "  \"150\" : 151 ", ZARN_OK, "AES128-SHA256:AES256-SHA256"},
    {"Tls13NameGivesEmptyElement", "150:360", ZARN_OK, "AES128-SHA256:"},
    {"Tls13OnlyGivesNoList", "TLS_AES_128_GCM_SHA256", ZARN_OK, nullptr},
    {"EmptySpec", "", ZARN_OK, nullptr},
    {"MinusAllRefused", "-all", ZARN_INVALID_ARG, nullptr},
    {"SlashAloneRefused", "/", ZARN_INVALID_ARG, nullptr},
    {"UnclosedQuote", "150:\"151", ZARN_INVALID_FIELD, nullptr},
    {"TokenOf128Characters", kLongSpec.c_str(), ZARN_INVALID_FIELD, nullptr},
    {"OutputOverflow", kOverflowSpec.c_str(), ZARN_INVALID_FIELD, nullptr},
};

TEST_P(CipherSpecTest, TranslatesToOpenSSL) {
    const CipherRow& row = GetParam();
    // Starting from a value shows that the function clears the optional itself when it yields no
    // list, rather than leaving earlier contents in place.
    std::optional<std::string> out = std::string("stale");
    EXPECT_EQ(qen::_zarnSSLCipher_SpecToOpenSSL(row.spec, &out), row.status);
    if (row.list == nullptr) {
        // gtest builds the message only when the expectation fails, that is when out holds a
        // value, so *out is dereferenced only then.
        EXPECT_FALSE(out.has_value()) << *out;
    } else {
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, row.list);
    }
}

// Test names come from the row names, so every name must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, CipherSpecTest, testing::ValuesIn(kCipherRows),
                         [](const testing::TestParamInfo<CipherRow>& info) { return std::string(info.param.name); });

class CipherTraceTest : public zarntest::TlsParamsFixture {};

// A lowercase name is skipped with ZARN_OK but still traced. -ALL is refused just as -all is in
// the table, so the keyword check ignores case while name lookup does not.
TEST_F(CipherTraceTest, UnknownNameAndRefusedSpecAreTraced) {
    TraceCapture capture;
    zarntest::TlsTraceOn on;
    std::optional<std::string> out;
    EXPECT_ZARN_OK(qen::_zarnSSLCipher_SpecToOpenSSL("aes128-sha256", &out));
    EXPECT_EQ(qen::_zarnSSLCipher_SpecToOpenSSL("-ALL", &out), ZARN_INVALID_ARG);
    const std::string text = capture.text();
    EXPECT_NE(text.find("Cipher not supported, ignoring: aes128-sha256"), std::string::npos) << text;
    EXPECT_NE(text.find("Invalid cipher spec: -ALL"), std::string::npos) << text;
}

// Without TlsTraceOn in scope, an unknown name is still skipped with ZARN_OK but writes no trace
// at all.
TEST_F(CipherTraceTest, NothingTracedWhileTraceIsOff) {
    TraceCapture capture;
    std::optional<std::string> out;
    EXPECT_ZARN_OK(qen::_zarnSSLCipher_SpecToOpenSSL("unknown", &out));
    EXPECT_EQ(capture.text(), "");
}

TEST(CipherTableTest, EveryNameFormFindsItsRecord) {
    const qen::SSLCipherInfo* byNumber = qen::_zarnSSLCipherInfo_Get("346");
    ASSERT_NE(byNumber, nullptr);
    EXPECT_EQ(qen::_zarnSSLCipherInfo_Get("TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"), byNumber);
    EXPECT_EQ(qen::_zarnSSLCipherInfo_Get("ECDHE-RSA-AES256-GCM-SHA384"), byNumber);
    EXPECT_EQ(byNumber->suiteID, 0xC030);
    const qen::SSLCipherInfo* tls13 = qen::_zarnSSLCipherInfo_Get("364");
    ASSERT_NE(tls13, nullptr);
    EXPECT_STREQ(tls13->opensslName, "");
    EXPECT_EQ(qen::_zarnSSLCipherInfo_Get(""), nullptr);  // the empty names of TLS 1.3 are not keys
    const qen::SSLCipherInfo* high = qen::_zarnSSLCipherInfo_Get("HIGH");
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(high->suiteID, -1);
    EXPECT_EQ(qen::_zarnSSLCipherInfo_Get("high"), nullptr);
}

// ---- the context's cipher list -------------------------------------------------------------------

struct ContextListRow {
    const char* name;
    const char* spec;
    const char* list;
};

// The rows show that a translated list is appended after DEFAULT: unless it starts with a slash,
// which is stripped and replaces the default. When there is no list at all, the result is DEFAULT
// alone.
TEST(ContextCipherListTest, DefaultIsKeptUnlessTheListStartsWithSlash) {
    const ContextListRow rows[] = {
        {"appended", "AES128-SHA256:+TLS_RSA_WITH_AES_256_CBC_SHA256:!150",
         "DEFAULT:AES128-SHA256:+AES256-SHA256:!AES128-SHA256"},
        {"replacing", "/170:171", "AES128-GCM-SHA256:AES256-GCM-SHA384"},
        {"none", "aes128-sha256", "DEFAULT"},
        {"empty", "", "DEFAULT"},
    };
    for (const ContextListRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::string> translated;
        ASSERT_ZARN_OK(qen::_zarnSSLCipher_SpecToOpenSSL(row.spec, &translated));
        EXPECT_EQ(qen::_zarnSSL_ContextCipherList(translated), row.list);
    }
}

// The TLS 1.2 suites a context really offers, without the TLS 1.3 ones.
std::vector<std::string> tls12Suites(SSL_CTX* ctx) {
    std::vector<std::string> names;
    // The stack belongs to the context, so it is only read here and never freed.
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        const std::string name = SSL_CIPHER_get_name(c);
        if (name.rfind("TLS_", 0) != 0) names.push_back(name);  // TLS 1.3 suites are named TLS_...
    }
    return names;
}

// The slash list from the table must be the only set of TLS 1.2 suites the context offers. The
// test also checks the context's fixed settings: TLS 1.2 as the minimum version, renegotiation off
// and quiet shutdown on.
TEST(ContextCipherListTest, SlashListIsAllTheContextOffers) {
    ASSERT_ZARN_OK(qen::_zarnOpenSSL_Init());
    std::optional<std::string> translated;
    ASSERT_ZARN_OK(qen::_zarnSSLCipher_SpecToOpenSSL("/170:171", &translated));
    qen::SSLCtxPtr ctx;
    int sessionId = 0;
    ASSERT_ZARN_OK(qen::_zarnOpenSSL_CreateClientContext(&ctx, &sessionId, translated));
    EXPECT_EQ(sessionId, 1);
    EXPECT_EQ(tls12Suites(ctx.get()), (std::vector<std::string>{"AES128-GCM-SHA256", "AES256-GCM-SHA384"}));
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
    EXPECT_NE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_RENEGOTIATION, 0u);
    EXPECT_EQ(SSL_CTX_get_quiet_shutdown(ctx.get()), 1);

    qen::SSLCtxPtr plain;
    // With no list at all, the context keeps OpenSSL's own default suites, which are many more
    // than two.
    ASSERT_ZARN_OK(qen::_zarnOpenSSL_CreateClientContext(&plain, &sessionId, std::nullopt));
    EXPECT_GT(tls12Suites(plain.get()).size(), 2u);  // OpenSSL's default list
    EXPECT_EQ(ERR_peek_error(), 0u);                 // nothing stale left for the next mapping
}

// ---- encodings and files -------------------------------------------------------------------------

TEST(EncodingFromFileNameTest, ExtensionDecides) {
    const struct {
        const char* file;
        zarn_int encoding;
    } rows[] = {
        {"a.pem", 1},    {"A.PEM", 1},          {"a.der", 2},     {"x.y/a.p7", 17},  {"a.p7b", 20},
        {"a.P8", 33},    {"a.p8b", 34},         {"a.p12", 64},    {"file:///a.pem", 1024},
        {"noext", 0},    {"trailing.", 0},      {"a.crt", 0},     {"a.pem.bak", 0},
        {"a.abcdefghijklmnop", 0},              {"dir.d/file", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(qen::_zarnSSL_EncodingFromFileName(row.file), row.encoding);
    }
}

class ReadFileTest : public zarntest::TlsParamsFixture {};

// A missing file is ZARN_INVALID_FILE, while an empty file and a directory are ZARN_IO_FAILED. A
// real file is read whole, and its embedded zero byte is kept.
TEST_F(ReadFileTest, MissingEmptyAndWholeFiles) {
    std::vector<unsigned char> bytes;
    EXPECT_EQ(qen::_zarnSSL_ReadFile("/nonexistent/zarn/file.pem", &bytes), ZARN_INVALID_FILE);
    const std::string dir = testing::TempDir();
    const std::string empty = dir + "/zarn_empty_file.pem";
    std::ofstream(empty).close();
    EXPECT_EQ(qen::_zarnSSL_ReadFile(empty.c_str(), &bytes), ZARN_IO_FAILED);
    EXPECT_EQ(qen::_zarnSSL_ReadFile(dir.c_str(), &bytes), ZARN_IO_FAILED);  // a directory reads nothing
    const std::string some = dir + "/zarn_some_file.der";
    std::ofstream(some, std::ios::binary) << std::string("ab\0c", 4);
    ASSERT_ZARN_OK(qen::_zarnSSL_ReadFile(some.c_str(), &bytes));
    EXPECT_EQ(bytes, (std::vector<unsigned char>{'a', 'b', 0, 'c', 0}));  // the file and one zero byte
    std::remove(empty.c_str());
    std::remove(some.c_str());
}

// ---- trace classes -------------------------------------------------------------------------------

TEST(ShouldTraceTest, ClassesFollowTheSwitches) {
    struct Row {
        bool trace;
        bool debug;
        zarn_int mask;
        bool expected;
    };
    const Row rows[] = {
        {false, false, -1, true},  {false, false, 256, false}, {true, false, 256, true},  {true, false, 512, false},
        {false, true, 512, true},  {false, true, 256, false},  {false, true, 768, true},  {true, true, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.trace << row.debug << " " << row.mask);
        zarnSSL_SetTrace(row.trace ? ZARN_TRUE : ZARN_FALSE);
        zarnSSL_SetDebugTrace(row.debug ? ZARN_TRUE : ZARN_FALSE);
        EXPECT_EQ(qen::_zarnSSL_ShouldTrace(12345, row.mask), row.expected);
    }
    // Both switches are set without any handle, so they are turned off again here so that later
    // tests in the process do not start with tracing on.
    zarnSSL_SetTrace(ZARN_FALSE);
    zarnSSL_SetDebugTrace(ZARN_FALSE);
}

// ---- OpenSSL error mapping -----------------------------------------------------------------------

struct ErrorRow {
    const char* name;
    // With 0, nothing is queued and the default must come back unchanged.
    int lib;  // 0: no error queued
    int reason;
    zarn_status expected;
};

class OpenSSLErrorTest : public testing::TestWithParam<ErrorRow> {};

// The first queued error's library decides, and for NONE and X509 its reason decides as well.
// ASN1, PKCS12 and an empty queue give back the default that the caller passed in.
const ErrorRow kErrorRows[] = {
    {"EmptyQueueKeepsDefault", 0, 0, ZARN_EXCEPTION},
    {"NoneInvalidArg", ERR_LIB_NONE, 67, ZARN_INVALID_ARG},
    {"NoneOtherIsNoMemory", ERR_LIB_NONE, 65, ZARN_NO_MEMORY},
    {"EvpAlgorithm", ERR_LIB_EVP, 100, ZARN_ALGORITHM_ERROR},
    {"BioAlgorithm", ERR_LIB_BIO, 100, ZARN_ALGORITHM_ERROR},
    {"PemCertData", ERR_LIB_PEM, 108, ZARN_INVALID_CERT_DATA},
    {"X509NotYet9", ERR_LIB_X509, 9, ZARN_INVALID_CERT_NOT_YET},
    {"X509NotYet11", ERR_LIB_X509, 11, ZARN_INVALID_CERT_NOT_YET},
    {"X509Expired10", ERR_LIB_X509, 10, ZARN_INVALID_CERT_EXPIRED},
    {"X509Expired12", ERR_LIB_X509, 12, ZARN_INVALID_CERT_EXPIRED},
    {"X509NoMemory", ERR_LIB_X509, 17, ZARN_NO_MEMORY},
    {"X509NotPermitted", ERR_LIB_X509, 101, ZARN_NOT_PERMITTED},
    {"X509Other", ERR_LIB_X509, 55, ZARN_INVALID_CERT},
    {"SslError", ERR_LIB_SSL, 100, ZARN_SSL_ERROR},
    {"RandError", ERR_LIB_RAND, 100, ZARN_SSL_ERROR},
    {"X509v3Cert", ERR_LIB_X509V3, 100, ZARN_INVALID_CERT},
    {"Asn1KeepsDefault", ERR_LIB_ASN1, 100, ZARN_EXCEPTION},
    {"Pkcs12KeepsDefault", ERR_LIB_PKCS12, 100, ZARN_EXCEPTION},
};

TEST_P(OpenSSLErrorTest, FirstQueuedErrorDecidesAndQueueIsEmptied) {
    const ErrorRow& row = GetParam();
    // Clearing first keeps errors left over from earlier tests from deciding the mapping.
    ERR_clear_error();
    if (row.lib != 0) {
        ERR_raise(row.lib, row.reason);
        ERR_raise(ERR_LIB_SSL, 100);  // a later error never decides
    }
    EXPECT_EQ(qen::_zarnOpenSSL_Error(ZARN_EXCEPTION, __FILE__, __LINE__), row.expected);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, OpenSSLErrorTest, testing::ValuesIn(kErrorRows),
                         [](const testing::TestParamInfo<ErrorRow>& info) { return std::string(info.param.name); });

class OpenSSLErrorTraceTest : public zarntest::TlsParamsFixture {};

// With tracing on, the whole queue is written out with the caller's base name, cut after the last
// slash or backslash. OpenSSL's own reason text appears as well, and the queue ends empty.
TEST_F(OpenSSLErrorTraceTest, DebugTraceDrainsTheQueueWithTheCallerBaseName) {
    TraceCapture capture;
    zarntest::TlsTraceOn on;
    ERR_raise(ERR_LIB_PEM, 108);
    EXPECT_EQ(qen::_zarnOpenSSL_Error(ZARN_EXCEPTION, "some/dir\\caller.cpp", 77), ZARN_INVALID_CERT_DATA);
    EXPECT_EQ(ERR_peek_error(), 0u);
    const std::string text = capture.text();
    EXPECT_NE(text.find("[OpenSSL Error]: file=caller.cpp, line=77"), std::string::npos) << text;
    EXPECT_NE(text.find("no start line"), std::string::npos) << text;
}

// ---- host-name patterns --------------------------------------------------------------------------

TEST(HostNameMatchesTest, PatternRules) {
    const struct {
        const char* host;
        const char* pattern;
        bool matches;
    } rows[] = {
        {"a.b.c", "*.b.c", true},        {"A.B.C", "*.b.C", true},        {"b.c", "*.b.c", false},
        {"x.a.b.c", "*.b.c", false},     {".b.c", "*.b.c", false},        {"localhost", "LocalHost", true},
        {"localhost", "localhost.", false}, {"anything", "*", false},     {"a.b.c", "a*.b.c", false},
        {"a.b.c", "*.*.c", false},       {"a.b.c", "a.*.c", false},       {"a.b", "*.", false},
        {"", "*.b.c", false},            {"a.b.c", "", false},            {nullptr, "a", false},
        {"a", nullptr, false},           {"127.0.0.1", "127.0.0.1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.host ? row.host : "(null)") << " vs "
                                        << (row.pattern ? row.pattern : "(null)"));
        EXPECT_EQ(qen::_zarnOpenSSL_HostNameMatches(row.host, row.pattern), row.matches);
    }
}

// ---- version text --------------------------------------------------------------------------------

TEST(OpenSSLVersionTest, FitsOrSaysInsufficient) {
    char buffer[32];
    const char* text = zarnSSL_OpenSSLVersion(buffer, sizeof buffer);
    ASSERT_EQ(text, buffer);
    const unsigned long v = OpenSSL_version_num();
    // OpenSSL_version_num keeps the major version in its top byte and the minor version in the
    // byte below it, so the text must start with major.minor followed by a dot.
    const std::string expectedStart = std::to_string((v >> 28) & 0xFF) + "." + std::to_string((v >> 20) & 0xFF) + ".";
    EXPECT_EQ(std::string(text).rfind(expectedStart, 0), 0u) << text;
    // The text's length plus one for the terminating zero fits exactly. One byte less, or a null
    // buffer, gives the insufficient-buffer text instead.
    const auto need = static_cast<zarn_int>(std::string(text).size() + 1);
    char exact[32];
    EXPECT_EQ(zarnSSL_OpenSSLVersion(exact, need), exact);
    EXPECT_STREQ(zarnSSL_OpenSSLVersion(exact, need - 1), "<insufficient buffer>");
    EXPECT_STREQ(zarnSSL_OpenSSLVersion(nullptr, 32), "<insufficient buffer>");
}

}  // namespace
