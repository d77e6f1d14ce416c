/*
 * Drives real windows from a test: it opens them, sends input, pumps messages until they settle,
 * and reads back what happened. Input helpers queue events with SendInput and then call pump, so
 * the window has normally handled them when the helper returns; ProbeWidget turns the resulting
 * virtual calls into CallLog lines that a test can count or order. Input on the X side goes
 * through xdotool, whose end is seen by a marker file, and waits for conditions go through
 * pump_until.
 */
#include "support/UiWindowTest.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/LinuxProgram.h"
#include "support/TestSupport.h"
#include "ui/draw/Painter.h"
#include "ui/layers/ToastStack.h"

namespace kvtest {

size_t CallLog::Count(const std::string& line) const {
  size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise; whole lines must be equal, so "a:OnChar"
  // does not count "a:OnChar(97)".
  for (const std::string& l : lines) n += l == line;
  return n;
}

int CallLog::IndexOf(const std::string& line) const {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return static_cast<int>(i);
  }
  return -1;
}

std::string CallLog::Text() const {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Logging here shows when a widget is destroyed, so a CallLog that was passed in must outlive the
// widget.
ProbeWidget::~ProbeWidget() { Log("~"); }

ui::Size ProbeWidget::Measure(const ui::LayoutContext&, float w) { return {w, measuredHeight}; }

void ProbeWidget::Paint(ui::Painter& p) {
  // The default fill has alpha 0, so an unconfigured probe draws nothing.
  if (fill.a > 0) p.FillRect({0, 0, Width(), Height()}, fill);
}

void ProbeWidget::OnMouseDown(const ui::MouseEvent& e) {
  // Stored before the hook runs, so a hook that reads lastMouse sees the current event.
  lastMouse = e;
  Log("OnMouseDown");
  if (onMouseDown) onMouseDown(e);
}

void ProbeWidget::OnMouseMove(const ui::MouseEvent& e) {
  lastMouse = e;
  Log("OnMouseMove");
}

void ProbeWidget::OnMouseUp(const ui::MouseEvent& e) {
  lastMouse = e;
  Log(e.button == 2 ? "OnMouseUp(middle)" : "OnMouseUp");
}

void ProbeWidget::OnCaptureLost() { Log("OnCaptureLost"); }

bool ProbeWidget::OnWheel(float notches, ui::Point) {
  // The cast drops the fraction: 1.0 logs as OnWheel(1), and half a notch as OnWheel(0).
  Log("OnWheel(" + std::to_string(static_cast<int>(notches)) + ")");
  return handlesWheel;
}

bool ProbeWidget::OnKeyDown(const ui::KeyEvent& e) {
  // The modifier order is fixed, so Ctrl+Shift+A (key 65) logs as "OnKeyDown(ctrl+shift+65)"
  // whichever modifier was pressed first.
  std::string mods = std::string(e.ctrl ? "ctrl+" : "") + (e.shift ? "shift+" : "") + (e.alt ? "alt+" : "");
  Log("OnKeyDown(" + mods + std::to_string(e.vk) + ")");
  return handlesKeys;
}

bool ProbeWidget::OnKeyUp(const ui::KeyEvent& e) {
  Log("OnKeyUp(" + std::to_string(e.vk) + ")");
  return handlesKeys;
}

bool ProbeWidget::OnChar(wchar_t ch) {
  Log("OnChar(" + std::to_string(static_cast<int>(ch)) + ")");
  return handlesKeys;
}

void ProbeWidget::OnStateChanged() {
  Log("OnStateChanged");
  Widget::OnStateChanged();
}

void ProbeWidget::OnFocusChanged(bool focused) { Log(focused ? "OnFocusChanged(true)" : "OnFocusChanged(false)"); }

void ProbeWidget::OnTimer() {
  Log("OnTimer");
  if (onTimer) onTimer();
}

bool ProbeWidget::OnImeMessage(UINT message, WPARAM, LPARAM, LRESULT& result) {
  Log("OnImeMessage(" + std::to_string(message) + ")");
  // Zeroed before the hook, which gets just the message number and cannot set another result.
  result = 0;
  return onIme ? onIme(message) : false;
}

bool ProbeWidget::OnContextMenu(const ui::ContextMenuEvent& e) {
  Log(std::string("OnContextMenu(") + (e.fromKeyboard ? "keyboard" : "mouse") + ")");
  return false;
}

std::unique_ptr<ui::Widget> TestWindow::CreateContent(ui::Host& host) {
  if (content_) return content_(host);
  return std::make_unique<ui::Widget>();
}

bool TestWindow::Open(ui::WindowOptions options) {
  use_com();
  // A missing class name and the toolkit's default one both become the test class; any other name
  // is kept.
  if (!options.className || wcscmp(options.className, ui::kDefaultWindowClass) == 0) options.className = L"KvTestWindow";
  if (!Create(options)) return false;
  ShowWindow(hwnd, options.noActivate ? SW_SHOWNOACTIVATE : SW_SHOW);
  if (!options.noActivate) SetForegroundWindow(hwnd);
  UpdateWindow(hwnd);
  pump();
  return true;
}

// Handles what is queued. A running animation (a spinner, a fade) asks for
// its next frame after each frame, so its window's paint comes round again
// and again: once a window that already painted here asks again and nothing
// but paints and timers is left, the rest are frames for later. A cap covers
// a queue that never settles at all.
void pump() {
  // At most about 250 ms of handling; the clock is read after a dispatch, so at least one waiting
  // message is handled first.
  const ULONGLONG end = GetTickCount64() + 250;
  std::vector<HWND> painted;
  MSG msg;
  // Looks without removing, so a repeated paint can be left in the queue for a later call.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
    // The high word of GetQueueStatus tells what is in the queue now. A second WM_PAINT for the
    // same window ends the pump just when no input, posted or sent message or hotkey is waiting.
    if (msg.message == WM_PAINT && std::find(painted.begin(), painted.end(), msg.hwnd) != painted.end() &&
        HIWORD(GetQueueStatus(QS_INPUT | QS_POSTMESSAGE | QS_SENDMESSAGE | QS_HOTKEY)) == 0) {
      return;
    }
    // The queue may have changed since the first look, so this can fetch a different message or
    // find none.
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    if (msg.message == WM_PAINT) painted.push_back(msg.hwnd);
    if (GetTickCount64() >= end) return;
  }
}

bool pump_until(const std::function<bool()>& done, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    pump();
    // Tested after a pump and before the deadline, so even a timeout of 0 gets one pump and one
    // check.
    if (done()) return true;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    // Slices of at most 20 ms, because a condition such as a file appearing does not wake this
    // wait.
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 20)), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
}

void pump_for(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  while (GetTickCount64() < end) {
    pump();
    MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  // Handles what arrived during the last wait.
  pump();
}

namespace {

void send_key(WORD vk, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  SendInput(1, &in, sizeof(in));
}

}  // namespace

void key_down(WORD vk) {
  send_key(vk, true);
  pump();
}

void key_up(WORD vk) {
  send_key(vk, false);
  pump();
}

void tap(WORD vk) {
  // Press and release are both queued before the pump, so the window handles neither until both
  // are in.
  send_key(vk, true);
  send_key(vk, false);
  pump();
}

void mouse_to(int x, int y) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  // Absolute input runs from 0 to 65535 across the screen, hence the size minus one: on a
  // 1280-pixel width, x = 1279 gives 65535 and x = 640 gives 32793.
  in.mi.dx = MulDiv(x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
  in.mi.dy = MulDiv(y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
  in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  SendInput(1, &in, sizeof(in));
  pump();
}

void mouse_button(int button, bool down) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  static const DWORD flags[3][2] = {{MOUSEEVENTF_LEFTUP, MOUSEEVENTF_LEFTDOWN},
                                    {MOUSEEVENTF_RIGHTUP, MOUSEEVENTF_RIGHTDOWN},
                                    {MOUSEEVENTF_MIDDLEUP, MOUSEEVENTF_MIDDLEDOWN}};
  // `button` indexes the table unchecked, so it must be 0, 1 or 2; the second index is 1 for a
  // press.
  in.mi.dwFlags = flags[button][down ? 1 : 0];
  SendInput(1, &in, sizeof(in));
  pump();
}

void click(int x, int y, int button) {
  mouse_to(x, y);
  mouse_button(button, true);
  mouse_button(button, false);
}

POINT widget_centre(const ui::Window& window, const ui::Widget* widget) {
  // A window lays itself out when it paints next: the widget is placed now.
  if (window.host) window.host->UpdateLayout();
  const ui::Rect r = widget->AbsoluteRect();
  // Layout is in DIPs and the screen in pixels: edges 10 and 30 at scale 1.5 give (10 + 30) / 2 *
  // 1.5 = 30. The host's scale is preferred when there is a host.
  const float s = window.host ? window.host->scale : window.scale;
  POINT p{static_cast<LONG>(std::lround((r.left + r.right) / 2 * s)),
          static_cast<LONG>(std::lround((r.top + r.bottom) / 2 * s))};
  ClientToScreen(window.hwnd, &p);
  return p;
}

void click_widget(const ui::Window& window, const ui::Widget* widget) {
  const POINT p = widget_centre(window, widget);
  click(p.x, p.y);
}

void click_with_extra(POINT at, ULONG_PTR extra) {
  mouse_to(at.x, at.y);
  INPUT in[2] = {};
  for (int i = 0; i < 2; ++i) {
    in[i].type = INPUT_MOUSE;
    in[i].mi.dwExtraInfo = extra;
  }
  in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, in, sizeof(INPUT));
  pump();
}

void type_units(const std::wstring& text) {
  for (wchar_t u : text) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    // With KEYEVENTF_UNICODE the scan code field carries the UTF-16 unit, and wVk stays 0.
    in[0].ki.wScan = in[1].ki.wScan = u;
    in[0].ki.dwFlags = KEYEVENTF_UNICODE;
    in[1].ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
  }
  pump();
}

void double_click(int x, int y) {
  mouse_to(x, y);
  INPUT in[4] = {};
  for (int i = 0; i < 4; ++i) {
    in[i].type = INPUT_MOUSE;
    // Even entries press and odd ones release: down, up, down, up.
    in[i].mi.dwFlags = i % 2 == 0 ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  }
  SendInput(4, in, sizeof(INPUT));
  pump();
}

// Wine cannot wait for a Unix process, so the command touches a marker file
// when it has finished and this waits (pumping) for the marker.
bool xdotool(const std::wstring& arguments) {
  const std::wstring marker = unix_marker_path(L"xdotool");
  // Wine maps drive Z: to the Unix root, so /tmp/m is watched as Z:\tmp\m.
  std::wstring dos = L"Z:" + marker;
  std::replace(dos.begin(), dos.end(), L'/', L'\\');
  // The semicolon runs touch whatever xdotool returned, so a true result means the command ended,
  // not that it succeeded.
  const std::wstring command = L"/bin/sh -c \"/usr/bin/xdotool " + arguments + L"; touch " + marker + L"\"";
  if (!start_linux_program(command)) return false;
  const bool done = pump_until([&] { return GetFileAttributesW(dos.c_str()) != INVALID_FILE_ATTRIBUTES; }, 20000);
  DeleteFileW(dos.c_str());
  return done;
}

bool x_focus(HWND hwnd) {
  // Wine's X11 driver names each top-level window's X window in this property.
  const auto xid = reinterpret_cast<uintptr_t>(GetPropW(GetAncestor(hwnd, GA_ROOT), L"__wine_x11_whole_window"));
  // Without the property the id is 0, and the function fails without starting xdotool.
  return xid != 0 && xdotool(L"windowfocus --sync " + std::to_wstring(xid));
}

HeldKeys::HeldKeys(std::wstring names, std::initializer_list<int> vks) : names_(std::move(names)) {
  const std::vector<int> keys(vks);
  // The key state follows the messages this thread takes out, so the wait has to pump; 0x8000 is
  // the bit for a key that is down.
  ok = xdotool(L"keydown " + names_) && pump_until([&] {
         return std::all_of(keys.begin(), keys.end(), [](int vk) { return (GetKeyState(vk) & 0x8000) != 0; });
       });
}

HeldKeys::~HeldKeys() {
  // Sent even when `ok` is false, since some of the keys may have gone down.
  xdotool(L"keyup " + names_);
  pump();
}

Pixels snapshot(ui::Window& window) {
  TempDir dir;
  const std::wstring path = dir / L"snap.png";
  // A failed snapshot gives empty Pixels, so check empty() before at().
  if (!window.SnapshotToPng(path)) return {};
  return decode_png(path);
}

AnimationSetting::AnimationSetting(bool on) {
  // Read before the change, so the destructor can put the earlier value back.
  SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &old_, 0);
  // This setting takes its value in the pointer argument itself, not through an address.
  // SPIF_SENDCHANGE announces the change to windows, and the pump lets this thread's windows
  // handle it.
  SystemParametersInfoW(SPI_SETCLIENTAREAANIMATION, 0, reinterpret_cast<void*>(static_cast<INT_PTR>(on ? TRUE : FALSE)),
                        SPIF_SENDCHANGE);
  pump();
}

AnimationSetting::~AnimationSetting() {
  SystemParametersInfoW(SPI_SETCLIENTAREAANIMATION, 0, reinterpret_cast<void*>(static_cast<INT_PTR>(old_)),
                        SPIF_SENDCHANGE);
  pump();
}

bool has_toast(const ui::Host& host, const std::wstring& text) {
  if (!host.toastStack) return false;
  for (const ui::Toast& t : host.toastStack->toasts) {
    if (t.text == text) return true;
  }
  return false;
}

}  // namespace kvtest
