/*
 * Sets up the windows, sessions and input that the remote view's tests run on, and decodes what
 * the host received. ViewRig ties a view to an engine that is never started, while ViewSession
 * starts its engine against the in-process host, waits to be admitted and then takes the keyboard
 * focus. Keys and wheel notches enter as real input through SendInput, and those that reach the
 * host come back as packets for pointers() and keys() to unpack. The key rules live in
 * process-wide settings, so a session empties them before it creates its view and drops their
 * cache when it closes.
 */
#include "app/session/ViewTesting.h"

#include <cstring>

#include "core/base/Text.h"
#include "core/store/KeyRules.h"
#include "core/store/Settings.h"
#include "support/PacketFields.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"

using namespace kelvaron;

namespace viewtest {

namespace {

// A test environment that keeps one data folder for the whole executable:
// the trust store and the settings are process-wide and bound to it.
[[maybe_unused]] ::testing::Environment* const kProfile =
    ::testing::AddGlobalTestEnvironment(kvtest::one_profile_per_executable());

// Every button press of the program is logged: the switch is read once per
// process, at the first press.
const kvtest::EnvOverride kLogClicks{L"KELVARON_LOG_CLICKS", L"1"};

LRESULT CALLBACK parent_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  if (message == WM_CLOSE) {
    // The user data is null until the constructor stores `this` after CreateWindowExW returns, so
    // a close before that is swallowed without being counted. Returning 0 keeps DefWindowProcW
    // from destroying the window.
    if (auto* parent = reinterpret_cast<ParentWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) ++parent->closes;
    return 0;
  }
  return DefWindowProcW(hwnd, message, wp, lp);
}

using kvtest::u32_at;

using kvtest::f32_at;

}  // namespace

ParentWindow::ParentWindow(int x, int y, int width, int height, const wchar_t* class_name) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = parent_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = class_name;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
  RegisterClassW(&wc);  // fails harmlessly once registered
  hwnd_ = CreateWindowExW(0, class_name, L"view parent", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, x, y, width, height,
                          nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hwnd_) SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

ParentWindow::~ParentWindow() {
  if (hwnd_) DestroyWindow(hwnd_);
}

bool bring_to_front(HWND window, HWND focus) {
  SetForegroundWindow(window);
  SetActiveWindow(window);
  SetFocus(focus);
  // Windows may refuse or delay a change of foreground window, so the result comes from the state
  // reached within 10 seconds, not from the calls above.
  return kvtest::pump_until([&] { return GetForegroundWindow() == window && GetFocus() == focus; }, 10000);
}

ViewRig::ViewRig(int frame_width, int frame_height) {
  view.create(&engine, parent.hwnd(), false);
  view.frameWidth = frame_width;
  view.frameHeight = frame_height;
  MoveWindow(view.window, 0, 0, kSide, kSide, TRUE);
  ShowWindow(view.window, SW_SHOW);
  kvtest::pump();
}

void use_key_rules(const std::string& hotkeys, const std::string& ignore, const std::string& key_map) {
  Settings settings = load_settings();
  settings.hotkeys = hotkeys;
  settings.key_ignore = ignore;
  settings.key_map = key_map;
  save_settings(settings);
  // Without this the rules cached from the earlier settings would stay in force after the save.
  drop_cached_key_rules();
}

ViewSession::ViewSession(bool software) {
  kvtest::use_ui_dispatcher();
  engine.set_render_options(false, false, true, software);
  use_key_rules("", "", "");
  view.create(&engine, parent.hwnd(), false);
  view.frameWidth = 1920;
  view.frameHeight = 1080;
  MoveWindow(view.window, 0, 0, kSide, kSide, TRUE);
  ShowWindow(view.window, SW_SHOW);
  engine.set_session_window(view.window);
  host.serve();
  engine.start(utf8_to_wide(host.address()), L"", false, false);
  ok = view.window && host.wait_connected() && log.wait_connected();
  // A failed start leaves ok false, and the destructor still stops the engine and destroys the
  // view.
  if (!ok) return;
  host.admit();
  ok = kvtest::pump_ui_until([&] { return engine.host_admitted(); }) && bring_to_front(parent.hwnd(), view.window);
}

ViewSession::~ViewSession() {
  closing = std::make_unique<kvtest::HangGuard>("closing the test's session", 150000);
  // The test's own slots go first: the engine's last signals fire while it
  // stops. The view goes after the engine, which presents into its window.
  connections.clear();
  engine.stop();
  log.wait_finished();
  view.destroy();
  drop_cached_key_rules();
}

std::vector<PointerMessage> ViewSession::pointers() {
  std::vector<PointerMessage> out;
  for (const Packet& p : host.received()) {
    // The last field starts at byte 12 and takes 4 bytes, so a payload under 16 bytes is skipped,
    // not read past its end.
    if (p.type != static_cast<uint32_t>(PacketType::Pointer) || p.payload.size() < 16) continue;
    // The wheel travels as unsigned bits and turns signed here: 0xFFFFFF88 becomes -120.
    out.push_back(PointerMessage{p.a == 1, f32_at(p, 0), f32_at(p, 4), u32_at(p, 8), static_cast<int32_t>(u32_at(p, 12))});
  }
  return out;
}

std::vector<KeyMessage> ViewSession::keys() {
  std::vector<KeyMessage> out;
  for (const Packet& p : host.received()) {
    if (p.type != static_cast<uint32_t>(PacketType::Key) || p.payload.size() < 12) continue;
    out.push_back(KeyMessage{u32_at(p, 0), u32_at(p, 4) != 0, u32_at(p, 8)});
  }
  return out;
}

void send_key(WORD vk, WORD scan, bool extended, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (extended ? KEYEVENTF_EXTENDEDKEY : 0);
  SendInput(1, &in, sizeof in);
  kvtest::pump();
}

void send_wheel(int delta) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = MOUSEEVENTF_WHEEL;
  // mouseData is unsigned, so a notch towards the user, -120, goes in as its two's complement
  // 0xFFFFFF88.
  in.mi.mouseData = static_cast<DWORD>(delta);
  SendInput(1, &in, sizeof in);
  kvtest::pump();
}

}  // namespace viewtest
