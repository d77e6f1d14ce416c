// The cleaner that every text received from a peer or a server passes through
// before it is shown: strict UTF-8, no control, format or private-use
// characters, collapsed blanks, at most two combining marks in a row, and a
// byte limit that never splits a character. Free of shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvaron {

// Limits the callers use.
constexpr size_t kNameTextLimit = 48;
constexpr size_t kDisplayNameTextLimit = 120;

std::string sanitize_text(const std::string& text, size_t byte_limit);

// Length of the valid UTF-8 sequence at `pos`: 1 at or past the end and for
// ASCII, 2..4 for a well-formed sequence, 0 for a byte that starts none.
size_t utf8_sequence_length(const std::string& text, size_t pos);
// The code point of the sequence of `length` bytes at `pos` (as measured above).
uint32_t utf8_decode_at(const std::string& text, size_t pos, size_t length);

bool is_dropped_char(uint32_t cp);

}  // namespace kelvaron
