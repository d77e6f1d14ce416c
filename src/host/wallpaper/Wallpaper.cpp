/*
 * Hides the desktop wallpaper by setting an empty path and later restores it from files kept in
 * one folder. Hiding copies the picture, writes its path to the marker, and only then changes the
 * desktop, so an interruption after the change still leaves what a restore needs. Restoring does
 * nothing without a marker; otherwise it prefers the recorded file, falls back to the copy, and
 * deletes the marker. Both directions do nothing when hiding is disabled or the process runs as
 * the local system.
 */
#include "host/wallpaper/Wallpaper.h"

#include <windows.h>

#include <cwctype>
#include <mutex>

#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

std::wstring folder_of(const WallpaperPlace& place) { return place.folder.empty() ? data_dir() : place.folder; }

bool skipped(const WallpaperPlace& place) {
  if (wallpaper_hiding_disabled()) return true;
  return place.local_system ? place.local_system() : is_local_system();
}

bool file_exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool set_wallpaper(const std::wstring& path) {
  // The call takes a non-const pointer, so it gets a copy of its own.
  std::wstring copy = path;
  return SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, copy.data(), SPIF_SENDCHANGE) != FALSE;
}

// Matches the name of the file where Windows keeps its own converted copy of the wallpaper. Its
// content can change with the wallpaper, so restore_wallpaper uses the backup instead of this
// path.
bool is_transcoded(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(c));
  return name == L"transcodedwallpaper";
}

void hide(const WallpaperPlace& place) {
  wchar_t buffer[kWallpaperPathUnits] = {};
  // An empty path means no picture or one already hidden; returning here keeps an earlier marker
  // and backup from being overwritten.
  if (!SystemParametersInfoW(SPI_GETDESKWALLPAPER, kWallpaperPathUnits, buffer, 0) || buffer[0] == 0) return;
  const std::wstring path = buffer;
  const std::wstring folder = folder_of(place);
  const std::wstring backup = folder + L"\\" + kWallpaperBackupName;
  if (!CopyFileW(path.c_str(), backup.c_str(), FALSE)) {
    LOG_WARN("wallpaper not hidden: cannot copy %ls (%lu)", path.c_str(), GetLastError());
    return;
  }
  std::string bytes;
  // Stores each UTF-16 unit low byte first: the letter C (0x0043) becomes 43 00. restore_wallpaper
  // joins the pairs in the same order.
  for (wchar_t c : path) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  const std::wstring marker = folder + L"\\" + kWallpaperMarkerName;
  if (!atomic_replace(marker, bytes)) {
    LOG_WARN("wallpaper not hidden: cannot write the restore marker (%lu)", GetLastError());
    return;
  }
  wchar_t empty[1] = {0};
  if (SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, empty, SPIF_SENDCHANGE)) {
    LOG_INFO("wallpaper hidden while being controlled");
  } else {
    // Read before DeleteFileW, which can replace the last error.
    const DWORD error = GetLastError();
    DeleteFileW(marker.c_str());
    LOG_WARN("wallpaper not hidden: SPI_SETDESKWALLPAPER failed (%lu)", error);
  }
}

}  // namespace

bool wallpaper_hiding_disabled() {
  static std::once_flag once;
  static bool disabled = false;
  std::call_once(once, [] { disabled = get_env("KELVARON_NO_WALLPAPER") == "1"; });
  return disabled;
}

std::wstring current_wallpaper() {
  wchar_t buffer[kWallpaperPathUnits] = {};
  if (!SystemParametersInfoW(SPI_GETDESKWALLPAPER, kWallpaperPathUnits, buffer, 0)) return {};
  return buffer;
}

void apply_wallpaper(bool hide_it, const WallpaperPlace& place) {
  if (skipped(place)) return;
  if (hide_it) hide(place);
  else restore_wallpaper(place);
}

void restore_wallpaper(const WallpaperPlace& place) {
  if (skipped(place)) return;
  const std::wstring folder = folder_of(place);
  const std::wstring marker = folder + L"\\" + kWallpaperMarkerName;
  std::string bytes;
  const int read = read_file(marker, &bytes);
  if (read == kReadMissing) return;
  // A damaged marker gives as much of the path as it holds; a path that names
  // no file falls back to the backup copy.
  if (read != kReadOk) bytes.clear();
  if (bytes.size() > kMaxWallpaperMarkerBytes) bytes.resize(kMaxWallpaperMarkerBytes);
  // Drops an odd last byte, since a unit needs two: 7 bytes become 6, giving 3 units.
  bytes.resize(bytes.size() & ~size_t{1});
  std::wstring path(bytes.size() / 2, L'\0');
  for (size_t i = 0; i < path.size(); ++i) {
    path[i] = static_cast<wchar_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  std::wstring chosen;
  if (!path.empty() && !is_transcoded(path) && file_exists(path)) chosen = path;
  else chosen = folder + L"\\" + kWallpaperBackupName;
  const bool ok = file_exists(chosen) && set_wallpaper(chosen);
  // The marker goes even when the restore failed, so the next start does not try again.
  DeleteFileW(marker.c_str());
  LOG_INFO("wallpaper restored%s", ok ? "" : " (failed: the original and the backup are both gone)");
}

}  // namespace kelvaron
