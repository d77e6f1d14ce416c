// Starts the gallery fixture (ui_gallery.exe), which saves what the toolkit
// draws as PNG files in the build folder for a reviewer, and checks the files
// it wrote. The foundation sheets come out at 96 and 144 DPI from one run;
// every other page comes out at the DPI of the prefix this executable runs in
// (the run has a 96 and a 144 DPI prefix).
//
// The gallery draws into windows it never shows and sets the animation
// switch itself, so these tests share nothing with the tests that hold the
// desktop lock and run beside them.
#include "support/Gallery.h"

namespace {

TEST(Gallery, SavesTheFoundationSheets) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"foundation", 120000));
  struct Sheet {
    const wchar_t* name;
    uint32_t background;
  };
  for (const Sheet& s : {Sheet{L"foundation-dark-96.png", 0xFF0F1117}, Sheet{L"foundation-light-96.png", 0xFFF4F5F9},
                         Sheet{L"foundation-dark-144.png", 0xFF0F1117},
                         Sheet{L"foundation-light-144.png", 0xFFF4F5F9}}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(s.name)));
    const kvtest::Pixels px = kvtest::decode_png(kvtest::gallery_folder() + L"\\" + s.name);
    ASSERT_FALSE(px.empty());
    EXPECT_EQ(px.at(px.width - 2, px.height - 2), s.background);
  }
}

TEST(Gallery, SavesTheWindowsInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"windows", 120000));
  const std::wstring dpi = std::to_wstring(GetDpiForSystem());
  struct Shot {
    std::wstring name;
    uint32_t border, background;
  };
  for (const Shot& s : {Shot{L"window-dark-" + dpi + L".png", 0xFF262932, 0xFF0F1117},
                        Shot{L"window-light-" + dpi + L".png", 0xFFD3D6E0, 0xFFF4F5F9}}) {
    SCOPED_TRACE(testing::PrintToString(s.name));
    const kvtest::Pixels px = kvtest::decode_png(kvtest::gallery_folder() + L"\\" + s.name);
    ASSERT_FALSE(px.empty());
    EXPECT_EQ(px.width, 900 * GetDpiForSystem() / 96);
    EXPECT_EQ(px.at(0, px.height - 1), s.border);
    EXPECT_EQ(px.at(2, px.height - 3), s.background);
  }
}

TEST(Gallery, SavesControlsAndLayersInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"controls", 180000));
  kvtest::expect_themed_pages({L"controls", L"dialog"});
}

// The scrolling, choosing and status controls.
TEST(Gallery, SavesControlPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"pages", 300000));
  kvtest::expect_themed_pages({L"lists", L"display"},
                              [](const kvtest::Pixels& px) { EXPECT_EQ(px.width, 960u * GetDpiForSystem() / 96); });
}

TEST(Gallery, SavesTheEditorsInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"editors", 180000));
  kvtest::expect_themed_pages({L"editors"});
}

}  // namespace
