// Throughput of sealed TCP records over loopback against raw TCP on the same
// machine: one sender and one receiver thread per connection, whole messages
// of a few sizes. The sealed side takes the link's own record path: each
// message's header and payload sealed into one reused record and sent whole,
// the receiver gathering records with the link's read-ahead RecordReader on a
// socket that does not block, waiting only when a receive emptied it. The
// raw reference sends the same bytes whole and receives them with the same
// read-ahead pattern. Prints MB/s for both (best of three runs) and the ratio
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
#include "core/link/PayloadPool.h"
#include "core/link/RecordReader.h"
#include "core/net/Net.h"
#include "core/net/SocketIo.h"

using namespace kelvaron;

namespace {

using Pair = bench::NoDelayPair;

using bench::seconds_since;

constexpr int kReceiveWaitMs = 100;

// What the link's receive thread does for `count` records: open what the
// buffer holds, receive when it holds no whole record, wait only when the
// last receive emptied the socket.
bool receive_records(AeadSession& session, SOCKET s, size_t count, size_t length) {
  RecordReader reader;
  PayloadPool pool;
  std::vector<uint8_t> plain;
  size_t got = 0;
  while (got < count) {
    const RecordReader::Step step = reader.next(session, &plain, &pool);
    if (step == RecordReader::Step::Bad) return false;
    if (step == RecordReader::Step::Record) {
      if (plain.size() != length) return false;
      ++got;
      continue;
    }
    if (reader.drained() && wait_readable(s, kReceiveWaitMs) < 0) return false;
    const int n = reader.receive(s);
    if (n == 0 || n == -1) return false;
  }
  return true;
}

// The raw reference with the same call pattern: receives into a read-ahead
// buffer as large as the reader's, waiting only when a receive emptied the
// socket, until `total` bytes came.
bool receive_raw(SOCKET s, size_t total) {
  std::vector<char> buffer(kRecordReadAheadBytes);
  size_t got = 0;
  bool drained = true;
  while (got < total) {
    if (drained && wait_readable(s, kReceiveWaitMs) < 0) return false;
    const int n = recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n == 0) return false;
    if (n < 0) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
      drained = true;
      continue;
    }
    got += static_cast<size_t>(n);
    drained = static_cast<size_t>(n) < buffer.size();
  }
  return true;
}

// What the link's send thread does for one message: its header (the first
// bytes of its wire form) and payload sealed into the reused record, sent whole.
bool send_message(AeadSession& session, SOCKET s, const Packet& packet, const std::vector<uint8_t>& wire,
                  std::vector<uint8_t>* record) {
  return session.seal_record_parts(wire.data(), kPacketHeaderBytes, packet.payload.data(), packet.payload.size(),
                                   record) &&
         send_all(s, record->data(), record->size());
}

// MB/s of `count` messages of `message.size()` bytes, raw or sealed.
double measure(const Packet& packet, const std::vector<uint8_t>& message, size_t count, AeadSession* sender,
               AeadSession* receiver, Pair& pair) {
  bool receive_ok = true;
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    if (receiver) {
      receive_ok = receive_records(*receiver, pair.server, count, message.size());
      return;
    }
    receive_ok = receive_raw(pair.server, count * message.size());
  });
  bool send_ok = true;
  std::vector<uint8_t> record;
  for (size_t i = 0; i < count && send_ok; ++i)
    send_ok = sender ? send_message(*sender, pair.client, packet, message, &record)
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
  // The link's receiving socket does not block; the raw reference's neither.
  u_long non_blocking = 1;
  ioctlsocket(sealed_pair.server, FIONBIO, &non_blocking);
  ioctlsocket(raw_pair.server, FIONBIO, &non_blocking);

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
      const double r = measure(p, message, count, nullptr, nullptr, raw_pair);
      const double s = measure(p, message, count, &client, &host, sealed_pair);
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
