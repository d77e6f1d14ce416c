// Further controllers served in guest sessions beside the first one, and the
// host panel's list of the people at this computer. Each guest has an engine
// of its own; its access requests join the window's queue like the first
// controller's.
#include <algorithm>

#include "app/host/HostPanel.h"
#include "app/kit/Dialog.h"
#include "app/main/MainWindow.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/Prefs.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThread.h"
#include "core/store/Settings.h"
#include "engine/host/GuestTicket.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

// Runs one HostEngine for each extra controller and keeps the engines and the host panel informed
// about one another. A ticket from the main engine becomes a Guest in onGuestTicket, whose signal
// handlers look it up again by id, record what the engine reports and then call syncGuests. That
// method recomputes the slots, the counts and the panel's people from guests, authQueue and the
// main engine's state. A guest leaves through guestGone or endGuests, and both take it off the
// list and cut its connections before stopping its engine.
constexpr size_t kMaxGuestSessions = 16;

// Keeps at most the first 16 characters, in upper case, with a space before index 4, 8 and 12:
// "ab12cd34ef" becomes "AB12 CD34 EF". An empty fingerprint gives an empty string.
std::string guestFingerprintText(const std::string& fp) {
  std::string out;
  for (size_t i = 0; i < fp.size() && i < 16; ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    // toupper is undefined for negative values, which a plain char may hold, hence the cast.
    out += static_cast<char>(toupper(static_cast<unsigned char>(fp[i])));
  }
  return out;
}

}  // namespace

void MainWindow::setupHostSide() {
  hostPanel = std::make_unique<HostPanel>();
  // A failure is only logged and the panel object stays, which is why syncGuests tests hwnd as
  // well as the pointer.
  if (!hostPanel->create()) LOG_ERROR("host panel: could not create the window");
  hostPanel->setCollapsed(pref_get_bool("host/panel_collapsed", false));
  hostPanel->onCollapsed = [](bool collapsed) { pref_set_bool("host/panel_collapsed", collapsed); };
  // The access dialog stands beside the panel and follows it.
  hostPanel->onMoved = [this] {
    if (authDialog) authDialog->reposition();
  };
  HostEngine& host = *hostEngine;
  auto keep = [this](Connection c) { connections.push_back(std::move(c)); };
  // The engine goes along with the request, because authQueue holds requests of several engines
  // and they are told apart by that pointer.
  keep(host.auth_requested.connect([this](AuthRequest request) { onAuthRequest(hostEngine.get(), request); }));
  keep(host.request_over.connect([this] {
    showNextAuth(hostEngine.get());
    syncGuests();
  }));
  keep(host.state_changed.connect([this](int state) {
    // The unlock lasts only while the main engine serves; any other state takes it back.
    if (state != kHostServing) securityUnlocked = false;
    // Guests end before syncGuests runs, so the counts it hands out no longer include them.
    if (state == kHostOff) endGuests();
    syncGuests();
    syncControlledState();
  }));
  if (settingsPage) settingsPage->onUnlockRequested = [this] { unlockSecurity(); };
  if (historyPage) historyPage->onUnlock = [this] { unlockSecurity(); };
  setupGuests();
}

void MainWindow::endHostSide() {
  endGuests();
  // The member is null before close() runs, so code reached from there, such as the onMoved
  // handler, does not find a closing dialog.
  if (authDialog) std::exchange(authDialog, nullptr)->close();
  if (presenceDialog) std::exchange(presenceDialog, nullptr)->close();
  authQueue.clear();
  hostPanel.reset();
}

void MainWindow::setupGuests() {
  auto keep = [this](Connection c) { connections.push_back(std::move(c)); };
  keep(hostEngine->guest_state.connect([this](std::shared_ptr<GuestTicket> ticket) { onGuestTicket(ticket); }));
  // Gives the main engine its slot count at once, before any guest signal has arrived.
  syncGuests();
}

// Takes a ticket only if it is set, multi_session is on, the window is listening and fewer than 16
// guests exist. The setting is loaded afresh for each ticket. A refusal still calls syncGuests,
// which tells the main engine the current number of slots.
void MainWindow::onGuestTicket(std::shared_ptr<GuestTicket> ticket) {
  const bool multi = load_settings().multi_session != 0;
  if (!ticket || !multi || !listening || guests.size() >= kMaxGuestSessions) {
    LOG_INFO("guests: not taking another controller (multi=%d, %zu connected)", multi ? 1 : 0, guests.size());
    syncGuests();
    return;
  }
  auto guest = std::make_unique<Guest>();
  guest->id = ++nextGuestId;
  guest->fingerprint = ticket->fingerprint;
  guest->engine = std::make_unique<HostEngine>();
  const uint32_t id = guest->id;
  HostEngine* engine = guest->engine.get();
  // Handlers keep the id rather than a pointer, since the guest may have left the list when a
  // signal comes. The guest joins the list only after start_guest succeeds, so a signal raised
  // inside that call finds nothing here.
  auto find = [this](uint32_t wanted) -> Guest* {
    for (const std::unique_ptr<Guest>& g : guests) {
      if (g->id == wanted) return g.get();
    }
    return nullptr;
  };
  guest->connections.push_back(engine->auth_requested.connect([this, id, find](AuthRequest request) {
    Guest* g = find(id);
    if (!g) return;
    // The name from the first request stays until full serving facts bring a peer name.
    if (g->name.empty()) g->name = request.name;
    onAuthRequest(g->engine.get(), request);
  }));
  guest->connections.push_back(engine->request_over.connect([this, id, find] {
    if (Guest* g = find(id)) showNextAuth(g->engine.get());
    syncGuests();
  }));
  guest->connections.push_back(engine->state_changed.connect([this, id, find](int state) {
    Guest* g = find(id);
    if (!g) return;
    g->serving = state == kHostServing;
    syncGuests();
    syncControlledState();
  }));
  guest->connections.push_back(engine->serving_facts.connect([this, id, find](ServingFacts facts) {
    Guest* g = find(id);
    if (!g) return;
    // A route_only update carries just the route, so the other facts must survive it. A full
    // update replaces them all but keeps a peer name already known when the new one is empty.
    if (facts.route_only) {
      g->facts.route = facts.route;
    } else {
      if (facts.peer_name.empty()) facts.peer_name = g->facts.peer_name;
      g->facts = facts;
      if (!facts.peer_name.empty()) g->name = facts.peer_name;
    }
    syncGuests();
  }));
  guest->connections.push_back(engine->view_only_changed.connect([this, id, find](bool on) {
    if (Guest* g = find(id)) g->viewOnly = on;
    syncGuests();
  }));
  guest->connections.push_back(engine->permissions_sent.connect([this](uint32_t) { syncGuests(); }));
  guest->connections.push_back(engine->guest_finished.connect([this, id] {
    // The engine is never destroyed inside its own signal.
    post_to_ui([this, live = alive, id] {
      if (*live) guestGone(id);
    });
  }));
  if (!engine->start_guest(ticket)) {
    LOG_WARN("guests: could not start a session for the new controller");
    // The handlers are cut before the engine is destroyed; the guest never reached the list, so
    // nothing has to be removed there.
    guest->connections.clear();
    guest.reset();
    syncGuests();
    return;
  }
  guests.push_back(std::move(guest));
  // guest is empty after the move, so the log uses the saved id and the ticket.
  LOG_INFO("guests: controller #%u (fp=%s) gets its own session, %zu now", id,
           guestFingerprintText(ticket->fingerprint).c_str(), guests.size());
  syncGuests();
}

void MainWindow::guestGone(uint32_t id) {
  const auto it = std::find_if(guests.begin(), guests.end(),
                               [id](const std::unique_ptr<Guest>& g) { return g->id == id; });
  // endGuests may have removed the guest between the post and this call; then there is nothing
  // left to do.
  if (it == guests.end()) return;
  std::unique_ptr<Guest> guest = std::move(*it);
  guests.erase(it);
  // With the handlers gone, stop() cannot call back into this window through them.
  guest->connections.clear();
  // Queue entries are matched by engine pointer, so this has to come before the engine is
  // destroyed.
  showNextAuth(guest->engine.get());
  guest->engine->stop();
  guest.reset();
  LOG_INFO("guests: controller #%u is gone, %zu left", id, guests.size());
  syncGuests();
  syncControlledState();
}

void MainWindow::endGuests() {
  if (guests.empty()) return;
  LOG_INFO("guests: ending %zu session(s)", guests.size());
  // The list is emptied first, so whatever showNextAuth or stop() reaches sees no guests while
  // their engines are still shutting down.
  std::vector<std::unique_ptr<Guest>> ending = std::move(guests);
  guests.clear();
  for (std::unique_ptr<Guest>& g : ending) {
    g->connections.clear();
    showNextAuth(g->engine.get());
    g->engine->stop();
  }
  ending.clear();
}

void MainWindow::syncGuests() {
  if (!hostEngine) return;
  const bool mainServing = hostEngine->state() == kHostServing;
  std::vector<std::string> fingerprints;
  std::vector<HostPanel::Person> people;
  int servedGuests = 0;
  for (const std::unique_ptr<Guest>& g : guests) {
    fingerprints.push_back(g->fingerprint);
    // A guest counts as waiting only while its engine asks and its request is still in authQueue.
    // One that neither serves nor waits is left off the panel, though its fingerprint is still
    // passed on and it still takes a slot.
    const bool waiting =
        !g->serving && g->engine->state() == kHostAsking &&
        std::any_of(authQueue.begin(), authQueue.end(), [&g](const PendingAuth& p) { return p.engine == g->engine.get(); });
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
  }
  const bool multi = load_settings().multi_session != 0;
  // -1 stands for multi-session off. With 3 guests the result is 16 - 3 = 13, and the comparison
  // keeps the unsigned subtraction from wrapping below 0.
  const int slots = multi ? static_cast<int>(kMaxGuestSessions > guests.size() ? kMaxGuestSessions - guests.size() : 0) : -1;
  hostEngine->set_guest_fingerprints(fingerprints);
  hostEngine->set_guest_slots(slots);
  hostEngine->set_other_sessions(servedGuests);
  for (const std::unique_ptr<Guest>& g : guests) {
    // Each engine is told of the sessions besides its own. With the main engine and two guests
    // serving, a serving guest gets 2 + 1 - 1 = 2, while a waiting one gets 3.
    g->engine->set_other_sessions(servedGuests + (mainServing ? 1 : 0) - (g->serving ? 1 : 0));
  }
  // The engines are updated before this test, so they get their counts even without a panel.
  if (!hostPanel) return;
  std::wstring waitingName;
  if (!mainServing && hostEngine->state() == kHostAsking) {
    for (const PendingAuth& p : authQueue) {
      if (p.engine == hostEngine.get()) waitingName = p.request.name.empty() ? L"未知设备" : p.request.name;
    }
  }
  hostPanel->update(people, mainServing, waitingName);
  // While the main engine serves, showing and hiding is not decided here. Otherwise one serving
  // guest is enough to present the panel; guests that only wait do not, and a visible panel is
  // then dismissed.
  if (!mainServing) {
    if (servedGuests >= 1) {
      hostPanel->present();
    } else if (hostPanel->hwnd && IsWindowVisible(hostPanel->hwnd)) {
      hostPanel->dismiss(true);
    }
  }
}

}  // namespace kelvaron
