// Wallpaper hiding: the marker and the backup are written before the change,
// the wallpaper comes back from the marker (or the backup) and the marker
// goes. Wine keeps a wallpaper set without SPIF_UPDATEINIFILE in the process
// that set it, which is where these tests look.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "host/wallpaper/WallpaperHider.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using kelvaron::WallpaperPlace;

// A 2 x 2 24-bit bitmap file.
std::string tiny_bmp(uint8_t shade) {
  std::string pixels(16, static_cast<char>(shade));  // 2 rows of 6 bytes, padded to 8
  BITMAPFILEHEADER file{};
  BITMAPINFOHEADER info{};
  info.biSize = sizeof(info);
  info.biWidth = 2;
  info.biHeight = 2;
  info.biPlanes = 1;
  info.biBitCount = 24;
  file.bfType = 0x4D42;
  // Pixel data starts right after both headers: 14 + 40 = 54 bytes. With 16 bytes of pixels the
  // whole file is 70 bytes.
  file.bfOffBits = sizeof(file) + sizeof(info);
  file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
  return std::string(reinterpret_cast<const char*>(&file), sizeof(file)) +
         std::string(reinterpret_cast<const char*>(&info), sizeof(info)) + pixels;
}

// Builds the marker's format: low byte first, with no byte order mark and no terminator, so "a"
// becomes 61 00.
std::string utf16le(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

bool set_wallpaper(const std::wstring& path) {
  // The API takes a non-const pointer, so it gets a copy it may write to. An empty path clears the
  // wallpaper.
  std::wstring copy = path;
  return SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, copy.data(), SPIF_SENDCHANGE) != FALSE;
}

class Wallpaper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_file(picture_, tiny_bmp(0x40)));
    ASSERT_TRUE(set_wallpaper(picture_));
    ASSERT_EQ(kelvaron::current_wallpaper(), picture_);
  }
  // The wallpaper belongs to the process, not to the fixture, so without this it would carry over
  // into the next test and point into a deleted folder.
  void TearDown() override { set_wallpaper(L""); }

  WallpaperPlace place(bool local_system = false) {
    WallpaperPlace p;
    p.folder = data_.path();
    // Captured by value, because the lambda lives on in the returned place after the parameter is
    // gone.
    p.local_system = [local_system] { return local_system; };
    return p;
  }

  // Both folders must be declared before the paths below, which are built from them during
  // construction.
  TempDir data_;
  TempDir pictures_;
  std::wstring picture_ = pictures_ / L"sea.bmp";
  std::wstring marker_ = data_ / L"wallpaper_hidden";
  std::wstring backup_ = data_ / L"wallpaper_backup";
};

TEST_F(Wallpaper, HidesWithMarkerAndBackupThenRestores) {
  LogCapture log;
  kelvaron::apply_wallpaper(true, place());
  EXPECT_EQ(kelvaron::current_wallpaper(), L"");
  // The marker holds just the path of the hidden wallpaper, while the backup is a byte-for-byte
  // copy of the picture.
  EXPECT_EQ(read_file(marker_), utf16le(picture_));
  EXPECT_EQ(read_file(backup_), tiny_bmp(0x40));
  EXPECT_EQ(log.count("wallpaper hidden while being controlled"), 1u);

  kelvaron::apply_wallpaper(false, place());
  EXPECT_EQ(kelvaron::current_wallpaper(), picture_);
  EXPECT_FALSE(file_exists(marker_));
  EXPECT_TRUE(file_exists(backup_));  // kept until the next hiding overwrites it
  EXPECT_EQ(log.count("wallpaper restored"), 1u);
  // Covers hiding and restoring, since the capture began before both.
  EXPECT_EQ(log.count("failed"), 0u);
}

TEST_F(Wallpaper, WithoutAWallpaperNothingIsWritten) {
  // SetUp has put a wallpaper in place, so it has to be cleared first.
  ASSERT_TRUE(set_wallpaper(L""));
  kelvaron::apply_wallpaper(true, place());
  EXPECT_FALSE(file_exists(marker_));
  EXPECT_FALSE(file_exists(backup_));
}

TEST_F(Wallpaper, AsLocalSystemNothingHappens) {
  kelvaron::apply_wallpaper(true, place(true));
  EXPECT_EQ(kelvaron::current_wallpaper(), picture_);
  EXPECT_FALSE(file_exists(marker_));
}

// A marker whose path names an existing file brings that file back, except for one called
// TranscodedWallpaper, which gives way to the backup. A spare byte at the end is ignored; an empty
// or overlong marker (700 characters, 1400 bytes) leads to the backup.
TEST_F(Wallpaper, RestoreChoosesTheOriginalOrTheBackup) {
  ASSERT_TRUE(write_file(backup_, tiny_bmp(0x80)));
  const std::wstring transcoded = pictures_ / L"TranscodedWallpaper";
  ASSERT_TRUE(write_file(transcoded, tiny_bmp(0x10)));
  struct Case {
    const char* name;
    std::string marker;
    std::wstring expected;
  };
  const Case cases[] = {
      {"original", utf16le(picture_), picture_},
      {"transcoded copy", utf16le(transcoded), backup_},
      {"original gone", utf16le(pictures_ / L"gone.bmp"), backup_},
      {"empty marker", "", backup_},
      {"odd length", utf16le(picture_) + "z", picture_},
      {"overlong", utf16le(std::wstring(700, L'a')), backup_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the result of the case before cannot pass for this one's.
    ASSERT_TRUE(set_wallpaper(L""));
    ASSERT_TRUE(write_file(marker_, c.marker));
    kelvaron::restore_wallpaper(place());
    EXPECT_EQ(kelvaron::current_wallpaper(), c.expected);
    EXPECT_FALSE(file_exists(marker_));
  }
}

// No backup is written here and the original does not exist. The marker must still go, or every
// later restore would fail the same way again.
TEST_F(Wallpaper, RestoreWithNothingLeftSaysSoAndDropsTheMarker) {
  ASSERT_TRUE(write_file(marker_, utf16le(pictures_ / L"gone.bmp")));
  LogCapture log;
  kelvaron::restore_wallpaper(place());
  EXPECT_FALSE(file_exists(marker_));
  EXPECT_EQ(log.count("wallpaper restored (failed: the original and the backup are both gone)"), 1u);
}

TEST_F(Wallpaper, TheHiderAppliesTheWantedStateAndRestoresWhenStopped) {
  kelvaron::WallpaperHider hider(place());
  hider.set_wanted(true);
  // The hider does its work at a time of its own, so the test polls for the marker, for up to 30
  // s.
  const DWORD deadline = GetTickCount() + 30000;
  while (!file_exists(marker_) && GetTickCount() < deadline) Sleep(10);
  ASSERT_TRUE(file_exists(marker_));
  // The checks follow without any waiting, so stop() must not return before the restore is
  // finished.
  hider.stop();
  EXPECT_FALSE(file_exists(marker_));
  EXPECT_EQ(kelvaron::current_wallpaper(), picture_);
}

}  // namespace
}  // namespace kvtest
