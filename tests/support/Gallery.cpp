/*
 * Starts the gallery program, one mode at a time or several joined in one run, and checks the PNG
 * pages found in its folder. A run has to finish before its pages are read. Screen shots go into
 * the same folder but come from the screen, not from the gallery program.
 */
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

std::optional<DWORD> run_gallery_for_suite(const std::vector<GalleryMode>& modes) {
  const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
  // There is a current suite only while gtest is running one.
  if (!suite) return std::nullopt;
  std::wstring joined;
  DWORD timeout_ms = 0;
  for (const GalleryMode& m : modes) {
    for (int i = 0; i < suite->total_test_count(); ++i) {
      const testing::TestInfo* info = suite->GetTestInfo(i);
      // Tests left out by a filter add neither a mode nor time. Two selected modes "a" and "b"
      // with 1000 and 2000 ms become "a,b" with 3000 ms.
      if (!info->should_run() || std::strcmp(info->name(), m.test) != 0) continue;
      joined += (joined.empty() ? L"" : L",") + std::wstring(m.mode);
      timeout_ms += m.timeout_ms;
    }
  }
  // Nothing selected counts as success, without starting a process.
  if (joined.empty()) return 0u;
  return run_process(L"\"" + exe_dir() + L"\\ui_gallery.exe\" " + joined + L" \"" + gallery_folder() + L"\"",
                     timeout_ms);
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
      // Compares the whole ARGB value, so the pixel must be opaque and exact.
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
    // Little-endian storage puts the bytes in B, G, R, A order, as the encoder expects.
    std::memcpy(&bgra[i * 4], &px, 4);
  }
  std::vector<uint8_t> png;
  ASSERT_TRUE(png_encode_bgra(part.width, part.height, bgra, &png));
  // Fails harmlessly when the folder exists; a folder that is really missing shows up in the write
  // below.
  CreateDirectoryW(gallery_folder().c_str(), nullptr);
  ASSERT_TRUE(write_file(gallery_folder() + L"\\" + name, std::string(png.begin(), png.end())));
}

}  // namespace kvtest
