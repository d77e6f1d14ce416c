// What the main window's files work out apart from the window, each checked
// by the tests on its own: a second launch's command lines, the pages'
// indices and titles, the tray's command names, keep-awake, and the text and
// spec of the quit prompt. The parts declare their own beside them: link
// requests (link/LinkRequests.h), the idle lock (lock/AppLocker.h), and the
// install and update prompts (updates/AppUpdates.h).
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>


namespace kelvaron {

class WallpaperHider;
struct DialogSpec;

// One command line split at its tabs: the verb and up to three arguments
// (fields past the fourth are ignored); `fields` counts them all.
struct PipeCommand {
  std::wstring verb;
  std::wstring arg1;
  std::wstring arg2;
  std::wstring arg3;
  size_t fields = 0;
};
PipeCommand splitPipeCommand(const std::string& line);

// The command name of a tray menu item kind ("-" for the separator and
// anything unknown).
const char* trayCommandName(unsigned kind);
// The largest item number a "tray:" command reads; longer digit runs stop there.
constexpr long long kMaxTrayItemNumber = 1 << 20;

// The content index of the launch option `page` (0..6; anything else is 0).
int launchPageIndex(int page);
// The top bar's title of a content page (empty for the placeholder or out of range).
std::wstring mainPageTitle(int index);

// What keeps the computer awake: the system while controlled or controlling,
// or while the host is active with `keep_awake` on and not on battery; the
// display while controlling, or while controlled with `screen_on` on.
struct AwakeWish {
  bool system = false;
  bool display = false;
};
AwakeWish keepAwakeWish(bool controlled, bool controlling, bool hostActive, bool keepAwakePref, bool screenOnPref,
                        bool onBattery);
constexpr uint32_t kHostPrefsRefreshMs = 60000;

// The warning before quitting: `people` controlling this computer (the first
// one's name, hidden while the app is locked) and `live` sessions this window
// controls; empty when quitting disconnects nobody.
std::wstring quitWarningText(int people, int live, bool locked, const std::wstring& firstName);

// The quit prompt: a danger dialog that only the local user may answer
// unless the request itself came from the controller.
DialogSpec quitPromptSpec(const std::wstring& message, HWND owner, bool fromController, bool someoneControls);

// The relay banner's headline as the settings page shows it: line feeds as "，".
std::wstring relayBannerForSettings(const std::wstring& headline);

#if defined(KELVARON_TEST_BUILD)
// Stands in for starting the wallpaper hider's worker (it may throw as the
// real start does); empty restores the real start.
void set_wallpaper_start_for_tests(std::function<std::unique_ptr<WallpaperHider>()> start);
#endif

}  // namespace kelvaron
