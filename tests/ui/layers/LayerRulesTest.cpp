// The Host's rules for layers: opacity, the modal hit, Escape and the fade
// before reaping.
#include "LayerFixture.h"

namespace {

using kvtest::LayerWindow;

// A layer with a fixed place and a constant opacity, even beyond 0 to 1. It fills its 100 x 100
// area with red in its own coordinates, which makes one pixel enough to tell how it was blended.
class Painted : public ui::Overlay {
 public:
  Painted(ui::OverlayMode m, float opacity) : Overlay(m), opacity_(opacity) {}
  float Opacity() const override { return opacity_; }
  void Place(const ui::Rect&) override { bounds = {100, 100, 200, 200}; }
  void Paint(ui::Painter& p) override { p.FillRect({0, 0, 100, 100}, ui::Rgb(0xFF0000)); }

 private:
  float opacity_;
};

TEST(LayerRules, OpacityIsClampedWhilePainting) {
  kvtest::AnimationsOff still;
  LayerWindow lw;
  ASSERT_TRUE(lw.Open());
  ui::Overlay* full = lw.host().PushLayer(std::make_unique<Painted>(ui::OverlayMode::PassThrough, 1.4f));
  kvtest::Pixels px = kvtest::snapshot(*lw.w);
  // 150 DIPs is the middle of the layer on both axes, so the same number serves as x and y.
  const int x = static_cast<int>(150 * lw.w->scale);
  EXPECT_EQ(px.at(x, x), 0xFFFF0000u);
  full->Close();
  // The opaque layer has to be gone before the second one is pushed, or its red would still be
  // under the sample point.
  ASSERT_TRUE(kvtest::pump_until([&] { return lw.host().layers.empty(); }));
  // Clamped to 0 the layer leaves no trace, and the pixel shows the window's plain background.
  lw.host().PushLayer(std::make_unique<Painted>(ui::OverlayMode::PassThrough, -0.2f));
  px = kvtest::snapshot(*lw.w);
  EXPECT_EQ(px.at(x, x), 0xFF0F1117u);
}

TEST(LayerRules, UnhandledEscapeClosesPopupsNeverAModalLayer) {
  kvtest::AnimationsOff still;
  LayerWindow lw;
  ASSERT_TRUE(lw.Open());
  ui::Overlay* modal = lw.host().PushLayer(std::make_unique<Painted>(ui::OverlayMode::Modal, 1));
  // The point lies outside the layer's own bounds of 100 to 200: a modal layer takes hits across
  // the whole window.
  EXPECT_EQ(lw.host().HitTest({10, 10}), modal);
  EXPECT_FALSE(lw.host().OnKeyDown(VK_ESCAPE));
  EXPECT_FALSE(modal->closing);
  // With a popup above the modal layer the same key is handled, and it closes just the popup.
  ui::Overlay* popup = lw.host().PushLayer(std::make_unique<Painted>(ui::OverlayMode::Popup, 1));
  EXPECT_TRUE(lw.host().OnKeyDown(VK_ESCAPE));
  EXPECT_TRUE(popup->closing);
  EXPECT_FALSE(modal->closing);
}

TEST(LayerRules, AClosedLayerIsPaintedUntilItsFadeEnds) {
  kvtest::AnimationsOn motion;
  ui::setTestClock(0);
  LayerWindow lw;
  ASSERT_TRUE(lw.Open());
  ui::Menu* m = lw.host().ShowMenu(kvtest::Rows(&lw.log, {"a"}), 50, 50, nullptr, false);
  // The clock moves on before the close, so the fade starts at 200. At 250 it is 50 ms in and the
  // menu is still held and partly visible; at 320 the 120 ms are over and the next frame reaps it.
  ui::setTestClock(200);
  m->Close();
  ui::setTestClock(250);
  lw.Frame();
  EXPECT_TRUE(lw.Holds(m));
  EXPECT_GT(m->Opacity(), 0.0f);
  ui::setTestClock(200 + 120);
  lw.Frame();
  EXPECT_FALSE(lw.Holds(m));
  ui::clearTestClock();
}

}  // namespace

namespace {

// Counts the calls that start a fade instead of fading, through a counter that belongs to the
// test.
class Counting : public ui::Overlay {
 public:
  explicit Counting(int* fades) : Overlay(ui::OverlayMode::Popup), fades_(fades) {}
  void BeginFadeOut() override { ++*fades_; }

 private:
  int* fades_;
};

TEST(LayerRules, ClosingTwiceFadesOnce) {
  kvtest::AnimationsOff still;
  LayerWindow lw;
  ASSERT_TRUE(lw.Open());
  int fades = 0;
  ui::Overlay* o = lw.host().PushLayer(std::make_unique<Counting>(&fades));
  // The pointer stays usable across these calls because closing marks the layer and leaves its
  // removal for later. Whichever way the later requests come, the fade must not start again.
  o->Close();
  o->Close();
  o->Dismiss();
  EXPECT_EQ(fades, 1);
  lw.host().DismissPopups();
  EXPECT_EQ(fades, 1);
}

}  // namespace
