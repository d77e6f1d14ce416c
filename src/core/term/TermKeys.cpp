/*
 * Turns key presses and pasted text into the byte sequences a VT/xterm shell expects. A key
 * becomes a numbered sequence, a cursor-key form or, for F1 to F4, a letter form, all sharing one
 * modifier parameter. Nothing is kept between calls, so the caller passes the terminal modes each
 * time.
 */
#include "core/term/TermKeys.h"

#include "core/base/Text.h"  // terminal_key_sequence: the cursor-key form

namespace kelvaron {

namespace {

constexpr char kEsc = '\x1b';

}  // namespace

std::string term_function_key(uint32_t number, uint32_t modifier) {
  std::string out{kEsc, '['};
  out += std::to_string(number);
  if (modifier != 0) out += ";" + std::to_string(modifier);
  out += '~';
  return out;
}

std::string term_key_sequence(uint32_t vk, bool shift, bool ctrl, bool alt, bool app_cursor) {
  // The xterm modifier parameter is the bit sum plus one, and 0 here means none is sent.
  // Ctrl+Shift gives 4 + 1 = 5, so p is 6 and Page Up becomes ESC[5;6~.
  const uint32_t m = (shift ? 1u : 0u) + (alt ? 2u : 0u) + (ctrl ? 4u : 0u);
  const uint32_t p = m > 0 ? m + 1 : 0;
  switch (vk) {
    case 0x21: return term_function_key(5, p);  // Page Up
    case 0x22: return term_function_key(6, p);  // Page Down
    case 0x23: return terminal_key_sequence('F', static_cast<int32_t>(p), app_cursor);  // End
    case 0x24: return terminal_key_sequence('H', static_cast<int32_t>(p), app_cursor);  // Home
    case 0x25: return terminal_key_sequence('D', static_cast<int32_t>(p), app_cursor);  // Left
    case 0x26: return terminal_key_sequence('A', static_cast<int32_t>(p), app_cursor);  // Up
    case 0x27: return terminal_key_sequence('C', static_cast<int32_t>(p), app_cursor);  // Right
    case 0x28: return terminal_key_sequence('B', static_cast<int32_t>(p), app_cursor);  // Down
    case 0x2D: return term_function_key(2, p);  // Insert
    case 0x2E: return term_function_key(3, p);  // Delete
    default: break;
  }
  if (vk >= 0x70 && vk <= 0x73) {  // F1..F4
    const char letter = static_cast<char>('P' + (vk - 0x70));
    if (p == 0) return std::string{kEsc, 'O', letter};
    return std::string{kEsc, '['} + "1;" + std::to_string(p) + letter;
  }
  if (vk >= 0x74 && vk <= 0x7B) {  // F5..F12
    // The numbers have gaps at 16 and 22, so they need a table.
    static constexpr uint32_t kNumbers[8] = {15, 17, 18, 19, 20, 21, 23, 24};
    return term_function_key(kNumbers[vk - 0x74], p);
  }
  return {};
}

std::string term_paste_text(const std::string& text, bool bracketed) {
  std::string out;
  out.reserve(text.size() + (bracketed ? 12 : 0));
  if (bracketed) out += "\x1b[200~";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Dropping ESC also keeps a pasted ESC[201~ from ending the bracket early.
    if (c == kEsc) continue;
    // The pair is consumed as one line end, so "a", CR, LF, "b" sends a single CR; a lone CR is
    // copied below.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += '\r';
      ++i;
    } else if (c == '\n') {
      out += '\r';
    } else {
      out += c;
    }
  }
  if (bracketed) out += "\x1b[201~";
  return out;
}

}  // namespace kelvaron
