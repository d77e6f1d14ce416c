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
#include "engine/host/HostEngine.h"
#include "host/accessories/HostAccessories.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

constexpr uint32_t kPanelRefuseGrant = 2;
constexpr uint32_t kPanelRefuseRevoke = 1;

std::wstring panelName(const std::wstring& name) { return name.empty() ? L"未知设备" : name; }

const char* routeKindWord(int route) {
  static const char* const kNames[] = {"loopback", "lan", "internet", "relay", "relay+udp", "p2p", "relay-udp"};
  return route >= 0 && route < static_cast<int>(std::size(kNames)) ? kNames[route] : "?";
}

std::wstring panelClockNow() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  wchar_t text[8];
  swprintf(text, std::size(text), L"%02u:%02u", static_cast<unsigned>(t.wHour), static_cast<unsigned>(t.wMinute));
  return text;
}

}  // namespace

void HostSide::setupHostPanel() {
  if (!hostPanel || !hostEngine) return;
  HostPanel& panel = *hostPanel;
  HostEngine& host = *hostEngine;
  panel.onPermission = [this](unsigned bit, bool grant, bool fromController) {
    onPermissionToggle(bit, grant, fromController, true);
  };
  panel.onVoiceAnswer = [this](bool accept, bool fromController) { answerVoiceCall(accept, fromController); };
  panel.onHangUp = [this] {
    LOG_INFO("host panel: hang up");
    hostEngine->hang_up_voice();
  };
  panel.onUnmute = [this] {
    LOG_INFO("host panel: unmute");
    if (hostAccessories && hostAccessories->speaker().requested()) hostAccessories->setHostMute(false);
  };
  panel.onCloseTerminals = [this] {
    LOG_INFO("host panel: close terminals");
    hostEngine->request_close_terminals();
  };
  if (remotePage) {
    remotePage->onTogglePermission = [this](int bit) {
      if (!hostEngine || bit <= 0) return;
      const unsigned b = static_cast<unsigned>(bit);
      onPermissionToggle(b, (hostEngine->permissions() & b) == 0, frame_.inputFromController(), false);
    };
    remotePage->onHangUpVoice = [this] { hostEngine->hang_up_voice(); };
  }
  wirePrint();
  wireCamera();
  auto keep = [this](Connection c) { connections.push_back(std::move(c)); };
  keep(host.serving_facts.connect([this](ServingFacts facts) { onServingFacts(facts); }));
  keep(host.state_changed.connect([this](int state) { panelEngineState(state); }));
  keep(host.pointer_spot.connect([this] { setupHostPointer(); }));
  keep(host.view_only_changed.connect([this](bool on) {
    if (hostPanel) hostPanel->setMainViewOnly(on);
    hostStatusText();
  }));
  keep(host.permissions_sent.connect([this](uint32_t bits) {
    if (hostPanel && hostPanel->built()) hostPanel->setMainPermissions(bits);
  }));
  keep(host.terminals_open.connect([this](int count) {
    if (hostPanel) hostPanel->setTerminalCount(count);
  }));
  keep(host.voice_request.connect([this](std::wstring caller) { askVoiceCall(caller); }));
  keep(host.voice_missed.connect([this] {
    if (hostPanel && hostPanel->built()) hostPanel->cancelVoice();
  }));
  keep(host.voice_connected.connect([this](bool live) {
    if (voiceLive == live) return;
    voiceLive = live;
    if (hostPanel && hostPanel->built()) hostPanel->setVoiceLive(live);
    frame_.toast(theme::Info, live ? L"语音通话已接通" : L"语音通话已结束", false);
    hostStatusText();
  }));
  keep(host.transfer_rows.connect([this](std::vector<TransferRow> rows) { takeTransferRows(rows, 0, L""); }));
  keep(host.clip_file_event.connect([this](ClipFileEvent event) {
    hostTransfers.append(event.taken, event.name, event.path, event.bytes, 0, L"");
    if (hostPanel) hostPanel->setTransfers(hostTransfers.entries());
  }));
}

void HostSide::takeTransferRows(const std::vector<TransferRow>& rows, int32_t owner, const std::wstring& label) {
  bool changed = false;
  for (const TransferRow& row : rows) {
    changed |= hostTransfers.upsert(row.id, row.outgoing, row.by_peer ? 1 : 0, row.name,
                                    row.outgoing ? row.source : row.target, row.total, row.done,
                                    static_cast<int>(row.state), owner, label);
  }
  if (changed && hostPanel) hostPanel->setTransfers(hostTransfers.entries());
}

void HostSide::onServingFacts(const ServingFacts& facts) {
  if (facts.route_only) {
    servingFacts.route = facts.route;
  } else if (facts.resumed && servingStart != 0) {
    ++resumeCount;
    const std::string admitted = servingFacts.admitted_as;
    servingFacts = facts;
    servingFacts.admitted_as = admitted;
  } else {
    // A new controller never inherits the last one's camera or its request.
    stopCamera(0, false);
    const int guestsServed = servedControllers() - (hostEngine && hostEngine->state() == kHostServing ? 1 : 0);
    if (guestsServed > 0) {
      // The last session's transfers stay on the panel, marked as finished.
      hostTransfers.retire(0, -1, panelName(servingFacts.peer_name));
    } else {
      hostTransfers.clear();
    }
    servingFacts = facts;
    servingStart = app_now_ms();
    startClockText = panelClockNow();
    resumeCount = 0;
    lockAfterSession = false;
    guestsOnly = false;
    if (!facts.peer_name.empty()) controllerName = facts.peer_name;
    if (guestsServed > 0 && hostPanel && hostPanel->built()) {
      hostPanel->setNote(format_text(L"%1 已连接，共 %2 人",
                                     {panelName(facts.peer_name), std::to_wstring(guestsServed + 1)}));
    }
  }
  routeText = !servingFacts.peer_address.empty() ? servingFacts.peer_address : routeName(servingFacts.route);
  hostStatusText();
  if (!hostPanel || !hostPanel->built()) return;
  hostPanel->setMain(panelName(servingFacts.peer_name), servingFacts, startClockText, servingStart, resumeCount);
  if (facts.route_only) return;
  hostPanel->setMainPermissions(hostEngine->permissions());
  hostPanel->setMainViewOnly(watchingOnly);
  hostPanel->setTransfers(hostTransfers.entries());
  hostPanel->present();
}

void HostSide::panelEngineState(int state) {
  if (state == kHostServing) return;
  // The camera goes with the session it was allowed for.
  stopCamera(0, false);
  // Whatever the point-at mark said, the arrow goes with the session.
  if (pointerOverlay) pointerOverlay->hide();
  // The engine ends printing with its session.
  sessionPrinting = false;
  if (voiceLive) {
    voiceLive = false;
    if (hostPanel && hostPanel->built()) hostPanel->setVoiceLive(false);
  }
  const bool changed = hostTransfers.fail_active(0);
  if (!hostPanel) return;
  if (changed) hostPanel->setTransfers(hostTransfers.entries());
  const int guestsServed = static_cast<int>(
      std::count_if(guests.begin(), guests.end(), [](const std::unique_ptr<Guest>& g) { return g->serving; }));
  if (guestsServed == 0) {
    hostPanel->dismiss(true);
    return;
  }
  if (!guestsOnly && servingStart != 0 && hostPanel->built()) {
    hostPanel->setNote(format_text(L"%1 已断开，剩余 %2 人",
                                   {panelName(servingFacts.peer_name), std::to_wstring(guestsServed)}));
  }
  guestsOnly = true;
}

void HostSide::onPermissionToggle(unsigned bit, bool grant, bool fromController, bool fromPanel) {
  HostEngine* target = hostEngine.get();
  uint32_t guestId = 0;
  if (fromPanel && hostPanel) {
    if (const HostPanel::Person* person = hostPanel->selectedPerson(); person && person->id != 0) {
      for (const std::unique_ptr<Guest>& g : guests) {
        if (g->id == person->id && g->engine) {
          target = g->engine.get();
          guestId = g->id;
        }
      }
    }
  }
  if (!target || target->state() != kHostServing) return;
  const bool guest = target != hostEngine.get();
  const uint32_t current = target->permissions();
  const int served = servedControllers();
  if (fromController && served_kind_test(grant ? kPanelRefuseGrant : kPanelRefuseRevoke, static_cast<uint64_t>(served), 0)) {
    LOG_WARN("host panel: refused to %s permission %u: the click came from the controller", grant ? "grant" : "revoke",
             bit);
    const wchar_t* note = grant ? L"授予权限需由本机用户操作" : L"多人连接时，收回权限需由本机用户操作";
    if (fromPanel) {
      if (hostPanel) hostPanel->setNote(note);
    } else {
      frame_.toast(theme::Warning, note, false);
    }
  } else {
    const uint32_t wanted = grant ? (current | bit) : (current & ~bit);
    if (guest) {
      LOG_INFO("host panel: permission %u %s (controller #%d)", bit, grant ? "granted" : "revoked",
               static_cast<int>(guestId));
    } else {
      LOG_INFO("host panel: permission %u %s%s", bit, grant ? "granted" : "revoked", fromPanel ? "" : " (home page)");
    }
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
  } else if (hostPanel && hostPanel->built()) {
    hostPanel->setMainPermissions(current);
  }
}

void HostSide::answerVoiceCall(bool accept, bool fromController) {
  if (!hostEngine) return;
  if (accept && fromController) {
    LOG_WARN("host panel: refused to answer the voice call: the click came from the controller");
    if (hostPanel) hostPanel->setNote(L"接听需由本机用户操作");
    return;
  }
  hostEngine->answer_voice(accept);
  if (accept) return;
  if (hostPanel && hostPanel->built()) hostPanel->cancelVoice();
}

void HostSide::setupHostPointer() {
  if (!hostEngine) return;
  const HostEngine::PointerMark mark = hostEngine->take_pointer_mark();
  if (!mark.shown) {
    if (pointerOverlay) pointerOverlay->hide();
    return;
  }
  if (!pointerOverlay) pointerOverlay = std::make_unique<PointerOverlay>();
  pointerOverlay->show(mark.x, mark.y, servingFacts.peer_name);
}

bool HostSide::hostPanelCommand(const std::wstring& command) {
  if (!hostPanel) return false;
  if (command == L"panel-state") {
    std::string kinds;
    for (const ServedPeer& e : hostTransfers.entries()) {
      if (!kinds.empty()) kinds += ",";
      kinds += std::to_string(e.kind) + ":" + std::to_string(e.status);
    }
    const long long elapsed = servingStart != 0 ? (app_now_ms() - servingStart) / 1000 : -1;
    LOG_INFO("host panel: %s route=%s admitted=%s resumes=%d elapsed=%lld kinds=[%s]", hostPanel->describe().c_str(),
             routeKindWord(servingFacts.route), servingFacts.admitted_as.c_str(), resumeCount, elapsed, kinds.c_str());
    return true;
  }
#if defined(KELVARON_TEST_BUILD)
  // Pressing the panel from a script acts as the person at this computer
  // (or, with "remote:", as the controller): test builds only, since any
  // program of the user could otherwise grant itself permissions through
  // the pipe. The product answers these lines as unknown.
  if (command.rfind(L"panel:", 0) == 0) {
    std::wstring action = command.substr(6);
    const bool remote = action.rfind(L"remote:", 0) == 0;
    if (remote) action = action.substr(7);
    const std::string text = wide_to_utf8(action);
    LOG_INFO("host panel: simulating '%s'%s", text.c_str(), remote ? " as the controller's click" : "");
    if (!hostPanel->runAction(action, remote)) LOG_WARN("host panel: '%s' is not on the panel", text.c_str());
    return true;
  }
#endif
  return false;
}

}  // namespace kelvaron
