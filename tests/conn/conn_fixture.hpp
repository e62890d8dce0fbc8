// Shared by the connection tests: the scripted server's login ids, helpers that read what the
// server saw and what the library reported, the exception-listener log, and the fixture that
// runs one scripted server and checks at its end that the connection is closed and every library
// thread gone.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfimpl.hpp"
#include "conn.hpp"
#include "scripted_server.hpp"
#include "timeouts.hpp"
#include "zarn/cfact.h"
#include "zarn/zarn.h"
#include "zarn_test.hpp"

namespace {

using zarntest::Answer;
using zarntest::Bytes;
using zarntest::Fields;
using zarntest::Request;
using zarntest::ScriptedServer;
using zarntest::Seen;
using zarntest::Value;

inline const auto kWait = zarntest::waitBound();

inline zarn_long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The text of the calling thread's last failure, without its time prefix check.
inline std::string lastErrorText() {
    const char* text = nullptr;
    if (zarnErrorContext_GetLastErrorString(0, &text) != ZARN_OK || text == nullptr) return {};
    return text;
}

// The stored text is "<local time>: <message>": true when it carries exactly `message`.
inline bool carriesMessage(const std::string& stored, const std::string& message) {
    const std::string tail = ": " + message;
    return stored.size() >= tail.size() && stored.compare(stored.size() - tail.size(), tail.size(), tail) == 0;
}

// Library threads still alive (their system names begin "VELKO QEN").
inline int libraryThreads() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("VELKO QEN", 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

// A port nothing listens on: bound once, then released.
inline int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

inline std::string tcpUrl(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// The ids the connection's server hands out: a connection id, and sessions and consumers counted
// from their first ids.
inline const ScriptedServer::Options kConnServer{.connectionId = 4242, .firstSessionId = 1, .firstConsumerId = 100};

// The default login reply with `extra` fields after its own.
inline Answer loginWith(const ScriptedServer& server, const Fields& extra) {
    Fields fields = server.loginFields();
    fields.insert(fields.end(), extra.begin(), extra.end());
    return Answer::ok(fields);
}

// The first request of `type` the server received; false when there is none.
inline bool firstRequest(const ScriptedServer& server, int type, Request* out) {
    const std::vector<Request> all = server.received(type);
    if (all.empty()) return false;
    *out = all.front();
    return true;
}

// Records every call of the exception listener, with the thread's error text at that moment;
// with closeInside it closes the connection from the listener.
struct ListenerLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<zarn_status> statuses;
    std::string text;
    bool closeInside = false;
    zarn_status closeStatus = ZARN_NOT_FOUND;

    static void onException(zarnConnection conn, zarn_status status, void* closure) {
        auto* log = static_cast<ListenerLog*>(closure);
        const std::string text = lastErrorText();
        const zarn_status closed = log->closeInside ? zarnConnection_Close(conn) : ZARN_NOT_FOUND;
        std::scoped_lock lock(log->m);
        log->statuses.push_back(status);
        log->text = text;
        log->closeStatus = closed;
        log->cv.notify_all();
    }
    bool waitForCall() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, kWait, [&] { return !statuses.empty(); });
    }
};

// A running scripted server, and the checks every test ends with: the connection closed and
// every library thread gone.
class ConnTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_ZARN_OK(zarn_Open());
        ASSERT_ZARN_OK(zarnErrorContext_Create(&errors_));
        port_ = server_.start();
        ASSERT_GT(port_, 0) << server_.error();
    }
    void TearDown() override {
        if (conn_ != 0) EXPECT_ZARN_OK(zarnConnection_Close(conn_));
        zarn_SetConnectAttemptCount(0);
        zarn_SetConnectAttemptTimeout(0);
        zarn_SetExceptionOnFTEvents(ZARN_FALSE);
        zarn_setExceptionOnFTSwitch(ZARN_FALSE);
        // Threads signal their end before they return: give them a bounded moment to go.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (libraryThreads() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(libraryThreads(), 0);
        zarnErrorContext_Close(errors_);
        zarn_Close();
    }

    zarn_status login(const std::string& url, const char* user = "admin", const char* password = "secret",
                      const char* clientId = nullptr) {
        return zarnConnection_Create(&conn_, url.c_str(), clientId, user, password);
    }

    qen::ConnectionFactoryView view() {
        qen::ConnectionFactoryView v;
        EXPECT_ZARN_OK(qen::_zarnConnection_getFactoryView(conn_, &v));
        return v;
    }

    ScriptedServer server_{kConnServer};
    int port_ = 0;
    zarnConnection conn_ = 0;
    zarnErrorContext errors_ = 0;
};

}  // namespace
