// Server URLs: parsing one URL and comma-separated fault-tolerant lists into URL records, the
// protocol names, and the texts made from a record. URL texts come from the command line and
// from applications, so every piece is bounds-checked and a bad text gives a status, never a
// crash. Any thread enters; no locks (a record belongs to one owner at a time).
#include "qenurl.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "dpa.hpp"
#include "qenerr.hpp"
#include "sd_string.hpp"

namespace qen {

namespace {

constexpr std::string_view kDefaultHost = "localhost";
constexpr std::string_view kDefaultTcpPort = "7222";
// Port texts for a text that names no port; they go through readPort like any parsed port, and
// only the ssl scheme takes 7243.
constexpr std::string_view kDefaultSslPort = "7243";

// One recognised scheme: the protocol number stored in the record and the port used when the text
// gives none.
struct Scheme {
    std::string_view prefix;
    zarn_int protocol;
    std::string_view defaultPort;
    // How many leading characters decide: six for the "//" schemes, the whole prefix otherwise.
    std::size_t compared;
};

// Tested in this order. Only the first six characters decide for the "//" schemes, so
// "tcp2://" and "https://" are recognised by "tcp2:/" and "https:".
constexpr Scheme kSchemes[] = {
    {"tcp://", kProtocolTcp, kDefaultTcpPort, 6},     {"tcp2://", kProtocolTcp2, kDefaultTcpPort, 6},
    {"ssl://", kProtocolSsl, kDefaultSslPort, 6},     {"http://", kProtocolHttp, kDefaultTcpPort, 6},
    {"https://", kProtocolHttps, kDefaultTcpPort, 6}, {"zarnqnaming:", kProtocolNaming, kDefaultTcpPort, 12},
};

// The scheme of text, or null when none matches.
const Scheme* findScheme(std::string_view text) {
    for (const Scheme& scheme : kSchemes) {
        // A text shorter than the compared length can't match, which also keeps the compare inside
        // the text.
        if (text.size() < scheme.compared) continue;
        if (_zarn_strncasecmp(text.data(), scheme.prefix.data(), scheme.compared) == 0) return &scheme;
    }
    return nullptr;
}

// True only for a non-empty run of '0'..'9'; an empty text is not a number here, so "host:" has no
// port and is refused.
bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A port text: optional sign and decimal digits, 1..65535. Anything else (empty, trailing
// characters, out of range) is refused, so "72x" never becomes port 72.
zarn_status readPort(std::string_view text, zarn_ushort* port) {
    bool negative = false;
    // One leading sign is taken off; a '-' is remembered and refused only after the digits are
    // checked.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!allDigits(text)) return ZARN_INVALID_PORT;
    long value = 0;
    for (const char c : text) {
        // Stopping as soon as the value passes 65535 keeps a long digit run from overflowing
        // `value`: "99999999999" fails at its fifth digit (99999).
        value = value * 10 + (c - '0');
        if (value > 65535) return ZARN_INVALID_PORT;
    }
    // "+0", "0000" and any negative port fail here; "-5" is refused even though its digits are
    // valid.
    if (negative || value == 0) return ZARN_INVALID_PORT;
    *port = static_cast<zarn_ushort>(value);
    return ZARN_OK;
}

// Every failure of _zarnURL_parse records the status text as the local error under that name and
// passes the status through unchanged.
zarn_status failParse(zarn_status status) {
    _zarnLocalErrorString_Write("_zarnURL_parse", "%s", zarnStatus_GetText(status));
    return status;
}

// The parse itself; builds the record only once every piece is known to be valid.
zarn_status parseText(std::string_view text, URL** url) {
    // rest is what follows the scheme; with no recognised scheme the whole text is the host and
    // port part, and the protocol stays TCP with port 7222.
    std::string_view rest = text;
    zarn_int protocol = kProtocolTcp;
    std::string_view defaultPort = kDefaultTcpPort;
    if (const Scheme* scheme = findScheme(text); scheme != nullptr) {
        protocol = scheme->protocol;
        defaultPort = scheme->defaultPort;
        // A text cut inside a long prefix ("tcp2:/") has nothing after it.
        rest.remove_prefix(std::min(scheme->prefix.size(), text.size()));
    } else if (text.find("://") != std::string_view::npos) {
        return ZARN_INVALID_PROTOCOL;
    }

    // Both defaults hold until a branch below replaces them; the port text always goes through
    // readPort, the default included.
    std::string_view host = kDefaultHost;
    std::string_view portText = defaultPort;
    if (rest.empty()) {
        // "tcp://" alone names the local default server.
    } else if (rest.find('[') != std::string_view::npos) {
        // Any '[' switches to the bracketed form: the host runs from the start up to and including
        // the first ']', so "[::1]:7243" gives host "[::1]" and port "7243"; with no ':' after the
        // ']' the scheme's default port stays.
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return ZARN_INVALID_HOSTNAME;
        host = rest.substr(0, close + 1);
        const std::size_t colon = rest.find(':', close + 1);
        if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
    } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        // Split at the first ':': "host:7300" gives "host" and "7300"; an empty port part
        // ("host:") fails later in readPort.
        host = rest.substr(0, colon);
        // ":7300" has no host and is refused rather than given localhost.
        if (host.empty()) return ZARN_INVALID_HOSTNAME;
        portText = rest.substr(colon + 1);
    } else if (allDigits(rest) && rest.find_first_not_of('0') != std::string_view::npos) {
        // A bare number is a port on localhost ("7300"); a run of zeros alone ("0") fails the
        // second test and becomes a host name with the default port.
        portText = rest;
    } else {
        // Anything else is a host name alone, with the scheme's default port.
        host = rest;
    }

    zarn_ushort port = 0;
    // The port is checked before anything is allocated, so a failure returns with *url still null
    // as the caller set it.
    if (const zarn_status s = readPort(portText, &port); s != ZARN_OK) return s;

    // URLPtr frees the record if a string copy below throws; the record reaches *url only after
    // every field is set.
    auto record = URLPtr(new URL());
    // The stored whole text is the input as given, scheme included, not a rebuilt form.
    record->url.emplace(text);
    record->protocol = protocol;
    record->host.emplace(host);
    // Stored in network byte order; _zarnURL_getPort turns it back.
    record->port = htons(port);
    *url = record.release();
    return ZARN_OK;
}

}  // namespace

zarn_status _zarnURL_create(URL** url, const char* fullText, zarn_int protocol, const char* host,
                            zarn_ushort port) {
    // *url is cleared before anything can fail, so every error return leaves it null.
    if (url == nullptr) return ZARN_INVALID_ARG;
    *url = nullptr;
    try {
        // A null fullText or host leaves that field absent; the port argument is taken in host
        // byte order and stored converted.
        auto record = URLPtr(new URL());
        if (fullText != nullptr) record->url.emplace(fullText);
        record->protocol = protocol;
        if (host != nullptr) record->host.emplace(host);
        record->port = htons(port);
        *url = record.release();
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

void _zarnURL_destroy(URL* url) {
    delete url;
}

zarn_status _zarnURL_clone(URL** out, const URL* url) {
    if (out == nullptr) return ZARN_INVALID_ARG;
    *out = nullptr;
    // Cloning nothing succeeds with a null copy, so a caller can clone an optional record without
    // a test.
    if (url == nullptr) return ZARN_OK;
    try {
        auto copy = URLPtr(new URL());
        // The optional strings are copied with their presence, so an absent url or host stays
        // absent; the port is copied still in network byte order.
        copy->url = url->url;
        copy->protocol = url->protocol;
        copy->host = url->host;
        copy->port = url->port;
        *out = copy.release();
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

zarn_status _zarnURL_parse(URL** url, const char* text) {
    if (url == nullptr) return failParse(ZARN_INVALID_ARG);
    *url = nullptr;
    try {
        // A null text parses kDefaultServerUrl; only a refusal by parseText or an allocation
        // failure reaches failParse.
        const zarn_status s = parseText(text != nullptr ? text : kDefaultServerUrl, url);
        return s == ZARN_OK ? s : failParse(s);
    } catch (const std::bad_alloc&) {
        return failParse(ZARN_NO_MEMORY);
    }
}

zarn_status _zarnURL_parseMultiple(const char* text, Dpa** urls) {
    static constexpr const char* kName = "_zarnURL_parseMultiple";
    if (urls == nullptr) return ZARN_INVALID_ARG;
    *urls = nullptr;
    // A list is read in at most 1023 characters. A longer one is refused rather than cut: a cut
    // list could silently name another server (port 7222 read as 72).
    const std::string_view list = text != nullptr ? text : kDefaultServerUrl;
    // The limit applies to the whole text, blanks and empty entries included; a 1024-character
    // list is refused here without parsing any entry.
    if (list.size() > kMaxUrlListLength) {
        _zarnLocalErrorString_Write(kName, "Server URL list longer than %d characters", kMaxUrlListLength);
        return ZARN_INVALID_NAME;
    }
    // The array frees itself and every URL already added on each early return below, so a failed
    // list keeps nothing.
    URLListPtr result(_zarnDpa_Create(4));
    if (!result) {
        _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_NO_MEMORY));
        return ZARN_NO_MEMORY;
    }
    try {
        std::size_t start = 0;
        // Using <= visits the piece after a final comma too: "a,b," yields "a", "b" and an empty
        // piece, and "" yields one empty piece, both skipped after trimming.
        while (start <= list.size()) {
            std::size_t end = list.find(',', start);
            if (end == std::string_view::npos) end = list.size();
            const std::string piece(list.substr(start, end - start));
            start = end + 1;
            // _parse_strtrim gives a heap copy freed with std::free; a null result is treated as
            // out of memory.
            std::unique_ptr<char, decltype(&std::free)> trimmed(_parse_strtrim(piece.c_str()), &std::free);
            if (!trimmed) throw std::bad_alloc();
            // Blank entries such as " , " are skipped, so only a list with no URL at all reaches
            // the ZARN_INVALID_NAME test below.
            if (trimmed.get()[0] == '\0') continue;
            URL* url = nullptr;
            // The first bad entry ends the whole list; the local error already written by
            // _zarnURL_parse gets this function's name added on the error stack.
            if (const zarn_status s = _zarnURL_parse(&url, trimmed.get()); s != ZARN_OK) {
                _zarnLocalErrorStack_Add(kName);
                return s;
            }
            if (_zarnDpa_Add(result.get(), url) != ZARN_OK) {
                // The record isn't in the array yet, so it is freed here before the out-of-memory
                // path frees the array.
                _zarnURL_destroy(url);
                throw std::bad_alloc();
            }
        }
    } catch (const std::bad_alloc&) {
        _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_NO_MEMORY));
        return ZARN_NO_MEMORY;
    }
    // For example "," or "  " parses to an empty array, which names no server.
    if (result->nU == 0) {
        _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_INVALID_NAME));
        return ZARN_INVALID_NAME;
    }
    *urls = result.release();
    return ZARN_OK;
}

zarn_status _zarnURL_getFullURL(const URL* url, char** text) {
    if (url == nullptr || text == nullptr) return ZARN_INVALID_ARG;
    *text = nullptr;
    const char* name = _zarnURL_getProtocolName(url->protocol);
    if (name == nullptr) return ZARN_INVALID_PROTOCOL;
    try {
        std::string full = name;
        full += "://";
        if (url->host) {
            full += *url->host;
            full += ':';
        }
        full += std::to_string(_zarnURL_getPort(url));
        // The text is malloc'd so the caller can free it with std::free.
        char* copy = static_cast<char*>(std::malloc(full.size() + 1));
        if (copy == nullptr) return ZARN_NO_MEMORY;
        std::memcpy(copy, full.c_str(), full.size() + 1);
        *text = copy;
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

zarn_status _zarnURL_getURL(const URL* url, const char** text) {
    if (url == nullptr || text == nullptr) return ZARN_INVALID_ARG;
    *text = url->url ? url->url->c_str() : nullptr;
    return ZARN_OK;
}

zarn_status _zarnURL_printURL(const URL* url, FILE* stream) {
    if (url == nullptr || stream == nullptr) return ZARN_INVALID_ARG;
    std::fprintf(stream, "URL->url=%s\n", url->url ? url->url->c_str() : "NULL");
    std::fprintf(stream, "URL->protocol=%d\n", url->protocol);
    std::fprintf(stream, "URL->host=%s\n", url->host ? url->host->c_str() : "NULL");
    std::fprintf(stream, "URL->port=%d\n", static_cast<int>(_zarnURL_getPort(url)));
    std::fflush(stream);
    return ZARN_OK;
}

const char* _zarnURL_getProtocolName(zarn_int protocol) {
    switch (protocol) {
        case kProtocolTcp: return "TCP";
        case kProtocolSsl: return "SSL";
        case kProtocolHttp: return "HTTP";
        case kProtocolHttps: return "HTTPS";
        case kProtocolNaming: return "zarnqnaming";
        case kProtocolTcp2: return "TCP2";
        default: return nullptr;
    }
}

const char* _zarnClientLink_getProtocolName(zarn_int protocol) {
    static constexpr const char* kNames[] = {"TCP", "SSL", "HTTP", "HTTPS"};
    // Only protocols 1..4 have an entry; 10 and 12, which _zarnURL_getProtocolName does name, give
    // "Invalid" here.
    if (protocol < 1 || protocol > 4) return "Invalid";
    return kNames[protocol - 1];
}

const char* _zarnURL_getHost(const URL* url) {
    return url != nullptr && url->host ? url->host->c_str() : nullptr;
}

zarn_ushort _zarnURL_getPort(const URL* url) {
    // ntohs undoes the htons applied when the record was made.
    return url != nullptr ? ntohs(url->port) : 0;
}

zarn_int _zarnURL_getProtocol(const URL* url) {
    return url != nullptr ? url->protocol : 0;
}

// The same scheme rules as parseText without the host and port checks, so "host:7300" and a null
// text give TCP.
zarn_status protocolOfText(const char* text, zarn_int* protocol) {
    if (protocol == nullptr) return ZARN_INVALID_ARG;
    if (text == nullptr) {
        *protocol = kProtocolTcp;
        return ZARN_OK;
    }
    const std::string_view view = text;
    if (const Scheme* scheme = findScheme(view); scheme != nullptr) {
        *protocol = scheme->protocol;
        return ZARN_OK;
    }
    // An unknown scheme is an error only when followed by "://", matching the parser.
    if (view.find("://") != std::string_view::npos) return ZARN_INVALID_PROTOCOL;
    *protocol = kProtocolTcp;
    return ZARN_OK;
}

void destroyURLList(Dpa* urls) {
    if (urls == nullptr) return;
    // Elements are taken as URL* in index order 0..nU-1, then the array is freed.
    for (zarn_int i = 0; i < urls->nU; ++i) _zarnURL_destroy(static_cast<URL*>(urls->a[i]));
    _zarnDpa_Destroy(urls);
}

}  // namespace qen
