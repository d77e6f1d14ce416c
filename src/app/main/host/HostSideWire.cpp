/*
 * Ties the host engine, the host accessories and the remote page together through HostSide, with
 * its methods asserting the UI thread. wireRemotePage hands the page its callbacks and wireHost
 * subscribes to the signals of the engine and the accessories, so both have to run before events
 * can reach the handlers below. Requests from a controller go from the engine to the accessories,
 * and the outcome returns to the engine as an answer while a session is served. The last relay
 * state is shared through relayHolder_, and listening_ decides how a stopped host is worded.
 */
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/host/HostPanel.h"
#include "app/main/host/HostSide.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/DeviceEntry.h"
#include "app/pages/DevicesPage.h"
#include "app/pages/MainPages.h"
#include "app/shell/Prefs.h"
#include "app/shell/Tray.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/api/ApiBase.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/DevicePrefs.h"
#include "core/store/Settings.h"
#include "engine/presence/PresenceMonitor.h"
#include "media/audio/AudioDevices.h"
#include "core/signal/UiThread.h"
#include "engine/host/HostEngine.h"
#include "host/accessories/HostAccessories.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

std::wstring nameOrUnknown(const std::wstring& name) { return name.empty() ? utf8_to_wide("未知设备") : name; }

int noticeTone(const std::wstring& kind) {
  if (kind == L"success") return theme::Success;
  if (kind == L"warning") return theme::Warning;
  if (kind == L"error") return theme::Danger;
  return theme::Info;
}

}  // namespace

// The callbacks capture this, so HostSide must outlive their use by the page. remotePage_ must
// already exist.
void HostSide::wireRemotePage() {
  assert_ui_thread();
  remotePage_->hostPeople = [this] { return controllerNames(); };
  remotePage_->isControllerInput = [this] { return frame_.inputFromController(); };
  remotePage_->onListenChanged = [this](bool on) {
    // Switching off is checked against the source of the input, because a controller doing it
    // would cut its own session. On a refusal the page's switch is set back to on, and listening_
    // and the stored preference stay untouched. Switching on is not checked.
    if (!on && refuseFromController(frame_.inputFromController(), "home page: turning off remote control", 0)) {
      remotePage_->setListen(true);
      return;
    }
    setListening(on);
  };
  remotePage_->onDisconnectAll = [this](bool blacklist) {
    return guestPanelAction(blacklist ? 0 : -1, frame_.inputFromController(), blacklist);
  };
  remotePage_->onRestartHost = [this] {
    // The switch is respected: a restart does nothing while the user has remote control turned
    // off.
    if (hostEngine_ && listening_) hostEngine_->start();
  };
}

// hostEngine_ and hostAccessories_ are dereferenced at once, so both must exist before this call.
// Some handlers hold a reference to the accessories object itself, which therefore has to outlive
// the connections kept in connections_.
void HostSide::wireHost() {
  assert_ui_thread();
  HostEngine& host = *hostEngine_;
  HostAccessories& accessories = *hostAccessories_;
  auto keep = [this](Connection c) { connections_.push_back(std::move(c)); };
  keep(host.identity_changed.connect(
      [this](std::wstring code, std::wstring password, uint16_t port) { onHostCredentials(code, password, port); }));
  std::shared_ptr<int> relay = relayHolder_;
  // The value is stored before the handler runs, because onHostState later reads the same holder
  // to word the listening line.
  keep(host.relay_state.connect([this, relay](int state) {
    *relay = state;
    onRelayState(state);
  }));
  keep(host.port_pending.connect([this](uint16_t port) {
    frame_.toast(theme::Info, format_text(utf8_to_wide("新端口 %1 将在本次会话结束后生效"), {std::to_wstring(port)}), false);
  }));
  keep(host.state_changed.connect([this](int state) { onHostState(state); }));
  // An empty name is replaced here, so an empty controllerName_ can mean that the serving facts
  // have not arrived yet. hostStatusText relies on that and leaves the line alone until then.
  keep(host.controller_authorized.connect(
      [this](std::wstring name, std::wstring) { controllerName_ = nameOrUnknown(name); }));
  keep(host.status_text.connect([this](std::wstring text) { frame_.toast(theme::Info, text, false); }));
  keep(host.session_summary.connect([this](std::wstring name, uint32_t ms, uint64_t bytes) {
    frame_.toast(theme::Info,
          format_text(utf8_to_wide("与 %1 的会话已结束 · %2 · %3"),
                      {nameOrUnknown(name), format_duration(ms), format_bytes(bytes)}),
          false);
  }));
  keep(host.privacy_screen.connect([&accessories](bool on) { accessories.setPrivacy(on); }));
  keep(host.input_lock.connect([&accessories](bool on) { accessories.setInputLock(on); }));
  keep(host.virtual_display_request.connect([&accessories](uint32_t value) { accessories.switchVirtual(value); }));
  keep(accessories.virtualState.connect([this](bool, unsigned value) {
    // The display can also change with no session served, for example when onServingEnded removes
    // it; an answer goes out in state 3 alone.
    if (hostEngine_->state() != 3) return;
    hostEngine_->answer_virtual_display(value);
    LOG_INFO("%s: answered %u", "virtual display", value);
  }));
  keep(accessories.notice.connect([this](std::wstring kind, std::wstring text) { frame_.toast(noticeTone(kind), text, false); }));
  keep(host.speaker_mute.connect([&accessories](bool mute) { accessories.setHostMute(mute); }));
  keep(accessories.muteState.connect([this](bool on, bool ok) {
    // The panel's row says the sound is off only while the mute holds.
    if (hostPanel_) hostPanel_->setMuted(on && ok);
    // Switching the mute off answers 0 whatever ok says; switching it on answers 1 when it worked
    // and 3 when it failed. The panel row above is updated even when no session is there to
    // answer.
    const unsigned answer = !on ? 0u : ok ? 1u : 3u;
    if (hostEngine_->state() != 3) return;
    hostEngine_->answer_host_mute(answer);
    LOG_INFO("%s: answered %u", "host mute", answer);
  }));
  // The wish is only noted here. onServingEnded reads and clears it once nobody is served any
  // more.
  keep(host.lock_after_session.connect([this](bool on) { lockAfterSession_ = on; }));
  // The engine passes itself along so that the check for remaining controllers leaves it out, even
  // if its state still reads as serving.
  keep(host.session_ended.connect([this](bool closed) { onServingEnded(closed, hostEngine_.get()); }));
  keep(host.permissions_sent.connect([this](uint32_t bits) { remotePage_->permissions = bits; }));
  keep(host.view_only_changed.connect([this](bool on) { watchingOnly_ = on; }));
  // Level 3 is shown in both modes and level 2 in service mode alone; other levels pass silently.
  keep(host.transfer_status.connect([this](std::wstring text, int level) {
    if (level == 3) {
      frame_.toast(theme::Warning, text, false);
    } else if (level == 2 && serviceMode()) {
      // The service's agent has no transfer window to show the outcome in.
      frame_.toast(theme::Success, text, false);
    }
  }));
  keep(host.lock_now.connect([this] { lockWorkstation(); }));
  // With the setting at 0 nothing happens and the privacy screen is left as it is. Otherwise it is
  // closed before the lock is requested.
  keep(accessories.privacyUnlocked.connect([this] {
    if (load_settings().lock_privacy_break == 0) return;
    hostAccessories_->closePrivacy();
    lockWorkstation();
  }));
}

// Both launch options are needed: being started by the service is not enough without system_host.
bool HostSide::serviceMode() const {
  assert_ui_thread();
  return launchOptions_.from_service && launchOptions_.system_host;
}

// Shared by the engine's lock request, the broken privacy screen and the end of a session.
// Stopping the timer first matters: a delayed lock still running would lock the computer a second
// time after the user had unlocked it.
void HostSide::lockWorkstation() {
  assert_ui_thread();
  lockTimer_.stop();  // a pending delayed lock is dropped
  // Read at each request rather than once: the tests of one program turn it
  // on and off.
  if (get_env("KELVARON_NO_LOCK") == "1") {
    LOG_INFO("workstation lock requested (KELVARON_NO_LOCK: not locking)");
    return;
  }
  if (LockWorkStation()) {
    LOG_INFO("workstation locked");
  } else {
    LOG_WARN("LockWorkStation failed %lu", GetLastError());
  }
}

// Without a fixed password both page flags are false whatever the mode is. With one set, mode 0
// gives fixedAlso true and fixedMode false, mode 2 the reverse, and another mode leaves both
// false. The fields are filled before setPasswords so that the page works from the new values.
void HostSide::onHostCredentials(const std::wstring& code, const std::wstring& password, uint16_t) {
  assert_ui_thread();
  if (hostEngine_) {
    const HostEngine::AccessFacts facts = hostEngine_->access_facts();
    // Mode 0 takes the fixed password beside the temporary code; mode 2 the
    // fixed password only.
    remotePage_->fixedAlso = facts.fixed_set && facts.auth_mode == 0;
    remotePage_->fixedMode = facts.fixed_set && facts.auth_mode == 2;
    remotePage_->rotation = facts.code_rotate;
    remotePage_->setPasswords();
  }
  remotePage_->setIdentity(code, password);
  setDeviceCodeText(code);
}

void HostSide::onRelayState(int state) {
  assert_ui_thread();
  relayBannerState_ = relayBanner(state);
  frame_.syncAccountCard();
  // The relay wording belongs to the listening state alone. In state 3, for instance, writing it
  // would replace the line that names who is served; the banner state above is updated in either
  // case.
  if (hostEngine_ && hostEngine_->state() == 1) {
    const HostStatusLine line = relayStatus(state);
    remotePage_->setHostState(line.tone, line.text);
  }
}

// Runs on each state change of the engine and brings the page, the frame and the tray in line with
// it. The steps after the early return belong to state 1, which is also where the host arrives
// after a session.
void HostSide::onHostState(int state) {
  assert_ui_thread();
  const HostStatusLine line = hostStatus(state, static_cast<uint8_t>(*relayHolder_), listening_);
  remotePage_->hostFailed = state == 0;
  remotePage_->setHostState(line.tone, line.text);
  // Name and view-only flag describe one session; left in place, they would be shown for the next
  // controller before its own facts arrive.
  if (state != 3) {
    controllerName_.clear();
    watchingOnly_ = false;
  }
  frame_.markUpdateBusy();
  frame_.syncWallpaper();
  if (tray_) tray_->set_tip(trayStatus(state, listening_));
  if (state != 1) return;
  // The session just ended is in the history now: a history page on show
  // lists it at once.
  if (historyPage_ && historyPage_->visible) historyPage_->reload();
  // A port that changed during the session takes effect now that the host
  // is back to listening.
  post_to_ui([this, live = alive_] {
    if (!*live || !hostEngine_) return;
    const uint16_t port = hostEngine_->take_pending_port();
    // Port 0 or the port already in use needs no restart. The state is read again because a
    // controller may have arrived since the post, and a restart would cut it off.
    if (port == 0 || port == hostEngine_->listening_port() || hostEngine_->state() != 1) return;
    hostEngine_->stop();
    hostEngine_->start();
  });
}

// listening_ changes before the engine is started or stopped, because onHostState reads it: a
// stopped host reads "远程控制已关闭" when the user turned it off and "远程控制未启动" otherwise. The choice is
// stored even when there is no engine yet.
void HostSide::setListening(bool on) {
  assert_ui_thread();
  listening_ = on;
  pref_set_bool("host/listen", on);
  remotePage_->setListen(on);
  if (tray_) tray_->allow_remote = on;
  LOG_INFO("host: remote control %s by the user", on ? "allowed" : "turned off");
  if (!hostEngine_) return;
  if (on) {
    hostEngine_->start();
    return;
  }
  hostEngine_->stop();
  remotePage_->setHostState(1, utf8_to_wide("远程控制已关闭"));
}

// Keeps two forms of the code: "123 456 789" is stored as 123456789 in ownCode_ and with its
// spaces in ownCodeText_. A text of spaces alone counts as no code and empties both.
void HostSide::setDeviceCodeText(const std::wstring& text) {
  assert_ui_thread();
  ownCode_.clear();
  for (wchar_t c : text) {
    if (c != L' ') ownCode_ += c;
  }
  ownCodeText_ = ownCode_.empty() ? std::wstring() : text;
  if (tray_) tray_->code = ownCodeText_;
  frame_.deviceCodeChanged();
}

}  // namespace kelvaron
