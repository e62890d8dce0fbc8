// Fuzz target for proxy answers: arbitrary bytes, then the proxy's close, arrive on a socket pair
// and go through the answer reader, which must neither crash, leak nor read past the header's
// end: when the tunnel opens, every byte after the header is still queued on the socket. The
// status-line and header-end readers also get the bytes directly. Seeds: tests/data/proxy_fuzz/.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codecinit.hpp"
#include "proxy.hpp"
#include "zarn.hpp"

namespace {

// Far below a socket pair's buffer, so that the whole answer is written before it is read.
constexpr std::size_t kMaxAnswer = 16384;

std::string drain(int fd) {
    std::string rest;
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) return rest;
        rest.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// Index just past the header's end, or npos.
std::size_t headerEnd(const std::string& text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\n') continue;
        if (text[i + 1] == '\n') return i + 2;
        if (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n') return i + 3;
    }
    return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qen::_zarnCodec_registerLibraryHooks();
    return qen::_zarn_Allocate() == ZARN_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxAnswer) return -1;
    const std::string answer(reinterpret_cast<const char*>(data), size);
    qen::_zarnLink_ProxyRespCode(answer.data(), static_cast<zarn_int>(answer.size()));
    qen::_zarnLink_ProxyHeaderDone(answer.data(), static_cast<zarn_int>(answer.size()));

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    if (::send(pair[1], answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
        std::abort();
    }
    ::shutdown(pair[1], SHUT_WR);
    std::array<char, qen::kProxyBufferSize> buffer{};
    const zarn_status s =
        qen::_zarnLink_ProxyGetResponse(pair[0], buffer.data(), static_cast<zarn_int>(buffer.size()));
    if (s == ZARN_OK) {
        // An open tunnel needs a complete header within the buffer; what follows it stays queued.
        const std::size_t end = headerEnd(answer);
        if (end == std::string::npos || end > buffer.size()) {
            if (answer.size() < buffer.size()) std::abort();
        } else if (drain(pair[0]) != answer.substr(end)) {
            std::abort();
        }
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
