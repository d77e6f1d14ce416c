// Keys, characters, pastes and selections of the terminal view in a real
// window, with real SendInput keys and clicks and the prefix's clipboard.
#include "TerminalTesting.h"
#include "app/shell/AppClock.h"
#include "support/ClipTestSupport.h"
#include "ui/layers/Menu.h"

namespace termclock {

// The application clock, held by the test.
class HeldNow : public kelvaron::AppClock {
 public:
  int64_t now() override { return ms; }
  int64_t wall() override { return 1773104400000LL; }
  int64_t ms = 1000000;
};

}  // namespace termclock

namespace {

using termtest::TerminalWindowTest;

struct KeyCase {
  const char* name;
  std::vector<WORD> keys;  // pressed in order, released in reverse
  const char* setup;       // output fed first
  std::string expected;
};

TEST_F(TerminalWindowTest, KeysGiveTheShellsBytes) {
  const KeyCase cases[] = {
      {"backspace", {VK_BACK}, "", "\x7f"},
      {"alt+x", {VK_MENU, 'X'}, "", "\x1bx"},
      {"shift+tab", {VK_SHIFT, VK_TAB}, "", "\x1b[Z"},
      {"up, application cursor keys", {VK_UP}, "\x1b[?1h", "\x1bOA"},
      {"up", {VK_UP}, "\x1b[?1l", "\x1b[A"},
      {"ctrl+up", {VK_CONTROL, VK_UP}, "", "\x1b[1;5A"},
      {"ctrl+shift+c without a selection", {VK_CONTROL, VK_SHIFT, 'C'}, "", ""},
      {"ctrl+c", {VK_CONTROL, 'C'}, "", "\x03"},
      {"enter", {VK_RETURN}, "", "\r"},
      {"escape", {VK_ESCAPE}, "", "\x1b"},
      {"tab", {VK_TAB}, "", "\t"},
      {"a", {'A'}, "", "a"},
      {"ctrl+plus zooms", {VK_CONTROL, VK_OEM_PLUS}, "", ""},
      {"ctrl+0 restores", {VK_CONTROL, '0'}, "", ""},
  };
  // Windows makes Ctrl+Backspace the character 127 (Wine's keyboard makes it 8):
  // that character goes in as the message itself.
  sent.clear();
  PostMessageW(window->hwnd, WM_CHAR, 127, 0);
  kvtest::pump();
  EXPECT_EQ(sent, "\x08") << "ctrl+backspace";

  for (const KeyCase& c : cases) {
    view().feed(c.setup);
    sent.clear();
    for (WORD k : c.keys) kvtest::key_down(k);
    for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) kvtest::key_up(*it);
    kvtest::pump();
    EXPECT_EQ(sent, c.expected) << c.name;
  }
  EXPECT_EQ(view().fontSize, kelvaron::kTermFontSize);
  EXPECT_EQ(host().focus, &view()) << "Tab never leaves the terminal";

  sent.clear();
  kvtest::type_units(L"\U0001F600");
  EXPECT_EQ(sent, "\xF0\x9F\x98\x80") << "a surrogate pair is one character";
  sent.clear();
  view().onChar(0xDE00, false);
  EXPECT_EQ(sent, "") << "a low surrogate alone";
}

TEST_F(TerminalWindowTest, CopyAndPasteWithTheClipboard) {
  kvtest::clear_clipboard();
  view().feed("hello world\r\nsecond line");
  // A double click selects the word; Ctrl+C then copies and sends nothing.
  const POINT word = cellCentre(1, 0);
  kvtest::double_click(word.x, word.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return view().selectionActive; }));
  sent.clear();
  chord({VK_CONTROL, 'C'});
  EXPECT_EQ(sent, "");
  EXPECT_EQ(kvtest::clipboard_text(), L"hello");
  EXPECT_FALSE(view().selectionActive);
  chord({VK_CONTROL, 'C'});
  EXPECT_EQ(sent, "\x03") << "without a selection Ctrl+C interrupts";

  // A third click on the same line within the double-click time takes the
  // line. The time runs on the held clock; the real wait keeps the system from
  // making the third click a double click of its own.
  termclock::HeldNow clock;
  kelvaron::set_app_clock_for_tests(&clock);
  kvtest::double_click(word.x, word.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return view().selectionActive; }));
  kvtest::pump_for(GetDoubleClickTime() + 100);
  clock.ms += GetDoubleClickTime();
  kvtest::click(word.x, word.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return view().selectionActive && view().selEnd.col > 5; }));
  kelvaron::set_app_clock_for_tests(nullptr);
  chord({VK_CONTROL, VK_SHIFT, 'C'});
  EXPECT_EQ(kvtest::clipboard_text(), L"hello world");

  // Two lines ask first; the answer sends them with CR only.
  ASSERT_TRUE(kvtest::set_clipboard_text(L"a\r\nb"));
  sent.clear();
  chord({VK_CONTROL, 'V'});
  ui::Dialog* ask = dialog();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->options.title, L"粘贴 2 行文字？");
  EXPECT_EQ(ask->options.message, L"每一行都将作为命令立即执行");
  chord({'X'});
  EXPECT_EQ(sent, "") << "keys do not reach the view while the prompt is open";
  ask->Close(true);
  kvtest::pump();
  EXPECT_EQ(sent, "a\rb");

  // Bracketed paste frames the text and drops ESC.
  view().feed("\x1b[?2004h");
  ASSERT_TRUE(kvtest::set_clipboard_text(L"x\x1by"));
  sent.clear();
  chord({VK_SHIFT, VK_INSERT});
  EXPECT_EQ(sent, "\x1b[200~xy\x1b[201~");
  view().feed("\x1b[?2004l");

  // More than 512 KiB: the first 524,288 bytes and a warning.
  ASSERT_TRUE(kvtest::set_clipboard_text(std::wstring(600000, L'q')));
  sent.clear();
  chord({VK_CONTROL, VK_SHIFT, 'V'});
  EXPECT_EQ(sent.size(), 524288u);
  EXPECT_EQ(lastToast(), L"内容过多，仅粘贴前 512 KB");
  kvtest::clear_clipboard();
}

TEST(TerminalPasteRules, LinesAndCuts) {
  struct Case {
    const char* text;
    int lines;
  };
  for (const Case& c : {Case{"a\r\nb", 2}, Case{"a\r\nb\r\n", 2}, Case{"one\n", 1}, Case{"plain", 0},
                        Case{"a\rb\nc", 3}, Case{"\n\n", 2}}) {
    EXPECT_EQ(kelvaron::term_paste_lines(c.text), c.lines) << c.text;
  }
  // 524,286 ASCII bytes and a 3-byte character straddle the limit: cut before it.
  std::string text(524286, 'a');
  text += "\xE4\xB8\xAD";
  EXPECT_EQ(kelvaron::term_cut_utf8(text, 524288).size(), 524286u);
  EXPECT_EQ(kelvaron::term_cut_utf8("short", 524288), "short");
}

TEST_F(TerminalWindowTest, ScrollBackKeepsItsTextAndTypingReturns) {
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "line " + std::to_string(i) + "\r\n";
  view().feed(lines);
  const int rows = view().model().rows();
  chord({VK_SHIFT, VK_PRIOR});
  EXPECT_EQ(view().scrollOffset, rows - 1);
  const std::string top = view().model().selection_text(0, -view().scrollOffset, 9, -view().scrollOffset);
  view().feed("more 1\r\nmore 2\r\n");
  EXPECT_EQ(view().scrollOffset, rows + 1) << "the same text stays in view";
  EXPECT_EQ(view().model().selection_text(0, -view().scrollOffset, 9, -view().scrollOffset), top);
  sent.clear();
  chord({'K'});
  EXPECT_EQ(sent, "k");
  EXPECT_EQ(view().scrollOffset, 0);
  view().scrollLines(100000);
  EXPECT_EQ(view().scrollOffset, view().model().history_size());
}

TEST_F(TerminalWindowTest, DragsSelectTheBarScrollsAndTheMenuFollowsTheFont) {
  std::string lines;
  for (int i = 0; i < 80; ++i) lines += "row " + std::to_string(i) + "\r\n";
  view().feed("hello world\r\n" + lines);
  // A drag over cells selects them; a right click then copies.
  kvtest::clear_clipboard();
  view().scrollLines(100000);
  const POINT from = cellCentre(0, 0);
  const POINT to = cellCentre(4, 0);
  kvtest::mouse_to(from.x, from.y);
  kvtest::mouse_button(0, true);
  kvtest::mouse_to(to.x, to.y);
  kvtest::mouse_button(0, false);
  ASSERT_TRUE(kvtest::pump_until([&] { return view().selectionActive && !view().selecting; }));
  kvtest::click(to.x, to.y, 1);
  ASSERT_TRUE(kvtest::pump_until([&] { return !view().selectionActive; }));
  EXPECT_EQ(kvtest::clipboard_text(), L"hello");
  EXPECT_FALSE(view().hasMenu()) << "a right click with a selection copies instead";

  // Dragging above the grid scrolls back on the clock, 40 ms a step at most.
  view().scrollLines(-100000);
  termclock::HeldNow clock;
  kelvaron::set_app_clock_for_tests(&clock);
  ui::MouseEvent e;
  e.x = view().cellLeft(2);
  e.y = view().rowTop(3);
  view().OnMouseDown(e);
  e.y = -view().lineHeight * 2.5f;  // three lines' speed
  view().OnMouseMove(e);
  EXPECT_EQ(view().autoscrollSpeed, -3);
  EXPECT_TRUE(view().IsAnimating());
  view().OnAnimationFrame();
  EXPECT_EQ(view().scrollOffset, 3);
  clock.ms += 39;
  view().OnAnimationFrame();
  EXPECT_EQ(view().scrollOffset, 3);
  clock.ms += 1;
  view().OnAnimationFrame();
  EXPECT_EQ(view().scrollOffset, 6);
  view().OnMouseUp(e);
  EXPECT_FALSE(view().IsAnimating());
  EXPECT_TRUE(view().selectionActive);
  kelvaron::set_app_clock_for_tests(nullptr);

  // A press on the track pages towards it.
  view().scrollLines(-100000);
  const int rows = view().model().rows();
  ui::MouseEvent track;
  track.x = view().Width() - 4;
  track.y = 2;
  view().OnMouseDown(track);
  EXPECT_EQ(view().scrollOffset, rows - 1);
  view().OnMouseUp(track);

  // Dragging the thumb from the bottom to the middle of the track shows the
  // middle of the history.
  view().scrollLines(-100000);
  const int history = view().model().history_size();
  const ui::Rect thumb = view().bar.Thumb(static_cast<float>(history));
  ui::MouseEvent grab;
  grab.x = view().Width() - 4;
  grab.y = (thumb.top + thumb.bottom) / 2;
  view().OnMouseMove(grab);
  EXPECT_TRUE(view().barHovered);
  EXPECT_EQ(view().Cursor(), ui::kCursorArrow);
  view().OnMouseDown(grab);
  EXPECT_TRUE(view().bar.dragging);
  grab.y -= (view().Height() - thumb.Height()) / 2;
  view().OnMouseMove(grab);
  EXPECT_NEAR(view().scrollOffset, history / 2, 2);
  view().OnMouseUp(grab);
  EXPECT_FALSE(view().bar.dragging);

  // The wheel scrolls three lines a notch; with Ctrl it zooms.
  view().scrollLines(-100000);
  view().OnWheel(2, {});
  EXPECT_EQ(view().scrollOffset, 6);
  kvtest::key_down(VK_CONTROL);
  kvtest::pump();
  view().OnWheel(0.5f, {});
  EXPECT_EQ(view().fontSize, kelvaron::kTermFontSize);
  view().OnWheel(0.5f, {});
  EXPECT_EQ(view().fontSize, kelvaron::kTermFontSize + 1);
  kvtest::key_up(VK_CONTROL);
  kvtest::pump();

  // The menu's font entries follow the limits.
  auto enabled = [&](const std::wstring& label) {
    view().showMenu({40, 40}, true);
    EXPECT_TRUE(view().hasMenu());
    bool on = false;
    for (const ui::MenuItem& item : view().openMenu->items) {
      if (item.text == label) on = item.enabled;
    }
    host().CloseAllLayers();
    kvtest::pump();
    return on;
  };
  for (int i = 0; i < 20; ++i) view().zoomFont(1);
  EXPECT_FALSE(enabled(L"放大字号"));
  EXPECT_TRUE(enabled(L"恢复默认字号"));
  view().zoomFont(0);
  EXPECT_FALSE(enabled(L"恢复默认字号"));
  for (int i = 0; i < 20; ++i) view().zoomFont(-1);
  EXPECT_FALSE(enabled(L"缩小字号"));
  EXPECT_FALSE(enabled(L"复制")) << "nothing selected";
  view().zoomFont(0);
}

// The screen's answers to status queries go back to the shell, but a flood
// of queries gets a bounded answer; bad UTF-8 and long titles draw as usual.
TEST_F(TerminalWindowTest, HostileOutputIsBounded) {
  sent.clear();
  view().feed("\x1b[5n");
  EXPECT_EQ(sent, "\x1b[0n");
  std::string flood;
  for (int i = 0; i < 50000; ++i) flood += "\x1b[6n";
  sent.clear();
  view().feed(flood);
  EXPECT_EQ(sent.size(), kelvaron::kTermMaxReplyBytes);
  EXPECT_TRUE(view().model().take_replies().empty()) << "nothing is left to pile up";
  view().feed("\xC0\xAF\xFF\xFE bad bytes \x1b]0;" + std::string(100000, 't') + "\x07");
  window->setRunning();
  window->setShellTitle(view().model().title());
  EXPECT_LE(window->shellTitle.size(), kelvaron::kTerminalTitleUnits + 1);
  InvalidateRect(window->hwnd, nullptr, FALSE);
  UpdateWindow(window->hwnd);
  EXPECT_TRUE(IsWindow(window->hwnd));
}

TEST_F(TerminalWindowTest, ZoomAndGridLimits) {
  for (int i = 0; i < 20; ++i) view().zoomFont(1);
  EXPECT_EQ(view().fontSize, kelvaron::kTermFontMax);
  for (int i = 0; i < 20; ++i) view().zoomFont(-1);
  EXPECT_EQ(view().fontSize, kelvaron::kTermFontMin);
  view().zoomFont(0);
  EXPECT_EQ(view().fontSize, kelvaron::kTermFontSize);

  // The grid keeps 20 x 5 at least and 500 x 200 at most.
  const ui::Rect laidOut = view().bounds;
  for (const ui::Rect& r : {ui::Rect{0, 0, 60, 40}, ui::Rect{0, 0, 20000, 20000}}) {
    resizes.clear();
    view().bounds = r;
    view().Layout(host().layoutContext);
    ASSERT_EQ(resizes.size(), 2u);
  }
  EXPECT_EQ(view().model().cols(), 500);
  EXPECT_EQ(view().model().rows(), 200);
  view().bounds = {0, 0, 60, 40};
  view().Layout(host().layoutContext);
  EXPECT_EQ(view().model().cols(), 20);
  EXPECT_EQ(view().model().rows(), 5);
  EXPECT_EQ(resizes[resizes.size() - 2], 20);
  EXPECT_EQ(resizes.back(), 5);
  view().bounds = laidOut;
  view().MarkLayoutDirty();
}

// Without the monospaced family a layout measures nothing: the cell takes
// 0.55 of the font size and the line 1.2 of it plus the 2-DIP leading.
TEST_F(TerminalWindowTest, MissingFontFallsBackToSizeRatios) {
  kelvaron::set_terminal_font_family_for_tests(L"Kv No Such Mono");
  view().zoomFont(1);
  view().zoomFont(0);
  host().UpdateLayout();
  kelvaron::set_terminal_font_family_for_tests(L"");
  const float cell = view().cellWidth;
  const float line = view().lineHeight;
  view().zoomFont(1);
  view().zoomFont(0);
  host().UpdateLayout();
  EXPECT_GT(view().cellWidth, 1.0f) << "the real family measures";
  if (cell == view().cellWidth) GTEST_SKIP() << "this prefix substitutes a missing family";
  EXPECT_FLOAT_EQ(cell, 0.55f * 14);
  EXPECT_GE(line, 1.2f * 14 + 2);
}

TEST_F(TerminalWindowTest, CompositionShowsAtTheCursorAndCommitsAsCharacters) {
  HIMC context = ImmGetContext(window->hwnd);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(ImmSetCompositionStringW(context, SCS_SETSTR, const_cast<wchar_t*>(L"ni"), 4, nullptr, 0));
  ASSERT_TRUE(kvtest::pump_until([&] { return view().composition == L"ni"; }));
  sent.clear();
  ImmNotifyIME(context, NI_COMPOSITIONSTR, CPS_COMPLETE, 0);
  ImmReleaseContext(window->hwnd, context);
  ASSERT_TRUE(kvtest::pump_until([&] { return view().composition.empty() && sent == "ni"; }, 5000))
      << "sent '" << sent << "'";
}

}  // namespace
