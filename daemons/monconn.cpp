// The tool's login and subscriptions, and its connection exception listener.
//
// The client connection layer is not part of this build yet, so the login step reports
// ZARN_NOT_IMPLEMENTED through the ordinary failure path: nothing pretends to be connected.
// Thread: main (connect); any library thread (listener). Locks: none of its own.
#include "monconn.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "tmonitor.hpp"

namespace {

constexpr const char* kDefaultUrl = "tcp://localhost:7222";
constexpr const char* kDefaultUser = "admin";

bool emptyText(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// The login itself; replaced by the connection layer's zarnConnection_CreateSSL once it exists.
zarn_status login(const char* url, const char* name, const char* password, const char* keyPassword) {
    (void)url;
    (void)name;
    (void)password;
    (void)keyPassword;
    return ZARN_NOT_IMPLEMENTED;
}

void printLoginFailure(const char* url, zarn_status status) {
    switch (status) {
        case ZARN_SECURITY_EXCEPTION:
            std::printf("Failed connect to '%s': authentication failed\n", url);
            break;
        case ZARN_SERVER_LIMIT:
            std::printf("Failed connect to '%s': server resources not available\n", url);
            break;
        case ZARN_ILLEGAL_STATE:
            std::printf("Failed connect to '%s': server is in standby state\n", url);
            break;
        case ZARN_EXCEPTION:
            std::printf("Failed connect to '%s': server not available\n", url);
            break;
        default:
            std::printf("Failed connect to '%s': error=%d, message=%s\n", url, static_cast<int>(status),
                        zarnStatus_GetText(status));
            break;
    }
}

}  // namespace

zarn_status zarnMonitorTool_Connect(const char* url, const char* name, const char* password) {
    if (emptyText(url)) url = kDefaultUrl;
    if (emptyText(name)) name = kDefaultUser;
    if (password != nullptr && password[0] == '\0') password = nullptr;
    const char* keyPassword = sslPassword[0] != '\0' ? sslPassword : nullptr;

    const zarn_status status = login(url, name, password, keyPassword);

    // The passwords are not needed past the login, whatever its result.
    OPENSSL_cleanse(sslPassword, sizeof sslPassword);
    OPENSSL_cleanse(userPassword, sizeof userPassword);

    if (status != ZARN_OK) {
        printLoginFailure(url, status);
        connection = 0;
        return status;
    }
    return ZARN_OK;
}

void zarnMonitorTool_ConnectionLost(zarnConnection conn, zarn_status reason, void* closure) {
    (void)conn;
    (void)closure;
    if (reason == ZARN_SERVER_RECONNECTED) return;
    std::puts("\nDisconnected from the server.");
    std::exit(-1);
}
