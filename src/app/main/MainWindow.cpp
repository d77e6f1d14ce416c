/*
 * Brings the main window up, answers its messages and takes it down again. The constructor makes
 * the parts, and Open then creates the window, starts the engines, sets up the lock and shows the
 * first page. Message handling leaves notes for later steps: the origin of the last input marks a
 * close as the controller's, and the quitting and alive flags keep a hide during shutdown from
 * locking the app. Toasts go through one method that respects the lock and raises the window when
 * it is not in front.
 */
#include "app/main/MainWindow.h"

#include "app/transfer/FileTransferWindow.h"
#include "app/transfer/SystemProgress.h"

#include <cwchar>
#include <system_error>

#include "app/host/ChatWindow.h"
#include "app/host/PointerOverlay.h"
#include "app/kit/Buttons.h"
#include "app/kit/Box.h"
#include "app/main/lock/LockPage.h"
#include "app/main/updates/NoticeBoard.h"
#include "app/main/sessions/SessionEndNotes.h"
#include "app/main/Sidebar.h"
#include "app/session/RemoteWindow.h"
#include "app/shell/Tray.h"
#include "engine/presence/PresenceMonitor.h"
#include "app/shell/Appearance.h"
#include "app/shell/ProgramIcon.h"
#include "app/shell/Prefs.h"
#include "app/shell/ServiceUpdate.h"
#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/ProductTitle.h"
#include "engine/host/HostEngine.h"
#include "engine/print/HostPrintService.h"
#include "engine/session/LanScan.h"
#include "engine/session/SessionEngine.h"
#include "engine/update/Updater.h"
#include "host/accessories/HostAccessories.h"
#include "host/camera/CameraShare.h"
#include "host/input/Typing.h"
#include "host/wallpaper/WallpaperHider.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

// Holds an optional replacement for how the hider is made. While it is empty, the default
// construction below is used.
std::function<std::unique_ptr<WallpaperHider>()>& wallpaper_start() {
  static std::function<std::unique_ptr<WallpaperHider>()> start;
  return start;
}

// The hider with its running worker; null (and a warning) when the worker
// cannot be started: the window then runs without hiding the wallpaper.
std::unique_ptr<WallpaperHider> start_wallpaper_hider() {
  // Only std::system_error is absorbed here; any other exception leaves the window's constructor.
  try {
    if (wallpaper_start()) return wallpaper_start()();
    return std::make_unique<WallpaperHider>();
  } catch (const std::system_error& e) {
    LOG_WARN("main window: wallpaper worker could not start (%s); the wallpaper stays while serving", e.what());
  }
  return nullptr;
}

bool is_mouse_or_key(UINT message) {
  // The range covers mouse buttons and wheels. WM_MOUSEMOVE (0x200) lies just below WM_LBUTTONDOWN
  // (0x201), so moving the pointer does not change the recorded input origin.
  return (message >= WM_LBUTTONDOWN && message <= 0x20E) || message == WM_KEYDOWN || message == WM_KEYUP ||
         message == WM_SYSKEYDOWN || message == WM_SYSKEYUP;
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_wallpaper_start_for_tests(std::function<std::unique_ptr<WallpaperHider>()> start) {
  wallpaper_start() = std::move(start);
}
#endif

int launchPageIndex(int page) {
  // Launch options number the pages differently from the content stack: 1 gives the settings page,
  // 6 the account page, and 0, 5 or anything out of range the remote page.
  static constexpr int kIndex[] = {kPageRemote,  kPageSettings, kPageDevices, kPageTransfer,
                                   kPageHistory, kPageRemote,   kPageAccount};
  return page >= 0 && page <= 6 ? kIndex[page] : kPageRemote;
}

MainWindow::MainWindow(LaunchOptions launch) : launch_(std::move(launch)) {
  // Comes before this run's hider exists, so the restore cannot undo a hiding of its own.
  if (!is_local_system()) restore_wallpaper();
  wallpaper_ = start_wallpaper_hider();
  hostSide_ = std::make_unique<HostSide>(static_cast<MainFrame&>(*this), launch_);
  // Takes the host side by reference, so that part has to be made first.
  sessions_ = std::make_unique<ControllerSessions>(static_cast<MainFrame&>(*this), *hostSide_, launch_);
  makeParts();
}

// The order of the teardown: every signal connection; the flag tasks check;
// the lock's, sign-in's and link's prompts; the transfer window and its
// progress drivers; the controller sessions (engines before their windows);
// the host side's people, panel, overlay, printing and camera; the LAN scan's
// and the presence monitor's threads, then the host engine's; the presence
// monitor, the host engine and its accessories; the tray and the window; the
// timers, the wallpaper, the busy marker and keep-awake; then updates and
// notices, link requests, the account and the lock (which wipes a held line).
MainWindow::~MainWindow() {
  // Signals are cut before any part is touched, so that no handler runs into a half-dismantled
  // window.
  for (Connection& c : connections_) c.disconnect();
  connections_.clear();
  updates_->disconnectSignals();
  account_->disconnectSignals();
  hostSide_->disconnectSignals();
  sessions_->disconnectSignals();
  *alive_ = false;
  locker_->stopIdleTimer();
  account_->closeSignInPrompt();
  links_->closeLinkDialog();
  account_->dropSignInHold();
  sessions_->end();
  hostSide_->endServing();
  if (lanScan_) lanScan_->stop();  // joins a running sweep; its result is dropped
  if (presence_) presence_->stop();
  hostSide_->stopEngine();
  presence_.reset();
  hostSide_->releaseEngine();
  tray_.reset();
  // DestroyWindow delivers its messages synchronously, so HandleMessage and OnDestroyed still run
  // here. It has to happen in this destructor: once the base class's runs, these overrides are no
  // longer reached. With the alive flag already false, a hide message cannot lock the app.
  if (hwnd) DestroyWindow(hwnd);
  hostPrefsTimer_.stop();
  launchConnectTimer_.stop();
  hostSide_.reset();  // the lock after a lost session
  sessions_.reset();
  if (wallpaper_) wallpaper_->stop();
  busyMarker_.reset();
  releaseKeepAwake();
  updates_.reset();
  links_.reset();
  account_.reset();
  locker_.reset();
}

bool MainWindow::serviceMode() const { return launch_.from_service && launch_.system_host; }

void MainWindow::releaseKeepAwake() { keepAwake_.release(); }

float MainWindow::sidebarWidth() const {
  return widgets_.sidebar && widgets_.sidebar->collapsed ? kSidebarCollapsedWidth : kSidebarWidth;
}

bool MainWindow::Open() {
  const bool collapsed = pref_get_bool("window/sidebar_collapsed", false);
  ui::WindowOptions o;
  o.className = kMainWindowClass;
  o.title = product_title(L"%1");
  // Sized for the saved sidebar state from the start, because the sidebar itself is collapsed only
  // after the window exists.
  o.width = static_cast<int>(kMainContentWidth + (collapsed ? kSidebarCollapsedWidth : kSidebarWidth));
  o.height = static_cast<int>(kMainHeight);
  o.resizable = false;
  o.maximizable = false;
  o.icon = load_app_icon(GetSystemMetrics(SM_CXICON));
  // The sidebar and the other widgets may be used only after this succeeds.
  if (!Create(o)) return false;
  // Passed as a callback, not a number, so that toasts follow later changes of the sidebar's
  // width.
  host->SetToastInset([this] { return sidebarWidth(); });
  captionWidgets.push_back(widgets_.sidebar->header);
  if (collapsed) {
    widgets_.sidebar->setCollapsed(true);
    widgets_.sidebarToggle->icon = Icon::PanelLeftOpen;
    widgets_.sidebarToggle->tooltip = L"展开侧栏";
  }
  restoreWindowPosition();
  startEngines();
  captionWidgets.push_back(widgets_.lockPage->header);
  locker_->setup(tray_.get());
  // The page is chosen before the window is shown, so it appears with the right content.
  showPage(launchPageIndex(launch_.page));
  ShowWindow(hwnd, launch_.tray ? SW_HIDE : SW_SHOW);
  if (!launch_.tray) BringToFront();
  startLaunchConnect();
  return true;
}

// A window started by the service never quits on close. Otherwise only a stored "quit" does; a
// missing or different setting means hiding to the tray.
bool MainWindow::closeQuits() const {
  if (launch_.from_service) return false;
  std::wstring action;
  return pref_get("window/close_action", &action) && action == L"quit";
}

void MainWindow::updateCloseButtonTip() {
  if (widgets_.closeButton) widgets_.closeButton->tooltip = closeQuits() ? L"退出" : L"最小化到托盘";
}

void MainWindow::toast(int tone, const std::wstring& text, bool force) {
  // While locked, only forced toasts get through; the others are dropped, not queued.
  if (locker_ && locker_->locked() && !force) return;
  if (IsWindowVisible(hwnd) && !IsIconic(hwnd)) {
    // Walks up from the foreground window through its owners. If a dialog owned by this window is
    // in front, the second step reaches `hwnd` and the toast is shown without raising anything; if
    // the chain never reaches it, the window is brought forward first.
    for (HWND w = GetForegroundWindow(); w; w = GetWindow(w, GW_OWNER)) {
      if (w == hwnd) {
        host->ShowToast(tone, text, force);
        return;
      }
    }
  }
  BringToFront();
  host->ShowToast(tone, text, force);
}

bool MainWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (is_mouse_or_key(message)) {
    // Remembered because the close command that may follow does not carry its origin: Alt+F4
    // arrives as a key message first and as SC_CLOSE afterwards.
    lastInputFromController_ = is_controller_input(inputOrigin_, message);
    if (message == WM_KEYDOWN && wParam == VK_OEM_COMMA && (GetKeyState(VK_CONTROL) & 0x8000) && !locker_->locked()) {
      openSettings();
      result = 0;
      return true;
    }
    return false;
  }
  switch (message) {
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of this parameter internally, so they are masked off before
      // comparing.
      if ((wParam & 0xFFF0) == SC_CLOSE) closeFromController_ = lastInputFromController_;
      return false;
    case WM_SETTINGCHANGE:
      // The setting's name may be null. The system's colour change matters only while the
      // appearance setting follows the system.
      if (lParam && std::wcscmp(reinterpret_cast<const wchar_t*>(lParam), L"ImmersiveColorSet") == 0 &&
          appearance_mode() == kAppearanceSystem) {
        applyTheme(system_uses_light_theme(kAppearanceSystem));
      }
      return false;
    case WM_SHOWWINDOW:
      setPresenceActive(wParam != 0);
      if (!wParam && *alive_ && !quitting_ && locker_->locksOnHide()) locker_->lockApp("hidden");
      return false;
    case WM_SIZE:
      if (wParam == SIZE_MINIMIZED && *alive_ && !quitting_ && locker_->locksOnHide()) locker_->lockApp("minimized");
      return false;
    case WM_QUERYENDSESSION:
      session_ending = true;
      result = TRUE;
      return true;
    case WM_ENDSESSION:
      // A zero wParam means the session is not ending after all. Otherwise the position is saved
      // right here, since the process may be ended as soon as this message returns.
      if (wParam) {
        session_ending = true;
        saveWindowPosition();
        quitting_ = true;
        PostQuitMessage(0);
      }
      result = 0;
      return true;
    default:
      break;
  }
  return false;
}

void MainWindow::applyTheme(bool light) {
  // Windows can announce the same colour change several times; without this check each one would
  // repaint every toolkit window.
  if ((light_theme != 0) == light) return;
  light_theme = light ? 1 : 0;
  // The palette is marked stale before the broadcast, so that the refresh does not paint with the
  // old colours.
  theme::markStale();
  const int mode = appearance_mode();
  LOG_INFO("appearance: now %s (setting: %s)", light ? "light" : "dark",
           mode == kAppearanceSystem ? "system" : mode == kAppearanceLight ? "light" : "dark");
  ui::Window::BroadcastRefreshTheme();
}

void MainWindow::OnDestroyed() { PostQuitMessage(0); }

void MainWindow::OnActivated(bool active) {
  if (active && !locker_->locked()) sessions_->checkClipboardInvite();
}

}  // namespace kelvaron
