// HTTP proxy settings of a connection factory: host, port, and the optional Basic credentials;
// and the tunnel request a TLS link makes through the proxy before its TLS session starts.
// A factory owns one record; each connection keeps its own duplicate and lends it to its link.
// Any thread enters; no locks here: the owner guards its record (the factory under its lock).
// The tunnel runs on the connecting thread, on the link's plain socket, before anything else
// uses it.
#pragma once

#include <optional>
#include <string>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// `port` is kept in network byte order (read it with _zarnProxyInfo_getPort). The password's
// characters are overwritten before it is freed or replaced.
struct ProxyInfo {
    std::optional<std::string> host;
    zarn_ushort port = 0;  // network byte order
    std::optional<std::string> user;
    std::optional<std::string> password;

    ProxyInfo() = default;
    ProxyInfo(const ProxyInfo&) = delete;
    ProxyInfo& operator=(const ProxyInfo&) = delete;
    ~ProxyInfo();
};

// Allocates a record and sets it as _zarnProxyInfo_Set does (port in host byte order).
// ZARN_INVALID_ARG for a null out pointer, ZARN_NO_MEMORY (*info null).
zarn_status _zarnProxyInfo_Create(ProxyInfo** info, const char* host, zarn_ushort port, const char* user,
                                  const char* password);
// Replaces each text that is given (non-null) with a copy, and the port (host byte order) when
// it is not 0. On ZARN_NO_MEMORY the record is unchanged.
zarn_status _zarnProxyInfo_Set(ProxyInfo* info, const char* host, zarn_ushort port, const char* user,
                               const char* password);
// Deep copy; a null source gives a null copy and ZARN_OK.
zarn_status _zarnProxyInfo_Dup(const ProxyInfo* from, ProxyInfo** info);
// Frees the record (password wiped); null is ignored.
void _zarnProxyInfo_Destroy(ProxyInfo* info);

// Field reads (null record: null or 0); the port in host byte order. Texts are the stored ones.
const char* _zarnProxyInfo_getHost(const ProxyInfo* info);
zarn_ushort _zarnProxyInfo_getPort(const ProxyInfo* info);
const char* _zarnProxyInfo_getUser(const ProxyInfo* info);
const char* _zarnProxyInfo_getPassword(const ProxyInfo* info);

// ---- the tunnel ----------------------------------------------------------------------------------

// Room for each piece of the request and for the proxy's answer.
inline constexpr zarn_int kProxyBufferSize = 4096;
// Room for "user:password" before encoding, terminator included.
inline constexpr zarn_int kProxyCredentialsSize = 256;
// The client version named in the request's User-Agent line.
inline constexpr const char* kProxyClientVersion = "10.1.0";

// Asks the proxy on the connected, blocking socket for a tunnel to host:port (port in network
// byte order) and reads its answer; ZARN_OK when the tunnel is open, and then nothing of the
// tunnel's own stream has been read. ZARN_INVALID_ARG without settings or proxy host,
// ZARN_INVALID_HOSTNAME when the request or Host line does not fit, ZARN_INSUFFICIENT_BUFFER for
// credentials that do not fit, ZARN_IO_FAILED for a failed write or read or a closed proxy,
// otherwise as _zarnLink_ProxyGetResponse. The credentials are wiped from memory after use and
// never traced.
zarn_status _zarnLink_ProxyConnect(int socket, const ProxyInfo* info, const char* host, zarn_ushort port);
// Writes all length bytes, retrying when interrupted; ZARN_IO_FAILED for any other failure.
zarn_status _zarnLink_ProxySend(int socket, const char* bytes, zarn_int length);
// Reads the proxy's answer into buffer (limit bytes of room) up to the end of its header, never
// past it, or until the buffer is full, and judges its status code: 200 gives ZARN_OK, 407
// ZARN_INVALID_PROXY_USER, any other code, no code or a limit below 1 ZARN_SERVER_NOT_CONNECTED
// (with "Proxy response code %d" recorded); a failed read or a closed proxy ZARN_IO_FAILED.
zarn_status _zarnLink_ProxyGetResponse(int socket, char* buffer, zarn_int limit);
// The status code of the answer's first size bytes, or -1 when none can be read (yet).
zarn_int _zarnLink_ProxyRespCode(const char* buffer, zarn_int size);
// True when the first size bytes hold the end of the answer's header (a line feed followed by an
// empty line, with or without its carriage return).
zarn_bool _zarnLink_ProxyHeaderDone(const char* buffer, zarn_int size);

}  // namespace qen
