// Connection-state notices on standard error. Threads and locks: see notices.hpp.
#include "notices.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "isotime.hpp"
#include "sd_time.hpp"

namespace {

std::atomic<bool> enabled{false};
// Between "server lost" and "reconnected": the final loss then needs no second "server lost".
std::atomic<bool> lost{false};

// Room for a notice: the time, the longest wording, a URL of a server list's length.
constexpr std::size_t kLineSize = 2048;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// The connection's active URL (the server it is on, or the one being tried), or null.
std::unique_ptr<char, FreeDeleter> activeUrl(zarnConnection conn) {
    char* url = nullptr;
    if (zarnConnection_GetActiveURL(conn, &url) != ZARN_OK) return nullptr;
    return std::unique_ptr<char, FreeDeleter>(url);
}

void emit(const char* what, const char* url) {
    char line[kLineSize];
    const std::size_t n = notices_Compose(line, sizeof line, qen::_zarn_GetCurrentTimeMilliseconds(), what, url);
    // One write per line: lines from the reader and from main never interleave.
    while (::write(STDERR_FILENO, line, n) < 0 && errno == EINTR) {
    }
}

void appendText(char* buffer, std::size_t size, std::size_t* at, const char* text) {
    const std::size_t n = std::strlen(text);
    const std::size_t room = size - 1 - *at;  // one byte stays for the line end
    const std::size_t copied = n < room ? n : room;
    std::memcpy(buffer + *at, text, copied);
    *at += copied;
}

}  // namespace

void notices_Enable() {
    enabled = true;
    zarn_SetExceptionOnFTEvents(ZARN_TRUE);
}

bool notices_Enabled() {
    return enabled.load();
}

std::size_t notices_Compose(char* buffer, std::size_t size, zarn_long ms, const char* what, const char* url) {
    if (buffer == nullptr || size < kIsoTimeSize + 2) return 0;
    char time[kIsoTimeSize];
    std::size_t at = 0;
    appendText(buffer, size, &at, isoUtcTime(ms, time));
    appendText(buffer, size, &at, " ");
    appendText(buffer, size, &at, what);
    if (url != nullptr) {
        appendText(buffer, size, &at, " ");
        appendText(buffer, size, &at, url);
    }
    buffer[at++] = '\n';
    return at;
}

void notices_Connected(zarnConnection conn) {
    if (!enabled.load()) return;
    lost = false;
    const auto url = activeUrl(conn);
    emit("connected to", url != nullptr ? url.get() : "?");
}

void notices_ConnectionEvent(zarnConnection conn, zarn_status reason) {
    if (!enabled.load()) return;
    switch (reason) {
        case ZARN_SERVER_DISCONNECTED:
            lost = true;
            emit("server lost", nullptr);
            break;
        case ZARN_SERVER_RECONNECTING: {
            const auto url = activeUrl(conn);
            emit("reconnecting to", url != nullptr ? url.get() : "?");
            break;
        }
        case ZARN_SERVER_RECONNECTED: {
            lost = false;
            const auto url = activeUrl(conn);
            emit("reconnected to", url != nullptr ? url.get() : "?");
            break;
        }
        default:
            if (!lost.exchange(true)) emit("server lost", nullptr);
            emit("given up", nullptr);
            break;
    }
}

void notices_Reset() {
    enabled = false;
    lost = false;
    zarn_SetExceptionOnFTEvents(ZARN_FALSE);
}
