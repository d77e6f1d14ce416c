// What the window does with the signals of each controller engine: the
// remote page's status line, the connect records, the tabs and their
// mirrors, the fingerprint questions and the end notes.
#include <string>

#include "app/kit/TextView.h"
#include "app/main/host/HostSide.h"
#include "app/main/sessions/ControllerSessions.h"
#include "app/main/sessions/SessionEndCodes.h"
#include "app/pages/RemotePage.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/shell/TextFormat.h"
#include "app/transfer/FileTransferWindow.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/session/SessionEngine.h"
#include "host/input/Typing.h"

namespace kelvaron {

void ControllerSessions::wireSession(SessionEngine* engine) {
  assert_ui_thread();
  auto keep = [this](Connection c) { sessionConnections_.push_back(std::move(c)); };
  wireSessionTransfers(engine);
  keep(engine->remote_op_done.connect([](uint32_t, bool ok) {
    LOG_INFO("transfer: the remote %s", ok ? "did it" : "could not do it");
  }));
  keep(engine->admitted.connect([this, engine] {
    onSessionAuthorized(engine);
    openTransferForFiles(engine);
  }));
  keep(engine->two_factor_asked.connect(
      [this, engine](int tries, bool wrong) { askFactor(engine, kFactorCode, tries, wrong); }));
  keep(engine->os_password_asked.connect(
      [this, engine](int tries, bool wrong) { askFactor(engine, kFactorOsPassword, tries, wrong); }));
  // An invitation the host did not take leaves no code behind for anyone.
  keep(engine->reverse_answer.connect([this, engine](uint32_t value) {
    if (value != 1) hostSide_->withdrawReverseInvite(engine, false);
  }));
  keep(engine->state_changed.connect([this](int) { frame_.promptDeferredUpdate(); }));
  keep(engine->state_changed.connect([this, engine](int state) {
    updateSessionPhase();
    frame_.markUpdateBusy();
    if (state != SessionEngine::Idle) return;
    forgetFactorPrompt(engine);
    hostSide_->withdrawReverseInvite(engine, true);
    // A one-time code is good for one attempt only.
    if (auto it = connectRecords_.find(engine); it != connectRecords_.end() && it->second.reverse) {
      wipe(&it->second.password);
    }
    if (engine == statusEngine_ && sessionEndedByUser(*engine) && remotePage_) {
      SessionPane* pane = findPane(engine);
      // The pane hears of the end after this handler (it was made after the
      // engine was wired), so it still knows whether a picture was shown.
      const bool hadPicture = pane && pane->sizeKnown;
      remotePage_->setSessionStatus(Pill::Neutral, utf8_to_wide(hadPicture ? "已断开" : "已取消连接"), true);
    }
    syncRecents();
  }));
  keep(engine->host_name.connect([this, engine](const std::wstring& name) {
    // The name may come after the transfer window was bound to this session.
    if (transferWindow_ && transferWindow_->bound && transferWindow_->owner == engine) transferWindow_->setPeerName(name);
    syncTransferPage();
    updateSessionPhase();
  }));
  keep(engine->host_facts.connect([this, engine](const std::string& macs) { recordWakeAddress(engine, macs); }));
  keep(engine->session_summary.connect([this, engine](uint32_t duration, uint64_t bytes, int, int) {
    if (bytes == 0) return;
    noteSessionEnd(engine, L"",
                   format_text(utf8_to_wide("会话已结束 · %1 · %2"), {format_duration(duration), format_bytes(bytes)}));
  }));
  keep(engine->status_text.connect([this, engine](const std::wstring& text) {
    if (engine->state() == SessionEngine::Idle) return;
    if (auto it = connectRecords_.find(engine); it != connectRecords_.end()) it->second.status = text;
    updateSessionPhase();
    if (engine != statusEngine_ || !remotePage_) return;
    const SessionPane* pane = findPane(engine);
    if (engine->state() == SessionEngine::Connected && pane && pane->sizeKnown) {
      remotePage_->setSessionStatus(Pill::Success, text, true);
    } else {
      remotePage_->setSessionStatus(Pill::Accent, text, false);
    }
  }));
  keep(engine->first_frame.connect([this, engine](int, int) {
    if (engine == statusEngine_ && remotePage_) remotePage_->setSessionStatus(Pill::Success, utf8_to_wide("已连接"), true);
    updateSessionPhase();
  }));
  keep(engine->ended.connect([this, engine](const std::wstring& message) {
    const std::wstring text = failureText(engine, message);
    if (engine == statusEngine_ && remotePage_) remotePage_->setSessionStatus(Pill::Warning, text, false);
    noteSessionEnd(engine, text, L"");
  }));
  keep(engine->identity_changed.connect([this, engine](const std::wstring& code, const std::wstring& fingerprint) {
    askIdentity(engine, code, fingerprint, true);
  }));
  keep(engine->identity_first_seen.connect([this, engine](const std::wstring& code, const std::wstring& fingerprint) {
    askIdentity(engine, code, fingerprint, false);
  }));
}

void ControllerSessions::openTransferForFiles(SessionEngine* engine) {
  assert_ui_thread();
  auto it = connectRecords_.find(engine);
  if (it == connectRecords_.end() || !it->second.files || it->second.transferOpened) {
    rebindTransferWindow();
    return;
  }
  it->second.transferOpened = true;
  // The new tab is the active one of its window: that window holds the
  // current session the transfer window binds to.
  RemoteWindow* owner = nullptr;
  if (SessionPane* pane = findPane(engine, &owner); pane && owner && owner->active == pane) lastSessionWindow_ = owner;
  LOG_INFO("connect: file-transfer connection authorized, opening the transfer window");
  openTransferWindow();
}

void ControllerSessions::recordWakeAddress(SessionEngine* engine, const std::string& addresses) {
  assert_ui_thread();
  auto record = connectRecords_.find(engine);
  if (record == connectRecords_.end() || record->second.target.empty() || frame_.serviceMode()) return;
  const std::string& target = record->second.target;
  DevicePrefs& prefs = DevicePrefs::instance();
  if (prefs.get(target, "mac") == addresses) return;
  if (!prefs.set(target, "mac", addresses)) {
    LOG_WARN("wake: network adapter address for %s not stored", target.c_str());
    return;
  }
  LOG_INFO("wake: network adapter address recorded for %s", target.c_str());
}

}  // namespace kelvaron
