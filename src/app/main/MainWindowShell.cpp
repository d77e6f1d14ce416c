// The main window towards the desktop: the tray icon and its handlers, what
// closing does (hide to the tray or quit, asking first while people are
// connected), quitting, the saved position and switching remote control.
#include <algorithm>
#include <cwchar>
#include <string>

#include "app/kit/Dialog.h"
#include "app/kit/TextField.h"
#include "app/main/MainWindow.h"
#include "engine/account/Account.h"
#include "app/pages/RemotePage.h"
#include "app/shell/Monitors.h"
#include "app/shell/Prefs.h"
#include "app/shell/Tray.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/clip/Clipboard.h"
#include "core/store/SessionHistory.h"
#include "engine/host/HostEngine.h"
#include "engine/presence/PresenceMonitor.h"
#include "engine/session/SessionEngine.h"
#include "app/shell/TextFormat.h"
#include "host/accessories/HostAccessories.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {

void MainWindow::setupTray() {
  // The old tray goes before the new one is built. Assigning over it would construct the second
  // while the first still existed.
  tray_.reset();
  tray_ = std::make_unique<Tray>();
  tray_->allow_remote = hostSide_->remoteControlOn();
  tray_->create();
  tray_->on_open = [this] { BringToFront(); };
  tray_->on_quit = [this](bool fromController) { trayQuit(fromController); };
  tray_->on_allow_remote = [this](bool on, bool fromController) {
    // Only switching off is checked against the controller; switching on goes straight through.
    if (!on && hostSide_->refuseFromController(fromController, "tray menu: turning off remote control", 0)) return;
    hostSide_->setListening(on);
    toast(on ? theme::Success : theme::Info, utf8_to_wide(on ? "已允许远程控制本机" : "已关闭远程控制"), false);
  };
  tray_->on_copy_code = [this] {
    // Without a device code the clipboard keeps what it had.
    if (hostSide_->deviceCode().empty()) return;
    if (clipboard_set_text(wide_to_utf8(hostSide_->deviceCode()))) {
      toast(theme::Success, utf8_to_wide("已复制设备代码"), true);
    } else {
      toast(theme::Warning, utf8_to_wide("复制失败，请重试"), true);
    }
  };
  tray_->on_lock = [this] { locker_->lockApp("tray"); };
  tray_->on_settings = [this] {
    openSettings();
    BringToFront();
  };
  tray_->on_connect = [this] {
    widgets_.remotePage->syncFrequent();
    if (presence_) presence_->query();
    showPage(kPageRemote);
    BringToFront();
    if (widgets_.remotePage->codeField) host->SetFocus(widgets_.remotePage->codeField->textBox, ui::FocusByKeyboard);
  };
  // This and the next are functions, so the tray gets the list and the count as they are when it
  // asks.
  tray_->recent_devices = [this] { return recentDeviceEntries(); };
  tray_->controller_count = [this] { return hostSide_->controllerNames().count; };
  tray_->on_kick_all = [this](bool fromController) {
    if (hostSide_->guestPanelAction(-1, fromController, false)) {
      LOG_INFO("tray menu: disconnecting everyone who is controlling this computer");
    }
  };
}

std::vector<Tray::Item::Entry> MainWindow::recentDeviceEntries() {
  std::vector<Tray::Item::Entry> entries;
  for (const HistoryItem& item : SessionHistory::instance().recent_targets()) {
    const std::wstring shown = device_code_text(item.target);
    const std::wstring peer = utf8_to_wide(item.peer);
    std::string digits;
    // Whether the target reads as a device code is settled here and carried into the action, where
    // startConnect receives the opposite as one of its flags.
    const bool code = normalize_device_code(item.target, &digits);
    Tray::Item::Entry entry;
    // Name and code are parted by a tab; an item without a name shows the code alone.
    entry.label = peer.empty() ? shown : peer + L"\t" + shown;
    // The action may run long after the list was built, so it owns copies of its values and looks
    // at the shared life flag before it touches the window.
    entry.action = [this, live = alive_, shown, code] {
      if (!*live) return;
      widgets_.remotePage->setTarget(shown, L"");
      widgets_.remotePage->syncFrequent();
      showPage(kPageRemote);
      BringToFront();
      startConnect(shown, L"", false, false, !code, kConnectAsTabs, nullptr);
    };
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Decides between hiding to the tray, quitting at once and asking first. The position is saved
// before any of them, while the window is still where the user left it.
void MainWindow::OnCloseRequested() {
  // Read and cleared at once, so that a controller's close request cannot colour a later one made
  // at this computer.
  const bool fromController = closeFromController_;
  closeFromController_ = false;
  saveWindowPosition();
  // Having a Tray object is not enough: hidden without an icon, the window would leave the user
  // nothing to reopen it from.
  const bool trayUsable = tray_ && tray_->icon_added;
  // Once quitting has begun, a further close is neither refused nor asked about.
  if (quitting_) {
    quit();
    return;
  }
  // Hiding disconnects nobody, so it comes before the controller check, which guards quitting
  // alone.
  if (trayUsable && !closeQuits()) {
    ShowWindow(hwnd, SW_HIDE);
    LOG_INFO("main window: closed to the tray");
    if (!pref_get_bool("window/tray_hint_shown", false)) {
      pref_set_text("window/tray_hint_shown", L"true");
      LOG_INFO("main window: tray hint skipped (no system balloon)");
    }
    return;
  }
  if (hostSide_->refuseFromController(fromController, "main window: close (quit)", 1)) return;
  const std::wstring warning = quitWarning();
  if (warning.empty()) {
    LOG_INFO("main window: closed, quitting (%s)", trayUsable ? "close action = quit" : "no tray to close to");
    quit();
    return;
  }
  showQuitPrompt(warning, fromController, true, "main window");
}

// The same check and warning as closing the window, but without the choice to hide.
void MainWindow::trayQuit(bool fromController) {
  if (hostSide_->refuseFromController(fromController, "tray menu: quit", 1)) return;
  const std::wstring warning = quitWarning();
  if (warning.empty()) {
    quit();
    return;
  }
  // A window hidden in the tray is not made the prompt's owner.
  showQuitPrompt(warning, fromController, IsWindowVisible(hwnd) != FALSE, "tray menu");
}

void MainWindow::showQuitPrompt(const std::wstring& warning, bool fromController, bool withOwner, const char* what) {
  if (quitPrompt_) return;  // the open prompt stands
  DialogSpec spec =
      quitPromptSpec(warning, withOwner ? hwnd : nullptr, fromController, hostSide_->controllerNames().count > 0);
  const std::string who = what;
  // Every caller text other than "tray menu" gets the main window's wording, here and in the log
  // below. A new caller needs its own case.
  const std::string refusal = who == "tray menu" ? "tray menu: quit" : "main window: close (quit)";
  // The answer comes after this function has returned, so the handler keeps its own strings and
  // checks the life flag first.
  spec.onResult = [this, who, refusal, fromController, live = alive_](bool accepted, bool) {
    if (!*live) return;
    LOG_INFO("%s: quit with live sessions %s", who.c_str(), accepted ? "confirmed" : "cancelled");
    // Asked a second time, because who is connected may have changed while the prompt stood open.
    if (accepted && !hostSide_->refuseFromController(fromController, refusal.c_str(), 1)) quit();
  };
  LOG_INFO("%s", who == "tray menu" ? "tray menu: quit asks first (live sessions)"
                                    : "main window: close asks before quitting (live sessions)");
  quitPrompt_ = showDialog(std::move(spec));
  if (quitPrompt_) {
    // Clearing the pointer lets the next quit request open a prompt again; while it is set,
    // showQuitPrompt returns at once.
    quitPrompt_->onClosed = [this, live = alive_] {
      if (*live) quitPrompt_ = nullptr;
    };
  }
}

DialogSpec quitPromptSpec(const std::wstring& message, HWND owner, bool fromController, bool someoneControls) {
  DialogSpec spec;
  spec.title = with_product_name(utf8_to_wide("退出%1？"));
  spec.message = message;
  spec.okText = utf8_to_wide("退出");
  spec.cancelText = utf8_to_wide("取消");
  spec.danger = true;
  spec.focusCancel = true;
  spec.icon = Icon::LogOut;
  spec.owner = owner;
  spec.localOnly = !fromController;
  // The hint is for a controller whose answer will not count, so it needs both: somebody
  // controlling and a prompt kept for the local user.
  if (someoneControls && !fromController) spec.hint = utf8_to_wide("需由本机用户操作");
  return spec;
}

// People controlling this computer come first, its own sessions second. With 2 people and 1
// session both numbers appear; with 0 people and 3 sessions only the 3 does; with neither the text
// is empty, which callers take as leave to quit without asking.
std::wstring quitWarningText(int people, int live, bool locked, const std::wstring& firstName) {
  const std::wstring liveText = std::to_wstring(live);
  if (people >= 2) {
    return live > 0 ? format_text(utf8_to_wide("%1 人正在控制本机，另有 %2 个会话进行中，退出后全部断开"),
                                  {std::to_wstring(people), liveText})
                    : format_text(utf8_to_wide("%1 人正在控制本机，退出后全部断开"), {std::to_wstring(people)});
  }
  if (people == 1) {
    // With sessions to mention as well, the person stays unnamed even when the app is unlocked.
    if (live > 0) return format_text(utf8_to_wide("对方正在控制本机，另有 %1 个会话进行中，退出后全部断开"), {liveText});
    // The space after a real name sets it off from the Chinese text that follows; the generic word
    // needs none.
    const std::wstring who = locked || firstName.empty() ? utf8_to_wide("对方") : firstName + L" ";
    return format_text(utf8_to_wide("%1正在控制本机，退出后将断开"), {who});
  }
  if (live > 0) return format_text(utf8_to_wide("%1 个会话进行中，退出后将断开"), {liveText});
  return {};
}

std::wstring MainWindow::quitWarning() const {
  const RemotePage::HostPeople people = hostSide_->controllerNames();
  // Every engine that is not idle counts, so a session still being set up is included.
  const int live = static_cast<int>(std::count_if(
      sessions_->engines().begin(), sessions_->engines().end(),
      [](const std::unique_ptr<SessionEngine>& e) { return e->state() != SessionEngine::Idle; }));
  return quitWarningText(people.count, live, locker_->locked(), people.firstName);
}

void MainWindow::quit() {
  // Set before anything else, so a close request that arrives during the rest goes straight
  // through OnCloseRequested.
  quitting_ = true;
  app_quitting = true;
  saveWindowPosition();
  if (hostSide_->accessories()) {
    // Nobody at this computer stays locked out or behind the privacy screen.
    hostSide_->accessories()->setInputLock(false);
    hostSide_->accessories()->setPrivacy(false);
    hostSide_->accessories()->engageLock();
  }
  // This only posts the message and returns. Callers go on running, so they must not treat the
  // window as gone after quit().
  PostQuitMessage(0);
}

void MainWindow::saveWindowPosition() {
  // Windows parks a minimised window far off screen, and saving that spot would lose the real one.
  if (!hwnd || IsIconic(hwnd)) return;
  RECT r{};
  if (!GetWindowRect(hwnd, &r)) return;
  pref_set_text("window/position", std::to_wstring(r.left) + L"," + std::to_wstring(r.top));
}

// Each false is returned before the window has been moved, so the caller can still place it some
// other way.
bool MainWindow::restoreWindowPosition() {
  std::wstring text;
  if (!pref_get("window/position", &text) || text.empty()) return false;
  const size_t comma = text.find(L',');
  if (comma == std::wstring::npos) return false;
  // Far beyond any desktop, and small enough that the probe below cannot overflow.
  constexpr long kFarOff = 1L << 24;
  // wcstol stops at the comma: "120,80" gives 120 here and 80 from the part behind it. Text
  // without digits reads as 0.
  long x = std::clamp<long>(std::wcstol(text.c_str(), nullptr, 10), -kFarOff, kFarOff);
  long y = std::clamp<long>(std::wcstol(text.c_str() + comma + 1, nullptr, 10), -kFarOff, kFarOff);
  // The corner itself may sit a little off screen; a point inside the title
  // bar must not.
  const POINT probe{static_cast<LONG>(x + 40), static_cast<LONG>(y + 20)};
  // The null default matters: a spot on a screen since unplugged must fail here, not be moved to
  // the nearest monitor.
  HMONITOR monitor = monitors().from_point(probe, MONITOR_DEFAULTTONULL);
  if (!monitor) return false;
  RECT work{};
  const bool haveWork = monitors().work_area(monitor, &work);
  // Twice: the move may change the DPI and with it the window's size.
  for (int pass = 0; pass < 2; ++pass) {
    RECT r{};
    if (haveWork && GetWindowRect(hwnd, &r)) {
      const long w = r.right - r.left;
      const long h = r.bottom - r.top;
      // The right edge is fitted first and the left edge has the last word. On a work area from 0
      // to 1920, a window 800 wide saved at 1500 moves to 1120; one 2200 wide would get -280 and
      // is put at 0, keeping its left side in view.
      x = std::max<long>(work.left, std::min<long>(x, work.right - w));
      y = std::max<long>(work.top, std::min<long>(y, work.bottom - h));
    }
    SetWindowPos(hwnd, nullptr, static_cast<int>(x), static_cast<int>(y), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return true;
}

}  // namespace kelvaron
