// Starts the gallery fixture (ui_gallery.exe), which saves what the toolkit
// draws as PNG files in the build folder for a reviewer, and checks the files
// it wrote. The foundation sheets come out at 96 and 144 DPI from one run;
// every other page comes out at the DPI of the prefix this executable runs in
// (the run has a 96 and a 144 DPI prefix).
//
// The gallery draws into windows it never shows and sets the animation
// switch itself, so these tests share nothing with the tests that hold the
// desktop lock and run beside them.
//
// One gallery process draws the modes of every test the run selects, when
// the suite starts; each test then checks the files of its own mode.
#include <optional>

#include "support/Gallery.h"

namespace {

class Gallery : public kvtest::GalleryRunTest<Gallery> {
 public:
  static std::vector<kvtest::GalleryMode> modes() {
    return {{"SavesTheFoundationSheets", L"foundation", 120000},
            {"SavesTheWindowsInBothThemes", L"windows", 120000},
            {"SavesControlsAndLayersInBothThemes", L"controls", 180000},
            {"SavesControlPagesInBothThemes", L"pages", 300000},
            {"SavesTheEditorsInBothThemes", L"editors", 180000}};
  }
};

TEST_F(Gallery, SavesTheFoundationSheets) {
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

TEST_F(Gallery, SavesTheWindowsInBothThemes) {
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

TEST_F(Gallery, SavesControlsAndLayersInBothThemes) {
  kvtest::expect_themed_pages({L"controls", L"dialog"});
}

// The scrolling, choosing and status controls.
TEST_F(Gallery, SavesControlPagesInBothThemes) {
  kvtest::expect_themed_pages({L"lists", L"display"},
                              [](const kvtest::Pixels& px) { EXPECT_EQ(px.width, 960u * GetDpiForSystem() / 96); });
}

TEST_F(Gallery, SavesTheEditorsInBothThemes) {
  kvtest::expect_themed_pages({L"editors"});
}

}  // namespace
