#include "support/Gallery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/clip/Clipboard.h"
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

void save_screen_shot(const RECT& rect, const std::wstring& name) {
  const Pixels part = screen_pixels(rect);
  ASSERT_FALSE(part.empty());
  std::vector<uint8_t> bgra(part.data.size() * 4);
  for (size_t i = 0; i < part.data.size(); ++i) {
    const uint32_t px = part.data[i] | 0xFF000000u;  // the screen leaves alpha unset
    std::memcpy(&bgra[i * 4], &px, 4);
  }
  std::vector<uint8_t> png;
  ASSERT_TRUE(png_encode_bgra(part.width, part.height, bgra, &png));
  CreateDirectoryW(gallery_folder().c_str(), nullptr);
  ASSERT_TRUE(write_file(gallery_folder() + L"\\" + name, std::string(png.begin(), png.end())));
}

}  // namespace kvtest
