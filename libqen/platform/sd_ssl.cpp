// Random numbers from OpenSSL's pool and the scrambling of passwords before they are sent to the
// server (with the reverse, which the server side applies). Threads: any. Locks: none of ours.
#include "sd_ssl.hpp"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "sd_time.hpp"

namespace qen {
namespace {

constexpr std::size_t kMangleHeader = 4;
// The length travels as a 16-bit number with the addend added.
constexpr std::size_t kLongestMangledPassword = 0xFFFF - kManglePasswordAddend1;

std::size_t mangledLength(std::size_t n) {
    return kMangleHeader + (n + 15) / 16 * 16;
}

void randomBytes(unsigned char* out, std::size_t n) {
    if (n == 0) return;
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    // The pool is seeded by the system on Linux; this only guards against a broken pool.
    std::random_device rd;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
}

std::uint8_t rotateRight(std::uint8_t v) {
    return static_cast<std::uint8_t>((v >> 1) | (v << 7));
}

// XORs bytes 4..len-1 with the two rotating state bytes; the same pass undoes itself.
void scramble(unsigned char* bytes, std::size_t len, std::uint32_t key) {
    std::uint8_t state[2] = {static_cast<std::uint8_t>(key & 0xFF),
                             static_cast<std::uint8_t>((key >> 8) & 0xFF)};
    for (std::size_t i = kMangleHeader; i < len; ++i) {
        std::uint8_t& s = state[i % 2];
        bytes[i] ^= s;
        s = rotateRight(s);
    }
}

}  // namespace

void _zarn_srand(zarn_uint seed) {
    unsigned char bytes[4];
    std::memcpy(bytes, &seed, sizeof bytes);
    RAND_add(bytes, sizeof bytes, 0.5);
}

zarn_int _zarn_rand() {
    unsigned char bytes[4];
    randomBytes(bytes, sizeof bytes);
    std::uint32_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    return static_cast<zarn_int>(v & 0x7FFFFFFFu);
}

zarn_status _zarn_ManglePassword(const char* password, unsigned char* out, std::size_t outsize,
                                 std::size_t* outlen) {
    if (password == nullptr || out == nullptr || outlen == nullptr || outsize < 2) return ZARN_INVALID_ARG;
    const std::size_t n = std::strlen(password);
    // A longer password could not be recovered by the server: its length would not fit.
    if (n > kLongestMangledPassword) return ZARN_INVALID_ARG;
    const std::size_t len = mangledLength(n);
    if (len >= outsize) return ZARN_INSUFFICIENT_BUFFER;

    auto stir = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(password)) ^
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(out)) ^
                static_cast<std::uint64_t>(_zarn_GetCurrentTimeMilliseconds());
    _zarn_srand(static_cast<zarn_uint>(stir ^ (stir >> 32)));

    std::memcpy(out + kMangleHeader, password, n);
    randomBytes(out + kMangleHeader + n, len - kMangleHeader - n);

    std::uint32_t key = 0;
    while (key == 0) key = static_cast<std::uint32_t>(_zarn_rand());
    const auto lengthA = static_cast<std::uint32_t>(n + kManglePasswordAddend1);
    const auto lengthB = static_cast<std::uint32_t>(n + kManglePasswordAddend2);
    out[0] = static_cast<unsigned char>(key & 0xFF);
    out[1] = static_cast<unsigned char>((key >> 8) & 0xFF);
    out[2] = static_cast<unsigned char>((lengthA ^ (key >> 8)) & 0xFF);
    out[3] = static_cast<unsigned char>((key ^ (lengthB >> 8)) & 0xFF);
    scramble(out, len, key);
    *outlen = len;
    return ZARN_OK;
}

zarn_status _zarn_DemanglePassword(const unsigned char* mangled, std::size_t len, char* out,
                                   std::size_t outsize) {
    if (mangled == nullptr || out == nullptr || outsize == 0) return ZARN_INVALID_ARG;
    out[0] = '\0';
    if (len < kMangleHeader) return ZARN_CORRUPT_MSG;
    const int encoded = ((mangled[3] ^ mangled[0]) << 8) | (mangled[2] ^ mangled[1]);
    const int n = encoded - kManglePasswordAddend1;
    if (n < 0 || mangledLength(static_cast<std::size_t>(n)) != len) return ZARN_CORRUPT_MSG;
    if (static_cast<std::size_t>(n) >= outsize) return ZARN_INSUFFICIENT_BUFFER;
    const std::uint32_t key = mangled[0] | (static_cast<std::uint32_t>(mangled[1]) << 8);
    std::uint8_t state[2] = {static_cast<std::uint8_t>(key & 0xFF), static_cast<std::uint8_t>(key >> 8)};
    for (std::size_t i = kMangleHeader; i < kMangleHeader + static_cast<std::size_t>(n); ++i) {
        std::uint8_t& s = state[i % 2];
        out[i - kMangleHeader] = static_cast<char>(mangled[i] ^ s);
        s = rotateRight(s);
    }
    out[n] = '\0';
    return ZARN_OK;
}

}  // namespace qen
