// The serving pages of the gallery (ui_gallery.exe serving) for a reviewer, at
// the DPI of the prefix this executable runs in.
#include <windows.h>

#include "support/Gallery.h"

namespace {

TEST(ServingGallery, SavesTheServingPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"serving", 120000));
  kvtest::expect_themed_pages({L"home-serving", L"host-panel-note"});
  // The arrow as the screen shows it: the accent is there and the colour
  // key is cut out everywhere.
  for (const wchar_t* themeName : {L"dark", L"light"}) {
    const std::wstring name =
        std::wstring(L"pointer-arrow-") + themeName + L"-" + std::to_wstring(GetDpiForSystem()) + L".png";
    SCOPED_TRACE(testing::PrintToString(name));
    const kvtest::Pixels px = kvtest::decode_png(kvtest::gallery_folder() + L"\\" + name);
    ASSERT_FALSE(px.empty());
    size_t accent = 0;
    size_t magenta = 0;
    for (uint32_t p : px.data) {
      const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      if (r > 200 && g < 60 && b > 200) ++magenta;
      if (r > 98 && r < 118 && g > 82 && g < 102 && b > 221 && b < 241) ++accent;
    }
    EXPECT_EQ(magenta, 0u);
    EXPECT_GT(accent, 50u);
  }
}

}  // namespace
