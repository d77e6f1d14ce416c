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
#include "core/store/Settings.h"
#include "core/store/TrustStore.h"
#include "engine/host/HostEngine.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

constexpr int64_t kAuthMinimumLeftMs = 1000;
constexpr int64_t kAuthQueueWaitMs = 300;
constexpr int32_t kPresenceArmMs = 1200;
constexpr int32_t kPresenceCountdownMs = 30000;
constexpr int32_t kVoiceRingSeconds = 30;
constexpr DWORD kAccessFlashFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;

std::function<void(UINT)> g_accessBeep;

// KELVARON_NO_SOUND, read once: only "1" silences.
bool accessSoundSilenced() {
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

HostEngine* HostSide::liveEngine(const HostEngine* engine) const {
  if (!engine) return nullptr;
  if (engine == hostEngine.get()) return hostEngine.get();
  for (const std::unique_ptr<Guest>& g : guests) {
    if (g->engine.get() == engine) return g->engine.get();
  }
  return nullptr;
}

int HostSide::servedControllers() const {
  int served = hostEngine && hostEngine->state() == kHostServing ? 1 : 0;
  for (const std::unique_ptr<Guest>& g : guests) served += g->serving ? 1 : 0;
  return served;
}

bool HostSide::controlledNow() const {
  if (hostEngine && hostEngine->state() == kHostServing) return true;
  return std::any_of(guests.begin(), guests.end(),
                     [](const std::unique_ptr<Guest>& g) { return g->engine && g->serving; });
}

void HostSide::onAuthRequest(const HostEngine* engine, const AuthRequest& request) {
  if (!frame_.ownerWindow() || GetForegroundWindow() != frame_.ownerWindow() || frame_.sessionWindowInFront()) {
    flash_taskbar(frame_.ownerWindow(), kAccessFlashFlags);
    frame_.toast(theme::Info, L"收到连接请求", true);
  }
  if (!accessSoundSilenced() && load_settings().notify_sound != 0) access_beep(MB_ICONINFORMATION);
  showNextAuth(engine);
  const std::string from = request.via_relay        ? std::string("via the server")
                           : request.address.empty() ? std::string("-")
                                                     : wide_to_utf8(display_safe_text(request.address));
  LOG_INFO("access request: asking the person at this machine (%s)", from.c_str());
  authQueue.push_back(PendingAuth{engine, request, app_now_ms()});
  syncGuests();
  showNextAuth(nullptr);
}

void HostSide::showNextAuth(const HostEngine* gone) {
  if (gone) {
    authQueue.erase(std::remove_if(authQueue.begin(), authQueue.end(),
                                   [gone](const PendingAuth& p) { return p.engine == gone; }),
                    authQueue.end());
    if (authDialog && authDialogEngine == gone) {
      DialogWindow* dialog = std::exchange(authDialog, nullptr);
      authDialogEngine = nullptr;
      dialog->close();
    }
  }
  for (;;) {
    if (authDialog) {
      const std::wstring hint = accessHint(authQueue.size());
      if (authDialog->spec.hint != hint) {
        authDialog->spec.hint = hint;
        if (authDialog->hintLabel) authDialog->hintLabel->setText(hint);
        if (authDialog->hintBox && authDialog->hintBox->visible != !hint.empty()) authDialog->hintBox->SetVisible(!hint.empty());
        authDialog->reposition();
      }
      return;
    }
    if (authQueue.empty()) return;
    const PendingAuth& front = authQueue.front();
    const int64_t now = app_now_ms();
    const int64_t left = front.request.wait_ms > 0 ? front.request.wait_ms + front.queuedAt - now : 0;
    HostEngine* engine = liveEngine(front.engine);
    if (!engine || engine->state() != kHostAsking || (front.request.wait_ms > 0 && left < kAuthMinimumLeftMs)) {
      LOG_INFO("access request: dropped without asking (%s)", !engine ? "its session is gone"
                                                               : engine->state() != kHostAsking ? "no longer waiting"
                                                                                                : "too little time left");
      authQueue.erase(authQueue.begin());
      continue;
    }
    const bool guest = engine != hostEngine.get();
    const int served = servedControllers();
    const AuthRequest& r = front.request;

    DialogSpec spec = accessRequestSpec(r, guest, served, authQueue.size(), left, now - front.queuedAt > kAuthQueueWaitMs);
    if (load_settings().confirm_all == 0 && !TrustStore::instance().is_readable()) {
      spec.alertTitle = L"黑名单记录读取失败，所有连接需手动确认";
    }
    const uint32_t offered = guest ? kGuestPermissionMask : kMainPermissionMask;
    std::vector<uint32_t> offeredBits;
    for (const PermissionLabel& p : kPermissionLabels) {
      if ((offered & p.bit) != 0) offeredBits.push_back(p.bit);
    }
    spec.anchor = hostPanel && hostPanel->hwnd && IsWindowVisible(hostPanel->hwnd) ? hostPanel->hwnd : nullptr;
    spec.noActivate = frame_.sessionWindowInFront();
    const HostEngine* asking = front.engine;
    const std::wstring fingerprint = r.fingerprint;
    spec.onOptions = [this, live = alive, asking, fingerprint, offeredBits](bool accepted, bool, uint32_t rows) {
      if (!*live) return;
      uint32_t bits = 0;
      for (size_t i = 0; i < offeredBits.size(); ++i) {
        if ((rows & (1u << i)) != 0) bits |= offeredBits[i];
      }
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
      authQueue.erase(authQueue.begin());
      continue;
    }
    authDialog = dialog;
    authDialogEngine = asking;
    dialog->onClosed = [this, live = alive, dialog, asking] {
      if (!*live || authDialog != dialog) return;
      authDialog = nullptr;
      authDialogEngine = nullptr;
      authQueue.erase(std::remove_if(authQueue.begin(), authQueue.end(),
                                     [asking](const PendingAuth& p) { return p.engine == asking; }),
                      authQueue.end());
      post_to_ui([this, live] {
        if (*live) showNextAuth(nullptr);
      });
    };
    return;
  }
}

void HostSide::askVoiceCall(const std::wstring& caller) {
  std::wstring name = caller;
  if (name.empty()) name = controllerName;
  if (name.empty()) name = L"对方";
  if (!hostPanel || !hostPanel->built()) return;
  hostPanel->askVoice(name, kVoiceRingSeconds);
  hostPanel->present();
}

void HostSide::unlockSecurity() {
  if (unlockRunning || !controlledNow()) return;
  if (accountWithoutPassword) {
    confirmLocalPresence();
    return;
  }
  unlockRunning = true;
  const HWND owner = frame_.ownerWindow();
  std::shared_ptr<bool> live = alive;
  try {
    std::thread([this, owner, live] {
      const int result = promptWindowsPassword(
          owner, L"澄隼 Kelvaron", L"输入本机 Windows 密码以解锁安全设置（本次会话有效）。未设密码时直接点击「确定」");
      post_to_ui([this, live, result] {
        if (!*live) return;
        unlockRunning = false;
        LOG_INFO("unlock: the Windows password check answered %d", result);
        switch (result) {
          case kWindowsPasswordWrong:
            frame_.toast(theme::Warning, L"密码错误", false);
            break;
          case kWindowsPasswordNoPassword:
            accountWithoutPassword = true;
            if (controlledNow()) confirmLocalPresence();
            break;
          case kWindowsPasswordVerified:
            if (!controlledNow()) break;
            securityUnlocked = true;
            syncControlledState();
            frame_.toast(theme::Success, L"已解锁安全设置", false);
            break;
          default:
            break;
        }
      });
    }).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR("unlock: cannot start the password check (%s)", e.what());
    unlockRunning = false;
  }
}

void HostSide::confirmLocalPresence() {
  if (presenceDialog) return;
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
  spec.onResult = [this, live = alive](bool accepted, bool) {
    if (!*live || !accepted || !controlledNow()) return;
    securityUnlocked = true;
    syncControlledState();
    frame_.toast(theme::Success, L"已解锁安全设置", false);
  };
  DialogWindow* dialog = showDialog(std::move(spec));
  if (!dialog) return;
  presenceDialog = dialog;
  dialog->onClosed = [this, live = alive, dialog] {
    if (*live && presenceDialog == dialog) presenceDialog = nullptr;
  };
}

void HostSide::syncControlledState() {
  const bool controlled = controlledNow();
  if (!controlled) securityUnlocked = false;
  const bool restricted = controlled && !securityUnlocked;
  if (settingsPage && settingsPage->controlled != restricted) {
    settingsPage->controlled = restricted;
    // Entering it closes the open editors unanswered and reloads the page,
    // which conceals the stored passwords (a controller could reveal them);
    // leaving it shows them again.
    if (restricted) {
      settingsPage->closeDialog();
      settingsPage->load();
    } else {
      settingsPage->loadPasswords(load_settings());
    }
    settingsPage->syncAccessNote();
  }
  if (historyPage && historyPage->lockStrip && historyPage->lockStrip->visible != restricted) {
    historyPage->lockStrip->SetVisible(restricted);
    historyPage->applyView();
  }
  if (!restricted && presenceDialog) {
    DialogWindow* dialog = std::exchange(presenceDialog, nullptr);
    dialog->close();
  }
  // Guests come and go without the main engine's state changing: what
  // follows who is served is brought in line here too.
  frame_.markUpdateBusy();
  frame_.syncWallpaper();
  hostStatusText();
}

}  // namespace kelvaron
