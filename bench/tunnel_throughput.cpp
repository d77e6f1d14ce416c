// Port forwarding throughput: bulk (one way into a sink) and echo (there and
// back) through two TunnelEnds over a link pair on loopback, against the same
// transfers over raw loopback TCP in the same run: straight to the server
// (one hop), and through two bare forwarders that copy 32 KiB at a time, the
// tunnel's message size (three hops, as the tunnel's client, link and target
// sockets are). Prints MB/s and ratios; the goal is 0.5 of the three-hop bulk.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchNet.h"
#include "core/link/Link.h"
#include "core/link/LinkPort.h"
#include "core/net/Net.h"
#include "core/tunnel/TunnelEnds.h"

using namespace kelvaron;

namespace {

using bench::Clock;
using bench::LinkPair;
using bench::seconds_since;

constexpr size_t kBytes = 64u << 20;
constexpr size_t kBlock = 65536;

SOCKET listen_loopback(uint16_t* port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s, 8);
  *port = local_port(s);
  return s;
}

SOCKET connect_to(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

bool send_bytes(SOCKET s, size_t total) {
  const std::vector<char> block(kBlock, 'b');
  for (size_t sent = 0; sent < total;) {
    const int n = send(s, block.data(), static_cast<int>(std::min(kBlock, total - sent)), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

size_t recv_bytes(SOCKET s, size_t total) {
  std::vector<char> block(kBlock);
  size_t got = 0;
  while (got < total) {
    const int n = recv(s, block.data(), static_cast<int>(block.size()), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// One server on loopback: a sink that counts, or an echo.
struct Server {
  SOCKET listener = INVALID_SOCKET;
  uint16_t port = 0;
  std::atomic<size_t> sunk{0};
  std::thread thread;
  explicit Server(bool echo) {
    listener = listen_loopback(&port);
    thread = std::thread([this, echo] {
      SOCKET c = accept(listener, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::vector<char> block(kBlock);
      for (;;) {
        const int n = recv(c, block.data(), static_cast<int>(block.size()), 0);
        if (n <= 0) break;
        sunk += static_cast<size_t>(n);
        if (echo && send(c, block.data(), n, 0) != n) break;
      }
      closesocket(c);
    });
  }
  ~Server() {
    closesocket(listener);
    if (thread.joinable()) thread.join();
  }
};

// Bulk: bytes into the sink until it counted them all; echo: bytes back.
double run(uint16_t port, bool echo, Server& server) {
  SOCKET s = connect_to(port);
  if (s == INVALID_SOCKET) return 0;
  const Clock::time_point start = Clock::now();
  std::thread writer([&] { send_bytes(s, kBytes); });
  size_t got = 0;
  if (echo) {
    got = recv_bytes(s, kBytes);
  } else {
    while (server.sunk < kBytes && seconds_since(start) < 120) Sleep(1);
    got = server.sunk;
  }
  const double elapsed = seconds_since(start);
  writer.join();
  closesocket(s);
  return got == kBytes ? kBytes / elapsed / 1e6 : 0;
}

// Each side's engine thread: drain, hand over type 19, tick.
struct Engines {
  std::atomic<bool> stop{false};
  std::thread controller_thread;
  std::thread host_thread;
  Engines(LinkPair& p, TunnelEnds& controller, TunnelEnds& host) {
    controller_thread = std::thread([&] {
      std::vector<Packet> batch;
      while (!stop) {
        p.controller->drain(&batch);
        for (const Packet& m : batch) {
          if (m.type == static_cast<uint32_t>(PacketType::Tunnel)) controller.on_answer(m);
        }
        if (batch.empty()) Sleep(1);
        batch.clear();
        controller.controller_tick();
      }
    });
    host_thread = std::thread([&] {
      std::vector<Packet> batch;
      while (!stop) {
        p.host->drain(&batch);
        for (const Packet& m : batch) {
          if (m.type == static_cast<uint32_t>(PacketType::Tunnel)) host.on_open(m, true, false);
        }
        if (batch.empty()) Sleep(1);
        batch.clear();
        host.host_tick();
      }
    });
  }
  ~Engines() {
    stop = true;
    controller_thread.join();
    host_thread.join();
  }
};

double tunnel_run(bool echo) {
  LinkPair p;
  if (!p.ok) return 0;
  Server server(echo);
  TunnelEnds controller(link_port(*p.controller));
  TunnelEnds host(link_port(*p.host));
  double mbps = 0;
  {
    Engines engines(p, controller, host);
    std::string error;
    const uint16_t port = controller.forward(0, "127.0.0.1:" + std::to_string(server.port), &error);
    if (port) mbps = run(port, echo, server);
  }
  controller.stop_all();
  host.close_host();
  return mbps;
}

double raw_run(bool echo) {
  Server server(echo);
  return run(server.port, echo, server);
}

// A bare forwarder on loopback: takes one connection, connects on to `next`
// and copies both ways in pieces of the tunnel's message size.
struct Forwarder {
  SOCKET listener = INVALID_SOCKET;
  uint16_t port = 0;
  std::thread thread;
  explicit Forwarder(uint16_t next) {
    listener = listen_loopback(&port);
    thread = std::thread([this, next] {
      SOCKET in = accept(listener, nullptr, nullptr);
      if (in == INVALID_SOCKET) return;
      SOCKET out = connect_to(next);
      if (out == INVALID_SOCKET) {
        closesocket(in);
        return;
      }
      auto copy = [](SOCKET from, SOCKET to) {
        std::vector<char> block(32768);
        for (;;) {
          const int n = recv(from, block.data(), static_cast<int>(block.size()), 0);
          if (n <= 0) break;
          for (int at = 0; at < n;) {
            const int m = send(to, block.data() + at, n - at, 0);
            if (m <= 0) return;
            at += m;
          }
        }
        shutdown(to, SD_SEND);
      };
      std::thread back([&] { copy(out, in); });
      copy(in, out);
      back.join();
      closesocket(in);
      closesocket(out);
    });
  }
  ~Forwarder() {
    closesocket(listener);
    if (thread.joinable()) thread.join();
  }
};

double three_hop_run(bool echo) {
  Server server(echo);
  Forwarder second(server.port);
  Forwarder first(second.port);
  return run(first.port, echo, server);
}

void row(const char* name, bool echo) {
  const double raw = raw_run(echo);
  const double three = three_hop_run(echo);
  const double tunnel = tunnel_run(echo);
  std::printf("%-6s %4zu MiB   raw loopback TCP %8.1f MB/s   three hops %8.1f MB/s   through the tunnel %8.1f MB/s   "
              "ratio %.3f to raw, %.3f to three hops%s\n",
              name, kBytes >> 20, raw, three, tunnel, raw > 0 ? tunnel / raw : 0.0, three > 0 ? tunnel / three : 0.0,
              echo ? "" : (three > 0 && tunnel >= 0.5 * three ? " (goal 0.5 met)" : " (below the goal of 0.5)"));
}

}  // namespace

int main() {
  net_startup();
  std::printf("port forwarding over a link pair on loopback against raw loopback TCP\n");
  row("bulk", false);
  row("echo", true);
  return 0;
}
