/*
 * Runs the host-side extras of a remote session: the privacy screen, the keyboard and mouse lock,
 * the speaker mute and the virtual display. Lock decisions meet in engageLock, which weighs two
 * requests, the lock itself and the privacy screen, against a local hotkey override. Virtual
 * display changes run on a worker thread, one at a time, and their result is posted back to the UI
 * thread. Callbacks that may outlive the object check the shared alive_ flag before they touch it.
 */
#include "host/accessories/HostAccessories.h"

#include "core/base/Log.h"
#include "core/base/ProductTitle.h"
#include "core/base/Text.h"
#include "core/signal/UiThread.h"

namespace kelvaron {

namespace {

// With the 10 ms step below, the destructor waits roughly 1.5 s (150 x 10 ms) for the worker
// before it detaches it.
constexpr int kWorkerWaitSteps = 150;
constexpr DWORD kWorkerWaitStepMs = 10;

}  // namespace

// Code 0 is success, so the direction alone picks on or off. kVddDeviceFailed and kVddNoDisplay
// fall to the default and share kVirtualFailed, although virtual_failure_text words them
// differently.
unsigned virtual_status(bool on, int code) {
  switch (code) {
    case 0: return on ? kVirtualOn : kVirtualOff;
    case kVddUnsupported: return kVirtualOldWindows;
    case kVddPackageMissing: return kVirtualNoDriver;
    case kVddNotElevated: return kVirtualNoConsent;
    case kVddInstallFailed: return kVirtualInstallFailed;
    case kVddForeignDisplay: return kVirtualForeign;
    default: return kVirtualFailed;
  }
}

// Only kVddForeignDisplay uses detail. Codes not listed, 0 included, give an empty text.
std::wstring virtual_failure_text(int code, const std::wstring& detail) {
  switch (code) {
    case kVddUnsupported: return L"需要 Windows 10 2004 及以上";
    case kVddPackageMissing: return L"缺少虚拟屏驱动";
    case kVddNotElevated: return L"安装显示驱动需要管理员同意";
    case kVddInstallFailed: return L"显示驱动安装失败";
    case kVddDeviceFailed: return L"虚拟显示设备创建失败";
    case kVddNoDisplay: return L"虚拟屏未能显示";
    case kVddForeignDisplay: return L"本机正在使用「" + detail + L"」的虚拟屏";
    default: return {};
  }
}

HostAccessories::HostAccessories(AccessoryParts parts)
    : privacy_(std::move(parts.privacy)), speaker_(parts.speaker) {
  // Runs before any mute of this object, so it cannot cancel one requested through setHostMute.
  if (!speaker_mute_disabled()) undo_speaker_mute(parts.speaker);
  display_ = parts.make_display ? parts.make_display() : std::make_shared<VirtualDisplay>();
}

HostAccessories::~HostAccessories() {
  lock_.release();
  privacy_.close();
  if (message_window_) DestroyWindow(message_window_);
  message_window_ = nullptr;
  // Cleared before the wait so that a worker finishing from here on skips its post.
  posts_allowed_->store(false);
  if (worker_.joinable()) {
    for (int i = 0; i < kWorkerWaitSteps && !worker_done_->load(); ++i) Sleep(kWorkerWaitStepMs);
    // A driver installation may still be running: the worker holds its own
    // references and ends by itself.
    if (worker_done_->load()) worker_.join();
    else worker_.detach();
  }
  *alive_ = false;
  privacy_tick_.stop();
  // Drops only this object's reference; a detached worker has its own shared_ptr and keeps the
  // display alive until it returns.
  display_.reset();
  lock_.release();
  speaker_.restore();
  privacy_.close();
}

std::wstring HostAccessories::privacyText() const {
  std::wstring text = L"隐私屏已开启 · %1\n本机正在被远程控制";
  if (lockEngaged()) {
    text += lock_after_unlock_ ? L"\n按 Ctrl+Alt+Shift+U 解除（解除后锁定电脑）" : L"\n按 Ctrl+Alt+Shift+U 恢复键鼠";
  }
  return product_title(text);
}

void HostAccessories::setPrivacy(bool on) {
  privacy_on_ = on;
  if (!on) {
    closePrivacy();
    return;
  }
  unlocked_by_hotkey_ = false;
  // The lock comes before open so that privacyText, which asks lockEngaged, already carries the
  // hotkey hint in the first text shown.
  engageLock();
  if (privacy_.open(privacyText())) {
    schedulePrivacyTick();
    return;
  }
  // Clearing the flag before engageLock drops the lock taken above, unless setInputLock also wants
  // it.
  privacy_on_ = false;
  engageLock();
  notice.notify(L"warning", L"本机系统不支持隐私屏（需要 Windows 10 2004 及以上）");
}

void HostAccessories::closePrivacy() {
  privacy_on_ = false;
  privacy_tick_.stop();
  privacy_.close();
  engageLock();
}

void HostAccessories::schedulePrivacyTick() {
  privacy_tick_.start(kPrivacyTickMs, [this, alive = alive_] {
    // The alive test must stay first: privacy_on_ is a member and may be read only while the
    // object exists.
    if (!*alive || !privacy_on_) return;
    privacy_.refresh();
    schedulePrivacyTick();
  });
}

void HostAccessories::setInputLock(bool on) {
  lock_wanted_ = on;
  // Asking again cancels an earlier hotkey release. Switching off leaves the lock engaged while
  // the privacy screen still needs it.
  if (on) unlocked_by_hotkey_ = false;
  engageLock();
}

void HostAccessories::setLockAfterUnlock(bool on) {
  lock_after_unlock_ = on;
  if (privacy_.isOpen()) privacy_.setText(privacyText());
}

bool HostAccessories::ensureMessageWindow() {
  if (message_window_) return true;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW existing{sizeof(existing)};
  // The window class belongs to the process, so a later object finds it registered and must not
  // register it again.
  if (!GetClassInfoExW(instance, kAccessoryWindowClass, &existing)) {
    WNDCLASSEXW wc{sizeof(wc)};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kAccessoryWindowClass;
    if (!RegisterClassExW(&wc)) return false;
  }
  message_window_ = CreateWindowExW(0, kAccessoryWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (!message_window_) return false;
  // Set only after creation; messages sent during CreateWindowExW find a null pointer in
  // window_proc and get default handling.
  SetWindowLongPtrW(message_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return true;
}

// Brings the lock in line with the flags, so callers change a flag first and then call this. The
// hotkey override beats both requests, and a lock already engaged is left as it is.
void HostAccessories::engageLock() {
  if ((!lock_wanted_ && !privacy_on_) || unlocked_by_hotkey_) {
    lock_.release();
  } else if (!lock_.engaged()) {
    if (!ensureMessageWindow()) {
      notice.notify(L"error", L"锁定键鼠失败");
    } else if (!lock_.engage(message_window_, message_window_)) {
      notice.notify(L"error", L"锁定键鼠失败");
    }
  }
  // The hotkey hint depends on the lock state, so an open privacy screen gets its text again after
  // each pass, also when locking failed.
  if (privacy_.isOpen()) privacy_.setText(privacyText());
}

LRESULT CALLBACK HostAccessories::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kUnlockHotkeyMessage) {
    auto* self = reinterpret_cast<HostAccessories*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) {
      // Later, on the UI thread, and never after the object is gone.
      post_to_ui([self, alive = self->alive_] {
        if (*alive) self->onUnlockHotkey();
      });
      return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void HostAccessories::onUnlockHotkey() {
  LOG_INFO("input lock: released by the local user's hotkey");
  // Both requests stay recorded; the override holds until setPrivacy(true) or setInputLock(true)
  // clears it.
  unlocked_by_hotkey_ = true;
  engageLock();
  if (privacy_on_) privacyUnlocked.notify();
}

void HostAccessories::setHostMute(bool mute) {
  // A repeated request returns without a muteState notification.
  if (mute == speaker_.requested()) return;
  if (mute) {
    const bool ok = speaker_.mute();
    muteState.notify(true, ok);
    return;
  }
  speaker_.restore();
  muteState.notify(false, true);
}

void HostAccessories::switchVirtual(uint32_t value) {
  const bool on = value != 0;
  // switching_ stays set until onVirtualDone runs on the UI thread, so a second request meanwhile
  // is answered busy, not queued.
  if (switching_) {
    notice.notify(L"info", L"虚拟屏正在切换，请稍候");
    virtualState.notify(on, kVirtualBusy);
    return;
  }
  if (on == display_->on()) {
    virtualState.notify(on, on ? kVirtualOn : kVirtualOff);
    return;
  }
  switching_ = true;
  // The previous worker has already posted its result, since switching_ is clear, so this join
  // waits only for its last few statements. Assigning to a std::thread that is still joinable
  // would terminate the process.
  if (worker_.joinable()) worker_.join();
  worker_done_->store(false);
  worker_ = std::thread(setVirtual, alive_, this, display_, on, value, posts_allowed_, worker_done_);
}

// Runs on the worker thread as a static function with its own shared references, because the
// object may be destroyed meanwhile. self is only passed along, never dereferenced here.
void HostAccessories::setVirtual(std::shared_ptr<bool> alive, HostAccessories* self,
                                 std::shared_ptr<VirtualDisplay> display, bool on, uint32_t value,
                                 std::shared_ptr<std::atomic<bool>> posts_allowed,
                                 std::shared_ptr<std::atomic<bool>> worker_done) {
  int code = 0;
  if (on) {
    // Values below 0x10000 reach add as 0: a request of 1 calls add(0), while 0x10000 is passed
    // unchanged.
    code = display->add(value >= 0x10000 ? value : 0) ? 0 : display->error();
  } else {
    display->remove();
  }
  const std::wstring detail = display->detail();
  if (posts_allowed->load()) {
    // alive is read on the UI thread only.
    post_to_ui([alive, self, display, on, code, detail] {
      if (*alive) self->onVirtualDone(on, code, detail);
    });
  }
  // Stored last, after the post, so a destructor that sees it set can join almost at once.
  worker_done->store(true);
}

void HostAccessories::onVirtualDone(bool on, int code, const std::wstring& detail) {
  // Cleared before the notifications, so a listener that requests another switch from one of them
  // is not turned away as busy.
  switching_ = false;
  if (code != 0) {
    notice.notify(L"error", L"虚拟屏添加失败：" + virtual_failure_text(code, detail));
  } else {
    notice.notify(L"success", on ? L"对方已添加虚拟屏" : L"虚拟屏已移除");
  }
  virtualState.notify(on, virtual_status(on, code));
  virtualSwitched.notify();
}

}  // namespace kelvaron
