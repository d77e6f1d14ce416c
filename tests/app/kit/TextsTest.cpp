// Text views, pills, the program logo and the avatar drawn on a canvas, and
// labels from peers and disks that must measure and draw without harm.
#include <cmath>

#include "app/kit/AppIcon.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/kit/TitleBar.h"
#include "support/UiCanvas.h"
#include "ui/draw/Theme.h"

namespace {

using kelvaron::Pill;
using kelvaron::TextView;
using kvtest::Canvas;

// Each test gets its own 400 by 120 canvas, and SetUp ends the test at once if that canvas is not
// ok. Paint takes a widget through measuring, placing, layout and drawing, then hands back the
// pixels, so a test can check measured sizes, painted colours or both.
class KitTexts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(canvas.ok()); }
  ui::LayoutContext Context() const { return {&canvas.styles, canvas.surface.scale}; }
  // Measures, places at (0, 0) and paints the widget on the canvas.
  kvtest::Pixels Paint(ui::Widget& w, float available, ui::Color background = ui::Rgb(0xFFFFFF)) {
    const ui::Size s = w.Measure(Context(), available);
    EXPECT_TRUE(std::isfinite(s.width) && std::isfinite(s.height));
    w.bounds = {0, 0, s.width, s.height};
    w.Layout(Context());
    EXPECT_TRUE(canvas.Draw([&](ui::Painter& p) { w.Paint(p); }, background));
    // The whole canvas comes back, not just the widget's rectangle, so pixels the widget left
    // alone still hold the background.
    return canvas.Read();
  }
  Canvas canvas{400, 120};
};

TEST_F(KitTexts, TextViewWidthIsTheTextPlusOneAndItsSpacing) {
  const ui::LayoutContext c = Context();
  TextView v(L"设备代码 123", 2, kelvaron::Ink::Secondary);
  // The expected width comes from the same styles at a huge limit, so the test holds for whatever
  // font is installed.
  const float text = std::ceil(canvas.styles.Measure(v.text, ui::TextStyle::Caption, 100000, false).width);
  const float line = std::ceil(canvas.styles.LineHeight(ui::TextStyle::Caption));
  EXPECT_FLOAT_EQ(v.Measure(c, 1000).width, text + 1);
  EXPECT_FLOAT_EQ(v.Measure(c, 1000).height, line);
  // The text needs more than 20, so the offered width is the cap.
  EXPECT_FLOAT_EQ(v.Measure(c, 20).width, 20);
  v.letterSpacing = 0.6f;
  v.text = L"ABC\U0001F600";  // four characters, five UTF-16 units
  const float spaced = std::ceil(canvas.styles.Measure(v.text, ui::TextStyle::Caption, 100000, false).width) + 1;
  // Spacing counts characters: 4 * 0.6 = 2.4, where counting UTF-16 units would give 3.0, far
  // outside the tolerance.
  EXPECT_NEAR(v.Measure(c, 1000).width, spaced + 4 * 0.6f, 1e-4);
  v.minWidth = 300;
  EXPECT_FLOAT_EQ(v.Measure(c, 1000).width, 300);
  TextView para(std::wstring(40, L'字'), 2, kelvaron::Ink::Secondary);
  para.wrap = true;
  const ui::Size wrapped = para.Measure(c, 120);
  EXPECT_FLOAT_EQ(wrapped.width, 120);
  // Only a lower bound, since the exact line breaks depend on the font.
  EXPECT_GE(wrapped.height, 3 * line);
  v.setText(v.text);  // unchanged and detached: nothing to do, no crash
}

TEST_F(KitTexts, HostileLabelsMeasureAndDraw) {
  std::wstring controls;
  // The first character is NUL, so the string is built by appending; a plain literal would end
  // there.
  for (wchar_t ch = 0; ch < 32; ++ch) controls += ch;
  // The last two texts hold surrogates without their partner: a lone high one, then a low one
  // after "a" and a high one at the end.
  const std::wstring texts[] = {L"", std::wstring(10000, L'设'), controls, std::wstring(1, wchar_t(0xD800)),
                                std::wstring(L"a") + wchar_t(0xDC00) + L"b" + wchar_t(0xDBFF)};
  for (const std::wstring& t : texts) {
    // The lengths 0, 10000, 32, 1 and 4 all differ, so the trace tells which text failed.
    SCOPED_TRACE(t.size());
    TextView plain(t, 1, 0);
    Paint(plain, 380);
    TextView spaced(t, 3, 2);
    spaced.letterSpacing = 0.6f;
    spaced.align = 1;
    Paint(spaced, 380);
    TextView wrapped(t, 2, 1);
    wrapped.wrap = true;
    Paint(wrapped, 380);
    Pill pill(t, Pill::Danger, true);
    Paint(pill, 380);
    kelvaron::ActionButton button(t, kelvaron::ActionButton::Primary, kelvaron::Icon::Copy, kelvaron::kNoIcon);
    Paint(button, 380);
    kelvaron::ToggleTile tile(kelvaron::Icon::Shield, t);
    tile.value = t;
    Paint(tile, 380);
    kelvaron::ChipGroup chips;
    chips.setItems({t, t});
    Paint(chips, 380);
    kelvaron::TitleBar::Label label(t, 1, false);
    Paint(label, 380);
  }
}

// The label of a tinted pill takes the tone, except in the neutral tone.
TEST_F(KitTexts, PillLabelTakesTheToneUnlessNeutral) {
  theme::current();
  auto reddish = [](const kvtest::Pixels& px) {
    int n = 0;
    for (UINT y = 0; y < px.height; ++y) {
      // Starting at column 24 keeps whatever the pill draws at its left end out of the count.
      for (UINT x = 24; x < px.width; ++x) {
        const uint32_t v = px.at(x, y);
        n += kvtest::channel(v, 16) > kvtest::channel(v, 8) + 80;
      }
    }
    return n;
  };
  Pill danger(L"连接失败", Pill::Danger, true);
  EXPECT_GT(reddish(Paint(danger, 380)), 10);
  Pill neutral(L"连接失败", Pill::Neutral, true);
  EXPECT_EQ(reddish(Paint(neutral, 380)), 0);
  // An empty pill must take no room and leave every canvas pixel white, even in a strong tone.
  Pill empty(L"", Pill::Danger, true);
  const kvtest::Pixels px = Paint(empty, 380);
  EXPECT_FLOAT_EQ(empty.Width(), 0);
  EXPECT_FLOAT_EQ(empty.Height(), 0);
  for (uint32_t v : px.data) ASSERT_EQ(v, 0xFFFFFFFFu);
  empty.compact = true;
  empty.text = L"在线";
  EXPECT_FLOAT_EQ(empty.Measure(Context(), 380).height, 24);
}

// The logo is the executable's icon group 101, decoded once per pixel size
// and copied pixel for pixel into a snapped square.
TEST_F(KitTexts, LogoDrawsTheCachedIconAtItsPixelSize) {
  const std::vector<uint8_t>& icon = kelvaron::app_icon_pixels(72);
  ASSERT_EQ(icon.size(), 72u * 72 * 4);
  const uint8_t* first = icon.data();
  // Row 36, column 6, four bytes a pixel: (2592 + 6) * 4 + 3 is the alpha byte.
  EXPECT_EQ(icon[(36 * 72 + 6) * 4 + 3], 255) << "opaque inside the tile";
  EXPECT_EQ(icon[3], 0) << "transparent in the rounded corner";
  EXPECT_TRUE(kelvaron::app_icon_pixels(0).empty());
  EXPECT_TRUE(kelvaron::app_icon_pixels(kelvaron::kMaxAppIconPixels + 1).empty());
  // 144 DPI is a scale of 1.5, so the 48-DIP logo covers 72 pixels, the size decoded above.
  Canvas wide(100, 100, 144);
  ASSERT_TRUE(wide.ok());
  kelvaron::AppLogo logo(48);
  logo.bounds = {10.2f, 10.2f, 58.2f, 58.2f};
  ASSERT_TRUE(wide.Draw([&](ui::Painter& p) {
    p.PushTranslate(logo.bounds.left, logo.bounds.top);
    logo.Paint(p);
    p.PopTranslate();
  }));
  // The same address shows that drawing reused the buffer; the reference `icon` is read again
  // below.
  EXPECT_EQ(kelvaron::app_icon_pixels(72).data(), first) << "decoded again";
  const kvtest::Pixels px = wide.Read();
  // The square snaps to pixel 15 (10.2 DIPs x 1.5); its pixel (6, 36) is the buffer's.
  const uint8_t* b = &icon[(36 * 72 + 6) * 4];
  // The buffer stores blue, green, red, alpha, while the canvas pixel is read as ARGB.
  const uint32_t expected = 0xFF000000u | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0];
  EXPECT_LE(kvtest::rgb_distance(px.at(15 + 6, 15 + 36), expected), 1);
  // Column 14 lies just left of the square and must stay background.
  EXPECT_EQ(px.at(14, 40), 0xFFFFFFFFu);
}

TEST_F(KitTexts, AvatarShowsTheUserIconInWhiteWithoutText) {
  kelvaron::Avatar avatar(40);
  const kvtest::Pixels px = Paint(avatar, 380);
  EXPECT_FLOAT_EQ(avatar.Width(), 40);
  int white = 0;
  for (UINT y = 0; y < 40; ++y) {
    // The canvas is white too, so only the middle, 9 to 31 each way, is counted.
    for (UINT x = 0; x < 40; ++x) white += px.at(x, y) == 0xFFFFFFFFu && x > 8 && x < 32 && y > 8 && y < 32;
  }
  EXPECT_GT(white, 20);
  theme::current();
  EXPECT_LE(kvtest::rgb_distance(px.at(3, 20), kvtest::argb(theme::palette.accent)), 12);
}

// From 30 DIPs the initial takes the 22-DIP style; below it the 13-DIP one.
TEST_F(KitTexts, AvatarInitialGrowsFromThirtyDips) {
  auto white = [&](float size) {
    kelvaron::Avatar avatar(size);
    avatar.text = L"W";
    // On black, the white pixels can come only from the avatar.
    const kvtest::Pixels px = Paint(avatar, 380, ui::Rgb(0));
    int n = 0;
    for (uint32_t v : px.data) {
      n += kvtest::channel(v, 0) > 240 && kvtest::channel(v, 8) > 240 && kvtest::channel(v, 16) > 240;
    }
    return n;
  };
  const int large = white(30);
  const int small = white(29);
  // Without this floor, a small initial that drew nothing would make the next check nearly
  // meaningless.
  EXPECT_GT(small, 5);
  // One DIP of avatar size cannot double the count, but the style can: (22 / 13) squared is about
  // 2.9.
  EXPECT_GT(large, 2 * small);
}

}  // namespace
