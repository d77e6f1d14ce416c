// The desktop effects a controller can switch on the host during a session:
// the privacy screen, the input lock, the speaker mute and the virtual
// display, with the signals that report their outcome to the local user and
// (through the main window) to the controller.
//
// Created, used and destroyed on the UI thread; the hooks run there through
// its message loop. Only the virtual display switch runs on a worker thread,
// which touches the shared display, the two shared flags and post_to_ui.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/signal/Signal.h"
#include "core/signal/UiTimer.h"
#include "host/accessories/InputLock.h"
#include "host/privacy/PrivacyScreen.h"
#include "host/speaker/SpeakerMute.h"
#include "host/vdd/VirtualDisplay.h"

namespace kelvaron {

constexpr wchar_t kAccessoryWindowClass[] = L"KelvaronAccessoryMsg";
constexpr uint32_t kPrivacyTickMs = 1000;

// virtualState status codes.
constexpr unsigned kVirtualOff = 0;
constexpr unsigned kVirtualOn = 1;
constexpr unsigned kVirtualBusy = 3;
constexpr unsigned kVirtualOldWindows = 4;
constexpr unsigned kVirtualNoDriver = 5;
constexpr unsigned kVirtualNoConsent = 6;
constexpr unsigned kVirtualInstallFailed = 7;
constexpr unsigned kVirtualFailed = 8;
constexpr unsigned kVirtualForeign = 9;

struct AccessoryParts {
  PrivacySystem privacy = real_privacy_system();
  SpeakerSystem speaker;
  std::function<std::shared_ptr<VirtualDisplay>()> make_display;  // empty: the real one
};

// The virtualState status of a finished switch, and the failure text of a code.
unsigned virtual_status(bool on, int code);
std::wstring virtual_failure_text(int code, const std::wstring& detail);

class HostAccessories {
 public:
  explicit HostAccessories(AccessoryParts parts = {});
  ~HostAccessories();
  HostAccessories(const HostAccessories&) = delete;
  HostAccessories& operator=(const HostAccessories&) = delete;

  Signal<std::wstring, std::wstring> notice;  // kind, text
  Signal<> virtualSwitched;
  Signal<bool, unsigned> virtualState;
  Signal<> privacyUnlocked;
  Signal<bool, bool> muteState;  // mute wanted, success

  void setPrivacy(bool on);
  void setHostMute(bool mute);
  // The input-lock switch of the controller.
  void setInputLock(bool on);
  // The privacy screen (or the lock alone) released by the local user's hotkey.
  void onUnlockHotkey();
  // 0 removes the virtual display; anything else adds it, with a wanted mode
  // width << 16 | height when it is 0x10000 or more.
  void switchVirtual(uint32_t value);
  // The setting lock_privacy_break: the privacy text says that releasing the
  // lock also locks the computer.
  void setLockAfterUnlock(bool on);
  bool lockAfterUnlock() const { return lock_after_unlock_; }
  // Brings the lock and the privacy text in line with the wishes.
  void engageLock();
  // Turns the privacy screen off without releasing an input lock the
  // controller asked for (the main window's reaction to privacyUnlocked).
  void closePrivacy();

  bool privacyOn() const { return privacy_on_; }
  bool lockEngaged() const { return lock_.engaged() && InputLock::active(); }
  bool switching() const { return switching_; }
  std::wstring privacyText() const;
  PrivacyScreen& privacy() { return privacy_; }
  SpeakerMute& speaker() { return speaker_; }
  const std::shared_ptr<VirtualDisplay>& display() const { return display_; }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static void setVirtual(std::shared_ptr<bool> alive, HostAccessories* self, std::shared_ptr<VirtualDisplay> display,
                         bool on, uint32_t value, std::shared_ptr<std::atomic<bool>> posts_allowed,
                         std::shared_ptr<std::atomic<bool>> worker_done);
  void onVirtualDone(bool on, int code, const std::wstring& detail);
  void schedulePrivacyTick();
  bool ensureMessageWindow();

  PrivacyScreen privacy_;
  SpeakerMute speaker_;
  InputLock lock_;
  std::shared_ptr<VirtualDisplay> display_;
  std::thread worker_;
  bool switching_ = false;
  bool privacy_on_ = false;
  bool lock_wanted_ = false;
  bool unlocked_by_hotkey_ = false;
  bool lock_after_unlock_ = true;
  UiTimer privacy_tick_;
  std::shared_ptr<std::atomic<bool>> posts_allowed_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> worker_done_ = std::make_shared<std::atomic<bool>>(true);
  HWND message_window_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvaron
