// HTTP proxy settings of a connection factory: host, port, and the optional Basic credentials.
// A factory owns one record; each connection keeps its own duplicate and lends it to its link.
// Any thread enters; no locks here: the owner guards its record (the factory under its lock).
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

}  // namespace qen
