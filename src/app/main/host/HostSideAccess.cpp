// People asking for this computer: the queue of access requests with one
// dialog at a time in the corner of the screen, the incoming voice call on
// the host panel, and the proof of presence that unlocks the security
// settings while this computer is controlled.
#include <algorithm>
#include <thread>

#include "app/host/ChatWindow.h"
#include "app/host/HostPanel.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextView.h"
#include "app/main/host/AccessAlerts.h"
#include "app/main/host/AccessRequest.h"
#include "app/main/host/HostSide.h"
#include "app/main/host/WindowsPasswordPrompt.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/AppClock.h"
#include "core/base/DisplaySafeText.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThread.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/Settings.h"
#include "core/store/TrustStore.h"
#include "engine/host/HostEngine.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

// A request with 999 ms left is dropped unasked, while one with 1000 ms is still shown.
constexpr int64_t kAuthMinimumLeftMs = 1000;
// A request that waited longer than this before its dialog is made counts as held behind another
// one.
constexpr int64_t kAuthQueueWaitMs = 300;
constexpr int32_t kPresenceArmMs = 1200;
constexpr int32_t kPresenceCountdownMs = 30000;
constexpr int32_t kVoiceRingSeconds = 30;
// The taskbar button flashes until the window comes to the foreground.
constexpr DWORD kAccessFlashFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;

std::function<void(UINT)> g_accessBeep;

// KELVARON_NO_SOUND, read once: only "1" silences.
bool accessSoundSilenced() {
  // The static is set on the first call, so a later change of the variable has no effect.
  static const bool silenced = get_env("KELVARON_NO_SOUND") == "1";
  return silenced;
}

}  // namespace

void access_beep(UINT type) {
  if (g_accessBeep) {
    g_accessBeep(type);
    return;
  }
  MessageBeep(type);
}

#if defined(KELVARON_TEST_BUILD)
void set_access_beep_for_tests(std::function<void(UINT)> beep) { g_accessBeep = std::move(beep); }
#endif

// Turns a remembered engine pointer into one that may be called. The argument is only compared
// with the engines owned now and never dereferenced, so a pointer to a destroyed engine may be
// passed and gives null if nothing matches.
HostEngine* HostSide::liveEngine(const HostEngine* engine) const {
  assert_ui_thread();
  if (!engine) return nullptr;
  if (engine == hostEngine_.get()) return hostEngine_.get();
  for (const std::unique_ptr<Guest>& g : guests_) {
    if (g->engine.get() == engine) return g->engine.get();
  }
  return nullptr;
}

int HostSide::servedControllers() const {
  assert_ui_thread();
  int served = hostEngine_ && hostEngine_->state() == kHostServing ? 1 : 0;
  for (const std::unique_ptr<Guest>& g : guests_) served += g->serving ? 1 : 0;
  return served;
}

bool HostSide::controlledNow() const {
  assert_ui_thread();
  if (hostEngine_ && hostEngine_->state() == kHostServing) return true;
  // A guest counts here only while it also has an engine; servedControllers looks at the serving
  // flag alone.
  return std::any_of(guests_.begin(), guests_.end(),
                     [](const std::unique_ptr<Guest>& g) { return g->engine && g->serving; });
}

void HostSide::onAuthRequest(const HostEngine* engine, const AuthRequest& request) {
  assert_ui_thread();
  // The flash and the toast are skipped when the main window is in front and no session window is,
  // since the dialog alone is then noticed.
  if (!frame_.ownerWindow() || GetForegroundWindow() != frame_.ownerWindow() || frame_.sessionWindowInFront()) {
    flash_taskbar(frame_.ownerWindow(), kAccessFlashFlags);
    frame_.toast(theme::Info, L"收到连接请求", true);
  }
  if (!accessSoundSilenced() && load_settings().notify_sound != 0) access_beep(MB_ICONINFORMATION);
  // Drops an older request of the same engine, with its dialog, before the new one is queued. An
  // engine therefore has at most one entry, which the removals by engine rely on.
  showNextAuth(engine);
  const std::string from = request.via_relay        ? std::string("via the server")
                           : request.address.empty() ? std::string("-")
                                                     : wide_to_utf8(display_safe_text(request.address));
  LOG_INFO("access request: asking the person at this machine (%s)", from.c_str());
  authQueue_.push_back(PendingAuth{engine, request, app_now_ms()});
  syncGuests();
  // With a dialog already open this only refreshes its hint; otherwise it asks about the front
  // request.
  showNextAuth(nullptr);
}

// Drops what belongs to `gone`, if given, then works from the front of the queue until a dialog is
// open or nothing is left. The request being asked about stays at the front until its dialog
// closes, so the queue's size includes it.
void HostSide::showNextAuth(const HostEngine* gone) {
  assert_ui_thread();
  if (gone) {
    authQueue_.erase(std::remove_if(authQueue_.begin(), authQueue_.end(),
                                   [gone](const PendingAuth& p) { return p.engine == gone; }),
                    authQueue_.end());
    if (authDialog_ && authDialogEngine_ == gone) {
      // The pointer is emptied before the close, so the dialog's onClosed finds that it is no
      // longer tracked and neither edits the queue nor posts another round.
      DialogWindow* dialog = std::exchange(authDialog_, nullptr);
      authDialogEngine_ = nullptr;
      dialog->close();
    }
  }
  for (;;) {
    if (authDialog_) {
      const std::wstring hint = accessHint(authQueue_.size());
      if (authDialog_->spec.hint != hint) {
        authDialog_->spec.hint = hint;
        if (authDialog_->hintLabel) authDialog_->hintLabel->setText(hint);
        if (authDialog_->hintBox && authDialog_->hintBox->visible != !hint.empty()) authDialog_->hintBox->SetVisible(!hint.empty());
        authDialog_->reposition();
      }
      return;
    }
    if (authQueue_.empty()) return;
    const PendingAuth& front = authQueue_.front();
    const int64_t now = app_now_ms();
    // Time spent in the queue counts against the deadline: a wait of 30000 ms queued at 5000 has
    // 23000 left at 12000. A request without a deadline gets 0, which means no countdown.
    const int64_t left = front.request.wait_ms > 0 ? front.request.wait_ms + front.queuedAt - now : 0;
    HostEngine* engine = liveEngine(front.engine);
    // The queue may have moved on while another dialog was open, so the front request is checked
    // again just before it is shown. The engine is not answered for a dropped one.
    if (!engine || engine->state() != kHostAsking || (front.request.wait_ms > 0 && left < kAuthMinimumLeftMs)) {
      LOG_INFO("access request: dropped without asking (%s)", !engine ? "its session is gone"
                                                               : engine->state() != kHostAsking ? "no longer waiting"
                                                                                                : "too little time left");
      authQueue_.erase(authQueue_.begin());
      continue;
    }
    const bool guest = engine != hostEngine_.get();
    const int served = servedControllers();
    const AuthRequest& r = front.request;

    DialogSpec spec = accessRequestSpec(r, guest, served, authQueue_.size(), left, now - front.queuedAt > kAuthQueueWaitMs);
    if (load_settings().confirm_all == 0 && !TrustStore::instance().is_readable()) {
      spec.alertTitle = L"黑名单记录读取失败，所有连接需手动确认";
    }
    // Row numbers in the answer are positions in this list. It must use the same filter and label
    // order as accessRequestSpec, or a tick would grant a different permission. If the first and
    // third labels are offered, a rows value of 2 means the third label's bit.
    const uint32_t offered = accessOfferedBits(r, guest);
    std::vector<uint32_t> offeredBits;
    for (const PermissionLabel& p : kPermissionLabels) {
      if ((offered & p.bit) != 0) offeredBits.push_back(p.bit);
    }
    spec.anchor = hostPanel_ && hostPanel_->hwnd && IsWindowVisible(hostPanel_->hwnd) ? hostPanel_->hwnd : nullptr;
    spec.noActivate = frame_.sessionWindowInFront();
    // Copied, because `front` and `r` refer into the queue, which changes while the dialog is
    // open.
    const HostEngine* asking = front.engine;
    const std::wstring fingerprint = r.fingerprint;
    spec.onOptions = [this, live = alive_, asking, fingerprint, offeredBits](bool accepted, bool, uint32_t rows) {
      if (!*live) return;
      uint32_t bits = 0;
      for (size_t i = 0; i < offeredBits.size(); ++i) {
        if ((rows & (1u << i)) != 0) bits |= offeredBits[i];
      }
      // Looked up again, since a guest's engine can be destroyed between the question and the
      // answer.
      HostEngine* target = liveEngine(asking);
      if (!target) {
        LOG_INFO("access request: the answer came after its session was gone, dropped");
        return;
      }
      LOG_INFO("access request: %s by the person at this machine (0x%02x)", accepted ? "allowed" : "refused", bits);
      target->answer_auth(accepted, fingerprint, bits);
    };
    DialogWindow* dialog = showDialog(std::move(spec));
    if (!dialog) {
      LOG_WARN("access request: the dialog could not be shown, the request is dropped");
      // Without this removal the loop would try the same request again and again.
      authQueue_.erase(authQueue_.begin());
      continue;
    }
    authDialog_ = dialog;
    authDialogEngine_ = asking;
    // Runs when the tracked dialog closes by itself. A dialog already let go, by the branch above
    // or by releaseAuthPrompt, no longer matches and leaves the queue as it is.
    dialog->onClosed = [this, live = alive_, dialog, asking] {
      if (!*live || authDialog_ != dialog) return;
      authDialog_ = nullptr;
      authDialogEngine_ = nullptr;
      authQueue_.erase(std::remove_if(authQueue_.begin(), authQueue_.end(),
                                     [asking](const PendingAuth& p) { return p.engine == asking; }),
                      authQueue_.end());
      // The next dialog is made from a posted task, after this handler has returned, and not from
      // inside the closing one.
      post_to_ui([this, live] {
        if (*live) showNextAuth(nullptr);
      });
    };
    return;
  }
}

// The name falls back from the caller to the first controller's and then to a general word.
// Without a built panel there is nowhere to ask, and the call is left without a prompt.
void HostSide::askVoiceCall(const std::wstring& caller) {
  assert_ui_thread();
  std::wstring name = caller;
  if (name.empty()) name = controllerName_;
  if (name.empty()) name = L"对方";
  if (!hostPanel_ || !hostPanel_->built()) return;
  hostPanel_->askVoice(name, kVoiceRingSeconds);
  hostPanel_->present();
}

// Starts the proof that a person is at this computer: the Windows password, or a plain
// confirmation when the account is known to have none. Nothing happens while a check is running or
// when nobody is served.
void HostSide::unlockSecurity() {
  assert_ui_thread();
  if (unlockRunning_ || !controlledNow()) return;
  if (accountWithoutPassword_) {
    confirmLocalPresence();
    return;
  }
  unlockRunning_ = true;
  // Read here on the UI thread, so that the worker uses copies and touches no member.
  const HWND owner = frame_.ownerWindow();
  std::shared_ptr<bool> live = alive_;
  try {
    // The prompt waits for the person, so it runs on its own thread and the window stays
    // responsive. The thread is detached and may outlast this object; `this` is used only in the
    // posted task, after the flag is checked.
    std::thread([this, owner, live] {
      const int result = promptWindowsPassword(
          owner, L"澄隼 Kelvaron", L"输入本机 Windows 密码以解锁安全设置（本次会话有效）。未设密码时直接点击「确定」");
      post_to_ui([this, live, result] {
        if (!*live) return;
        unlockRunning_ = false;
        LOG_INFO("unlock: the Windows password check answered %d", result);
        switch (result) {
          case kWindowsPasswordWrong:
            frame_.toast(theme::Warning, L"密码错误", false);
            break;
          case kWindowsPasswordNoPassword:
            accountWithoutPassword_ = true;
            // Control may have ended while the prompt was open, so both this case and the verified
            // one check again.
            if (controlledNow()) confirmLocalPresence();
            break;
          case kWindowsPasswordVerified:
            if (!controlledNow()) break;
            securityUnlocked_ = true;
            syncControlledState();
            frame_.toast(theme::Success, L"已解锁安全设置", false);
            break;
          // Other answers leave the settings locked and show no message.
          default:
            break;
        }
      });
    }).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR("unlock: cannot start the password check (%s)", e.what());
    // The posted task that would reset this will not come, and leaving it set would block later
    // attempts.
    unlockRunning_ = false;
  }
}

void HostSide::confirmLocalPresence() {
  assert_ui_thread();
  if (presenceDialog_) return;
  DialogSpec spec;
  spec.title = L"解锁安全设置";
  spec.icon = static_cast<Icon>(58);
  spec.alertTitle = L"本机 Windows 账户未设密码。确认本人在本机操作后点击「解锁」";
  spec.okText = L"解锁";
  spec.focusCancel = true;
  spec.okDelayMs = kPresenceArmMs;
  spec.countdownMs = kPresenceCountdownMs;
  spec.localOnly = true;
  spec.owner = frame_.ownerWindow();
  spec.onResult = [this, live = alive_](bool accepted, bool) {
    // An unlock counts only for a session that is still running when the answer comes.
    if (!*live || !accepted || !controlledNow()) return;
    securityUnlocked_ = true;
    syncControlledState();
    frame_.toast(theme::Success, L"已解锁安全设置", false);
  };
  DialogWindow* dialog = showDialog(std::move(spec));
  if (!dialog) return;
  presenceDialog_ = dialog;
  dialog->onClosed = [this, live = alive_, dialog] {
    if (*live && presenceDialog_ == dialog) presenceDialog_ = nullptr;
  };
}

// Brings the pages in line with who is served and whether the person here has unlocked. It changes
// a page only when its state differs, so repeated calls do not reload it or close its editors.
void HostSide::syncControlledState() {
  assert_ui_thread();
  const bool controlled = controlledNow();
  // An unlock ends with the last served controller, so the next one starts restricted again.
  if (!controlled) securityUnlocked_ = false;
  const bool restricted = controlled && !securityUnlocked_;
  if (settingsPage_ && settingsPage_->controlled != restricted) {
    settingsPage_->controlled = restricted;
    // Entering it closes the open editors unanswered and reloads the page,
    // which conceals the stored passwords (a controller could reveal them);
    // leaving it shows them again.
    if (restricted) {
      settingsPage_->closeDialog();
      settingsPage_->load();
    } else {
      settingsPage_->loadPasswords(load_settings());
    }
    settingsPage_->syncAccessNote();
  }
  if (historyPage_ && historyPage_->lockStrip && historyPage_->lockStrip->visible != restricted) {
    historyPage_->lockStrip->SetVisible(restricted);
    historyPage_->applyView();
  }
  // Once the restriction is gone, by an unlock or because control ended, the open question has no
  // purpose. The pointer is emptied before the close, so onClosed finds nothing to clear.
  if (!restricted && presenceDialog_) {
    DialogWindow* dialog = std::exchange(presenceDialog_, nullptr);
    dialog->close();
  }
  // Guests come and go without the main engine's state changing: what
  // follows who is served is brought in line here too.
  frame_.markUpdateBusy();
  frame_.syncWallpaper();
  hostStatusText();
}

}  // namespace kelvaron
