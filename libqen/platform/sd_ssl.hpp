// Random numbers from OpenSSL's pool and the password scrambling applied before a password is
// sent to the server. Threads: any. Locks: none of ours.
#pragma once

#include <cstddef>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// The two constants the server uses to recover the password length.
inline constexpr int kManglePasswordAddend1 = 935;
inline constexpr int kManglePasswordAddend2 = 935;

// Mixes the 4-byte seed into the random pool.
void _zarn_srand(zarn_uint seed);
// A 31-bit random number.
zarn_int _zarn_rand();

// Scrambles password into out (outsize bytes); *outlen receives the length L = 4 + n rounded up
// to a multiple of 16. ZARN_INVALID_ARG for null arguments or outsize below 2;
// ZARN_INSUFFICIENT_BUFFER when L is not below outsize.
zarn_status _zarn_ManglePassword(const char* password, unsigned char* out, std::size_t outsize,
                                 std::size_t* outlen);
// The reverse: recovers the password from len mangled bytes into out (terminated).
// ZARN_INVALID_ARG for null arguments; ZARN_CORRUPT_MSG when the bytes are not a mangled
// password; ZARN_INSUFFICIENT_BUFFER when the password does not fit outsize - 1.
zarn_status _zarn_DemanglePassword(const unsigned char* mangled, std::size_t len, char* out,
                                   std::size_t outsize);

}  // namespace qen
