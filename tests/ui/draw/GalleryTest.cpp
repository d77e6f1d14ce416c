// Starts the gallery fixture, which saves the toolkit's sheets as PNG files in
// the build folder for a reviewer, and checks the files it wrote.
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

}  // namespace
