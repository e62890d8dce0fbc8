// Loading certificates, certificate sets and keys in every encoding from files and from memory,
// the failures of missing, empty and undecodable sources, building a link's connection data from
// the parameters, and certificate name matching with real certificates.
#include <openssl/err.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cssl.hpp"
#include "ossl.hpp"
#include "osslcert.hpp"
#include "test_certs.hpp"
#include "tls_fixture.hpp"

namespace {

using zarntest::TestCerts;
using zarntest::TraceCapture;

// Returns the whole file as bytes. A missing file gives an empty vector, which callers assert
// against before loading.
std::vector<unsigned char> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

class CertLoadTest : public zarntest::TlsParamsFixture {
  protected:
    void SetUp() override {
        TlsParamsFixture::SetUp();
        certs_ = &TestCerts::get();
        ASSERT_TRUE(certs_->ok);
        // The loaders are used after _zarnOpenSSL_Init, which every test of this fixture and of
        // ConnDataTest runs in SetUp.
        ASSERT_ZARN_OK(qen::_zarnOpenSSL_Init());
    }
    // A file of the given content in the certificates' directory.
    std::string writeFile(const std::string& name, const std::string& content) const {
        // Writes into the shared certificates' directory, replacing any file of the same name, and
        // returns the path for the loaders.
        const std::string path = certs_->dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    const TestCerts* certs_ = nullptr;
};

// ---- single certificates and keys, from files and from memory -----------------------------------

enum class Kind { Cert, Key };

struct LoadRow {
    const char* name;
    Kind kind;
    std::function<std::string(const TestCerts&)> file;
    zarn_int encoding;  // 0: from the file name
    bool withPassword;
    zarn_status expected;
};

TEST_F(CertLoadTest, EveryEncodingFromFileAndMemory) {
    const LoadRow rows[] = {
        {"cert pem", Kind::Cert, [](const TestCerts& c) { return c.server.pem; }, 0, false, ZARN_OK},
        {"cert pem given", Kind::Cert, [](const TestCerts& c) { return c.server.pem; }, 1, false, ZARN_OK},
        {"cert der", Kind::Cert, [](const TestCerts& c) { return c.server.der; }, 0, false, ZARN_OK},
        {"cert ber", Kind::Cert, [](const TestCerts& c) { return c.server.der; }, 4, false, ZARN_OK},
        {"cert p12", Kind::Cert, [](const TestCerts& c) { return c.client.p12; }, 0, true, ZARN_OK},
        {"cert p12 wrong password", Kind::Cert, [](const TestCerts& c) { return c.client.p12; }, 0, false,
         ZARN_INVALID_CERT_DATA},
        {"cert pkcs7 refused", Kind::Cert, [](const TestCerts& c) { return c.server.p7; }, 0, false,
         ZARN_INVALID_ENCODING},
        {"cert der as pem", Kind::Cert, [](const TestCerts& c) { return c.server.der; }, 1, false,
         ZARN_INVALID_CERT_DATA},
        {"key pem", Kind::Key, [](const TestCerts& c) { return c.client.keyPem; }, 0, false, ZARN_OK},
        {"key pem encrypted", Kind::Key, [](const TestCerts& c) { return c.client.keyEncPem; }, 0, true, ZARN_OK},
        {"key der", Kind::Key, [](const TestCerts& c) { return c.client.keyDer; }, 0, false, ZARN_OK},
        {"key p8", Kind::Key, [](const TestCerts& c) { return c.client.keyP8; }, 0, true, ZARN_OK},
        {"key p8b", Kind::Key, [](const TestCerts& c) { return c.client.keyP8b; }, 0, true, ZARN_OK},
        {"key p12", Kind::Key, [](const TestCerts& c) { return c.server.p12; }, 0, true, ZARN_OK},
        {"key pkcs8 without form", Kind::Key, [](const TestCerts& c) { return c.client.keyP8; }, 32, true,
         ZARN_INVALID_PRIVATE_KEY},
        {"key pkcs7 refused", Kind::Key, [](const TestCerts& c) { return c.client.keyPem; }, 17, false,
         ZARN_INVALID_PRIVATE_KEY},
        {"key p8 unencrypted data", Kind::Key, [](const TestCerts& c) { return c.client.keyPem; }, 33, true,
         ZARN_INVALID_CERT_DATA},
    };
    for (const LoadRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.file(*certs_);
        const char* password = row.withPassword ? certs_->password.c_str() : nullptr;
        std::vector<unsigned char> bytes = fileBytes(path);
        ASSERT_FALSE(bytes.empty());
        // Memory has no file name, so a row with encoding 0 uses the encoding derived from the
        // file's name. The file load and the memory load therefore decode with the same encoding.
        const zarn_int memoryEncoding = row.encoding != 0 ? row.encoding : qen::_zarnSSL_EncodingFromFileName(path.c_str());
        if (row.kind == Kind::Cert) {
            std::unique_ptr<qen::SSLCert> fromFile;
            std::unique_ptr<qen::SSLCert> fromMemory;
            EXPECT_EQ(qen::_zarnSSLCert_CreateFromFile(&fromFile, path.c_str(), row.encoding, password), row.expected);
            EXPECT_EQ(qen::_zarnSSLCert_Create(&fromMemory, bytes.data(), static_cast<zarn_int>(bytes.size()),
                                               memoryEncoding, password),
                      row.expected);
            // The file result must be non-null exactly when the row expects ZARN_OK, and a decoded
            // certificate never carries a URL.
            EXPECT_EQ(fromFile != nullptr, row.expected == ZARN_OK);
            if (fromFile != nullptr) {
                EXPECT_NE(fromFile->x509, nullptr);
                EXPECT_FALSE(fromFile->url.has_value());
            }
        } else {
            std::unique_ptr<qen::SSLPrivateKey> fromFile;
            std::unique_ptr<qen::SSLPrivateKey> fromMemory;
            EXPECT_EQ(qen::_zarnSSLPrivateKey_CreateFromFile(&fromFile, path.c_str(), row.encoding, password),
                      row.expected);
            EXPECT_EQ(qen::_zarnSSLPrivateKey_Create(&fromMemory, bytes.data(), static_cast<zarn_int>(bytes.size()),
                                                     memoryEncoding, password),
                      row.expected);
            // For keys, success also means that the key inside the result is set.
            EXPECT_EQ(fromFile != nullptr && fromFile->key != nullptr, row.expected == ZARN_OK);
        }
        // Every load, whether it succeeds or fails, must leave OpenSSL's error queue empty.
        EXPECT_EQ(ERR_peek_error(), 0u) << "stale OpenSSL errors left behind";
    }
}

TEST_F(CertLoadTest, WrongKeyPasswordFails) {
    // Appending "x" makes a password that differs from the right one while being built from it.
    const std::string wrong = certs_->password + "x";
    // Each of these four files holds a key that needs the password. Both the wrong password and
    // none at all must give ZARN_INVALID_PRIVATE_KEY with key left null.
    for (const std::string* path : {&certs_->client.keyEncPem, &certs_->client.keyP8, &certs_->client.keyP8b,
                                    &certs_->client.p12}) {
        SCOPED_TRACE(*path);
        std::unique_ptr<qen::SSLPrivateKey> key;
        const zarn_status withWrong = qen::_zarnSSLPrivateKey_CreateFromFile(&key, path->c_str(), 0, wrong.c_str());
        EXPECT_EQ(withWrong, ZARN_INVALID_PRIVATE_KEY);
        EXPECT_EQ(key, nullptr);
        // No password at all: the empty pass phrase, never a prompt.
        EXPECT_EQ(qen::_zarnSSLPrivateKey_CreateFromFile(&key, path->c_str(), 0, nullptr), ZARN_INVALID_PRIVATE_KEY);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(CertLoadTest, SourcesThatCannotBeRead) {
    const std::string empty = writeFile("empty.pem", "");
    const std::string noExt = writeFile("noextension", "x");
    // The DER file holds a few leading bytes followed by text, and the PEM file has valid armour
    // around a body that is not base64.
    const std::string garbageDer = writeFile("garbage.der", "\x30\x82garbage");
    const std::string garbagePem =
        writeFile("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n");
    const struct {
        const char* name;
        std::string file;
        zarn_status expected;
    } rows[] = {
        {"missing", certs_->dir + "/missing.pem", ZARN_INVALID_FILE},
        {"empty", empty, ZARN_IO_FAILED},
        {"no extension", noExt, ZARN_INVALID_ENCODING},
        {"undecodable der", garbageDer, ZARN_INVALID_CERT_DATA},
        {"undecodable pem", garbagePem, ZARN_INVALID_CERT_DATA},
    };
    // The single loader and the set loader must give the same status for each source. For example,
    // the missing file gives ZARN_INVALID_FILE, the empty one ZARN_IO_FAILED, and the
    // extension-less one ZARN_INVALID_ENCODING, since encoding 0 must be derived from the name.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<qen::SSLCert> cert;
        EXPECT_EQ(qen::_zarnSSLCert_CreateFromFile(&cert, row.file.c_str(), 0, nullptr), row.expected);
        EXPECT_EQ(cert, nullptr);
        qen::SSLCertSet set;
        EXPECT_EQ(qen::_zarnSSLCertSet_LoadFromFile(&set, false, row.file.c_str(), 0, nullptr), row.expected);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    qen::SSLCertSet set;
    // An empty file name with an explicit encoding is ZARN_INVALID_ARG. So is an in-memory load of
    // length 0, while an encoding value the loader does not accept gives ZARN_INVALID_ENCODING.
    EXPECT_EQ(qen::_zarnSSLCertSet_LoadFromFile(&set, false, "", 1, nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnOpenSSL_LoadCerts(&set, false, "x", 0, 1, nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarnOpenSSL_LoadCerts(&set, false, "x", 1, 8, nullptr), ZARN_INVALID_ENCODING);
}

TEST_F(CertLoadTest, UrlIsKeptAsText) {
    std::unique_ptr<qen::SSLCert> cert;
    // A file: URL with encoding 0 loads nothing. The text is kept as the certificate's url and
    // x509 stays null.
    ASSERT_ZARN_OK(qen::_zarnSSLCert_CreateFromFile(&cert, "file:///etc/zarn/ca.pem", 0, nullptr));
    ASSERT_TRUE(cert->url.has_value());
    EXPECT_EQ(*cert->url, "file:///etc/zarn/ca.pem");
    EXPECT_EQ(cert->x509, nullptr);
    qen::SSLCertSet set;
    // With the URL encoding given explicitly, even a plain path is kept as the set's url and no
    // certificates are loaded.
    ASSERT_ZARN_OK(qen::_zarnSSLCertSet_LoadFromFile(&set, false, "/some/ca.pem", ZARN_SSL_ENCODING_URL, nullptr));
    EXPECT_EQ(set.url, "/some/ca.pem");
    EXPECT_TRUE(set.certs.empty());
}

// ---- certificate sets ---------------------------------------------------------------------------

struct SetRow {
    const char* name;
    std::function<std::string(const TestCerts&)> file;
    zarn_uint encoding;
    bool skipFirst;
    // count is the number of certificates expected in both the file set and the memory set.
    size_t count;
    const char* firstCN;  // null: not checked
};

TEST_F(CertLoadTest, SetsInEveryEncoding) {
    const SetRow rows[] = {
        {"pem chain", [](const TestCerts& c) { return c.viaIntermediate.chainPem; }, 1, false, 3, "localhost"},
        {"pem chain skipping the first", [](const TestCerts& c) { return c.viaIntermediate.chainPem; }, 1, true, 2,
         "Zarn Test Intermediate CA"},
        {"pem identity with key inside", [](const TestCerts& c) { return c.server.identityPem; }, 1, false, 2,
         "localhost"},
        {"der", [](const TestCerts& c) { return c.server.der; }, 2, false, 1, "localhost"},
        {"der skipped", [](const TestCerts& c) { return c.server.der; }, 2, true, 0, nullptr},
        {"pkcs7 pem", [](const TestCerts& c) { return c.viaIntermediate.p7; }, 17, false, 3, nullptr},
        {"pkcs7 pem skipping", [](const TestCerts& c) { return c.viaIntermediate.p7; }, 17, true, 2, nullptr},
        {"pkcs7 der", [](const TestCerts& c) { return c.server.p7b; }, 20, false, 2, nullptr},
        {"pkcs7 der as 18", [](const TestCerts& c) { return c.server.p7b; }, 18, false, 2, nullptr},
        {"pkcs7 without form loads nothing", [](const TestCerts& c) { return c.server.p7b; }, 16, false, 0, nullptr},
        {"pkcs12 gives its CA certificates", [](const TestCerts& c) { return c.viaIntermediate.p12; }, 64, false, 2,
         nullptr},
    };
    // skipFirst drops the leading certificate: the three-certificate PEM chain gives 2 and the
    // single DER certificate gives 0.
    for (const SetRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.file(*certs_);
        // The password is passed to every row; it matters only for rows whose file needs one.
        const char* password = certs_->password.c_str();
        qen::SSLCertSet fromFile;
        ASSERT_ZARN_OK(qen::_zarnSSLCertSet_LoadFromFile(&fromFile, row.skipFirst, path.c_str(), row.encoding, password));
        EXPECT_EQ(fromFile.certs.size(), row.count);
        const std::vector<unsigned char> bytes = fileBytes(path);
        qen::SSLCertSet fromMemory;
        ASSERT_ZARN_OK(
            qen::_zarnOpenSSL_LoadCerts(&fromMemory, row.skipFirst, bytes.data(), bytes.size(), row.encoding, password));
        EXPECT_EQ(fromMemory.certs.size(), row.count);
        // The first certificate's subject CN is checked only on the set loaded from the file.
        if (row.firstCN != nullptr && !fromFile.certs.empty()) {
            EXPECT_EQ(qen::_zarnOpenSSLCert_GetField(fromFile.certs[0].get(), false, "CN"), row.firstCN);
        }
    }
}

TEST_F(CertLoadTest, PemSetWithoutCertificatesIsEmpty) {
    qen::SSLCertSet set;
    const std::string keyOnly = certs_->client.keyPem;
    // A PEM holding only a key is not a failure: it loads as an empty set with ZARN_OK and no
    // queued error.
    ASSERT_ZARN_OK(qen::_zarnSSLCertSet_LoadFromFile(&set, false, keyOnly.c_str(), 1, nullptr));
    EXPECT_TRUE(set.certs.empty());
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---- certificate fields and names ---------------------------------------------------------------

TEST_F(CertLoadTest, FieldsAndNameMatchingOnRealCertificates) {
    auto load = [&](const std::string& path) {
        std::unique_ptr<qen::SSLCert> cert;
        // EXPECT rather than ASSERT, because the lambda must return the certificate. The ASSERT
        // after the four loads stops the test if any of them is null.
        EXPECT_ZARN_OK(qen::_zarnSSLCert_CreateFromFile(&cert, path.c_str(), 0, nullptr));
        return cert;
    };
    auto server = load(certs_->server.pem);
    auto wildcard = load(certs_->wildcard.pem);
    auto noCn = load(certs_->noCn.pem);
    auto other = load(certs_->otherHost.pem);
    ASSERT_TRUE(server && wildcard && noCn && other);
    EXPECT_EQ(qen::_zarnOpenSSLCert_GetField(server->x509.get(), false, "CN"), "localhost");
    // true reads the issuer name instead of the subject. A field the name lacks gives nullopt, not
    // an empty string.
    EXPECT_EQ(qen::_zarnOpenSSLCert_GetField(server->x509.get(), true, "CN"), "Zarn Test CA");
    EXPECT_EQ(qen::_zarnOpenSSLCert_GetField(noCn->x509.get(), false, "CN"), std::nullopt);
    EXPECT_EQ(qen::_zarnOpenSSLCert_GetField(noCn->x509.get(), false, "OU"), "No Common Name");

    const struct {
        const char* host;
        X509* cert;
        bool matches;
    } rows[] = {
        {"localhost", server->x509.get(), true},  {"LOCALHOST", server->x509.get(), true},
        {"127.0.0.1", server->x509.get(), true},  {"127.0.0.2", server->x509.get(), false},
        {"a.b.c", wildcard->x509.get(), true},    {"b.c", wildcard->x509.get(), false},
        {"x.a.b.c", wildcard->x509.get(), false}, {"localhost", noCn->x509.get(), true},
        {"127.0.0.1", noCn->x509.get(), true},    {"Zarn Test", noCn->x509.get(), false},
        {"localhost", other->x509.get(), false},  {"other.example", other->x509.get(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(qen::_zarnOpenSSL_CertMatches(row.host, row.cert), row.matches);
    }
}

// A certificate whose alternative-name extension does not decode (a fuzz find): it matches
// nothing through it, and the failed decoding leaves no OpenSSL error for the next caller.
TEST_F(CertLoadTest, DamagedAlternativeNamesLeaveNoError) {
    // The set is loaded from a file under the source tree, located through ZARN_SOURCE_DIR.
    const std::string seed = std::string(ZARN_SOURCE_DIR) + "/tests/data/cert_fuzz/damaged-san.p7b";
    qen::SSLCertSet set;
    ASSERT_ZARN_OK(qen::_zarnSSLCertSet_LoadFromFile(&set, false, seed.c_str(), 0, nullptr));
    ASSERT_FALSE(set.certs.empty());
    // Clears errors left by loading, so the check in the loop sees only what matching itself
    // leaves.
    ERR_clear_error();
    for (const qen::X509Ptr& x : set.certs) {
        EXPECT_FALSE(qen::_zarnOpenSSL_CertMatches("not.a.name.in.it", x.get()));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// ---- connection data ----------------------------------------------------------------------------

class ConnDataTest : public CertLoadTest {
  protected:
    // Destroys any earlier data and nulls data_ first, so repeated builds do not leak and a failed
    // build leaves data_ null. The false argument requests translation of the cipher spec, which
    // SkipTranslateKeepsTheSpec turns off with true.
    zarn_status build(const char* password = nullptr) {
        qen::_zarnSSLConnData_Destroy(data_);
        data_ = nullptr;
        return qen::_zarnSSL_CreateConnData(&data_, record(), false, password);
    }
    // Frees whatever the last build left. A null pointer is accepted, as the end of the last test
    // shows.
    void TearDown() override {
        qen::_zarnSSLConnData_Destroy(data_);
        CertLoadTest::TearDown();
    }
    qen::SSLConnData* data_ = nullptr;
};

TEST_F(ConnDataTest, PemIdentityCarriesKeyAndIssuers) {
    ASSERT_ZARN_OK(zarnSSLParams_AddTrustedCertFile(params_, certs_->ca.pem.c_str(), 0));
    ASSERT_ZARN_OK(zarnSSLParams_SetIdentityFile(params_, certs_->viaIntermediate.identityPem.c_str(), 0));
    ASSERT_ZARN_OK(zarnSSLParams_SetCiphers(params_, "/170:171"));
    ASSERT_ZARN_OK(zarnSSLParams_SetExpectedHostName(params_, "server.example"));
    ASSERT_ZARN_OK(build());
    ASSERT_NE(data_, nullptr);
    // Exactly one trusted certificate comes from the single CA file.
    EXPECT_EQ(data_->trusted->certs.size(), 1u);
    ASSERT_NE(data_->cert, nullptr);
    EXPECT_NE(data_->pkey, nullptr);
    ASSERT_NE(data_->issuers, nullptr);
    EXPECT_EQ(data_->issuers->certs.size(), 2u);  // the intermediate and the root after the leaf
    // The numeric spec "/170:171" comes out as cipher names, with the leading slash kept.
    EXPECT_EQ(data_->ciphers, "/AES128-GCM-SHA256:AES256-GCM-SHA384");
    EXPECT_EQ(data_->expected_hostname, "server.example");
    // The identity's encoding was decided from its name and kept in the parameters.
    EXPECT_EQ(qen::_zarnSSLParams_GetIdentityData(record())->encoding, ZARN_SSL_ENCODING_PEM);
}

TEST_F(ConnDataTest, Pkcs12IdentityWithPasswordGivesItsCaCertificates) {
    ASSERT_ZARN_OK(zarnSSLParams_SetIdentityFile(params_, certs_->client.p12.c_str(), 0));
    ASSERT_ZARN_OK(build(certs_->password.c_str()));
    ASSERT_NE(data_->cert, nullptr);
    ASSERT_NE(data_->pkey, nullptr);
    // The PKCS#12 file yields one CA certificate as issuer. No trusted certificates are present
    // because none were added.
    EXPECT_EQ(data_->issuers->certs.size(), 1u);
    EXPECT_TRUE(data_->trusted->certs.empty());
}

TEST_F(ConnDataTest, IssuerListReplacesTheIdentityChain) {
    ASSERT_ZARN_OK(zarnSSLParams_SetIdentityFile(params_, certs_->viaIntermediate.identityPem.c_str(), 0));
    const std::vector<unsigned char> inter = fileBytes(certs_->intermediate.der);
    ASSERT_ZARN_OK(zarnSSLParams_AddIssuerCert(params_, inter.data(), static_cast<zarn_int>(inter.size()), 2));
    ASSERT_ZARN_OK(build());
    // The one explicitly added issuer replaces the two chain certificates the PEM identity would
    // otherwise give.
    EXPECT_EQ(data_->issuers->certs.size(), 1u);
}

TEST_F(ConnDataTest, SeparateEncryptedKey) {
    ASSERT_ZARN_OK(zarnSSLParams_SetIdentityFile(params_, certs_->client.der.c_str(), 0));
    ASSERT_ZARN_OK(zarnSSLParams_SetPrivateKeyFile(params_, certs_->client.keyP8b.c_str(), 0));
    ASSERT_ZARN_OK(build(certs_->password.c_str()));
    EXPECT_NE(data_->pkey, nullptr);
    EXPECT_TRUE(data_->issuers->certs.empty());  // a DER identity holds one certificate only
    // build nulls data_ before trying, so after the failure with the wrong password data_ stays
    // null.
    EXPECT_NE(build("wrong"), ZARN_OK);
    EXPECT_EQ(data_, nullptr);
}

TEST_F(ConnDataTest, FailuresKeepNothingAndSayWhichSource) {
    TraceCapture capture;
    zarntest::TlsTraceOn on;
    const std::string empty = writeFile("empty-identity.pem", "");
    const std::string noExt = writeFile("trusted-without-extension", "x");
    struct Row {
        const char* name;
        std::function<void(zarnSSLParams)> setUp;
        zarn_status expected;
        std::string trace;
    };
    const Row rows[] = {
        {"missing identity", [&](zarnSSLParams p) { zarnSSLParams_SetIdentityFile(p, "/nonexistent/id.pem", 0); },
         ZARN_INVALID_FILE, "Unable to load identity certificate from file '/nonexistent/id.pem'"},
        {"empty identity", [&](zarnSSLParams p) { zarnSSLParams_SetIdentityFile(p, empty.c_str(), 0); },
         ZARN_IO_FAILED, "Unable to load identity certificate from file '" + empty + "'"},
        {"trusted without extension", [&](zarnSSLParams p) { zarnSSLParams_AddTrustedCertFile(p, noExt.c_str(), 0); },
         ZARN_INVALID_ENCODING, "Unable to load trusted certificate from file '" + noExt + "'"},
        {"second trusted in memory undecodable",
         [&](zarnSSLParams p) {
             zarnSSLParams_AddTrustedCertFile(p, certs_->ca.pem.c_str(), 0);
             zarnSSLParams_AddTrustedCert(p, "garbage", 7, 2);
         },
         ZARN_INVALID_CERT_DATA, "Unable to load trusted certificate number 2"},
        {"identity without key", [&](zarnSSLParams p) { zarnSSLParams_SetIdentityFile(p, certs_->server.pem.c_str(), 0); },
         ZARN_INVALID_PRIVATE_KEY, "Unable to load private key from file '" + certs_->server.pem + "'"},
        {"refused cipher spec", [&](zarnSSLParams p) { zarnSSLParams_SetCiphers(p, "-ALL"); }, ZARN_INVALID_ARG,
         "Invalid cipher spec: -ALL"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh parameters handle, so settings from earlier rows never add up. The
        // trace capture, however, keeps everything.
        const zarnSSLParams p = zarnSSLParams_Create();
        ASSERT_NE(p, 0u);
        row.setUp(p);
        {
            qen::ObjectRef<qen::SSLParams> ref;
            // The reference is taken inside its own scope so that it is released before
            // zarnSSLParams_Destroy runs.
            ASSERT_ZARN_OK(qen::ObjectRef<qen::SSLParams>::acquire(p, qen::kSSLParamsKind, false, &ref));
            // Starting from a non-null value shows that a failure writes null into the output.
            qen::SSLConnData* data = reinterpret_cast<qen::SSLConnData*>(0x1);
            EXPECT_EQ(qen::_zarnSSL_CreateConnData(&data, ref.get(), false, nullptr), row.expected);
            EXPECT_EQ(data, nullptr);
        }
        zarnSSLParams_Destroy(p);
        // The trace must name the source that failed. For example, the undecodable in-memory
        // certificate added after one good file is reported as trusted certificate number 2.
        EXPECT_NE(capture.text().find(row.trace), std::string::npos) << capture.text();
    }
}

TEST_F(ConnDataTest, SkipTranslateKeepsTheSpec) {
    ASSERT_ZARN_OK(zarnSSLParams_SetCiphers(params_, "anything:at all"));
    // true skips translation, so the spec is kept verbatim even when it is not a cipher list.
    ASSERT_ZARN_OK(qen::_zarnSSL_CreateConnData(&data_, record(), true, nullptr));
    EXPECT_EQ(data_->ciphers, "anything:at all");
}

TEST_F(ConnDataTest, InitClientLinkBuildsAndDropsWhatItBuilt) {
    ASSERT_ZARN_OK(zarnSSLParams_AddTrustedCertFile(params_, certs_->ca.pem.c_str(), 0));
    qen::SSLData* ssl = nullptr;
    // No connection data exists yet, so the call builds it into data_ and links the new SSLData to
    // it.
    ASSERT_ZARN_OK(qen::_zarnSSL_InitClientLink(&ssl, "Host.Example", &data_, record(), nullptr));
    ASSERT_NE(ssl, nullptr);
    ASSERT_NE(data_, nullptr);
    EXPECT_EQ(ssl->conndata, data_);
    EXPECT_EQ(data_->connected_hostname, "Host.Example");
    EXPECT_EQ(ssl->peerName, "Peer");
    // The link is not valid until a socket is attached, and its SSL object is set up for the
    // client side.
    EXPECT_FALSE(ssl->valid);
    EXPECT_NE(ssl->data.ssl, nullptr);
    EXPECT_EQ(SSL_is_server(ssl->data.ssl.get()), 0);
    qen::_zarnSSLData_Destroy(ssl);

    // Existing connection data is reused; a failure later on keeps it.
    qen::SSLConnData* kept = data_;
    ASSERT_ZARN_OK(qen::_zarnSSL_InitClientLink(&ssl, "other", &data_, record(), nullptr));
    EXPECT_EQ(data_, kept);
    // Reusing the data still replaces connected_hostname with each call's host.
    EXPECT_EQ(data_->connected_hostname, "other");
    qen::_zarnSSLData_Destroy(ssl);

    // Destroying the data forces the next call to build from the parameters, which now name an
    // identity file that does not exist.
    qen::_zarnSSLConnData_Destroy(data_);
    data_ = nullptr;
    ASSERT_ZARN_OK(zarnSSLParams_SetIdentityFile(params_, "/nonexistent/id.p12", 0));
    // The failure leaves both outputs null.
    EXPECT_EQ(qen::_zarnSSL_InitClientLink(&ssl, "h", &data_, record(), nullptr), ZARN_INVALID_FILE);
    EXPECT_EQ(ssl, nullptr);
    EXPECT_EQ(data_, nullptr);
    // Both destroy functions accept null.
    qen::_zarnSSLData_Destroy(nullptr);
    qen::_zarnSSLConnData_Destroy(nullptr);
}

}  // namespace
