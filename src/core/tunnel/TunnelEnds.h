// The two ends of port forwarding, which create the channels a TunnelMux
// carries.
//
// Controller end: listens on loopback ports the user chose, asks the host to
// open each accepted connection, and hands the socket to the mux when the
// host agrees. Threads: one accept thread per forward; forward, stop_forward
// and forwards on the UI thread; on_answer, controller_tick, take_refusal,
// drop_connections and stop_all on the session engine's thread. `mutex_`
// guards the forwards, the pending opens, `next_id_` and the refusal
// mailbox; the mux's own lock is taken inside it only to count channels;
// accept threads are joined after it is released.
//
// Host end: checks each open against the controller's permission and the
// allowed targets, connects in a thread of its own, answers and hands the
// connected socket to the mux. Everything runs on the host worker thread
// except the connect threads, which touch only their own record's result
// fields until they set `done`.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/link/LinkPort.h"
#include "core/tunnel/Tunnel.h"
#include "core/tunnel/TunnelTarget.h"

namespace kelvaron {

constexpr size_t kTunnelMaxForwards = 8;
constexpr size_t kTunnelMaxControllerConnections = 16;  // pending opens plus channels
constexpr size_t kTunnelMaxHostConnections = 16;        // channels plus pending connects
constexpr int64_t kTunnelAnswerMs = 8000;
constexpr int kTunnelListenBacklog = 8;
constexpr int kTunnelAcceptWaitMs = 200;

struct ForwardInfo {
  uint16_t local_port = 0;
  std::string target;
  uint32_t connections = 0;
};

class TunnelEnds {
 public:
  explicit TunnelEnds(LinkPort link);
  ~TunnelEnds();  // stop_all and close_host
  TunnelEnds(const TunnelEnds&) = delete;
  TunnelEnds& operator=(const TunnelEnds&) = delete;

  // ---- Controller end.
  // Listens on 127.0.0.1:local_port (0: a free port) for `target`; returns
  // the port, or 0 with `error` "bad target", "too many forwards" or
  // "local port in use".
  uint16_t forward(uint16_t local_port, const std::string& target, std::string* error);
  bool stop_forward(uint16_t local_port);
  std::vector<ForwardInfo> forwards() const;
  void on_answer(const Packet& packet);
  void controller_tick();
  // The latest refusal since the last call.
  bool take_refusal(uint32_t* reason, std::string* target);
  // The link is lost: pending opens and channels go, the forwards keep listening.
  void drop_connections();
  void stop_all();

  // ---- Host end.
  // `allowed`: the controller's port-forwarding permission; `allow_private`
  // widens the targets to private IPv4 networks and comes from this host's
  // own settings only.
  void on_open(const Packet& packet, bool allowed, bool allow_private);
  void host_tick();
  void close_host();
  // The permission was taken away while the session goes on: everything
  // closes as in close_host, and the controller hears of each id it had
  // opened, so that its local connections end too.
  void withdraw_host();

  TunnelMux& mux() { return mux_; }
  size_t pending_opens() const;
  size_t pending_connects() const { return connects_.size(); }

 private:
  struct TunnelForward {
    ~TunnelForward();  // joins the accept thread, closes the listener
    SOCKET listener = 0;
    uint16_t port = 0;
    std::string target;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> connections{0};
    std::thread accept_thread;
  };
  struct PendingOpen {
    uint32_t id = 0;
    SOCKET socket = 0;
    std::string target;
    int64_t accepted_ms = 0;
  };
  struct PendingConnect {
    ~PendingConnect();  // cancels and joins the connect, closes a socket it still holds
    uint32_t id = 0;
    std::string target;  // as logged (cleaned)
    sockaddr_storage address{};
    int address_length = 0;
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    SOCKET socket = 0;
    uint32_t reason = 2;
    std::thread thread;
  };

  void accept_loop(TunnelForward& forward);
  void refuse_open(uint32_t id, const std::string& shown, uint32_t reason);

  LinkPort link_;
  TunnelMux mux_;

  // Controller end, under mutex_.
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<TunnelForward>> forwards_;
  std::vector<PendingOpen> pending_;
  uint32_t next_id_ = 1;
  bool refusal_pending_ = false;
  uint32_t refusal_reason_ = 0;
  std::string refusal_target_;

  // Host end, host worker thread only.
  std::vector<std::unique_ptr<PendingConnect>> connects_;
};

}  // namespace kelvaron
