// Hiding the desktop wallpaper while the host is being controlled, and putting
// it back afterwards, also at the next start when the program ended while it
// was hidden. Before the change the marker `wallpaper_hidden` records the
// wallpaper's path and `wallpaper_backup` holds a copy of the file.
//
// The wallpaper is set without SPIF_UPDATEINIFILE, so the user's profile keeps
// the user's wallpaper whatever happens to this process.
//
// Called on the hider's worker thread, and by the main window at start-up
// before the worker exists.
#pragma once

#include <functional>
#include <string>

namespace kelvaron {

constexpr wchar_t kWallpaperMarkerName[] = L"wallpaper_hidden";
constexpr wchar_t kWallpaperBackupName[] = L"wallpaper_backup";
constexpr size_t kWallpaperPathUnits = 520;
// At most this many bytes of the marker are read.
constexpr size_t kMaxWallpaperMarkerBytes = 1038;

struct WallpaperPlace {
  std::wstring folder;                     // empty: data_dir()
  std::function<bool()> local_system;      // empty: is_local_system
};

// KELVARON_NO_WALLPAPER is "1" (read once per process).
bool wallpaper_hiding_disabled();

void apply_wallpaper(bool hide, const WallpaperPlace& place = {});
void restore_wallpaper(const WallpaperPlace& place = {});

// The wallpaper path this process sees (empty: none).
std::wstring current_wallpaper();

}  // namespace kelvaron
