// Text from the server made safe for where zarnmonitor writes it: valid UTF-8 for the JSON
// writer, and control characters shown as escapes for a terminal, which they could otherwise
// drive (move the cursor, change colours, set the window title, ...).
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Length (1 to 4) of the well-formed UTF-8 sequence text starts with, and its code point; 0 when
// text is empty or does not start with one (a stray continuation byte, a cut sequence, an
// overlong form, a surrogate, a value above U+10FFFF).
std::size_t utf8Sequence(std::string_view text, char32_t* codePoint);

bool isValidUtf8(std::string_view text);

// Appends text with every byte that does not start a well-formed sequence replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view text);

// Whether appendTerminalSafe would change text.
bool needsTerminalEscapes(std::string_view text, bool keepLines);

// Appends text with the characters that act on a terminal shown as escapes: C0 controls and DEL
// as \xHH, C1 controls (U+0080 to U+009F in UTF-8) as \u00HH, and a lone byte 0x80 to 0x9F, which
// an 8-bit terminal takes for a C1 control, as \xHH. With keepLines, tab and newline stay as they
// are (a multi-line message body). Every other byte, valid UTF-8 or not, is copied unchanged.
void appendTerminalSafe(std::string& out, std::string_view text, bool keepLines);
