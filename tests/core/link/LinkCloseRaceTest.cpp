// Ending a link while its own threads end it too, and while a peer sends a
// record by halves: close() returns within the link's bounded waits.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <future>
#include <set>

#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "core/net/SocketIo.h"
#include "support/LinkTestSupport.h"
#include "support/Loopback.h"

using namespace kelvaron;
using kvtest::wait_until;

namespace {

// Whatever close() may wait for, it is well below the 15 s socket time-outs
// the link's calls had before they became stop-aware.
constexpr auto kCloseBound = std::chrono::seconds(3);

TEST(LinkCloseRace, TwoIoThreadsClosingAtOnceBothReturn) {
  // On the heap: should the closes deadlock, the test fails and leaves the
  // links behind instead of hanging in their destructors.
  auto* pair = new kvtest::LinkPair([](Link& host, Link& controller) {
    host.set_loopback_candidates_for_tests(true);
    controller.set_loopback_candidates_for_tests(true);
  });
  ASSERT_TRUE(pair->ok);
  ASSERT_TRUE(wait_until([&] { return pair->host.link.udp_up() && pair->controller.udp_up(); }));

  // The controller's handler closes the link on the first event of each of
  // its I/O threads, once two threads are inside it: the receive thread (a
  // key over TCP, for the input queue) and the UDP thread (a video over UDP,
  // for the receive queue). Each queue raises its own first event.
  std::mutex mutex;
  std::condition_variable cv;
  std::set<std::thread::id> entered;
  int returned = 0;
  pair->controller_events.set_then([&](LinkEvent) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (!entered.insert(std::this_thread::get_id()).second) return;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered.size() >= 2; })) return;
    }
    pair->controller.close();
    std::lock_guard<std::mutex> lock(mutex);
    ++returned;
    cv.notify_all();
  });
  const std::vector<uint8_t> frame(3000, 0x42);
  ASSERT_TRUE(pair->host.link.send(make_video(1, true, false, 64, 48, frame.data(), frame.size())));
  std::array<uint8_t, 12> key{};
  key[0] = 0x41;
  ASSERT_TRUE(pair->host.link.send(make_key(key)));

  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered.size() >= 2; }))
      << "only " << entered.size() << " of the controller's threads raised an event";
  const bool both = cv.wait_for(lock, std::chrono::seconds(20), [&] { return returned == 2; });
  lock.unlock();
  ASSERT_TRUE(both) << "the two closes wait for each other";
  EXPECT_FALSE(pair->controller.connected());
  EXPECT_TRUE(pair->controller.peer_label().empty()) << "one of the closes finished the job";
  pair->controller_events.set_then(nullptr);
  delete pair;
}

// A raw controller: the handshake on a socket of the test's own, so that the
// test decides what goes on the wire afterwards.
struct RawController {
  SOCKET socket = 0;
  AeadSession session;
  ~RawController() { close_socket(socket); }
};

// A host link whose controller is the test's raw socket, I/O started.
bool connect_raw(kvtest::HostSide& host, RawController& raw) {
  raw.socket = tcp_connect("127.0.0.1", host.port, nullptr);
  if (!raw.socket) return false;
  bool shook = false;
  std::thread client([&] {
    HandshakeOptions options;
    options.identity = &identity_key();
    HandshakeResult result;
    shook = raw.session.handshake(raw.socket, false, options, &result);
  });
  const int taken = host.serve_one();
  client.join();
  if (taken != 1 || !shook) return false;
  host.link.start_io(nullptr);
  return true;
}

long long close_ms(Link& link) {
  const auto start = std::chrono::steady_clock::now();
  auto closed = std::async(std::launch::async, [&] { link.close(); });
  EXPECT_EQ(closed.wait_for(kCloseBound), std::future_status::ready);
  closed.wait();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(LinkCloseRace, APeerThatStoppedReadingDoesNotHoldClose) {
  kvtest::HostSide host;
  ASSERT_NE(host.port, 0);
  RawController raw;
  ASSERT_TRUE(connect_raw(host, raw));
  // The peer reads nothing: once the socket buffers are full the host's
  // sender waits for room, and its queue stops moving.
  const std::vector<uint8_t> mib(1u << 20, 0x11);
  uint64_t offset = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        while (host.link.queued() < 8) host.link.send(make_file_chunk(2, offset++, mib.data(), mib.size()));
        Sleep(300);
        return host.link.queued() >= 8;
      },
      30000));
  const long long took = close_ms(host.link);
  printf("close() against a peer that stopped reading took %lld ms\n", took);
  EXPECT_FALSE(host.link.connected());
}

TEST(LinkCloseRace, AHalfReceivedRecordDoesNotHoldClose) {
  kvtest::HostSide host;
  ASSERT_NE(host.port, 0);
  RawController raw;
  ASSERT_TRUE(connect_raw(host, raw));

  auto sealed = [&](const Packet& m) {
    const std::vector<uint8_t> plain = serialize_packet(m);
    std::vector<uint8_t> record;
    EXPECT_TRUE(raw.session.seal_record_bytes(plain.data(), plain.size(), &record));
    return record;
  };
  // One whole record shows the reader at work.
  const std::vector<uint8_t> first = sealed(make_control(15u, 7));
  ASSERT_TRUE(send_all(raw.socket, first.data(), first.size()));
  const auto got = kvtest::drain_until(host.link, [](const auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u);

  // Then half of a file chunk, and nothing more.
  const std::vector<uint8_t> data(64u << 10, 0x33);
  const std::vector<uint8_t> second = sealed(make_file_chunk(3, 0, data.data(), data.size()));
  ASSERT_TRUE(send_all(raw.socket, second.data(), second.size() / 2));
  Sleep(300);  // the reader takes in the half and waits for the rest

  const long long took = close_ms(host.link);
  printf("close() with a half record took %lld ms\n", took);
  EXPECT_FALSE(host.link.connected());
}

}  // namespace
