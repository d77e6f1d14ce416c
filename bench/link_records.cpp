// Throughput of sealed TCP records over loopback against raw TCP on the same
// machine: one sender and one receiver thread per connection, whole messages
// of a few sizes. Prints MB/s for both (best of three runs) and the ratio
// sealed / raw.
//
//   bench_link_records.exe [megabytes per size, default 128]
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "BenchNet.h"
#include "core/link/AeadSession.h"
#include "core/link/IdentityKey.h"
#include "core/link/Packet.h"
#include "core/net/SocketIo.h"

using namespace kelvaron;

namespace {

using Pair = bench::NoDelayPair;

using bench::seconds_since;

// MB/s of `count` messages of `message.size()` bytes, raw or sealed.
double measure(const std::vector<uint8_t>& message, size_t count, AeadSession* sender, AeadSession* receiver,
               Pair& pair) {
  bool receive_ok = true;
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<uint8_t> in(message.size());
    for (size_t i = 0; i < count && receive_ok; ++i)
      receive_ok = receiver ? receiver->open_record(pair.server, &in) : recv_exact(pair.server, in.data(), in.size());
  });
  bool send_ok = true;
  for (size_t i = 0; i < count && send_ok; ++i)
    send_ok = sender ? sender->seal_record(pair.client, message.data(), message.size())
                     : send_all(pair.client, message.data(), message.size());
  reader.join();
  const double elapsed = seconds_since(start);
  if (!send_ok || !receive_ok) return -1;
  return static_cast<double>(message.size()) * count / elapsed / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 128;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);

  const std::unique_ptr<IdentityKey> host_key = IdentityKey::generate();
  const std::unique_ptr<IdentityKey> client_key = IdentityKey::generate();
  Pair sealed_pair;
  AeadSession host, client;
  HandshakeOptions host_options, client_options;
  host_options.identity = host_key.get();
  client_options.identity = client_key.get();
  bool host_ok = false;
  std::thread host_thread([&] { host_ok = host.handshake(sealed_pair.server, true, host_options, nullptr); });
  const bool client_ok = client.handshake(sealed_pair.client, false, client_options, nullptr);
  host_thread.join();
  if (!host_ok || !client_ok) {
    fprintf(stderr, "handshake failed\n");
    return 1;
  }
  Pair raw_pair;

  printf("%-10s %12s %12s %8s\n", "message", "raw MB/s", "sealed MB/s", "ratio");
  for (const size_t payload : {1024u, 16u << 10, 256u << 10, 1u << 20}) {
    Packet p;
    p.type = static_cast<uint32_t>(PacketType::Video);
    p.a = 1920;
    p.b = 1080;
    p.payload.assign(payload, 0x3C);
    const std::vector<uint8_t> message = serialize_packet(p);
    // Small messages are bounded by count: each socket call is costly under Wine.
    const size_t count = std::clamp<size_t>((megabytes << 20) / message.size(), 1, 5000);
    double raw = 0, sealed = 0;
    bool failed = false;
    for (int round = 0; round < 3 && !failed; ++round) {  // best of three, alternating
      const double r = measure(message, count, nullptr, nullptr, raw_pair);
      const double s = measure(message, count, &client, &host, sealed_pair);
      failed = r <= 0 || s <= 0;
      raw = std::max(raw, r);
      sealed = std::max(sealed, s);
    }
    if (failed) {
      fprintf(stderr, "transfer failed at %zu bytes\n", message.size());
      return 1;
    }
    printf("%-10zu %12.1f %12.1f %8.3f\n", message.size(), raw, sealed, sealed / raw);
    fflush(stdout);
  }
  return 0;
}
