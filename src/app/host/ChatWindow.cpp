/*
 * Hosts the chat view in a small window that is hidden rather than closed, so the conversation
 * outlives each closing. HandleMessage records whether the latest key or mouse input came from the
 * controller; sendGate reads that record to refuse a message, and only other input is passed on as
 * user activity. present brings the window forward and focuses the edit, while onIncoming shows it
 * without activation and flashes it. Both do nothing until create has made the window, and the
 * first of them to run places it.
 */
#include "app/host/ChatWindow.h"

#include <algorithm>
#include <cmath>

#include "app/host/ChatInput.h"
#include "app/host/ChatView.h"
#include "app/kit/ShowInFront.h"
#include "app/kit/TitleBar.h"
#include "app/shell/ProgramIcon.h"
#include "core/base/Log.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

// Set only through the test hook below; while empty, flash_taskbar uses FlashWindowEx.
std::function<void(HWND, DWORD)> g_flasher;

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_chat_flasher_for_tests(std::function<void(HWND window, DWORD flags)> flasher) {
  g_flasher = std::move(flasher);
}
#endif

void flash_taskbar(HWND window, DWORD flags) {
  if (!window) return;
  if (g_flasher) {
    g_flasher(window, flags);
    return;
  }
  FLASHWINFO info{};
  info.cbSize = sizeof(info);
  info.hwnd = window;
  info.dwFlags = flags;
  FlashWindowEx(&info);
}

ChatWindow::ChatWindow() = default;

ChatWindow::~ChatWindow() {
  // DestroyWindow sends messages to this window before it returns, and these could still reach the
  // owner's handlers; clearing them first prevents that.
  onSend = nullptr;
  onUserActivity = nullptr;
  if (hwnd) DestroyWindow(hwnd);
}

bool ChatWindow::create(HWND ownerWindow, const std::wstring& title, HWND anchorWindow) {
  if (hwnd) return true;
  anchor = anchorWindow ? anchorWindow : ownerWindow;
  windowTitle = title;
  ui::WindowOptions o;
  o.className = kChatWindowClass;
  o.title = title;
  o.width = kChatWidthDip;
  o.height = kChatHeightDip;
  o.minWidth = 320;
  o.minHeight = 360;
  o.maximizable = false;
  o.minimizable = false;
  o.owner = ownerWindow;
  o.icon = load_app_icon(GetSystemMetrics(SM_CXICON));
  return Create(o);
}

std::unique_ptr<ui::Widget> ChatWindow::CreateContent(ui::Host&) {
  auto root = std::make_unique<Box>(Box::Vertical, 0, Box::Stretch);
  titleBar = root->Add(std::make_unique<TitleBar>(Icon::Message, windowTitle, TitleBar::CloseButton));
  titleBar->statusLabel->text = L"不保存记录";
  if (titleBar->closeTool) titleBar->closeTool->tooltip = L"收起";
  titleBar->onClose = [this] { ShowWindow(hwnd, SW_HIDE); };
  captionWidgets.push_back(titleBar);
  view = root->Add(std::make_unique<ChatView>());
  view->flex = 1;
  view->padding = {16, 0, 4, 14};
  view->onSend = [this](const std::wstring& text) { return sendGate(text); };
  return root;
}

ui::Color ChatWindow::BackgroundColor() const {
  theme::current();
  return theme::palette.surface;
}

bool ChatWindow::sendGate(const std::wstring& text) {
  // Judged by the input that set off the send, such as the Enter key or the click, since
  // HandleMessage has recorded its origin by then. The note shows the refusal in the conversation.
  if (refuseControllerInput && lastInputFromController) {
    LOG_WARN("chat: refused a message sent by the controller's input on this machine");
    view->addNote(L"发送失败：需由本机用户操作");
    return false;
  }
  if (!onSend) return false;
  auto callback = onSend;
  return callback(text);
}

void ChatWindow::setTitle(const std::wstring& title, const std::wstring& peerName) {
  windowTitle = title;
  if (hwnd) SetWindowTextW(hwnd, title.c_str());
  if (titleBar && titleBar->titleLabel->text != title) {
    titleBar->titleLabel->text = title;
    titleBar->titleLabel->MarkLayoutDirty();
  }
  if (view) view->setPeerName(peerName);
}

void ChatWindow::userActivity() {
  if (onUserActivity) {
    auto callback = onUserActivity;
    callback();
  }
}

void ChatWindow::focusEdit() {
  if (host && view) host->SetFocus(view->input->edit, ui::FocusByProgram);
}

void ChatWindow::place() {
  RECT a{};
  if (!anchor || !GetWindowRect(anchor, &a)) {
    CenterOn(anchor);
    return;
  }
  const float s = scale > 0 ? scale : 1.0f;
  const int w = static_cast<int>(std::lround(kChatWidthDip * s));
  const int h = static_cast<int>(std::lround(kChatHeightDip * s));
  const int gap = static_cast<int>(std::lround(8 * s));
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  if (!GetMonitorInfoW(MonitorFromWindow(anchor, MONITOR_DEFAULTTONEAREST), &mi)) {
    CenterOn(anchor);
    return;
  }
  const RECT work = mi.rcWork;
  // Prefers the right side of the anchor. With a work area ending at 1920, an anchor from 1200 to
  // 1700, a gap of 8 and w = 360, x would be 1708 and end at 2068, so the window goes left to 832.
  int x = a.right + gap;
  if (x + w > work.right) x = a.left - gap - w;
  // The outer max wins when the window is larger than the work area, so its left and top edges,
  // and with them the title bar, stay visible.
  x = std::max(static_cast<int>(work.left), std::min(x, static_cast<int>(work.right) - w));
  const int y = std::max(static_cast<int>(work.top), std::min(static_cast<int>(a.bottom) - h,
                                                              static_cast<int>(work.bottom) - h));
  SetBounds(x, y, kChatWidthDip, kChatHeightDip);
}

void ChatWindow::present(bool byUser) {
  if (!hwnd) return;
  // Placed once only; later calls leave the window where the user moved it.
  if (!placed) {
    placed = true;
    place();
  }
  // Only a hidden window starts at the newest message; a visible one keeps the reader's place.
  if (!IsWindowVisible(hwnd)) view->jumpToLatest();
  // Showing the window may activate it, and OnActivated must not take that for user activity when
  // the program asked for it.
  presenting = !byUser;
  show_in_front(*this);
  presenting = false;
  focusEdit();
}

void ChatWindow::onIncoming() {
  if (!hwnd) return;
  if (!placed) {
    placed = true;
    place();
  }
  if (!IsWindowVisible(hwnd)) {
    view->jumpToLatest();
    // Does not activate, so typing in another window is not interrupted.
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  }
  flash();
}

void ChatWindow::flash() {
  if (hwnd && GetForegroundWindow() != hwnd) flash_taskbar(hwnd, kChatFlashFlags);
}

bool ChatWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM, LRESULT& result) {
  result = 0;
  // The range starts after WM_MOUSEMOVE, so mere pointer movement neither changes the recorded
  // origin nor counts as activity.
  if ((message >= WM_LBUTTONDOWN && message <= WM_MOUSEHWHEEL) || message == WM_KEYDOWN || message == WM_KEYUP ||
      message == WM_SYSKEYDOWN || message == WM_SYSKEYUP) {
    lastInputFromController = is_controller_input(inputState, message);
    if (!lastInputFromController) userActivity();
  } else if (message == WM_CHAR || message == WM_SYSCHAR || message == WM_UNICHAR) {
    // Characters follow the origin of their key press.
    lastInputFromController = is_controller_input(inputState, message);
  }
  if (message == WM_KEYDOWN && wParam == VK_ESCAPE) {
    // An open layer such as a menu gets Escape first; the window hides only if the key is not used
    // there.
    if (host && !host->layers.empty() && host->OnKeyDown(VK_ESCAPE)) return true;
    ShowWindow(hwnd, SW_HIDE);
    return true;
  }
  if (message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN) {
    // Posted, not called, so the click reaches the widgets first; the edit then takes the focus
    // only if none of them holds it.
    PostMessageW(hwnd, kChatFocusMessage, 0, 0);
    return false;
  }
  if (message == kChatFocusMessage) {
    if (IsWindowVisible(hwnd) && host && !host->focus) focusEdit();
    return true;
  }
  return false;
}

void ChatWindow::OnCloseRequested() {
  if (hwnd) ShowWindow(hwnd, SW_HIDE);
}

void ChatWindow::OnActivated(bool active) {
  if (active && !presenting) userActivity();
}

}  // namespace kelvaron
