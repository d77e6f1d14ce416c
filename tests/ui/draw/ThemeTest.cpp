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
  // 95 % of #FFFFFF and 5 % of #171A24, worked out apart from the code.
  expect_color(theme::tones.navHover, 0.954510f, 0.955098f, 0.957059f, 1.0f);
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
  // The dark palette's mixes, worked out apart from the code: 32 % of
  // danger #FB7185 over surface #161923, and 12 % of text #E9EBF2 over it.
  expect_color(theme::toneBorder(theme::Danger), 0.373647f, 0.208471f, 0.260235f, 1.0f);
  expect_color(theme::toneSoft(theme::Neutral), 0.185569f, 0.196863f, 0.234667f, 1.0f);
  // The light palette's: 32 % of text #171A24 over white, 15 % of danger #DC2626.
  Use(1);
  expect_color(theme::toneBorder(theme::Neutral), 0.708863f, 0.712627f, 0.725176f, 1.0f);
  expect_color(theme::toneSoft(theme::Danger), 0.979412f, 0.872353f, 0.872353f, 1.0f);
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
