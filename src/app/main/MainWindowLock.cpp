// The app lock on the main window: when it locks (at start, on hiding or
// minimising, after idle time, on request), the lock password with its
// growing waits, unlocking through Windows, the work held until the unlock,
// and the lock's text commands.
//
// A lock.json that exists but cannot be used gives a locked stand-in record
// without a verifier: it counts as on everywhere, only Windows verification
// opens it, and it is never saved, so the file stays as it is until a reload
// reads it again.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/main/LockPage.h"
#include "app/main/MainWindow.h"
#include "app/main/WindowsHello.h"
#include "app/pages/LockTexts.h"
#include "app/pages/SettingsPage.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/shell/AppClock.h"
#include "app/shell/TextFormat.h"
#include "app/shell/Tray.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThread.h"
#include "engine/session/SessionEngine.h"
#include "host/input/Typing.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

// Switches the window between its normal pages and the lock page, and keeps the live flag
// appLocked in step with lockRecord, the record that is saved. Locking goes through lockApp and
// unlocking through unlockApp, so the page, toasts, idle timer and saved flag change together.
// Failed passwords and refused Windows checks are noted in the record, from which the page draws
// its countdown. setupAppLock must run first, since it connects the page's buttons and loads the
// record; runHeldWork comes last in an unlock, once appLocked is false.
constexpr int64_t kIdleInputFreshMs = 6000;

// Waits are counted in whole wall-clock seconds, while idle time is measured in milliseconds from
// app_now_ms.
int64_t wallSeconds() { return app_wall_ms() / 1000; }

// The wait still to run at `now`, capped at the longest one; 0 for none.
int32_t waitLeft(const AppLock& record, int64_t now) {
  if (now >= record.retry_at) return 0;
  // With retry_at 1030 and now 1000 this gives 30. The cap also holds when the clock was set back,
  // and it is applied in 64 bits before the value is narrowed.
  return static_cast<int32_t>(std::min<int64_t>(record.retry_at - now, kLockMaxWaitSeconds));
}

const char* helloAnswerName(int answer) {
  return answer == kHelloAvailable ? "available" : answer == kHelloNotSetUp ? "not-set-up" : "unsupported";
}

// The system's last input is recent (GetTickCount's 32 bits wrap around).
bool recentSystemInput() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof(info);
  // When the query fails, the input counts as not recent, so the idle time simply runs on.
  if (!GetLastInputInfo(&info)) return false;
  // Unsigned subtraction gives the right age across the wrap: 0x00000100 - 0xFFFFFF00 is 0x200, or
  // 512 ms.
  return static_cast<DWORD>(GetTickCount() - info.dwTime) <= static_cast<DWORD>(kIdleInputFreshMs);
}

}  // namespace

// An environment value can replace the idle time but cannot turn the idle lock on: with 0 minutes
// the result is 0 whatever it says. With 5 minutes, "20" gives 20 s, while "0", "3601" or "12s"
// fall back to 300 s.
int32_t lock_idle_seconds_from(const char* environment, int32_t idleMinutes) {
  if (idleMinutes <= 0) return 0;
  if (environment && *environment) {
    bool digits = true;
    size_t length = 0;
    for (const char* c = environment; *c; ++c, ++length) digits = digits && *c >= '0' && *c <= '9';
    // At most four digits reach atoi, so the conversion cannot overflow.
    if (digits && length <= 4) {
      const int32_t value = std::atoi(environment);
      if (value >= 1 && value <= 3600) return value;
    }
  }
  return idleMinutes * 60;
}

int32_t lock_idle_seconds(const AppLock& record) {
  // Read once per process; a later change of the variable has no effect until a restart.
  static const std::string environment = get_env("KELVARON_LOCK_IDLE_S");
  return lock_idle_seconds_from(environment.c_str(), record.idle_minutes);
}

void MainWindow::setupAppLock() {
  lockPage->onSubmit = [this](const std::wstring& password) { unlockWithPassword(password); };
  lockPage->onWindowsUnlock = [this] { osUnlockApp(); };
  lockPage->onMinimize = [this] { minimize(); };
  lockPage->onClose = [this] {
    // Noted at the click, because WM_CLOSE is posted and handled later, when other input may have
    // changed lastInputFromController.
    closeFromController = lastInputFromController;
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  };
  settingsPage->onAppLockChanged = [this] { onAppLockChanged(); };
  settingsPage->verifyWindowsAccount = [this](std::function<void()> go) {
    verifyWithWindows(with_product_name(utf8_to_wide("验证本机 Windows 账户以修改%1程序锁")),
                      [this, go](bool passed, const std::wstring& message, bool) {
                        if (passed) {
                          if (go) go();
                        } else if (!message.empty()) {
                          toast(theme::Warning, message, false);
                        }
                      });
  };
  lockButton->onClick = [this] { lockApp("manual"); };
  if (tray) tray->on_lock = [this] { lockApp("tray"); };
  // In service mode the callbacks are connected, but no record is loaded and neither the idle
  // timer nor the Windows Hello check starts here.
  if (serviceMode()) return;
  lockRecord = load_app_lock(app_lock_path());
  lastActivity = app_now_ms();
  // A record saved as locked locks again even without on_start, so quitting and starting anew does
  // not open the window. on_hide counts at start only when the program starts into the tray.
  if (lockIsOn(lockRecord) &&
      (lockRecord.on_start || lockRecord.locked || (lockRecord.on_hide && launchOptions.tray))) {
    lockApp(lockRecord.locked ? "was locked at exit" : "start");
  }
  // Needed even when lockApp did not run, since the lock button and tray must match the loaded
  // record.
  syncLockPage();
  armIdleLock();
  if (lockIsOn(lockRecord) && lockRecord.os_unlock) startHelloCheck(false);
}

void MainWindow::saveLockRecord() {
  // The stand-in of an unusable file is never written over it.
  if (lockRecord.stand_in) return;
  // A failed save is only logged; the lock in memory goes on as set.
  if (!save_app_lock_file(lockRecord)) LOG_WARN("app lock: lock.json could not be saved");
}

// Does nothing when already locked or when the lock is off, so callers need not check first.
void MainWindow::lockApp(const char* reason) {
  if (appLocked || !lockIsOn(lockRecord)) return;
  appLocked = true;
  lockRecord.locked = true;
  // Saved right away rather than at exit, so the next start finds the locked flag even if this run
  // ends abruptly.
  saveLockRecord();
  idleTimer.stop();
  // Open layers, toasts and the settings dialog are dealt with before the page changes, so they do
  // not stay in front of the lock page.
  host->CloseAllLayers();
  host->SetToastsSuppressed(true);
  settingsPage->closeDialog();
  lockPage->reset();
  // A wait from earlier wrong tries may still be running; reset() comes first, then the countdown
  // is put back.
  showLockWait(kUnlockWaiting);
  // Page 1 of the stack is the lock page, page 0 the normal window.
  outerStack->select(1);
  syncLockPage();
  if (IsWindowVisible(hwnd) && !IsIconic(hwnd)) host->SetFocus(lockPage->passwordField->textBox, ui::FocusByKeyboard);
  host->Repaint();
  LOG_INFO("app lock: locked (%s)", reason);
}

void MainWindow::unlockApp(const char* reason) {
  if (!appLocked) return;
  appLocked = false;
  lockRecord.locked = false;
  // Clearing the count and the wait makes the next wrong password the first in a row again.
  lockRecord.fails = 0;
  lockRecord.retry_at = 0;
  saveLockRecord();
  host->SetToastsSuppressed(false);
  lockPage->reset();
  outerStack->select(0);
  // Must come before armIdleLock: otherwise the time spent locked would count as idle and the
  // first check could lock again.
  lastActivity = app_now_ms();
  syncLockPage();
  armIdleLock();
  host->Repaint();
  LOG_INFO("app lock: unlocked (%s)", reason);
  runHeldWork();
}

void MainWindow::runHeldWork() {
  sessions_->runHeldIdentityConnect();
  if (!heldCommand.empty()) {
    // Moved out and cleared before it runs, so a command that has to be held again during the call
    // is not erased afterwards. The local copy is wiped once used.
    std::string line = std::move(heldCommand);
    heldCommand.clear();
    LOG_INFO("app lock: running the connect request that was held");
    onPipeCommand(line, true);
    wipe(&line);
  }
  sessions_->runHeldRetry();
}

void MainWindow::minimize() {
  if (lockIsOn(lockRecord) && lockRecord.on_hide && !appLocked) {
    lockApp("minimized");
    // Carries out pending painting now, so the lock page is drawn before the window is minimised.
    UpdateWindow(hwnd);
  }
  ShowWindow(hwnd, SW_MINIMIZE);
}

void MainWindow::unlockWithPassword(const std::wstring& password) {
  if (!appLocked) return;
  if (lockRecord.stand_in) {
    // No verifier to test against: only Windows may open it, and nothing counts.
    syncLockPage();
    return;
  }
  const int64_t now = wallSeconds();
  // The same `now` serves the try, the remaining wait and the message, so all three agree.
  const int result = lockRecord.try_unlock(password, now);
  if (result == kUnlockOk) {
    unlockApp("password");
    return;
  }
  const int32_t wait = waitLeft(lockRecord, now);
  // A try made during a wait is turned away without a save; only a wrong password that was really
  // tested is written to the file.
  if (result == kUnlockWaiting) {
    LOG_WARN("app lock: unlock refused, %d s of waiting left", wait);
  } else {
    saveLockRecord();
    LOG_WARN("app lock: wrong password (%d in a row, next try in %d s)", lockRecord.fails, wait);
  }
  lockPage->showMessage(lockFailText(lockRecord, result, now), true);
  showLockWait(result);
  if (IsWindowVisible(hwnd) && !IsIconic(hwnd)) host->SetFocus(lockPage->passwordField->textBox, ui::FocusByKeyboard);
}

void MainWindow::showLockWait(int tryResult) {
  const int64_t now = wallSeconds();
  if (waitLeft(lockRecord, now) <= 0) return;
  // Text and seconds are worked out anew from lockRecord on each call, so the countdown follows a
  // record that was reloaded or changed meanwhile. It returns 0 once retry_at is reached.
  lockPage->setWait([this, tryResult](std::wstring* text) {
    const int64_t at = wallSeconds();
    *text = lockFailText(lockRecord, tryResult, at);
    return waitLeft(lockRecord, at);
  });
}

void MainWindow::showLockHold() {
  if (lockPage) lockPage->showMessage(utf8_to_wide("解锁后继续连接"), false);
}

void MainWindow::armIdleLock() {
  idleTimer.stop();
  const int32_t seconds = lock_idle_seconds(lockRecord);
  if (appLocked || !lockIsOn(lockRecord) || seconds <= 0) return;
  // A third of the idle time, held between 0.5 and 5 s: 9 s checks every 3 s, 60 s every 5 s, and
  // 1 s every 500 ms.
  const int64_t interval = std::max<int64_t>(500, std::min<int64_t>(5000, int64_t{seconds} * 1000 / 3));
  idleTimer.start(static_cast<uint32_t>(interval), [this] { idleCheck(); });
}

void MainWindow::idleCheck() {
  const int32_t seconds = lock_idle_seconds(lockRecord);
  if (appLocked || !lockIsOn(lockRecord) || seconds <= 0) return;
  const int64_t t = app_now_ms();
  // Stays 0 when no window is in front, which matches no process of ours.
  DWORD process = 0;
  if (HWND front = GetForegroundWindow()) GetWindowThreadProcessId(front, &process);
  // Input counts as activity only while a window of this process is in front; work in other
  // programs lets the idle time run. The 6 s freshness is longer than the longest check interval
  // of 5 s, so input between two checks is not missed.
  if (process == GetCurrentProcessId() && recentSystemInput()) lastActivity = t;
  if (t - lastActivity >= int64_t{seconds} * 1000) {
    lockApp("idle");
    return;
  }
  armIdleLock();
}

void MainWindow::onAppLockChanged() {
  // Taken before the reload replaces the record, to tell below whether Windows unlocking has just
  // been turned on.
  const bool windowsBefore = lockIsOn(lockRecord) && lockRecord.os_unlock;
  // Only a reload that reads the file replaces a stand-in record.
  lockRecord = load_app_lock(app_lock_path());
  if (!lockRecord.stand_in) lockRecord.locked = appLocked;
  // A newly shortened idle time counts from this change, not from older input.
  lastActivity = app_now_ms();
  const AppLock& r = lockRecord;
  LOG_INFO("app lock: settings now on=%d start=%d hide=%d idle=%d code=%d windows=%d", lockIsOn(r) ? 1 : 0,
           r.on_start ? 1 : 0, r.on_hide ? 1 : 0, r.idle_minutes, r.show_code ? 1 : 0, r.os_unlock ? 1 : 0);
  syncLockPage();
  armIdleLock();
  if (!windowsBefore && lockIsOn(r) && r.os_unlock && !helloAvailable) startHelloCheck(false);
}

// Derives the lock button, tray and lock page from lockRecord and appLocked, so it can be called
// after any change to them. The tray is updated even when there is no lock page yet.
void MainWindow::syncLockPage() {
  const bool on = lockIsOn(lockRecord);
  if (lockButton && lockButton->visible != on) {
    lockButton->SetVisible(on);
  }
  if (tray) {
    tray->lock_enabled = on;
    tray->locked = appLocked;
    tray->code_while_locked = on && lockRecord.show_code;
  }
  if (!lockPage) return;
  const bool code = on && lockRecord.show_code && !hostSide_->deviceCodeText().empty();
  lockPage->codeLine->setText(code ? format_text(utf8_to_wide("本机设备代码　%1"), {hostSide_->deviceCodeText()}) : std::wstring());
  lockPage->codeLine->SetVisible(code);
  const bool windows = on && (lockRecord.os_unlock || lockRecord.stand_in);
  lockPage->windowsButton->SetVisible(windows);
  lockPage->windowsButton->text =
      utf8_to_wide(helloAvailable ? "用 Windows Hello 解锁" : "用 Windows 账户密码解锁");
  lockPage->windowsButton->MarkLayoutDirty();
  if (lockPage->closeButton) lockPage->closeButton->tooltip = utf8_to_wide(closeQuits() ? "退出" : "最小化到托盘");
  lockPage->setPasswordRoute(!lockRecord.stand_in);
  // Shown only on an empty message line and outside a running verification, so it does not replace
  // the result of a try.
  if (appLocked && lockRecord.stand_in && !verifying && lockPage->messageLine->text.empty()) {
    lockPage->showMessage(utf8_to_wide("锁定设置无法读取，请用 Windows 账户解锁"), false);
  }
}

void MainWindow::osUnlockApp() {
  if (!appLocked || verifying || !(lockRecord.os_unlock || lockRecord.stand_in)) return;
  const int64_t now = wallSeconds();
  if (waitLeft(lockRecord, now) > 0) {
    // Windows passwords count against the same waits: during one the button only shows it.
    lockPage->showMessage(lockFailText(lockRecord, kUnlockWaiting, now), false);
    showLockWait(kUnlockWaiting);
    return;
  }
  // The page is disabled and loses focus during the check, so no password can be submitted beside
  // it. The callback enables it again first, whatever the outcome.
  setWidgetEnabled(lockPage->centre, false);
  lockPage->centre->ReleaseFocusWithin();
  verifyWithWindows(with_product_name(utf8_to_wide("验证本机 Windows 账户以解锁%1")),
                    [this](bool passed, const std::wstring& message, bool refused) {
                      setWidgetEnabled(lockPage->centre, true);
                      if (passed) {
                        unlockApp("windows");
                        return;
                      }
                      lockPage->showMessage(message, false);
                      // Only a refusal counts as a failed try and may start a wait; any other
                      // failure just shows its message.
                      if (refused && appLocked) {
                        const int64_t at = wallSeconds();
                        const int result = lockRecord.note_refused(at);
                        saveLockRecord();
                        LOG_WARN("app lock: windows password refused (%d in a row, next try in %d s)",
                                 lockRecord.fails, waitLeft(lockRecord, at));
                        showLockWait(result);
                      }
                      if (appLocked && IsWindowVisible(hwnd) && !IsIconic(hwnd) && !lockRecord.stand_in) {
                        host->SetFocus(lockPage->passwordField->textBox, ui::FocusByKeyboard);
                      }
                    });
}

// Asks for availability on a thread of its own, so a slow answer does not hold up the window. The
// thread touches no members; the result is posted to the UI thread, which tests the alive flag
// first. With logOnly the answer is logged and helloAvailable stays as it was.
void MainWindow::startHelloCheck(bool logOnly) {
  auto live = alive;
  std::thread([this, live, logOnly] {
    const int answer = hello_availability();
    post_to_ui([this, live, logOnly, answer] {
      if (!*live) return;
      LOG_INFO("app lock: windows hello %s", helloAnswerName(answer));
      if (logOnly) return;
      helloAvailable = answer == kHelloAvailable;
      syncLockPage();
    });
  }).detach();
}

// Returns true when the command was taken and false when it is not a lock command, so the caller
// can try it elsewhere.
bool MainWindow::lockCommand(const std::wstring& command) {
#if defined(KELVARON_TEST_BUILD)
  // Locking, unlocking with a password and opening the settings from a
  // script: test builds only.
  if (command == L"lock") {
    if (!lockIsOn(lockRecord)) LOG_INFO("app lock: not locked, the lock is off");
    lockApp("manual");
    return true;
  }
  if (command.rfind(L"unlock:", 0) == 0) {
    if (!appLocked) LOG_INFO("app lock: not locked, nothing to unlock");
    // 7 is the length of "unlock:". This copy of the password is wiped after the try.
    std::wstring password = command.substr(7);
    unlockWithPassword(password);
    wipe(&password);
    return true;
  }
  if (command == L"lock-settings") {
    openSettings();
    return true;
  }
#endif
  if (command == L"lock-state") {
    const AppLock& r = lockRecord;
    const bool held = sessions_->holdsConnect() || !heldCommand.empty();
    LOG_INFO(
        "app lock: state on=%d locked=%d page=%s fails=%d wait=%d start=%d hide=%d idle=%d code=%d windows=%d held=%d",
        lockIsOn(r) ? 1 : 0, appLocked ? 1 : 0, outerStack && outerStack->selected == 1 ? "lock" : "shell", r.fails,
        waitLeft(r, wallSeconds()), r.on_start ? 1 : 0, r.on_hide ? 1 : 0, r.idle_minutes, r.show_code ? 1 : 0,
        r.os_unlock ? 1 : 0, held ? 1 : 0);
    return true;
  }
  if (command == L"lock-page") {
    const auto shown = [](const ui::Widget* w, const std::wstring& text) {
      // A hidden widget is logged as empty, so the line shows what the user sees rather than text
      // left over in it.
      return w->visible ? wide_to_utf8(text) : std::string();
    };
    LOG_INFO("app lock: page code=[%s] windows=[%s] message=[%s] toasts=%s lock-button=%d",
             shown(lockPage->codeLine, lockPage->codeLine->text).c_str(),
             shown(lockPage->windowsButton, lockPage->windowsButton->text).c_str(),
             shown(lockPage->messageLine, lockPage->messageLine->text).c_str(),
             host->toastsSuppressed ? "muted" : "on", lockButton && lockButton->visible ? 1 : 0);
    return true;
  }
  if (command == L"lock-hello") {
    startHelloCheck(true);
    return true;
  }
  // Has to stay after the comparisons above, since "lock-state", "lock-page" and "lock-hello"
  // share this prefix.
  if (command.rfind(L"lock-", 0) == 0) return settingsPage->lockCommand(command);
  return false;
}

void MainWindow::setLockSessionLine(size_t count) {
  if (lockPage) {
    // 0 empties and hides the line; 2 shows the text with "2" in place of %1.
    lockPage->sessionLine->setText(count == 0 ? std::wstring()
                                              : format_text(utf8_to_wide("%1 个会话进行中"), {std::to_wstring(count)}));
    lockPage->sessionLine->SetVisible(count != 0);
  }
}

}  // namespace kelvaron
