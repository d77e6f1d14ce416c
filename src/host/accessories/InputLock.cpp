/*
 * Two process-wide low-level hooks swallow local keyboard and mouse events while g_active is set
 * and pass the rest on to the next hook. engage fills the globals the hook procedures read,
 * installs both hooks and raises the flag last; release takes everything down again. The keyboard
 * hook keeps its own mask of held modifiers and only posts a message when the full chord is typed,
 * so ending the lock is up to the window that receives it.
 */
#include "host/accessories/InputLock.h"

#include <atomic>

#include "core/base/Log.h"
#include "host/input/InputInjector.h"

namespace kelvaron {

namespace {

constexpr uint32_t kCtrlBit = 1;
constexpr uint32_t kAltBit = 2;
constexpr uint32_t kShiftBit = 4;
constexpr uint32_t kAllModifiers = kCtrlBit | kAltBit | kShiftBit;
constexpr DWORD kUnlockKey = 0x55;  // U

// Process-wide: one lock per process.
HHOOK g_keyboard_hook = nullptr;
HHOOK g_mouse_hook = nullptr;
std::atomic<bool> g_active{false};
std::atomic<uint32_t> g_modifiers{0};
HWND g_allowed = nullptr;
HWND g_notify = nullptr;
UINT g_message = 0;

uint32_t modifier_bit(DWORD vk) {
  switch (vk) {
    case VK_SHIFT: case VK_LSHIFT: case VK_RSHIFT: return kShiftBit;
    case VK_CONTROL: case VK_LCONTROL: case VK_RCONTROL: return kCtrlBit;
    case VK_MENU: case VK_LMENU: case VK_RMENU: return kAltBit;
    default: return 0;
  }
}

LRESULT CALLBACK keyboard_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code != HC_ACTION || !g_active.load()) return CallNextHookEx(nullptr, code, wparam, lparam);
  const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
  if (event->flags & LLKHF_INJECTED) return CallNextHookEx(nullptr, code, wparam, lparam);
  const bool down = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN;
  const bool up = wparam == WM_KEYUP || wparam == WM_SYSKEYUP;
  if (!down && !up) return 1;
  if (const uint32_t bit = modifier_bit(event->vkCode)) {
    // Swallowed keys don't update the system's key state, so this mask records the chord. Ctrl,
    // Alt and Shift give 1 | 2 | 4 = 7; letting go of Shift leaves 3, and U then does nothing.
    if (down) g_modifiers.fetch_or(bit);
    else g_modifiers.fetch_and(~bit);
    return 1;
  }
  if (down && event->vkCode == kUnlockKey && (g_modifiers.load() & kAllModifiers) == kAllModifiers && g_notify &&
      g_message) {
    // Posted, not sent: input waits until a low-level hook returns, so the work of unlocking must
    // not run in here.
    PostMessageW(g_notify, g_message, 0, 0);
  }
  return 1;
}

LRESULT CALLBACK mouse_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code != HC_ACTION || !g_active.load()) return CallNextHookEx(nullptr, code, wparam, lparam);
  const auto* event = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
  if (event->flags & LLMHF_INJECTED) return CallNextHookEx(nullptr, code, wparam, lparam);
  if (g_allowed) {
    HWND under = WindowFromPoint(event->pt);
    if (under && (under == g_allowed || IsChild(g_allowed, under))) return CallNextHookEx(nullptr, code, wparam, lparam);
  }
  return 1;
}

void remove_hooks() {
  // The flag drops before the hooks go, so an event arriving in between is passed on. The mask is
  // cleared last so that no modifier carries over into the next lock.
  g_active.store(false);
  if (g_keyboard_hook) UnhookWindowsHookEx(g_keyboard_hook);
  if (g_mouse_hook) UnhookWindowsHookEx(g_mouse_hook);
  g_keyboard_hook = nullptr;
  g_mouse_hook = nullptr;
  g_modifiers.store(0);
}

}  // namespace

bool InputLock::active() { return g_active.load(); }

bool InputLock::engage(HWND allowed, HWND notify) {
  release();
  g_allowed = allowed;
  g_notify = notify;
  g_message = kUnlockHotkeyMessage;
  const HINSTANCE module = GetModuleHandleW(nullptr);
  g_keyboard_hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook, module, 0);
  g_mouse_hook = SetWindowsHookExW(WH_MOUSE_LL, mouse_hook, module, 0);
  if (!g_keyboard_hook || !g_mouse_hook) {
    LOG_WARN("input lock hook failed kb=%p ms=%p", static_cast<void*>(g_keyboard_hook),
             static_cast<void*>(g_mouse_hook));
    remove_hooks();
    g_allowed = nullptr;
    g_notify = nullptr;
    g_message = 0;
    return false;
  }
  g_active.store(true);
  engaged_ = true;
  InputInjector injector;
  // The physical release of a key held at this moment would be swallowed, leaving the key down for
  // applications.
  release_stuck_keys(injector);
  LOG_INFO("input lock on");
  return true;
}

void InputLock::release() {
  // engage and the destructor call this unconditionally; without the early return, an idle lock
  // would still release keys and log.
  if (!engaged_ && !g_keyboard_hook && !g_mouse_hook) return;
  remove_hooks();
  engaged_ = false;
  g_allowed = nullptr;
  g_notify = nullptr;
  g_message = 0;
  InputInjector injector;
  release_stuck_keys(injector);
  LOG_INFO("input lock off");
}

}  // namespace kelvaron
