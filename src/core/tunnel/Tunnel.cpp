#include "core/tunnel/Tunnel.h"

#include <chrono>

#include "core/base/Log.h"
#include "core/net/Net.h"
#include "core/tunnel/TunnelProtocol.h"

namespace kelvaron {

namespace {

// 1 writable, 0 time-out, negative on error.
int wait_writable(SOCKET s, int ms) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  return select(0, nullptr, &writable, nullptr, &wait);
}

}  // namespace

TunnelMux::TunnelMux(LinkPort link) : link_(std::move(link)) {}

TunnelMux::~TunnelMux() { close_all(); }

std::shared_ptr<TunnelMux::Chan> TunnelMux::find(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

size_t TunnelMux::channel_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_.size();
}

bool TunnelMux::has_channel(uint32_t id) const { return find(id) != nullptr; }

void TunnelMux::shut(Chan& chan) {
  chan.closed = true;
  shutdown(chan.socket, SD_BOTH);
  chan.wake.notify_all();
}

void TunnelMux::finish(Chan& chan) {
  if (chan.pump_thread.joinable()) chan.pump_thread.join();
  if (chan.drain_thread.joinable()) chan.drain_thread.join();
  close_socket(chan.socket);
}

void TunnelMux::add_channel(uint32_t id, SOCKET socket) {
  if (socket == 0) return;
  auto chan = std::make_shared<Chan>(id, socket, link_.epoch());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (channels_.count(id)) {
      close_socket(socket);
      return;
    }
    channels_[id] = chan;
  }
  u_long on = 1;
  ioctlsocket(socket, FIONBIO, &on);
  // The threads hold the channel by reference: it is destroyed only after
  // reap or close_all has joined them.
  Chan* raw = chan.get();
  chan->pump_thread = std::thread([this, raw] { pump(*raw); });
  chan->drain_thread = std::thread([this, raw] { drain(*raw); });
}

void TunnelMux::pump(Chan& chan) {
  std::vector<uint8_t> buffer(kTunnelMaxData);
  for (;;) {
    uint32_t window = 0;
    {
      std::unique_lock<std::mutex> lock(chan.mutex);
      chan.wake.wait(lock, [&] { return chan.closed.load() || chan.window > 0; });
      if (chan.closed) break;
      window = chan.window;
    }
    while (link_.queued() > kTunnelMaxLinkQueue && !chan.closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTunnelQueuePollMs));
    }
    const int ready = wait_readable(chan.socket, kTunnelSocketWaitMs);
    if (ready == 0) continue;
    int n = -1;
    if (ready > 0) {
      const int want = static_cast<int>(std::min<size_t>(window, kTunnelMaxData));
      n = recv(chan.socket, reinterpret_cast<char*>(buffer.data()), want, 0);
      if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
    }
    std::lock_guard<std::mutex> lock(chan.mutex);
    if (chan.closed) break;
    if (n == 0) {
      link_.send(make_tunnel_close(chan.id, TunnelCloseReason::Eof), chan.epoch);
      break;
    }
    if (n < 0) {
      link_.send(make_tunnel_close(chan.id, TunnelCloseReason::Failed), chan.epoch);
      shut(chan);
      break;
    }
    chan.window -= static_cast<uint32_t>(n);
    if (!link_.send(make_tunnel_data(chan.id, buffer.data(), static_cast<size_t>(n)), chan.epoch)) {
      // The link is going down: no close message could go out either.
      shut(chan);
      break;
    }
  }
  chan.pump_done = true;
}

void TunnelMux::drain(Chan& chan) {
  uint64_t unacked = 0;
  for (;;) {
    std::vector<uint8_t> block;
    {
      std::unique_lock<std::mutex> lock(chan.mutex);
      if (chan.incoming.empty() && unacked > 0) {
        link_.send(make_tunnel_ack(chan.id, static_cast<uint32_t>(unacked)), chan.epoch);
        unacked = 0;
      }
      chan.wake.wait(lock, [&] { return chan.closed.load() || !chan.incoming.empty() || chan.peer_eof; });
      if (chan.closed) break;
      if (chan.incoming.empty()) {  // the peer's orderly end, everything written
        shutdown(chan.socket, SD_SEND);
        break;
      }
      block = std::move(chan.incoming.front());
      chan.incoming.pop_front();
      chan.incoming_bytes -= block.size();
    }
    size_t at = 0;
    bool failed = false;
    while (at < block.size() && !chan.closed) {
      const int n = send(chan.socket, reinterpret_cast<const char*>(block.data() + at),
                         static_cast<int>(block.size() - at), 0);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
        if (wait_writable(chan.socket, kTunnelSocketWaitMs) >= 0) continue;
      }
      failed = true;
      break;
    }
    if (chan.closed) break;
    if (failed) {
      std::lock_guard<std::mutex> lock(chan.mutex);
      if (!chan.closed) {
        link_.send(make_tunnel_close(chan.id, TunnelCloseReason::Failed), chan.epoch);
        shut(chan);
      }
      break;
    }
    unacked += block.size();
    if (unacked >= kTunnelAckEvery) {
      link_.send(make_tunnel_ack(chan.id, static_cast<uint32_t>(unacked)), chan.epoch);
      unacked = 0;
    }
  }
  chan.drain_done = true;
}

void TunnelMux::on_data(uint32_t id, const std::vector<uint8_t>& bytes) {
  std::shared_ptr<Chan> chan = find(id);
  if (!chan || bytes.empty()) return;
  std::lock_guard<std::mutex> lock(chan->mutex);
  if (!chan->closed && !chan->peer_eof) {
    if (chan->incoming_bytes + bytes.size() <= kTunnelIncomingLimit) {
      chan->incoming.push_back(bytes);
      chan->incoming_bytes += bytes.size();
    } else {
      LOG_WARN("tunnel %u: the peer overran its window, closing", id);
      link_.send(make_tunnel_close(id, TunnelCloseReason::Failed), chan->epoch);
      shut(*chan);
    }
  }
  chan->wake.notify_all();
}

void TunnelMux::on_ack(uint32_t id, uint32_t count) {
  std::shared_ptr<Chan> chan = find(id);
  if (!chan) return;
  std::lock_guard<std::mutex> lock(chan->mutex);
  chan->window = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{chan->window} + count, kTunnelWindow));
  chan->wake.notify_all();
}

void TunnelMux::on_close(uint32_t id, uint32_t reason) {
  std::shared_ptr<Chan> chan = find(id);
  if (!chan) return;
  std::lock_guard<std::mutex> lock(chan->mutex);
  if (reason != static_cast<uint32_t>(TunnelCloseReason::Eof)) {
    shut(*chan);
  } else {
    chan->peer_eof = true;
  }
  chan->wake.notify_all();
}

void TunnelMux::reap() {
  std::vector<std::shared_ptr<Chan>> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = channels_.begin(); it != channels_.end();) {
      if (it->second->pump_done && it->second->drain_done) {
        done.push_back(std::move(it->second));
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& chan : done) finish(*chan);
}

std::vector<uint32_t> TunnelMux::close_all() {
  std::map<uint32_t, std::shared_ptr<Chan>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(channels_);
  }
  std::vector<uint32_t> ended;
  for (auto& [id, chan] : all) {
    {
      std::lock_guard<std::mutex> lock(chan->mutex);
      shut(*chan);
    }
    finish(*chan);
    ended.push_back(id);
  }
  return ended;
}

}  // namespace kelvaron
