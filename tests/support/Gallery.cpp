#include "support/Gallery.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/TestSupport.h"

namespace kvtest {

std::wstring gallery_folder() { return exe_dir() + L"\\..\\gallery"; }

void run_gallery(const wchar_t* mode, DWORD timeout_ms) {
  const std::optional<DWORD> code = run_process(
      L"\"" + exe_dir() + L"\\ui_gallery.exe\" " + mode + L" \"" + gallery_folder() + L"\"", timeout_ms);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
}

void expect_themed_pages(std::initializer_list<const wchar_t*> kinds,
                         const std::function<void(const Pixels&)>& more) {
  const std::wstring dpi = std::to_wstring(GetDpiForSystem());
  for (const wchar_t* kind : kinds) {
    for (const wchar_t* themeName : {L"dark", L"light"}) {
      const std::wstring name = std::wstring(kind) + L"-" + themeName + L"-" + dpi + L".png";
      SCOPED_TRACE(testing::PrintToString(name));
      const Pixels px = decode_png(gallery_folder() + L"\\" + name);
      ASSERT_FALSE(px.empty());
      EXPECT_EQ(px.at(0, 0), std::wstring(themeName) == L"dark" ? 0xFF262932u : 0xFFD3D6E0u);
      if (more) more(px);
    }
  }
}

}  // namespace kvtest
