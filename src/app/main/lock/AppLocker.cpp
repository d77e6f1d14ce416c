// The app lock on the main window: when it locks (at start, on hiding or
// minimising, after idle time, on request), the lock password with its
// growing waits, unlocking through Windows, the work held until the unlock,
// and the lock's text commands.
//
// A lock.json that exists but cannot be used gives a locked stand-in record
// without a verifier: it counts as on everywhere, only Windows verification
// opens it, and it is never saved, so the file stays as it is until a reload
// reads it again.
#include "app/main/lock/AppLocker.h"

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
#include "app/main/host/HostSide.h"
#include "app/main/lock/LockPage.h"
#include "app/main/sessions/ControllerSessions.h"
#include "app/main/lock/WindowsHello.h"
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
#include "core/signal/UiThreadCheck.h"
#include "engine/session/SessionEngine.h"
#include "host/input/Typing.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

// Longer than the longest gap of 5000 ms between idle checks (see armIdleLock), so input made just
// after one check still counts as recent at the next.
constexpr int64_t kIdleInputFreshMs = 6000;

int64_t wallSeconds() { return app_wall_ms() / 1000; }

// The wait still to run at `now`, capped at the longest one; 0 for none.
int32_t waitLeft(const AppLock& record, int64_t now) {
  // At retry_at 1030 a `now` of 1000 gives 30, and 1030 or later gives 0. A clock set back makes
  // the difference large, so the cap is taken in 64 bits before the value is narrowed.
  if (now >= record.retry_at) return 0;
  return static_cast<int32_t>(std::min<int64_t>(record.retry_at - now, kLockMaxWaitSeconds));
}

const char* helloAnswerName(int answer) {
  return answer == kHelloAvailable ? "available" : answer == kHelloNotSetUp ? "not-set-up" : "unsupported";
}

// The system's last input is recent (GetTickCount's 32 bits wrap around).
bool recentSystemInput() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof(info);
  // A failed query counts as no input: the idle time goes on running instead of being held back.
  if (!GetLastInputInfo(&info)) return false;
  // The unsigned difference stays right across the wrap: input at 4294967000 and a tick count of
  // 704 give 1000 ms.
  return static_cast<DWORD>(GetTickCount() - info.dwTime) <= static_cast<DWORD>(kIdleInputFreshMs);
}

}  // namespace

int32_t lock_idle_seconds_from(const char* environment, int32_t idleMinutes) {
  // Tested before the environment, so the variable can change an idle lock's length but not turn
  // on one that is off.
  if (idleMinutes <= 0) return 0;
  if (environment && *environment) {
    bool digits = true;
    size_t length = 0;
    for (const char* c = environment; *c; ++c, ++length) digits = digits && *c >= '0' && *c <= '9';
    // Four digits at most keep atoi from overflowing. With 5 idle minutes "90" gives 90, while
    // "5000", "0" and "9s" fall through to 300.
    if (digits && length <= 4) {
      const int32_t value = std::atoi(environment);
      if (value >= 1 && value <= 3600) return value;
    }
  }
  return idleMinutes * 60;
}

int32_t lock_idle_seconds(const AppLock& record) {
  // Read once, at the first call; a later change of the variable has no effect in this process.
  static const std::string environment = get_env("KELVARON_LOCK_IDLE_S");
  return lock_idle_seconds_from(environment.c_str(), record.idle_minutes);
}

// `close` may be left empty, as its caller tests it. The other hooks are called untested, so they
// must be set.
AppLocker::AppLocker(MainFrame& frame, const MainWidgets& widgets, HostSide& hostSide, ControllerSessions& sessions,
                     const LaunchOptions& launch, Hooks hooks)
    : frame_(frame), widgets_(widgets), hostSide_(hostSide), sessions_(sessions), launch_(launch),
      hooks_(std::move(hooks)) {}

AppLocker::~AppLocker() {
  idleTimer_.stop();
  // A held connect line may carry a password, so it is wiped when the program ends before an
  // unlock.
  wipe(&heldLine_);
}

void AppLocker::stopIdleTimer() {
  assert_ui_thread();
  idleTimer_.stop();
}

bool AppLocker::windowShown() const {
  HWND window = frame_.ownerWindow();
  // A minimised window still has the visible style, so both tests are needed.
  return IsWindowVisible(window) && !IsIconic(window);
}

// Call once the widgets exist; `tray` may be null. The callbacks are wired first, because in
// service mode the method ends before lock.json is read, and the record then stays as constructed.
void AppLocker::setup(Tray* tray) {
  assert_ui_thread();
  tray_ = tray;
  widgets_.lockPage->onSubmit = [this](const std::wstring& password) { unlockWithPassword(password); };
  widgets_.lockPage->onWindowsUnlock = [this] { osUnlockApp(); };
  widgets_.lockPage->onMinimize = [this] { minimize(); };
  widgets_.lockPage->onClose = [this] {
    if (hooks_.close) hooks_.close();
  };
  widgets_.settingsPage->onAppLockChanged = [this] { onAppLockChanged(); };
  widgets_.settingsPage->verifyWindowsAccount = [this](std::function<void()> go) {
    verifyWithWindows(with_product_name(utf8_to_wide("验证本机 Windows 账户以修改%1程序锁")),
                      [this, go](bool passed, const std::wstring& message, bool) {
                        if (passed) {
                          if (go) go();
                        } else if (!message.empty()) {
                          // An empty message means the user dismissed the prompt, which needs no
                          // toast.
                          frame_.toast(theme::Warning, message, false);
                        }
                      });
  };
  widgets_.lockButton->onClick = [this] { lockApp("manual"); };
  if (tray_) tray_->on_lock = [this] { lockApp("tray"); };
  if (frame_.serviceMode()) return;
  record_ = load_app_lock(app_lock_path());
  lastActivity_ = app_now_ms();
  // A saved `locked` locks again whatever the other settings say, so ending the program while
  // locked is no way round the password. A start into the tray counts as hiding the window.
  if (lockIsOn(record_) &&
      (record_.on_start || record_.locked || (record_.on_hide && launch_.tray))) {
    lockApp(record_.locked ? "was locked at exit" : "start");
  }
  // Also needed when nothing was locked: the lock button and the tray item take their state from
  // here.
  syncLockPage();
  armIdleLock();
  // The answer comes later on the UI thread; until then the button offers the Windows password.
  if (lockIsOn(record_) && record_.os_unlock) startHelloCheck(false);
}

void AppLocker::saveLockRecord() {
  // The stand-in of an unusable file is never written over it.
  if (record_.stand_in) return;
  // A failed save is only logged. The record in memory still rules this run, but the next start
  // reads the older file.
  if (!save_app_lock_file(record_)) LOG_WARN("app lock: lock.json could not be saved");
}

// Does nothing when already locked or when the lock is off, so the button, the tray and the idle
// check may call it freely.
void AppLocker::lockApp(const char* reason) {
  assert_ui_thread();
  if (locked_ || !lockIsOn(record_)) return;
  locked_ = true;
  // Saved at once, so that setup finds the flag even if the program does not end normally.
  record_.locked = true;
  saveLockRecord();
  idleTimer_.stop();
  // Layers, toasts and the settings dialog go before the page changes, so that nothing of the
  // shell stays over the lock page.
  frame_.toolkitHost()->CloseAllLayers();
  frame_.toolkitHost()->SetToastsSuppressed(true);
  widgets_.settingsPage->closeDialog();
  widgets_.lockPage->reset();
  // Wrong tries from before may have left a wait, also one loaded from the file; without one this
  // shows nothing.
  showLockWait(kUnlockWaiting);
  widgets_.outerStack->select(1);
  syncLockPage();
  if (windowShown()) frame_.toolkitHost()->SetFocus(widgets_.lockPage->passwordField->textBox, ui::FocusByKeyboard);
  frame_.toolkitHost()->Repaint();
  LOG_INFO("app lock: locked (%s)", reason);
}

// The one way out of the lock for both routes, password and Windows. It clears the failures and
// the wait, saves, brings the shell back and only then runs the held work.
void AppLocker::unlockApp(const char* reason) {
  assert_ui_thread();
  if (!locked_) return;
  locked_ = false;
  record_.locked = false;
  record_.fails = 0;
  record_.retry_at = 0;
  saveLockRecord();
  frame_.toolkitHost()->SetToastsSuppressed(false);
  widgets_.lockPage->reset();
  widgets_.outerStack->select(0);
  // The time spent locked must not count as idle, or the first check could lock the app again.
  lastActivity_ = app_now_ms();
  syncLockPage();
  armIdleLock();
  frame_.toolkitHost()->Repaint();
  LOG_INFO("app lock: unlocked (%s)", reason);
  // Last, because filterWhileLocked holds or ignores lines for as long as locked_ is set.
  runHeldWork();
}

void AppLocker::runHeldWork() {
  sessions_.runHeldIdentityConnect();
  if (!heldLine_.empty()) {
    // Taken out of the member before it runs, so a line held during the run is neither overwritten
    // nor cleared afterwards. The clear is needed because a moved-from string may keep its text.
    std::string line = std::move(heldLine_);
    heldLine_.clear();
    LOG_INFO("app lock: running the connect request that was held");
    hooks_.runLine(line);
    wipe(&line);
  }
  sessions_.runHeldRetry();
}

void AppLocker::minimize() {
  assert_ui_thread();
  if (lockIsOn(record_) && record_.on_hide && !locked_) {
    lockApp("minimized");
    // UpdateWindow paints without waiting for the message loop, so the window shows the lock page
    // and not the shell when it is minimised.
    UpdateWindow(frame_.ownerWindow());
  }
  ShowWindow(frame_.ownerWindow(), SW_MINIMIZE);
}

void AppLocker::unlockWithPassword(const std::wstring& password) {
  assert_ui_thread();
  if (!locked_) return;
  if (record_.stand_in) {
    // No verifier to test against: only Windows may open it, and nothing counts.
    syncLockPage();
    return;
  }
  // Read once, so that the try, the wait and the message all speak of the same second.
  const int64_t now = wallSeconds();
  const int result = record_.try_unlock(password, now);
  if (result == kUnlockOk) {
    unlockApp("password");
    return;
  }
  const int32_t wait = waitLeft(record_, now);
  if (result == kUnlockWaiting) {
    LOG_WARN("app lock: unlock refused, %d s of waiting left", wait);
  } else {
    // Saves the failure count and the wait, so a restart does not clear them. A try refused during
    // a wait skips the save.
    saveLockRecord();
    LOG_WARN("app lock: wrong password (%d in a row, next try in %d s)", record_.fails, wait);
  }
  widgets_.lockPage->showMessage(lockFailText(record_, result, now), true);
  showLockWait(result);
  if (windowShown()) frame_.toolkitHost()->SetFocus(widgets_.lockPage->passwordField->textBox, ui::FocusByKeyboard);
}

void AppLocker::showLockWait(int tryResult) {
  const int64_t now = wallSeconds();
  if (waitLeft(record_, now) <= 0) return;
  // The page calls this for the text and the seconds left, and the clock is read anew each time.
  // With retry_at 1030 it returns 30 at 1000 and 0 from 1030 on. `tryResult` is kept so the text
  // goes on naming the same cause.
  widgets_.lockPage->setWait([this, tryResult](std::wstring* text) {
    const int64_t at = wallSeconds();
    *text = lockFailText(record_, tryResult, at);
    return waitLeft(record_, at);
  });
}

void AppLocker::showLockHold() {
  assert_ui_thread();
  if (widgets_.lockPage) widgets_.lockPage->showMessage(utf8_to_wide("解锁后继续连接"), false);
}

// Stops the running timer first, so it may be called after any change of state or settings. With
// the app locked, the lock off or no idle time, the timer stays stopped.
void AppLocker::armIdleLock() {
  idleTimer_.stop();
  const int32_t seconds = lock_idle_seconds(record_);
  if (locked_ || !lockIsOn(record_) || seconds <= 0) return;
  // A third of the idle time, kept between 500 and 5000 ms: 1 s gives 500, 9 s gives 3000 and 60 s
  // gives 5000. The lock can therefore come up to one such step late.
  const int64_t interval = std::max<int64_t>(500, std::min<int64_t>(5000, int64_t{seconds} * 1000 / 3));
  idleTimer_.start(static_cast<uint32_t>(interval), [this] { idleCheck(); });
}

void AppLocker::idleCheck() {
  const int32_t seconds = lock_idle_seconds(record_);
  // Tested again because the record may have changed since the timer was armed.
  if (locked_ || !lockIsOn(record_) || seconds <= 0) return;
  const int64_t t = app_now_ms();
  DWORD process = 0;
  if (HWND front = GetForegroundWindow()) GetWindowThreadProcessId(front, &process);
  // Input counts only while a window of this process is in front; work in another program lets the
  // idle time run. The activity is dated to the check, not to the input, which can delay the lock
  // by a few seconds more. Without a foreground window `process` stays 0 and does not match.
  if (process == GetCurrentProcessId() && recentSystemInput()) lastActivity_ = t;
  if (t - lastActivity_ >= int64_t{seconds} * 1000) {
    lockApp("idle");
    return;
  }
  armIdleLock();
}

void AppLocker::onAppLockChanged() {
  assert_ui_thread();
  // Taken from the old record, before the reload replaces it; the last line compares the two to
  // see whether Windows unlocking was just turned on.
  const bool windowsBefore = lockIsOn(record_) && record_.os_unlock;
  // Only a reload that reads the file replaces a stand-in record.
  record_ = load_app_lock(app_lock_path());
  // The running state wins over the file's flag, since a change of settings neither locks nor
  // unlocks.
  if (!record_.stand_in) record_.locked = locked_;
  // Starts the idle time afresh, so that a shorter setting does not lock at the next check.
  lastActivity_ = app_now_ms();
  const AppLock& r = record_;
  LOG_INFO("app lock: settings now on=%d start=%d hide=%d idle=%d code=%d windows=%d", lockIsOn(r) ? 1 : 0,
           r.on_start ? 1 : 0, r.on_hide ? 1 : 0, r.idle_minutes, r.show_code ? 1 : 0, r.os_unlock ? 1 : 0);
  syncLockPage();
  armIdleLock();
  if (!windowsBefore && lockIsOn(r) && r.os_unlock && !helloAvailable_) startHelloCheck(false);
}

// Brings the button, the tray and the lock page in line with the record, locked_ and
// helloAvailable_. Call it after changing any of these; it changes none of them and may be
// repeated.
void AppLocker::syncLockPage() {
  assert_ui_thread();
  const bool on = lockIsOn(record_);
  if (widgets_.lockButton && widgets_.lockButton->visible != on) {
    widgets_.lockButton->SetVisible(on);
  }
  if (tray_) {
    tray_->lock_enabled = on;
    tray_->locked = locked_;
    tray_->code_while_locked = on && record_.show_code;
  }
  if (!widgets_.lockPage) return;
  const bool code = on && record_.show_code && !hostSide_.deviceCodeText().empty();
  widgets_.lockPage->codeLine->setText(code ? format_text(utf8_to_wide("本机设备代码　%1"), {hostSide_.deviceCodeText()}) : std::wstring());
  widgets_.lockPage->codeLine->SetVisible(code);
  const bool windows = on && (record_.os_unlock || record_.stand_in);
  widgets_.lockPage->windowsButton->SetVisible(windows);
  widgets_.lockPage->windowsButton->text =
      utf8_to_wide(helloAvailable_ ? "用 Windows Hello 解锁" : "用 Windows 账户密码解锁");
  // The text is set directly on the widget, so the layout must be told that the button's width may
  // have changed.
  widgets_.lockPage->windowsButton->MarkLayoutDirty();
  if (widgets_.lockPage->closeButton) widgets_.lockPage->closeButton->tooltip = utf8_to_wide(hooks_.closeQuits() ? "退出" : "最小化到托盘");
  widgets_.lockPage->setPasswordRoute(!record_.stand_in);
  if (locked_ && record_.stand_in && !verifying_ && widgets_.lockPage->messageLine->text.empty()) {
    widgets_.lockPage->showMessage(utf8_to_wide("锁定设置无法读取，请用 Windows 账户解锁"), false);
  }
}

void AppLocker::osUnlockApp() {
  assert_ui_thread();
  // With verifying_ false here, verifyWithWindows cannot drop the request below, so the callback
  // that enables the page again will come while the frame lives.
  if (!locked_ || verifying_ || !(record_.os_unlock || record_.stand_in)) return;
  const int64_t now = wallSeconds();
  if (waitLeft(record_, now) > 0) {
    // Windows passwords count against the same waits: during one the button only shows it.
    widgets_.lockPage->showMessage(lockFailText(record_, kUnlockWaiting, now), false);
    showLockWait(kUnlockWaiting);
    return;
  }
  // Keeps the password field and the buttons out of use while the system's prompt is open.
  setWidgetEnabled(widgets_.lockPage->centre, false);
  widgets_.lockPage->centre->ReleaseFocusWithin();
  verifyWithWindows(with_product_name(utf8_to_wide("验证本机 Windows 账户以解锁%1")),
                    [this](bool passed, const std::wstring& message, bool refused) {
                      setWidgetEnabled(widgets_.lockPage->centre, true);
                      if (passed) {
                        // Does nothing when the app was unlocked by other means during the prompt.
                        unlockApp("windows");
                        return;
                      }
                      widgets_.lockPage->showMessage(message, false);
                      // `refused` stays set when a wrong password is followed by a cancel, so
                      // closing the prompt does not avoid the count. One call counts once, however
                      // many passwords were refused in it.
                      if (refused && locked_) {
                        const int64_t at = wallSeconds();
                        const int result = record_.note_refused(at);
                        saveLockRecord();
                        LOG_WARN("app lock: windows password refused (%d in a row, next try in %d s)",
                                 record_.fails, waitLeft(record_, at));
                        showLockWait(result);
                      }
                      if (locked_ && windowShown() && !record_.stand_in) {
                        frame_.toolkitHost()->SetFocus(widgets_.lockPage->passwordField->textBox, ui::FocusByKeyboard);
                      }
                    });
}

void AppLocker::startHelloCheck(bool logOnly) {
  assert_ui_thread();
  auto live = frame_.aliveFlag();
  // The query runs on a worker so the window does not wait for it. The worker does not touch
  // members; the posted task does, and only after finding the frame alive on the UI thread.
  std::thread([this, live, logOnly] {
    const int answer = hello_availability();
    post_to_ui([this, live, logOnly, answer] {
      if (!*live) return;
      LOG_INFO("app lock: windows hello %s", helloAnswerName(answer));
      if (logOnly) return;
      helloAvailable_ = answer == kHelloAvailable;
      syncLockPage();
    });
  }).detach();
}

// Exact words are tested first and any other "lock-" word goes to the settings page, so a new word
// of that form must stand above that fallback.
bool AppLocker::lockCommand(const std::wstring& command) {
  assert_ui_thread();
#if defined(KELVARON_TEST_BUILD)
  // Locking, unlocking with a password and opening the settings from a
  // script: test builds only.
  if (command == L"lock") {
    if (!lockIsOn(record_)) LOG_INFO("app lock: not locked, the lock is off");
    lockApp("manual");
    return true;
  }
  if (command.rfind(L"unlock:", 0) == 0) {
    if (!locked_) LOG_INFO("app lock: not locked, nothing to unlock");
    // Skips the 7 characters of "unlock:", so "unlock:abc" tries "abc". This copy is wiped after
    // the try.
    std::wstring password = command.substr(7);
    unlockWithPassword(password);
    wipe(&password);
    return true;
  }
  if (command == L"lock-settings") {
    hooks_.openSettings();
    return true;
  }
#endif
  if (command == L"lock-state") {
    const AppLock& r = record_;
    const bool held = sessions_.holdsConnect() || !heldLine_.empty();
    LOG_INFO(
        "app lock: state on=%d locked=%d page=%s fails=%d wait=%d start=%d hide=%d idle=%d code=%d windows=%d held=%d",
        lockIsOn(r) ? 1 : 0, locked_ ? 1 : 0, widgets_.outerStack && widgets_.outerStack->selected == 1 ? "lock" : "shell", r.fails,
        waitLeft(r, wallSeconds()), r.on_start ? 1 : 0, r.on_hide ? 1 : 0, r.idle_minutes, r.show_code ? 1 : 0,
        r.os_unlock ? 1 : 0, held ? 1 : 0);
    return true;
  }
  if (command == L"lock-page") {
    // Gives the text of hidden widgets as empty, so the log shows what the user can see.
    const auto shown = [](const ui::Widget* w, const std::wstring& text) {
      return w->visible ? wide_to_utf8(text) : std::string();
    };
    LOG_INFO("app lock: page code=[%s] windows=[%s] message=[%s] toasts=%s lock-button=%d",
             shown(widgets_.lockPage->codeLine, widgets_.lockPage->codeLine->text).c_str(),
             shown(widgets_.lockPage->windowsButton, widgets_.lockPage->windowsButton->text).c_str(),
             shown(widgets_.lockPage->messageLine, widgets_.lockPage->messageLine->text).c_str(),
             frame_.toolkitHost()->toastsSuppressed ? "muted" : "on", widgets_.lockButton && widgets_.lockButton->visible ? 1 : 0);
    return true;
  }
  if (command == L"lock-hello") {
    startHelloCheck(true);
    return true;
  }
  if (command.rfind(L"lock-", 0) == 0) return widgets_.settingsPage->lockCommand(command);
  return false;
}

void AppLocker::setLockSessionLine(size_t count) {
  assert_ui_thread();
  if (widgets_.lockPage) {
    widgets_.lockPage->sessionLine->setText(count == 0 ? std::wstring()
                                              : format_text(utf8_to_wide("%1 个会话进行中"), {std::to_wstring(count)}));
    widgets_.lockPage->sessionLine->SetVisible(count != 0);
  }
}

// Returns true when the caller must not run the line. "app" words of the lock and the tray pass,
// "connect" is held, and everything else is logged and dropped.
bool AppLocker::filterWhileLocked(const std::wstring& verb, const std::wstring& argument, const std::string& line) {
  assert_ui_thread();
  if (!locked_) return false;
  if (verb == L"app") {
    // Compared as whole words: "lock-settings" is not among them and stays ignored while locked,
    // though it starts with "lock".
    static const wchar_t* const kPassing[] = {L"state", L"lock", L"lock-state", L"lock-page", L"lock-hello", L"tray-menu"};
    if (argument.rfind(L"unlock:", 0) == 0 || argument.rfind(L"tray:", 0) == 0) return false;
    for (const wchar_t* word : kPassing) {
      if (argument == word) return false;
    }
  }
  if (verb == L"connect") {
    // The line may carry a password: the one it replaces is wiped.
    holdLine(line);
    LOG_INFO("app lock: a connect request is held until the app is unlocked");
    showLockHold();
    return true;
  }
  // Keeps arguments out of the log: "send" and "pull" give "-", other verbs the part before the
  // first colon, so "open:abc" gives "open". Without a colon the whole argument is logged.
  const std::string detail =
      verb == L"send" || verb == L"pull" ? std::string("-") : wide_to_utf8(argument.substr(0, argument.find(L':')));
  LOG_INFO("app lock: '%s' ignored while locked (%s)", wide_to_utf8(verb).c_str(), detail.c_str());
  return true;
}

void AppLocker::holdLine(const std::string& line) {
  assert_ui_thread();
  // Wiped before the assignment, which might otherwise free the old buffer with its text still in
  // it.
  wipe(&heldLine_);
  heldLine_ = line;
}

bool AppLocker::locked() const { return locked_; }
// The setting alone, without asking whether the lock is on; lockApp tests that itself.
bool AppLocker::locksOnHide() const { return record_.on_hide; }
const AppLock& AppLocker::record() const { return record_; }
bool AppLocker::verifying() const { return verifying_; }
bool AppLocker::helloAvailable() const { return helloAvailable_; }
const std::string& AppLocker::heldLine() const { return heldLine_; }

#if defined(KELVARON_TEST_BUILD)
void AppLocker::set_locked_for_tests(bool locked) { locked_ = locked; }
#endif

}  // namespace kelvaron
