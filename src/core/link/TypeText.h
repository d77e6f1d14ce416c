// Text typed on the host as characters (the TypeText message): line ends and
// control characters folded the same way on both sides, and the message
// with its payload cut to the longest whole-character prefix that fits.
// Plain functions, any thread.
#pragma once

#include <cstddef>
#include <string>

#include "core/link/Packet.h"

namespace kelvaron {

constexpr size_t kMaxTypeTextBytes = 16384;

// CR LF and a lone CR become LF; TAB and LF pass; U+2028 and U+2029 become
// LF; other control units and DEL are dropped; a surrogate without its
// partner is dropped.
std::wstring fold_crlf(const std::wstring& text);

// The UTF-8 text cut to at most 16384 bytes without splitting a character.
std::string cut_type_text(const std::string& utf8);

// A TypeText message (type 14) carrying cut_type_text of the text.
Packet make_type_text_packet(const std::string& utf8);

}  // namespace kelvaron
