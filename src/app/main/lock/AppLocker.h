// The app lock on the main window: when it locks (at start, on hiding or
// minimising, after idle time, on request), the lock page, the lock password
// with its growing waits, unlocking through Windows (Hello or the Windows
// password), the lines and connects held until the unlock, and the lock's
// text commands. It reaches the window through `MainFrame`, its widgets and a
// few hooks.
//
// Files: AppLocker.cpp (locking, unlocking, the idle lock, the page, the
// commands), AppLockerVerify.cpp (Windows' check on a worker thread).
//
// UI thread only. Tasks it posts check the frame's `alive` flag first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/main/frame/MainFrame.h"
#include "app/main/frame/MainWidgets.h"
#include "app/shell/LaunchOptions.h"
#include "core/signal/UiTimer.h"
#include "core/store/AppLock.h"

namespace kelvaron {

class ControllerSessions;
class HostSide;
class Tray;

// The idle lock's seconds: 0 when `idleMinutes` is 0 or less, else the
// environment's KELVARON_LOCK_IDLE_S when it is a number from 1 to 3600, else
// `idleMinutes` minutes.
int32_t lock_idle_seconds_from(const char* environment, int32_t idleMinutes);
int32_t lock_idle_seconds(const AppLock& record);

class AppLocker {
 public:
  // What the lock asks of the window beyond its frame.
  struct Hooks {
    std::function<void(const std::string& line)> runLine;  // a held command line, trusted
    std::function<void()> openSettings;
    std::function<bool()> closeQuits;
    std::function<void()> close;  // the window's close button, as pressed
  };
  // `refused`: Windows passwords were typed and refused.
  using WindowsVerified = std::function<void(bool passed, const std::wstring& message, bool refused)>;

  AppLocker(MainFrame& frame, const MainWidgets& widgets, HostSide& hostSide, ControllerSessions& sessions,
            const LaunchOptions& launch, Hooks hooks);
  ~AppLocker();
  AppLocker(const AppLocker&) = delete;
  AppLocker& operator=(const AppLocker&) = delete;

  // Wires the lock page, the lock button and the tray's item, reads
  // lock.json and locks when it asks to at start.
  void setup(Tray* tray);
  // Teardown: no idle check runs any more.
  void stopIdleTimer();

  // Reasons are logged as given ("start", "manual", "idle", "password", ...).
  void lockApp(const char* reason);
  void unlockApp(const char* reason);
  // Locks first when the lock asks to on hiding.
  void minimize();
  void unlockWithPassword(const std::wstring& password);
  void osUnlockApp();
  // Runs `done` on the UI thread, at most once; a request while one runs is dropped.
  void verifyWithWindows(const std::wstring& reason, WindowsVerified done);
  // Asks Windows Hello whether it is ready; `logOnly` changes nothing.
  void startHelloCheck(bool logOnly);
  void onAppLockChanged();
  void syncLockPage();
  // The lock page's message line: a connect waits for the unlock.
  void showLockHold();
  void setLockSessionLine(size_t count);
  // While locked: holds a "connect" line until unlock and takes (ignores)
  // every other line but the lock's and the tray's own words; true when it
  // took the line.
  bool filterWhileLocked(const std::wstring& verb, const std::wstring& argument, const std::string& line);
  // Holds `line` to run after the unlock, in place of (and wiping) any held one.
  void holdLine(const std::string& line);
  // The lock's words of an "app" command; false when it is none of them.
  bool lockCommand(const std::wstring& command);

  bool locked() const;
  // The lock asks to lock when the window is hidden or minimised.
  bool locksOnHide() const;
  const AppLock& record() const;
  bool verifying() const;
  bool helloAvailable() const;
  const std::string& heldLine() const;
#if defined(KELVARON_TEST_BUILD)
  void set_locked_for_tests(bool locked);
#endif

 private:
  void armIdleLock();
  void idleCheck();
  void showLockWait(int tryResult);
  void saveLockRecord();
  void runHeldWork();
  bool windowShown() const;

  MainFrame& frame_;
  const MainWidgets& widgets_;
  HostSide& hostSide_;
  ControllerSessions& sessions_;
  const LaunchOptions& launch_;
  Hooks hooks_;
  Tray* tray_ = nullptr;
  AppLock record_;
  int64_t lastActivity_ = 0;  // app_now_ms
  UiTimer idleTimer_;
  bool locked_ = false;
  bool verifying_ = false;
  bool helloAvailable_ = false;
  std::string heldLine_;  // a connect line held while locked; wiped when dropped
};

}  // namespace kelvaron
