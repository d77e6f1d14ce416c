// The multi-line editor in a real window: auto-grow and scrolling, line
// moves over soft wraps, the counter, CR LF on the clipboard, the wheel and
// the scroll bar track, selection rectangles.
#include <imm.h>

#include "EditorFixture.h"
#include "ui/edit/TextArea.h"

namespace {

using edtest::EditorWindow;
using kvtest::pump_until;

struct AreaWindow : EditorWindow {
  ui::TextArea* area = nullptr;
  kvtest::ProbeWidget* root = nullptr;
  bool Open(const std::function<void(ui::TextArea&)>& setup, float width = 300, float height = 0) {
    return EditorWindow::Open([&](ui::Widget& r) {
      root = static_cast<kvtest::ProbeWidget*>(&r);
      area = r.Add(std::make_unique<ui::TextArea>(L"说点什么", L""));
      setup(*area);
      const ui::LayoutContext ctx{nullptr, 1};
      area->bounds = {40, 40, 40 + width, 40 + (height > 0 ? height : area->Measure(ctx, width).height)};
    });
  }
  float Lh() const { return host().textStyles.LineHeight(ui::TextStyle::Body); }
  // Lays the area out at its measured height, as a column owner would.
  void Relayout() {
    const ui::Size s = area->Measure(host().layoutContext, area->Width());
    area->bounds.bottom = area->bounds.top + s.height;
    area->Layout(host().layoutContext);
  }
};

class TextAreaTest : public ::testing::Test {
 protected:
  edtest::ClipboardGuard clipboard_;
};

TEST_F(TextAreaTest, GrowsARowPerLineToItsMaximumThenScrolls) {
  AreaWindow a;
  ASSERT_TRUE(a.Open([](ui::TextArea& t) {
    t.minRows = 1;
    t.maxRows = 5;
  }));
  ASSERT_TRUE(a.Focus(a.area));
  const float lh = a.Lh();
  a.Relayout();
  EXPECT_EQ(a.area->Height(), std::ceil(lh) + 16);
  for (int line = 2; line <= 7; ++line) {
    SCOPED_TRACE(line);
    const size_t before = a.area->text.size();
    kvtest::tap(VK_RETURN);
    ASSERT_TRUE(pump_until([&] { return a.area->text.size() == before + 1; }));
    a.Relayout();
    const int rows = std::min(line, 5);
    EXPECT_EQ(a.area->Height(), std::ceil(rows * lh) + 16);
    // The caret sits on the empty last line, in view.
    const ui::CaretPlace c = a.area->CaretPosition(a.area->caret, false);
    EXPECT_NEAR(c.y, (line - 1) * lh, 0.5f);
    EXPECT_NEAR(a.area->scroll.Value(), std::max(0.0f, a.area->contentHeight - a.area->ViewHeight()), 1.0f);
  }
  EXPECT_GT(a.area->scroll.Value(), 0);
  // A fresh editor without auto-grow measures its minimum whatever its text.
  ui::TextArea fixed(L"", L"1\n2\n3\n4\n5\n6\n7");
  EXPECT_EQ(fixed.Measure(a.host().layoutContext, 300).height, std::ceil(4 * lh) + 16);
}

TEST_F(TextAreaTest, CounterCountsUnitsButNotTheComposition) {
  AreaWindow a;
  ASSERT_TRUE(a.Open([](ui::TextArea& t) {
    t.showCounter = true;
    t.maxLength = 1000;
  }));
  ASSERT_TRUE(a.Focus(a.area));
  edtest::type_units(L"远程控制 abc 😀!");  // 12 units, one pair
  ASSERT_TRUE(pump_until([&] { return a.area->text.size() == 12; })) << a.area->text.size();
  EXPECT_EQ(a.area->CounterText(), L"12 / 1000");
  HIMC context = ImmGetContext(a.w->hwnd);
  ASSERT_TRUE(context);
  ASSERT_TRUE(ImmSetCompositionStringW(context, SCS_SETSTR, const_cast<wchar_t*>(L"你好"), 4, nullptr, 0));
  ASSERT_TRUE(pump_until([&] { return a.area->composition == L"你好"; }));
  EXPECT_EQ(a.area->shownText, L"远程控制 abc 😀!你好");
  EXPECT_EQ(a.area->CounterText(), L"12 / 1000");
  ImmNotifyIME(context, NI_COMPOSITIONSTR, CPS_CANCEL, 0);
  ImmReleaseContext(a.w->hwnd, context);
  ASSERT_TRUE(pump_until([&] { return !a.area->composing; }));
  EXPECT_EQ(a.area->text.size(), 12u);
  a.area->maxLength = 0;
  EXPECT_EQ(a.area->CounterText(), L"12");
}

TEST_F(TextAreaTest, PasteKeepsLineBreaksAndCopyWritesCrLf) {
  AreaWindow a;
  ASSERT_TRUE(a.Open([](ui::TextArea& t) { t.charFilter = [](wchar_t c) { return c != L'x'; }; }));
  ASSERT_TRUE(a.Focus(a.area));
  ASSERT_TRUE(edtest::put_clipboard_text(L"a\r\nb\rcx\td"));
  edtest::chord({VK_CONTROL}, 'V');
  ASSERT_TRUE(pump_until([&] { return !a.area->text.empty(); }));
  EXPECT_EQ(a.area->text, L"a\nb\nc    d");  // the filter never sees the line feeds
  edtest::chord({VK_CONTROL}, 'A');
  edtest::chord({VK_CONTROL}, 'C');
  EXPECT_TRUE(pump_until([&] { return edtest::clipboard_text() == L"a\r\nb\r\nc    d"; }))
      << testing::PrintToString(edtest::clipboard_text());
}

TEST_F(TextAreaTest, LineMovesOverSoftWrapsKeepTheColumn) {
  AreaWindow a;
  ASSERT_TRUE(a.Open([](ui::TextArea& t) { t.minRows = 10; }, 160));
  ASSERT_TRUE(a.Focus(a.area));
  // Words that wrap in a 136-DIP line, then a hard break and a short line.
  a.area->SetText(L"alpha beta gamma delta epsilon zeta eta theta\nshort");
  a.Relayout();
  ASSERT_GE(a.area->lineMetrics.size(), 3u);
  ASSERT_EQ(a.area->lineMetrics[0].newlineLength, 0u);  // a soft wrap
  // End on the first (wrapped) line stays on it, at its right end.
  kvtest::tap(VK_END);
  const size_t wrapEnd = a.area->lineStarts[1];
  ASSERT_TRUE(pump_until([&] { return a.area->caret == wrapEnd; })) << a.area->caret;
  EXPECT_TRUE(a.area->caretAffinity);
  const ui::CaretPlace end = a.area->CaretPosition(a.area->caret, true);
  EXPECT_EQ(end.y, 0);
  EXPECT_GT(end.x, 60);
  // Up from the first line goes to 0, Down from the last to the end.
  kvtest::tap(VK_UP);
  EXPECT_TRUE(pump_until([&] { return a.area->caret == 0; }));
  kvtest::tap(VK_RIGHT);
  kvtest::tap(VK_RIGHT);
  ASSERT_TRUE(pump_until([&] { return a.area->caret == 2; }));
  const float x2 = a.area->CaretPosition(2, false).x;
  kvtest::tap(VK_DOWN);
  ASSERT_TRUE(pump_until([&] { return a.area->LineAt(a.area->caret, a.area->caretAffinity) == 1; }));
  EXPECT_NEAR(a.area->CaretPosition(a.area->caret, a.area->caretAffinity).x, x2, 8.0f);
  while (a.area->LineAt(a.area->caret, a.area->caretAffinity) + 1 < a.area->lineMetrics.size()) {
    const size_t before = a.area->caret;
    kvtest::tap(VK_DOWN);
    ASSERT_TRUE(pump_until([&] { return a.area->caret != before; }));
  }
  kvtest::tap(VK_DOWN);
  EXPECT_TRUE(pump_until([&] { return a.area->caret == a.area->text.size(); }));
  // Home goes to the start of the visual line; Ctrl+Home to the text's start.
  kvtest::tap(VK_HOME);
  EXPECT_TRUE(pump_until([&] { return a.area->caret == a.area->lineStarts.back(); }));
  edtest::chord({VK_CONTROL}, VK_HOME);
  EXPECT_TRUE(pump_until([&] { return a.area->caret == 0; }));
}

TEST_F(TextAreaTest, PagesWheelAndTrack) {
  AreaWindow a;
  ASSERT_TRUE(a.Open([](ui::TextArea& t) { t.minRows = 10; }));
  std::wstring lines;
  for (int i = 0; i < 60; ++i) lines += L"第" + std::to_wstring(i) + L"行\n";
  lines += L"end";
  ASSERT_TRUE(a.Focus(a.area));
  a.area->SetText(lines);
  a.Relayout();
  kvtest::AnimationsOff still;
  ui::animationsOff = true;
  // Page Down in a view of 10 rows moves 9 lines.
  kvtest::tap(VK_NEXT);
  EXPECT_TRUE(pump_until([&] { return a.area->LineAt(a.area->caret, false) == 9; }))
      << a.area->LineAt(a.area->caret, false);
  // A wheel notch up at the top scrolls nothing and is not taken.
  a.area->ScrollTo(0, false);
  EXPECT_FALSE(a.area->OnWheel(1, {}));
  EXPECT_TRUE(a.area->OnWheel(-1, {}));
  EXPECT_GT(a.area->scroll.to, 0);
  a.area->ScrollTo(0, false);
  // A press on the track below the thumb pages down by 90 % of the view.
  const ui::Rect thumb = a.area->scrollBar.Thumb(0);
  ui::MouseEvent e;
  e.x = a.area->scrollBar.track.left + 6;
  e.y = thumb.bottom + 20;
  a.area->OnMouseDown(e);
  const float page = 0.9f * a.area->ViewHeight();
  const float s = a.w->scale;
  EXPECT_NEAR(a.area->scroll.to, std::round(page * s) / s, 0.01f);
  ui::animationsOff = false;
  // One row: Page Down moves one line.
  ui::TextArea* one = a.area;
  one->bounds.bottom = one->bounds.top + std::ceil(a.Lh()) + 16;
  one->Layout(a.host().layoutContext);
  one->caret = one->anchor = 0;
  one->Refresh();
  kvtest::tap(VK_NEXT);
  EXPECT_TRUE(pump_until([&] { return one->LineAt(one->caret, false) == 1; }));
}

TEST_F(TextAreaTest, SelectionCoversEachLineAndEmptyLinesShow) {
  AreaWindow a;
  ASSERT_TRUE(a.Open([](ui::TextArea& t) { t.minRows = 6; }));
  a.area->SetText(L"ab中\n\nxyz");
  a.Relayout();
  ASSERT_TRUE(a.Focus(a.area));
  ui::TextGeometry g;
  g.Reset(a.area->textLayout.Get());
  const ui::TextStyles& st = a.host().textStyles;
  const float lh = a.Lh();
  const std::vector<ui::Rect> rects = g.RangeRects(1, 6);  // "b中\n\nxy"
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_NEAR(rects[0].left, st.Measure(L"a", ui::TextStyle::Body, 0, false).width, 0.01f);
  EXPECT_NEAR(rects[0].right, st.Measure(L"ab中", ui::TextStyle::Body, 0, false).width, 0.01f);
  EXPECT_NEAR(rects[1].top, a.area->lineTops[1], 0.01f);
  EXPECT_EQ(rects[1].left, 0);
  EXPECT_NEAR(rects[2].right, st.Measure(L"xy", ui::TextStyle::Body, 0, false).width, 0.01f);
  EXPECT_NEAR(rects[2].bottom, a.area->lineTops[2] + a.area->lineMetrics[2].height, 0.01f);
  (void)lh;
  // A click right of a line's end lands in front of its line break; a click
  // on the right half of "中" after it.
  const float zhong = st.Measure(L"ab中", ui::TextStyle::Body, 0, false).width;
  const float ab = st.Measure(L"ab", ui::TextStyle::Body, 0, false).width;
  EXPECT_EQ(a.area->PositionAt(zhong + 40, 2).first, 3u);
  EXPECT_EQ(a.area->PositionAt(ab + (zhong - ab) * 0.8f, 2).first, 3u);
  EXPECT_EQ(a.area->PositionAt(ab + (zhong - ab) * 0.2f, 2).first, 2u);
  // Double click selects a word, never across a line break.
  const POINT p = a.Screen(a.area->bounds.left + 12 + 2, a.area->bounds.top + 8 + a.area->lineTops[2] + 4);
  kvtest::double_click(p.x, p.y);
  EXPECT_TRUE(pump_until([&] { return a.area->SelectionStart() == 5 && a.area->SelectionEnd() == 8; }))
      << a.area->SelectionStart() << ".." << a.area->SelectionEnd();
}

}  // namespace
