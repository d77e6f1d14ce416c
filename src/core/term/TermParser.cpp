// The escape-sequence parser behind TermScreen::feed: a UTF-8 decoder in
// front of a small VT/xterm state machine. It keeps its state between calls,
// so output may arrive cut anywhere. Malformed input never stops it: broken
// UTF-8 becomes U+FFFD or abandons the sequence, parameters are capped in
// number and value, and OSC text is capped in length.
#include <algorithm>

#include "core/base/UserText.h"
#include "core/term/TermScreen.h"

namespace kelvaron {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kEsc = 0x1B;

bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

}  // namespace

void TermScreen::feed(const uint8_t* bytes, size_t length) {
  if (!bytes) return;
  for (size_t i = 0; i < length; ++i) {
    // Each byte earns one token up to the bank's cap, and full_reset draws on them, which ties its
    // row blanking to the amount of input received.
    if (tokens_ < kTermTokenBank) ++tokens_;
    feed_byte(bytes[i]);
  }
}

void TermScreen::feed_byte(uint8_t b) {
  if (utf8_left_ > 0) {
    if (b >= 0x80 && b <= 0xBF) {
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. The code point is
      // delivered only with the last byte, so the sequence may be split between two feed calls.
      utf8_code_ = utf8_code_ << 6 | (b & 0x3F);
      if (--utf8_left_ == 0) on_code_point(utf8_code_ > 0x10FFFF ? kReplacement : utf8_code_);
      return;
    }
    // The byte that broke the sequence is not lost: after the error is reported it is decoded
    // below as a fresh start. In plain text E2 82 41 prints U+FFFD and then "A".
    utf8_left_ = 0;
    invalid_input();
  }
  if (b < 0x80) {
    on_code_point(b);
  } else if (b >= 0xC0 && b <= 0xDF) {
    utf8_code_ = b & 0x1F;
    utf8_left_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_code_ = b & 0x0F;
    utf8_left_ = 2;
  } else if (b >= 0xF0 && b <= 0xF7) {
    utf8_code_ = b & 0x07;
    utf8_left_ = 3;
  } else {
    invalid_input();
  }
}

// What broken UTF-8 does depends on the state: it is shown in plain text, ends a short sequence,
// and is stored as U+FFFD in OSC text. After an ESC within OSC text it ends the string, which is
// still dispatched. Ignored strings go on being ignored, so their remainder does not spill onto
// the screen.
void TermScreen::invalid_input() {
  switch (state_) {
    case ParseState::Ground: print(kReplacement); break;
    case ParseState::Escape:
    case ParseState::SkipOne:
    case ParseState::Csi: state_ = ParseState::Ground; break;
    case ParseState::Osc:
      if (osc_.size() < kTermMaxOscBytes) append_utf8(osc_, kReplacement);
      break;
    case ParseState::OscEscape:
      osc_dispatch();
      state_ = ParseState::Ground;
      break;
    case ParseState::Ignore: break;
    case ParseState::IgnoreEscape: state_ = ParseState::Ignore; break;
  }
}

void TermScreen::on_code_point(uint32_t c) {
  switch (state_) {
    case ParseState::Ground:
      if (c < 0x20 || c == 0x7F) {
        execute_control(c);
      } else {
        print(c);
      }
      return;
    case ParseState::Escape: escape_dispatch(c); return;
    case ParseState::SkipOne: state_ = ParseState::Ground; return;
    case ParseState::Csi:
      if (is_digit(c)) {
        // Parameters are created on demand, so an empty list means that none was given. The clamp
        // after every digit stops a long run of digits from growing the value without limit.
        if (params_.empty()) params_.push_back(0);
        uint32_t& v = params_.back();
        v = std::min<uint32_t>(v * 10 + (c - '0'), kTermMaxParamValue);
      } else if (c == ':' || c == ';') {
        // A separator first makes the omitted parameter before it, so ";5" yields 0 and 5. A colon
        // counts as a semicolon, which lets 38:5:196 select the same colour as 38;5;196.
        if (params_.empty()) params_.push_back(0);
        if (params_.size() < kTermMaxParams) params_.push_back(0);
      } else if (c >= '<' && c <= '?') {
        private_marker_ = static_cast<char>(c);
      } else if (c >= 0x20 && c <= 0x2F) {
        intermediate_ = static_cast<char>(c);
      } else if (c >= 0x40 && c <= 0x7E) {
        state_ = ParseState::Ground;
        csi_dispatch(c);
      } else if (c == kEsc) {
        state_ = ParseState::Escape;
      } else if (c < 0x20) {
        // A control character inside a sequence takes effect at once and the sequence continues,
        // with its parameters kept.
        execute_control(c);
      } else {
        // DEL and anything beyond ASCII abandon the sequence without being printed.
        state_ = ParseState::Ground;
      }
      return;
    case ParseState::Osc:
      if (c == 0x07) {
        osc_dispatch();
        state_ = ParseState::Ground;
      } else if (c == kEsc) {
        state_ = ParseState::OscEscape;
      } else if (osc_.size() < kTermMaxOscBytes) {
        append_utf8(osc_, c);
      }
      return;
    case ParseState::OscEscape:
      // Any character after the ESC ends the string. Unless it is the backslash, it is taken as
      // the second character of a new escape sequence, so ESC [ right after unfinished OSC text
      // still starts a CSI.
      osc_dispatch();
      state_ = ParseState::Escape;
      if (c == '\\') {
        state_ = ParseState::Ground;
      } else {
        escape_dispatch(c);
      }
      return;
    case ParseState::Ignore:
      // The body is swallowed up to ESC \, CAN or SUB; BEL does not end it. A repeated ESC keeps
      // waiting for the backslash.
      if (c == kEsc) {
        state_ = ParseState::IgnoreEscape;
      } else if (c == 0x18 || c == 0x1A) {
        state_ = ParseState::Ground;
      }
      return;
    case ParseState::IgnoreEscape:
      if (c == '\\') {
        state_ = ParseState::Ground;
      } else if (c != kEsc) {
        state_ = ParseState::Ignore;
      }
      return;
  }
}

void TermScreen::execute_control(uint32_t c) {
  switch (c) {
    case 0x08:
      if (x_ > 0) --x_;
      wrap_pending_ = false;
      break;
    // Tab stops are fixed at every eighth column: from 3 the cursor goes to 8, from 8 to 16, and
    // with 80 columns from 75 to 79, not 80.
    case 0x09: x_ = std::min(x_ / 8 * 8 + 8, cols_ - 1); break;
    case 0x0A:
    case 0x0B:
    case 0x0C: line_feed(); break;
    case 0x0D:
      x_ = 0;
      wrap_pending_ = false;
      break;
    case kEsc: state_ = ParseState::Escape; break;
    default: break;
  }
}

void TermScreen::escape_dispatch(uint32_t c) {
  // Ground is the default outcome; the cases that expect more input replace it with their own
  // state.
  state_ = ParseState::Ground;
  switch (c) {
    case ' ':
    case '#':
    case '%':
    case '(':
    case ')':
    case '*':
    // These take one more character, which must be swallowed: without this state ESC ( B would
    // print a "B".
    case '+': state_ = ParseState::SkipOne; return;
    case '7': save_cursor(); return;
    case '8': restore_cursor(); return;
    case 'D': line_feed(); return;
    case 'E':
      x_ = 0;
      line_feed();
      return;
    case 'M':
      wrap_pending_ = false;
      // At the top margin the region scrolls instead of the cursor moving. A cursor above the
      // region moves up freely until row 0.
      if (y_ == top_) {
        scroll_down(1);
      } else if (y_ > 0) {
        --y_;
      }
      return;
    case 'P':
    case 'X':
    case '^':
    case '_': state_ = ParseState::Ignore; return;
    case '[':
      params_.clear();
      private_marker_ = 0;
      intermediate_ = 0;
      state_ = ParseState::Csi;
      return;
    case ']':
      osc_.clear();
      state_ = ParseState::Osc;
      return;
    case 'c': full_reset(); return;
    case kEsc: state_ = ParseState::Escape; return;
    default:
      if (c < 0x20) {
        execute_control(c);
        // The control does not use up the pending ESC, so the state set to Ground above is put
        // back.
        state_ = ParseState::Escape;
      }
      return;
  }
}

void TermScreen::full_reset() {
  // The alternate screen is left first, since the rows blanked below are those of the main one.
  // Only as many rows are blanked as take_tokens grants, counted from the first.
  set_alternate(false, false);
  clamp_cursor();
  fg_ = bg_ = 0;
  attr_ = 0;
  top_ = 0;
  bottom_ = rows_ - 1;
  reset_modes();
  wrap_pending_ = false;
  history_.clear();
  const int n = take_tokens(rows_);
  for (int i = 0; i < n; ++i) blank_row(main_[static_cast<size_t>(i)], TermCell{});
  x_ = 0;
  y_ = 0;
}

int TermScreen::param_or_one(size_t index) const {
  const uint32_t v = param(index);
  return v == 0 ? 1 : static_cast<int>(v);
}

void TermScreen::csi_private(uint32_t f) {
  if (private_marker_ == '?') {
    if (f == 'h' || f == 'l') {
      const bool on = f == 'h';
      // One sequence may carry several modes, applied in order: ESC[?7;25h sets both autowrap and
      // the visible cursor. Unknown modes are skipped without affecting the others.
      for (uint32_t mode : params_) {
        switch (mode) {
          case 1: app_cursor_keys_ = on; break;
          case 7: autowrap_ = on; break;
          case 25: cursor_visible_ = on; break;
          case 2004: bracketed_paste_ = on; break;
          case 47:
          case 1047: set_alternate(on, false); break;
          case 1049: set_alternate(on, true); break;
          default: break;
        }
      }
    } else if (f == 'J') {
      erase_display(static_cast<int>(param(0)));
    } else if (f == 'K') {
      erase_line(static_cast<int>(param(0)));
    }
  } else if (private_marker_ == '>') {
    if (f == 'c') replies_ += "\x1b[>0;10;1c";
  }
}

void TermScreen::insert_blanks(int n) {
  // The count stops at the right edge: with 80 columns and the cursor at 78, a count of 5 inserts
  // 2 blanks. Blanks must not split a wide character, so a second half under the cursor is erased
  // first. The resize then cuts what was pushed out, and a first half left alone in the last
  // column is blanked.
  const int k = std::min(n, cols_ - x_);
  std::vector<TermCell>& cells = screen()[static_cast<size_t>(y_)].cells;
  if (cells[static_cast<size_t>(x_)].flags & kCellWideSecond) erase_cells(y_, x_, x_ + 1);
  cells.insert(cells.begin() + x_, static_cast<size_t>(k), erase_blank());
  cells.resize(static_cast<size_t>(cols_));
  if (cells.back().flags & kCellWideFirst) cells.back() = erase_blank();
  wrap_pending_ = false;
}

void TermScreen::delete_chars(int n) {
  // Limiting k to the cells from the cursor on keeps the erase within the row; the resize then
  // refills the right end to cols_.
  const int k = std::min(n, cols_ - x_);
  erase_cells(y_, x_, x_ + k);
  std::vector<TermCell>& cells = screen()[static_cast<size_t>(y_)].cells;
  cells.erase(cells.begin() + x_, cells.begin() + x_ + k);
  cells.resize(static_cast<size_t>(cols_), erase_blank());
}

void TermScreen::csi_dispatch(uint32_t f) {
  if (private_marker_ != 0) {
    csi_private(f);
    return;
  }
  // An intermediate changes the meaning of the final letter, so such a sequence must not reach the
  // switch below. Only the soft reset, ESC[!p, is acted on; unlike full_reset it clears no rows or
  // history here.
  if (intermediate_ != 0) {
    if (intermediate_ == '!' && f == 'p') {
      fg_ = bg_ = 0;
      attr_ = 0;
      top_ = 0;
      bottom_ = rows_ - 1;
      reset_modes();
      wrap_pending_ = false;
    }
    return;
  }
  const int n = param_or_one(0);
  bool moved = false;
  switch (f) {
    case '@': insert_blanks(n); break;
    case 'A':
    case 'F':
      // The margin stops only a cursor that starts at or below it. With top_ 5 and a count of 10,
      // row 7 goes to 5 but row 3 goes to 0. Moving down mirrors this at bottom_.
      y_ = std::max(y_ - n, y_ < top_ ? 0 : top_);
      if (f == 'F') x_ = 0;
      moved = true;
      break;
    case 'B':
    case 'e':
    case 'E':
      y_ = std::min(y_ + n, y_ > bottom_ ? rows_ - 1 : bottom_);
      if (f == 'E') x_ = 0;
      moved = true;
      break;
    case 'C':
    case 'a':
      x_ += n;
      moved = true;
      break;
    case 'D':
      x_ -= n;
      moved = true;
      break;
    case 'G':
    case '`':
      x_ = n - 1;
      moved = true;
      break;
    case 'H':
    case 'f':
      // Positions arrive counted from 1 and are stored from 0: ESC[5;10H gives y_ 4 and x_ 9.
      // Values beyond the screen are left to the clamp at the end.
      y_ = n - 1;
      x_ = param_or_one(1) - 1;
      moved = true;
      break;
    case 'J': erase_display(static_cast<int>(param(0))); break;
    case 'K': erase_line(static_cast<int>(param(0))); break;
    case 'L': insert_lines(n); break;
    case 'M': delete_lines(n); break;
    case 'P': delete_chars(n); break;
    case 'S': scroll_up(n); break;
    case 'T':
      // With more parameters this is xterm's mouse highlight tracking, not a scroll.
      if (params_.size() <= 1) scroll_down(n);
      break;
    case 'X':
      erase_cells(y_, x_, x_ + n);
      wrap_pending_ = false;
      break;
    case 'c':
      if (param(0) == 0) replies_ += "\x1b[?1;2c";
      break;
    case 'd':
      y_ = n - 1;
      moved = true;
      break;
    case 'm': apply_sgr(); break;
    case 'n':
      if (!params_.empty()) {
        if (params_[0] == 5) {
          replies_ += "\x1b[0n";
        } else if (params_[0] == 6) {
          replies_ += "\x1b[" + std::to_string(y_ + 1) + ";" + std::to_string(x_ + 1) + "R";
        }
      }
      break;
    case 'r': {
      const int t = param_or_one(0);
      const int b = param(1) == 0 ? rows_ : static_cast<int>(param(1));
      // The region needs at least two rows; otherwise margins and cursor stay as they were. On 24
      // rows ESC[5;20r gives top_ 4 and bottom_ 19, and an omitted or zero bottom means the last
      // row.
      if (1 <= t && t < b && b <= rows_) {
        top_ = t - 1;
        bottom_ = b - 1;
        x_ = 0;
        y_ = 0;
        wrap_pending_ = false;
      }
      break;
    }
    case 's': save_cursor(); break;
    case 'u':
      restore_cursor();
      moved = true;
      break;
    default: break;
  }
  if (moved) {
    // The moves above may leave x_ or y_ outside the screen, so a new case that moves the cursor
    // must set moved, or later cell indexing could go out of range.
    clamp_cursor();
    wrap_pending_ = false;
  }
}

void TermScreen::apply_sgr() {
  // A bare ESC[m means reset, the same as ESC[0m.
  if (params_.empty()) params_.push_back(0);
  for (size_t i = 0; i < params_.size(); ++i) {
    const uint32_t p = params_[i];
    if (p == 38 || p == 48) {
      uint32_t& target = p == 38 ? fg_ : bg_;
      // Extended colours take the parameters after them: 38;5;196 is palette entry 196, and
      // 48;2;255;128;0 is the direct colour 0xFF8000. Skipping those parameters keeps them from
      // being read as attributes of their own.
      if (param(i + 1) == 5 && i + 2 < params_.size()) {
        target = kColorPalette | (params_[i + 2] & 0xFF);
        i += 2;
      } else if (param(i + 1) == 2 && i + 4 < params_.size()) {
        target = kColorDirect | (params_[i + 2] & 0xFF) << 16 | (params_[i + 3] & 0xFF) << 8 | (params_[i + 4] & 0xFF);
        i += 4;
      } else {
        // With an unknown or incomplete form it is unclear how many parameters belong to it, so
        // the rest is dropped; what was applied before it stays.
        return;
      }
      continue;
    }
    if (p == 0) {
      fg_ = bg_ = 0;
      attr_ = 0;
    } else if (p == 1) {
      attr_ |= kCellBold;
    } else if (p == 2) {
      attr_ |= kCellFaint;
    } else if (p == 4) {
      attr_ |= kCellUnderline;
    } else if (p == 7) {
      attr_ |= kCellInverse;
    } else if (p == 22) {
      attr_ &= static_cast<uint8_t>(~(kCellBold | kCellFaint));
    } else if (p == 24) {
      attr_ &= static_cast<uint8_t>(~kCellUnderline);
    } else if (p == 27) {
      attr_ &= static_cast<uint8_t>(~kCellInverse);
    } else if (p >= 30 && p <= 37) {
      fg_ = kColorPalette | (p - 30);
    } else if (p == 39) {
      fg_ = 0;
    } else if (p >= 40 && p <= 47) {
      bg_ = kColorPalette | (p - 40);
    } else if (p == 49) {
      bg_ = 0;
    } else if (p >= 90 && p <= 97) {
      // The bright colours follow the eight basic ones in the palette: 31 is entry 1 and 91 is
      // entry 9.
      fg_ = kColorPalette | (p - 90 + 8);
    } else if (p >= 100 && p <= 107) {
      bg_ = kColorPalette | (p - 100 + 8);
    }
  }
}

void TermScreen::osc_dispatch() {
  // Only commands 0 and 2 set the title: "2;abc" gives "abc", "2;" an empty title, and "10;x"
  // fails the semicolon test. Other text is discarded.
  if (osc_.size() >= 2 && (osc_[0] == '0' || osc_[0] == '2') && osc_[1] == ';') title_ = osc_.substr(2);
  osc_.clear();
}

}  // namespace kelvaron
