// Starts the gallery fixture for its toolkit windows; it saves them into the
// build folder at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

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

}  // namespace
