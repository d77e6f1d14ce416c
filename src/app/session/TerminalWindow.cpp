/*
 * Runs a terminal window through its states and keeps title bar, view and ended bar in step with
 * them. The window is made once by create; each round then starts with reset, moves on through
 * setRunning and finishes in showEnded or hideTerminal. refreshStatus derives the status text and
 * spinner from the state, so the methods that change the state call it afterwards. Keys arrive in
 * HandleMessage and reach the view only while viewTakesKeys agrees, which closePromptOpen and the
 * view's own menu and paste prompt can prevent.
 */
#include "app/session/TerminalWindow.h"

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/ShowInFront.h"
#include "app/kit/TextView.h"
#include "app/kit/TitleBar.h"
#include "app/session/TerminalView.h"
#include "app/shell/ProgramIcon.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"
#include "core/term/TermScreen.h"
#include "ui/controls/Status.h"
#include "ui/draw/Theme.h"
#include "ui/layers/Dialog.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr int kTerminalWidthDip = 820;
constexpr int kTerminalHeightDip = 560;

// Every kind other than 1 is named as the command prompt.
std::wstring shell_name(int kind) { return kind == 1 ? L"PowerShell" : L"命令提示符"; }

}  // namespace

std::wstring terminal_shell_title(const std::string& raw) {
  std::wstring title = utf8_to_wide(sanitize_text(raw, kTermMaxOscBytes));
  if (title.size() > kTerminalTitleUnits) {
    size_t cut = kTerminalTitleUnits;
    // A high surrogate at the cut would lose its other half and leave malformed text, so it goes
    // too.
    if (title[cut - 1] >= 0xD800 && title[cut - 1] <= 0xDBFF) --cut;
    title.resize(cut);
    title += L'\u2026';
  }
  return title;
}

TerminalWindow::TerminalWindow() = default;

TerminalWindow::~TerminalWindow() {
  // Cleared first because destroying the window sends messages synchronously, and none of them
  // should reach the owner's callbacks during teardown.
  onClose = nullptr;
  onReopen = nullptr;
  onResize = nullptr;
  // The base's destructor would destroy the window after this part is gone.
  if (hwnd) DestroyWindow(hwnd);
}

// A second call returns true and changes nothing, so the first owner and peer name stay. baseTitle
// is set before Create because CreateContent reads it for the title bar.
bool TerminalWindow::create(HWND owner, const std::wstring& peerName) {
  if (hwnd) return true;
  ownerWindow = owner;
  baseTitle = peerName + L" 的终端";
  ui::WindowOptions o;
  o.className = kTerminalWindowClass;
  o.title = baseTitle;
  o.width = kTerminalWidthDip;
  o.height = kTerminalHeightDip;
  o.minWidth = 360;
  o.minHeight = 220;
  o.owner = owner;
  o.icon = load_app_icon(GetSystemMetrics(SM_CXICON));
  if (!Create(o)) return false;
  // Passed on again after Create, so the view has the final handle whatever hwnd was while the
  // content was built.
  if (view) view->window = hwnd;
  return true;
}

// The returned root owns the widgets; titleBar, view, endedBar and the other members are plain
// pointers into that tree and must not outlive it.
std::unique_ptr<ui::Widget> TerminalWindow::CreateContent(ui::Host&) {
  auto root = std::make_unique<Box>(Box::Vertical, 0, Box::Stretch);
  titleBar = root->Add(std::make_unique<TitleBar>(Icon::Terminal, baseTitle, TitleBar::AllButtons));
  if (titleBar->closeTool) titleBar->closeTool->tooltip = L"关闭终端";
  titleBar->onMinimize = [this] { ShowWindow(hwnd, SW_MINIMIZE); };
  titleBar->onMaximize = [this] { ShowWindow(hwnd, IsZoomed(hwnd) ? SW_RESTORE : SW_MAXIMIZE); };
  titleBar->onClose = [this] { OnCloseRequested(); };
  captionWidgets.push_back(titleBar);

  view = root->Add(std::make_unique<TerminalView>());
  view->flex = 1;
  view->window = hwnd;
  view->onResize = [this](int cols, int rows) {
    // The status shows columns and rows, so it is brought up to date before the owner hears of the
    // new size.
    refreshStatus();
    if (onResize) {
      auto callback = onResize;
      callback(cols, rows);
    }
  };

  endedBar = root->Add(std::make_unique<Box>(Box::Horizontal, 8, Box::Center));
  endedBar->padding = {14, 10, 12, 10};
  endedBar->visible = false;
  makeIconView(endedBar, Icon::Info, 16, Ink::Secondary);
  endedText = endedBar->Add(std::make_unique<TextView>(L"", 0, Ink::Text));
  endedText->wrap = true;
  endedText->flex = 1;
  reopenButton = makeActionButton(endedBar, L"重新打开", ActionButton::Primary);
  reopenButton->height = 28;
  // Not focusable, so that keyboard focus can stay with the view when the button is used.
  reopenButton->focusable = false;
  reopenButton->onClick = [this] {
    if (onReopen) {
      auto callback = onReopen;
      callback();
    }
  };
  ActionButton* closeButton = makeActionButton(endedBar, L"关闭窗口", ActionButton::Ghost);
  closeButton->height = 28;
  closeButton->focusable = false;
  // Goes straight to dismiss without asking, since the bar is shown only for a terminal that has
  // ended.
  closeButton->onClick = [this] { dismiss(); };
  return root;
}

ui::Color TerminalWindow::BackgroundColor() const {
  theme::current();
  return theme::palette.surface;
}

// An open prompt or menu keeps the keys for itself. No focus at all counts as the view's, so
// typing works before anything has been focused.
bool TerminalWindow::viewTakesKeys() const {
  if (!view || closePromptOpen || view->hasMenu() || view->pastePromptOpen) return false;
  return !host || !host->focus || host->focus == view;
}

void TerminalWindow::focusView() {
  if (host && view) host->SetFocus(view, ui::FocusByProgram);
}

void TerminalWindow::present() {
  if (!hwnd) return;
  // Centred on the owner only the first time; later calls leave the window where the user put it.
  if (!placed) {
    placed = true;
    CenterOn(ownerWindow);
  }
  show_in_front(*this);
  if (closePromptOpen || !view || view->hasMenu() || view->pastePromptOpen) return;
  if (host && host->focus && host->focus != view) return;
  focusView();
}

// Prepares the window for another terminal: texts, prompts and the ended bar of the previous one
// go and the view starts afresh. Does nothing before the content exists.
void TerminalWindow::reset(int kind) {
  if (!view || !host) return;
  shellKind = kind;
  state = Opening;
  rawShellTitle.clear();
  shellTitle.clear();
  closePromptOpen = false;
  host->CloseAllLayers();
  endedBar->SetVisible(false);
  view->resetTerminal();
  refreshStatus();
  view->MarkLayoutDirty();
}

void TerminalWindow::setRunning() {
  // A confirmation that comes after the terminal ended or was hidden must not bring it back to
  // Running.
  if (state != Opening) return;
  state = Running;
  refreshStatus();
}

void TerminalWindow::setShellTitle(const std::string& raw) {
  // Two tests save work: an unchanged raw title is not cleaned again, and different raw titles
  // that clean to the same text cause no refresh.
  if (raw == rawShellTitle) return;
  rawShellTitle = raw;
  const std::wstring shown = terminal_shell_title(raw);
  if (shown == shellTitle) return;
  shellTitle = shown;
  refreshStatus();
}

// Works from whatever state the window is in. Open layers, including a pending close question, go
// first, and the view stops taking input but keeps its content on show beneath the bar's message.
void TerminalWindow::showEnded(const std::wstring& text, bool canReopen) {
  state = Ended;
  if (host) host->CloseAllLayers();
  closePromptOpen = false;
  if (view && view->interactive) view->setInteractive(false);
  if (endedText) endedText->setText(text);
  if (reopenButton) reopenButton->SetVisible(canReopen);
  if (endedBar) endedBar->SetVisible(true);
  refreshStatus();
}

// Hides the window without destroying it or calling onClose, so reset and present can use it
// again.
void TerminalWindow::hideTerminal() {
  if (host) host->CloseAllLayers();
  closePromptOpen = false;
  if (hwnd) ShowWindow(hwnd, SW_HIDE);
  state = Hidden;
  refreshStatus();
}

// The owner is told last, when the window is already hidden and the state settled. The copy lets
// the handler replace onClose during the call.
void TerminalWindow::dismiss() {
  hideTerminal();
  if (onClose) {
    auto callback = onClose;
    callback();
  }
}

void TerminalWindow::refreshStatus() {
  if (!titleBar || !view) return;
  std::wstring status;
  switch (state) {
    case Opening:
      status = L"正在打开…";
      break;
    case Running: {
      const std::wstring name = shell_name(shellKind);
      status = name + L" · " + std::to_wstring(view->model().cols()) + L"×" + std::to_wstring(view->model().rows());
      // A running terminal reads like "PowerShell · 100×30 · build"; a shell title equal to the
      // shell's name is left out.
      if (!shellTitle.empty() && shellTitle != name) status += L" · " + shellTitle;
      break;
    }
    case Ended:
      status = L"已结束";
      break;
    case Hidden:
      break;
  }
  // Layout is marked dirty only for a real change, as this runs on every resize and title change.
  if (titleBar->statusLabel->text != status) {
    titleBar->statusLabel->text = status;
    titleBar->statusLabel->MarkLayoutDirty();
  }
  const bool busy = state == Opening;
  if (titleBar->spinner->visible != busy || titleBar->spinner->spinning != busy) {
    titleBar->spinner->spinning = busy;
    titleBar->spinner->SetVisible(busy);
    if (busy) titleBar->spinner->StartAnimation();
  }
}

// Returning true consumes the message; false leaves it to the normal handling of the window.
bool TerminalWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
  result = 0;
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  const bool ctrl = GetKeyState(VK_CONTROL) < 0;
  const bool alt = GetKeyState(VK_MENU) < 0;
  switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      if (!viewTakesKeys()) return false;
      // Alt+F4 and Alt+Space stay with the system, to close the window and open its menu. The
      // WM_SYSCHAR for the space is let through below for the same reason.
      if (message == WM_SYSKEYDOWN && alt && (wParam == VK_F4 || wParam == VK_SPACE)) return false;
      const bool handled = view->onKeyDown(static_cast<int>(wParam), shift, ctrl, alt);
      return handled || wParam == VK_TAB;
    }
    case WM_CHAR:
    case WM_SYSCHAR:
      if (!viewTakesKeys()) return false;
      if (message == WM_SYSCHAR && wParam == L' ') return false;
      view->onChar(static_cast<wchar_t>(wParam), message == WM_SYSCHAR);
      return true;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      // Posted rather than done here, so the click is handled first. When the message arrives the
      // conditions are checked again, and a widget that took the focus keeps it.
      PostMessageW(hwnd, kTerminalFocusMessage, 0, 0);
      return false;
    case kTerminalFocusMessage:
      if (IsWindowVisible(hwnd) && viewTakesKeys()) focusView();
      return true;
    default:
      return false;
  }
}

// Asks only while the terminal is running; other states close at once. A further request while the
// question is open is ignored.
void TerminalWindow::OnCloseRequested() {
  if (closePromptOpen) return;
  if (state == Running && host) {
    host->CloseAllLayers();
    // The question would go unseen in a minimised or covered window, so the window is brought up
    // first.
    if (IsIconic(hwnd) || GetForegroundWindow() != hwnd) {
      if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
      if (!IsWindowVisible(hwnd)) ShowWindow(hwnd, SW_SHOW);
      BringToFront();
    }
    ui::DialogOptions o;
    o.title = L"关闭终端？";
    o.message = L"正在运行的命令将中断";
    o.okText = L"关闭终端";
    o.cancelText = L"取消";
    o.danger = true;
    o.focusCancel = true;
    o.onClose = [this](bool accepted) {
      closePromptOpen = false;
      if (accepted) dismiss();
    };
    // Set before the dialog opens so keys stop going to the view. If the dialog cannot be shown,
    // the flag is taken back and the window closes unasked.
    closePromptOpen = true;
    if (host->ShowDialog(std::move(o))) return;
    closePromptOpen = false;
  }
  dismiss();
}

void TerminalWindow::OnResized() {
  if (titleBar && hwnd) titleBar->setMaximized(IsZoomed(hwnd) != FALSE);
}

void TerminalWindow::OnActivated(bool active) {
  if (!view) return;
  // The view's focused flag decides between the filled and the outlined cursor.
  if (active != view->focused) view->setFocused(active);
  if (active && viewTakesKeys()) focusView();
}

}  // namespace kelvaron
