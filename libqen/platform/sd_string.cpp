// Bounded string copies, case-insensitive comparisons, formatted printing and the token reader
// used for cipher lists. Threads: any. Locks: none.
#include "sd_string.hpp"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace qen {
namespace {

// White space inside a line: a newline ends a token instead.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool isSpace(char c) {
    return isBlank(c) || c == '\n';
}

// An srclen of 0 means the whole terminated text. Any other value bounds the scan, so a source
// with no terminator within srclen is read only up to srclen.
std::size_t sourceLength(const char* src, std::size_t srclen) {
    return srclen == 0 ? std::strlen(src) : _zarn_strnlen(src, srclen);
}

// True for a format of plain text, "%s" and "%%" only, as most log lines are.
bool onlyStrings(const char* fmt) {
    // Each step jumps two characters past a '%', so "%%s" is read as an escaped percent and then a
    // plain 's'. A '%' at the very end meets the terminator in p[1] and returns false before
    // anything beyond it is read.
    for (const char* p = std::strchr(fmt, '%'); p != nullptr; p = std::strchr(p + 2, '%')) {
        if (p[1] != 's' && p[1] != '%') return false;
    }
    return true;
}

// Such a format, filled in by hand with vsnprintf's result (a null text gives "(null)", as
// there): setting up vsnprintf costs more than the copying. count > 0.
int formatStrings(char* buff, std::size_t count, const char* fmt, va_list args) {
    std::size_t pos = 0;
    // Each piece is clipped to the room left before the terminator, so pos never exceeds count -
    // 1. Later arguments are still consumed but their text is dropped, and the result is the
    // length written, not the length wanted.
    const auto put = [&](const char* text, std::size_t n) {
        const std::size_t room = count - 1 - pos;
        std::memcpy(buff + pos, text, std::min(n, room));
        pos += std::min(n, room);
    };
    for (const char* p = fmt;;) {
        const char* mark = std::strchr(p, '%');
        if (mark == nullptr) {
            put(p, std::strlen(p));
            break;
        }
        put(p, static_cast<std::size_t>(mark - p));
        if (mark[1] == '%') {
            put("%", 1);
        } else {
            const char* text = va_arg(args, const char*);
            if (text == nullptr) text = "(null)";
            put(text, std::strlen(text));
        }
        p = mark + 2;
    }
    buff[pos] = '\0';
    return static_cast<int>(pos);
}

}  // namespace

std::size_t _zarn_StringCopy(char* dest, std::size_t destlen, const char* src, std::size_t srclen) {
    if (dest == nullptr || destlen == 0) return 0;
    if (src == nullptr) {
        dest[0] = '\0';
        return 0;
    }
    // Example: destlen 4 and src "hello" copy "hel" and return 3. memmove lets src and dest
    // overlap.
    std::size_t n = std::min(sourceLength(src, srclen), destlen - 1);
    std::memmove(dest, src, n);
    dest[n] = '\0';
    return n;
}

std::size_t _zarn_StringTranslate(char* dest, std::size_t destlen, const char* src, std::size_t srclen) {
    return _zarn_StringCopy(dest, destlen, src, srclen);
}

std::size_t _zarn_StringCat(char* dest, std::size_t destlen, const char* src, std::size_t srclen) {
    if (dest == nullptr || destlen == 0) return 0;
    // dest is terminated at its last byte when needed, so cur is at most destlen - 1 and the room
    // computed below never goes negative.
    std::size_t cur = _zarn_bufnlen(dest, destlen);
    if (src == nullptr) return cur;
    std::size_t n = std::min(sourceLength(src, srclen), destlen - 1 - cur);
    std::memmove(dest + cur, src, n);
    dest[cur + n] = '\0';
    return cur + n;
}

std::size_t _zarn_strnlen(const char* s, std::size_t maxlen) {
    return s == nullptr ? 0 : strnlen(s, maxlen);
}

std::size_t _zarn_bufnlen(char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return 0;
    std::size_t n = strnlen(buf, size);
    if (n == size) {
        buf[size - 1] = '\0';
        n = size - 1;
    }
    return n;
}

int _zarn_strcasecmp(const char* a, const char* b) {
    // Null sorts before any text, and two nulls compare equal.
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    return strcasecmp(a, b);
}

int _zarn_strncasecmp(const char* a, const char* b, std::size_t n) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    return strncasecmp(a, b, n);
}

int _zarn_vsnprintf(char* buff, std::size_t count, const char* fmt, va_list args) {
    if (buff == nullptr || count == 0 || fmt == nullptr) return 0;
    // The hand-filled path is taken only when count fits an int, because its result is the written
    // length cast to int.
    if (count <= INT_MAX && onlyStrings(fmt)) return formatStrings(buff, count, fmt, args);
    int n = std::vsnprintf(buff, count, fmt, args);
    if (n < 0) {
        buff[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length it wanted; this clamps it to what was actually written,
    // matching what formatStrings returns.
    return static_cast<std::size_t>(n) >= count ? static_cast<int>(count - 1) : n;
}

int _zarn_FormatFixed(char* buff, std::size_t count, double value) {
    if (buff == nullptr || count == 0) return 0;
    if (std::isfinite(value)) {
        // to_chars gets count - 1 bytes so the terminator always fits. A text that does not fit
        // makes it fail and falls through to %f, which cuts the text instead.
        const auto res = std::to_chars(buff, buff + count - 1, value, std::chars_format::fixed, 6);
        if (res.ec == std::errc()) {
            *res.ptr = '\0';
            return static_cast<int>(res.ptr - buff);
        }
    }
    return _zarn_snprintf(buff, count, "%f", value);
}

int _zarn_snprintf(char* buff, std::size_t count, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = _zarn_vsnprintf(buff, count, fmt, args);
    va_end(args);
    return n;
}

zarn_status _parse_GetNextToken(char** tokens, char delimiter, char* buffer, int size) {
    if (buffer == nullptr || size < 1 || tokens == nullptr) return ZARN_INVALID_ARG;
    if (*tokens == nullptr) return ZARN_NOT_FOUND;
    const char* p = *tokens;
    while (isBlank(*p)) ++p;
    // Blanks alone, or a newline, give an empty token with ZARN_OK and clear *tokens, so the next
    // call returns ZARN_NOT_FOUND.
    if (*p == '\0' || *p == '\n') {
        buffer[0] = '\0';
        *tokens = nullptr;
        return ZARN_OK;
    }
    const char* start = p;
    bool quoted = false;
    // A delimiter inside quotes stays part of the token. A newline ends the token even there,
    // which leaves quoted set and gives ZARN_INVALID_FIELD.
    while (*p != '\0' && *p != '\n' && (quoted || *p != delimiter)) {
        if (*p == '"') {
            // A doubled quote inside quotes is a literal quote and does not toggle the quoted
            // state.
            if (quoted && p[1] == '"') {
                p += 2;
                continue;
            }
            quoted = !quoted;
        }
        ++p;
    }
    if (quoted) return ZARN_INVALID_FIELD;
    const char* end = p;
    while (end > start && isSpace(end[-1])) --end;
    auto len = static_cast<std::size_t>(end - start);
    if (len > static_cast<std::size_t>(size - 1)) return ZARN_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, start, len);
    buffer[len] = '\0';
    _parse_RemoveQuotes(buffer);
    *tokens = (*p == delimiter && *p != '\0') ? const_cast<char*>(p + 1) : nullptr;
    return ZARN_OK;
}

char* _parse_strtrim(const char* str) {
    if (str == nullptr) return nullptr;
    while (isSpace(*str)) ++str;
    std::size_t len = std::strlen(str);
    while (len > 0 && isSpace(str[len - 1])) --len;
    auto* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, str, len);
    copy[len] = '\0';
    return copy;
}

void _parse_RemoveQuotes(char* str) {
    // Example: "ab""c"d becomes ab"cd. After the closing quote, any further quote is copied as it
    // is.
    if (str == nullptr || str[0] != '"') return;
    char* out = str;
    const char* in = str + 1;
    bool closed = false;
    while (*in != '\0') {
        if (*in == '"' && !closed) {
            if (in[1] == '"') {
                *out++ = '"';
                in += 2;
                continue;
            }
            closed = true;
            ++in;
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

}  // namespace qen
