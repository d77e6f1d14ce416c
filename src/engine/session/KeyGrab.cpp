/*
 * Runs a low-level keyboard hook and its message loop on one thread. The hook procedure decides
 * what happens to a key and posts the work to that same thread; the loop then calls the owner or
 * replays a local shortcut. Windows calls such a hook on the thread that installed it while that
 * thread fetches messages, so the loop must keep running, and the key state needs no lock. One
 * process-wide pointer tells the static procedure which grab to serve.
 */
#include "engine/session/KeyGrab.h"

#include <vector>

#include "core/base/Log.h"
#include "core/store/KeyRules.h"

namespace kelvaron {

namespace {

constexpr UINT kKeyForHost = WM_APP + 31;    // wParam key; lParam scan | down << 8 | extended << 9
constexpr UINT kReplayLocal = WM_APP + 32;   // wParam key; lParam modifiers
constexpr int kHookWaitTries = 50;
constexpr int kHookWaitStepMs = 10;
constexpr int kQuitTries = 100;
constexpr int kQuitStepMs = 5;

std::atomic<KeyGrab*> current_grab{nullptr};

#if defined(KELVARON_TEST_BUILD)
std::atomic<bool> hook_fails_for_tests{false};
#endif

HHOOK install_hook(HOOKPROC proc) {
#if defined(KELVARON_TEST_BUILD)
  if (hook_fails_for_tests.load()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
#endif
  return SetWindowsHookExW(WH_KEYBOARD_LL, proc, GetModuleHandleW(nullptr), 0);
}

uint32_t scan_of(uint32_t key) { return MapVirtualKeyW(key, MAPVK_VK_TO_VSC); }

INPUT key_input(uint32_t key, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = static_cast<WORD>(key);
  in.ki.wScan = static_cast<WORD>(scan_of(key));
  in.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | (is_extended_key(key) ? KEYEVENTF_EXTENDEDKEY : 0);
  return in;
}

}  // namespace

// Ends an earlier grab first, so the callbacks and key state are replaced while no hook thread of
// this object uses them. A later start by another KeyGrab takes over current_grab.
bool KeyGrab::start(HWND window, KeyFn on_key, FilterFn filter) {
  stop();
  if (!window) return false;
  window_ = window;
  on_key_ = std::move(on_key);
  filter_ = std::move(filter);
  modifiers_ = 0;
  down_.fill(false);
  swallowed_.fill(false);
  current_grab = this;
  running_ = true;
  thread_ = std::thread([this] { run(); });
  // Waits up to 50 steps of 10 ms. A failed installation clears running_, which ends the wait
  // early.
  for (int i = 0; i < kHookWaitTries && running_.load() && !hook_.load(); ++i) Sleep(kHookWaitStepMs);
  if (hook_.load()) return true;
  LOG_WARN("key grab: the keyboard hook could not be installed");
  stop();
  return false;
}

bool KeyGrab::current() const { return running_.load() && current_grab.load() == this; }

#if defined(KELVARON_TEST_BUILD)
void set_key_grab_hook_fails_for_tests(bool fail) { hook_fails_for_tests = fail; }
#endif

void KeyGrab::stop() {
  const bool was_running = running_.exchange(false);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    LOG_ERROR("key grab: stop called from the hook thread");
    return;
  }
  // If the hook could not be installed, run has already cleared running_ and returned, so there is
  // no loop to wake and the join is enough.
  if (was_running) {
    // The thread may still be starting: retry until its id is known and
    // the post succeeds.
    for (int i = 0; i < kQuitTries; ++i) {
      const DWORD id = hook_thread_id_.load();
      if (id != 0 && PostThreadMessageW(id, WM_QUIT, 0, 0)) break;
      Sleep(kQuitStepMs);
    }
  }
  thread_.join();
  KeyGrab* self = this;
  // Clears the pointer only if it still names this grab, so stopping an older grab does not
  // disconnect a newer one. The local copy is needed because a failed exchange overwrites it.
  current_grab.compare_exchange_strong(self, nullptr);
  hook_ = nullptr;
  window_ = nullptr;
}

void KeyGrab::run() {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes this a GUI thread with a queue
  // Published after the queue exists and before the hook is installed: stop needs it to post
  // WM_QUIT, and handle needs it from the first key on.
  hook_thread_id_ = GetCurrentThreadId();
  HHOOK hook = install_hook(&KeyGrab::hook_proc);
  if (!hook) {
    LOG_WARN("key grab: SetWindowsHookEx failed (%lu)", GetLastError());
    running_ = false;
    hook_thread_id_ = 0;
    return;
  }
  hook_ = hook;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == kKeyForHost) {
      if (on_key_)
        on_key_(static_cast<uint32_t>(msg.wParam), (msg.lParam >> 8) & 1, (msg.lParam >> 9) & 1,
                static_cast<uint32_t>(msg.lParam & 0xff));
    } else if (msg.hwnd == nullptr && msg.message == kReplayLocal) {
      replay_local(static_cast<uint32_t>(msg.wParam), static_cast<uint32_t>(msg.lParam));
    } else {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!running_.load()) break;
  }
  UnhookWindowsHookEx(hook);
  hook_ = nullptr;
  hook_thread_id_ = 0;
}

LRESULT CALLBACK KeyGrab::hook_proc(int code, WPARAM message, LPARAM event) {
  KeyGrab* grab = current_grab.load();
  const auto* data = reinterpret_cast<const KBDLLHOOKSTRUCT*>(event);
  if (code != HC_ACTION || !grab || !grab->running_.load() || !data) return CallNextHookEx(nullptr, code, message, event);
  return grab->handle(code, message, data);
}

// Returning 1 swallows the key; CallNextHookEx lets it go on to Windows. The checks run in order:
// injected input, state tracking, suspension, foreground window, the owner's filter, local
// shortcuts, and last the host.
LRESULT KeyGrab::handle(int code, WPARAM message, const KBDLLHOOKSTRUCT* event) {
  const LPARAM raw = reinterpret_cast<LPARAM>(event);
  // The input replay_local sends comes back through this hook marked as injected. Without this
  // check a replayed shortcut would be caught and replayed again.
  if (event->flags & LLKHF_INJECTED) return CallNextHookEx(nullptr, code, message, raw);
  const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  const uint32_t key = event->vkCode;
  bool repeat = false;
  if (key < 256) {
    // The hook event carries no repeat mark, so a key-down for a key already held counts as a
    // repeat.
    repeat = down && down_[key];
    down_[key] = down;
  }
  // Runs before the suspension and foreground checks, so a modifier pressed in another window is
  // already known when the session window comes to the front.
  auto track = [&](uint32_t bit) { modifiers_ = down ? (modifiers_ | bit) : (modifiers_ & ~bit); };
  switch (key) {
    case VK_SHIFT: case VK_LSHIFT: case VK_RSHIFT: track(kGrabShift); break;
    case VK_CONTROL: case VK_LCONTROL: case VK_RCONTROL: track(kGrabCtrl); break;
    case VK_MENU: case VK_LMENU: track(kGrabAlt); break;  // Right Alt (AltGr) is not Alt here
    case VK_LWIN: case VK_RWIN: track(kGrabWin); break;
    default: break;
  }
  if (suspended_.load()) return CallNextHookEx(nullptr, code, message, raw);
  const HWND front = GetForegroundWindow();
  if (!front || !window_) return CallNextHookEx(nullptr, code, message, raw);
  // A window inside the same top-level window counts as the session's, so focus on a child does
  // not stop the grab.
  if (front != window_ && GetAncestor(front, GA_ROOT) != GetAncestor(window_, GA_ROOT))
    return CallNextHookEx(nullptr, code, message, raw);
  if (filter_ && filter_(key, down, modifiers_, repeat)) return 1;
  if (key < 256) {
    if (down && is_local_shortcut && is_local_shortcut(key, modifiers_)) {
      // Holding the shortcut replays it once; the repeats are still swallowed. The modifiers
      // travel with the message because they may have changed by the time the loop handles it.
      if (!repeat) PostThreadMessageW(hook_thread_id_.load(), kReplayLocal, key, modifiers_);
      swallowed_[key] = true;
      return 1;
    }
    // The host never got this key's down, so its up is withheld as well.
    if (!down && swallowed_[key]) {
      swallowed_[key] = false;
      return 1;
    }
  }
  const DWORD thread = hook_thread_id_.load();
  if (on_key_ && thread != 0) {
    // Key A down, scan 0x1E, packs to 0x11E; Right Arrow down, scan 0x4D and extended, packs to
    // 0x34D. Posting keeps the callback out of the hook procedure, whose answer Windows waits for
    // before it delivers the key.
    const LPARAM packed = static_cast<LPARAM>((event->scanCode & 0xff) | (down ? 0x100u : 0u) |
                                              ((event->flags & LLKHF_EXTENDED) ? 0x200u : 0u));
    PostThreadMessageW(thread, kKeyForHost, key, packed);
  }
  // The lock keys go to the host and to Windows too, so this computer's own lock state keeps
  // changing with them.
  if (key == VK_CAPITAL || key == VK_NUMLOCK || key == VK_SCROLL) return CallNextHookEx(nullptr, code, message, raw);
  return 1;
}

// Releases on the host what the user still holds, then plays the shortcut here. The host saw the
// modifiers go down before the shortcut was recognised and would otherwise keep them pressed.
void KeyGrab::replay_local(uint32_t key, uint32_t modifiers) {
  if (on_key_) {
    on_key_(kGrabTidyKey, true, false, 0);
    on_key_(kGrabTidyKey, false, false, 0);
    static constexpr uint32_t kModifierKeys[] = {VK_LCONTROL, VK_RCONTROL, VK_LMENU, VK_RMENU,
                                                 VK_LSHIFT,   VK_RSHIFT,   VK_LWIN,  VK_RWIN};
    for (uint32_t m : kModifierKeys)
      if (down_[m]) on_key_(m, false, is_extended_key(m), scan_of(m));
  }
  std::vector<INPUT> inputs;
  static constexpr std::pair<uint32_t, uint32_t> kOrder[] = {
      {kGrabCtrl, VK_LCONTROL}, {kGrabAlt, VK_LMENU}, {kGrabShift, VK_LSHIFT}, {kGrabWin, VK_LWIN}};
  for (const auto& [bit, vk] : kOrder)
    if (modifiers & bit) inputs.push_back(key_input(vk, true));
  inputs.push_back(key_input(key, true));
  inputs.push_back(key_input(key, false));
  // Modifiers are released in reverse order: Ctrl+Alt+X is sent as Ctrl down, Alt down, X down, X
  // up, Alt up, Ctrl up. The bits do not tell left from right, so the left keys stand in.
  for (int i = 3; i >= 0; --i)
    if (modifiers & kOrder[i].first) inputs.push_back(key_input(kOrder[i].second, false));
  if (SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) != inputs.size())
    LOG_WARN("key grab: replaying a local shortcut failed (%lu)", GetLastError());
}

}  // namespace kelvaron
