// The local-input blocker: two low-level hooks that swallow every keyboard and
// mouse event that was not injected (the controller's input is injected and
// passes), and that recognise Ctrl+Alt+Shift+U typed on the host's own
// keyboard as the release hotkey.
//
// One lock per process. engage and release are called on the UI thread; the
// hooks run there too, through its message loop, so only the active flag and
// the modifier mask that the hooks read are atomics.
#pragma once

#include <windows.h>

namespace kelvaron {

// The message posted to the notify window when the hotkey is pressed.
constexpr UINT kUnlockHotkeyMessage = WM_APP + 0x78;  // 32888

class InputLock {
 public:
  InputLock() = default;
  ~InputLock() { release(); }
  InputLock(const InputLock&) = delete;
  InputLock& operator=(const InputLock&) = delete;

  // Installs the hooks, local mouse input passing only over `allowed` (or a
  // child of it), the hotkey posting kUnlockHotkeyMessage to `notify`. False,
  // with no hook left behind, when a hook cannot be installed.
  bool engage(HWND allowed, HWND notify);
  // Removes the hooks and lets go of every key still down; nothing when the
  // lock is not engaged and no hook is installed.
  void release();

  bool engaged() const { return engaged_; }
  // The process-wide active flag.
  static bool active();

 private:
  bool engaged_ = false;
};

}  // namespace kelvaron
