// The program's main window: the frame (sidebar, top bar, content pages and
// the lock page's slot), the toast router every other part of the interface
// uses, the window messages it answers, the commands a second launch hands
// over, and the teardown order of everything it owns. Its two parts are
// classes of their own that reach it through `MainFrame` only: the host side
// (host/HostSide.h) and the controller sessions (sessions/ControllerSessions.h).
//
// Files:
//   MainWindow.cpp          construction, teardown, toasts, window messages, the theme
//   MainWindowStart.cpp     starting the parts and the frame's services in their order
//   MainWindowContent.cpp   the sidebar, the top bar, the content pages, switching pages
//   MainWindowPages.cpp     the pages' callbacks, saved settings, sending files to the controller
//   MainWindowCommands.cpp  a second launch's command lines, app and tray commands, the state log
//   MainWindowShell.cpp     the tray and its menu, closing and quitting, the saved position
//   MainWindowPresence.cpp  the presence monitor's answers and the online reminders
//   MainWindowHostPrefs.cpp keep-awake, the busy marker of a service update, the wallpaper
//   MainWindowDevices.cpp   device actions, desktop shortcuts and the LAN scan
//   MainWindowLock.cpp      the app lock and its page; MainWindowVerify.cpp: Windows' check
//   MainWindowLink.cpp      link requests
//   MainWindowAccount.cpp   the account and the sign-in gate
//   MainWindowUpdates.cpp   updates; MainWindowNotices.cpp: notices
//   MainWindowInstall.cpp   installing this program
//
// UI thread only. Tasks it posts check the shared `alive` flag first.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/kit/ControllerInput.h"
#include "app/main/MainWindowRules.h"
#include "app/main/frame/MainFrame.h"
#include "app/main/host/HostSide.h"
#include "app/main/sessions/ControllerSessions.h"
#include "app/pages/MainPages.h"
#include "app/pages/UpdateStatus.h"
#include "app/shell/LaunchOptions.h"
#include "app/shell/Tray.h"
#include "core/store/AppLock.h"
#include "core/shell/KeepAwake.h"
#include "core/signal/Signal.h"
#include "core/signal/UiTimer.h"
#include "ui/window/Window.h"

namespace ui {
class Dialog;
}

namespace kelvaron {

class Box;
class BusyMarker;
struct Settings;
class IconTool;
class PageStack;
class Sidebar;
class TextView;
class WallpaperHider;
class RemotePage;
class DevicesPage;
class TransferPage;
class HistoryPage;
class SettingsPage;
class AccountPage;
class Tray;
class PresenceMonitor;
class DialogWindow;
struct DialogSpec;
class RemoteWindow;
class SessionEngine;
class SessionPane;
class Account;
struct AccountReply;
class LockPage;
class LanScan;
struct LanDevice;
class Updater;
class NoticeBoard;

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
  // While the app is locked: holds a "connect" line until unlock and takes
  // (ignores) every other line but the lock's and the tray's own words; true
  // when it took the line.
  bool filterWhileLocked(const std::wstring& verb, const std::wstring& argument, const std::string& line);
  // True when the verb is one the window knows.
  bool runCommand(const PipeCommand& command);
  void appCommand(const std::wstring& command);
  // The "pull" verb: a file or folder of the peer into a local folder.
  void pullFiles(const std::wstring& remotePath, const std::wstring& localFolder);
  void raise();

  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnCloseRequested() override;
  void OnDestroyed() override;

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
  void OnActivated(bool active) override;
  // Hides the wallpaper while this computer is controlled, when asked to.
  void syncWallpaper() override;
  // ---- The app lock (MainWindowLock, MainWindowVerify).
  void setupAppLock();
  // Reasons are logged as given ("start", "manual", "idle", "password", ...).
  void lockApp(const char* reason);
  void unlockApp(const char* reason);
  void minimize();
  void unlockWithPassword(const std::wstring& password);
  void armIdleLock();
  void idleCheck();
  bool lockCommand(const std::wstring& command);
  void onAppLockChanged();
  void syncLockPage();
  void osUnlockApp();
  // `refused`: Windows passwords were typed and refused.
  using WindowsVerified = std::function<void(bool passed, const std::wstring& message, bool refused)>;
  // Runs `done` on the UI thread, at most once; a request while one runs is dropped.
  void verifyWithWindows(const std::wstring& reason, WindowsVerified done);
  // Asks Windows Hello whether it is ready; `logOnly` changes nothing.
  void startHelloCheck(bool logOnly);
  // The lock page's message line: a connect waits for the unlock.
  void showLockHold() override;
  void showLockWait(int tryResult);
  void saveLockRecord();
  void runHeldWork();
  AppLock lockRecord;
  int64_t lastActivity = 0;  // app_now_ms
  UiTimer idleTimer;
  bool verifying = false;
  bool helloAvailable = false;
  LockPage* lockPage = nullptr;

  // ---- Link requests (MainWindowLink).
  // Asks whether to connect to a link's target (mode "link", "link-files"
  // or "link-view"); a newer request replaces the one waiting.
  void askLinkConnect(const std::wstring& target, const std::wstring& mode);
  void answerLink(bool accepted);
  // "link-state", "link-accept", "link-decline".
  void linkCommand(const std::wstring& command);
  void closeLinkDialog();
  // The launch options' link: asked now, or after the unlock.
  void askLaunchLink();
  std::wstring linkTarget;
  std::wstring linkMode;
  DialogWindow* linkDialog = nullptr;

  // ---- The account and the sign-in gate (MainWindowAccount).
  void setupAccount(const std::string& apiBase);
  // A session token is held, or a test token or saved sign-in exists.
  bool hasSignIn() override;
  // Holds `resume` until a sign-in succeeds (true), or discards it when a
  // sign-in exists (false: the caller goes on).
  bool holdForSignIn(const std::wstring& target, std::function<void()> resume, bool ask) override;
  void refreshAccountDevices() override;
  bool accountCommand(const std::wstring& command);
  void syncAccountCard() override;
  void onAccountChanged();
  void onAccountReply(int op, const AccountReply& reply);
  void answerSignInGate(bool signIn);
  void openAccountPage();
  void resumeAfterSignIn();
  void closeSignInPrompt();
  void dropSignInHold();
  // The top bar's note while the account page waits for a held connect.
  std::wstring signInGateNote() const;
  std::unique_ptr<Account> account;
  std::wstring heldTarget;
  std::function<void()> heldAction;  // owns the held connect's password
  int64_t heldAt = 0;                // app_now_ms
  DialogWindow* signInPrompt = nullptr;
  int pageBeforeGate = -1;
  bool deviceListRetry = false;

  const LaunchOptions launchOptions;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  KeepAwake keepAwake;
  std::unique_ptr<BusyMarker> busyMarker;
  UiTimer hostPrefsTimer;  // re-reads the host preferences
  std::unique_ptr<WallpaperHider> wallpaper;
  std::vector<Connection> connections;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<PresenceMonitor> presence;
  std::map<std::string, bool> presenceSeen;  // reminded device code -> online at the last answer
  DialogWindow* quitPrompt = nullptr;
  bool keepAwakePref = true;
  bool screenOnPref = true;
  bool hideWallpaperPref = true;
  bool appLocked = false;
  std::string heldCommand;  // a connect line held while locked; wiped when dropped
  ControllerInputState inputOrigin{};
  bool lastInputFromController = false;
  bool closeFromController = false;
  bool quitting = false;

  // ---- Page wiring (MainWindowPages.cpp), device actions and the LAN scan
  // (MainWindowDevices.cpp), updates (MainWindowUpdates.cpp), notices
  // (MainWindowNotices.cpp) and installing this program (MainWindowInstall.cpp).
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
  std::unique_ptr<Signal<std::vector<LanDevice>>> lanScanFound;
  std::unique_ptr<LanScan> lanScan;
  void setupUpdater(const std::string& server);
  void noteUpdateState(int32_t state, const std::string& logDetail);
  void checkUpdateNow();
  void promptInstallUpdate(bool force, bool explicitAsk, bool fromController);
  // The prompt owed once the sessions end, when none is live any more.
  void promptDeferredUpdate() override;
  // Someone is served here or a session this window controls has not ended.
  bool sessionsLive() const;
  // Controllers served or waiting for the local decision.
  int controllersHere() const;
  // "check-update", "update-prompt", "update-prompt:remote", "check-notices".
  bool updateCommand(const std::wstring& command);
  void setupNotices(const std::string& server);
  void checkNoticesNow();
  void askInstallApp(bool fromController);
  void startInstall(bool perUser, bool desktopShortcut, bool fromController);
  void finishInstall(int code, bool perUser, bool fromController);
  bool installCommand(const std::wstring& command);
  UpdateStatus updateStatus;
  std::unique_ptr<Updater> updater;
  bool updateRequired = false;  // of the latest offer
  std::string updateNotes;      // of the latest offer, as the server wrote them
  std::wstring updateReadyVersion;  // the version whose verified download the window was told of
  DialogWindow* updatePrompt = nullptr;
  bool updatePromptDeferred = false;
  std::unique_ptr<NoticeBoard> noticeBoard;
  DialogWindow* installPrompt = nullptr;
  bool installing = false;

  PageStack* outerStack = nullptr;
  Sidebar* sidebar = nullptr;
  TextView* titleText = nullptr;
  TextView* hintText = nullptr;
  IconTool* sidebarToggle = nullptr;
  IconTool* lockButton = nullptr;
  IconTool* minimizeButton = nullptr;
  IconTool* closeButton = nullptr;
  PageStack* contentStack = nullptr;
  RemotePage* remotePage = nullptr;
  DevicesPage* devicesPage = nullptr;
  TransferPage* transferPage = nullptr;
  HistoryPage* historyPage = nullptr;
  SettingsPage* settingsPage = nullptr;
  AccountPage* accountPage = nullptr;

  HostSide& hostSide() { return *hostSide_; }
  const HostSide& hostSide() const { return *hostSide_; }
  ControllerSessions& sessions() { return *sessions_; }
  const ControllerSessions& sessions() const { return *sessions_; }

 private:
  HWND ownerWindow() const override { return hwnd; }
  std::shared_ptr<bool> aliveFlag() const override { return alive; }
  bool isQuitting() const override { return quitting; }
  bool isLocked() const override { return appLocked; }
  bool inputFromController() const override { return lastInputFromController; }
  void deviceCodeChanged() override;
  ui::Host* toolkitHost() const override { return host.get(); }
  void bringToFront() override { BringToFront(); }
  bool hasSessionToken() const override;
  void setSessionsBadge(size_t count) override;
  void setLockSessionLine(size_t count) override;
  bool sessionWindowInFront() const override { return sessions_->sessionWindowInFront(); }
  bool canOpenSession() const override { return sessions_->canOpenSession(); }
  SessionEngine* claimSessionEngine() override { return sessions_->claimSessionEngine(); }
  void startConnect(const std::wstring& code, const std::wstring& password, bool acceptChanged, bool confirmFirst,
                    bool skipCodeCheck, int32_t mode, SessionEngine* engine) override {
    sessions_->startConnect(code, password, acceptChanged, confirmFirst, skipCodeCheck, mode, engine);
  }
  SessionPane* findPane(const SessionEngine* engine, RemoteWindow** owner = nullptr) const override {
    return sessions_->findPane(engine, owner);
  }
  bool markReverseConnect(const SessionEngine* engine) override { return sessions_->markReverseConnect(engine); }
  void endQuietly(const SessionEngine* engine) override { sessions_->endQuietly(engine); }

  std::unique_ptr<HostSide> hostSide_;
  std::unique_ptr<ControllerSessions> sessions_;

  Box* buildTopBar(ui::Widget* column);
  float sidebarWidth() const;
  void releaseKeepAwake();
  void logState();
  void logTrayMenu();
  // A "tray:" command's rest: false when it names no tray item at all.
  bool trayItemCommand(const std::string& rest);
  void showQuitPrompt(const std::wstring& warning, bool fromController, bool withOwner, const char* what);
};

}  // namespace kelvaron
