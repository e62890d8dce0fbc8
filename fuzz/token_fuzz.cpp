// Feeds arbitrary text and delimiters to the token reader until it reports the end; it must
// always terminate and stay inside the text and the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sd_string.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const char delimiter = static_cast<char>(data[0]);
    const int bufferSize = 1 + data[1] % 64;
    std::vector<char> text(data + 2, data + size);
    text.push_back('\0');
    char* tokens = text.data();
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    for (std::size_t guard = 0; guard <= size + 1; ++guard) {
        if (qen::_parse_GetNextToken(&tokens, delimiter, buffer.data(), bufferSize) != ZARN_OK) break;
        if (tokens == nullptr) break;
    }
    return 0;
}
