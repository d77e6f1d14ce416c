// Buttons, check boxes and switches on a real window with real input.
#include <cmath>

#include "support/UiWindowTest.h"
#include "ui/controls/Button.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/Animation.h"
#include "ui/draw/Theme.h"

namespace {

using kvtest::CallLog;
using kvtest::TestWindow;

// Drives two buttons, a check box and a switch through injected mouse and keyboard input, direct
// method calls and rendered pixels, and checks both their state and the callbacks that follow. The
// window struct places the controls at fixed DIP bounds, and their callbacks append short strings
// to one log that the tests read. The control pointers stay null until the builder lambda has run,
// so a test opens the window before it touches them. The fixture puts the process-wide clock and
// theme back after each test.
struct ControlsWindow {
  CallLog log;
  ui::Button* primary = nullptr;
  ui::Button* danger = nullptr;
  ui::CheckBox* box = nullptr;
  ui::Switch* toggle = nullptr;
  // Declared last so that it is destroyed first: the callbacks inside the window write to the log
  // above.
  std::unique_ptr<TestWindow> w;

  // The builder and the callbacks capture this, so the struct must stay at one address while the
  // window exists. The root takes ownership of each control, and Add hands back the raw pointer
  // kept here.
  bool Open() {
    w = std::make_unique<TestWindow>([this](ui::Host&) {
      auto root = std::make_unique<kvtest::ProbeWidget>("root", &log);
      primary = root->Add(std::make_unique<ui::Button>(L"连接", ui::Primary));
      primary->bounds = {20, 20, 120, 54};
      primary->onClick = [this] { log.Add("primary:click"); };
      danger = root->Add(std::make_unique<ui::Button>(L"删除", ui::Danger));
      danger->bounds = {140, 20, 240, 54};
      danger->onClick = [this] { log.Add("danger:click"); };
      box = root->Add(std::make_unique<ui::CheckBox>(L"记住密码", false));
      box->bounds = {20, 80, 200, 108};
      box->onChanged = [this](bool v) { log.Add(v ? "box:true" : "box:false"); };
      toggle = root->Add(std::make_unique<ui::Switch>(L"无人值守", false));
      toggle->bounds = {20, 120, 200, 148};
      toggle->onChanged = [this](bool v) { log.Add(v ? "switch:true" : "switch:false"); };
      return root;
    });
    return w->Open();
  }
  // Turns client DIPs into the physical screen pixels that injected input needs. Fractions are cut
  // off: at scale 1.5 the point (70, 37) becomes client pixel (105, 55).
  POINT Screen(float x, float y) const {
    POINT p{static_cast<LONG>(x * w->scale), static_cast<LONG>(y * w->scale)};
    ClientToScreen(w->hwnd, &p);
    return p;
  }
};

class ControlsTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so a frozen clock or a light theme cannot leak
  // into the next test.
  void TearDown() override {
    ui::clearTestClock();
    kelvaron::light_theme = 0;
    theme::markStale();
  }
};

TEST_F(ControlsTest, ButtonWidthFollowsItsLabel) {
  ControlsWindow c;
  ASSERT_TRUE(c.Open());
  const ui::LayoutContext& ctx = c.w->host->layoutContext;
  const ui::TextStyles& styles = c.w->host->textStyles;
  ui::Button shortLabel(L"确定", ui::Secondary);  // 26 DIPs: the minimum wins
  EXPECT_EQ(shortLabel.Measure(ctx, 1000).width, 64.0f);
  EXPECT_EQ(shortLabel.Measure(ctx, 1000).height, 34.0f);
  ui::Button longLabel(L"远程控制设备代码", ui::Secondary);
  // Eight ideographs of 13 DIPs make 104, and 28 DIPs around the label give the 132 expected
  // below. The short label would reach only 26 + 28 = 54, under the minimum of 64.
  const float label = styles.Measure(longLabel.text, ui::TextStyle::Label, 0, false).width;
  ASSERT_NEAR(label, 104.0f, 0.01f);
  EXPECT_EQ(longLabel.Measure(ctx, 1000).width, 132.0f);
  // The offered width caps the result, and so does maxWidth even when there is ample room.
  EXPECT_EQ(longLabel.Measure(ctx, 100).width, 100.0f);
  longLabel.maxWidth = 90;
  EXPECT_EQ(longLabel.Measure(ctx, 1000).width, 90.0f);
}

TEST_F(ControlsTest, SpacePressesOnKeyDownAndClicksOnKeyUpEnterAtOnce) {
  ControlsWindow c;
  ASSERT_TRUE(c.Open());
  ui::Host& h = *c.w->host;
  h.SetFocus(c.primary, ui::FocusByKeyboard);
  kvtest::key_down(VK_SPACE);
  EXPECT_TRUE(c.primary->spaceDown);
  // The fade's target is checked, not its current value, so no time has to pass.
  EXPECT_EQ(c.primary->pressFade.to, 1.0f);  // looks pressed
  EXPECT_FALSE(c.log.Has("primary:click"));
  kvtest::key_up(VK_SPACE);
  EXPECT_EQ(c.log.Count("primary:click"), 1u);
  EXPECT_EQ(c.primary->pressFade.to, 0.0f);
  // The focus leaves between Space down and up: no click.
  kvtest::key_down(VK_SPACE);
  // Moving the focus must drop the pending press, and the key-up then reaches a button that never
  // saw the key-down.
  h.SetFocus(c.danger, ui::FocusByKeyboard);
  EXPECT_FALSE(c.primary->spaceDown);
  kvtest::key_up(VK_SPACE);
  EXPECT_EQ(c.log.Count("primary:click"), 1u);
  EXPECT_FALSE(c.log.Has("danger:click"));
  // Enter clicks on key-down.
  kvtest::key_down(VK_RETURN);
  EXPECT_EQ(c.log.Count("danger:click"), 1u);
  kvtest::key_up(VK_RETURN);
  EXPECT_EQ(c.log.Count("danger:click"), 1u);
  // A disabled button does nothing.
  c.danger->enabled = false;
  c.danger->Click();
  EXPECT_EQ(c.log.Count("danger:click"), 1u);
}

TEST_F(ControlsTest, MiddleClickActivatesButtonCheckBoxAndSwitch) {
  ControlsWindow c;
  ASSERT_TRUE(c.Open());
  // One point inside each control, in DIPs: the button, the check box and the switch, in that
  // order.
  for (const auto& [x, y] : {std::pair{70.0f, 37.0f}, std::pair{30.0f, 94.0f}, std::pair{30.0f, 134.0f}}) {
    const POINT p = c.Screen(x, y);
    kvtest::mouse_to(p.x, p.y);
    kvtest::mouse_button(2, true);
    kvtest::mouse_button(2, false);
  }
  // The switch is clicked last, so once its entry appears the two earlier clicks have been handled
  // and need no wait of their own.
  ASSERT_TRUE(kvtest::pump_until([&] { return c.log.Has("switch:true"); })) << c.log.Text();
  EXPECT_TRUE(c.log.Has("primary:click"));
  EXPECT_TRUE(c.log.Has("box:true"));
  EXPECT_TRUE(c.box->checked);
  EXPECT_TRUE(c.toggle->on);
  // A left click on the switch turns it off again; a release outside does nothing.
  const POINT s = c.Screen(30, 134);
  kvtest::click(s.x, s.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return c.log.Has("switch:false"); }));
  // The switch is off by now, so a release at (500, 500) that was wrongly accepted would turn it
  // on.
  c.toggle->OnMouseUp({500, 500, 0, 1});
  EXPECT_FALSE(c.toggle->on);
}

TEST_F(ControlsTest, DangerTextContrastsAndPrimaryHoverMixesText) {
  const ui::Color nearBlack = ui::Rgb(0x18181B);
  kelvaron::light_theme = 0;
  theme::markStale();
  ui::ButtonColors dark = ui::buttonColors(ui::Danger, true, 0, 0);
  EXPECT_EQ(kvtest::argb(dark.text), kvtest::argb(nearBlack));
  kelvaron::light_theme = 1;
  theme::markStale();
  ui::ButtonColors light = ui::buttonColors(ui::Danger, true, 0, 0);
  EXPECT_EQ(kvtest::argb(light.text), 0xFFFFFFFFu);
  // Disabled Primary: muted accent, text at 38 % over the surface, hover ignored.
  const ui::ButtonColors off = ui::buttonColors(ui::Primary, false, 1, 1);
  theme::current();
  EXPECT_EQ(kvtest::argb(off.fill), kvtest::argb(theme::muted(theme::palette.accent)));
  // A blend with a text channel of 1, white in the light theme: 0.38 * 1 + 0.62 * surface.
  EXPECT_NEAR(off.text.r, 0.38f + 0.62f * theme::palette.surface.r, 1e-5f);
  kelvaron::light_theme = 0;
  theme::markStale();

  // Without animation the hover colour is at its end value as soon as hovered is set, so a single
  // snapshot is enough.
  kvtest::AnimationsOff still;
  ControlsWindow c;
  ASSERT_TRUE(c.Open());
  const POINT p = c.Screen(26, 26);
  ASSERT_TRUE(kvtest::xdotool(L"mousemove " + std::to_wstring(p.x) + L" " + std::to_wstring(p.y)));
  ASSERT_TRUE(kvtest::pump_until([&] { return c.primary->hovered; }));
  const kvtest::Pixels px = kvtest::snapshot(*c.w);
  // Sampled at x = 26, well left of the centred label, which covers about 57 to 83, so the pixel
  // is pure fill.
  const uint32_t fill = px.at(static_cast<int>(26 * c.w->scale), static_cast<int>(40 * c.w->scale));
  EXPECT_NEAR(kvtest::channel(fill, 16), 133, 1);
  EXPECT_NEAR(kvtest::channel(fill, 8), 118, 1);
  EXPECT_NEAR(kvtest::channel(fill, 0), 254, 1);
}

TEST_F(ControlsTest, CheckBoxStatesAndTheMarkAnimation) {
  kvtest::AnimationsOn motion;
  ControlsWindow c;
  ASSERT_TRUE(c.Open());
  c.box->SetChecked(true, false);
  c.box->SetIndeterminate();
  // The set-up calls must not count, so the log is emptied just before the call under test.
  c.log.Clear();
  c.box->SetChecked(true, false);  // clears the indeterminate state, calls nothing
  EXPECT_FALSE(c.box->indeterminate);
  EXPECT_TRUE(c.log.lines.empty());
  c.box->SetChecked(true, false);  // nothing at all
  // An indeterminate box that is clicked becomes checked and tells its owner.
  c.box->SetChecked(false, false);
  c.box->SetIndeterminate();
  c.box->OnMouseUp({5, 5, 0, 1});
  EXPECT_TRUE(c.box->checked);
  EXPECT_FALSE(c.box->indeterminate);
  EXPECT_EQ(c.log.lines, (std::vector<std::string>{"box:true"}));
  // 60 ms into a check the mark is at 0.875 (ease-out cubic at half time).
  c.box->SetChecked(false, false);
  // The clock is frozen before the fade starts, so its start time is exactly 5000. At 5060 half of
  // the 120 ms has passed: 1 - 0.5^3 = 0.875. At 5200 it is over and rests at 1.
  ui::setTestClock(5000);
  c.box->checkFade.Set(0);
  c.box->SetChecked(true, false);
  ui::setTestClock(5060);
  EXPECT_FLOAT_EQ(c.box->checkFade.Value(), 0.875f);
  ui::setTestClock(5200);
  EXPECT_EQ(c.box->checkFade.Value(), 1.0f);
  // The switch knob grows only while pressed and hovered; Space toggles.
  c.w->host->SetFocus(c.toggle, ui::FocusByKeyboard);
  kvtest::tap(VK_SPACE);
  EXPECT_TRUE(c.toggle->on);
  EXPECT_TRUE(c.log.Has("switch:true"));
}

}  // namespace
