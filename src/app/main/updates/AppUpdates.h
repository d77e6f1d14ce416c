// The program's updates, the server's notices and installing this program,
// as the main window shows them: the updater's signals turned into the status
// the settings page shows, toasts and the install prompt, which waits while
// anyone's session would be cut; the notice board; the install question, the
// installer step and the hand-over to the installed copy. It reaches the
// window through `MainFrame`, its widgets and a few hooks.
//
// Files: AppUpdates.cpp (the updater, the update prompt), AppUpdatesNotices.cpp
// (when the board may show a notice), AppUpdatesInstall.cpp (installing).
//
// UI thread only. Tasks it posts check the frame's `alive` flag first.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main/frame/MainFrame.h"
#include "app/main/frame/MainWidgets.h"
#include "app/pages/UpdateStatus.h"
#include "app/shell/LaunchOptions.h"
#include "core/signal/Signal.h"

namespace kelvaron {

class ControllerSessions;
class DialogWindow;
class HostSide;
class NoticeBoard;
class Updater;
struct DialogSpec;

// The arguments a relaunched program gets: the launch options without
// anything that would connect again.
std::wstring relaunchArguments(const LaunchOptions& launch);
// The install prompt of this computer's install state (0 none, 2 another
// copy) and all-users folder; `sessionsEnd`: installing cuts sessions.
DialogSpec installPromptSpec(int state, const std::wstring& folder, bool sessionsEnd, HWND owner, bool fromController,
                             bool someoneControls);
// The update prompt: a required update has no "稍后"; "立即更新" waits 1200 ms.
DialogSpec updatePromptSpec(const std::wstring& version, bool required, const std::wstring& notes, HWND owner,
                            bool localOnly, bool someoneControls);
// The installed copy's command line: it waits for `pid`, under the profile.
std::wstring installHandOverLine(const std::wstring& program, DWORD pid, const std::wstring& profile);

class AppUpdates {
 public:
  // What updates ask of the window beyond its frame.
  struct Hooks {
    std::function<void()> quit;
    // Empty when quitting disconnects nobody.
    std::function<std::wstring()> quitWarning;
  };

  AppUpdates(MainFrame& frame, const MainWidgets& widgets, HostSide& hostSide, ControllerSessions& sessions,
             const LaunchOptions& launch, Hooks hooks);
  ~AppUpdates();
  AppUpdates(const AppUpdates&) = delete;
  AppUpdates& operator=(const AppUpdates&) = delete;

  void setupUpdater(const std::string& server);
  void setupNotices(const std::string& server);
  // Teardown: the updater's signals reach nothing any more.
  void disconnectSignals();

  void checkUpdateNow();
  void promptInstallUpdate(bool force, bool explicitAsk, bool fromController);
  // The prompt owed once the sessions end, when none is live any more.
  void promptDeferredUpdate();
  void checkNoticesNow();
  void askInstallApp(bool fromController);
  void startInstall(bool perUser, bool desktopShortcut, bool fromController);
  // "check-update", "update-prompt", "update-prompt:remote", "check-notices".
  bool updateCommand(const std::wstring& command);
  // "install-state", "install-prompt", "install-prompt:remote".
  bool installCommand(const std::wstring& command);

  const UpdateStatus& updateStatus() const;
  // Null before `setupUpdater`.
  Updater* updater() const;
  DialogWindow* updatePrompt() const;
  bool updatePromptDeferred() const;
  NoticeBoard* noticeBoard() const;
  DialogWindow* installPrompt() const;
  bool installing() const;

 private:
  void noteUpdateState(int32_t state, const std::string& logDetail);
  // Someone is served here or a session this window controls has not ended.
  bool sessionsLive() const;
  void finishInstall(int code, bool perUser, bool fromController);
  bool windowShown() const;

  MainFrame& frame_;
  const MainWidgets& widgets_;
  HostSide& hostSide_;
  ControllerSessions& sessions_;
  const LaunchOptions& launch_;
  Hooks hooks_;
  std::vector<Connection> connections_;
  UpdateStatus status_;
  std::unique_ptr<Updater> updater_;
  bool required_ = false;  // of the latest offer
  std::string notes_;      // of the latest offer, as the server wrote them
  std::wstring readyVersion_;  // the version whose verified download the window was told of
  DialogWindow* updatePrompt_ = nullptr;
  bool promptDeferred_ = false;
  std::unique_ptr<NoticeBoard> noticeBoard_;
  DialogWindow* installPrompt_ = nullptr;
  bool installing_ = false;
};

}  // namespace kelvaron
