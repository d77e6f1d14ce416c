// Popup panels beside their anchor inside the work area, hidden by Escape or
// by a click elsewhere; the tip that never activates and lets clicks through.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "app/kit/PopupPanel.h"
#include "app/kit/TipPopup.h"
#include "app/shell/Monitors.h"
#include "support/UiWindowTest.h"

namespace {

// A panel whose content is a block of the given height.
class BlockPanel : public kelvaron::PopupPanel {
 public:
  BlockPanel(int panelMode, float width, float blockHeight) : height_(blockHeight) {
    className = L"KvTestPanel";
    mode = panelMode;
    preferredWidth = width;
  }
  std::unique_ptr<ui::Widget> CreateContent(ui::Host&) override {
    auto block = std::make_unique<kvtest::ProbeWidget>("block", nullptr);
    block->measuredHeight = height_;
    return block;
  }
  void prepareLayout(float width, float maxHeight) override {
    laidWidth = width;
    laidMaxHeight = maxHeight;
  }
  void onShown() override { ++shown; }

  float laidWidth = 0;
  float laidMaxHeight = 0;
  int shown = 0;

 private:
  float height_;
};

// One monitor whose work area the test sets.
class OneWorkArea : public kelvaron::MonitorProvider {
 public:
  static HMONITOR only() { return reinterpret_cast<HMONITOR>(0x2001); }
  HMONITOR from_window(HWND, DWORD) override { return only(); }
  HMONITOR from_rect(const RECT&, DWORD) override { return only(); }
  HMONITOR from_point(POINT, DWORD) override { return only(); }
  bool work_area(HMONITOR, RECT* out) override {
    *out = work;
    return true;
  }
  RECT work{0, 0, 1920, 1080};
};

class Popups : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = std::make_unique<kvtest::TestWindow>([this](ui::Host&) {
      auto probe = std::make_unique<kvtest::ProbeWidget>("owner", &calls_);
      probe->wantsMouse = true;
      return probe;
    });
    ui::WindowOptions o;
    o.width = 400;
    o.height = 300;
    ASSERT_TRUE(owner_->Open(o));
    SetWindowPos(owner_->hwnd, nullptr, 200, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    kvtest::pump();
  }
  void TearDown() override { kelvaron::set_monitor_provider_for_tests(nullptr); }
  static RECT rect(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return r;
  }
  int px(float dip) const { return static_cast<int>(std::lround(dip * owner_->scale)); }

  kvtest::CallLog calls_;
  std::unique_ptr<kvtest::TestWindow> owner_;
};

TEST_F(Popups, APanelSitsBesideItsAnchorInsideTheWorkArea) {
  OneWorkArea screen;
  kelvaron::set_monitor_provider_for_tests(&screen);
  const LONG bottom = px(700);
  struct Case {
    LONG workRight;   // the work area is (0, 0, workRight, bottom)
    float block;      // content height
    RECT anchor;
    float width;      // expected, DIPs
    LONG left;        // expected, pixels
    LONG top;
  };
  const LONG right = px(1200);
  const Case cases[] = {
      // Room below: right edges meet, one gap under the anchor.
      {right, 150, {px(500), px(100), px(540), px(130)}, 400, px(540) - px(400), px(130) + px(6)},
      // Near the bottom with room above: above the anchor.
      {right, 150, {px(500), px(640), px(540), px(670)}, 400, px(540) - px(400), px(640) - px(6) - px(150)},
      // No room above either: below, pushed up to the work area's bottom.
      {right, 600, {px(500), px(300), px(540), px(330)}, 400, px(540) - px(400), bottom - px(600)},
      // A work area 300 wide gives 288; one 100 wide gives 120 at the left margin.
      {px(300), 100, {px(250), px(100), px(290), px(130)}, 288, px(6), px(136)},
      {px(100), 100, {px(50), px(100), px(90), px(130)}, 120, px(6), px(136)},
  };
  for (const Case& c : cases) {
    screen.work = RECT{0, 0, c.workRight, bottom};
    BlockPanel panel(1, 400, c.block);
    ASSERT_TRUE(panel.create(owner_->hwnd));
    EXPECT_TRUE(panel.create(owner_->hwnd));  // made once
    panel.showAt(c.anchor);
    kvtest::pump();
    const RECT r = rect(panel.hwnd);
    EXPECT_FLOAT_EQ(panel.laidWidth, c.width) << c.anchor.top;
    EXPECT_FLOAT_EQ(panel.laidMaxHeight, 700);
    EXPECT_EQ(r.right - r.left, px(c.width)) << c.anchor.top;
    EXPECT_EQ(r.left, c.left) << c.anchor.top;
    EXPECT_EQ(r.top, c.top) << c.anchor.top;
    EXPECT_EQ(panel.shown, 1);
  }
  // Content taller than the work area is cut to it.
  screen.work = RECT{0, 0, right, bottom};
  BlockPanel tall(1, 300, 5000);
  ASSERT_TRUE(tall.create(owner_->hwnd));
  tall.showAt({px(10), px(10), px(20), px(20)});
  EXPECT_EQ(rect(tall.hwnd).bottom - rect(tall.hwnd).top, bottom);
  EXPECT_EQ(rect(tall.hwnd).top, 0);
}

TEST_F(Popups, EscapeOrAClickElsewhereHidesAnActivatingPanel) {
  BlockPanel panel(0, 240, 120);
  RECT anchor = rect(owner_->hwnd);
  anchor.bottom = anchor.top + px(30);
  anchor.left = anchor.right - px(40);
  panel.showAt(anchor);  // no window yet: nothing
  EXPECT_EQ(panel.shown, 0);
  ASSERT_TRUE(panel.create(owner_->hwnd));
  EXPECT_EQ(SendMessageW(panel.hwnd, WM_NCHITTEST, 0, MAKELPARAM(rect(panel.hwnd).left + 1, rect(panel.hwnd).top + 1)),
            HTCLIENT);

  panel.showAt(anchor);
  ASSERT_TRUE(kvtest::pump_until([&] { return GetActiveWindow() == panel.hwnd; }));
  kvtest::tap(VK_ESCAPE);
  ASSERT_TRUE(kvtest::pump_until([&] { return !IsWindowVisible(panel.hwnd); }));
  EXPECT_EQ(GetActiveWindow(), owner_->hwnd);
  EXPECT_NE(panel.lastHidden, 0u);

  panel.lastHidden = 0;
  panel.showAt(anchor);
  ASSERT_TRUE(kvtest::pump_until([&] { return GetActiveWindow() == panel.hwnd; }));
  const RECT o = rect(owner_->hwnd);
  kvtest::click(o.left + px(20), o.bottom - px(20));
  ASSERT_TRUE(kvtest::pump_until([&] { return !IsWindowVisible(panel.hwnd); }));
  EXPECT_NE(panel.lastHidden, 0u);
  EXPECT_EQ(GetActiveWindow(), owner_->hwnd);

  // A close request hides too, and the window stays.
  panel.showAt(anchor);
  SendMessageW(panel.hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(panel.hwnd));
  EXPECT_TRUE(IsWindow(panel.hwnd));

  // A non-activating panel leaves the owner active.
  BlockPanel quiet(1, 240, 120);
  ASSERT_TRUE(quiet.create(owner_->hwnd));
  SetForegroundWindow(owner_->hwnd);
  quiet.showAt(anchor);
  kvtest::pump();
  EXPECT_TRUE(IsWindowVisible(quiet.hwnd));
  EXPECT_EQ(GetActiveWindow(), owner_->hwnd);
}

TEST_F(Popups, ATipStaysOnScreenWrapsNeverActivatesAndLetsClicksThrough) {
  kelvaron::TipPopup tip;
  EXPECT_FALSE(tip.showAt(owner_->hwnd, L"", RECT{0, 0, 10, 10}));
  RECT work{};
  ASSERT_TRUE(kelvaron::monitor_work_area(MonitorFromWindow(owner_->hwnd, MONITOR_DEFAULTTONEAREST), &work));
  // A button at the left edge of the screen: the tip starts 4 DIPs in.
  const RECT edge{work.left, work.top + px(300), work.left + px(20), work.top + px(330)};
  ASSERT_TRUE(tip.showAt(owner_->hwnd, L"设置", edge));
  kvtest::pump();
  wchar_t name[32] = {};
  GetClassNameW(tip.hwnd, name, 32);
  EXPECT_STREQ(name, L"KelvaronTip");
  RECT r = rect(tip.hwnd);
  EXPECT_EQ(r.left, work.left + px(4));
  EXPECT_EQ(r.top, edge.bottom + px(6));
  const int oneLine = r.bottom - r.top;
  EXPECT_TRUE(IsWindowVisible(tip.hwnd));
  EXPECT_NE(GetActiveWindow(), tip.hwnd);
  EXPECT_TRUE(GetWindowLongPtrW(tip.hwnd, GWL_EXSTYLE) & WS_EX_NOACTIVATE);

  // A long text wraps at 280 DIPs and the tip centres under a wide anchor.
  std::wstring text;
  for (int i = 0; i < 30; ++i) text += L"remote desktop ";
  const RECT o = rect(owner_->hwnd);
  const RECT inside{o.left + px(20), o.top + px(40), o.right - px(20), o.top + px(60)};
  ASSERT_TRUE(tip.showAt(owner_->hwnd, text, inside));
  kvtest::pump();
  r = rect(tip.hwnd);
  EXPECT_LE(r.right - r.left, px(280 + 17));
  EXPECT_GT(r.right - r.left, px(200));
  EXPECT_GT(r.bottom - r.top, 2 * oneLine);
  EXPECT_NEAR((r.left + r.right) / 2, (inside.left + inside.right) / 2, 1);
  EXPECT_NE(GetActiveWindow(), tip.hwnd);

  // A click on the tip goes to the owner under it. (Wine routes a real click
  // by its X window, which is the tip's, so the system's own hit test is
  // what is read here.)
  EXPECT_EQ(SendMessageW(tip.hwnd, WM_NCHITTEST, 0, MAKELPARAM(r.left + 2, r.top + 2)), HTTRANSPARENT);
  EXPECT_EQ(WindowFromPoint(POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}), owner_->hwnd);
  EXPECT_NE(GetActiveWindow(), tip.hwnd);
}

}  // namespace
