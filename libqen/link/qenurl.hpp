// Server URLs: the URL record (scheme, host, port), the parser of one URL and of comma-separated
// fault-tolerant lists, protocol numbers and their names, and the full-URL text used in error
// reports. Any thread enters; nothing here takes a lock (a record belongs to one owner at a time).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct Dpa;

// Protocol numbers; link types use the same numbers.
inline constexpr zarn_int kProtocolTcp = 1;
inline constexpr zarn_int kProtocolSsl = 2;
inline constexpr zarn_int kProtocolHttp = 3;
inline constexpr zarn_int kProtocolHttps = 4;
inline constexpr zarn_int kProtocolNaming = 10;
inline constexpr zarn_int kProtocolTcp2 = 12;

// Where a missing or empty URL text points.
inline constexpr const char* kDefaultServerUrl = "tcp://localhost:7222";

// One server address. Texts are owned copies; `url` or `host` may be absent only in records
// made by _zarnURL_create with null texts. `port` is kept in network byte order: read it
// through _zarnURL_getPort.
struct URL {
    std::optional<std::string> url;   // the whole text the record was parsed from
    zarn_int protocol = kProtocolTcp;
    std::optional<std::string> host;  // an IPv6 literal keeps its brackets
    zarn_ushort port = 0;              // network byte order
};

// Allocates a record with copies of fullText and host (either may be null) and the port given
// in host byte order. ZARN_INVALID_ARG for a null out pointer, ZARN_NO_MEMORY.
zarn_status _zarnURL_create(URL** url, const char* fullText, zarn_int protocol, const char* host,
                            zarn_ushort port);
// Frees the record; null is ignored.
void _zarnURL_destroy(URL* url);
// Deep copy; a null source gives a null copy and ZARN_OK. ZARN_INVALID_ARG for a null out pointer.
zarn_status _zarnURL_clone(URL** out, const URL* url);

// Parses one URL ("tcp://host:port", "ssl://[::1]:7243", "host", "7300", ...). A null text means
// kDefaultServerUrl. On failure *url is null. ZARN_INVALID_ARG (null out pointer),
// ZARN_INVALID_PROTOCOL (unknown scheme with "://"), ZARN_INVALID_HOSTNAME (empty host, "["
// without "]"), ZARN_INVALID_PORT (port 0, negative, above 65535, empty or not a number),
// ZARN_NO_MEMORY.
zarn_status _zarnURL_parse(URL** url, const char* text);

// The longest URL list text that is parsed (a list is kept in a 1024-byte buffer).
inline constexpr int kMaxUrlListLength = 1023;

// Parses a comma-separated list (blanks around entries and empty entries are skipped) into a new
// array of URL* in list order, owned by the caller (free with destroyURLList). A null text means
// kDefaultServerUrl. The first parse failure is returned; a list without any URL gives
// ZARN_INVALID_NAME. On failure *urls is null and nothing is kept.
zarn_status _zarnURL_parseMultiple(const char* text, Dpa** urls);

// "<protocol name>://<host>:<port>" (no host: "<name>://<port>") as an owned text, freed with
// std::free. ZARN_INVALID_PROTOCOL when the protocol has no name, ZARN_INVALID_ARG for null
// arguments, ZARN_NO_MEMORY.
zarn_status _zarnURL_getFullURL(const URL* url, char** text);
// The stored whole text (not a copy; null when absent). ZARN_INVALID_ARG for null arguments.
zarn_status _zarnURL_getURL(const URL* url, const char** text);
// Four "URL->..." lines to stream, then a flush. ZARN_INVALID_ARG for null arguments.
zarn_status _zarnURL_printURL(const URL* url, FILE* stream);

// "TCP", "SSL", "HTTP", "HTTPS", "zarnqnaming", "TCP2" for 1, 2, 3, 4, 10, 12; null otherwise.
const char* _zarnURL_getProtocolName(zarn_int protocol);
// The link's four-entry table: "TCP", "SSL", "HTTP", "HTTPS" for 1..4, "Invalid" otherwise.
const char* _zarnClientLink_getProtocolName(zarn_int protocol);

// Field reads for links and connections; the port in host byte order. A null record gives
// null, 0 and 0.
const char* _zarnURL_getHost(const URL* url);
zarn_ushort _zarnURL_getPort(const URL* url);
zarn_int _zarnURL_getProtocol(const URL* url);

// The protocol number a URL text's scheme names, with the parser's rules (no scheme: 1; a null
// text: 1). ZARN_INVALID_PROTOCOL for an unknown scheme followed by "://".
zarn_status protocolOfText(const char* text, zarn_int* protocol);

// Destroys every URL of an array made by _zarnURL_parseMultiple, then the array. Null ignored.
void destroyURLList(Dpa* urls);

struct URLDeleter {
    void operator()(URL* url) const { _zarnURL_destroy(url); }
};
using URLPtr = std::unique_ptr<URL, URLDeleter>;

struct URLListDeleter {
    void operator()(Dpa* urls) const { destroyURLList(urls); }
};
using URLListPtr = std::unique_ptr<Dpa, URLListDeleter>;

}  // namespace qen
