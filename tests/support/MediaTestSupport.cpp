/*
 * Paints a test picture of eight vertical colour bars and saves encoded frames as an IVF file. The
 * bar table holds red, green, blue, while the picture has four bytes a pixel in the order blue,
 * green, red, alpha.
 */
#include "support/MediaTestSupport.h"

#include <cstdio>

#include "core/base/Text.h"

namespace kvtest {

const std::array<std::array<uint8_t, 3>, 8> kBars = {{
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0},
}};

std::vector<uint8_t> colour_bars(int width, int height) {
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Integer division picks the bar: at width 64, x = 7 gives 56 / 64 = 0 and x = 8 gives 1.
      const auto& c = kBars[static_cast<size_t>(x * 8 / width)];
      uint8_t* p = &picture[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = c[2];
      p[1] = c[1];
      p[2] = c[0];
      p[3] = 255;
    }
  return picture;
}

std::wstring media_out_dir() {
  const std::string dir = kelvaron::get_env("KELVARON_TEST_MEDIA_DIR");
  if (dir.empty()) return {};
  // Wine maps drive Z: to the Unix root by default, so an absolute Unix path only needs the prefix
  // and backslashes.
  std::wstring path = L"Z:" + kelvaron::utf8_to_wide(dir);
  for (auto& ch : path)
    if (ch == L'/') ch = L'\\';
  // The result is ignored because the folder may already exist; parent folders are not created.
  CreateDirectoryW(path.c_str(), nullptr);
  return path;
}

namespace {
void put16(std::string& s, uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); }
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}
}  // namespace

bool write_ivf(const std::wstring& path, int width, int height, int fps,
               const std::vector<std::vector<uint8_t>>& frames) {
  std::string bytes = "DKIF";
  put16(bytes, 0);
  // The header's own length: the fields from the signature to the last zero add up to 32 bytes.
  put16(bytes, 32);
  bytes += "VP90";
  put16(bytes, static_cast<uint16_t>(width));
  put16(bytes, static_cast<uint16_t>(height));
  put32(bytes, static_cast<uint32_t>(fps));
  put32(bytes, 1);
  put32(bytes, static_cast<uint32_t>(frames.size()));
  put32(bytes, 0);
  uint32_t pts = 0;
  for (const auto& f : frames) {
    put32(bytes, static_cast<uint32_t>(f.size()));
    put32(bytes, pts++);
    // The upper half of the 64-bit timestamp, whose lower half is the frame's index.
    put32(bytes, 0);
    bytes.append(reinterpret_cast<const char*>(f.data()), f.size());
  }
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (!file) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write.
  return fclose(file) == 0 && ok;
}

}  // namespace kvtest
