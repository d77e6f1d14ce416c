// Link throughput over loopback against raw TCP: bulk file chunks and
// video-sized messages. Prints MB/s for both and the ratio link / raw.
#include <winsock2.h>
#include <ws2tcpip.h>  // Net.h uses in6_addr

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/link/Link.h"
#include "core/net/Net.h"
#include "core/link/Packet.h"

using namespace kelvaron;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool send_all(SOCKET s, const uint8_t* data, size_t length) {
  while (length) {
    const int n = send(s, reinterpret_cast<const char*>(data), static_cast<int>(std::min<size_t>(length, 1 << 20)), 0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool recv_all(SOCKET s, uint8_t* data, size_t length) {
  while (length) {
    const int n = recv(s, reinterpret_cast<char*>(data), static_cast<int>(std::min<size_t>(length, 1 << 20)), 0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The same messages as plain "header + payload" frames over a bare socket.
double raw_tcp_mbps(size_t payload, int count) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  SOCKET server = accept(listener, nullptr, nullptr);
  closesocket(listener);
  BOOL on = TRUE;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);

  const Clock::time_point start = Clock::now();
  std::thread sender([&] {
    std::vector<uint8_t> frame(24 + payload, 0x5A);
    for (int i = 0; i < count; ++i) {
      std::memcpy(frame.data(), &i, sizeof i);
      if (!send_all(client, frame.data(), frame.size())) break;
    }
  });
  std::vector<uint8_t> frame(24 + payload);
  int got = 0;
  while (got < count && recv_all(server, frame.data(), frame.size())) ++got;
  const double elapsed = seconds_since(start);
  sender.join();
  closesocket(client);
  closesocket(server);
  return got == count ? payload * static_cast<double>(count) / elapsed / 1e6 : 0;
}

struct Pair {
  Link host;
  Link controller;
  bool ok = false;
  Pair() {
    if (!host.listen(0)) return;
    bool connected = false;
    std::thread dial([&] { connected = controller.connect("127.0.0.1", host.listen_port(), nullptr); });
    int taken = 0;
    const Clock::time_point start = Clock::now();
    while (taken == 0 && seconds_since(start) < 10) {
      host.accept_one(false);
      taken = host.take_pending();
      if (!taken) Sleep(2);
    }
    dial.join();
    if (taken != 1 || !connected) return;
    host.start_io(nullptr);
    controller.start_io(nullptr);
    ok = true;
  }
  ~Pair() {
    controller.close();
    host.close();
  }
};

double link_mbps(bool video, size_t payload, int count) {
  Pair p;
  if (!p.ok) return 0;
  const std::vector<uint8_t> data(payload, 0x5A);
  const Clock::time_point start = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      // Producers pace themselves on the queue, as the engines do.
      while (video ? p.controller.queued_video() >= 3 : p.controller.queued() > 16) Sleep(1);
      Packet m = video ? make_video(1, false, false, 1920, 1080, data.data(), data.size())
                       : make_file_chunk(1, static_cast<uint64_t>(i) * payload, data.data(), data.size());
      if (!p.controller.send(std::move(m))) return;
    }
  });
  int got = 0;
  std::vector<Packet> batch;
  // Video the receive queue had to drop for a slow drain counts as arrived.
  auto arrived = [&] { return got + p.host.video_dropped_in(); };
  while (arrived() < count && seconds_since(start) < 60) {
    got += static_cast<int>(p.host.drain(&batch));
    if (batch.empty()) Sleep(1);
  }
  const double elapsed = seconds_since(start);
  sender.join();
  return arrived() == count ? payload * static_cast<double>(count) / elapsed / 1e6 : 0;
}

void row(const char* name, bool video, size_t payload, int count) {
  const double raw = raw_tcp_mbps(payload, count);
  const double link = link_mbps(video, payload, count);
  std::printf("%-28s %8zu B x %5d   raw TCP %8.1f MB/s   link %8.1f MB/s   ratio %.2f\n", name, payload, count, raw,
              link, raw > 0 ? link / raw : 0.0);
}

}  // namespace

int main() {
  net_startup();
  std::printf("link throughput over loopback (sealed records, queues and threads) against raw TCP\n");
  row("file chunks", false, 262144, 800);
  row("file chunks, small", false, 16384, 6000);
  row("video, 60 KB frames", true, 60000, 3000);
  row("video, 400 KB key frames", true, 400000, 500);
  return 0;
}
