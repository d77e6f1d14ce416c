// Avatar initials and colour, the status dot, and the alert banner's height.
#include <cmath>

#include "support/ControlWindowFixture.h"
#include "ui/controls/Avatar.h"

namespace {

using kvtest::ListsWindow;
using kvtest::Panel;

// Checks how an avatar derives its initials and tone from a name, then measures and renders an
// avatar with a status dot and lays out alert banners with and without a detail line. The initials
// and tone tests call plain functions; the last one opens a window, because text measuring and
// pixels need its host. Expected alert heights are computed from the same text styles the control
// uses, so they follow the font.
TEST(Avatar, InitialsCountWholeCodePoints) {
  const std::wstring ideograph = L"\U00020000";  // 𠀀, a surrogate pair
  const std::wstring boldA = L"\U0001D400";
  struct Case {
    std::wstring name;
    float size;
    std::wstring expected;
  };
  // Sizes 28 and 32 give two initials, 20 and 24 give one. Spaces, hyphens, dots and underscores
  // separate words, and each word gives its first code point in upper case. Ideographic names give
  // their last code points instead, so 会议室 becomes 议室. A surrogate pair is two wchar_t units and
  // must stay whole. Blank names fall back to "?".
  const Case cases[] = {
      {L"  office laptop ", 32, L"OL"},
      {L"  office laptop ", 24, L"O"},
      {L"office-laptop.new", 32, L"OL"},
      {L"work_pc", 28, L"WP"},
      {L"会议室", 32, L"议室"},
      {L"会议室", 20, L"室"},
      {L"室", 32, L"室"},
      {L"---", 32, L"-"},
      {L"   ", 32, L"?"},
      {L"", 24, L"?"},
      {L"客厅" + ideograph, 24, ideograph},
      {L"客厅" + ideograph, 32, L"厅" + ideograph},
      {L"my " + boldA + L"ll", 32, L"M" + boldA},
      {std::wstring(1, wchar_t(0xD800)) + L" x", 32, L" x"},  // not below U+2E80: the last two
      {L"x " + std::wstring(1, wchar_t(0xDC00)), 32, L"X" + std::wstring(1, wchar_t(0xDC00))},
      {L"\t\x01 b", 32, L"\x01" L"B"},
      {std::wstring(10000, L'a'), 32, L"A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name) + " at " + std::to_string(c.size));
    EXPECT_EQ(ui::avatarInitials(c.name, c.size), c.expected);
  }
}

TEST(Avatar, ColourComesFromTheNameAndIsNeverInfo) {
  // FNV-1a over UTF-16 units, computed independently for a few names.
  EXPECT_EQ(ui::avatarTone(L""), theme::Success);  // 2166136261 % 5 = 1
  EXPECT_EQ(ui::avatarTone(L"a"), theme::Accent);  // 3826002220 % 5 = 0
  // One slot for each tone from 0 to 5. A remainder of 5 has only five values, so one tone is left
  // out, and it must be Info.
  bool seen[6] = {};
  for (int i = 0; i < 200; ++i) {
    const std::wstring name = L"设备 " + std::to_wstring(i);
    const int tone = ui::avatarTone(name);
    EXPECT_EQ(tone, ui::avatarTone(name));
    // ASSERT rather than EXPECT, because tone indexes seen[] just below.
    ASSERT_GE(tone, 0);
    ASSERT_LE(tone, 5);
    seen[tone] = true;
  }
  EXPECT_FALSE(seen[theme::Info]);
  EXPECT_TRUE(seen[theme::Accent] && seen[theme::Success] && seen[theme::Warning] && seen[theme::Danger] &&
              seen[theme::Neutral]);
}

TEST(Avatar, StatusDotAndAlertHeights) {
  kvtest::AnimationsOff still;
  ListsWindow w;
  ui::Avatar* avatar = nullptr;
  ASSERT_TRUE(w.Open([&](Panel& r) {
    auto a = std::make_unique<ui::Avatar>(L"office laptop", 40);
    a->showStatus = true;
    a->bounds = {100, 100, 140, 140};
    avatar = r.Add(std::move(a));
  }));
  EXPECT_EQ(avatar->tooltip, L"office laptop");
  // Only the width gives way to the 30 DIPs on offer; the height stays at the avatar's size.
  const ui::Size m = avatar->Measure(w.host().layoutContext, 30);
  EXPECT_EQ(m.width, 30.0f);
  EXPECT_EQ(m.height, 40.0f);
  const kvtest::Pixels px = kvtest::snapshot(*w.w);
  ASSERT_FALSE(px.empty());
  theme::current();
  const float k = w.scale();
  // The dot: centre (20 + 14.4, 20 + 14.4), radius 5.6, ringed by 2 of surface.
  const float cx = 100 + 20 + 14.4f;
  const float cy = 100 + 20 + 14.4f;
  auto at = [&](float x, float y) { return px.at(static_cast<int>(x * k), static_cast<int>(y * k)); };
  EXPECT_LE(kvtest::rgb_distance(at(cx, cy), kvtest::argb(theme::palette.success)), 3);
  // The ring runs from radius 5.6 to 7.6, so 6.6 is its middle. The looser tolerance leaves room
  // for blended edge pixels.
  EXPECT_LE(kvtest::rgb_distance(at(cx + 6.6f, cy), kvtest::argb(theme::palette.surface)), 12);

  const ui::LayoutContext& ctx = w.host().layoutContext;
  const ui::TextStyles& styles = w.host().textStyles;
  const std::wstring title = L"对方设备正在使用较旧的版本，部分功能不可用";
  const std::wstring detail = L"请让对方更新到 1.0.0。";
  ui::Alert bare(theme::Warning, title, L"");
  // The text gets 400 - 56 = 344 DIPs. With no detail, the 4-DIP gap is left out as well.
  EXPECT_FLOAT_EQ(bare.Measure(ctx, 400).height,
                  std::ceil(styles.Measure(title, ui::TextStyle::Label, 344, true).height) + 24);
  // A 70-DIP column still wraps at 40.
  ui::Alert narrow(theme::Danger, title, detail);
  const float wrapped = std::ceil(styles.Measure(title, ui::TextStyle::Label, 40, true).height);
  EXPECT_FLOAT_EQ(narrow.Measure(ctx, 70).height,
                  wrapped + std::ceil(styles.Measure(detail, ui::TextStyle::Body, 40, true).height) + 4 + 24);
  // Shows that the title really wrapped: only three 13-DIP glyphs fit into 40 DIPs.
  EXPECT_GT(wrapped, 3 * styles.LineHeight(ui::TextStyle::Label));
  narrow.bounds = {0, 0, 70, 300};
  // Layout works from the bounds, so they are set first, to the same 70 DIPs that were measured.
  narrow.Layout(ctx);
  EXPECT_FLOAT_EQ(narrow.titleHeight, wrapped);
  EXPECT_TRUE(narrow.detailLayout);
  bare.bounds = {0, 0, 400, 100};
  bare.Layout(ctx);
  EXPECT_FALSE(bare.detailLayout);
}

}  // namespace
