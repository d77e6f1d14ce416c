// Further controllers while a session runs. The main engine finishes their
// handshakes on its worker, decides whether each may become a session of its
// own and hands the admitted ones to the interface as a GuestTicket; the
// interface starts a guest engine with it, which serves that controller on a
// guest thread. Refused controllers hear why on a short-lived thread.
// Guest engines send their admission failures back to the main engine, which
// alone keeps the lockout counts.
#include <mmsystem.h>
#include <objbase.h>

#include <algorithm>
#include <system_error>

#include "core/base/Desktop.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/ProcessFlags.h"
#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/audio/MmcssScope.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

// Returns false and drops the report once kMaxGuestStrikes are waiting; room comes back when take
// empties the list.
bool GuestStrikes::add(const std::string& source, const std::string& fingerprint, bool wrong_secret) {
  std::lock_guard<std::mutex> lock(mutex);
  if (reports.size() >= kMaxGuestStrikes) return false;
  reports.push_back(Report{source, fingerprint, wrong_secret});
  return true;
}

std::vector<GuestStrikes::Report> GuestStrikes::take() {
  std::lock_guard<std::mutex> lock(mutex);
  // Swapping in an empty list under the lock hands out each report once and lets the caller count
  // them without holding the mutex.
  return std::exchange(reports, {});
}

// Takes over the handover and returns at once; the farewell runs on a detached thread, so the
// caller does not wait for it. A null handover is ignored.
void bye_and_close(std::unique_ptr<LinkHandover> handover, uint32_t reason) {
  if (!handover) return;
  // Nobody can join a detached thread, so none is started once either flag is set.
  if (app_quitting.load() || session_ending.load()) return;  // the handover closes its socket
  // Shared ownership keeps the handover within reach of the catch block: had it been moved into
  // the lambda, a failed thread start would leave nothing there to close.
  auto owned = std::make_shared<std::unique_ptr<LinkHandover>>(std::move(handover));
  try {
    std::thread([owned, reason] {
      auto link = std::make_unique<Link>();
      if (link->adopt_handover(std::move(*owned))) {
        link->start_io([](LinkEvent) {});
        link->send_last(make_control(ControlKind::EndSession, reason), kTurnAwayFarewellMs);
        link->stop_pending();
        link->close();
      }
      link->unlisten();
      link.reset();
      owned->reset();
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: the controller learns nothing, but nothing else suffers.
    LOG_ERROR("cannot start a thread to turn a controller away (%s), closing its connection", e.what());
    owned->reset();
  }
}

// ---- The interface's view of the guests ------------------------------------

void HostEngine::set_guest_slots(int slots) {
  std::lock_guard<std::mutex> lock(guest_mutex_);
  guest_slots_ = slots;
}

void HostEngine::set_guest_fingerprints(const std::vector<std::string>& fingerprints) {
  std::lock_guard<std::mutex> lock(guest_mutex_);
  // The list is replaced, not merged, so a fingerprint left out no longer counts as connected at
  // the door.
  guest_fps_ = fingerprints;
}

void HostEngine::note_disconnected(const std::string& fingerprint) {
  if (fingerprint.empty()) return;
  std::lock_guard<std::mutex> lock(guest_mutex_);
  // A repeated disconnect extends the existing entry instead of adding a second one.
  // admit_second_controller removes entries once their time is reached.
  const int64_t until = clock() + kDisconnectedMemoryMs;
  for (Disconnected& d : disconnected_) {
    if (d.fingerprint == fingerprint) {
      d.until = until;
      return;
    }
  }
  disconnected_.push_back(Disconnected{fingerprint, until});
}

void HostEngine::set_other_sessions(int count) {
  // Only a changed count raises the flag; the message itself goes out from
  // admit_second_controller.
  if (other_sessions_.exchange(count) != count) guest_state_changed_ = true;
}

// ---- Main engine: the door ---------------------------------------------------

void HostEngine::drain_guest_strikes() {
  // A guest holds the same strikes object as the main engine, so without this test it would take
  // reports meant for the main engine's counts.
  if (guest_ || !strikes_) return;
  for (const GuestStrikes::Report& r : strikes_->take()) count_failure(r.source, r.fingerprint, r.wrong_secret);
}

// One pass deals with at most one finished handshake, then takes in a new connection if none is
// pending. A guest engine only reports the session count here.
void HostEngine::admit_second_controller() {
  if (guest_state_changed_.exchange(false) && decision_.admitted) {
    // The clamp keeps the count within the low 16 bits of the value: 70000 would be sent as 65535.
    const int others = std::clamp(other_sessions_.load(), 0, 65535);
    link_->send(make_control(ControlKind::GuestState,
                             static_cast<uint32_t>(others) | (guest_ ? kGuestStateOwnBit : 0u)));
  }
  if (guest_) return;
  drain_guest_strikes();
  // A negative slot count turns connections away before any handshake. With 0 the handshake still
  // finishes, so the controller can be told kEndNoRoom further down.
  if (guest_slots_.load() < 0) {
    link_->refuse_one();
    std::lock_guard<std::mutex> lock(relay_mutex_);
    // Exchanging the socket for 0 keeps it from being closed a second time on the next pass.
    if (relay_waiting_) close_socket(std::exchange(relay_waiting_, 0));
    return;
  }

  HandoverTake take = link_->take_pending_handover();
  if (take.status == 2) {
    on_handshake_outcome(take.label, static_cast<int>(take.code), take.fingerprint, false);
  } else if (take.status == 1) {
    // A completed handshake alone is not proof of the password: the handover must also be bound
    // and carry a password index of 0 or more.
    const bool proved = take.handover->bound && take.handover->password_index >= 0;
    on_handshake_outcome(take.label, 0, take.fingerprint, proved);
    const std::string& fp = take.fingerprint;
    const std::string shown = short_fingerprint(fp);
    const int64_t now = clock();
    bool recently = false, already = false, remembered = false;
    {
      std::lock_guard<std::mutex> lock(guest_mutex_);
      // Expired entries go first, so whatever is left in the list still blocks its controller.
      disconnected_.erase(std::remove_if(disconnected_.begin(), disconnected_.end(),
                                         [now](const Disconnected& d) { return d.until <= now; }),
                          disconnected_.end());
      for (const Disconnected& d : disconnected_) recently = recently || (!fp.empty() && d.fingerprint == fp);
      already = !fp.empty() && (fp == peer_fp_ ||
                                std::find(guest_fps_.begin(), guest_fps_.end(), fp) != guest_fps_.end());
    }
    remembered = decision_.remembered_has(fp);
    // The order picks the answer: a controller that was just disconnected hears kEndKickedHere
    // even if its old session is still listed as connected.
    if (recently) {
      LOG_INFO("refusing controller %s: it was just disconnected by this computer", shown.c_str());
      bye_and_close(std::move(take.handover), kEndKickedHere);
    } else if (already) {
      LOG_INFO("another connection from a controller that is already connected (fp=%s): not a second session",
               shown.c_str());
      // A link that has received nothing yet counts as silent for 0 ms, so it is not closed here.
      // Only the main engine's own peer is measured, not a guest's.
      const int64_t silent = link_->last_receive_ms() != 0 ? now_ms() - link_->last_receive_ms() : 0;
      if (fp == peer_fp_ && silent > kOldLinkSilentMs) {
        LOG_WARN("its old link has been silent for %lld ms, letting go of the old session now",
                 static_cast<long long>(silent));
        link_->close();
      }
      // Unlike the refusals, this drops the connection without an EndSession message.
      take.handover.reset();
    } else if (!decision_.admitted) {
      LOG_INFO("refusing controller %s: the first one is still waiting to be let in", shown.c_str());
      bye_and_close(std::move(take.handover), kEndServingOther);
    } else if (guest_slots_.load() <= 0) {
      LOG_INFO("refusing controller %s: no room for another one", shown.c_str());
      bye_and_close(std::move(take.handover), kEndNoRoom);
    } else {
      // The slot is taken now rather than when the guest starts. With one slot left, the next
      // controller finds 0 and is refused until set_guest_slots raises the number.
      --guest_slots_;
      auto ticket = std::make_shared<GuestTicket>();
      ticket->handover = std::move(take.handover);
      ticket->fingerprint = fp;
      {
        std::lock_guard<std::mutex> lock(relay_mutex_);
        ticket->relay_route = relay_route_;
      }
      // This carries the admission memory from remembered_has, not the list of recent disconnects;
      // start_guest passes it on to the guest's own decision_.
      ticket->was_disconnected = remembered;
      // Created with the first ticket and shared by later ones, so one drain collects the failures
      // of several guests.
      if (!strikes_) strikes_ = std::make_shared<GuestStrikes>();
      ticket->strikes = strikes_;
      LOG_INFO("another controller at the door (%s, fp=%s): handing it to a guest session",
               take.relay ? "via the relay" : take.label.c_str(), shown.c_str());
      guest_state.notify(ticket);
    }
  }

  // A waiting relay socket goes before the listener. It is taken out under the lock but adopted
  // after the lock is released.
  if (link_->pending_count() == 0) {
    SOCKET relayed = 0;
    std::string route;
    {
      std::lock_guard<std::mutex> lock(relay_mutex_);
      relayed = std::exchange(relay_waiting_, 0);
      route = relay_waiting_route_;
    }
    if (relayed) adopt_relay_sock(relayed, true, route);
    else link_->accept_one(true);
  }
}

// ---- Guest engine ------------------------------------------------------------

bool HostEngine::start_guest(std::shared_ptr<GuestTicket> ticket) {
  assert_ui_thread();
  // These refusals leave both the engine and the ticket untouched; past the adoption below, the
  // ticket no longer holds its handover.
  if (running_.load() || !ticket || !ticket->handover) return false;
  guest_ = true;
  {
    std::lock_guard<std::mutex> lock(relay_mutex_);
    relay_route_ = ticket->relay_route;
  }
  strikes_ = ticket->strikes;
  apply_settings(load_settings());
  link_->set_answer_pings(true);
  if (!link_->adopt_handover(std::move(ticket->handover))) return false;
  running_ = true;
  decision_.reset(clock());
  forget_peer_identity();
  decision_.hello_seen = false;
  if (ticket->was_disconnected) decision_.remember(ticket->fingerprint);
  // A thread that joins itself would deadlock, so this case is caught before join_thread.
  if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) {
    LOG_ERROR("a guest thread cannot restart itself");
    return false;
  }
  // Assigning to a std::thread that is still joinable terminates the process, so the previous
  // worker is joined first.
  join_thread(worker_);
  worker_ = std::thread([this] { guest_thread(); });
  return true;
}

void HostEngine::guest_thread() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  timeBeginPeriod(1);
  {
    // The inner block ends the MMCSS scope before the timer period and COM are released.
    MmcssScope scope(L"Games");
    const std::string desk = desktop_name(GetThreadDesktop(GetCurrentThreadId()));
    // An empty name leaves the capture's desktop name as it was.
    if (!desk.empty()) capture_.desktop_name = desk;
    serve_session();
    guest_finished.notify();
  }
  timeEndPeriod(1);
  // Only a successful CoInitializeEx, S_FALSE included, may be balanced by CoUninitialize.
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace kelvaron
