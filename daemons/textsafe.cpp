// Server text made valid UTF-8 or safe for a terminal. Pure; no locks, any thread.
#include "textsafe.hpp"

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// C0 controls (below 0x20) and DEL count as controls; keepLines spares only tab and newline, so a
// carriage return is still escaped.
bool isControl(unsigned char c, bool keepLines) {
    if (c == 0x7F) return true;
    if (c >= 0x20) return false;
    return !(keepLines && (c == '\t' || c == '\n'));
}

// Writes lead, then the two low hex digits of value in lowercase: 0x1B with "\\x" gives \x1b.
void appendHexEscape(std::string& out, const char* lead, unsigned value) {
    out += lead;
    out += kHex[(value >> 4) & 0xF];
    out += kHex[value & 0xF];
}

}  // namespace

std::size_t utf8Sequence(std::string_view text, char32_t* codePoint) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;  // the smallest value of this length: anything below is an overlong form
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    // 0xC0 and 0xC1 are left out because every two-byte form they start is overlong; leads 0x80 to
    // 0xC1 and 0xF5 to 0xFF fall to the else branch and fail.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of text fails here, before any byte past the end is read.
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i))) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is overlong; ED A0 80 gives 0xD800, a surrogate;
    // F4 90 80 80 gives 0x110000, above the range.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *codePoint = value;
    return length;
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII runs are the rule: skip them without decoding.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = utf8Sequence(text.substr(i), &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void appendValidUtf8(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t n = utf8Sequence(text.substr(i), &cp);
        // Only the one bad byte is replaced, and the scan resumes at the next byte. A cut sequence
        // E2 82 at the end therefore gives two U+FFFD.
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        out.append(text.data() + i, n);
        i += n;
    }
}

// Walks text exactly as appendTerminalSafe does and returns true at the first byte that function
// would escape, so the two must change together.
bool needsTerminalEscapes(std::string_view text, bool keepLines) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (isControl(c, keepLines)) return true;
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = utf8Sequence(text.substr(i), &cp);
        if (n == 0) {
            if (c <= 0x9F) return true;
            ++i;
            continue;
        }
        if (cp <= 0x9F) return true;
        i += n;
    }
    return false;
}

void appendTerminalSafe(std::string& out, std::string_view text, bool keepLines) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (isControl(c, keepLines)) {
                appendHexEscape(out, "\\x", c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = utf8Sequence(text.substr(i), &cp);
        if (n == 0) {
            if (c <= 0x9F) {
                appendHexEscape(out, "\\x", c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        if (cp <= 0x9F) {
            appendHexEscape(out, "\\u00", static_cast<unsigned>(cp));
        } else {
            out.append(text.data() + i, n);
        }
        i += n;
    }
}
