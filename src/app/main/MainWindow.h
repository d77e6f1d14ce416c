// The program's main window: the frame (sidebar, top bar, content pages and
// the lock page's slot), the toast router every other part of the interface
// uses, the window messages it answers, the commands a second launch hands
// over, and the teardown order of everything it owns. Its parts are classes
// of their own that reach it through `MainFrame` (and hooks of their own):
// the host side (host/HostSide.h), the controller sessions
// (sessions/ControllerSessions.h), the app lock (lock/AppLocker.h), the
// account and its sign-in gate (account/AccountGate.h), link requests
// (link/LinkRequests.h) and updates, notices and installing
// (updates/AppUpdates.h).
//
// Files:
//   MainWindow.cpp          construction, teardown, toasts, window messages, the theme
//   MainWindowStart.cpp     starting the parts and the frame's services in their order
//   MainWindowFrame.cpp     the frame's answers to the parts, the parts' hooks
//   MainWindowContent.cpp   the sidebar, the account card, the top bar, the content pages, switching pages
//   MainWindowPages.cpp     the pages' callbacks, saved settings, sending files to the controller
//   MainWindowCommands.cpp  a second launch's command lines, app and tray commands, the state log
//   MainWindowShell.cpp     the tray and its menu, closing and quitting, the saved position
//   MainWindowPresence.cpp  the presence monitor's answers and the online reminders
//   MainWindowHostPrefs.cpp keep-awake, the busy marker of a service update, the wallpaper
//   MainWindowDevices.cpp   device actions, desktop shortcuts and the LAN scan
//
// UI thread only. Tasks it posts check the shared `alive` flag first.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/kit/ControllerInput.h"
#include "app/main/MainWindowRules.h"
#include "app/main/account/AccountGate.h"
#include "app/main/frame/MainFrame.h"
#include "app/main/frame/MainWidgets.h"
#include "app/main/host/HostSide.h"
#include "app/main/link/LinkRequests.h"
#include "app/main/lock/AppLocker.h"
#include "app/main/sessions/ControllerSessions.h"
#include "app/main/updates/AppUpdates.h"
#include "app/pages/MainPages.h"
#include "app/shell/LaunchOptions.h"
#include "app/shell/Tray.h"
#include "core/shell/KeepAwake.h"
#include "core/signal/Signal.h"
#include "core/signal/UiTimer.h"
#include "ui/window/Window.h"

namespace kelvaron {

class Box;
class BusyMarker;
class LanScan;
class PresenceMonitor;
class WallpaperHider;
struct LanDevice;
struct Settings;

constexpr wchar_t kMainWindowClass[] = L"KelvaronMain";
constexpr float kMainContentWidth = 620;
constexpr float kMainHeight = 540;

class MainWindow : public ui::Window, private MainFrame {
 public:
  explicit MainWindow(LaunchOptions launch);
  ~MainWindow() override;

  // Creates and shows (or, for --tray, hides) the window; false when it
  // cannot be made.
  bool Open();
  // A command line a second launch handed over: false only while quitting.
  // A lower-integrity client can only raise the window.
  bool onPipeCommand(const std::string& line, bool trusted);
  // True when the verb is one the window knows.
  bool runCommand(const PipeCommand& command);
  void appCommand(const std::wstring& command);
  // The "pull" verb: a file or folder of the peer into a local folder.
  void pullFiles(const std::wstring& remotePath, const std::wstring& localFolder);
  void raise();
  // The connect this launch asked for (--connect), once the window is open.
  void startLaunchConnect();

  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnCloseRequested() override;
  void OnDestroyed() override;
  void OnActivated(bool active) override;

  // The one toast entry point (tone: theme::Tone).
  void toast(int tone, const std::wstring& text, bool force) override;
  void showPage(int index) override;
  void openSettings();
  void updateTopBarHint();
  void toggleSidebar();
  // Minimise and close buttons appended to the bar.
  std::pair<IconTool*, IconTool*> makeWindowButtons(ui::Widget* bar);
  // True when closing quits rather than hiding to the tray.
  bool closeQuits() const;
  void updateCloseButtonTip();
  // Switches the palette to light or dark and repaints every toolkit window.
  void applyTheme(bool light);

  // The notification-area icon and the handlers behind its menu.
  void setupTray();
  void trayQuit(bool fromController);
  // Empty when quitting disconnects nobody.
  std::wstring quitWarning() const;
  void quit();
  // `window/position`: the top-left corner in screen pixels, "x,y".
  void saveWindowPosition();
  bool restoreWindowPosition();
  // The tray's recent devices: the latest distinct targets, each starting a connect.
  std::vector<Tray::Item::Entry> recentDeviceEntries();

  // Creates the host engine and its accessories, wires them and starts
  // listening when `host/listen` allows.
  void startEngines();
  // The interface of the service's system-host agent.
  bool serviceMode() const override;
  // The presence monitor's answer: the pages' online marks, the devices
  // item's badge and the online reminders.
  void applyPresence(const std::vector<std::string>& codes, bool online);
  // Announces the reminded devices that went online or offline since the
  // last answer; the first answer only records their states.
  void onPresence(const std::set<std::string>& online);
  // Hands the presence monitor the codes of the merged device list and of
  // every device with an online reminder.
  void watchPresence() override;
  // Polls while shown, or while any device has an online reminder.
  void setPresenceActive(bool shown);
  // Takes over the host preferences of the settings and applies what
  // depends on them; runs again every minute with the settings read anew.
  void applyHostPrefs(const Settings& settings);
  // Keep-awake and the busy marker that holds back a service update.
  void markUpdateBusy() override;
  // Hides the wallpaper while this computer is controlled, when asked to.
  void syncWallpaper() override;
  void syncAccountCard() override;

  // Page wiring (MainWindowPages.cpp), device actions and the LAN scan
  // (MainWindowDevices.cpp).
  void wirePages();
  void onSettingsSaved(const Settings& settings);
  void sendFilesToController(const std::vector<std::wstring>& paths);
  void renewTemporaryCode();
  // The remote page with the keyboard in its connect card's code box.
  void focusConnectCard();
  void onDeviceBookChanged();
  void wireDevices();
  void connectDevice(const std::string& code, int32_t mode);
  void createDesktopShortcut(const std::string& code);
  void scanLan();
  void devicesCommand(const std::wstring& text);

  // The parts, and the state the tests read.
  HostSide& hostSide() { return *hostSide_; }
  const HostSide& hostSide() const { return *hostSide_; }
  ControllerSessions& sessions() { return *sessions_; }
  const ControllerSessions& sessions() const { return *sessions_; }
  AppLocker& appLock() { return *locker_; }
  AccountGate& accountGate() { return *account_; }
  LinkRequests& linkRequests() { return *links_; }
  AppUpdates& updates() { return *updates_; }
  const MainWidgets& widgets() const { return widgets_; }
  Tray* tray() const { return tray_.get(); }
  PresenceMonitor* presence() const { return presence_.get(); }
  LanScan* lanScan() const { return lanScan_.get(); }
  WallpaperHider* wallpaper() const { return wallpaper_.get(); }
  const KeepAwake& keepAwake() const { return keepAwake_; }
  DialogWindow* quitPrompt() const { return quitPrompt_; }
  bool quitting() const { return quitting_; }
  bool keepAwakePref() const { return keepAwakePref_; }
  bool hideWallpaperPref() const { return hideWallpaperPref_; }

 private:
  // MainFrame (MainWindowFrame.cpp).
  HWND ownerWindow() const override;
  std::shared_ptr<bool> aliveFlag() const override;
  bool isQuitting() const override;
  bool isLocked() const override;
  bool inputFromController() const override;
  void deviceCodeChanged() override;
  ui::Host* toolkitHost() const override;
  void bringToFront() override;
  bool hasSignIn() override;
  bool holdForSignIn(const std::wstring& target, std::function<void()> resume, bool ask) override;
  bool hasSessionToken() const override;
  void refreshAccountDevices() override;
  void showLockHold() override;
  void promptDeferredUpdate() override;
  void setSessionsBadge(size_t count) override;
  void setLockSessionLine(size_t count) override;
  bool sessionWindowInFront() const override;
  bool canOpenSession() const override;
  SessionEngine* claimSessionEngine() override;
  void startConnect(const std::wstring& code, const std::wstring& password, bool acceptChanged, bool confirmFirst,
                    bool skipCodeCheck, int32_t mode, SessionEngine* engine) override;
  SessionPane* findPane(const SessionEngine* engine, RemoteWindow** owner = nullptr) const override;
  bool markReverseConnect(const SessionEngine* engine) override;
  void endQuietly(const SessionEngine* engine) override;

  // The parts (MainWindowFrame.cpp makes them with their hooks).
  void makeParts();
  void closeFromButton();
  void showAccountPage();
  Box* buildTopBar(ui::Widget* column);
  float sidebarWidth() const;
  void releaseKeepAwake();
  void logState();
  void logTrayMenu();
  // A "tray:" command's rest: false when it names no tray item at all.
  bool trayItemCommand(const std::string& rest);
  void showQuitPrompt(const std::wstring& warning, bool fromController, bool withOwner, const char* what);

  const LaunchOptions launch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  MainWidgets widgets_;
  std::unique_ptr<HostSide> hostSide_;
  std::unique_ptr<ControllerSessions> sessions_;
  std::unique_ptr<AppLocker> locker_;
  std::unique_ptr<AccountGate> account_;
  std::unique_ptr<LinkRequests> links_;
  std::unique_ptr<AppUpdates> updates_;
  KeepAwake keepAwake_;
  std::unique_ptr<BusyMarker> busyMarker_;
  UiTimer hostPrefsTimer_;  // re-reads the host preferences
  UiTimer launchConnectTimer_;  // starts the launch's connect after the window is up
  std::unique_ptr<WallpaperHider> wallpaper_;
  std::vector<Connection> connections_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<PresenceMonitor> presence_;
  std::map<std::string, bool> presenceSeen_;  // reminded device code -> online at the last answer
  std::unique_ptr<Signal<std::vector<LanDevice>>> lanScanFound_;
  std::unique_ptr<LanScan> lanScan_;
  DialogWindow* quitPrompt_ = nullptr;
  bool keepAwakePref_ = true;
  bool screenOnPref_ = true;
  bool hideWallpaperPref_ = true;
  ControllerInputState inputOrigin_{};
  bool lastInputFromController_ = false;
  bool closeFromController_ = false;
  bool quitting_ = false;
};

}  // namespace kelvaron
