// The terminal screen model and its escape-sequence parser, driven by byte
// vectors and read back as cell dumps.
#include <random>

#include "core/base/UserText.h"
#include "core/term/TermKeys.h"
#include "core/term/TermScreen.h"

namespace {

using namespace kelvaron;

// The row's code points as UTF-8 with trailing blanks removed; second halves
// of wide characters are skipped.
std::string row_text(const TermScreen& s, int row) {
  std::string out;
  // Row 0 is the top of the screen. Negative rows reach into the history, -1 being the line that
  // scrolled off last.
  for (const TermCell& c : s.line(row).cells) {
    if (!(c.flags & kCellWideSecond)) append_utf8(out, c.ch);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Returns the screen by value, so a check can feed bytes and read one result in a single
// expression.
TermScreen fed(int cols, int rows, std::string_view bytes) {
  TermScreen s(cols, rows);
  s.feed(bytes);
  return s;
}

// The bytes are fed to a fresh 10 by 3 screen; row0 is the text expected in its first row and x
// the cursor column afterwards.
struct DumpCase {
  const char* name;
  std::string bytes;
  std::string row0;
  int x;
};

TEST(TermParser, BytesGiveTheseCells) {
  // Some literals are split in two because a \x escape swallows every hex digit that follows:
  // "\x80b" would be read as one escape, while "\x80" "b" is the byte and then the letter.
  const DumpCase cases[] = {
      {"cut UTF-8 then ASCII", "\xE4\xB8" "A", "\xEF\xBF\xBD" "A", 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD", 1},
      {"stray continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b", 3},
      {"CJK is two columns", "\xE4\xB8\xAD" "x", "\xE4\xB8\xAD" "x", 3},
      {"combining mark is dropped", "e\xCC\x81", "e", 1},
      {"huge right move", "\x1b[99999C", "", 9},
      {"position and overwrite", "abcdef\x1b[1;3HZ", "abZdef", 3},
      {"DCS is swallowed", "\x1bP1$r\x1b\\ok", "ok", 2},
      {"C1 byte values print", "\xC2\x9B" "1", "\xC2\x9B" "1", 2},
      {"erase line from cursor", "abcdef\x1b[3D\x1b[K", "abc", 3},
      {"insert blanks", "abcdefghij\r\x1b[2@", "  abcdefgh", 0},
      {"delete chars", "abcdef\r\x1b[2P", "cdef", 0},
      {"tab stops", "a\tb", "a       b", 9},
      {"CSI abandoned by a code point >= 0x80", "\x1b[3\xC3\xA9x", "x", 1},
      {"ESC inside CSI starts a new escape", "\x1b[3\x1b[2Cx", "  x", 3},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // On ten columns the move by 99999 stops at column 9. In the tab case "a" leaves the cursor at
    // 1, the tab takes it to 8 and "b" to 9. In the erase case the cursor goes from 6 back to 3,
    // and what lies from there on is blanked.
    TermScreen s = fed(10, 3, c.bytes);
    EXPECT_EQ(row_text(s, 0), c.row0);
    EXPECT_EQ(s.x(), c.x);
  }
}

TEST(TermParser, TitlesFromOscZeroAndTwoOnly) {
  // Both endings are covered: BEL here, ESC and a backslash below.
  EXPECT_EQ(fed(10, 3, "\x1b]0;build\x07").title(), "build");
  EXPECT_EQ(fed(10, 3, "\x1b]2;x\x1b\\").title(), "x");
  TermScreen s = fed(10, 3, "\x1b]0;keep\x07\x1b]8;;link\x07");
  // OSC 8 is consumed whole: it neither changes the title nor prints its text.
  EXPECT_EQ(s.title(), "keep");
  EXPECT_EQ(row_text(s, 0), "");
  // A title longer than the OSC limit is cut, and what follows still prints.
  TermScreen big = fed(10, 3, "\x1b]0;" + std::string(5000, 't') + "\x07ok");
  // The limit covers everything after the bracket, so the two bytes "0;" come out of the title's
  // share.
  EXPECT_EQ(big.title().size(), kTermMaxOscBytes - 2);
  EXPECT_EQ(row_text(big, 0), "ok");
}

TEST(TermParser, StatusQueriesAreAnswered) {
  // Reports count rows and columns from 1, so the home position answers 1;1.
  EXPECT_EQ(fed(10, 3, "\x1b[6n").take_replies(), "\x1b[1;1R");
  // Replies gather in the order of the queries until they are taken.
  EXPECT_EQ(fed(10, 3, "\x1b[3;5H\x1b[6n\x1b[5n").take_replies(), "\x1b[3;5R\x1b[0n");
  EXPECT_EQ(fed(10, 3, "\x1b[c\x1b[>c").take_replies(), "\x1b[?1;2c\x1b[>0;10;1c");
  TermScreen s = fed(10, 3, "\x1b[n\x1b[1c");
  // A status query without a number and a device query with parameter 1 are not ones the screen
  // answers.
  EXPECT_EQ(s.take_replies(), "");
}

TEST(TermParser, SgrColours) {
  TermScreen s = fed(10, 3, "\x1b[38;5;196m");
  EXPECT_EQ(s.pen_fg(), kColorPalette | 196);
  s.feed("\x1b[38;2;1;2;3;48;5;17m");
  // The three numbers become one 0xRRGGBB value, and the same sequence goes on to set the
  // background.
  EXPECT_EQ(s.pen_fg(), kColorDirect | 0x010203);
  EXPECT_EQ(s.pen_bg(), kColorPalette | 17);
  s.feed("\x1b[0;38;2;1;4m");  // too short: the rest of the list is ignored, underline included
  // 0 stands for the default colour, which the leading 0 of the list restored before the short
  // colour was met.
  EXPECT_EQ(s.pen_fg(), 0u);
  EXPECT_EQ(s.pen_attr(), 0);
  s.feed("\x1b[1;4;7;93;104m");
  EXPECT_EQ(s.pen_attr(), kCellBold | kCellUnderline | kCellInverse);
  // 93 and 104 are the bright colours: 8 + 3 = 11 for the text and 8 + 4 = 12 for the background.
  EXPECT_EQ(s.pen_fg(), kColorPalette | 11);
  EXPECT_EQ(s.pen_bg(), kColorPalette | 12);
  s.feed("\x1b[22;24mA\x1b[m");
  // 22 and 24 take away bold and underline, so the cell keeps inverse alone. The reset that
  // follows the letter changes the pen, not the cell already written.
  EXPECT_EQ(s.line(0).cells[0], (TermCell{'A', kColorPalette | 11, kColorPalette | 12, kCellInverse}));
  EXPECT_EQ(s.pen_attr(), 0);
}

TEST(TermParser, AlternateScreenRoundTrip) {
  // Leaves the cursor at column 2 of row 1 with a red pen. All of that has to come back when the
  // alternate screen is left.
  TermScreen s = fed(10, 4, "main\r\n\x1b[31mxy");
  s.feed("\x1b[?1049h");
  EXPECT_TRUE(s.alternate());
  EXPECT_EQ(s.x(), 0);
  EXPECT_EQ(s.y(), 0);
  EXPECT_EQ(row_text(s, 0), "");
  s.feed("alt\x1b[m\r\n\r\n\r\n\r\n\r\n");  // scrolling here never reaches the history
  EXPECT_EQ(s.history_size(), 0);
  s.feed("\x1b[?1049l");
  EXPECT_FALSE(s.alternate());
  EXPECT_EQ(row_text(s, 0), "main");
  EXPECT_EQ(row_text(s, 1), "xy");
  EXPECT_EQ(s.x(), 2);
  EXPECT_EQ(s.y(), 1);
  EXPECT_EQ(s.pen_fg(), kColorPalette | 1);
  // 1047 switches without moving the cursor; entering again clears.
  s.feed("\x1b[?1047hq\x1b[?1047l\x1b[?1047h");
  // The q was written to row 1 of the alternate screen. An empty row shows that entering again
  // cleared it and that "xy" of the main screen is not what is seen.
  EXPECT_EQ(row_text(s, 1), "");
}

TEST(TermParser, ScrollRegion) {
  // The bottom lies above the top, so the request is ignored and the region stays the whole
  // screen.
  TermScreen s = fed(10, 6, "\x1b[5;2r");
  EXPECT_EQ(s.top(), 0);
  EXPECT_EQ(s.bottom(), 5);
  // Rows 2 to 5 counted from 1 are rows 1 to 4 here. Setting a region also sends the cursor home,
  // hence x and y of 0 after it stood at 3;3.
  s.feed("\x1b[3;3H\x1b[2;5r");
  EXPECT_EQ(s.top(), 1);
  EXPECT_EQ(s.bottom(), 4);
  EXPECT_EQ(s.x(), 0);
  EXPECT_EQ(s.y(), 0);
  // Lines scrolled out of a region that does not start at row 0 stay out of the history.
  s.feed("\x1b[2;1Ha\r\nb\r\nc\r\nd\r\ne\r\nf");
  EXPECT_EQ(s.history_size(), 0);
  EXPECT_EQ(row_text(s, 1), "c");
  EXPECT_EQ(row_text(s, 4), "f");
}

TEST(TermScreenModel, TinyScreensAndWideCharacters) {
  // Sizes below one are raised to one. A wide character needs two columns and can never fit here,
  // so it is dropped.
  TermScreen tiny(0, 0);
  EXPECT_EQ(tiny.cols(), 1);
  EXPECT_EQ(tiny.rows(), 1);
  tiny.feed("\xE4\xB8\xAD");
  EXPECT_EQ(row_text(tiny, 0), "");

  TermScreen wrap = fed(5, 3, "abcd\xE4\xB8\xAD");  // the wide character does not fit in the last column
  EXPECT_EQ(row_text(wrap, 0), "abcd");
  // The flag marks that the line runs on into the next one, which selection_text uses to join them
  // without a line break.
  EXPECT_TRUE(wrap.line(0).wrapped);
  EXPECT_EQ(row_text(wrap, 1), "\xE4\xB8\xAD");
  EXPECT_EQ(wrap.line(1).cells[1].flags, kCellWideSecond);

  TermScreen nowrap = fed(5, 3, "\x1b[?7labcd\xE4\xB8\xAD");
  // Without wrapping the wide character is pulled back to the last two columns, where it
  // overwrites the d.
  EXPECT_EQ(row_text(nowrap, 0), "abc\xE4\xB8\xAD");
  EXPECT_EQ(nowrap.y(), 0);

  // Overwriting half of a wide character blanks its other half.
  TermScreen cut = fed(6, 2, "\xE4\xB8\xAD\xE4\xB8\xAD\x1b[1;2Hx");
  // The x lands on the second half in column 1, so the first half in column 0 turns blank. The
  // other wide character is untouched.
  EXPECT_EQ(row_text(cut, 0), " x\xE4\xB8\xAD");
}

TEST(TermScreenModel, HistoryIsCappedAndCounted) {
  TermScreen s(8, 3);
  std::string lines;
  for (int i = 0; i < 5003; ++i) lines += "r" + std::to_string(i) + "\r\n";
  s.feed(lines);
  EXPECT_EQ(s.history_size(), kTermHistoryRows);
  // r0 to r5000 have scrolled off, 5001 lines; r5001, r5002 and the empty cursor row are still on
  // the screen. The history drops its oldest line, so it begins at r1, while pushed() goes on
  // counting.
  EXPECT_EQ(s.pushed(), 5001u);
  EXPECT_EQ(row_text(s, -1), "r5000");
  EXPECT_EQ(row_text(s, -kTermHistoryRows), "r1");
  // Asking one row beyond the history gives a line without cells.
  EXPECT_EQ(s.line(-kTermHistoryRows - 1).cells.size(), 0u);
  s.feed("\x1b[3J");
  EXPECT_EQ(s.history_size(), 0);
}

TEST(TermScreenModel, RowWorkIsBoundedByTokens) {
  TermScreen s(10, 24);
  s.scroll_up(50);
  // A scroll by more than the screen's height counts as one full screen of 24 rows.
  EXPECT_EQ(s.pushed(), 24u);
  TermScreen t(10, 24);
  t.scroll_up(10);
  EXPECT_EQ(t.pushed(), 10u);
  // Each scrolled row costs one token: with three left, a scroll by ten moves three rows, 10 + 3 =
  // 13, and the next moves none.
  t.set_tokens_for_tests(3);
  t.scroll_up(10);
  EXPECT_EQ(t.pushed(), 13u);
  EXPECT_EQ(t.tokens(), 0);
  t.scroll_up(10);
  EXPECT_EQ(t.pushed(), 13u);
}

TEST(TermScreenModel, ResizeKeepsTheCursorRow) {
  TermScreen low(10, 24);
  // The cursor ends in row 5, which still fits in 20 rows. The screen is therefore cut at its
  // bottom and nothing goes to the history.
  low.feed("top\x1b[6;1Hfive\x1b[24;1Hbottom\x1b[6;1H");
  low.resize(10, 20);
  EXPECT_EQ(low.history_size(), 0);
  EXPECT_EQ(low.y(), 5);
  EXPECT_EQ(row_text(low, 0), "top");

  TermScreen high(10, 24);
  // Here the cursor is in the last row, 23. Keeping it on a screen of 20 rows pushes the top 24 -
  // 20 = 4 rows into the history.
  high.feed("top\x1b[24;1Hbottom");
  high.resize(10, 20);
  EXPECT_EQ(high.history_size(), 4);
  EXPECT_EQ(row_text(high, -4), "top");
  EXPECT_EQ(high.y(), 19);
  EXPECT_EQ(row_text(high, 19), "bottom");

  TermScreen narrow = fed(6, 2, "ab\xE4\xB8\xAD");  // the wide character straddles the new edge
  narrow.resize(3, 2);
  EXPECT_EQ(row_text(narrow, 0), "ab");
  EXPECT_EQ(narrow.line(0).cells.size(), 3u);
}

TEST(TermScreenModel, SelectionText) {
  TermScreen s = fed(8, 4, "row0\r\nrow1\r\nabcdefgh\r\n");
  // The end points may come in either order and both are included: columns 3 to 5 are "def".
  EXPECT_EQ(s.selection_text(5, 2, 3, 2), "def");
  EXPECT_EQ(s.selection_text(0, 0, 7, 1), "row0\r\nrow1");
  TermScreen w = fed(4, 3, "abcdefg");
  EXPECT_TRUE(w.line(0).wrapped);
  EXPECT_EQ(w.selection_text(0, 0, 3, 1), "abcdefg");
}

TEST(TermScreenModel, Colours) {
  // 196 - 16 = 180 = 5 * 36, full red in the colour cube. 244 is a grey: 8 + 10 * (244 - 232) =
  // 128, or 0x80.
  EXPECT_EQ(term_color_rgb(kColorPalette | 196, true), 0xFF0000u);
  EXPECT_EQ(term_color_rgb(kColorPalette | 244, true), 0x808080u);
  // Colour 0 depends on the second argument: the default background for false, the default text
  // colour for true.
  EXPECT_EQ(term_color_rgb(0, false), 0x0C0C0Cu);
  EXPECT_EQ(term_color_rgb(0, true), 0xCCCCCCu);
  EXPECT_EQ(term_color_rgb(kColorPalette | 9, true), 0xE74856u);
  EXPECT_EQ(term_color_rgb(kColorDirect | 0x123456, false), 0x123456u);
}

// Bytes weighted towards what drives the parser's states, with resizes in
// between: the cursor and every cell stay inside the grid, and it ends.
TEST(TermParser, FuzzKeepsTheGridWhole) {
  // The seed is fixed and mt19937 gives the same numbers everywhere, so a failing run repeats
  // exactly. The numbers are reduced with % because the library's distributions may differ between
  // platforms.
  std::mt19937 rng(20240611);
  const std::string hot = "\x1b[;?0123456789;;;\x1b]\x07\x1bP\\\r\n\t\b";
  // An ASSERT inside the lambda leaves the lambda, not the test, so the rounds go on after a
  // failure.
  auto check = [](const TermScreen& s) {
    ASSERT_GE(s.x(), 0);
    ASSERT_LT(s.x(), s.cols());
    ASSERT_GE(s.y(), 0);
    ASSERT_LT(s.y(), s.rows());
    ASSERT_LE(s.top(), s.bottom());
    ASSERT_LT(s.bottom(), s.rows());
    ASSERT_LE(s.history_size(), kTermHistoryRows);
    for (int r = -s.history_size(); r < s.rows(); ++r) {
      // Covers the history too: lines pushed at an earlier width must have followed the resizes.
      ASSERT_EQ(static_cast<int>(s.line(r).cells.size()), s.cols()) << "row " << r;
    }
  };
  TermScreen s(80, 24);
  for (int round = 0; round < 400; ++round) {
    std::string chunk;
    const int n = 1 + static_cast<int>(rng() % 2000);
    for (int i = 0; i < n; ++i) {
      const uint32_t pick = rng() % 10;
      if (pick < 5) {
        chunk += hot[rng() % hot.size()];
      } else if (pick < 7) {
        chunk += static_cast<char>(0xC0 + rng() % 0x40);  // UTF-8 leads, some invalid
      } else if (pick < 8) {
        chunk += static_cast<char>(0x80 + rng() % 0x40);
      } else {
        chunk += static_cast<char>(rng() % 256);
      }
    }
    // Chunks end at random bytes, so sequences and UTF-8 characters are cut between two feeds and
    // the parser has to carry its state across.
    s.feed(chunk);
    // Widths run from -5 to 194 and heights from -5 to 74, so sizes below one are asked for as
    // well.
    if (rng() % 8 == 0) s.resize(static_cast<int>(rng() % 200) - 5, static_cast<int>(rng() % 80) - 5);
    check(s);
    s.take_replies();
  }
}

struct KeyCase {
  uint32_t vk;
  bool shift, ctrl, alt, app;
  const char* bytes;
};

TEST(TermKeys, SequencesForSpecialKeys) {
  // The modifier number is 1, plus 1 for Shift, 2 for Alt and 4 for Ctrl: Ctrl gives 5, Shift with
  // Alt gives 4. With a modifier the CSI form is used even in application mode. The last case, a
  // letter key, has no sequence and gives an empty text.
  const KeyCase cases[] = {
      {0x27, false, true, false, true, "\x1b[1;5C"},  // Ctrl+Right, application cursor
      {0x27, false, false, false, true, "\x1bOC"},
      {0x27, false, false, false, false, "\x1b[C"},
      {0x24, true, false, true, false, "\x1b[1;4H"},
      {0x74, true, false, false, false, "\x1b[15;2~"},
      {0x7B, false, false, false, false, "\x1b[24~"},
      {0x70, false, false, false, false, "\x1bOP"},
      {0x73, false, true, false, false, "\x1b[1;5S"},
      {0x21, false, false, false, false, "\x1b[5~"},
      {0x2E, false, false, true, false, "\x1b[3;3~"},
      {0x41, false, true, false, false, ""},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(term_key_sequence(c.vk, c.shift, c.ctrl, c.alt, c.app), c.bytes) << "vk " << c.vk;
  }
}

TEST(TermKeys, PasteText) {
  const std::string text = "a\r\nb\nc";
  // A CR LF pair and a lone LF each become a single CR.
  EXPECT_EQ(term_paste_text(text, false), "a\rb\rc");
  EXPECT_EQ(term_paste_text(text, true), "\x1b[200~a\rb\rc\x1b[201~");
  // An ESC in the clipboard cannot end the bracket early.
  EXPECT_EQ(term_paste_text("x\x1b[201~y", true), "\x1b[200~x[201~y\x1b[201~");
}

}  // namespace
