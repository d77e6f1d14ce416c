// The window's bookkeeping of its controlling sessions: which engine a new
// connect gets under the limit of 32 tabs, the current session of commands,
// the mirrors of the live sessions (sessions card, tray, sidebar badge),
// bringing a session forward, ending one, and the batched end notes.
#include <algorithm>
#include <string>
#include <vector>

#include "app/kit/TextView.h"
#include "app/main/sessions/ControllerSessions.h"
#include "app/main/sessions/SessionEndNotes.h"
#include "app/pages/RemotePage.h"
#include "app/pages/SessionsCard.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/shell/TextFormat.h"
#include "app/shell/Tray.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/DeviceBook.h"
#include "engine/session/SessionEngine.h"
#include "ui/layers/Dialog.h"
#include "ui/widget/Host.h"

namespace kelvaron {

// Opens the main session window, then keeps engines, panes and the interface in step.
// sessionEngines_ owns the engines, while panes live in the main or a detached window and are
// looked up by engine through findPane. claimSessionEngine reuses an idle engine or adds one.
// Changes reach the sessions card, tray and badge through updateSessionPhase, which defers to
// syncSessionUi; the card and tray then come back in through showSession and stopSession.
// Everything here runs on the UI thread.
void ControllerSessions::startSessionWindows() {
  assert_ui_thread();
  remoteWindow_ = std::make_unique<RemoteWindow>();
  if (!remoteWindow_->Open()) LOG_ERROR("session window: cannot be created");
  setupRemote(*remoteWindow_);
  remotePage_->onInviteAnswer = [this](bool use) { useInvite(use); };
  remotePage_->onConnect = [this](const std::wstring& code, const std::wstring& password) {
    startConnect(code, password, false, false, false, kConnectAsTabs, nullptr);
  };
  // A row's id is the engine's index in sessionEngines_, as syncSessionUi sets it; an index out of
  // range gives null and the click is dropped.
  const auto engineAt = [this](uint32_t id) -> SessionEngine* {
    return id < sessionEngines_.size() ? sessionEngines_[id].get() : nullptr;
  };
  remotePage_->onOpenSession = [this, engineAt](uint32_t id) {
    if (SessionEngine* engine = engineAt(id)) showSession(engine);
  };
  remotePage_->onStopSession = [this, engineAt](uint32_t id) {
    if (SessionEngine* engine = engineAt(id)) stopSession(engine);
  };
}

// A pane can be found without having a tab, so callers that need a visible tab also ask hasTab.
// When owner is given it is written in every case, with null if no window holds the engine.
SessionPane* ControllerSessions::findPane(const SessionEngine* engine, RemoteWindow** owner) const {
  assert_ui_thread();
  for (const std::unique_ptr<RemoteWindow>& window : detachedWindows_) {
    if (SessionPane* pane = window->paneOf(engine)) {
      if (owner) *owner = window.get();
      return pane;
    }
  }
  if (remoteWindow_) {
    if (SessionPane* pane = remoteWindow_->paneOf(engine)) {
      if (owner) *owner = remoteWindow_.get();
      return pane;
    }
  }
  if (owner) *owner = nullptr;
  return nullptr;
}

std::vector<SessionPane*> ControllerSessions::openTabs() const {
  assert_ui_thread();
  std::vector<SessionPane*> all;
  if (remoteWindow_) all = remoteWindow_->tabs;
  for (const std::unique_ptr<RemoteWindow>& window : detachedWindows_) {
    all.insert(all.end(), window->tabs.begin(), window->tabs.end());
  }
  return all;
}

// Picks the ended tab to sacrifice at the limit, or null if there is none. It changes nothing,
// which lets canOpenSession use it as a test. An ended tab that is not its window's active one is
// preferred: with A ended and active in the main window and B ended in the background of a
// detached one, B is returned.
SessionPane* ControllerSessions::tabToGiveWay() const {
  assert_ui_thread();
  SessionPane* activeOne = nullptr;
  const auto consider = [&](const RemoteWindow& window) -> SessionPane* {
    for (SessionPane* pane : window.tabs) {
      if (pane->stage != kStageClosed) continue;
      auto it = connectRecords_.find(pane->engine);
      // An open identity prompt still waits for the user's answer about this engine, so its tab is
      // kept although its stage is closed.
      if (it != connectRecords_.end() && it->second.identityPrompt) continue;
      if (pane != window.active) return pane;
      if (!activeOne) activeOne = pane;
    }
    return nullptr;
  };
  if (remoteWindow_) {
    if (SessionPane* pane = consider(*remoteWindow_)) return pane;
  }
  for (const std::unique_ptr<RemoteWindow>& window : detachedWindows_) {
    if (SessionPane* pane = consider(*window)) return pane;
  }
  return activeOne;
}

// Returns null when every tab is in use and none can give way; callers must handle that.
SessionEngine* ControllerSessions::claimSessionEngine() {
  assert_ui_thread();
  if (openTabs().size() >= kMaxSessionTabs) {
    SessionPane* pane = tabToGiveWay();
    if (!pane) return nullptr;
    LOG_INFO("sessions: all tabs in use, an ended one gives way to the new connection");
    if (pane->stage == kStageClosed) {
      // Dropping showEnded lets updateStage leave the ended page, and the stage callback lets the
      // window react. Whether the tab really went is known only by counting again below.
      pane->showEnded = false;
      if (pane->updateStage() && pane->onStageChanged) pane->onStageChanged();
    }
    if (openTabs().size() >= kMaxSessionTabs) return nullptr;
  }
  // An idle engine is still taken if its prompt is open or its ended page is still shown in a tab;
  // reusing it would replace what the user is looking at. A pane without a tab is no obstacle.
  for (const std::unique_ptr<SessionEngine>& engine : sessionEngines_) {
    if (engine->state() != SessionEngine::Idle) continue;
    auto it = connectRecords_.find(engine.get());
    if (it != connectRecords_.end() && it->second.identityPrompt) continue;
    RemoteWindow* owner = nullptr;
    SessionPane* pane = findPane(engine.get(), &owner);
    if (pane && owner && owner->hasTab(pane)) continue;
    return engine.get();
  }
  // The vector holds pointers, so growing it does not move the engines, and the raw pointers
  // captured by callbacks and kept in connectRecords_ stay valid.
  sessionEngines_.push_back(std::make_unique<SessionEngine>());
  SessionEngine* engine = sessionEngines_.back().get();
  wireSession(engine);
  return engine;
}

// Takes the active tab of the last used detached window if that window still has tabs, otherwise
// that of the main window. lastSessionWindow_ is only compared here, not dereferenced. If the
// active tab's engine is not live the result is null; other tabs are not tried.
SessionEngine* ControllerSessions::currentSession() {
  assert_ui_thread();
  if (!remoteWindow_) return nullptr;
  RemoteWindow* window = remoteWindow_.get();
  for (const std::unique_ptr<RemoteWindow>& detached : detachedWindows_) {
    if (detached.get() == lastSessionWindow_ && !detached->tabs.empty()) window = detached.get();
  }
  SessionPane* pane = window->active;
  return pane && engineLive(pane->engine) ? pane->engine : nullptr;
}

// The name saved in the device book wins over the one the peer reports; the formatted code is the
// last resort.
std::wstring ControllerSessions::sessionLabel(const std::string& target, const SessionPane* pane) const {
  assert_ui_thread();
  std::string digits;
  if (normalize_device_code(target, &digits)) {
    const std::string name = DeviceBook::instance().name_of(digits);
    if (!name.empty()) return utf8_to_wide(name);
  }
  if (pane && !pane->peerName.empty()) return pane->peerName;
  return device_code_text(target);
}

// The sync goes through a zero-delay timer because callers may be inside a pane's or window's
// callback. The shared alive flag is read before this is touched, in case the controller went away
// meanwhile.
void ControllerSessions::updateSessionPhase() {
  assert_ui_thread();
  phaseTimer_.start(0, [this, live = alive_] {
    if (*live) syncSessionUi();
  });
}

void ControllerSessions::syncSessionUi() {
  assert_ui_thread();
  if (!remotePage_) return;
  std::vector<SessionInfo> rows;
  for (size_t i = 0; i < sessionEngines_.size(); ++i) {
    SessionEngine* engine = sessionEngines_[i].get();
    const int state = engine->state();
    if (state == SessionEngine::Idle) continue;
    auto record = connectRecords_.find(engine);
    const std::string target = record != connectRecords_.end() ? record->second.target : std::string();
    const std::wstring latest = record != connectRecords_.end() ? record->second.status : std::wstring();
    RemoteWindow* owner = nullptr;
    SessionPane* pane = findPane(engine, &owner);
    SessionInfo row;
    row.id = static_cast<uint32_t>(i);
    row.name = sessionLabel(target, pane);
    const std::wstring display = target.empty() ? std::wstring() : device_code_text(target);
    if (display != row.name) row.detail = display;
    // Connected alone is not enough: until the pane knows its size, the session falls through to
    // the last branch and is listed as still connecting.
    if (state == SessionEngine::Connected && pane && pane->sizeKnown) {
      row.connected = true;
      row.state = 0;
      row.status = utf8_to_wide(pane->viewOnly ? "已连接 · 仅观看" : "已连接");
      row.started = pane->connectedSince;
    } else if (state == SessionEngine::Reconnecting) {
      row.reconnecting = true;
      row.state = 2;
      row.status = latest.empty() ? utf8_to_wide("连接中断，正在重新连接…") : latest;
    } else {
      row.state = 4;
      row.status = latest.empty() ? utf8_to_wide("正在连接…") : latest;
    }
    row.switchable = pane && owner && owner->hasTab(pane) && owner->visible();
    rows.push_back(std::move(row));
  }
  // Sessions not yet connected come first, in engine order thanks to the stable sort; connected
  // ones follow, newest first, so started 200 precedes started 100.
  std::stable_sort(rows.begin(), rows.end(), [](const SessionInfo& a, const SessionInfo& b) {
    if (a.connected != b.connected) return !a.connected;
    if (a.connected) return a.started > b.started;
    return false;
  });
  std::vector<Tray::Item::Entry> items;
  for (const SessionInfo& row : rows) {
    // Row positions changed with the sort, so the engine is found by row.id and not by the loop's
    // position.
    SessionEngine* engine = sessionEngines_[row.id].get();
    const char* word = row.connected ? "已连接" : row.reconnecting ? "正在重新连接" : "正在连接";
    items.push_back({row.name + L"\t" + utf8_to_wide(word), [this, engine] { showSession(engine); }});
  }
  SessionsCard* card = remotePage_->sessionsCard;
  if (card) {
    // With fewer than four rows the expanded state is reset, so a list that grows again starts
    // collapsed.
    if (rows.size() < 4) card->showAll = false;
    card->sessions = rows;
    card->apply();
  }
  frame_.setSessionsBadge(rows.size());
  if (tray_) {
    const size_t before = tray_->sessions.size();
    tray_->sessions = std::move(items);
    if (tray_->sessions.size() != before) tray_->set_tip(tray_->status);
  }
  rebindTransferWindow();
  frame_.setLockSessionLine(rows.size());
}

// Ignores engines that are over or have no pane. If the owning window is still not visible after
// its tab was selected, the main window's remote page comes forward instead.
void ControllerSessions::showSession(SessionEngine* engine) {
  assert_ui_thread();
  RemoteWindow* owner = nullptr;
  SessionPane* pane = findPane(engine, &owner);
  if (!pane || !engineLive(engine) || !owner) return;
  if (owner->hasTab(pane)) {
    // The window comes forward with this tab: what follows the current
    // session (the transfer window) follows it now, not at the activation.
    lastSessionWindow_ = owner;
    owner->showPane(pane);
    if (owner->visible()) owner->activate();
  }
  if (owner->visible()) return;
  frame_.showPage(kPageRemote);
  frame_.bringToFront();
}

void ControllerSessions::stopSession(SessionEngine* engine) {
  assert_ui_thread();
  if (!engineLive(engine)) return;
  SessionPane* pane = findPane(engine);
  if (!pane) {
    engine->stop();
    return;
  }
  // endedByUser is set before stop(), so whatever stop() triggers already sees that the user ended
  // it.
  const auto endNow = [](SessionPane* p) {
    p->endedByUser = true;
    p->engine->stop();
    // A tab whose page never left "none" (its start not yet heard of) closes too.
    if ((p->updateStage() || p->stage == kStageNone) && p->onStageChanged) p->onStageChanged();
  };
  // A session that is not fully up is ended without a question.
  if (engine->state() != SessionEngine::Connected || !pane->sizeKnown) {
    endNow(pane);
    return;
  }
  std::vector<SessionPane*> live;
  for (const std::unique_ptr<SessionEngine>& e : sessionEngines_) {
    if (!engineLive(e.get())) continue;
    if (SessionPane* p = findPane(e.get())) live.push_back(p);
  }
  ui::DialogOptions options;
  options.title = utf8_to_wide("断开连接");
  options.message = format_text(utf8_to_wide("断开与 %1 的连接？"), {SessionPane::closePrompt(pane, live)});
  options.okText = utf8_to_wide("断开");
  options.cancelText = utf8_to_wide("取消");
  options.danger = true;
  options.focusCancel = true;
  // The engine may have gone on to another connection while the question was open. If it was asked
  // at connectedSince 100 and the pane now says 250, the answer concerns a session already over
  // and nothing is stopped.
  const int64_t since = pane->connectedSince;
  options.onClose = [this, live = alive_, engine, since, endNow](bool accepted) {
    if (!*live || !accepted) return;
    SessionPane* again = findPane(engine);
    if (again && engineLive(engine) && again->connectedSince == since) {
      endNow(again);
    } else {
      LOG_INFO("sessions: the session asked about is already over, nothing to end");
    }
  };
  frame_.toolkitHost()->ShowDialog(std::move(options));
}

// Stays silent for engines in quietEnds_, for an end the user already sees as the active tab of a
// visible window, and while an identity prompt is open. Other ends go to endNotes_, created at
// first use.
void ControllerSessions::noteSessionEnd(SessionEngine* engine, const std::wstring& reason, const std::wstring& summary) {
  assert_ui_thread();
  if (quietEnds_.count(engine) != 0) return;
  RemoteWindow* owner = nullptr;
  SessionPane* pane = findPane(engine, &owner);
  if (pane && owner && owner->hasTab(pane) && pane->stage == kStageClosed && owner->active == pane &&
      owner->visible() && !owner->minimised()) {
    return;
  }
  auto record = connectRecords_.find(engine);
  if (record != connectRecords_.end() && record->second.identityPrompt) return;
  if (!endNotes_) {
    endNotes_ = std::make_unique<SessionEndNotes>([this](int tone, const std::wstring& text) { frame_.toast(tone, text, false); });
  }
  // The label stays empty unless another session is live, since only then is it unclear which one
  // ended.
  std::wstring label;
  for (const std::unique_ptr<SessionEngine>& other : sessionEngines_) {
    if (other.get() == engine || !engineLive(other.get())) continue;
    label = sessionLabel(record != connectRecords_.end() ? record->second.target : std::string(), pane);
    break;
  }
  endNotes_->add(engine, label, reason, summary);
}

// Counts established sessions only: one that is connecting or reconnecting does not make this
// true.
bool ControllerSessions::controllingNow() const {
  assert_ui_thread();
  return std::any_of(sessionEngines_.begin(), sessionEngines_.end(), [](const std::unique_ptr<SessionEngine>& e) {
    return e && e->state() == SessionEngine::Connected;
  });
}

}  // namespace kelvaron
