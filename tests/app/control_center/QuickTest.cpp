// The quick menu: its size, scrolling to the checked row, keys that wrap and
// skip disabled rows, clicks, and that a choice hides it before the owner
// hears of it.
#include <gtest/gtest.h>

#include "app/session/QuickPanel.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"

using namespace kelvaron;

namespace {

std::vector<QuickItem> rows(int count) {
  std::vector<QuickItem> out;
  for (int i = 0; i < count; ++i) out.push_back({100 + i, L"第 " + std::to_wstring(i) + L" 项"});
  return out;
}

struct Owner {
  Owner() {
    kvtest::use_ui_dispatcher();
    ok = window.Open();
  }
  kvtest::TestWindow window;
  QuickPanel panel;
  bool ok = false;
  // Clicks the row's middle for real.
  void clickRow(int index) {
    panel.host->UpdateLayout();
    QuickBody& b = *panel.body;
    const float s = panel.host->scale;
    POINT p{static_cast<LONG>(b.Width() / 2 * s),
            static_cast<LONG>((b.top() + (static_cast<float>(index) + 0.5f) * kQuickRowHeight - b.scroll) * s)};
    ClientToScreen(panel.hwnd, &p);
    kvtest::click(p.x, p.y);
  }
};

TEST(QuickMenu, ThirteenRowsScrollAndTheCheckedRowOpensInSight) {
  Owner o;
  ASSERT_TRUE(o.ok);
  RECT anchor{100, 100, 140, 120};
  o.panel.showMenu(o.window.hwnd, anchor, 1, L"", rows(13), nullptr);
  QuickBody& b = *o.panel.body;
  o.panel.host->UpdateLayout();
  EXPECT_FLOAT_EQ(b.Height(), 12 * 32 + 12);
  EXPECT_GT(b.maxScroll(), 0);
  EXPECT_TRUE(b.OnWheel(-1, {10, 10}));
  EXPECT_FLOAT_EQ(b.scroll, std::min(96.0f, b.maxScroll()));
  o.panel.showMenu(o.window.hwnd, anchor, 1, L"显示器", rows(13), nullptr);
  o.panel.host->UpdateLayout();
  EXPECT_FLOAT_EQ(b.Height(), 12 * 32 + 26 + 12);

  std::vector<QuickItem> many = rows(30);
  many[20].checked = true;
  o.panel.showMenu(o.window.hwnd, anchor, 1, L"", many, nullptr);
  EXPECT_FLOAT_EQ(b.scroll, 288);
  // Never narrower than 248 nor wider than 380.
  RECT r{};
  GetWindowRect(o.panel.hwnd, &r);
  EXPECT_EQ(r.right - r.left, std::lround(248 * o.panel.scale));
  many[0].label = std::wstring(400, L'宽');
  o.panel.showMenu(o.window.hwnd, anchor, 1, L"", many, nullptr);
  GetWindowRect(o.panel.hwnd, &r);
  EXPECT_EQ(r.right - r.left, std::lround(380 * o.panel.scale));
}

TEST(QuickMenu, KeysWrapOverEnabledRowsAndDisabledRowsTakeNothing) {
  Owner o;
  ASSERT_TRUE(o.ok);
  std::vector<QuickItem> list = rows(5);
  list[0].enabled = false;
  list[4].enabled = false;
  std::vector<int32_t> chosen;
  bool hiddenFirst = false;
  o.panel.showMenu(o.window.hwnd, RECT{100, 100, 140, 120}, 2, L"", list, [&](int32_t v) {
    hiddenFirst = !IsWindowVisible(o.panel.hwnd);
    chosen.push_back(v);
  });
  QuickBody& b = *o.panel.body;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return GetForegroundWindow() == o.panel.hwnd; }));
  kvtest::tap(VK_DOWN);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return b.hover == 1; }));
  // Up from the first enabled row wraps to the last enabled one.
  kvtest::tap(VK_UP);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return b.hover == 3; }));
  kvtest::tap(VK_HOME);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return b.hover == 1; }));
  kvtest::tap(VK_END);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return b.hover == 3; }));
  // A disabled row takes neither a click nor a key.
  o.clickRow(4);
  b.hover = 0;
  b.OnKeyDown({VK_RETURN});
  kvtest::drain_ui();
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(IsWindowVisible(o.panel.hwnd));
  o.clickRow(2);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<int32_t>{102});
  EXPECT_TRUE(hiddenFirst);
  EXPECT_EQ(o.panel.kind, 2);
}

}  // namespace
