// Throughput and delivery latency of control traffic on the reliable stream
// over UDP, with 0 %, 1 % and 10 % of datagrams lost on the way, against the
// same traffic over the link's TCP connection, all on loopback.
//
// Two real links in this process: their TCP connection is a plain loopback
// connection adopted as a relayed one (so the stream may be used), their UDP
// path runs through a lossy forwarder on a thread of this program.
//
//   bench_udp_stream.exe [megabytes per run, default 16]
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "BenchNet.h"
#include "core/link/Link.h"
#include "core/link/StreamState.h"
#include "core/net/Net.h"
#include "core/base/Text.h"

using namespace kelvaron;

#if !defined(KELVARON_TEST_BUILD)

int main() {
  std::fprintf(stderr, "bench_udp_stream needs the test build (loopback UDP candidates)\n");
  return 1;
}

#else

namespace {

double now_us() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

SOCKET udp_loopback() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int size = 8 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  return s;
}

uint16_t port_of(SOCKET s) {
  sockaddr_in a{};
  int n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Two sockets: what arrives at one leaves from the other towards whoever last
// sent to that other one, unless the dice say it is lost.
class LossyForwarder {
 public:
  explicit LossyForwarder(int loss_permille) : loss_(loss_permille), rng_(12345) {
    a_ = udp_loopback();
    b_ = udp_loopback();
    // Read until empty after each wait, as the link's UDP thread does, so
    // that the forwarder's own calls do not bound the figure.
    u_long non_blocking = 1;
    ioctlsocket(a_, FIONBIO, &non_blocking);
    ioctlsocket(b_, FIONBIO, &non_blocking);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyForwarder() {
    stop_ = true;
    thread_.join();
    closesocket(a_);
    closesocket(b_);
  }
  uint16_t a() const { return port_of(a_); }
  uint16_t b() const { return port_of(b_); }

 private:
  void run() {
    sockaddr_in client[2] = {};
    bool known[2] = {false, false};
    std::vector<char> buffer(4096);
    while (!stop_) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(a_, &set);
      FD_SET(b_, &set);
      timeval tv{0, 20000};
      if (select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        SOCKET s = side == 0 ? a_ : b_;
        if (!FD_ISSET(s, &set)) continue;
        for (;;) {
          sockaddr_in from{};
          int from_len = sizeof from;
          const int n = recvfrom(s, buffer.data(), static_cast<int>(buffer.size()), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
          if (n <= 0) break;  // empty (or an error): back to the wait
          client[side] = from;
          known[side] = true;
          const int other = 1 - side;
          if (!known[other]) continue;
          if (static_cast<int>(rng_() % 1000) < loss_) continue;
          sendto(other == 0 ? a_ : b_, buffer.data(), n, 0, reinterpret_cast<sockaddr*>(&client[other]),
                 sizeof client[other]);
        }
      }
    }
  }

  int loss_;
  std::mt19937 rng_;
  SOCKET a_ = 0, b_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A relayed pair of links over a plain loopback TCP connection.
struct Pair {
  Link host, controller;
  std::mutex mutex;
  std::condition_variable queued;
  bool ok = false;

  Pair() {
    SOCKET c, h;
    if (!bench::loopback_sockets(&c, &h)) return;
    BOOL on = TRUE;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(h, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    if (!host.adopt(h, true, false, "")) return;
    if (!controller.connect_over(c, true)) return;
    int taken = 0;
    for (int i = 0; i < 2000 && taken == 0; ++i) {
      taken = host.take_pending();
      if (!taken) Sleep(5);
    }
    if (taken != 1) return;
    host.start_io([this](LinkEvent) {
      std::lock_guard<std::mutex> lock(mutex);
      queued.notify_all();
    });
    controller.start_io([](LinkEvent) {});
    ok = true;
  }
  ~Pair() {
    controller.close();
    host.close();
  }

  // Everything the host receives until `count` messages came or time ran out.
  template <typename OnMessage>
  size_t receive(size_t count, double deadline_us, OnMessage on_message) {
    size_t got = 0;
    std::vector<Packet> batch;
    while (got < count && now_us() < deadline_us) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        queued.wait_for(lock, std::chrono::milliseconds(2));
      }
      host.drain(&batch);
      const double t = now_us();
      for (const Packet& m : batch) {
        on_message(m, t);
        ++got;
      }
      batch.clear();
    }
    return got;
  }
};

Packet chunk(uint32_t number, size_t size) {
  std::vector<uint8_t> data(size);
  const double t = now_us();
  std::memcpy(data.data(), &t, sizeof t);
  std::memcpy(data.data() + sizeof t, &number, 4);
  return make_file_chunk(1, number, data.data(), data.size());
}

double stamp_of(const Packet& m) {
  double t = 0;
  if (m.payload.size() >= 8 + sizeof t) std::memcpy(&t, m.payload.data() + 8, sizeof t);
  return t;
}

struct Figures {
  double mb_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  bool complete = true;
};

// The probes' median and 99th percentile; short of `probes` marks the figures
// incomplete.
void take_latencies(Figures& f, std::vector<double>& latencies, size_t probes) {
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    f.p50_ms = latencies[latencies.size() / 2];
    f.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  if (latencies.size() != probes) f.complete = false;
}

Figures measure(Pair& pair, size_t megabytes) {
  Figures f;
  // Throughput: 64 KiB chunks, as the file sender cuts them, sent as fast as
  // the link takes them.
  const size_t chunk_bytes = 64 << 10;
  const size_t count = megabytes * (1 << 20) / chunk_bytes;
  const double start = now_us();
  std::thread sender([&] {
    for (uint32_t i = 0; i < count; ++i) {
      while (!pair.controller.send(chunk(i, chunk_bytes))) Sleep(1);
      while (pair.controller.queued() > 64) Sleep(1);
    }
  });
  const size_t got = pair.receive(count, start + 60e6, [](const Packet&, double) {});
  sender.join();
  const double seconds = (now_us() - start) / 1e6;
  f.mb_per_s = static_cast<double>(got * chunk_bytes) / (1 << 20) / seconds;
  f.complete = got == count;

  // Latency: 1 KB messages, 200 a second, as interactive control traffic.
  const size_t probes = 400;
  std::vector<double> latencies;
  std::thread ticker([&] {
    for (uint32_t i = 0; i < probes; ++i) {
      pair.controller.send(chunk(i, 1024));
      Sleep(5);
    }
  });
  pair.receive(probes, now_us() + 30e6, [&](const Packet& m, double t) { latencies.push_back((t - stamp_of(m)) / 1000); });
  ticker.join();
  take_latencies(f, latencies, probes);
  return f;
}

// The reference the stream is measured against: the same bytes in datagrams
// of a full sealed segment between two bare loopback sockets, the receiver
// answering every burst it read with one small datagram and the sender
// keeping at most a burst ahead of those answers, so nothing is lost to a full
// receive buffer. Then the latency probes as single datagrams.
constexpr int kBareDatagramBytes = static_cast<int>(kStreamSegmentData + kStreamHeaderBytes) + 32;
constexpr uint32_t kBareBurst = 256;  // datagrams ahead of the answers at most

void set_wait(SOCKET s, DWORD ms) {
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void send_to(SOCKET s, const void* data, int length, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(s, static_cast<const char*>(data), length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

Figures measure_bare_udp(size_t megabytes) {
  Figures f;
  SOCKET sender_socket = udp_loopback(), receiver_socket = udp_loopback();
  const uint16_t sender_port = port_of(sender_socket), receiver_port = port_of(receiver_socket);
  set_wait(sender_socket, 200);
  set_wait(receiver_socket, 200);
  const uint32_t count = static_cast<uint32_t>(megabytes * (1 << 20) / kBareDatagramBytes);
  std::atomic<uint32_t> received{0};
  const double start = now_us();
  std::thread receiver([&] {
    std::vector<char> buffer(4096);
    uint32_t got = 0, answered = 0;
    while (got < count && now_us() - start < 60e6) {
      const int n = recvfrom(receiver_socket, buffer.data(), static_cast<int>(buffer.size()), 0, nullptr, nullptr);
      if (n <= 0) {
        send_to(receiver_socket, &got, sizeof got, sender_port);  // the sender may be waiting for it
        answered = got;
        continue;
      }
      uint32_t number = 0;
      std::memcpy(&number, buffer.data(), sizeof number);
      if (n != kBareDatagramBytes || number != got) continue;  // go-back-N: only the next one counts
      ++got;
      if (got - answered >= kBareBurst / 2 || got == count) {
        send_to(receiver_socket, &got, sizeof got, sender_port);
        answered = got;
      }
    }
    received = got;
  });
  std::vector<char> datagram(kBareDatagramBytes, 0x5A);
  uint32_t sent = 0, acknowledged = 0, resends = 0;
  while (acknowledged < count && now_us() - start < 60e6) {
    while (sent < count && sent - acknowledged < kBareBurst) {
      std::memcpy(datagram.data(), &sent, sizeof sent);
      send_to(sender_socket, datagram.data(), kBareDatagramBytes, receiver_port);
      ++sent;
    }
    uint32_t answer = 0;
    if (recvfrom(sender_socket, reinterpret_cast<char*>(&answer), sizeof answer, 0, nullptr, nullptr) ==
        sizeof answer) {
      acknowledged = std::max(acknowledged, answer);
    } else {
      sent = acknowledged;  // a datagram was lost after all: send the burst again
      ++resends;
    }
  }
  receiver.join();
  if (resends) std::printf("bare UDP: %u bursts sent again\n", resends);
  const double seconds = (now_us() - start) / 1e6;
  f.mb_per_s = static_cast<double>(received.load()) * kBareDatagramBytes / (1 << 20) / seconds;
  f.complete = received.load() >= count;

  const size_t probes = 400;
  std::vector<double> latencies;
  std::thread ticker([&] {
    std::vector<char> probe(1024, 0);
    for (size_t i = 0; i < probes; ++i) {
      const double t = now_us();
      std::memcpy(probe.data(), &t, sizeof t);
      send_to(sender_socket, probe.data(), static_cast<int>(probe.size()), receiver_port);
      Sleep(5);
    }
  });
  std::vector<char> buffer(4096);
  const double until = now_us() + 30e6;
  while (latencies.size() < probes && now_us() < until) {
    if (recvfrom(receiver_socket, buffer.data(), static_cast<int>(buffer.size()), 0, nullptr, nullptr) != 1024) continue;
    double t = 0;
    std::memcpy(&t, buffer.data(), sizeof t);
    latencies.push_back((now_us() - t) / 1000);
  }
  ticker.join();
  closesocket(sender_socket);
  closesocket(receiver_socket);
  take_latencies(f, latencies, probes);
  return f;
}

void print(const char* path, const char* loss, const Figures& f, double reference_mb_per_s) {
  std::printf("%-12s %6s %12.1f %8.2f %10.2f %10.2f%s\n", path, loss, f.mb_per_s,
              reference_mb_per_s > 0 ? f.mb_per_s / reference_mb_per_s : 0.0, f.p50_ms, f.p99_ms,
              f.complete ? "" : "   (incomplete within the time limit)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 16;
  net_startup();
  std::printf("stream over UDP against TCP on loopback: %zu MiB in 64 KiB messages, then 400 x 1 KB at 200/s\n",
              megabytes);
  std::printf("%-12s %6s %12s %8s %10s %10s\n", "path", "loss", "MiB/s", "ratio", "p50 ms", "p99 ms");
  // References, same run: bare loopback TCP for the link's TCP row, a bare
  // UDP loop for the stream's rows.
  const double raw_tcp = bench::raw_tcp_mbps(uint64_t{megabytes} << 20) * 1e6 / (1 << 20);
  std::printf("%-12s %6s %12.1f %8.2f\n", "raw TCP", "-", raw_tcp, 1.0);
  const Figures bare = measure_bare_udp(megabytes);
  print("bare UDP", "-", bare, bare.mb_per_s);
  {
    Pair pair;
    if (!pair.ok) {
      std::fprintf(stderr, "the links did not connect\n");
      return 1;
    }
    print("TCP", "-", measure(pair, megabytes), raw_tcp);
  }
  // The first run goes straight from link to link; the others through the
  // lossy forwarder, whose own receives and sends are part of the figure.
  const struct {
    int permille;  // -1: no forwarder
    const char* text;
  } losses[] = {{-1, "0% *"}, {0, "0%"}, {10, "1%"}, {100, "10%"}};
  for (const auto& loss : losses) {
    Pair pair;
    std::unique_ptr<LossyForwarder> forwarder;
    if (loss.permille >= 0) forwarder = std::make_unique<LossyForwarder>(loss.permille);
    if (!pair.ok) {
      std::fprintf(stderr, "the links did not connect\n");
      return 1;
    }
    for (Link* l : {&pair.host, &pair.controller}) l->set_loopback_candidates_for_tests(true);
    pair.controller.add_peer_candidate("127.0.0.1", forwarder ? forwarder->a() : pair.host.udp_port());
    pair.host.add_peer_candidate("127.0.0.1", forwarder ? forwarder->b() : pair.controller.udp_port());
    pair.host.enable_udp_stream(true);
    pair.controller.enable_udp_stream(true);
    for (int i = 0; i < 2000 && !(pair.host.peer_switched() && pair.controller.peer_switched()); ++i) Sleep(5);
    if (!pair.host.peer_switched() || !pair.controller.peer_switched()) {
      std::fprintf(stderr, "control did not move to the stream at %s loss\n", loss.text);
      return 1;
    }
    print("UDP stream", loss.text, measure(pair, megabytes), bare.mb_per_s);
    const StreamFigures s = pair.controller.stream_figures();
    std::printf("%-12s %6s   retransmits %llu, srtt %.1f ms, cwnd %.1f\n", "", "",
                static_cast<unsigned long long>(s.retransmits), s.srtt, s.cwnd);
  }
  std::printf("* link to link, without the forwarder\n");
  std::printf("ratio: MiB/s against raw TCP (TCP row) or the bare UDP loop (stream rows), same run\n");
  return 0;
}

#endif
