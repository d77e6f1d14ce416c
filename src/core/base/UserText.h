// Text people type to each other (chat, and what the host types at its logon
// screen): the UTF-8 reader and writer both use, and the rule every chat text passes
// before it is sent or shown, on both sides of a session.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

constexpr size_t kMaxUserTextBytes = 4096;

// The code points of UTF-8 bytes; every bad byte (a bad lead, a missing or
// bad continuation, an overlong form, a surrogate, a value above U+10FFFF)
// reads as one U+FFFD and the reading moves on by that one byte.
std::vector<uint32_t> decode_utf8(const std::string& bytes);

// Appends the code point as UTF-8: 1 to 4 bytes by its range, not validated
// (a value above U+10FFFF keeps only its low 21 bits).
void append_utf8(std::string& out, uint32_t code_point);
// How many bytes append_utf8 writes for the code point.
size_t utf8_length(uint32_t code_point);

// The text without control, format, bidirectional and tag characters, with
// at most two combining marks in a row, line and paragraph separators as LF,
// blanks trimmed at both ends, at most 4096 bytes (whole characters only).
std::string clean_user_text(const std::string& text);

}  // namespace kelvaron
