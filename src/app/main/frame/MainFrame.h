// The main window as its parts (the host side, the controller sessions, the
// app lock, the account, link requests, updates) see it: the toasts, the
// pages, the owner window, the lock and quit state, and the few facts one
// part needs from another. The main window implements it;
// the parts never include the main window's header.
//
// UI thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ui {
class Host;
}

namespace kelvaron {

class DevicesPage;
class HistoryPage;
class PageStack;
class RemotePage;
class RemoteWindow;
class SessionEngine;
class SessionPane;
class SettingsPage;
class TransferPage;
class Tray;

// Content page indices; 4 is an empty placeholder.
enum MainPage : int {
  kPageRemote = 0,
  kPageDevices = 1,
  kPageTransfer = 2,
  kPageHistory = 3,
  kPagePlaceholder = 4,
  kPageSettings = 5,
  kPageAccount = 6,
};

// The frame's pages and tray, made before the parts are wired.
struct FramePages {
  RemotePage* remote = nullptr;
  DevicesPage* devices = nullptr;
  HistoryPage* history = nullptr;
  TransferPage* transfer = nullptr;
  SettingsPage* settings = nullptr;
  PageStack* content = nullptr;
  Tray* tray = nullptr;
};

// How a connect asks to run: 0 as the remote page's mode tabs say, 1 control,
// kConnectFileTransfer (2) or kConnectViewOnly (3).
constexpr int32_t kConnectAsTabs = 0;
constexpr int32_t kConnectControl = 1;

class MainFrame {
 public:
  // The one toast entry point (tone: theme::Tone).
  virtual void toast(int tone, const std::wstring& text, bool force) = 0;
  virtual void showPage(int index) = 0;
  // The window dialogs of the parts are owned by.
  virtual HWND ownerWindow() const = 0;
  // The flag every posted task checks first; false once the window goes.
  virtual std::shared_ptr<bool> aliveFlag() const = 0;
  virtual bool isQuitting() const = 0;
  virtual bool isLocked() const = 0;
  // The latest mouse or keyboard input to the main window came from the controller.
  virtual bool inputFromController() const = 0;
  // Keep-awake and the busy marker that holds back a service update.
  virtual void markUpdateBusy() = 0;
  // Hides the wallpaper while this computer is controlled, when asked to.
  virtual void syncWallpaper() = 0;
  virtual void syncAccountCard() = 0;
  // This computer's device code changed (empty while it has none).
  virtual void deviceCodeChanged() = 0;
  // A session window of this program is in front.
  virtual bool sessionWindowInFront() const = 0;
  // The toolkit host of the main window: its focus and its dialogs.
  virtual ui::Host* toolkitHost() const = 0;
  virtual void bringToFront() = 0;
  // The interface of the service's system-host agent.
  virtual bool serviceMode() const = 0;

  // ---- For the controller sessions.
  // Holds `resume` until a sign-in succeeds (true), or discards it when a
  // sign-in exists (false: the caller goes on).
  virtual bool holdForSignIn(const std::wstring& target, std::function<void()> resume, bool ask) = 0;
  // The account holds a session token.
  virtual bool hasSessionToken() const = 0;
  virtual void refreshAccountDevices() = 0;
  // The lock page's message line: a connect waits for the unlock.
  virtual void showLockHold() = 0;
  // The update prompt owed once the sessions end, when none is live any more.
  virtual void promptDeferredUpdate() = 0;
  // Hands the presence monitor the codes of the device list and the reminders.
  virtual void watchPresence() = 0;
  // The sidebar's badge and the lock page's line of the live sessions.
  virtual void setSessionsBadge(size_t count) = 0;
  virtual void setLockSessionLine(size_t count) = 0;

  // ---- For the host side's reverse connections.
  virtual bool hasSignIn() = 0;
  virtual bool canOpenSession() const = 0;
  virtual SessionEngine* claimSessionEngine() = 0;
  virtual void startConnect(const std::wstring& code, const std::wstring& password, bool acceptChanged,
                            bool confirmFirst, bool skipCodeCheck, int32_t mode, SessionEngine* engine) = 0;
  // The pane of the engine in any session window, and the window that owns it.
  virtual SessionPane* findPane(const SessionEngine* engine, RemoteWindow** owner = nullptr) const = 0;
  // Marks the connect just started on `engine` as one back to a host that
  // invited this device; false when it has no record or ended at once.
  virtual bool markReverseConnect(const SessionEngine* engine) = 0;
  // The session of `engine` ends without a closed page or an end note.
  virtual void endQuietly(const SessionEngine* engine) = 0;

 protected:
  ~MainFrame() = default;
};

}  // namespace kelvaron
