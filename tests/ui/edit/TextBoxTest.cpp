// The single-line editor in a real window: keys and characters by
// SendInput, real input-method compositions, the clipboard, the painted
// caret and the IME's position query. Runs under the "clipboard" and
// "desktop_input" locks, in the 96 and the 144 DPI prefix.
#include <imm.h>

#include "EditorFixture.h"
#include "ui/draw/Animation.h"
#include "ui/layers/Menu.h"

namespace {

using edtest::EditorWindow;
using kvtest::pump_until;

struct BoxWindow : EditorWindow {
  ui::TextBox* box = nullptr;
  ui::TextBox* other = nullptr;
  bool Open(const std::wstring& initial, float width = 300) {
    return EditorWindow::Open([&](ui::Widget& root) {
      box = root.Add(std::make_unique<ui::TextBox>(L"请输入设备代码", initial));
      box->bounds = {40, 40, 40 + width, 74};
      other = root.Add(std::make_unique<ui::TextBox>(L"", L""));
      other->bounds = {40, 100, 340, 134};
    });
  }
};

class TextBoxTest : public ::testing::Test {
 protected:
  void TearDown() override { ui::clearTestClock(); }
  edtest::ClipboardGuard clipboard_;
};

TEST_F(TextBoxTest, CompositionOverASelection) {
  BoxWindow b;
  ASSERT_TRUE(b.Open(L"hello"));
  edtest::BlinkGuard blink(INFINITE);  // the caret stays put between snapshots
  ASSERT_TRUE(b.Focus(b.box));
  int changes = 0;
  std::wstring last;
  b.box->onChange = [&](const std::wstring& t) {
    ++changes;
    last = t;
  };
  b.box->anchor = 1;
  b.box->caret = 4;
  b.box->Refresh();
  HIMC context = ImmGetContext(b.w->hwnd);
  ASSERT_TRUE(context);
  ASSERT_TRUE(ImmSetCompositionStringW(context, SCS_SETSTR, const_cast<wchar_t*>(L"ni"), 4, nullptr, 0));
  ASSERT_TRUE(pump_until([&] { return b.box->composition == L"ni"; }));
  // The selection went as one edit with one notification.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(last, L"ho");
  EXPECT_EQ(b.box->text, L"ho");
  EXPECT_TRUE(b.box->composing);
  EXPECT_EQ(b.box->ShownText(), L"hnio");
  EXPECT_EQ(b.box->ShownCaret(), 3u);  // no cursor position from the IME: the end
  // Keys and characters do nothing while composing.
  kvtest::tap(VK_BACK);
  kvtest::tap(VK_LEFT);
  EXPECT_EQ(b.box->ShownText(), L"hnio");
  EXPECT_EQ(b.box->caret, 1u);
  b.Paint();
  const kvtest::Pixels composing = kvtest::snapshot(*b.w);
  ASSERT_FALSE(composing.empty());

  ImmNotifyIME(context, NI_COMPOSITIONSTR, CPS_COMPLETE, 0);
  ASSERT_TRUE(pump_until([&] { return !b.box->composing; }));
  ImmReleaseContext(b.w->hwnd, context);
  EXPECT_EQ(b.box->text, L"hnio");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(b.box->caret, 3u);
  b.Paint();
  const kvtest::Pixels done = kvtest::snapshot(*b.w);
  ASSERT_FALSE(done.empty());

  // Same text, same caret: the only change is the underline, under "ni".
  const float scale = b.w->scale;
  const float origin = b.box->bounds.left + 12;
  const int x0 = static_cast<int>(std::floor((origin + b.box->CaretX(1)) * scale)) - 1;
  const int x1 = static_cast<int>(std::ceil((origin + b.box->CaretX(3)) * scale)) + 1;
  ASSERT_EQ(composing.width, done.width);
  int changedLeft = INT_MAX, changedRight = -1, widestRow = 0;
  for (UINT y = 0; y < done.height; ++y) {
    int row = 0;
    for (UINT x = 0; x < done.width; ++x) {
      if (composing.at(x, y) == done.at(x, y)) continue;
      changedLeft = std::min<int>(changedLeft, x);
      changedRight = std::max<int>(changedRight, x);
      ++row;
    }
    widestRow = std::max(widestRow, row);
  }
  ASSERT_GE(changedRight, 0) << "no underline drawn";
  EXPECT_GE(changedLeft, x0);
  EXPECT_LE(changedRight, x1);
  EXPECT_GE(widestRow, (x1 - x0) * 2 / 3) << "the underline is a line across the composition";

  b.box->Undo();
  EXPECT_EQ(b.box->text, L"ho");
  b.box->Undo();
  EXPECT_EQ(b.box->text, L"hello");
}

TEST_F(TextBoxTest, PasswordBoxMasksRefusesCopyingAndTakesNoInputMethod) {
  BoxWindow b;
  ASSERT_TRUE(b.Open(L""));
  b.box->password = true;
  b.box->SetText(L"ab\U0001F600c");  // five units, one pair
  ASSERT_TRUE(b.Focus(b.box));
  EXPECT_EQ(ImmGetContext(b.w->hwnd), nullptr);
  const ui::TextStyles& st = b.host().textStyles;
  EXPECT_FLOAT_EQ(b.box->textWidth, st.Measure(std::wstring(5, ui::kPasswordMask), ui::TextStyle::Body, 0, false).width);

  // Five separate marks on the screen (no caret bar among them).
  edtest::BlinkGuard blink(INFINITE);
  b.box->caretVisible = false;
  b.Paint();
  const kvtest::Pixels px = kvtest::snapshot(*b.w);
  const float s = b.w->scale;
  const float mid = b.box->bounds.top + b.box->TextTop() + st.LineHeight(ui::TextStyle::Body) * 0.5f;
  const uint32_t fill = px.at(static_cast<int>((b.box->bounds.right - 4) * s), static_cast<int>(mid * s));
  int runs = 0;
  bool inRun = false;
  for (int x = static_cast<int>((b.box->bounds.left + 12) * s); x < static_cast<int>((b.box->bounds.right - 12) * s);
       ++x) {
    const bool ink = kvtest::rgb_distance(px.at(x, static_cast<int>(mid * s)), fill) > 60;
    if (ink && !inRun) ++runs;
    inRun = ink;
  }
  EXPECT_EQ(runs, 5);

  ASSERT_TRUE(edtest::put_clipboard_text(L"before"));
  b.box->SelectAll();
  edtest::chord({VK_CONTROL}, 'C');
  EXPECT_EQ(edtest::clipboard_text(), L"before");
  edtest::chord({VK_CONTROL}, 'X');
  EXPECT_TRUE(pump_until([&] { return b.box->text.empty(); }));
  EXPECT_EQ(edtest::clipboard_text(), L"before");
  // Focus to a plain box brings the input method back.
  ASSERT_TRUE(b.Focus(b.other));
  HIMC context = ImmGetContext(b.w->hwnd);
  EXPECT_NE(context, nullptr);
  if (context) ImmReleaseContext(b.w->hwnd, context);
}

TEST_F(TextBoxTest, CaretClickAndImePositionFollowTheText) {
  BoxWindow b;
  ASSERT_TRUE(b.Open(L"ab中文"));
  edtest::BlinkGuard blink(INFINITE);
  ASSERT_TRUE(b.Focus(b.box));
  b.box->MoveCaret(2, false);
  const ui::TextStyles& st = b.host().textStyles;
  const float lh = st.LineHeight(ui::TextStyle::Body);
  const float ab = st.Measure(L"ab", ui::TextStyle::Body, 0, false).width;
  const float abZhong = st.Measure(L"ab中", ui::TextStyle::Body, 0, false).width;
  const float s = b.w->scale;
  b.Paint();
  const kvtest::Pixels px = kvtest::snapshot(*b.w);
  const float top = b.box->bounds.top + b.box->TextTop();
  EXPECT_EQ(edtest::caret_column(px, s, b.box->bounds.left + 1, b.box->bounds.right, top, lh),
            edtest::round_half_away((b.box->bounds.left + 12 + ab) * s));

  // The IME asks where the caret is: screen pixels of its top-left.
  IMECHARPOSITION q{};
  q.dwSize = sizeof(q);
  EXPECT_EQ(SendMessageW(b.w->hwnd, WM_IME_REQUEST, IMR_QUERYCHARPOSITION, reinterpret_cast<LPARAM>(&q)), 1);
  const POINT expect = b.Screen(b.box->bounds.left + 12 + ab, top);
  EXPECT_EQ(q.pt.x, expect.x);
  EXPECT_EQ(q.pt.y, expect.y);
  EXPECT_EQ(q.cLineHeight, static_cast<UINT>(edtest::round_half_away(lh * s)));
  // An offset past the text answers for its end.
  q.dwCharPos = 1000;
  EXPECT_EQ(SendMessageW(b.w->hwnd, WM_IME_REQUEST, IMR_QUERYCHARPOSITION, reinterpret_cast<LPARAM>(&q)), 1);
  EXPECT_EQ(q.pt.x, b.Screen(b.box->bounds.left + 12 + b.box->textWidth, top).x);

  // A real click on the right half of "中" puts the caret after it.
  const POINT c = b.Screen(b.box->bounds.left + 12 + ab + (abZhong - ab) * 0.75f, top + lh * 0.5f);
  kvtest::click(c.x, c.y);
  EXPECT_TRUE(pump_until([&] { return b.box->caret == 3; })) << b.box->caret;
}

TEST_F(TextBoxTest, TypingPastTheRightEdgeKeepsTheCaretInside) {
  BoxWindow b;
  ASSERT_TRUE(b.Open(L"", 120));
  ASSERT_TRUE(b.Focus(b.box));
  ui::setTestClock(5000000);  // however slow the machine, the typing stays one undo step
  const std::wstring typed = L"远程控制 Kelvaron 设备代码 123";
  edtest::type_units(typed);
  ASSERT_TRUE(pump_until([&] { return b.box->text == typed; })) << testing::PrintToString(b.box->text);
  const float a = b.box->Width() - 24;
  const float s = b.w->scale;
  EXPECT_GT(b.box->scrollX, 0);
  EXPECT_NEAR(b.box->CaretX(b.box->caret) - b.box->scrollX, a - 1, 0.5f / s + 0.01f);
  kvtest::tap(VK_HOME);
  EXPECT_TRUE(pump_until([&] { return b.box->scrollX == 0 && b.box->caret == 0; }));
  // Typed characters are one undo step; Ctrl+Alt+V is not a paste, Ctrl+Shift+Z redoes.
  edtest::put_clipboard_text(L"PASTE");
  edtest::chord({VK_CONTROL, VK_MENU}, 'V');
  EXPECT_EQ(b.box->text, typed);
  edtest::chord({VK_CONTROL}, 'Z');
  EXPECT_TRUE(pump_until([&] { return b.box->text.empty(); }));
  edtest::chord({VK_CONTROL, VK_SHIFT}, 'Z');
  EXPECT_TRUE(pump_until([&] { return b.box->text == typed; }));
  // A short text never scrolls, wherever the caret is.
  b.other->SetText(L"short");
  b.other->MoveCaret(5, false);
  EXPECT_EQ(b.other->scrollX, 0);
}

TEST_F(TextBoxTest, PastedTextIsCleanedAndBounded) {
  BoxWindow b;
  ASSERT_TRUE(b.Open(L""));
  ASSERT_TRUE(b.Focus(b.box));
  struct Case {
    const char* name;
    std::vector<wchar_t> units;
    size_t bytes;  // 0: the units' size
    std::wstring expect;
  };
  const std::vector<wchar_t> noZero = {L'a', L'\r', L'\n', L'b', L'\t', L'c'};
  const std::vector<Case> cases = {
      {"no terminator", noZero, 0, L"a b c"},
      {"odd size", {L'x', L'y', L'z'}, 5, L"xy"},
      {"zero inside", {L'p', 0, L'q', 0}, 0, L"p"},
      {"controls", {L'\x1B', L'k', L'\x7F', L'\x01', 0}, 0, L"k"},
      {"lone surrogates", {0xDC00, L'm', 0xD800, 0}, 0, L"m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.box->SetText(L"");
    ASSERT_TRUE(edtest::put_clipboard_bytes(c.units.data(), c.bytes ? c.bytes : c.units.size() * sizeof(wchar_t)));
    b.box->Paste();
    if (c.units.back() != 0 && c.bytes == 0) {
      // Wine writes a terminator over the last unit of such a block; Windows
      // hands the block over as it is. Either way nothing past it is read.
      EXPECT_TRUE(b.box->text == c.expect || b.box->text == c.expect.substr(0, c.expect.size() - 1))
          << testing::PrintToString(b.box->text);
    } else {
      EXPECT_EQ(b.box->text, c.expect);
    }
  }
  // 16 MiB without a terminator: cut at the limit, never inside a pair.
  std::wstring huge(8u << 20, L'w');
  huge[ui::kMaxPasteUnits - 1] = 0xD83D;
  huge[ui::kMaxPasteUnits] = 0xDE00;
  ASSERT_TRUE(edtest::put_clipboard_bytes(huge.data(), huge.size() * sizeof(wchar_t)));
  b.box->SetText(L"");
  b.box->Paste();
  EXPECT_EQ(b.box->text.size(), ui::kMaxPasteUnits - 1);
  EXPECT_EQ(b.box->text.back(), L'w');
  // Line breaks become spaces in a single line.
  edtest::put_clipboard_text(L"a\r\nb\rc\td");
  b.box->SetText(L"");
  b.box->Paste();
  EXPECT_EQ(b.box->text, L"a b c d");
}

TEST_F(TextBoxTest, EditMenuRowsAndThePasteRow) {
  BoxWindow b;
  ASSERT_TRUE(b.Open(L"远程控制"));
  ASSERT_TRUE(b.Focus(b.box));
  edtest::empty_clipboard();
  const POINT p = b.Screen(b.box->bounds.left + 20, b.box->bounds.top + 17);
  kvtest::click(p.x, p.y, 1);
  ASSERT_TRUE(pump_until([&] { return b.host().TopPopup() != nullptr; }));
  auto* menu = dynamic_cast<ui::Menu*>(b.host().TopPopup());
  ASSERT_NE(menu, nullptr);
  std::vector<std::wstring> rows;
  for (const ui::MenuItem& m : menu->items) rows.push_back(m.separator ? L"-" : m.text + L" " + m.shortcut);
  const std::vector<std::wstring> expected = {L"撤销 Ctrl+Z", L"重做 Ctrl+Y", L"-",          L"剪切 Ctrl+X", L"复制 Ctrl+C",
                                              L"粘贴 Ctrl+V", L"删除 Del",    L"-",          L"全选 Ctrl+A"};
  EXPECT_EQ(rows, expected);
  EXPECT_FALSE(menu->items[5].enabled);  // nothing to paste
  EXPECT_FALSE(menu->items[3].enabled);  // nothing selected
  EXPECT_TRUE(menu->items[8].enabled);
  // Choosing "全选" selects everything; "删除" then deletes it.
  menu->Activate(8);
  EXPECT_EQ(b.box->SelectionEnd() - b.box->SelectionStart(), 4u);
  edtest::put_clipboard_text(L"x");
  ui::ContextMenuEvent e;
  e.fromKeyboard = true;
  ASSERT_TRUE(b.box->OnContextMenu(e));
  auto* second = dynamic_cast<ui::Menu*>(b.host().TopPopup());
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->items[5].enabled);
  second->Activate(6);
  EXPECT_EQ(b.box->text, L"");
}

TEST_F(TextBoxTest, CaretBlinksThenStopsAfterFifteenSecondsShown) {
  BoxWindow b;
  ASSERT_TRUE(b.Open(L"abc"));
  double now = 1000000;
  ui::setTestClock(now);
  ASSERT_TRUE(b.Focus(b.box));
  EXPECT_TRUE(b.box->systemCaret);
  b.box->InsertText(L"d", ui::EditTyping);
  auto due = [&] {
    for (const ui::DueTimer& t : b.host().dueTimers) {
      if (t.widget == b.box) return true;
    }
    return false;
  };
  EXPECT_TRUE(due());
  now += 600;
  ui::setTestClock(now);
  b.box->OnTimer();
  EXPECT_FALSE(b.box->caretVisible);
  now += 15000;
  ui::setTestClock(now);
  b.host().dueTimers.clear();
  b.box->OnTimer();
  EXPECT_TRUE(b.box->caretVisible);
  EXPECT_FALSE(due());
  {
    // Blinking switched off: visible, no timer asked.
    edtest::BlinkGuard off(INFINITE);
    b.box->InsertText(L"e", ui::EditTyping);
    EXPECT_TRUE(b.box->caretVisible);
    EXPECT_FALSE(due());
  }
  // Focus leaves: the hidden system caret goes.
  ASSERT_TRUE(b.Focus(b.other));
  EXPECT_FALSE(b.box->systemCaret);
  EXPECT_TRUE(b.other->systemCaret);
}

}  // namespace
