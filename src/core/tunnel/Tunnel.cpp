#include "core/tunnel/Tunnel.h"

#include <algorithm>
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
  chan.pump_wake.notify_all();
  chan.drain_wake.notify_all();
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
  std::vector<uint8_t> buffer(kTunnelReadMessages * kTunnelMaxData);
  for (;;) {
    uint32_t window = 0;
    {
      std::unique_lock<std::mutex> lock(chan.mutex);
      chan.pump_wake.wait(lock, [&] { return chan.closed.load() || chan.window > 0; });
      if (chan.closed) break;
      window = chan.window;
    }
    size_t queued = link_.queued();
    while (queued > kTunnelMaxLinkQueue && !chan.closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kTunnelQueuePollMs));
      queued = link_.queued();
    }
    // As much as is ready in one call, within the window and the room left
    // on the link; the socket is non-blocking, so the wait comes only when
    // nothing is there (under Wine every socket call is a trip to its
    // server, and a select before each recv doubled them).
    const size_t room = std::min(kTunnelReadMessages, kTunnelMaxLinkQueue + 1 - std::min(queued, kTunnelMaxLinkQueue));
    const int want = static_cast<int>(std::min<size_t>(window, room * kTunnelMaxData));
    int n = recv(chan.socket, reinterpret_cast<char*>(buffer.data()), want, 0);
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (wait_readable(chan.socket, kTunnelSocketWaitMs) >= 0) continue;
      n = -1;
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
    bool sent = true;
    for (size_t at = 0; sent && at < static_cast<size_t>(n); at += kTunnelMaxData) {
      const size_t part = std::min(kTunnelMaxData, static_cast<size_t>(n) - at);
      chan.window -= static_cast<uint32_t>(part);
      sent = link_.send(make_tunnel_data(chan.id, buffer.data() + at, part), chan.epoch);
    }
    if (!sent) {
      // The link is going down: no close message could go out either.
      shut(chan);
      break;
    }
  }
  chan.pump_done = true;
}

// Writes the blocks to the socket in as few calls as it takes them, waiting
// for room when it has none; false when the socket failed or the channel
// closed.
bool TunnelMux::write_blocks(Chan& chan, const std::deque<std::vector<uint8_t>>& blocks) {
  size_t first = 0;   // the first block not wholly written
  size_t offset = 0;  // bytes of it already written
  while (first < blocks.size()) {
    if (chan.closed) return false;
    WSABUF parts[kTunnelWriteParts];
    DWORD count = 0;
    for (size_t i = first; i < blocks.size() && count < kTunnelWriteParts; ++i, ++count) {
      const size_t skip = i == first ? offset : 0;
      parts[count].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(blocks[i].data() + skip));
      parts[count].len = static_cast<ULONG>(blocks[i].size() - skip);
    }
    DWORD sent = 0;
    if (WSASend(chan.socket, parts, count, &sent, 0, nullptr, nullptr) != 0) {
      if (WSAGetLastError() == WSAEWOULDBLOCK && wait_writable(chan.socket, kTunnelSocketWaitMs) >= 0) continue;
      return false;
    }
    size_t left = sent;
    while (first < blocks.size() && left >= blocks[first].size() - offset) {
      left -= blocks[first].size() - offset;
      offset = 0;
      ++first;
    }
    offset += left;
  }
  return !chan.closed;
}

void TunnelMux::drain(Chan& chan) {
  uint64_t unacked = 0;
  std::deque<std::vector<uint8_t>> blocks;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(chan.mutex);
      if (chan.incoming.empty() && unacked > 0) {
        link_.send(make_tunnel_ack(chan.id, static_cast<uint32_t>(unacked)), chan.epoch);
        unacked = 0;
      }
      chan.drain_wake.wait(lock, [&] { return chan.closed.load() || !chan.incoming.empty() || chan.peer_eof; });
      if (chan.closed) break;
      if (chan.incoming.empty()) {  // the peer's orderly end, everything written
        shutdown(chan.socket, SD_SEND);
        break;
      }
      // What waits, a few blocks in one hand-over: few enough that the
      // acks keep coming while they are written.
      blocks.clear();
      while (!chan.incoming.empty() && blocks.size() < kTunnelWriteParts) {
        blocks.push_back(std::move(chan.incoming.front()));
        chan.incoming.pop_front();
        chan.incoming_bytes -= blocks.back().size();
      }
    }
    uint64_t bytes = 0;
    for (const std::vector<uint8_t>& block : blocks) bytes += block.size();
    const bool written = write_blocks(chan, blocks);
    if (chan.closed) break;
    if (!written) {
      std::lock_guard<std::mutex> lock(chan.mutex);
      if (!chan.closed) {
        link_.send(make_tunnel_close(chan.id, TunnelCloseReason::Failed), chan.epoch);
        shut(chan);
      }
      break;
    }
    unacked += bytes;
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
  if (chan->closed || chan->peer_eof) return;
  if (chan->incoming_bytes + bytes.size() > kTunnelIncomingLimit) {
    LOG_WARN("tunnel %u: the peer overran its window, closing", id);
    link_.send(make_tunnel_close(id, TunnelCloseReason::Failed), chan->epoch);
    shut(*chan);
    return;
  }
  const bool was_empty = chan->incoming.empty();
  chan->incoming.push_back(bytes);
  chan->incoming_bytes += bytes.size();
  // The drain waits only on an empty queue: a block joining others wakes
  // nobody (under Wine each wake is a trip to its server).
  if (was_empty) chan->drain_wake.notify_one();
}

void TunnelMux::on_ack(uint32_t id, uint32_t count) {
  std::shared_ptr<Chan> chan = find(id);
  if (!chan) return;
  std::lock_guard<std::mutex> lock(chan->mutex);
  const bool was_shut = chan->window == 0;
  chan->window = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{chan->window} + count, kTunnelWindow));
  // The pump waits only for a window of 0.
  if (was_shut) chan->pump_wake.notify_one();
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
  chan->drain_wake.notify_one();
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
