// The breadcrumb: folding into "…" by the measured widths, the collapsed
// entry's menu, clicks, keys and the single-segment case.
#include <cmath>

#include "support/ControlWindowFixture.h"
#include "ui/controls/Breadcrumb.h"
#include "ui/layers/Menu.h"

namespace {

using kvtest::ListsWindow;
using kvtest::Panel;

// Exercises a path row that replaces its middle segments with one "…" entry when space runs out,
// by resizing it, clicking it and sending keys. The window helper builds the breadcrumb, records
// the index passed to each navigation and recomputes the expected widths from the host's text
// styles, so the folding limits follow the font. Items are what the row shows, while segments are
// positions in the path, and the two numberings part as soon as something is folded.
const std::vector<std::wstring> kPath = {L"此电脑", L"文档", L"项目", L"2024", L"报告"};

struct CrumbWindow : ListsWindow {
  ui::Breadcrumb* crumb = nullptr;
  std::vector<int> navigated;

  void Build(Panel& r, std::vector<std::wstring> path, float width) {
    auto b = std::make_unique<ui::Breadcrumb>();
    // The row starts at (40, 40) and is 28 DIPs high. Item positions are relative to it, so clicks
    // add 40 to an item's x and use y = 54, the middle.
    b->bounds = {40, 40, 40 + width, 68};
    b->onNavigate = [this](int i) { navigated.push_back(i); };
    crumb = r.Add(std::move(b));
    crumb->SetSegments(std::move(path));
  }
  bool Open(std::vector<std::wstring> path, float width) {
    return ListsWindow::Open([&](Panel& r) { Build(r, std::move(path), width); });
  }
  // A fresh breadcrumb in the same window.
  void Refill(std::vector<std::wstring> path, float width) {
    // Indexes recorded from the previous breadcrumb must not count for the new one.
    navigated.clear();
    ListsWindow::Refill([&](Panel& r) { Build(r, std::move(path), width); });
  }
  float Width(const std::wstring& s) const {
    // The text width is rounded up to a whole DIP, and 12 DIPs of padding are added.
    return std::ceil(w->host->textStyles.Measure(s, ui::TextStyle::Body, 0, false).width) + 12;
  }
  // The width the row needs when segments 1 .. k - 1 are folded.
  float Needed(const std::vector<std::wstring>& path, int k) const {
    // k must be at least 1, since the first segment is added outside the loop and is never folded.
    // With k = 1 nothing is hidden. With k = 3 and five segments the row is 0, "…", 3, 4: four
    // widths and three 16-DIP separators.
    float sum = (k >= 2 ? Width(L"\u2026") + 16 : 0) + Width(path[0]);
    for (size_t i = static_cast<size_t>(k); i < path.size(); ++i) sum += 16 + Width(path[i]);
    return sum;
  }
  // Lists the path index behind each shown item; the "…" entry reports -1.
  std::vector<int> Segments() const {
    std::vector<int> out;
    for (const ui::BreadcrumbItem& it : crumb->items) out.push_back(it.segment);
    return out;
  }
  // Searches from the topmost layer down and skips a menu that is already closing, which can still
  // be in the list. Returns null when none is open.
  ui::Menu* OpenMenu() const {
    for (auto it = w->host->layers.rbegin(); it != w->host->layers.rend(); ++it) {
      if (auto* m = dynamic_cast<ui::Menu*>(it->get()); m && !m->closing) return m;
    }
    return nullptr;
  }
};

TEST(Breadcrumb, FoldsFromTheLeftAsTheRowNarrows) {
  CrumbWindow probe;
  ASSERT_TRUE(probe.Open(kPath, 1000));
  EXPECT_EQ(probe.Segments(), (std::vector<int>{0, 1, 2, 3, 4}));
  // Five segments have four separators of 16 DIPs between them.
  float natural = 4 * 16;
  for (const std::wstring& s : kPath) natural += probe.Width(s);
  EXPECT_FLOAT_EQ(probe.crumb->Measure(probe.host().layoutContext, 2000).width, natural);
  EXPECT_EQ(probe.crumb->Measure(probe.host().layoutContext, 2000).height, 28.0f);
  struct Case {
    float width;
    std::vector<int> segments;
  };
  // Each limit is tried just below its exact fit: one DIP too few hides one more segment. At 60
  // even the shortest form does not fit, yet the first and last segments stay.
  const Case cases[] = {
      {probe.Needed(kPath, 1), {0, 1, 2, 3, 4}},
      {probe.Needed(kPath, 1) - 1, {0, -1, 2, 3, 4}},
      {probe.Needed(kPath, 2) - 1, {0, -1, 3, 4}},
      {probe.Needed(kPath, 3) - 1, {0, -1, 4}},
      {60, {0, -1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    probe.Refill(kPath, c.width);
    EXPECT_EQ(probe.Segments(), c.segments);
  }
  // Two segments that do not fit: nothing folds, the last shrinks, not below "…".
  const std::vector<std::wstring> two = {L"此电脑", L"一个非常长的文件夹名称"};
  // The first width leaves exactly 40 DIPs for the last segment. At 20 the remainder is negative,
  // so the width of "…" is the floor.
  for (float width : {probe.Width(two[0]) + 16 + 40, 20.0f}) {
    CrumbWindow& w = probe;
    w.Refill(two, width);
    ASSERT_EQ(w.Segments(), (std::vector<int>{0, 1}));
    const float left = w.crumb->items[1].x + w.crumb->items[1].width;
    // The tolerance is one device pixel expressed in DIPs, plus a little for float rounding.
    EXPECT_NEAR(w.crumb->items[1].width, std::max(width - w.Width(two[0]) - 16, w.Width(L"\u2026")),
                1 / w.scale() + 1e-3f);
    // In the 20-DIP case the row overflows its bounds, so its right edge proves nothing.
    if (width > 40) {
      EXPECT_NEAR(left, width, 1 / w.scale() + 1e-3f);
    }
  }
}

TEST(Breadcrumb, CollapsedMenuListsTheHiddenSegmentsInPathOrder) {
  CrumbWindow w;
  ASSERT_TRUE(w.Open(kPath, 150));
  ASSERT_EQ(w.Segments(), (std::vector<int>{0, -1, 4}));
  EXPECT_EQ(w.crumb->hiddenSegments, (std::vector<int>{1, 2, 3}));
  const ui::BreadcrumbItem dots = w.crumb->items[1];
  w.Click(40 + dots.x + dots.width / 2, 54);
  ASSERT_TRUE(kvtest::pump_until([&] { return w.OpenMenu() != nullptr; }));
  ui::Menu* menu = w.OpenMenu();
  ASSERT_EQ(menu->items.size(), 3u);
  EXPECT_EQ(menu->items[0].text, L"文档");
  EXPECT_EQ(menu->items[1].text, L"项目");
  EXPECT_EQ(menu->items[2].text, L"2024");
  EXPECT_TRUE(w.navigated.empty());
  // Row 2 of the menu stands for hiddenSegments[2], so the callback must receive path index 3, not
  // the row number.
  menu->Activate(2);
  ASSERT_TRUE(kvtest::pump_until([&] { return !w.navigated.empty(); }));
  EXPECT_EQ(w.navigated, std::vector<int>{3});
  // The first segment navigates; the current (last) one does nothing and
  // leaves the keyboard item alone.
  const ui::BreadcrumbItem first = w.crumb->items[0];
  w.Click(40 + first.x + 10, 54);
  ASSERT_TRUE(kvtest::pump_until([&] { return w.navigated.size() == 2; }));
  EXPECT_EQ(w.navigated.back(), 0);
  EXPECT_EQ(w.crumb->focusItem, 0);
  const ui::BreadcrumbItem last = w.crumb->items[2];
  w.Click(40 + last.x + 10, 54);
  EXPECT_EQ(w.navigated.size(), 2u);
  EXPECT_EQ(w.crumb->focusItem, 0);
  EXPECT_EQ(w.crumb->Cursor(), ui::kCursorArrow);
}

TEST(Breadcrumb, KeysWalkTheClickableItems) {
  CrumbWindow w;
  ASSERT_TRUE(w.Open(kPath, 1000));
  ui::Breadcrumb& b = *w.crumb;
  w.host().SetFocus(&b, ui::FocusByKeyboard);
  EXPECT_EQ(b.focusItem, 3) << "tabbing in puts the ring on the last clickable item";
  kvtest::tap(VK_RIGHT);
  EXPECT_EQ(b.focusItem, 3) << "the last segment is not clickable";
  kvtest::tap(VK_HOME);
  EXPECT_EQ(b.focusItem, 0);
  kvtest::tap(VK_LEFT);
  EXPECT_EQ(b.focusItem, 0);
  kvtest::tap(VK_RIGHT);
  kvtest::tap(VK_RETURN);
  EXPECT_EQ(w.navigated, std::vector<int>{1});
  kvtest::tap(VK_END);
  EXPECT_EQ(b.focusItem, 3);
  // A key the row does not use is reported as unhandled.
  EXPECT_FALSE(b.OnKeyDown({'A'}));
  // Keyboard on the collapsed entry opens its menu with the first row lit.
  w.crumb->bounds.right = 40 + 150;
  w.host().layoutDirty = true;
  w.host().UpdateLayout();
  b.focusItem = 1;
  kvtest::tap(VK_SPACE);
  ASSERT_NE(w.OpenMenu(), nullptr);
  EXPECT_EQ(w.OpenMenu()->highlighted, 0);
}

TEST(Breadcrumb, OneSegmentIsNotFocusableNorClickable) {
  CrumbWindow w;
  ASSERT_TRUE(w.Open({L"此电脑"}, 300));
  EXPECT_FALSE(w.crumb->IsFocusable());
  ASSERT_EQ(w.crumb->items.size(), 1u);
  EXPECT_FALSE(w.crumb->Clickable(0));
  // Item 0 exists but is not clickable, while 5 and -1 lie outside the one-item list; all three
  // calls must be ignored.
  w.crumb->Activate(0, false);
  w.crumb->Activate(5, true);
  w.crumb->Activate(-1, true);
  EXPECT_TRUE(w.navigated.empty());
  // Hover is set by hand to show that the cursor depends on whether the item can be clicked, not
  // on hover alone.
  w.crumb->hoverItem = 0;
  EXPECT_EQ(w.crumb->Cursor(), ui::kCursorArrow);
  // Hostile segments measure and lay out.
  w.crumb->SetSegments({L"", std::wstring(10000, L'目'), std::wstring(L"a\x01\t") + wchar_t(0xDC00), L"报告"});
  w.host().UpdateLayout();
  // Hiding the 10000-character segment already makes the row fit, so folding stops there. The
  // empty first segment still keeps its item.
  EXPECT_EQ(w.Segments(), (std::vector<int>{0, -1, 2, 3}));
  EXPECT_TRUE(w.crumb->IsFocusable());
  (void)kvtest::snapshot(*w.w);
}

}  // namespace
