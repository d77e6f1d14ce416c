// Starts the gallery fixture, which saves the toolkit's sheets as PNG files in
// the build folder for a reviewer, and checks the files it wrote.
#include "support/TestSupport.h"
#include "support/UiCanvas.h"

namespace {

TEST(Gallery, SavesTheFoundationSheets) {
  const std::wstring folder = kvtest::exe_dir() + L"\\..\\gallery";
  const std::optional<DWORD> code =
      kvtest::run_process(L"\"" + kvtest::exe_dir() + L"\\ui_gallery.exe\" foundation \"" + folder + L"\"", 120000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  struct Sheet {
    const wchar_t* name;
    uint32_t background;
  };
  for (const Sheet& s : {Sheet{L"foundation-dark-96.png", 0xFF0F1117}, Sheet{L"foundation-light-96.png", 0xFFF4F5F9},
                         Sheet{L"foundation-dark-144.png", 0xFF0F1117},
                         Sheet{L"foundation-light-144.png", 0xFFF4F5F9}}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(s.name)));
    const kvtest::Pixels px = kvtest::decode_png(folder + L"\\" + s.name);
    ASSERT_FALSE(px.empty());
    EXPECT_EQ(px.at(px.width - 2, px.height - 2), s.background);
  }
}

}  // namespace
