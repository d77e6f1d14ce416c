/*
 * Keeps the grid of a terminal and edits it on behalf of the parser. A printed character may wrap,
 * a wrap feeds a line, and a line feed on the region's last row scrolls, which on the main screen
 * can move rows into the history. Editing goes through screen(), so the same code serves both
 * screens. Scrolling and row erasing first ask take_tokens() how many rows they may touch. The
 * indexing relies on the cursor staying inside the grid and on 0 <= top_ <= bottom_ < rows_.
 */
#include "core/term/TermScreen.h"

#include <algorithm>

#include "core/base/UserText.h"

namespace kelvaron {

namespace {

constexpr uint32_t kPalette16[16] = {0x0C0C0C, 0xC50F1F, 0x13A10E, 0xC19C00, 0x0037DA, 0x881798, 0x3A96DD, 0xCCCCCC,
                                     0x767676, 0xE74856, 0x16C60C, 0xF9F1A5, 0x3B78FF, 0xB4009E, 0x61D6D6, 0xF2F2F2};
constexpr uint32_t kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

struct Range {
  uint32_t first;
  uint32_t last;
};

// Both ends of a range belong to it. in_ranges() scans the whole table, so the order of entries
// doesn't matter.
constexpr Range kZeroWidth[] = {{0x300, 0x36F},   {0x200B, 0x200F}, {0x2060, 0x2064}, {0xFE00, 0xFE0F},
                                {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF}};
constexpr Range kDoubleWidth[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},
                                  {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
                                  {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
                                  {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};

template <size_t N>
bool in_ranges(const Range (&ranges)[N], uint32_t c) {
  for (const Range& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// One shared static row, so that line() can return a reference even for an index that has no row.
const TermRow& empty_row() {
  static const TermRow row;
  return row;
}

void fit_row(TermRow& row, int cols) { row.cells.resize(static_cast<size_t>(cols), TermCell{}); }

}  // namespace

// Entries 16 to 231 form a 6x6x6 cube, the rest a grey ramp. For n = 208, k is 192: red 192 / 36 =
// 5 gives 255, green 32 % 6 = 2 gives 135, blue 192 % 6 = 0 gives 0, hence 0xFF8700. Greys run
// from 8 at n = 232 to 238 at n = 255.
uint32_t term_color_rgb(uint32_t color, bool foreground) {
  if (color & kColorDirect) return color & 0xFFFFFF;
  if (!(color & kColorPalette)) return foreground ? 0xCCCCCC : 0x0C0C0C;
  const uint32_t n = color & 0xFF;
  if (n < 16) return kPalette16[n];
  if (n < 232) {
    const uint32_t k = n - 16;
    return kCubeLevels[k / 36] << 16 | kCubeLevels[(k / 6) % 6] << 8 | kCubeLevels[k % 6];
  }
  const uint32_t grey = 8 + 10 * (n - 232);
  return grey << 16 | grey << 8 | grey;
}

// Both tables start at or above 0x300, so the first test spares common Latin text the two scans.
int term_char_width(uint32_t c) {
  if (c < 0x300) return 1;
  if (in_ranges(kZeroWidth, c)) return 0;
  if (in_ranges(kDoubleWidth, c)) return 2;
  return 1;
}

TermScreen::TermScreen(int cols, int rows) : cols_(std::max(cols, 1)), rows_(std::max(rows, 1)) {
  TermRow blank;
  fit_row(blank, cols_);
  main_.assign(static_cast<size_t>(rows_), blank);
  alt_ = main_;
  bottom_ = rows_ - 1;
}

// Returns how many rows the caller may work on, between 0 and the balance. A negative request
// counts as 0, so tokens_ can't grow or fall below zero here.
int TermScreen::take_tokens(int wanted) {
  const int n = std::clamp(wanted, 0, tokens_);
  tokens_ -= n;
  return n;
}

void TermScreen::blank_row(TermRow& row, const TermCell& blank) {
  row.cells.assign(static_cast<size_t>(cols_), blank);
  row.wrapped = false;
}

// pushed_ counts every row ever moved in, so it keeps growing when the history is full or has been
// cleared, while history_size() does not.
void TermScreen::push_history(TermRow&& row) {
  if (static_cast<int>(history_.size()) >= kTermHistoryRows) {
    // Reuse the storage of the row that falls off: the cells of the row
    // moving in take the place of the oldest's.
    TermRow oldest = std::move(history_.front());
    history_.pop_front();
    oldest.cells.swap(row.cells);
    oldest.wrapped = row.wrapped;
    row.cells.clear();
    history_.push_back(std::move(oldest));
  } else {
    history_.push_back(std::move(row));
  }
  ++pushed_;
}

void TermScreen::clamp_cursor() {
  x_ = std::clamp(x_, 0, cols_ - 1);
  y_ = std::clamp(y_, 0, rows_ - 1);
}

void TermScreen::save_cursor() { saved_for_shown() = SavedCursor{x_, y_, fg_, bg_, attr_}; }

void TermScreen::restore_cursor() {
  const SavedCursor& s = saved_for_shown();
  x_ = s.x;
  y_ = s.y;
  fg_ = s.fg;
  bg_ = s.bg;
  attr_ = s.attr;
  clamp_cursor();
  wrap_pending_ = false;
}

void TermScreen::reset_modes() {
  cursor_visible_ = true;
  app_cursor_keys_ = false;
  autowrap_ = true;
  bracketed_paste_ = false;
}

// The column stays as it is. Below the scroll region the cursor moves down to the last row of the
// screen and then stays there without scrolling.
void TermScreen::line_feed() {
  wrap_pending_ = false;
  if (y_ == bottom_) {
    scroll_up(1);
  } else if (y_ < rows_ - 1) {
    ++y_;
  }
}

void TermScreen::wrap() {
  // Set before the line feed, because scrolling may move this row up or into the history; the flag
  // travels with it.
  screen()[static_cast<size_t>(y_)].wrapped = true;
  x_ = 0;
  line_feed();
}

// Wrapping is deferred. On 80 columns the 80th character leaves x_ at 79 with wrap_pending_ set,
// and only the 81st moves to the next row. A line feed right after a full row therefore doesn't
// leave an empty row behind.
void TermScreen::print(uint32_t c) {
  const int width = term_char_width(c);
  if (width == 0) return;
  if (wrap_pending_ && autowrap_) wrap();
  wrap_pending_ = false;
  if (width == 2) {
    if (cols_ < 2) return;
    // A wide character can't start in the last column. With autowrap that column is blanked and
    // the character goes to the next row; without it the character takes the last two columns.
    if (x_ == cols_ - 1) {
      if (autowrap_) {
        erase_cells(y_, x_, cols_);
        wrap();
      } else {
        x_ = cols_ - 2;
      }
    }
  }
  // Blanks the target first, so that overwriting one half of a wide character also removes its
  // other half.
  erase_cells(y_, x_, x_ + width);
  // Fetched after the wrapping above, which can change y_ and the rows.
  std::vector<TermCell>& cells = screen()[static_cast<size_t>(y_)].cells;
  const uint8_t wide = width == 2 ? kCellWideFirst : 0;
  cells[static_cast<size_t>(x_)] = TermCell{c, fg_, bg_, static_cast<uint8_t>(attr_ | wide)};
  if (width == 2) cells[static_cast<size_t>(x_) + 1] = TermCell{32, fg_, bg_, static_cast<uint8_t>(attr_ | kCellWideSecond)};
  x_ += width;
  if (x_ >= cols_) {
    wrap_pending_ = true;
    x_ = cols_ - 1;
  }
}

// Clears columns from up to but not including to, clamped to the grid. The range grows by a column
// where it would split a wide character: erasing column 5 of one that covers 4 and 5 erases both.
void TermScreen::erase_cells(int row, int from, int to) {
  if (row < 0 || row >= rows_) return;
  std::vector<TermCell>& cells = screen()[static_cast<size_t>(row)].cells;
  from = std::clamp(from, 0, cols_);
  to = std::clamp(to, 0, cols_);
  if (from >= to) return;
  if (cells[static_cast<size_t>(from)].flags & kCellWideSecond && from > 0) --from;
  if (cells[static_cast<size_t>(to) - 1].flags & kCellWideFirst && to < cols_) ++to;
  std::fill(cells.begin() + from, cells.begin() + to, erase_blank());
}

// rotate() brings the n top rows, in their old order, to the bottom of the region. With from 0,
// bottom_ 23 and n 2, old rows 0 and 1 land at 22 and 23, so pushing in ascending order keeps the
// history oldest first.
void TermScreen::shift_rows_up(int from, int n, bool to_history) {
  std::vector<TermRow>& rows = screen();
  auto first = rows.begin() + from;
  auto last = rows.begin() + bottom_ + 1;
  std::rotate(first, first + n, last);
  const TermCell blank = erase_blank();
  for (int i = bottom_ - n + 1; i <= bottom_; ++i) {
    TermRow& row = rows[static_cast<size_t>(i)];
    if (to_history) push_history(std::move(row));  // leaves `row` with reusable storage
    blank_row(row, blank);
  }
}

void TermScreen::shift_rows_down(int from, int n) {
  std::vector<TermRow>& rows = screen();
  auto first = rows.begin() + from;
  auto last = rows.begin() + bottom_ + 1;
  std::rotate(first, last - n, last);
  const TermCell blank = erase_blank();
  for (int i = from; i < from + n; ++i) blank_row(rows[static_cast<size_t>(i)], blank);
}

void TermScreen::scroll_up(int n) {
  n = std::clamp(n, 0, bottom_ - top_ + 1);
  n = take_tokens(n);
  if (n == 0) return;
  // Rows enter the history only from the main screen and only when the region starts at its first
  // row; otherwise rows above the region would still be on display.
  shift_rows_up(top_, n, !alternate_ && top_ == 0);
}

void TermScreen::scroll_down(int n) {
  n = std::clamp(n, 0, bottom_ - top_ + 1);
  n = take_tokens(n);
  if (n == 0) return;
  shift_rows_down(top_, n);
}

// Acts only with the cursor inside the region; otherwise even the cursor stays put. A count of 0
// works as 1, and the cursor goes to column 0 even when no tokens are left.
void TermScreen::insert_lines(int n) {
  if (y_ < top_ || y_ > bottom_) return;
  n = take_tokens(std::clamp(n, 1, bottom_ - y_ + 1));
  if (n > 0) shift_rows_down(y_, n);
  x_ = 0;
  wrap_pending_ = false;
}

void TermScreen::delete_lines(int n) {
  if (y_ < top_ || y_ > bottom_) return;
  n = take_tokens(std::clamp(n, 1, bottom_ - y_ + 1));
  // Deleted rows are discarded, even when the deletion starts at the top of the main screen.
  if (n > 0) shift_rows_up(y_, n, false);
  x_ = 0;
  wrap_pending_ = false;
}

// Mode 0 erases from the cursor to the end, 1 from the start through the cursor, 3 only the
// history, any other value the whole screen. The cursor doesn't move. The cursor's own row in
// modes 0 and 1 costs no token.
void TermScreen::erase_display(int mode) {
  if (mode == 3) {
    history_.clear();
    return;
  }
  std::vector<TermRow>& rows = screen();
  const TermCell blank = erase_blank();
  if (mode == 0) {
    const int n = take_tokens(rows_ - 1 - y_);
    for (int i = y_ + 1; i < y_ + 1 + n; ++i) blank_row(rows[static_cast<size_t>(i)], blank);
    erase_cells(y_, x_, cols_);
    // The row's end is gone, so it no longer runs on into the next one. Mode 1 leaves the end, and
    // with it the flag.
    rows[static_cast<size_t>(y_)].wrapped = false;
  } else if (mode == 1) {
    const int n = take_tokens(y_);
    for (int i = 0; i < n; ++i) blank_row(rows[static_cast<size_t>(i)], blank);
    erase_cells(y_, 0, x_ + 1);
  } else {
    const int n = take_tokens(rows_);
    for (int i = 0; i < n; ++i) blank_row(rows[static_cast<size_t>(i)], blank);
  }
  wrap_pending_ = false;
}

void TermScreen::erase_line(int mode) {
  TermRow& row = screen()[static_cast<size_t>(y_)];
  if (mode == 1) {
    erase_cells(y_, 0, x_ + 1);
  } else if (mode == 0) {
    erase_cells(y_, x_, cols_);
    row.wrapped = false;
  } else {
    erase_cells(y_, 0, cols_);
    row.wrapped = false;
  }
  wrap_pending_ = false;
}

void TermScreen::set_alternate(bool on, bool save) {
  if (alternate_ == on) return;
  if (on) {
    // Saved before bg_ is reset below, so that leaving with save brings the old background back.
    if (save) saved_1049_ = SavedCursor{x_, y_, fg_, bg_, attr_};
    alternate_ = true;
    // erase_blank() takes its background from the pen; this makes the alternate screen start in
    // the default colour.
    bg_ = 0;
    const int n = take_tokens(rows_);
    for (int i = 0; i < n; ++i) blank_row(alt_[static_cast<size_t>(i)], erase_blank());
    if (save) {
      x_ = 0;
      y_ = 0;
      wrap_pending_ = false;
    }
  } else {
    alternate_ = false;
    if (save) {
      x_ = saved_1049_.x;
      y_ = saved_1049_.y;
      fg_ = saved_1049_.fg;
      bg_ = saved_1049_.bg;
      attr_ = saved_1049_.attr;
      wrap_pending_ = false;
    }
    clamp_cursor();
  }
  top_ = 0;
  bottom_ = rows_ - 1;
}

void TermScreen::resize(int cols, int rows) {
  cols = std::max(cols, 1);
  rows = std::max(rows, 1);
  if (cols == cols_ && rows == rows_) return;

  // 1. Every row to the new width, no reflow.
  auto cut_screen_row = [cols](TermRow& row) {
    fit_row(row, cols);
    TermCell& last = row.cells.back();
    // The second half of this wide character was cut off with the narrower width, so the first
    // half can't stay.
    if (last.flags & kCellWideFirst) last = TermCell{};
  };
  for (TermRow& row : main_) cut_screen_row(row);
  for (TermRow& row : alt_) cut_screen_row(row);
  for (TermRow& row : history_) fit_row(row, cols);

  // 2. Fewer rows on the main screen: below the cursor rows go, above it
  // the top rows move into the history.
  int& cursor_row = alternate_ ? saved_1049_.y : y_;
  // From 24 rows to 20 with the cursor on row 21: rows 23 and 22 are dropped, then two top rows go
  // to the history and the cursor ends on row 19.
  while (static_cast<int>(main_.size()) > rows) {
    if (cursor_row < static_cast<int>(main_.size()) - 1) {
      main_.pop_back();
    } else {
      push_history(std::move(main_.front()));
      main_.erase(main_.begin());
      cursor_row = std::max(cursor_row - 1, 0);
    }
  }

  // 3. Both screens to the new height.
  TermRow blank;
  blank.cells.assign(static_cast<size_t>(cols), TermCell{});
  // Added rows come in blank at the bottom; the history gives none back.
  main_.resize(static_cast<size_t>(rows), blank);
  alt_.resize(static_cast<size_t>(rows), blank);

  // 4. The new size, with everything that points into the grid clamped.
  cols_ = cols;
  rows_ = rows;
  top_ = 0;
  bottom_ = rows_ - 1;
  clamp_cursor();
  for (SavedCursor* s : {&saved_main_, &saved_alt_, &saved_1049_}) {
    s->x = std::clamp(s->x, 0, cols_ - 1);
    s->y = std::clamp(s->y, 0, rows_ - 1);
  }
  wrap_pending_ = false;
}

const TermRow& TermScreen::line(int index) const {
  if (index >= 0 && index < rows_) return screen()[static_cast<size_t>(index)];
  // With 100 history rows, index -1 reads entry 99 and -100 entry 0.
  if (index < 0 && -index <= static_cast<int>(history_.size())) return history_[history_.size() + index];
  return empty_row();
}

std::string TermScreen::selection_text(int x1, int y1, int x2, int y2) const {
  if (y2 < y1 || (y2 == y1 && x2 < x1)) {
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  // Rows outside the history and the screen are cut off; if none remain, the result is empty.
  y1 = std::max(y1, -static_cast<int>(history_.size()));
  y2 = std::min(y2, rows_ - 1);
  std::string out;
  if (y1 > y2) return out;
  for (int r = y1; r <= y2; ++r) {
    const TermRow& row = line(r);
    const int length = static_cast<int>(row.cells.size());
    const int from = r == y1 ? std::clamp(x1, 0, length) : 0;
    // x2 names the last selected cell, hence the + 1 for the exclusive end.
    const int to = r == y2 ? std::clamp(x2 + 1, 0, length) : length;
    std::string part;
    for (int i = from; i < to; ++i) {
      const TermCell& cell = row.cells[static_cast<size_t>(i)];
      if (cell.flags & kCellWideSecond) continue;
      append_utf8(part, cell.ch);
    }
    const bool last = r == y2;
    // A wrapped row continues the same logical line: no line break, and its trailing blanks stay
    // since they may be part of the text.
    if (row.wrapped && !last) {
      out += part;
      continue;
    }
    // Blanks are trimmed only when the selection reaches the row's end, where they may be mere
    // padding; a selection ending mid-row keeps them.
    if (to == length) {
      while (!part.empty() && part.back() == ' ') part.pop_back();
    }
    out += part;
    if (!last) out += "\r\n";
  }
  return out;
}

// Swapping empties replies_, so each reply is handed out once.
std::string TermScreen::take_replies() {
  std::string out;
  out.swap(replies_);
  return out;
}

}  // namespace kelvaron
