#include <string>

#include "support/UiCanvas.h"

namespace {

using ui::TextStyle;

class TextStylesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::use_com();
    ASSERT_TRUE(surface.Init());
  }
  ui::Surface surface;
};

TEST_F(TextStylesTest, MeasuresChineseWithTheReplacementFonts) {
  ui::TextStyles styles;
  ASSERT_TRUE(styles.Init(surface));
  EXPECT_EQ(styles.Family(), L"Microsoft YaHei UI");
  const ui::Size s = styles.Measure(L"远程控制", TextStyle::Body, 0, false);
  EXPECT_NEAR(s.width, 52.00f, 0.01f);
  EXPECT_NEAR(s.height, 15.24f, 0.01f);
  EXPECT_NEAR(styles.LineHeight(TextStyle::Body), 15.24f, 0.01f);
  EXPECT_GT(styles.LineHeight(TextStyle::Display), styles.LineHeight(TextStyle::Title));
}

TEST_F(TextStylesTest, TrailingSpacesCountAndWrapFalseIgnoresTheWidth) {
  ui::TextStyles styles;
  ASSERT_TRUE(styles.Init(surface));
  const float a = styles.Measure(L"a", TextStyle::Body, 0, false).width;
  const float space = styles.Measure(L"a ", TextStyle::Body, 0, false).width - a;
  EXPECT_GT(space, 1.0f);
  EXPECT_NEAR(styles.Measure(L"a  ", TextStyle::Body, 0, false).width, a + 2 * space, 0.01f);
  const std::wstring line = L"远程控制 设备代码 远程控制 设备代码";
  const ui::Size one = styles.Measure(line, TextStyle::Body, 40, false);
  const ui::Size wrapped = styles.Measure(line, TextStyle::Body, 60, true);
  EXPECT_GT(one.width, 200.0f);
  EXPECT_NEAR(one.height, styles.LineHeight(TextStyle::Body), 0.01f);
  EXPECT_LE(wrapped.width, 60.0f);
  EXPECT_GT(wrapped.height, 3 * one.height);
  EXPECT_EQ(styles.Measure(L"", TextStyle::Body, 100, false).width, 0.0f);
}

TEST_F(TextStylesTest, FamilyChoiceFollowsTheCandidates) {
  struct Case {
    const wchar_t* name;
    std::vector<std::wstring> present;
    const wchar_t* chosen;
  };
  const Case cases[] = {
      {L"only YaHei", {L"Microsoft YaHei"}, L"Microsoft YaHei"},
      {L"none", {}, L"Segoe UI"},
      {L"all", {L"Segoe UI", L"Microsoft YaHei", L"Microsoft YaHei UI"}, L"Microsoft YaHei UI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    ui::TextStyles styles;
    styles.familyExists = [&](IDWriteFactory*, const std::wstring& family) {
      return std::find(c.present.begin(), c.present.end(), family) != c.present.end();
    };
    ASSERT_TRUE(styles.Init(surface));
    EXPECT_EQ(styles.Family(), c.chosen);
  }
}

TEST_F(TextStylesTest, AFamilyNoFontHasFallsBackToTheNominalLineHeight) {
  ui::TextStyles styles;
  styles.candidates = {L"Kv No Such Family"};
  styles.familyExists = [](IDWriteFactory*, const std::wstring&) { return true; };
  ASSERT_TRUE(styles.Init(surface));
  EXPECT_EQ(styles.Family(), L"Kv No Such Family");
  for (TextStyle s : {TextStyle::Body, TextStyle::Label, TextStyle::Detail}) {
    EXPECT_NEAR(styles.LineHeight(s), 18.2f, 0.001f);
    const ui::Size m = styles.Measure(L"远程控制", s, 0, false);
    EXPECT_EQ(m.width, 0.0f);
    EXPECT_NEAR(m.height, 18.2f, 0.001f);
  }
  EXPECT_NEAR(styles.LineHeight(TextStyle::Display), 34 * 1.4f, 0.001f);
}

TEST_F(TextStylesTest, NoFormatsBeforeInit) {
  ui::TextStyles styles;
  EXPECT_FALSE(styles.CreateLayout(L"x", TextStyle::Body, 10, 10, false));
  const ui::Size m = styles.Measure(L"x", TextStyle::Caption, 10, false);
  EXPECT_EQ(m.width, 0.0f);
  EXPECT_NEAR(m.height, 12 * 1.4f, 0.001f);
}

// Peer texts (device names, chat, paths) reach Measure and DrawText as they are.
TEST_F(TextStylesTest, HostileTextMeasuresAndDraws) {
  kvtest::Canvas canvas(300, 60);
  ASSERT_TRUE(canvas.ok());
  std::wstring zeros = L"ab";
  zeros.push_back(L'\0');
  zeros += L"cd";
  const std::wstring texts[] = {
      std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x" + std::wstring(1, static_cast<wchar_t>(0xDC00)),
      L"\x01\x02\t\r\n\x1B[0m\x7F\x85\x200E\x202E",
      zeros,
      std::wstring(100000, L'国'),
      std::wstring(50000, static_cast<wchar_t>(0xDBFF)),
  };
  for (const std::wstring& t : texts) {
    const ui::Size s = canvas.styles.Measure(t, TextStyle::Body, 200, false);
    EXPECT_TRUE(std::isfinite(s.width) && s.width >= 0);
    EXPECT_GT(s.height, 0.0f);
    EXPECT_TRUE(std::isfinite(canvas.styles.Measure(t, TextStyle::Body, 200, true).height));
    EXPECT_TRUE(canvas.Draw([&](ui::Painter& p) { p.DrawText(t, TextStyle::Body, {0, 0, 300, 60}, ui::Rgb(0)); }));
  }
  const ui::Size zero = canvas.styles.Measure(zeros, TextStyle::Body, 0, false);
  EXPECT_GT(zero.width, canvas.styles.Measure(L"ab", TextStyle::Body, 0, false).width);
}

TEST_F(TextStylesTest, DrawTextAlignsInsideItsRectangle) {
  kvtest::Canvas canvas(200, 40);
  ASSERT_TRUE(canvas.Draw([](ui::Painter& p) {
    p.DrawText(L"国国", TextStyle::Body, {0, 0, 200, 40}, ui::Rgb(0), 2, 1);  // trailing, centred
  }));
  const kvtest::Pixels px = canvas.Read();
  auto inked = [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (px.at(x, y) != 0xFFFFFFFF) return true;
    return false;
  };
  EXPECT_FALSE(inked(0, 160, 0, 40));
  EXPECT_TRUE(inked(170, 200, 12, 28));
  EXPECT_FALSE(inked(160, 200, 0, 10));
}

}  // namespace
