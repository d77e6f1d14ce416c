/*
 * Opens the main window, answers commands from a second launch and notes when the Windows session
 * ends. Open creates the native window and may leave it hidden; a later "raise" through
 * onPipeCommand then shows it. Destroying the window posts the quit message that ends the thread's
 * message loop.
 */
#include "app/shell/MainWindow.h"

#include "app/shell/ProgramIcon.h"
#include "app/shell/SingleInstance.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/ProductTitle.h"

namespace kelvaron {
namespace {

constexpr int kMainWidthDip = 960;
constexpr int kMainHeightDip = 640;
constexpr int kMainIconPixels = 32;

}  // namespace

MainWindow::MainWindow(LaunchOptions launch) : options(std::move(launch)) {}

MainWindow::~MainWindow() {
  if (hwnd) DestroyWindow(hwnd);
}

std::unique_ptr<ui::Widget> MainWindow::CreateContent(ui::Host&) { return std::make_unique<ui::Widget>(); }

bool MainWindow::Open() {
  ui::WindowOptions o;
  o.className = kMainWindowClass;
  o.title = product_title(L"%1");
  o.width = kMainWidthDip;
  o.height = kMainHeightDip;
  o.icon = load_app_icon(kMainIconPixels);
  if (!Create(o)) return false;
  if (!options.tray) {
    ShowWindow(hwnd, SW_SHOW);
    BringToFront();
  }
  return true;
}

bool MainWindow::onPipeCommand(const std::string& command, bool) {
  const std::string verb = pipe_verb(command);
  if (verb == "raise") {
    // SW_SHOW leaves a minimised window minimised, so that case needs SW_RESTORE first. SW_SHOW
    // then covers a window that was started hidden.
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    ShowWindow(hwnd, SW_SHOW);
    BringToFront();
    LOG_INFO("main window: raised for a second launch");
    return true;
  }
  LOG_INFO("main window: '%s' from a second launch", verb.c_str());
  return verb == "connect" || verb == "send" || verb == "pull";
}

bool MainWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
  if (message == WM_QUERYENDSESSION) {
    // Answering TRUE lets the session end, and the flag is already set before WM_ENDSESSION
    // arrives.
    session_ending = true;
    result = TRUE;
    return true;
  }
  if (message == WM_ENDSESSION) {
    if (wParam) session_ending = true;
    result = 0;
    return true;
  }
  return false;
}

void MainWindow::OnDestroyed() { PostQuitMessage(0); }

}  // namespace kelvaron
