// HTTP proxy settings record of a connection factory and its duplicates in connections.
// Any thread enters; no locks here (the owner guards its record). Passwords are overwritten
// before their memory is released.
#include "proxy.hpp"

#include <arpa/inet.h>
#include <string.h>

#include <memory>
#include <new>

namespace qen {

namespace {

void wipe(std::optional<std::string>& text) {
    if (text && !text->empty()) explicit_bzero(text->data(), text->size());
    text.reset();
}

}  // namespace

ProxyInfo::~ProxyInfo() {
    wipe(password);
}

zarn_status _zarnProxyInfo_Create(ProxyInfo** info, const char* host, zarn_ushort port, const char* user,
                                  const char* password) {
    if (info == nullptr) return ZARN_INVALID_ARG;
    *info = nullptr;
    std::unique_ptr<ProxyInfo> record(new (std::nothrow) ProxyInfo());
    if (!record) return ZARN_NO_MEMORY;
    if (const zarn_status s = _zarnProxyInfo_Set(record.get(), host, port, user, password); s != ZARN_OK) return s;
    *info = record.release();
    return ZARN_OK;
}

zarn_status _zarnProxyInfo_Set(ProxyInfo* info, const char* host, zarn_ushort port, const char* user,
                               const char* password) {
    if (info == nullptr) return ZARN_INVALID_ARG;
    try {
        // Copies first, so a failed copy leaves the record as it was.
        std::optional<std::string> newHost = info->host;
        std::optional<std::string> newUser = info->user;
        std::optional<std::string> newPassword;
        if (host != nullptr) newHost.emplace(host);
        if (user != nullptr) newUser.emplace(user);
        if (password != nullptr) newPassword.emplace(password);
        info->host = std::move(newHost);
        info->user = std::move(newUser);
        if (password != nullptr) {
            wipe(info->password);
            info->password = std::move(newPassword);
        }
        if (port != 0) info->port = htons(port);
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

zarn_status _zarnProxyInfo_Dup(const ProxyInfo* from, ProxyInfo** info) {
    if (info == nullptr) return ZARN_INVALID_ARG;
    *info = nullptr;
    if (from == nullptr) return ZARN_OK;
    try {
        std::unique_ptr<ProxyInfo> copy(new ProxyInfo());
        copy->host = from->host;
        copy->port = from->port;
        copy->user = from->user;
        copy->password = from->password;
        *info = copy.release();
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

void _zarnProxyInfo_Destroy(ProxyInfo* info) {
    delete info;
}

const char* _zarnProxyInfo_getHost(const ProxyInfo* info) {
    return info != nullptr && info->host ? info->host->c_str() : nullptr;
}

zarn_ushort _zarnProxyInfo_getPort(const ProxyInfo* info) {
    return info != nullptr ? ntohs(info->port) : 0;
}

const char* _zarnProxyInfo_getUser(const ProxyInfo* info) {
    return info != nullptr && info->user ? info->user->c_str() : nullptr;
}

const char* _zarnProxyInfo_getPassword(const ProxyInfo* info) {
    return info != nullptr && info->password ? info->password->c_str() : nullptr;
}

}  // namespace qen
