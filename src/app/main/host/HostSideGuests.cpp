// Further controllers served in guest sessions beside the first one, and the
// host panel's list of the people at this computer. Each guest has an engine
// of its own; its access requests join the window's queue like the first
// controller's.
#include <algorithm>
#include <iterator>

#include "app/host/ChatWindow.h"
#include "app/host/HostPanel.h"
#include "app/host/HostPanelWidgets.h"
#include "app/kit/Dialog.h"
#include "app/main/host/HostSide.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/RemotePage.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/Prefs.h"
#include "app/shell/TextFormat.h"
#include "app/main/host/HostStatus.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/clip/ClipTypes.h"
#include "core/signal/UiThread.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/Settings.h"
#include "core/transfer/TransferTypes.h"
#include "engine/host/GuestTicket.h"
#include "engine/host/HostEngine.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

// Gives each further controller a Guest record with its own engine, and keeps the panel, the
// engines and the status line in step with all of them. A ticket from the first engine becomes a
// Guest in onGuestTicket; its signals update that record by id, and syncGuests then pushes the
// combined picture outwards. Panel clicks come back through guestPanelAction, which weighs who
// clicked against how many controllers would be affected. A finished guest is removed by a posted
// guestGone, never from inside its own signal. All of it runs on the UI thread.
constexpr int32_t kMostGuestSessions = 16;
constexpr int64_t kGuestRefusalMs = 60000;

// Shortens a fingerprint for the log to its first 16 characters, in capitals and groups of four:
// "ab12cd34ef567890ff" becomes "AB12 CD34 EF56 7890". A shorter one is used whole. The cast to
// unsigned char matters because toupper is undefined for negative values.
std::string guestFingerprintText(const std::string& fp) {
  std::string out;
  for (size_t i = 0; i < fp.size() && i < 16; ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += static_cast<char>(toupper(static_cast<unsigned char>(fp[i])));
  }
  return out;
}

std::wstring nameOrUnknown(const std::wstring& name) { return name.empty() ? utf8_to_wide("未知设备") : name; }

// The note of a refused whole-program action, by kind.
const char* refusalText(int kind) {
  switch (kind) {
    case 0: return "关闭远程控制将断开所有人";
    case 1: return "退出澄隼将断开所有人";
    case 2: return "更新将重启澄隼并断开所有人";
    default: return "安装将重启澄隼并断开所有人";
  }
}

// Who is served and who waits for the local decision: an engine waits when
// it asks and the request queue holds its question.
struct ControllerCount {
  int served = 0;
  int waiting = 0;
};

// The first controller is judged by its engine's state, guests by the serving flag that
// onGuestState maintains. No engine counts twice, and one that asks without a queued question
// counts in neither number.
ControllerCount countControllers(const HostSide& w) {
  auto queued = [&w](const HostEngine* engine) {
    return std::any_of(w.pendingAuths().begin(), w.pendingAuths().end(),
                       [engine](const HostSide::PendingAuth& p) { return p.engine == engine; });
  };
  ControllerCount n;
  if (w.engine()) {
    const int state = w.engine()->state();
    n.served += state == kHostServing ? 1 : 0;
    n.waiting += state == kHostAsking && queued(w.engine()) ? 1 : 0;
  }
  for (const std::unique_ptr<HostSide::Guest>& g : w.guestSessions()) {
    if (g->serving) {
      ++n.served;
    } else if (g->engine->state() == kHostAsking && queued(g->engine.get())) {
      ++n.waiting;
    }
  }
  return n;
}

}  // namespace

// Accepts 1 to 15 and turns everything else into 16, so a bad setting falls back to the ceiling
// and never to zero guests. "5", "+5" and "5x" give 5; null, "", "0", "-3" and "40" give 16.
int32_t max_guests_from(const char* text) {
  // Leading digits with an optional sign, saturated well before overflow.
  int64_t value = 0;
  bool negative = false;
  size_t i = 0;
  if (text && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    ++i;
  }
  for (; text && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Capping after each digit keeps the product at 10,000,009 or less, however many digits
    // follow.
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), 1'000'000);
  }
  if (negative) value = -value;
  return value >= 1 && value < kMostGuestSessions ? static_cast<int32_t>(value) : kMostGuestSessions;
}

// The environment is read once, on the first call; later changes have no effect until the program
// restarts.
int32_t max_guests() {
  static const int32_t limit = max_guests_from(get_env("KELVARON_MAX_GUESTS").c_str());
  return limit;
}

// Expects hostEngine_ to exist. The panel is created first because setupGuests and setupHostChat
// hang their callbacks on it.
void HostSide::setupHostSide() {
  assert_ui_thread();
  hostPanel_ = std::make_unique<HostPanel>();
  if (!hostPanel_->create()) LOG_ERROR("host panel: could not create the window");
  // Restored before onCollapsed is attached, so loading the preference cannot write it back.
  hostPanel_->setCollapsed(pref_get_bool("host/panel_collapsed", false));
  hostPanel_->onCollapsed = [](bool collapsed) { pref_set_bool("host/panel_collapsed", collapsed); };
  // The access dialog stands beside the panel and follows it.
  hostPanel_->onMoved = [this] {
    if (authDialog_) authDialog_->reposition();
  };
  HostEngine& host = *hostEngine_;
  auto keep = [this](Connection c) { connections_.push_back(std::move(c)); };
  keep(host.auth_requested.connect([this](AuthRequest request) { onAuthRequest(hostEngine_.get(), request); }));
  keep(host.request_over.connect([this] {
    showNextAuth(hostEngine_.get());
    syncGuests();
  }));
  keep(host.state_changed.connect([this](int state) {
    // An unlock of the security settings lasts only while the first controller is being served;
    // any other state locks them again.
    if (state != kHostServing) securityUnlocked_ = false;
    if (state == kHostOff) endGuests();
    // Cleared before syncGuests so that it does not call onHostState again for this same change.
    // If guests are still served without a first controller, syncGuests sets the flag anew and
    // rewrites the status line.
    guestsWithoutPrimary_ = false;
    syncGuests();
    syncControlledState();
  }));
  if (settingsPage_) settingsPage_->onUnlockRequested = [this] { unlockSecurity(); };
  if (historyPage_) historyPage_->onUnlock = [this] { unlockSecurity(); };
  setupGuests();
  setupHostChat();
  setupReverse();
}

// Guests end first, while the dialogs and the panel that their cleanup may touch still exist.
void HostSide::endHostSide() {
  assert_ui_thread();
  endGuests();
  // The member is emptied before close runs, so a callback that tests authDialog_ during closing
  // finds nothing to use.
  if (authDialog_) std::exchange(authDialog_, nullptr)->close();
  if (presenceDialog_) std::exchange(presenceDialog_, nullptr)->close();
  authQueue_.clear();
  // The chat window is owned by the panel's window: it goes first.
  hostChat_.reset();
  hostPanel_.reset();
}

void HostSide::setupGuests() {
  assert_ui_thread();
  multiSession_ = load_settings().multi_session != 0;
  auto keep = [this](Connection c) { connections_.push_back(std::move(c)); };
  keep(hostEngine_->guest_state.connect([this](std::shared_ptr<GuestTicket> ticket) { onGuestTicket(ticket); }));
  hostPanel_->onPersonAction = [this](int id, bool fromController) { guestPanelAction(id, fromController, false); };
  // An id of -1 stands for everyone, 0 for the first controller, and a positive id for that guest.
  hostPanel_->onDisconnect = [this](bool fromController) { guestPanelAction(-1, fromController, false); };
  syncGuests();
}

HostSide::Guest* HostSide::findGuest(uint32_t id) {
  assert_ui_thread();
  for (const std::unique_ptr<Guest>& g : guests_) {
    if (g->id == id) return g.get();
  }
  return nullptr;
}

// Takes a ticket only while several sessions are allowed, this computer is listening and there is
// room. The limit counts every entry in guests_, including guests that still wait for an answer. A
// refusal still calls syncGuests, so the first engine is told the current number of free slots.
void HostSide::onGuestTicket(std::shared_ptr<GuestTicket> ticket) {
  assert_ui_thread();
  if (!ticket || !multiSession_ || !listening_ || guests_.size() >= static_cast<size_t>(max_guests())) {
    LOG_INFO("guests: not taking another controller (multi=%d, %zu connected)", multiSession_ ? 1 : 0, guests_.size());
    syncGuests();
    return;
  }
  auto guest = std::make_unique<Guest>();
  // Ids have to stay above 0, which guestPanelAction and the panel rows reserve for the first
  // controller.
  guest->id = ++nextGuestId_;
  guest->fingerprint = ticket->fingerprint;
  guest->facts.route = 1;
  guest->engine = make_host_engine();
  guest->engine->set_system_host(serviceMode());
  const uint32_t id = guest->id;
  HostEngine* engine = guest->engine.get();
  // Each slot looks its guest up when it runs: one that is gone is left alone.
  auto with = [this, id](auto action) {
    return [this, id, action](auto&&... args) {
      if (Guest* g = findGuest(id)) action(*g, args...);
    };
  };
  std::vector<Connection>& c = guest->connections;
  c.push_back(engine->state_changed.connect([this, id](int state) { onGuestState(id, state); }));
  c.push_back(engine->controller_authorized.connect(with([this](Guest& g, const std::wstring& name, const std::wstring&) {
    if (!name.empty()) g.name = name;
    syncGuests();
  })));
  c.push_back(engine->serving_facts.connect([this, id](ServingFacts facts) { onGuestFacts(id, std::move(facts)); }));
  c.push_back(engine->view_only_changed.connect(with([this](Guest& g, bool on) {
    g.viewOnly = on;
    syncGuests();
  })));
  // No lookup is needed, because syncGuests reads the permissions straight from each engine.
  c.push_back(engine->permissions_sent.connect([this](uint32_t) { syncGuests(); }));
  c.push_back(engine->auto_recording.connect(with([this](Guest& g, bool on, const std::wstring&) {
    g.recording = on;
    syncGuests();
  })));
  c.push_back(engine->controller_recording.connect(with([this](Guest& g, bool on) {
    g.peerRecording = on;
    syncGuests();
  })));
  c.push_back(engine->status_text.connect([this](std::wstring text) { frame_.toast(theme::Info, text, false); }));
  c.push_back(engine->session_summary.connect([this](std::wstring name, uint32_t ms, uint64_t bytes) {
    frame_.toast(theme::Info,
          format_text(utf8_to_wide("与 %1 的会话已结束 · %2 · %3"),
                      {nameOrUnknown(name), format_duration(ms), format_bytes(bytes)}),
          false);
  }));
  c.push_back(engine->auth_requested.connect(with([this](Guest& g, const AuthRequest& request) {
    // The name in the request is only a stand-by until controller_authorized or the serving facts
    // bring one.
    if (g.name.empty()) g.name = request.name;
    onAuthRequest(g.engine.get(), request);
  })));
  c.push_back(engine->request_over.connect([this, id] {
    if (Guest* g = findGuest(id)) showNextAuth(g->engine.get());
    syncGuests();
  }));
  c.push_back(engine->transfer_status.connect([this](std::wstring text, int kind) {
    if (kind == 3) frame_.toast(theme::Warning, text, false);
  }));
  c.push_back(engine->transfer_rows.connect([this, id](std::vector<TransferRow> rows) { onGuestTransfers(id, rows); }));
  c.push_back(engine->clip_file_event.connect([this, id](ClipFileEvent event) { onGuestClipFile(id, event); }));
  c.push_back(engine->session_ended.connect([this, engine](bool closed) { onServingEnded(closed, engine); }));
  c.push_back(engine->guest_finished.connect([this, id] {
    // The engine is never destroyed inside its own signal.
    post_to_ui([this, live = alive_, id] {
      if (*live) guestGone(id);
    });
  }));
  if (!engine->start_guest(ticket)) {
    LOG_WARN("guests: could not start a session for the new controller");
    // The slots are disconnected before the engine is destroyed, so its teardown cannot call back
    // into the window.
    guest->connections.clear();
    guest.reset();
    syncGuests();
    return;
  }
  // Added only once the session has started, so a failed start never takes up a slot or appears on
  // the panel.
  guests_.push_back(std::move(guest));
  LOG_INFO("guests: controller #%u (fp=%s) gets its own session, %zu now", id,
           guestFingerprintText(ticket->fingerprint).c_str(), guests_.size());
  syncGuests();
}

void HostSide::onGuestState(uint32_t id, int state) {
  assert_ui_thread();
  Guest* g = findGuest(id);
  if (!g) return;
  // Compares the old flag with the new state, so it must come before serving is overwritten. Only
  // a guest that was really served counts as ended; one turned away while waiting leaves no note.
  const bool ended = g->serving && state != kHostServing;
  if (ended) breakGuestTransfers(id);
  g->serving = state == kHostServing;
  if (!g->serving) g->peerRecording = false;
  // Copied before the two syncs, so the note below no longer depends on the guest record.
  const std::wstring name = nameOrUnknown(g->name);
  syncGuests();
  syncControlledState();
  if (!ended || !hostPanel_) return;
  const int left = servedControllers();
  if (left > 0) hostPanel_->setNote(format_text(utf8_to_wide("%1 已断开，剩余 %2 人"), {name, std::to_wstring(left)}));
}

// Route-only facts replace just the route. Full facts replace everything, except that an empty
// peer name keeps the old one and a resumed session keeps the label it was first admitted under.
// Such a resume also skips the connected note, since nobody new has arrived.
void HostSide::onGuestFacts(uint32_t id, ServingFacts facts) {
  assert_ui_thread();
  Guest* g = findGuest(id);
  if (!g) return;
  bool note = false;
  if (facts.route_only) {
    g->facts.route = facts.route;
  } else {
    const bool keepLabel = facts.resumed && !g->facts.admitted_as.empty();
    if (facts.peer_name.empty()) facts.peer_name = g->facts.peer_name;
    if (keepLabel) facts.admitted_as = g->facts.admitted_as;
    g->facts = std::move(facts);
    if (!g->facts.peer_name.empty()) g->name = g->facts.peer_name;
    note = !keepLabel;
  }
  const std::wstring name = nameOrUnknown(g->name);
  const bool self = g->serving;
  syncGuests();
  if (!note || !hostPanel_) return;
  // This guest counts even when its state has not reached the window yet.
  const int here = servedControllers() + (self ? 0 : 1);
  if (here > 1) hostPanel_->setNote(format_text(utf8_to_wide("%1 已连接，共 %2 人"), {name, std::to_wstring(here)}));
}

void HostSide::onGuestTransfers(uint32_t id, const std::vector<TransferRow>& rows) {
  assert_ui_thread();
  // The rows carry the guest's id, which lets breakGuestTransfers later fail this guest's
  // transfers and no others.
  if (const Guest* g = findGuest(id)) takeTransferRows(rows, static_cast<int32_t>(id), nameOrUnknown(g->name));
}

void HostSide::onGuestClipFile(uint32_t id, const ClipFileEvent& event) {
  assert_ui_thread();
  const Guest* g = findGuest(id);
  if (!g) return;
  hostTransfers_.append(event.taken, event.name, event.path, event.bytes, static_cast<int32_t>(id),
                       nameOrUnknown(g->name));
  if (hostPanel_) hostPanel_->setTransfers(hostTransfers_.entries());
}

void HostSide::breakGuestTransfers(uint32_t id) {
  assert_ui_thread();
  // fail_active decides whether the panel is redrawn, so ending a guest without running transfers
  // leaves the list alone.
  if (hostTransfers_.fail_active(static_cast<int32_t>(id)) && hostPanel_) hostPanel_->setTransfers(hostTransfers_.entries());
}

// Does nothing for an id that has already been removed, for example when endGuests ran before the
// posted call.
void HostSide::guestGone(uint32_t id) {
  assert_ui_thread();
  const auto it = std::find_if(guests_.begin(), guests_.end(),
                               [id](const std::unique_ptr<Guest>& g) { return g->id == id; });
  if (it == guests_.end()) return;
  // Taken out of the list first, so the calls below that look at guests_ no longer see this guest.
  std::unique_ptr<Guest> guest = std::move(*it);
  guests_.erase(it);
  guest->connections.clear();
  // Queued requests are matched by engine pointer, so this runs while the engine still exists.
  showNextAuth(guest->engine.get());
  breakGuestTransfers(id);
  guest->engine->stop();
  guest.reset();
  LOG_INFO("guests: controller #%u is gone, %zu left", id, guests_.size());
  syncGuests();
  syncControlledState();
}

void HostSide::endGuests() {
  assert_ui_thread();
  if (guests_.empty()) return;
  LOG_INFO("guests: ending %zu session(s)", guests_.size());
  // Moved into a local list, so code that runs during the stops finds guests_ already empty.
  // Disconnecting each guest before its stop keeps the state handlers from running for sessions
  // that are being dropped.
  std::vector<std::unique_ptr<Guest>> ending = std::move(guests_);
  guests_.clear();
  for (std::unique_ptr<Guest>& g : ending) {
    g->connections.clear();
    showNextAuth(g->engine.get());
    g->engine->stop();
  }
  ending.clear();
}

int HostSide::controllersHere() const {
  assert_ui_thread();
  const ControllerCount n = countControllers(*this);
  return n.served + n.waiting;
}

// Returns true when the action must not go ahead. A controller that is alone may still close the
// program, as it cuts off only itself; with one served and one waiting the count is 2, and its
// click is refused.
bool HostSide::refuseFromController(bool fromController, const char* what, int kind) {
  assert_ui_thread();
  if (!fromController) return false;
  const ControllerCount n = countControllers(*this);
  if (n.served + n.waiting <= 1) return false;
  LOG_WARN("%s refused: the click came from the controller", what);
  if (hostPanel_) hostPanel_->setNote(utf8_to_wide(refusalText(kind)) + utf8_to_wide("，需由本机用户操作"));
  return true;
}

void HostSide::disconnectGuest(Guest& guest) {
  assert_ui_thread();
  LOG_INFO("guests: disconnecting controller #%u", guest.id);
  // The same controller is turned away as a guest for a while; never blocked.
  if (!guest.fingerprint.empty() && hostEngine_) hostEngine_->note_disconnected(guest.fingerprint);
  guest.engine->request_kick(false);
}

// Returns false only when a controller's click was refused; a target that is already gone counts
// as done and gives true. The block flag has an effect only for the first controller.
bool HostSide::guestPanelAction(int id, bool fromController, bool block) {
  assert_ui_thread();
  if (!hostEngine_) return true;
  HostEngine* target = hostEngine_.get();
  Guest* guest = nullptr;
  if (id > 0) {
    guest = findGuest(static_cast<uint32_t>(id));
    if (!guest) return true;
    target = guest->engine.get();
  }
  const PendingAuth* waiting = nullptr;
  // Disconnecting everyone never looks for a waiting request, so waiting stays null for a negative
  // id.
  if (id >= 0 && target->state() == kHostAsking) {
    for (const PendingAuth& p : authQueue_) {
      if (p.engine == target) waiting = &p;
    }
  }
  const bool primaryServing = hostEngine_->state() == kHostServing;
  if (id == 0 && !waiting && !primaryServing) return true;
  if (fromController) {
    const ControllerCount n = countControllers(*this);
    // Turning away a waiting controller counts the waiting ones too, while disconnecting counts
    // only those served. With one served and one waiting, the served controller cannot reject the
    // newcomer (2 > 1) but can still disconnect itself (1 > 1 is false).
    const bool refuse = waiting ? n.served + n.waiting > 1 : n.served > 1;
    if (refuse) {
      const std::wstring name = nameOrUnknown(guest ? guest->name : waiting ? waiting->request.name : controllerName_);
      if (id < 0) {
        LOG_WARN("host panel: refused to disconnect everyone: the click came from the controller");
        if (hostPanel_) hostPanel_->setNote(utf8_to_wide("全部断开需由本机用户操作"));
      } else if (waiting) {
        LOG_WARN("host panel: refused to turn away controller #%d: the click came from the controller", id);
        if (hostPanel_) hostPanel_->setNote(format_text(utf8_to_wide("拒绝 %1 需由本机用户操作"), {name}));
      } else {
        LOG_WARN("host panel: refused to disconnect controller #%d: the click came from the controller", id);
        if (hostPanel_) hostPanel_->setNote(format_text(utf8_to_wide("断开 %1 需由本机用户操作"), {name}));
      }
      return false;
    }
  }
  if (id < 0) {
    // Guests that are still waiting are left to their own request. A guest that finishes during
    // this loop is removed by a posted call, so guests_ does not change under the iteration.
    for (const std::unique_ptr<Guest>& g : guests_) {
      if (g->serving) disconnectGuest(*g);
    }
    if (primaryServing) {
      hostEngine_->request_kick(false);
    }
    return true;
  }
  if (waiting) {
    LOG_INFO("guests: turning away controller #%d, it was waiting to be let in", id);
    // Copied first, because waiting points into authQueue_ and answering can change that queue.
    const std::wstring key = waiting->request.fingerprint;
    target->answer_auth(false, key, 0);
    showNextAuth(target);
    return true;
  }
  if (id == 0) {
    LOG_INFO("guests: disconnecting the first controller%s", block ? " and blocking it" : "");
    // Reached only while the first controller is served; the early return above has dealt with the
    // other cases.
    hostEngine_->request_kick(block);
    return true;
  }
  if (guest->serving) disconnectGuest(*guest);
  return true;
}

// Recomputes everything that depends on the set of guests, so callers change a Guest record first
// and call this afterwards. It may run at any time and repeatedly, as it rebuilds its lists from
// scratch and keeps only guestsWithoutPrimary_ between calls.
void HostSide::syncGuests() {
  assert_ui_thread();
  if (!hostEngine_) return;
  const bool mainServing = hostEngine_->state() == kHostServing;
  std::vector<std::string> fingerprints;
  std::vector<HostPanel::Person> people;
  int servedGuests = 0;
  bool guestRecording = false;
  bool guestPeerRecording = false;
  for (const std::unique_ptr<Guest>& g : guests_) {
    // Taken before the skip below, so the first engine also learns of guests that are not shown on
    // the panel.
    fingerprints.push_back(g->fingerprint);
    const bool waiting =
        !g->serving && g->engine->state() == kHostAsking &&
        std::any_of(authQueue_.begin(), authQueue_.end(), [&g](const PendingAuth& p) { return p.engine == g->engine.get(); });
    if (!g->serving && !waiting) continue;
    HostPanel::Person p;
    p.id = g->id;
    p.name = g->name;
    p.admitted = g->serving;
    p.viewOnly = g->viewOnly;
    p.facts = g->facts;
    p.permissions = static_cast<int32_t>(g->engine->permissions());
    people.push_back(std::move(p));
    servedGuests += g->serving ? 1 : 0;
    guestRecording = guestRecording || (g->serving && g->recording);
    guestPeerRecording = guestPeerRecording || (g->serving && g->peerRecording);
  }
  const int32_t free = max_guests() - static_cast<int32_t>(guests_.size());
  hostEngine_->set_guest_fingerprints(fingerprints);
  // -1 says that several sessions are switched off, while 0 says they are allowed but full. With a
  // limit of 16 and 3 guests, 13 are free.
  hostEngine_->set_guest_slots(multiSession_ ? std::max(0, free) : -1);
  hostEngine_->set_other_sessions(servedGuests);
  for (const std::unique_ptr<Guest>& g : guests_) {
    // Each engine is told how many sessions are served besides its own. With the first controller
    // and two guests served, a served guest gets 2 + 1 - 1 = 2, and a guest still waiting gets 3.
    g->engine->set_other_sessions(servedGuests + (mainServing ? 1 : 0) - (g->serving ? 1 : 0));
  }
  if (hostPanel_) {
    std::wstring waitingName;
    if (!mainServing && hostEngine_->state() == kHostAsking) {
      for (const PendingAuth& p : authQueue_) {
        if (p.engine == hostEngine_.get()) waitingName = nameOrUnknown(p.request.name);
      }
    }
    hostPanel_->update(people, mainServing, waitingName);
    // The flags of the first controller are passed back unchanged, and the call is skipped when
    // neither guest flag differs.
    if (hostPanel_->built() && (hostPanel_->hostRecordsGuest != guestRecording ||
                               hostPanel_->controllerRecordsGuest != guestPeerRecording)) {
      hostPanel_->setRecordingFlags(hostPanel_->hostRecordsMain, hostPanel_->controllerRecordsMain, guestRecording,
                                   guestPeerRecording);
    }
    // While the first controller is served, this method leaves the panel's visibility alone.
    // Otherwise one served guest is enough to show the panel, and it is dismissed when none is
    // left.
    if (!mainServing) {
      if (servedGuests >= 1) {
        hostPanel_->present();
      } else if (hostPanel_->hwnd && IsWindowVisible(hostPanel_->hwnd)) {
        hostPanel_->dismiss(true);
      }
    }
  }
  // The status line follows the guests while the first controller is not served.
  if (!mainServing && servedGuests >= 1) {
    guestsWithoutPrimary_ = true;
    if (remotePage_) {
      const HostStatusLine line = hostStatus(kHostServing, static_cast<uint8_t>(*relayHolder_), listening_);
      remotePage_->setHostState(line.tone, line.text);
    }
  } else if (guestsWithoutPrimary_) {
    // Cleared before onHostState, so a sync started from there does not come back into this
    // branch. The call happens once, to put the first engine's own status back after the last
    // guest has left.
    guestsWithoutPrimary_ = false;
    if (!mainServing) onHostState(hostEngine_->state());
  }
  frame_.markUpdateBusy();
  frame_.syncWallpaper();
}

// Returns true when the command was recognised, even if a kick found no matching row. Outside test
// builds only "guests" is handled.
bool HostSide::guestsCommand(const std::wstring& command) {
  assert_ui_thread();
  if (command == L"guests") {
    int serving = 0;
    std::string names;
    for (const std::unique_ptr<Guest>& g : guests_) {
      serving += g->serving ? 1 : 0;
      if (!names.empty()) names += ",";
      names += wide_to_utf8(g->name) + (g->serving ? "" : "(pending)");
    }
    const bool primary = hostEngine_ && hostEngine_->state() == kHostServing;
    LOG_INFO("guests: multi=%d primary=%d total=%zu serving=%d busy=%d names=[%s] panel=[%s]", multiSession_ ? 1 : 0,
             primary ? 1 : 0, guests_.size(), serving, primary || serving > 0 ? 1 : 0, names.c_str(),
             hostPanel_ ? hostPanel_->describe().c_str() : "");
    return true;
  }
#if defined(KELVARON_TEST_BUILD)
  static const wchar_t kKick[] = L"guest-kick:";
  if (command.rfind(kKick, 0) != 0) return false;
  size_t row = 0;
  for (size_t i = std::size(kKick) - 1; i < command.size() && command[i] >= L'0' && command[i] <= L'9'; ++i) {
    // The row counts from 0 over admitted guests only: "guest-kick:1" means the second one, and no
    // digits means the first. The cap stops a long number from overflowing.
    row = std::min<size_t>(row * 10 + static_cast<size_t>(command[i] - L'0'), 1u << 20);
  }
  if (hostPanel_ && hostPanel_->hwnd && IsWindowVisible(hostPanel_->hwnd) && hostPanel_->onPersonAction &&
      hostPanel_->peopleContent) {
    size_t seen = 0;
    for (const auto& child : hostPanel_->peopleContent->children) {
      const auto* r = static_cast<const PersonRow*>(child.get());
      // The first controller's row is never a guest's.
      if (!r->admitted || r->id == 0) continue;
      if (seen++ != row) continue;
      // Goes through the panel's own callback with fromController false, so the script takes the
      // same path as a click by the person here.
      auto kick = hostPanel_->onPersonAction;
      kick(r->id, false);
      return true;
    }
  }
  LOG_WARN("guests: no row %zu on the panel", row);
  return true;
#else
  return false;
#endif
}

}  // namespace kelvaron
