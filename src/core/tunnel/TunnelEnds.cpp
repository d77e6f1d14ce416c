// The controller's end of port forwarding: forwards, their accept threads and
// the opens waiting for the host's answer.
#include "core/tunnel/TunnelEnds.h"

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/net/Net.h"
#include "core/tunnel/TunnelProtocol.h"

namespace kelvaron {

// Local connections move through three owners here: an accept thread takes the socket, a pending
// entry holds it while the open request is out, and an Opened answer passes it to the mux, which
// carries the data. A refusal, an expiry or a lost link closes it from the pending list instead.
// Accept threads, the UI thread and the engine thread share the forwards, the pending list and the
// refusal slot under one mutex. Whoever removes an entry under that mutex takes over its socket,
// and joins and sends happen after the mutex is released.
TunnelEnds::TunnelEnds(LinkPort link) : link_(link), mux_(std::move(link)) {}

TunnelEnds::~TunnelEnds() {
  stop_all();
  close_host();
}

// The join comes before the close because the accept thread uses the listener until it sees
// `stop`, which can take one full wait of 200 ms.
TunnelEnds::TunnelForward::~TunnelForward() {
  stop = true;
  if (accept_thread.joinable()) accept_thread.join();
  close_socket(listener);
}

uint16_t TunnelEnds::forward(uint16_t local_port, const std::string& target, std::string* error) {
  auto fail = [error](const char* text) -> uint16_t {
    if (error) *error = text;
    return 0;
  };
  if (!parse_tunnel_target(target, nullptr)) return fail("bad target");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (forwards_.size() >= kTunnelMaxForwards) return fail("too many forwards");
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return fail("local port in use");
  BOOL exclusive = TRUE;
  // The option has to be set before bind. It keeps another socket from binding the same port by
  // force while this one listens.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(local_port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(s, kTunnelListenBacklog) != 0) {
    closesocket(s);
    return fail("local port in use");
  }
  auto forward = std::make_unique<TunnelForward>();
  forward->listener = s;
  // The qualified name is needed because the parameter `local_port` hides the function. The port
  // is read from the socket since a request for port 0 lets the system choose one.
  forward->port = kelvaron::local_port(s);
  forward->target = target;
  TunnelForward* raw = forward.get();
  // The thread starts only once the listener and target are filled in. The raw pointer stays valid
  // when the unique_ptr moves into the list, and the destructor joins the thread before the record
  // goes.
  forward->accept_thread = std::thread([this, raw] { accept_loop(*raw); });
  const uint16_t port = forward->port;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forwards_.push_back(std::move(forward));
  }
  LOG_INFO("tunnel: forwarding 127.0.0.1:%u -> %s on the other side", port, target.c_str());
  return port;
}

void TunnelEnds::accept_loop(TunnelForward& forward) {
  while (!forward.stop) {
    if (wait_readable(forward.listener, kTunnelAcceptWaitMs) <= 0) continue;
    SOCKET s = tcp_accept(forward.listener);
    if (s == 0) continue;
    uint32_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Opens still waiting count too, so 10 channels and 6 pending opens make 16 and the next
      // connection is closed without asking the host.
      if (pending_.size() + mux_.channel_count() >= kTunnelMaxControllerConnections) {
        close_socket(s);
        continue;
      }
      id = next_id_++;
      // The entry is stored before the request is sent, because the answer arrives on another
      // thread and is matched by id. Sent first, a quick answer could find nothing.
      pending_.push_back(PendingOpen{id, s, forward.target, now_ms()});
    }
    // Counts connections that passed the limit; it isn't lowered when the host refuses or the
    // connection ends.
    ++forward.connections;
    if (!link_.send(make_tunnel_open(id, forward.target), link_.epoch())) {
      // If the entry is already gone, another thread took it and its socket with it, so `dropped`
      // stays 0 and the socket isn't closed a second time.
      SOCKET dropped = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
          if (it->id == id) {
            dropped = it->socket;
            pending_.erase(it);
            break;
          }
        }
      }
      close_socket(dropped);
    }
  }
}

// Only the listening ends: connections already accepted through this forward stay pending or open.
// The record is moved out under the lock and destroyed after it, since the accept thread takes the
// same lock and a join inside it could deadlock.
bool TunnelEnds::stop_forward(uint16_t local_port) {
  std::unique_ptr<TunnelForward> forward;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = forwards_.begin(); it != forwards_.end(); ++it) {
      if ((*it)->port == local_port) {
        forward = std::move(*it);
        forwards_.erase(it);
        break;
      }
    }
  }
  if (!forward) return false;
  forward.reset();  // joins the accept thread, closes the listener
  LOG_INFO("tunnel: stopped forwarding 127.0.0.1:%u", local_port);
  return true;
}

std::vector<ForwardInfo> TunnelEnds::forwards() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ForwardInfo> out;
  for (const auto& f : forwards_) out.push_back(ForwardInfo{f->port, f->target, f->connections.load()});
  return out;
}

size_t TunnelEnds::pending_opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

// A Close has two meanings, told apart by the pending list: for a waiting id it is a refusal,
// otherwise it ends a running channel. An Opened for an id no longer waiting, such as one that
// expired, is ignored.
void TunnelEnds::on_answer(const Packet& packet) {
  const uint32_t id = packet.a;
  const auto sub = static_cast<TunnelSub>(packet.sub);
  if (sub == TunnelSub::Opened || sub == TunnelSub::Close) {
    bool found = false;
    PendingOpen open;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->id != id) continue;
        open = std::move(*it);
        pending_.erase(it);
        found = true;
        if (sub == TunnelSub::Close) {
          refusal_pending_ = true;
          refusal_reason_ = packet.b;
          refusal_target_ = open.target;
        }
        break;
      }
    }
    if (found && sub == TunnelSub::Opened) {
      mux_.add_channel(id, open.socket);
    } else if (found) {
      LOG_INFO("tunnel %u: the other side refused %s (reason %u)", id, open.target.c_str(), packet.b);
      close_socket(open.socket);
    } else if (sub == TunnelSub::Close) {
      mux_.on_close(id, packet.b);
    }
    return;
  }
  if (sub == TunnelSub::Data) {
    mux_.on_data(id, packet.payload);
  } else if (sub == TunnelSub::Ack) {
    mux_.on_ack(id, packet.b);
  }
}

void TunnelEnds::controller_tick() {
  mux_.reap();
  std::vector<PendingOpen> expired;
  const int64_t now = now_ms();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // An open accepted at 1000 ms expires on the first tick at 9000 ms or later. If several
      // expire together, the refusal slot keeps only the last.
      if (now - it->accepted_ms >= kTunnelAnswerMs) {
        refusal_pending_ = true;
        refusal_reason_ = static_cast<uint32_t>(TunnelCloseReason::Unreachable);
        refusal_target_ = it->target;
        expired.push_back(std::move(*it));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const PendingOpen& open : expired) {
    LOG_INFO("tunnel %u: no answer from the other side about %s", open.id, open.target.c_str());
    // The host may still be connecting or may have opened the channel already; this close ends
    // either, so a late success doesn't leave a connection there without a partner.
    link_.send(make_tunnel_close(open.id, TunnelCloseReason::Failed), link_.epoch());
    close_socket(open.socket);
  }
}

bool TunnelEnds::take_refusal(uint32_t* reason, std::string* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!refusal_pending_) return false;
  refusal_pending_ = false;
  if (reason) *reason = refusal_reason_;
  if (target) *target = refusal_target_;
  return true;
}

void TunnelEnds::drop_connections() {
  std::vector<PendingOpen> opens;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opens.swap(pending_);
  }
  for (const PendingOpen& open : opens) close_socket(open.socket);
  mux_.close_all();
}

void TunnelEnds::stop_all() {
  std::vector<std::unique_ptr<TunnelForward>> forwards;
  std::vector<PendingOpen> opens;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forwards.swap(forwards_);
    opens.swap(pending_);
  }
  // All flags are set before the first join, so the threads run out their waits side by side
  // rather than one after another.
  for (auto& f : forwards) f->stop = true;
  forwards.clear();  // joins each accept thread, closes each listener
  for (const PendingOpen& open : opens) close_socket(open.socket);
  mux_.close_all();
}

}  // namespace kelvaron
