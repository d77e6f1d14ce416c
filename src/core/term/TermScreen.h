// The controller's model of one remote terminal's display: a grid of cells on
// a main and an alternate screen, the history of rows that scrolled off the
// main screen, the cursor and pen, the modes the shell switched, the title
// and the replies the screen owes the shell. feed() runs the escape-sequence
// parser (TermParser.cpp) over the shell's output bytes.
//
// Pure logic without locks: one TermScreen belongs to one terminal view and
// is used on the UI thread only.
//
// Work tokens bound the cost of hostile output: every fed byte earns one
// token (at most kTermTokenBank held), and every operation that rewrites
// whole rows (scrolling, inserting or deleting lines, erasing rows, clearing
// the alternate screen, the full reset) spends one per row. An operation that
// finds fewer tokens than rows works on as many rows as it has tokens for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaron {

constexpr int kTermHistoryRows = 5000;
constexpr int kTermTokenBank = 5000;
constexpr size_t kTermMaxParams = 32;
constexpr uint32_t kTermMaxParamValue = 65535;
constexpr size_t kTermMaxOscBytes = 2048;

// Cell flags.
constexpr uint8_t kCellBold = 0x01;
constexpr uint8_t kCellUnderline = 0x02;
constexpr uint8_t kCellInverse = 0x04;
constexpr uint8_t kCellFaint = 0x08;
constexpr uint8_t kCellWideFirst = 0x10;   // first half of a double-width character
constexpr uint8_t kCellWideSecond = 0x20;  // second half; its ch is a blank

// Colour values: 0 the default colour, kColorPalette | n a palette entry
// (0..255), kColorDirect | 0xRRGGBB a direct colour.
constexpr uint32_t kColorPalette = 0x1000000;
constexpr uint32_t kColorDirect = 0x2000000;

struct TermCell {
  uint32_t ch = 32;
  uint32_t fg = 0;
  uint32_t bg = 0;
  uint8_t flags = 0;
  bool operator==(const TermCell&) const = default;
};

struct TermRow {
  std::vector<TermCell> cells;
  bool wrapped = false;  // text ran on into the next row: one logical line
};

// 0xRRGGBB of a colour value.
uint32_t term_color_rgb(uint32_t color, bool foreground);

// 0 (dropped), 1 or 2 columns.
int term_char_width(uint32_t code_point);

class TermScreen {
 public:
  TermScreen(int cols, int rows);

  // Runs the parser over the bytes; answers to status queries collect in the
  // replies.
  void feed(const uint8_t* bytes, size_t length);
  void feed(std::string_view bytes) { feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

  void resize(int cols, int rows);

  // 0..rows-1 the screen shown, -1 the newest history row down to
  // -history_size() the oldest; any other index an empty row.
  const TermRow& line(int index) const;
  // UTF-8 text of a selection between two points in line() numbering, the
  // end cell included.
  std::string selection_text(int x1, int y1, int x2, int y2) const;
  std::string take_replies();

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  int x() const { return x_; }
  int y() const { return y_; }
  bool alternate() const { return alternate_; }
  int history_size() const { return static_cast<int>(history_.size()); }
  uint64_t pushed() const { return pushed_; }
  const std::string& title() const { return title_; }
  bool cursor_visible() const { return cursor_visible_; }
  bool app_cursor_keys() const { return app_cursor_keys_; }
  bool bracketed_paste() const { return bracketed_paste_; }
  bool autowrap() const { return autowrap_; }
  bool wrap_pending() const { return wrap_pending_; }
  int top() const { return top_; }
  int bottom() const { return bottom_; }
  int tokens() const { return tokens_; }
  uint32_t pen_fg() const { return fg_; }
  uint32_t pen_bg() const { return bg_; }
  uint8_t pen_attr() const { return attr_; }

  // Primitives the parser drives (public so that they can be tested alone).
  void print(uint32_t code_point);
  void line_feed();
  void wrap();
  void scroll_up(int n);
  void scroll_down(int n);
  void erase_cells(int row, int from, int to);
  void erase_display(int mode);
  void erase_line(int mode);
  void insert_lines(int n);
  void delete_lines(int n);
  void set_alternate(bool on, bool save);
  void set_tokens_for_tests(int tokens) { tokens_ = tokens; }

 private:
  struct SavedCursor {
    int x = 0;
    int y = 0;
    uint32_t fg = 0;
    uint32_t bg = 0;
    uint8_t attr = 0;
  };

  enum class ParseState : uint8_t {
    Ground = 0,
    Escape = 1,
    SkipOne = 2,
    Csi = 3,
    Osc = 4,
    OscEscape = 5,
    Ignore = 6,
    IgnoreEscape = 7,
  };

  std::vector<TermRow>& screen() { return alternate_ ? alt_ : main_; }
  const std::vector<TermRow>& screen() const { return alternate_ ? alt_ : main_; }
  TermCell erase_blank() const { return TermCell{32, 0, bg_, 0}; }
  int take_tokens(int wanted);
  void blank_row(TermRow& row, const TermCell& blank);
  // Rows from..bottom_ of the scroll region move up (down) by n, 1 <= n <=
  // bottom_ - from + 1; the n rows uncovered are blanked. Moving up, the rows
  // leaving at the top go to the history when to_history.
  void shift_rows_up(int from, int n, bool to_history);
  void shift_rows_down(int from, int n);
  void push_history(TermRow&& row);
  void clamp_cursor();
  SavedCursor& saved_for_shown() { return alternate_ ? saved_alt_ : saved_main_; }
  void save_cursor();
  void restore_cursor();
  void reset_modes();

  // Parser (TermParser.cpp).
  void feed_byte(uint8_t byte);
  void invalid_input();
  void on_code_point(uint32_t c);
  void execute_control(uint32_t c);
  void escape_dispatch(uint32_t c);
  void csi_dispatch(uint32_t final_char);
  void csi_private(uint32_t final_char);
  void apply_sgr();
  void osc_dispatch();
  void full_reset();
  void insert_blanks(int n);
  void delete_chars(int n);
  uint32_t param(size_t index) const { return index < params_.size() ? params_[index] : 0; }
  int param_or_one(size_t index) const;

  int cols_ = 1;
  int rows_ = 1;
  std::vector<TermRow> main_;
  std::vector<TermRow> alt_;
  std::deque<TermRow> history_;
  uint64_t pushed_ = 0;
  int tokens_ = kTermTokenBank;
  bool alternate_ = false;
  int x_ = 0;
  int y_ = 0;
  uint32_t fg_ = 0;
  uint32_t bg_ = 0;
  uint8_t attr_ = 0;
  SavedCursor saved_main_;
  SavedCursor saved_alt_;
  SavedCursor saved_1049_;
  bool wrap_pending_ = false;
  int top_ = 0;
  int bottom_ = 0;
  bool cursor_visible_ = true;
  bool app_cursor_keys_ = false;
  bool autowrap_ = true;
  bool bracketed_paste_ = false;
  std::string title_;
  std::string replies_;

  ParseState state_ = ParseState::Ground;
  std::vector<uint32_t> params_;
  char private_marker_ = 0;
  char intermediate_ = 0;
  std::string osc_;
  uint32_t utf8_code_ = 0;
  int utf8_left_ = 0;
};

}  // namespace kelvaron
