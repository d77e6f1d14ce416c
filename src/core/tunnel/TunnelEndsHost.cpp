// The host's end of port forwarding: open requests checked against the
// permission and the allowed targets, connects on threads of their own.
#include "core/base/Log.h"
#include "core/base/SanitizeText.h"
#include "core/net/Net.h"
#include "core/tunnel/TunnelEnds.h"
#include "core/tunnel/TunnelProtocol.h"

namespace kelvaron {

// Each permitted open becomes a record with its own connect thread, so a slow target doesn't hold
// up the worker thread. The worker polls the records on its tick: a connected socket is announced
// and moves to the mux, while a failure is answered with a close. Destroying a record is how an
// attempt is abandoned, which is why erasing or clearing the list is enough to cancel. The join
// comes before the socket is read, as the thread may still be storing one.
TunnelEnds::PendingConnect::~PendingConnect() {
  cancel = true;
  if (thread.joinable()) thread.join();
  close_socket(socket);
}

void TunnelEnds::refuse_open(uint32_t id, const std::string& shown, uint32_t reason) {
  LOG_INFO("tunnel %u: the controller asked for %s, refused (reason %u)", id, shown.c_str(), reason);
  link_.send(make_tunnel_close(id, reason), link_.epoch());
}

void TunnelEnds::on_open(const Packet& packet, bool allowed, bool allow_private) {
  const uint32_t id = packet.a;
  switch (static_cast<TunnelSub>(packet.sub)) {
    case TunnelSub::Open: {
      const std::string text(packet.payload.begin(), packet.payload.end());
      // The controller's text reaches the log only cleaned.
      const std::string shown = sanitize_text(text, kTunnelMaxTarget);
      TunnelTarget target;
      if (!allowed || !parse_tunnel_target(text, &target)) {
        refuse_open(id, shown, static_cast<uint32_t>(TunnelCloseReason::NotAllowed));
        return;
      }
      auto connect = std::make_unique<PendingConnect>();
      // The check is made on the address stored in the record, and the thread later connects to
      // that same stored address.
      if (!tunnel_target_address(target.host, target.port, &connect->address, &connect->address_length) ||
          !tunnel_address_allowed(connect->address, allow_private)) {
        refuse_open(id, shown, static_cast<uint32_t>(TunnelCloseReason::NotAllowed));
        return;
      }
      // An id still connecting counts as taken: one id never opens two
      // target connections.
      bool taken = mux_.has_channel(id);
      for (const auto& c : connects_) taken = taken || c->id == id;
      if (taken) {
        refuse_open(id, shown, static_cast<uint32_t>(TunnelCloseReason::Failed));
        return;
      }
      // Attempts under way use up places as well: 12 channels and 4 connects reach 16, and the
      // next open is refused as TooMany.
      if (mux_.channel_count() + connects_.size() >= kTunnelMaxHostConnections) {
        refuse_open(id, shown, static_cast<uint32_t>(TunnelCloseReason::TooMany));
        return;
      }
      LOG_INFO("tunnel %u: the controller opens %s", id, shown.c_str());
      connect->id = id;
      connect->target = shown;
      PendingConnect* raw = connect.get();
      connect->thread = std::thread([raw] {
        uint32_t reason = 2;
        const SOCKET s = connect_tunnel_address(raw->address, raw->address_length, &raw->cancel, &reason);
        raw->socket = s;
        raw->reason = reason;
        // `done` is set last because the worker reads the socket and reason only after seeing it;
        // the atomic store makes both visible by then.
        raw->done = true;
      });
      connects_.push_back(std::move(connect));
      return;
    }
    case TunnelSub::Data: mux_.on_data(id, packet.payload); return;
    case TunnelSub::Ack: mux_.on_ack(id, packet.b); return;
    case TunnelSub::Close:
      for (auto it = connects_.begin(); it != connects_.end(); ++it) {
        if ((*it)->id == id) {
          // An attempt that has already connected but not been announced is covered too, as the
          // destructor closes its socket. No reply is sent, since the controller ended this id
          // itself.
          connects_.erase(it);  // cancels and joins the attempt
          return;
        }
      }
      mux_.on_close(id, packet.b);
      return;
    default: return;
  }
}

void TunnelEnds::host_tick() {
  mux_.reap();
  for (auto it = connects_.begin(); it != connects_.end();) {
    PendingConnect& c = **it;
    if (!c.done) {
      ++it;
      continue;
    }
    if (c.thread.joinable()) c.thread.join();
    if (c.socket != 0) {
      // Opened must go out before the channel exists, because add_channel starts a thread that may
      // send data at once, and the controller drops data for an id it has no channel for.
      link_.send(make_tunnel_opened(c.id), link_.epoch());
      mux_.add_channel(c.id, c.socket);
      // The mux owns the socket now; zeroing it keeps the record's destructor from closing it on
      // erase.
      c.socket = 0;
    } else {
      LOG_INFO("tunnel %u: cannot reach %s (reason %u)", c.id, c.target.c_str(), c.reason);
      link_.send(make_tunnel_close(c.id, c.reason), link_.epoch());
    }
    it = connects_.erase(it);
  }
}

void TunnelEnds::close_host() {
  connects_.clear();  // cancels and joins every attempt
  mux_.close_all();
}

void TunnelEnds::withdraw_host() {
  std::vector<uint32_t> ids;
  // The ids are copied before the records are destroyed. An id is never both connecting and a
  // channel, so 2 attempts and 3 channels give 5 closes, one per id.
  for (const auto& c : connects_) ids.push_back(c->id);
  connects_.clear();
  // After the channels' threads have ended, so no data follows the close.
  for (uint32_t id : mux_.close_all()) ids.push_back(id);
  for (uint32_t id : ids) link_.send(make_tunnel_close(id, TunnelCloseReason::NotAllowed), link_.epoch());
  if (!ids.empty()) LOG_INFO("tunnel: %zu connection(s) closed, port forwarding is no longer permitted", ids.size());
}

}  // namespace kelvaron
