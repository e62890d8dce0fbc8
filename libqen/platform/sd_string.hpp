// Bounded string services, formatted printing and the token reader.
// Threads: any. Locks: none.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

// Copies srclen characters of src (the whole text when 0), cut to destlen - 1, always
// terminated; returns the characters copied. destlen 0 copies nothing.
std::size_t _zarn_StringCopy(char* dest, std::size_t destlen, const char* src, std::size_t srclen);
std::size_t _zarn_StringTranslate(char* dest, std::size_t destlen, const char* src, std::size_t srclen);
// Appends srclen characters of src (all when 0) within destlen, always terminated (a dest with no
// terminator within destlen is terminated at its last byte first); returns the new length.
std::size_t _zarn_StringCat(char* dest, std::size_t destlen, const char* src, std::size_t srclen);

// Length of s, at most maxlen (0 for null).
std::size_t _zarn_strnlen(const char* s, std::size_t maxlen);
// As _zarn_strnlen; a buffer with no terminator within size is terminated at its last byte.
std::size_t _zarn_bufnlen(char* buf, std::size_t size);
int _zarn_strcasecmp(const char* a, const char* b);
int _zarn_strncasecmp(const char* a, const char* b, std::size_t n);

// Formats into buff; returns the length written, never more than count - 1 (0 for count 0
// or a formatting failure).
int _zarn_snprintf(char* buff, std::size_t count, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int _zarn_vsnprintf(char* buff, std::size_t count, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

// The text "%f" gives for value, into buff (count bytes, cut as _zarn_snprintf cuts); returns its
// length. Finite values go through to_chars, which rounds exactly as %f does, in a fraction of
// its time; inf and nan keep %f's own texts. 330 bytes hold any double.
int _zarn_FormatFixed(char* buff, std::size_t count, double value);

// Reads the next token of *tokens into buffer (size bytes). ZARN_INVALID_ARG for a null
// buffer or tokens or a size below 1; ZARN_NOT_FOUND when *tokens is null (no more tokens);
// ZARN_INVALID_FIELD for an unclosed quote; ZARN_INSUFFICIENT_BUFFER for a token longer than
// size - 1. Moves *tokens past the delimiter, or to null at the end of the text.
zarn_status _parse_GetNextToken(char** tokens, char delimiter, char* buffer, int size);
// An allocated copy of str without leading and trailing white space (free with std::free);
// null for null str or no memory.
char* _parse_strtrim(const char* str);
// In place: a text beginning with a double quote loses it and its closing one, and each
// doubled quote inside becomes one.
void _parse_RemoveQuotes(char* str);

}  // namespace qen
