// The tool's login and subscriptions, and its connection exception listener.
//
// zarnMonitorTool_Connect logs in, creates the one session (no acknowledgement), one topic and
// one consumer with onMonitorMsg per monitor topic, and starts delivery; any failure prints its
// message, closes the connection and clears the handle.
// Thread: main (connect); any library thread (listener). Locks: none of its own.
#include "monconn.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "notices.hpp"
#include "selparse.hpp"
#include "tmonitor.hpp"

namespace {

constexpr const char* kDefaultUrl = "tcp://localhost:7222";
constexpr const char* kDefaultUser = "admin";

bool emptyText(const char* text) {
    return text == nullptr || text[0] == '\0';
}

constexpr const char* kMonitorPrefix = "$sys.monitor.";
constexpr size_t kMonitorPrefixLength = 13;
constexpr size_t kFullNameSize = 400;

zarn_status login(const char* url, const char* name, const char* password, const char* keyPassword) {
    // A server that accepts and then stays silent (or stops half-way through the handshake, or
    // never answers the login) is given up, here and on a reconnection.
    zarn_SetConnectAttemptTimeout(connectTimeoutMs);
    zarn_SetReconnectAttemptTimeout(connectTimeoutMs);
    return zarnConnection_CreateSSL(&connection, url, nullptr, name, password, sslParams, keyPassword);
}

// Closes what the login made (the session and consumers go with the connection) and forgets it.
zarn_status giveUp(zarn_status status) {
    if (connection != 0) zarnConnection_Close(connection);
    connection = 0;
    session = 0;
    return status;
}

// The monitor topic for a typed name: used as typed when it already carries the prefix.
void monitorTopicName(const char* typed, char* fullName, size_t size) {
    if (std::strlen(typed) > 12 && std::strncmp(typed, kMonitorPrefix, kMonitorPrefixLength) == 0) {
        std::snprintf(fullName, size, "%s", typed);
    } else {
        std::snprintf(fullName, size, "$sys.monitor.%s", typed);
    }
}

// Why the library refused a selector: its compiler's reason, on a line of its own.
void printSelectorReason(const char* selector) {
    std::vector<std::uint8_t> unused;
    std::string reason;
    try {
        if (qen::Selector_compile(selector, &unused, &reason) != ZARN_INVALID_SELECTOR || reason.empty()) return;
    } catch (const std::bad_alloc&) {
        return;
    }
    std::printf("Reason: %s\n", reason.c_str());
}

// Subscribes monitor topic i with the tool's listener and reports it.
zarn_status subscribe(int i) {
    char fullName[kFullNameSize];
    monitorTopicName(topicNames[i], fullName, sizeof fullName);
    zarn_status status = zarnTopic_Create(&topics[i], fullName);
    if (status != ZARN_OK) {
        std::printf("Error: failed to create topic '%s', error=%s\n", fullName, zarnStatus_GetText(status));
        return status;
    }
    status = zarnSession_CreateConsumer(session, &subscribers[i], topics[i], selectors[i], ZARN_FALSE);
    if (status == ZARN_INVALID_SELECTOR) {
        std::printf("Error: failed to create subscriber to topic '%s', invalid selector \"%s\"\n", fullName,
                    selectors[i] != nullptr ? selectors[i] : "");
        printSelectorReason(selectors[i]);
        return status;
    }
    if (status != ZARN_OK) {
        std::printf("Error: failed to create subscriber to topic '%s', error=%s\n", fullName,
                    zarnStatus_GetText(status));
        return status;
    }
    status = zarnMsgConsumer_SetMsgListener(subscribers[i], onMonitorMsg, topicNames[i]);
    if (status != ZARN_OK) {
        std::printf("Error: failed to set subscriber's listener, error=%s\n", zarnStatus_GetText(status));
        return status;
    }
    if (selectors[i] != nullptr && selectors[i][0] != '\0') {
        std::printf("Created monitor on %s with selector [%s]\n", fullName, selectors[i]);
    } else {
        std::printf("Created monitor on %s\n", fullName);
    }
    return ZARN_OK;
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

    zarn_status status = login(url, name, password, keyPassword);

    // The passwords are not needed past the login, whatever its result.
    OPENSSL_cleanse(sslPassword, sizeof sslPassword);
    OPENSSL_cleanse(userPassword, sizeof userPassword);

    if (status != ZARN_OK) {
        printLoginFailure(url, status);
        return giveUp(status);
    }
    notices_Connected(connection);

    status = zarnConnection_CreateSession(connection, &session, ZARN_FALSE, ZARN_NO_ACKNOWLEDGE);
    if (status != ZARN_OK) {
        std::printf("Connect failed: can not create session, error=%d\n", static_cast<int>(status));
        return giveUp(status);
    }
    // Its result is not acted on: without a listener the tool still prints while connected.
    zarnConnection_SetExceptionListener(connection, zarnMonitorTool_ConnectionLost, nullptr);

    for (int i = 0; i < topicCount && i < kMaxTopics; ++i) {
        if (topicNames[i] == nullptr || topicNames[i][0] == '\0') break;
        status = subscribe(i);
        if (status != ZARN_OK) return giveUp(status);
    }
    std::printf("\n");

    status = zarnConnection_Start(connection);
    if (status != ZARN_OK) {
        std::printf("Error: failed to start connection, error=%s\n", zarnStatus_GetText(status));
        return giveUp(status);
    }
    return ZARN_OK;
}

// Thread: the link's reader, with its send lock held: no lock of the tool is taken here and
// nothing waits for the printer.
void zarnMonitorTool_ConnectionLost(zarnConnection conn, zarn_status reason, void* closure) {
    (void)closure;
    notices_ConnectionEvent(conn, reason);
    // A reconnection under way or done (reported only with -notices, or after a switch).
    if (reason == ZARN_SERVER_RECONNECTED || reason == ZARN_SERVER_DISCONNECTED ||
        reason == ZARN_SERVER_RECONNECTING)
        return;
    // The final loss: the connection's sessions are closed, so no event comes any more; what the
    // printer holds is printed, then the final line, then the process ends (exit status 255).
    endTool(255, "\nDisconnected from the server.", true);
}
