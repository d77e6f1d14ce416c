// What the controller's terminal view sends to the shell for special keys and
// for pasted text. Free functions without state.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

// The bytes of a non-character key (Page Up/Down, End, Home, the arrows,
// Insert, Delete, F1..F12 by virtual-key code); empty for any other key.
// `app_cursor` is the screen's application-cursor mode.
std::string term_key_sequence(uint32_t virtual_key, bool shift, bool ctrl, bool alt, bool app_cursor);

// ESC '[' number, then ';' and the modifier parameter when it is not 0, then '~'.
std::string term_function_key(uint32_t number, uint32_t modifier);

// Pasted text as the shell should see it: CR LF and lone LF become CR, ESC
// bytes are dropped; wrapped in ESC[200~ .. ESC[201~ when bracketed.
std::string term_paste_text(const std::string& text, bool bracketed);

}  // namespace kelvaron
