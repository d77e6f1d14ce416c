#include <cstring>

#include "ui/draw/Theme.h"

namespace {

using ui::Color;

void expect_color(const Color& c, float r, float g, float b, float a) {
  EXPECT_NEAR(c.r, r, 1e-5f);
  EXPECT_NEAR(c.g, g, 1e-5f);
  EXPECT_NEAR(c.b, b, 1e-5f);
  EXPECT_NEAR(c.a, a, 1e-5f);
}

class ThemeTest : public ::testing::Test {
 protected:
  void Use(int light) {
    kelvaron::light_theme = light;
    theme::markStale();
    theme::current();
  }
  void TearDown() override { Use(0); }
};

TEST_F(ThemeTest, LightNavHoverIsWhiteWithFivePercentText) {
  Use(1);
  const float k = 0.05f;
  expect_color(theme::tones.navHover, 0.95f + k * 0x17 / 255.0f, 0.95f + k * 0x1A / 255.0f,
               0.95f + k * 0x24 / 255.0f, 1.0f);
  // Copies keep their alpha; mixes are opaque.
  expect_color(theme::palette.scrim, 0x17 / 255.0f, 0x1A / 255.0f, 0x24 / 255.0f, 0.4f);
  EXPECT_EQ(theme::tones.knobOff.a, theme::palette.textSecondary.a);
}

TEST_F(ThemeTest, MixNeverPassesThroughBlack) {
  const Color transparentWhite{1, 1, 1, 0};
  const Color red{1, 0, 0, 1};
  expect_color(theme::mix(transparentWhite, red, 0.5f), 1, 0, 0, 0.5f);
  expect_color(theme::mix(red, Color{0, 0, 0, 0}, 1.0f), 1, 0, 0, 0);
  expect_color(theme::mix(red, Color{0, 0, 1, 1}, 7.0f), 0, 0, 1, 1);  // t clamped
  expect_color(theme::mixOpaque(red, Color{0, 0, 1, 0.5f}, -1), 0, 0, 1, 1);
  expect_color(theme::mixOpaque(Color{1, 0, 0, 0.3f}, Color{0, 0, 1, 0.5f}, 2), 1, 0, 0, 1);
}

TEST_F(ThemeTest, TonesAndMutedFollowThePalette) {
  Use(0);
  const theme::Palette& p = theme::palette;
  const Color nine = theme::toneColor(9);
  const Color warning = theme::toneColor(theme::Warning);
  EXPECT_EQ(std::memcmp(&nine, &p.textSecondary, sizeof(Color)), 0);
  EXPECT_EQ(std::memcmp(&warning, &p.warning, sizeof(Color)), 0);
  const Color transparent{0.3f, 0.2f, 0.1f, 0};
  const Color mutedTransparent = theme::muted(transparent);
  EXPECT_EQ(std::memcmp(&transparent, &mutedTransparent, sizeof(Color)), 0);
  const Color border = theme::toneBorder(theme::Danger);
  EXPECT_NEAR(border.r, 0.32f * p.danger.r + 0.68f * p.surface.r, 1e-5f);
  const Color soft = theme::toneSoft(theme::Neutral);
  EXPECT_NEAR(soft.g, 0.12f * p.text.g + 0.88f * p.surface.g, 1e-5f);
  EXPECT_NEAR(theme::luminance(Color{1, 1, 1, 0}), 1.0f, 1e-5f);
  EXPECT_NEAR(theme::luminance(Color{0, 0, 0, 1}), 0.0f, 1e-6f);
}

TEST_F(ThemeTest, DarkLightDarkRestoresEveryTone) {
  Use(0);
  const theme::Tones dark = theme::tones;
  const theme::Palette darkPalette = theme::palette;
  Use(1);
  EXPECT_NE(std::memcmp(&dark, &theme::tones, sizeof(dark)), 0);
  Use(0);
  EXPECT_EQ(std::memcmp(&dark, &theme::tones, sizeof(dark)), 0);
  EXPECT_EQ(std::memcmp(&darkPalette, &theme::palette, sizeof(darkPalette)), 0);
}

}  // namespace
