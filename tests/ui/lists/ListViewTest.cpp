// The list view: geometry, keyboard selection, the pointer, the wheel and what
// it paints, on a real window.
#include "support/ControlWindowFixture.h"
#include "ui/scroll/ListView.h"

namespace {

using kvtest::ListsWindow;
using kvtest::Panel;

std::vector<std::wstring> rows(int n) {
  std::vector<std::wstring> out;
  for (int i = 0; i < n; ++i) out.push_back(L"设备 " + std::to_wstring(i));
  return out;
}

struct ListWindow : ListsWindow {
  ui::ListView* list = nullptr;
  ui::ListView* small = nullptr;
  std::vector<int> activated;

  bool Open(std::vector<std::wstring> texts) {
    return ListsWindow::Open([&](Panel& r) {
      auto l = std::make_unique<ui::ListView>();
      l->bounds = {100, 50, 340, 314};  // 8 rows: 8 x 32 + 8
      l->onActivate = [this](int i) { activated.push_back(i); };
      list = r.Add(std::move(l));
      list->SetItems(std::move(texts));
      auto s = std::make_unique<ui::ListView>();
      s->bounds = {400, 50, 640, 90};  // 40 DIPs: one whole row
      small = r.Add(std::move(s));
      small->SetItems(rows(20));
    });
  }
};

class ListViewTest : public ::testing::Test {
 protected:
  kvtest::WheelLines lines_{3};
};

TEST_F(ListViewTest, GeometryRowsAndKeyboardSelection) {
  ListWindow l;
  ASSERT_TRUE(l.Open(rows(20)));
  ui::ListView& v = *l.list;
  EXPECT_EQ(v.Measure(l.host().layoutContext, 500).height, 264.0f);
  EXPECT_FLOAT_EQ(v.bar.contentSize, 640);
  EXPECT_FLOAT_EQ(v.MaxScroll(), 384);
  EXPECT_EQ(v.RowAt({10, 4 + 96}), 3);
  EXPECT_EQ(v.RowAt({10, 3.9f}), -1);
  EXPECT_EQ(v.RowAt({v.Width() - 5, 100}), -1) << "on the bar";
  EXPECT_EQ(v.RowAt({v.Width() - 13, 80}), 2);
  // Enter without a selection goes on to the popup.
  EXPECT_FALSE(v.OnKeyDown({VK_RETURN}));
  EXPECT_TRUE(l.activated.empty());
  // Up with no selection: the last row, scrolled into view; Down: the first.
  EXPECT_TRUE(v.OnKeyDown({VK_UP}));
  EXPECT_EQ(v.selected, 19);
  EXPECT_FLOAT_EQ(v.scroll.to, 384);
  v.selected = -1;
  v.ScrollTo(0, false);
  EXPECT_TRUE(v.OnKeyDown({VK_DOWN}));
  EXPECT_EQ(v.selected, 0);
  v.OnKeyDown({VK_NEXT});
  EXPECT_EQ(v.selected, 7) << "a page is the whole rows shown less one";
  EXPECT_FLOAT_EQ(v.scroll.to, 0);
  v.OnKeyDown({VK_DOWN});
  EXPECT_EQ(v.selected, 8);
  EXPECT_FLOAT_EQ(v.scroll.to, 32) << "one row further scrolls by exactly one row";
  v.OnKeyDown({VK_END});
  EXPECT_EQ(v.selected, 19);
  v.OnKeyDown({VK_HOME});
  EXPECT_EQ(v.selected, 0);
  EXPECT_FLOAT_EQ(v.scroll.to, 0);
  EXPECT_TRUE(v.OnKeyDown({VK_RETURN}));
  EXPECT_EQ(l.activated, std::vector<int>{0});
  EXPECT_FALSE(v.OnKeyDown({'A'}));
  // One whole row in a 40-DIP list: Page Down moves by one.
  l.small->OnKeyDown({VK_DOWN});
  l.small->OnKeyDown({VK_NEXT});
  EXPECT_EQ(l.small->selected, 1);
  // Fewer rows than the selection: cleared.
  v.selected = 15;
  v.SetItems(rows(10));
  EXPECT_EQ(v.selected, -1);
  EXPECT_FLOAT_EQ(v.scroll.to, 0);
  v.SetItems({});
  EXPECT_TRUE(v.OnKeyDown({VK_DOWN}));
  EXPECT_EQ(v.selected, -1) << "an empty list ignores the selection keys";
}

TEST_F(ListViewTest, PointerSelectsClickActivatesWheelAndTrackScroll) {
  ListWindow l;
  ASSERT_TRUE(l.Open(rows(20)));
  ui::ListView& v = *l.list;
  const POINT over = l.Screen(150, 50 + 4 + 2 * 32 + 16);
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(over.x) + L" " + std::to_wstring(over.y)));
  ASSERT_TRUE(kvtest::pump_until([&] { return v.selected == 2; }));
  EXPECT_EQ(v.hoveredRow, 2);
  kvtest::mouse_button(0, true);
  kvtest::mouse_button(0, false);
  ASSERT_TRUE(kvtest::pump_until([&] { return !l.activated.empty(); }));
  EXPECT_EQ(l.activated, std::vector<int>{2});
  // The wheel: three rows per notch; at the top going up it is not taken.
  EXPECT_FALSE(v.OnWheel(1, {10, 10}));
  l.Wheel(150, 150, -1);
  ASSERT_TRUE(kvtest::pump_until([&] { return v.scroll.to > 0; }));
  EXPECT_FLOAT_EQ(v.scroll.to, 96);
  // A track click below the thumb pages by seven rows.
  v.ScrollTo(0, false);
  l.Click(340 - 4, 50 + 240);
  ASSERT_TRUE(kvtest::pump_until([&] { return v.scroll.to > 0; }));
  EXPECT_FLOAT_EQ(v.scroll.to, 224);
  EXPECT_EQ(l.activated.size(), 1u) << "a track click activates nothing";
}

TEST_F(ListViewTest, PaintsTheSelectedRowAndClipsHostileTexts) {
  kvtest::AnimationsOff still;
  std::vector<std::wstring> texts = rows(10000);
  texts[0] = L"";
  texts[1] = std::wstring(10000, L'长');
  texts[2] = L"a\tb\r\nc\x01\x7f";
  texts[3] = std::wstring(L"x") + wchar_t(0xD800) + L"y" + wchar_t(0xDC00);
  ListWindow l;
  ASSERT_TRUE(l.Open(std::move(texts)));
  ui::ListView& v = *l.list;
  v.selected = 5;
  v.Invalidate();
  kvtest::Pixels px = kvtest::snapshot(*l.w);
  ASSERT_FALSE(px.empty());
  const float k = l.scale();
  theme::current();
  // The row area ends at the bar's track (340 - 12); the fill at R - 2.
  auto at = [&](float x, float y) { return px.at(static_cast<int>(x * k), static_cast<int>(y * k)); };
  const float rowMid = 50 + 4 + 5 * 32 + 16;
  EXPECT_LE(kvtest::rgb_distance(at(320, rowMid), kvtest::argb(theme::tones.pressedFill)), 3);
  const uint32_t background = at(320, 50 + 4 + 6 * 32 + 16);
  EXPECT_GT(kvtest::rgb_distance(background, kvtest::argb(theme::tones.pressedFill)), 3);
  // The 10,000-character row stops before R - 12 (it ends in an ellipsis).
  const float row1 = 50 + 4 + 32;
  for (float x = 340 - 12 - 12 + 1; x < 340 - 12; x += 1) {
    for (float y = row1 + 4; y < row1 + 28; y += 2) ASSERT_EQ(at(x, y), background) << x << "," << y;
  }
  // Scrolled to the far end the last row is in view, drawn at the bottom.
  v.ScrollTo(v.MaxScroll(), false);
  v.selected = 9999;
  px = kvtest::snapshot(*l.w);
  EXPECT_LE(kvtest::rgb_distance(at(320, 50 + 264 - 4 - 16), kvtest::argb(theme::tones.pressedFill)), 3);
}

}  // namespace
