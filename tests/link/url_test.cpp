// Server URL parsing: single URLs (schemes, hosts, ports, IPv6 literals and every refusal),
// comma-separated lists, protocol names and the texts made from a record.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dpa.hpp"
#include "qenurl.hpp"
#include "zarn_test.hpp"

namespace {

using qen::URL;

struct UrlCase {
    const char* name;
    const char* text;
    zarn_status status;
    zarn_int protocol;
    const char* host;
    int port;
};

// Each row's name becomes its test name, so names must stay unique and use only letters, digits
// and underscores, as gtest requires.
std::string caseName(const testing::TestParamInfo<UrlCase>& info) {
    return info.param.name;
}

class UrlParseTest : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlParseTest, ParsesOrRefuses) {
    const UrlCase& row = GetParam();
    // The output starts as the non-null value 0x1 so that the check below proves a failed parse
    // writes nullptr rather than leaving the output untouched.
    URL* url = reinterpret_cast<URL*>(0x1);
    const zarn_status s = qen::_zarnURL_parse(&url, row.text);
    // Ownership is taken before the ASSERT, so a failed assertion still releases the record, and
    // only on success, so the 0x1 value is never handed to URLPtr.
    qen::URLPtr owned(s == ZARN_OK ? url : nullptr);
    ASSERT_EQ(s, row.status) << row.text;
    if (row.status != ZARN_OK) {
        EXPECT_EQ(url, nullptr);
        return;
    }
    EXPECT_EQ(qen::_zarnURL_getProtocol(url), row.protocol);
    EXPECT_STREQ(qen::_zarnURL_getHost(url), row.host);
    EXPECT_EQ(qen::_zarnURL_getPort(url), row.port);
    const char* stored = nullptr;
    ASSERT_ZARN_OK(qen::_zarnURL_getURL(url, &stored));
    EXPECT_STREQ(stored, row.text != nullptr ? row.text : "tcp://localhost:7222");
}

const UrlCase kUrlCases[] = {
    {"HostAndPortWithoutScheme", "localhost:7222", ZARN_OK, 1, "localhost", 7222},
    {"TcpScheme", "tcp://localhost:7222", ZARN_OK, 1, "localhost", 7222},
    {"SchemeInCapitals", "TCP://localhost:7222", ZARN_OK, 1, "localhost", 7222},
    {"HostKeepsItsCase", "TCP://LOCALHOST:7222", ZARN_OK, 1, "LOCALHOST", 7222},
    {"NullMeansDefault", nullptr, ZARN_OK, 1, "localhost", 7222},
    {"SslDefaultPort", "ssl://server1", ZARN_OK, 2, "server1", 7243},
    {"SslInCapitals", "SSL://server1:7300", ZARN_OK, 2, "server1", 7300},
    {"TcpDefaultPort", "tcp://server1", ZARN_OK, 1, "server1", 7222},
    {"BarePortNumber", "7300", ZARN_OK, 1, "localhost", 7300},
    {"SchemeAlone", "tcp://", ZARN_OK, 1, "localhost", 7222},
    {"SslSchemeAlone", "ssl://", ZARN_OK, 2, "localhost", 7243},
    {"Ipv6WithPort", "[::1]:7222", ZARN_OK, 1, "[::1]", 7222},
    {"Ipv6WithSchemeNoPort", "ssl://[fe80::1]", ZARN_OK, 2, "[fe80::1]", 7243},
    {"Ipv6WithoutClosingBracket", "tcp://[::1:7222", ZARN_INVALID_HOSTNAME, 0, nullptr, 0},
    {"Ipv6EmptyPort", "tcp://[::1]:", ZARN_INVALID_PORT, 0, nullptr, 0},
    {"ColonWithoutHost", "tcp://:7222", ZARN_INVALID_HOSTNAME, 0, nullptr, 0},
    {"ColonWithoutPort", "tcp://server1:", ZARN_INVALID_PORT, 0, nullptr, 0},
    {"PortAboveRange", "tcp://server1:70000", ZARN_INVALID_PORT, 0, nullptr, 0},
    {"PortZero", "tcp://server1:0", ZARN_INVALID_PORT, 0, nullptr, 0},
    {"PortNegative", "tcp://server1:-5", ZARN_INVALID_PORT, 0, nullptr, 0},
    {"PortWithTrailingText", "tcp://server1:72x", ZARN_INVALID_PORT, 0, nullptr, 0},
    {"PortOverflowingDigits", "tcp://server1:99999999999999999999999", ZARN_INVALID_PORT, 0, nullptr, 0},
    {"PortHighestValue", "tcp://server1:65535", ZARN_OK, 1, "server1", 65535},
    {"UnknownScheme", "ftp://server1:7222", ZARN_INVALID_PROTOCOL, 0, nullptr, 0},
    {"DottedHostWithPort", "server1.example.com:7222", ZARN_OK, 1, "server1.example.com", 7222},
    {"DottedNumberIsHost", "10.0.0.1", ZARN_OK, 1, "10.0.0.1", 7222},
    {"ZeroIsHost", "0", ZARN_OK, 1, "0", 7222},
    {"DigitLeadingHostName", "3com", ZARN_OK, 1, "3com", 7222},
    {"Tcp2Scheme", "tcp2://server1:9000", ZARN_OK, 12, "server1", 9000},
    {"HttpScheme", "http://server1:80", ZARN_OK, 3, "server1", 80},
    {"HttpsScheme", "https://server1:443", ZARN_OK, 4, "server1", 443},
    {"NamingScheme", "zarnqnaming:server1:7222", ZARN_OK, 10, "server1", 7222},
    {"CutLongPrefixTcp2", "tcp2:/", ZARN_OK, 12, "localhost", 7222},
    {"CutLongPrefixHttps", "https:", ZARN_OK, 4, "localhost", 7222},
    {"EmptyText", "", ZARN_OK, 1, "localhost", 7222},
};

INSTANTIATE_TEST_SUITE_P(Cases, UrlParseTest, testing::ValuesIn(kUrlCases), caseName);

class UrlTest : public testing::Test {};

TEST_F(UrlTest, ParseRefusesNullOutPointer) {
    // A null output pointer is refused before the text is looked at.
    EXPECT_EQ(qen::_zarnURL_parse(nullptr, "tcp://a:1"), ZARN_INVALID_ARG);
}

// A 5000-character host comes back whole, so the host is not cut to any fixed buffer size.
TEST_F(UrlTest, LongHostIsKeptWhole) {
    const std::string host(5000, 'h');
    URL* url = nullptr;
    ASSERT_ZARN_OK(qen::_zarnURL_parse(&url, ("tcp://" + host + ":7222").c_str()));
    qen::URLPtr owned(url);
    EXPECT_EQ(std::string(qen::_zarnURL_getHost(url)), host);
    EXPECT_EQ(qen::_zarnURL_getPort(url), 7222);
}

TEST_F(UrlTest, PortIsStoredInNetworkOrder) {
    URL* url = nullptr;
    ASSERT_ZARN_OK(qen::_zarnURL_parse(&url, "tcp://a:7222"));
    qen::URLPtr owned(url);
    // The record keeps the port in network byte order while getPort returns the host-order value:
    // 7222 is 0x1C36, so byte 0 holds 28 and byte 1 holds 54.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&url->port);
    EXPECT_EQ(bytes[0], 7222 >> 8);
    EXPECT_EQ(bytes[1], 7222 & 0xff);
}

// A null text means getFullURL must fail and leave its output null.
struct FullUrlCase {
    const char* name;
    zarn_int protocol;
    const char* host;
    zarn_ushort port;
    zarn_status status;
    const char* text;
};

TEST_F(UrlTest, FullUrlUsesProtocolName) {
    const FullUrlCase rows[] = {
        {"Tcp", 1, "localhost", 7222, ZARN_OK, "TCP://localhost:7222"},
        {"Ssl", 2, "[::1]", 7243, ZARN_OK, "SSL://[::1]:7243"},
        {"Naming", 10, "h", 1, ZARN_OK, "zarnqnaming://h:1"},
        {"NoHost", 12, nullptr, 9000, ZARN_OK, "TCP2://9000"},
        {"UnnamedProtocol", 5, "h", 1, ZARN_INVALID_PROTOCOL, nullptr},
        {"ElevenUnnamed", 11, "h", 1, ZARN_INVALID_PROTOCOL, nullptr},
    };
    for (const FullUrlCase& row : rows) {
        SCOPED_TRACE(row.name);
        URL* url = nullptr;
        ASSERT_ZARN_OK(qen::_zarnURL_create(&url, "x", row.protocol, row.host, row.port));
        qen::URLPtr owned(url);
        char* text = nullptr;
        ASSERT_EQ(qen::_zarnURL_getFullURL(url, &text), row.status);
        if (row.text == nullptr) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, row.text);
        // The text is allocated for the caller, who frees it with std::free.
        std::free(text);
    }
}

// There are two name tables. The URL table names 1–4, 10 and 12 and returns null for any other
// number. The client-link table names only 1–4 and returns "Invalid" for the rest, including 0 and
// -1.
TEST_F(UrlTest, ProtocolNames) {
    const struct {
        zarn_int protocol;
        const char* url;
        const char* link;
    } rows[] = {
        {1, "TCP", "TCP"},          {2, "SSL", "SSL"},      {3, "HTTP", "HTTP"},        {4, "HTTPS", "HTTPS"},
        {10, "zarnqnaming", "Invalid"}, {12, "TCP2", "Invalid"}, {0, nullptr, "Invalid"}, {5, nullptr, "Invalid"},
        {11, nullptr, "Invalid"},   {13, nullptr, "Invalid"}, {-1, nullptr, "Invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.protocol);
        const char* name = qen::_zarnURL_getProtocolName(row.protocol);
        if (row.url == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            EXPECT_STREQ(name, row.url);
        }
        EXPECT_STREQ(qen::_zarnClientLink_getProtocolName(row.protocol), row.link);
    }
}

TEST_F(UrlTest, PrintWritesFourLines) {
    URL* url = nullptr;
    ASSERT_ZARN_OK(qen::_zarnURL_create(&url, nullptr, 2, "h", 7243));
    qen::URLPtr owned(url);
    char buffer[256] = {};
    // The stream gets one byte less than the buffer, so the zeroed last byte always terminates the
    // string.
    FILE* stream = fmemopen(buffer, sizeof(buffer) - 1, "w");
    ASSERT_NE(stream, nullptr);
    ASSERT_ZARN_OK(qen::_zarnURL_printURL(url, stream));
    std::fclose(stream);
    // A record created with a null URL text prints that field as NULL.
    EXPECT_STREQ(buffer, "URL->url=NULL\nURL->protocol=2\nURL->host=h\nURL->port=7243\n");
}

TEST_F(UrlTest, CloneIsIndependent) {
    URL* url = nullptr;
    ASSERT_ZARN_OK(qen::_zarnURL_parse(&url, "ssl://a:1"));
    qen::URLPtr owned(url);
    URL* copy = nullptr;
    ASSERT_ZARN_OK(qen::_zarnURL_clone(&copy, url));
    // The original is freed before the copy is read, which shows the clone owns its own host
    // string.
    owned.reset();
    qen::URLPtr ownedCopy(copy);
    EXPECT_STREQ(qen::_zarnURL_getHost(copy), "a");
    EXPECT_EQ(qen::_zarnURL_getPort(copy), 1);
    EXPECT_EQ(qen::_zarnURL_getProtocol(copy), 2);

    // Cloning null succeeds and overwrites the 0x1 value with nullptr.
    URL* none = reinterpret_cast<URL*>(0x1);
    EXPECT_EQ(qen::_zarnURL_clone(&none, nullptr), ZARN_OK);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(qen::_zarnURL_create(nullptr, "x", 1, "h", 1), ZARN_INVALID_ARG);
}

struct ListCase {
    const char* name;
    const char* text;
    zarn_status status;
    std::vector<std::string> hosts;
};

TEST_F(UrlTest, ParseMultipleSkipsBlanksAndEmptyEntries) {
    // Entries are split on commas and trimmed of spaces and tabs, and empty entries are skipped. A
    // text with no entry left gives ZARN_INVALID_NAME, but a null text gives the single default
    // localhost. The first bad entry decides the status: "ftp" fails before the port 0 after it is
    // reached.
    const ListCase rows[] = {
        {"Single", "tcp://a:1", ZARN_OK, {"a"}},
        {"BlanksAndEmpties", " tcp://a:1 ,, \t,tcp://b:2 ,", ZARN_OK, {"a", "b"}},
        {"LeadingCommas", ",,,tcp://a:1,tcp://b:2", ZARN_OK, {"a", "b"}},
        {"NullIsDefault", nullptr, ZARN_OK, {"localhost"}},
        {"CommasOnly", ",,,", ZARN_INVALID_NAME, {}},
        {"Empty", "", ZARN_INVALID_NAME, {}},
        {"BlanksOnly", " , \t ", ZARN_INVALID_NAME, {}},
        {"FirstErrorStops", "tcp://a:1,ftp://b:2,tcp://c:0", ZARN_INVALID_PROTOCOL, {}},
        {"BadPortInList", "tcp://a:1, tcp://b:", ZARN_INVALID_PORT, {}},
    };
    for (const ListCase& row : rows) {
        SCOPED_TRACE(row.name);
        qen::Dpa* urls = reinterpret_cast<qen::Dpa*>(0x1);
        ASSERT_EQ(qen::_zarnURL_parseMultiple(row.text, &urls), row.status);
        // Ownership is taken only on success, so the 0x1 value is never handed to URLListPtr.
        qen::URLListPtr owned(row.status == ZARN_OK ? urls : nullptr);
        if (row.status != ZARN_OK) {
            EXPECT_EQ(urls, nullptr);
            continue;
        }
        // nU counts the parsed entries, and a holds them in input order as URL pointers.
        ASSERT_EQ(urls->nU, static_cast<zarn_int>(row.hosts.size()));
        for (zarn_int i = 0; i < urls->nU; ++i)
            EXPECT_EQ(qen::_zarnURL_getHost(static_cast<URL*>(urls->a[i])), row.hosts[i]);
    }
}

// Bugs caught: a list longer than its buffer cut silently, so that its last server's port 7222
// becomes 72; or a list that fits refused.
TEST_F(UrlTest, ParseMultipleTakesAListThatFitsAndRefusesALongerOne) {
    const std::string piece = "tcp://server:1,";
    const std::string lastUrl = "tcp://last:7222";
    std::string list;
    // A piece is added only while room remains for it and the final URL, so the list never passes
    // kMaxUrlListLength.
    while (list.size() + piece.size() + lastUrl.size() <= static_cast<std::size_t>(qen::kMaxUrlListLength))
        list += piece;
    // The gap is padded with spaces, which trimming removes, so the list is exactly
    // kMaxUrlListLength long without adding an entry.
    list.append(qen::kMaxUrlListLength - list.size() - lastUrl.size(), ' ');
    list += lastUrl;
    ASSERT_EQ(list.size(), static_cast<std::size_t>(qen::kMaxUrlListLength));
    qen::Dpa* urls = nullptr;
    ASSERT_ZARN_OK(qen::_zarnURL_parseMultiple(list.c_str(), &urls));
    qen::URLListPtr owned(urls);
    const auto* last = static_cast<URL*>(urls->a[urls->nU - 1]);
    EXPECT_STREQ(qen::_zarnURL_getHost(last), "last");
    EXPECT_EQ(qen::_zarnURL_getPort(last), 7222);

    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict for an insert at the front.
    std::string longer(",");
    longer.append(list);
    qen::Dpa* refused = reinterpret_cast<qen::Dpa*>(0x1);
    // One character over the limit must refuse the whole list and null the output, not cut it.
    EXPECT_EQ(qen::_zarnURL_parseMultiple(longer.c_str(), &refused), ZARN_INVALID_NAME);
    EXPECT_EQ(refused, nullptr);
}

// A null text or a text without a scheme gives tcp (1). Schemes are matched without regard to
// case. An unknown scheme gives ZARN_INVALID_PROTOCOL, and the protocol is checked only on
// success.
TEST_F(UrlTest, ProtocolOfText) {
    const struct {
        const char* text;
        zarn_status status;
        zarn_int protocol;
    } rows[] = {
        {nullptr, ZARN_OK, 1},  {"host:1", ZARN_OK, 1},        {"SSL://h", ZARN_OK, 2},
        {"tcp2://h", ZARN_OK, 12}, {"ftp://h", ZARN_INVALID_PROTOCOL, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text != nullptr ? row.text : "null");
        zarn_int protocol = 0;
        ASSERT_EQ(qen::protocolOfText(row.text, &protocol), row.status);
        if (row.status == ZARN_OK) {
            EXPECT_EQ(protocol, row.protocol);
        }
    }
}

}  // namespace
