// Starts the gallery fixture for the controls and layers; it saves them into
// the build folder at the DPI of the prefix this executable runs in.
#include "support/TestSupport.h"
#include "support/UiCanvas.h"

namespace {

TEST(Gallery, SavesControlsAndLayersInBothThemes) {
  const std::wstring folder = kvtest::exe_dir() + L"\\..\\gallery";
  const std::optional<DWORD> code =
      kvtest::run_process(L"\"" + kvtest::exe_dir() + L"\\ui_gallery.exe\" controls \"" + folder + L"\"", 180000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
  const std::wstring dpi = std::to_wstring(GetDpiForSystem());
  for (const wchar_t* kind : {L"controls", L"dialog"}) {
    for (const wchar_t* themeName : {L"dark", L"light"}) {
      const std::wstring name = std::wstring(kind) + L"-" + themeName + L"-" + dpi + L".png";
      SCOPED_TRACE(testing::PrintToString(name));
      const kvtest::Pixels px = kvtest::decode_png(folder + L"\\" + name);
      ASSERT_FALSE(px.empty());
      EXPECT_EQ(px.at(0, 0), std::wstring(themeName) == L"dark" ? 0xFF262932u : 0xFFD3D6E0u);
    }
  }
}

}  // namespace
