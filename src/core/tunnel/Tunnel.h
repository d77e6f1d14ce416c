// TunnelMux: many forwarded TCP connections ("channels") over one session
// link, each with a credit window per direction, two pump threads, half-close
// and error close. Both ends of port forwarding own one (TunnelEnds).
//
// Flow control: each direction has a window of 512 KiB. The sender spends
// window on every data message and waits at 0; the receiver returns window
// only for bytes written to its local socket, in acks of at least 64 KiB or
// whatever is pending when its queue runs dry, and tolerates one message
// (32 KiB) beyond the window before it declares an overrun.
//
// Calls: the pump reads what is ready, up to eight messages' worth, in one
// recv and waits on the socket only when nothing is; the drain writes up to
// four queued blocks in one WSASend. A thread is woken only when it waits:
// the pump for a window of 0, the drain for an empty queue.
//
// Threads: per channel a pump (socket to peer) and a drain (peer to socket),
// which send with the epoch of the connection the channel was made on. The
// receiving functions, reap and close_all run on the owning engine's thread.
// `mutex_` guards the channel map and is never held while a channel's mutex
// is taken; each channel's mutex guards its queue, window and peer_eof.
// Messages are sent while a channel's mutex is held (the link never calls
// back). Threads are always joined before a channel is destroyed.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/link/LinkPort.h"

namespace kelvaron {

constexpr uint32_t kTunnelWindow = 524288;
constexpr uint64_t kTunnelIncomingLimit = 557056;  // the window plus one data message
constexpr uint64_t kTunnelAckEvery = 65536;
constexpr size_t kTunnelMaxLinkQueue = 16;         // the pump reads nothing while more wait on the link
constexpr size_t kTunnelReadMessages = 8;        // data messages' worth read from the socket at once
constexpr size_t kTunnelWriteParts = 4;           // blocks handed to the socket in one call
constexpr int kTunnelQueuePollMs = 4;
constexpr int kTunnelSocketWaitMs = 100;

class TunnelMux {
 public:
  explicit TunnelMux(LinkPort link);
  ~TunnelMux();  // close_all
  TunnelMux(const TunnelMux&) = delete;
  TunnelMux& operator=(const TunnelMux&) = delete;

  // Registers a connected socket (the mux owns it from here) and starts its
  // two threads; a second channel under a used id only closes its socket.
  void add_channel(uint32_t id, SOCKET socket);
  void on_data(uint32_t id, const std::vector<uint8_t>& bytes);
  void on_ack(uint32_t id, uint32_t count);
  void on_close(uint32_t id, uint32_t reason);
  // Removes the channels whose two threads have ended.
  void reap();
  // Ends every channel at once: threads joined, sockets closed. Returns
  // the ids of the channels it ended.
  std::vector<uint32_t> close_all();
  size_t channel_count() const;
  bool has_channel(uint32_t id) const;

 private:
  struct Chan {
    Chan(uint32_t id, SOCKET socket, uint64_t epoch) : id(id), socket(socket), epoch(epoch) {}
    const uint32_t id;
    const SOCKET socket;
    const uint64_t epoch;
    std::mutex mutex;
    std::condition_variable pump_wake;   // window opened, or closed
    std::condition_variable drain_wake;  // data queued, peer's end, or closed
    std::deque<std::vector<uint8_t>> incoming;
    uint64_t incoming_bytes = 0;
    uint32_t window = kTunnelWindow;
    bool peer_eof = false;
    std::atomic<bool> closed{false};
    std::atomic<bool> pump_done{false};
    std::atomic<bool> drain_done{false};
    std::thread pump_thread;
    std::thread drain_thread;
  };

  std::shared_ptr<Chan> find(uint32_t id) const;
  void pump(Chan& chan);
  void drain(Chan& chan);
  static bool write_blocks(Chan& chan, const std::deque<std::vector<uint8_t>>& blocks);
  // Under the channel's mutex: closed, socket shut down both ways, waiters woken.
  static void shut(Chan& chan);
  static void finish(Chan& chan);  // joins both threads, closes the socket

  LinkPort link_;
  mutable std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<Chan>> channels_;
};

}  // namespace kelvaron
