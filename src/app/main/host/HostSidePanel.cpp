// The host panel's side in the main window: its callbacks bound to the host
// engines, the main session's facts, state, permissions and transfers fed
// to it, which clicks a controller may make on it, the voice call's answer,
// the point-at overlay, and the panel's text commands.
#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <iterator>

#include "app/host/HostPanel.h"
#include "app/host/PointerOverlay.h"
#include "app/main/host/HostSide.h"
#include "app/pages/RemotePage.h"
#include "app/shell/AppClock.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"
#include "host/accessories/HostAccessories.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

// Ties the host panel and the home page's switches to the main HostEngine and keeps the panel
// showing what that engine reports. setupHostPanel does the wiring; after it, clicks arrive as
// callbacks and engine news as signals, and the handling methods assert the UI thread.
// servingFacts_, servingStart_, resumeCount_ and guestsOnly_ describe the main session:
// onServingFacts starts or continues it, panelEngineState winds it down. Clicks carry a
// fromController flag, which weighs in whether a grant, a revoke or an accepted call goes through.
constexpr uint32_t kPanelRefuseGrant = 2;
constexpr uint32_t kPanelRefuseRevoke = 1;

std::wstring panelName(const std::wstring& name) { return name.empty() ? L"未知设备" : name; }

// The table is indexed by the route's number, so its order must match those values: 0 gives
// "loopback" and 6 gives "relay-udp". Anything outside, such as -1 or 7, gives "?" instead of
// reading past the array.
const char* routeKindWord(int route) {
  static const char* const kNames[] = {"loopback", "lan", "internet", "relay", "relay+udp", "p2p", "relay-udp"};
  return route >= 0 && route < static_cast<int>(std::size(kNames)) ? kNames[route] : "?";
}

// Formats local time with leading zeros, so five past nine becomes "09:05". That is five
// characters and a terminator, which fits the buffer of eight.
std::wstring panelClockNow() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  wchar_t text[8];
  swprintf(text, std::size(text), L"%02u:%02u", static_cast<unsigned>(t.wHour), static_cast<unsigned>(t.wMinute));
  return text;
}

}  // namespace

// Does nothing unless both the panel and the engine exist, so they must be created before this is
// called. The home page is optional and is wired only when present.
void HostSide::setupHostPanel() {
  assert_ui_thread();
  if (!hostPanel_ || !hostEngine_) return;
  HostPanel& panel = *hostPanel_;
  HostEngine& host = *hostEngine_;
  panel.onPermission = [this](unsigned bit, bool grant, bool fromController) {
    onPermissionToggle(bit, grant, fromController, true);
  };
  panel.onVoiceAnswer = [this](bool accept, bool fromController) { answerVoiceCall(accept, fromController); };
  panel.onHangUp = [this] {
    LOG_INFO("host panel: hang up");
    hostEngine_->hang_up_voice();
  };
  // The mute is lifted only while the speaker accessory is marked as requested; otherwise the
  // click is logged and nothing else happens.
  panel.onUnmute = [this] {
    LOG_INFO("host panel: unmute");
    if (hostAccessories_ && hostAccessories_->speaker().requested()) hostAccessories_->setHostMute(false);
  };
  panel.onCloseTerminals = [this] {
    LOG_INFO("host panel: close terminals");
    hostEngine_->request_close_terminals();
  };
  if (remotePage_) {
    // The home page passes only the bit that was clicked, so the direction comes from what the
    // engine holds now. With permissions 5, bit 4 is set and the click revokes it; bit 2 is clear
    // and the click grants it. Zero and negative bits are ignored.
    remotePage_->onTogglePermission = [this](int bit) {
      if (!hostEngine_ || bit <= 0) return;
      const unsigned b = static_cast<unsigned>(bit);
      onPermissionToggle(b, (hostEngine_->permissions() & b) == 0, frame_.inputFromController(), false);
    };
    remotePage_->onHangUpVoice = [this] { hostEngine_->hang_up_voice(); };
  }
  wirePrint();
  wireCamera();
  // Moves each connection into connections_, so it outlives this method; the handlers capture
  // this.
  auto keep = [this](Connection c) { connections_.push_back(std::move(c)); };
  keep(host.serving_facts.connect([this](ServingFacts facts) { onServingFacts(facts); }));
  keep(host.state_changed.connect([this](int state) { panelEngineState(state); }));
  keep(host.pointer_spot.connect([this] { setupHostPointer(); }));
  keep(host.view_only_changed.connect([this](bool on) {
    if (hostPanel_) hostPanel_->setMainViewOnly(on);
    hostStatusText();
  }));
  keep(host.permissions_sent.connect([this](uint32_t bits) {
    if (hostPanel_ && hostPanel_->built()) hostPanel_->setMainPermissions(bits);
  }));
  keep(host.terminals_open.connect([this](int count) {
    if (hostPanel_) hostPanel_->setTerminalCount(count);
  }));
  keep(host.voice_request.connect([this](std::wstring caller) { askVoiceCall(caller); }));
  keep(host.voice_missed.connect([this] {
    if (hostPanel_ && hostPanel_->built()) hostPanel_->cancelVoice();
  }));
  // A repeated report of the same state stops here, so the toast appears only when the call really
  // starts or ends. panelEngineState clears voiceLive_ itself, which makes a later "not live"
  // report silent.
  keep(host.voice_connected.connect([this](bool live) {
    if (voiceLive_ == live) return;
    voiceLive_ = live;
    if (hostPanel_ && hostPanel_->built()) hostPanel_->setVoiceLive(live);
    frame_.toast(theme::Info, live ? L"语音通话已接通" : L"语音通话已结束", false);
    hostStatusText();
  }));
  keep(host.transfer_rows.connect([this](std::vector<TransferRow> rows) { takeTransferRows(rows, 0, L""); }));
  // Each file event is appended as a new entry, unlike transfer rows, which are matched by id and
  // updated in place. Owner 0 is the main session's.
  keep(host.clip_file_event.connect([this](ClipFileEvent event) {
    hostTransfers_.append(event.taken, event.name, event.path, event.bytes, 0, L"");
    if (hostPanel_) hostPanel_->setTransfers(hostTransfers_.entries());
  }));
}

// Merges a batch of rows into the list under one owner and redraws the panel once at the end, and
// only if some row changed. An outgoing row shows its source path, an incoming one its target.
void HostSide::takeTransferRows(const std::vector<TransferRow>& rows, int32_t owner, const std::wstring& label) {
  assert_ui_thread();
  bool changed = false;
  for (const TransferRow& row : rows) {
    // The |= evaluates the call for every row; a short-circuiting || would stop updating after the
    // first change.
    changed |= hostTransfers_.upsert(row.id, row.outgoing, row.by_peer ? 1 : 0, row.name,
                                    row.outgoing ? row.source : row.target, row.total, row.done,
                                    static_cast<int>(row.state), owner, label);
  }
  if (changed && hostPanel_) hostPanel_->setTransfers(hostTransfers_.entries());
}

// Handles three kinds of news. A route-only update replaces just the route, a resume keeps the
// session's clock and transfers, and anything else starts a new session with fresh counters. A
// resume that arrives while servingStart_ is 0 counts as new, since there is no session to
// continue.
void HostSide::onServingFacts(const ServingFacts& facts) {
  assert_ui_thread();
  if (facts.route_only) {
    servingFacts_.route = facts.route;
  } else if (facts.resumed && servingStart_ != 0) {
    ++resumeCount_;
    // The facts are replaced as a whole, so how the controller was first admitted is saved before
    // the assignment and put back after it.
    const std::string admitted = servingFacts_.admitted_as;
    servingFacts_ = facts;
    servingFacts_.admitted_as = admitted;
  } else {
    // A new controller never inherits the last one's camera or its request.
    stopCamera(0, false);
    // Takes the main controller out of the total when its engine is already serving. If
    // servedControllers() returns 3 while the main engine serves, guestsServed is 2 and the note
    // below reports 3 people.
    const int guestsServed = servedControllers() - (hostEngine_ && hostEngine_->state() == kHostServing ? 1 : 0);
    if (guestsServed > 0) {
      // The last session's transfers stay on the panel, marked as finished.
      hostTransfers_.retire(0, -1, panelName(servingFacts_.peer_name));
    } else {
      hostTransfers_.clear();
    }
    servingFacts_ = facts;
    servingStart_ = app_now_ms();
    startClockText_ = panelClockNow();
    resumeCount_ = 0;
    lockAfterSession_ = false;
    guestsOnly_ = false;
    if (!facts.peer_name.empty()) controllerName_ = facts.peer_name;
    if (guestsServed > 0 && hostPanel_ && hostPanel_->built()) {
      hostPanel_->setNote(format_text(L"%1 已连接，共 %2 人",
                                     {panelName(facts.peer_name), std::to_wstring(guestsServed + 1)}));
    }
  }
  // The peer's address is preferred for the status text; the name of the route stands in when
  // there is none.
  routeText_ = !servingFacts_.peer_address.empty() ? servingFacts_.peer_address : routeName(servingFacts_.route);
  hostStatusText();
  if (!hostPanel_ || !hostPanel_->built()) return;
  hostPanel_->setMain(panelName(servingFacts_.peer_name), servingFacts_, startClockText_, servingStart_, resumeCount_);
  // A change of route ends here, so it does not bring the panel forward or reload its lists in the
  // middle of a session.
  if (facts.route_only) return;
  hostPanel_->setMainPermissions(hostEngine_->permissions());
  hostPanel_->setMainViewOnly(watchingOnly_);
  hostPanel_->setTransfers(hostTransfers_.entries());
  hostPanel_->present();
}

// Cleans up after the main session whenever the engine is in any state but serving. It can run
// several times for one ending, so each step tolerates having been done already. The panel is
// dismissed only when no guest is being served.
void HostSide::panelEngineState(int state) {
  assert_ui_thread();
  if (state == kHostServing) return;
  // The camera goes with the session it was allowed for.
  stopCamera(0, false);
  // Whatever the point-at mark said, the arrow goes with the session.
  if (pointerOverlay_) pointerOverlay_->hide();
  // The engine ends printing with its session.
  sessionPrinting_ = false;
  if (voiceLive_) {
    voiceLive_ = false;
    if (hostPanel_ && hostPanel_->built()) hostPanel_->setVoiceLive(false);
  }
  // Transfers of owner 0 that were still active are marked as failed; entries of other owners are
  // left to their own sessions.
  const bool changed = hostTransfers_.fail_active(0);
  if (!hostPanel_) return;
  if (changed) hostPanel_->setTransfers(hostTransfers_.entries());
  const int guestsServed = static_cast<int>(
      std::count_if(guests_.begin(), guests_.end(), [](const std::unique_ptr<Guest>& g) { return g->serving; }));
  if (guestsServed == 0) {
    hostPanel_->dismiss(true);
    return;
  }
  // guestsOnly_ is set just below, so the note about the departure is shown once and not on every
  // later state change. A new session in onServingFacts resets it.
  if (!guestsOnly_ && servingStart_ != 0 && hostPanel_->built()) {
    hostPanel_->setNote(format_text(L"%1 已断开，剩余 %2 人",
                                   {panelName(servingFacts_.peer_name), std::to_wstring(guestsServed)}));
  }
  guestsOnly_ = true;
}

// Applies one permission click to the main engine, or to a guest's when the panel has that guest
// selected. A refused or ineffective click falls through to the end, where the switch is redrawn
// from the permissions still in force.
void HostSide::onPermissionToggle(unsigned bit, bool grant, bool fromController, bool fromPanel) {
  assert_ui_thread();
  HostEngine* target = hostEngine_.get();
  uint32_t guestId = 0;
  if (fromPanel && hostPanel_) {
    // Person id 0 stands for the main session, so only other ids are looked up among the guests.
    if (const HostPanel::Person* person = hostPanel_->selectedPerson(); person && person->id != 0) {
      for (const std::unique_ptr<Guest>& g : guests_) {
        if (g->id == person->id && g->engine) {
          target = g->engine.get();
          guestId = g->id;
        }
      }
    }
  }
  if (!target || target->state() != kHostServing) return;
  const bool guest = target != hostEngine_.get();
  const uint32_t current = target->permissions();
  const int served = servedControllers();
  // Only clicks from a controller are tested. Granting and revoking use different kinds, and the
  // number of served controllers is passed along; the revoke note tells the user that this limit
  // applies with several people connected.
  if (fromController && served_kind_test(grant ? kPanelRefuseGrant : kPanelRefuseRevoke, static_cast<uint64_t>(served), 0)) {
    LOG_WARN("host panel: refused to %s permission %u: the click came from the controller", grant ? "grant" : "revoke",
             bit);
    const wchar_t* note = grant ? L"授予权限需由本机用户操作" : L"多人连接时，收回权限需由本机用户操作";
    if (fromPanel) {
      if (hostPanel_) hostPanel_->setNote(note);
    } else {
      frame_.toast(theme::Warning, note, false);
    }
  } else {
    // With current 5, granting bit 2 gives 7 and revoking bit 4 gives 1.
    const uint32_t wanted = grant ? (current | bit) : (current & ~bit);
    if (guest) {
      LOG_INFO("host panel: permission %u %s (controller #%d)", bit, grant ? "granted" : "revoked",
               static_cast<int>(guestId));
    } else {
      LOG_INFO("host panel: permission %u %s%s", bit, grant ? "granted" : "revoked", fromPanel ? "" : " (home page)");
    }
    // Guests and the main controller have different masks. If the mask lacks the clicked bit, say
    // 8 on top of 5, the result is 5 again, no change is sent and the switch goes back.
    const uint32_t masked = wanted & (guest ? kGuestPermissionMask : kMainPermissionMask);
    if (masked != current) {
      // The engine's thread applies the word and tells the controller; the
      // signal refreshes the panel and the home page.
      target->change_permissions(masked);
      target->permissions_sent.notify(masked);
      return;
    }
  }
  // Nothing changed: the switch goes back to what holds.
  if (guest) {
    syncGuests();
  } else if (hostPanel_ && hostPanel_->built()) {
    hostPanel_->setMainPermissions(current);
  }
}

// A controller may decline a call but not accept one, since accepting would let it open the voice
// link by itself. The refusal returns before the engine is told anything, so the person here can
// still answer.
void HostSide::answerVoiceCall(bool accept, bool fromController) {
  assert_ui_thread();
  if (!hostEngine_) return;
  if (accept && fromController) {
    LOG_WARN("host panel: refused to answer the voice call: the click came from the controller");
    if (hostPanel_) hostPanel_->setNote(L"接听需由本机用户操作");
    return;
  }
  hostEngine_->answer_voice(accept);
  if (accept) return;
  // Only a declined call is taken off the panel here; an accepted one is shown through the
  // engine's voice_connected signal.
  if (hostPanel_ && hostPanel_->built()) hostPanel_->cancelVoice();
}

// The signal carries no data, so the current mark is fetched from the engine here. The overlay is
// created at the first visible mark and afterwards only hidden, not destroyed.
void HostSide::setupHostPointer() {
  assert_ui_thread();
  if (!hostEngine_) return;
  const HostEngine::PointerMark mark = hostEngine_->take_pointer_mark();
  if (!mark.shown) {
    if (pointerOverlay_) pointerOverlay_->hide();
    return;
  }
  if (!pointerOverlay_) pointerOverlay_ = std::make_unique<PointerOverlay>();
  pointerOverlay_->show(mark.x, mark.y, servingFacts_.peer_name);
}

// Returns true when the command was recognised, even if the action it named was not found on the
// panel.
bool HostSide::hostPanelCommand(const std::wstring& command) {
  assert_ui_thread();
  if (!hostPanel_) return false;
  if (command == L"panel-state") {
    std::string kinds;
    for (const ServedPeer& e : hostTransfers_.entries()) {
      if (!kinds.empty()) kinds += ",";
      kinds += std::to_string(e.kind) + ":" + std::to_string(e.status);
    }
    // Whole seconds since the session began: a start at 1000 ms read at 66500 ms gives 65. It is
    // -1 when no session has started.
    const long long elapsed = servingStart_ != 0 ? (app_now_ms() - servingStart_) / 1000 : -1;
    LOG_INFO("host panel: %s route=%s admitted=%s resumes=%d elapsed=%lld kinds=[%s]", hostPanel_->describe().c_str(),
             routeKindWord(servingFacts_.route), servingFacts_.admitted_as.c_str(), resumeCount_, elapsed, kinds.c_str());
    return true;
  }
#if defined(KELVARON_TEST_BUILD)
  // Pressing the panel from a script acts as the person at this computer
  // (or, with "remote:", as the controller): test builds only, since any
  // program of the user could otherwise grant itself permissions through
  // the pipe. The product answers these lines as unknown.
  if (command.rfind(L"panel:", 0) == 0) {
    // The prefixes are 6 and 7 characters long: "panel:remote:x" becomes "remote:x", then "x" with
    // remote set.
    std::wstring action = command.substr(6);
    const bool remote = action.rfind(L"remote:", 0) == 0;
    if (remote) action = action.substr(7);
    const std::string text = wide_to_utf8(action);
    LOG_INFO("host panel: simulating '%s'%s", text.c_str(), remote ? " as the controller's click" : "");
    if (!hostPanel_->runAction(action, remote)) LOG_WARN("host panel: '%s' is not on the panel", text.c_str());
    return true;
  }
#endif
  return false;
}

}  // namespace kelvaron
