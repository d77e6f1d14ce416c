// Link throughput over loopback: bulk file chunks and video-sized messages
// through two real links (sealed records, queues, threads), beside three bare
// TCP loops on the same machine without any crypto or queue:
//   raw  - blocking whole-frame sends and exact receives,
//   old  - the link's former call pattern: a writability wait before every
//          64 KiB piece sent, a readability wait, the 8-byte head and the
//          body received apart,
//   new  - the link's call pattern: non-blocking whole-frame sends that wait
//          only when a send would block, and receives into a 1 MiB
//          read-ahead buffer that is cut into frames.
// Under Wine every socket call costs 70 to 300 us, so the bare loops show what
// the call pattern alone costs and the ratio link / new what the link itself
// adds. Raw TCP varies by about 20 % between runs here: every figure is the
// median of several runs, and the ratios are taken from the medians.
//
//   bench_link_throughput.exe [runs, default 5]
#include <winsock2.h>
#include <ws2tcpip.h>  // Net.h uses in6_addr

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "BenchNet.h"
#include "core/link/AeadSession.h"
#include "core/link/Link.h"
#include "core/link/Packet.h"
#include "core/net/Net.h"

using namespace kelvaron;

namespace {

using bench::Clock;
using bench::LinkPair;
using bench::seconds_since;

constexpr size_t kOldPieceBytes = 64u << 10;
constexpr size_t kReadAheadBytes = 1u << 20;
constexpr int kWaitMs = 250;

double mbps(size_t payload, int count, double elapsed) {
  return elapsed > 0 ? payload * static_cast<double>(count) / elapsed / 1e6 : 0;
}

int wait_for(SOCKET s, bool write, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
}

void set_non_blocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

bool send_blocking(SOCKET s, const uint8_t* data, size_t length) {
  while (length) {
    const int n = send(s, reinterpret_cast<const char*>(data), static_cast<int>(std::min<size_t>(length, 1 << 20)), 0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool recv_blocking(SOCKET s, uint8_t* data, size_t length) {
  while (length) {
    const int n = recv(s, reinterpret_cast<char*>(data), static_cast<int>(std::min<size_t>(length, 1 << 20)), 0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

using SocketPair = bench::NoDelayPair;

enum class Pattern { Raw, Old, New };

// The old pattern's sender: a wait before every piece.
bool send_old(SOCKET s, const uint8_t* data, size_t length) {
  size_t at = 0;
  while (at < length) {
    const int ready = wait_for(s, true, kWaitMs);
    if (ready < 0) return false;
    if (ready == 0) continue;
    const int n = send(s, reinterpret_cast<const char*>(data + at),
                       static_cast<int>(std::min(length - at, kOldPieceBytes)), 0);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The new pattern's sender: whole frames, a wait only when a send would block.
bool send_new(SOCKET s, const uint8_t* data, size_t length) {
  size_t at = 0;
  while (at < length) {
    const int n = send(s, reinterpret_cast<const char*>(data + at), static_cast<int>(std::min<size_t>(length - at, INT_MAX)), 0);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (wait_for(s, true, kWaitMs) < 0) return false;
  }
  return true;
}

// The old pattern's receiver: a wait, the head, then the body.
int receive_old(SOCKET s, size_t frame, int count) {
  std::vector<uint8_t> body(frame);
  int got = 0;
  while (got < count) {
    const int ready = wait_for(s, false, kWaitMs);
    if (ready < 0) break;
    if (ready == 0) continue;
    uint8_t head[8];
    if (!recv_blocking(s, head, sizeof head) || !recv_blocking(s, body.data(), frame - sizeof head)) break;
    ++got;
  }
  return got;
}

// The new pattern's receiver: read-ahead, frames cut out of the buffer.
int receive_new(SOCKET s, size_t frame, int count) {
  std::vector<uint8_t> buffer(std::max(kReadAheadBytes, frame));
  size_t begin = 0, end = 0;
  bool drained = true;
  int got = 0;
  while (got < count) {
    if (end - begin >= frame) {
      begin += frame;
      ++got;
      if (begin == end) begin = end = 0;
      continue;
    }
    if (buffer.size() - begin < frame) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (drained) {
      const int ready = wait_for(s, false, kWaitMs);
      if (ready < 0) break;
      if (ready == 0) continue;
    }
    const size_t room = buffer.size() - end;
    const int n = recv(s, reinterpret_cast<char*>(buffer.data() + end), static_cast<int>(room), 0);
    if (n > 0) {
      end += static_cast<size_t>(n);
      drained = static_cast<size_t>(n) < room;
      continue;
    }
    if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) break;
    drained = true;
  }
  return got;
}

// The same messages as frames over a bare socket pair: header + payload, and
// for the link's patterns the 36 bytes a sealed record adds.
double bare_tcp_mbps(Pattern pattern, size_t payload, int count) {
  SocketPair pair;
  const size_t frame = 24 + payload + (pattern == Pattern::Raw ? 0 : kSealOverhead);
  if (pattern == Pattern::New) {
    set_non_blocking(pair.client);
    set_non_blocking(pair.server);
  }
  const Clock::time_point start = Clock::now();
  std::thread sender([&] {
    std::vector<uint8_t> data(frame, 0x5A);
    for (int i = 0; i < count; ++i) {
      std::memcpy(data.data(), &i, sizeof i);
      const bool ok = pattern == Pattern::Raw   ? send_blocking(pair.client, data.data(), data.size())
                      : pattern == Pattern::Old ? send_old(pair.client, data.data(), data.size())
                                                : send_new(pair.client, data.data(), data.size());
      if (!ok) break;
    }
  });
  int got = 0;
  if (pattern == Pattern::Raw) {
    std::vector<uint8_t> data(frame);
    while (got < count && recv_blocking(pair.server, data.data(), data.size())) ++got;
  } else {
    got = pattern == Pattern::Old ? receive_old(pair.server, frame, count) : receive_new(pair.server, frame, count);
  }
  const double elapsed = seconds_since(start);
  sender.join();
  return got == count ? mbps(payload, count, elapsed) : 0;
}


double link_mbps(bool video, size_t payload, int count) {
  LinkPair p;
  if (!p.ok) return 0;
  const std::vector<uint8_t> data(payload, 0x5A);
  const Clock::time_point start = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      // Producers pace themselves on the queue, as the engines do. A yield,
      // not Sleep(1): under Wine that sleeps 1.1 ms, longer than the link
      // takes to send a 60 KB frame.
      while (video ? p.controller->queued_video() >= 3 : p.controller->queued() > 16) std::this_thread::yield();
      Packet m = video ? make_video(1, false, false, 1920, 1080, data.data(), data.size())
                       : make_file_chunk(1, static_cast<uint64_t>(i) * payload, data.data(), data.size());
      if (!p.controller->send(std::move(m))) return;
    }
  });
  int got = 0;
  // One vector for every drain: each drain hands the previous batch's
  // buffers back to the link, as an engine's loop does.
  std::vector<Packet> batch;
  // Video the receive queue had to drop for a slow drain counts as arrived.
  auto arrived = [&] { return got + p.host->video_dropped_in(); };
  while (arrived() < count && seconds_since(start) < 60) {
    got += static_cast<int>(p.host->drain(&batch));
    if (batch.empty()) Sleep(1);
  }
  const double elapsed = seconds_since(start);
  sender.join();
  return arrived() == count ? mbps(payload, count, elapsed) : 0;
}

double median(std::vector<double> v);

// What one message costs the link's threads apart from socket calls, in us
// per message (medians of `rounds`): a fresh payload buffer (allocated,
// filled, freed, as a producer's message is), a copy of it, sealing it into a
// record and opening that record. The two sessions share keys, as the two
// ends of a link do.
void pieces(size_t payload, int rounds) {
  LinkKeys keys;
  for (size_t i = 0; i < kLinkKeyBytes; ++i) keys.tcp_c2h[i] = keys.tcp_h2c[i] = static_cast<uint8_t>(i);
  uint8_t random_a[kLinkRandomBytes] = {1}, random_b[kLinkRandomBytes] = {2};
  AeadSession sender, receiver;
  if (!sender.start(keys, false, random_a, random_b) || !receiver.start(keys, true, random_b, random_a)) {
    std::printf("pieces: sessions did not start\n");
    return;
  }
  const size_t plain_length = kPacketHeaderBytes + payload;
  const std::vector<uint8_t> source(plain_length, 0x5A);
  std::vector<uint8_t> copy(plain_length), record, opened;
  std::vector<double> fresh_us, copy_us, seal_us, open_us;
  auto us = [](Clock::time_point start) { return seconds_since(start) * 1e6; };
  for (int r = 0; r < rounds; ++r) {
    Clock::time_point t = Clock::now();
    {
      std::vector<uint8_t> fresh(source.begin(), source.end());
      if (fresh[r % fresh.size()] != 0x5A) std::printf("?");
    }
    fresh_us.push_back(us(t));
    t = Clock::now();
    std::memcpy(copy.data(), source.data(), plain_length);
    copy_us.push_back(us(t));
    t = Clock::now();
    const bool sealed = sender.seal_record_bytes(copy.data(), copy.size(), &record);
    seal_us.push_back(us(t));
    t = Clock::now();
    const bool ok = sealed && receiver.open_record_bytes(record.data(), record.size(), &opened);
    open_us.push_back(us(t));
    if (!ok) {
      std::printf("pieces: seal or open failed\n");
      return;
    }
  }
  std::printf("  pieces for %zu B (us per message): fresh buffer %.0f  copy %.0f  seal %.0f  open %.0f\n", payload,
              median(fresh_us), median(copy_us), median(seal_us), median(open_us));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void row(const char* name, bool video, size_t payload, int count, int runs) {
  std::vector<double> raw, old_pattern, new_pattern, link;
  for (int r = 0; r < runs; ++r) {
    raw.push_back(bare_tcp_mbps(Pattern::Raw, payload, count));
    old_pattern.push_back(bare_tcp_mbps(Pattern::Old, payload, count));
    new_pattern.push_back(bare_tcp_mbps(Pattern::New, payload, count));
    link.push_back(link_mbps(video, payload, count));
  }
  const double r = median(raw), o = median(old_pattern), n = median(new_pattern), l = median(link);
  std::printf("%-26s %7zu B x %4d  raw %7.1f  old %7.1f (%.2f)  new %7.1f (%.2f)  link %7.1f MB/s  "
              "link/raw %.2f  link/new %.2f\n",
              name, payload, count, r, o, r > 0 ? o / r : 0.0, n, r > 0 ? n / r : 0.0, l, r > 0 ? l / r : 0.0,
              n > 0 ? l / n : 0.0);
  pieces(payload, 50);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  net_startup();
  std::printf("link throughput over loopback against bare TCP loops, medians of %d runs (MB/s of payload;\n"
              "old/new: bare loops with the link's former and present call pattern, their ratio to raw in brackets)\n",
              runs);
  row("file chunks", false, 262144, 800, runs);
  row("file chunks, small", false, 16384, 6000, runs);
  row("video, 60 KB frames", true, 60000, 3000, runs);
  row("video, 400 KB key frames", true, 400000, 500, runs);
  return 0;
}
