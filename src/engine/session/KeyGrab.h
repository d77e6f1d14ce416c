// Sends every key to the host while the remote session window has the
// foreground, including the keys Windows would act on itself (the Windows
// key, Alt+Tab, Alt+Esc): a low-level keyboard hook on a thread of its own
// takes them before any window sees them, hands them to the owner's key
// callback and swallows them locally. Shortcuts the owner declares local are
// not sent: the host is told to release its modifiers and the shortcut is
// replayed to this computer as synthetic input.
//
// Threads: start and stop run on the UI thread (stop on any thread but the
// hook thread). The hook procedure, on_key and the replays run on the hook
// thread. set_suspended may be called on any thread.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace kelvaron {

// Modifier bits as the hook saw them.
constexpr uint32_t kGrabCtrl = 1;
constexpr uint32_t kGrabAlt = 2;
constexpr uint32_t kGrabShift = 4;
constexpr uint32_t kGrabWin = 8;
// An unassigned virtual key sent down and up before a local replay, so that
// the host's own handling of the held modifiers is interrupted.
constexpr uint32_t kGrabTidyKey = 0xE8;

class KeyGrab {
 public:
  using KeyFn = std::function<void(uint32_t virtual_key, bool down, bool extended, uint32_t scan_code)>;
  using FilterFn = std::function<bool(uint32_t virtual_key, bool down, uint32_t modifiers, bool repeat)>;
  using LocalFn = std::function<bool(uint32_t virtual_key, uint32_t modifiers)>;

  KeyGrab() = default;
  ~KeyGrab() { stop(); }
  KeyGrab(const KeyGrab&) = delete;
  KeyGrab& operator=(const KeyGrab&) = delete;

  // True when the hook is installed (within about 500 ms); false leaves
  // nothing running and the owner forwards keys from its window messages.
  bool start(HWND window, KeyFn on_key, FilterFn filter);
  void stop();
  bool running() const { return running_.load(); }
  // The hook serves one grab at a time, the one started last: true while
  // that is this one.
  bool current() const;

  // Set before start: true makes a key-down a local shortcut.
  LocalFn is_local_shortcut;
  // While suspended the hook passes every key on (the session is not
  // ready). Any thread.
  void set_suspended(bool on) { suspended_ = on; }
  bool suspended() const { return suspended_.load(); }

 private:
  static LRESULT CALLBACK hook_proc(int code, WPARAM message, LPARAM event);
  LRESULT handle(int code, WPARAM message, const KBDLLHOOKSTRUCT* event);
  void run();
  void replay_local(uint32_t key, uint32_t modifiers);

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> suspended_{false};
  std::atomic<DWORD> hook_thread_id_{0};
  std::atomic<HHOOK> hook_{nullptr};
  HWND window_ = nullptr;
  KeyFn on_key_;
  FilterFn filter_;
  // Hook thread only.
  uint32_t modifiers_ = 0;
  std::array<bool, 256> down_{};
  std::array<bool, 256> swallowed_{};
};

#if defined(KELVARON_TEST_BUILD)
// While set, every start fails as when the hook cannot be installed (Wine
// always installs it). Any thread.
void set_key_grab_hook_fails_for_tests(bool fail);
#endif

}  // namespace kelvaron
