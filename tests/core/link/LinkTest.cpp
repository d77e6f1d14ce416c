// Real host and controller links over loopback: how a connection comes up,
// what travels and in which order, and how it ends.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "support/PacketFields.h"
#include "support/LinkTestSupport.h"
#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "support/Loopback.h"
#include "support/LogCapture.h"

using namespace kelvaron;
using kvtest::LinkPair;
using kvtest::wait_until;

namespace {

bool has_type(const std::vector<Packet>& all, PacketType type) {
  for (const Packet& m : all) {
    if (m.type == static_cast<uint32_t>(type)) return true;
  }
  return false;
}

using kvtest::u32_at;

Packet pointer(float x, float y, uint32_t buttons, bool relative) {
  Packet m;
  m.type = static_cast<uint32_t>(PacketType::Pointer);
  m.a = relative ? kPointerRelative : 0;
  m.payload.resize(16);
  std::memcpy(m.payload.data(), &x, 4);
  std::memcpy(m.payload.data() + 4, &y, 4);
  std::memcpy(m.payload.data() + 8, &buttons, 4);
  return m;
}

Packet key_up(uint32_t vk) {
  std::array<uint8_t, 12> e{};
  std::memcpy(e.data(), &vk, 4);
  return make_key(e);
}

}  // namespace

TEST(Link, ConnectsAndCarriesMessagesBothWays) {
  LinkPair p;
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.host.link.peer_label(), "127.0.0.1");
  EXPECT_EQ(p.controller.peer_label(), "127.0.0.1");
  EXPECT_EQ(p.controller.peer_fingerprint(), identity_key().fingerprint());
  EXPECT_EQ(p.controller.last_result(), 0);
  EXPECT_FALSE(p.controller.password_bound());
  EXPECT_EQ(p.host.link.udp_port(), p.host.port);  // the UDP socket shares the port number
  EXPECT_NE(p.controller.udp_port(), 0);

  ASSERT_TRUE(p.controller.send(make_chat("hello host")));
  auto got = kvtest::drain_until(p.host.link, [](const auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), "hello host");
  EXPECT_EQ(got[0].magic, kPacketMagic);
  EXPECT_GT(p.host.link.bytes_received(), 24u + 36u);
  EXPECT_GE(p.host_events.count(LinkEvent::Queued), 1u);

  ASSERT_TRUE(p.host.link.send(make_chat("hello controller")));
  got = kvtest::drain_until(p.controller, [](const auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, static_cast<uint32_t>(PacketType::Chat));
}

TEST(Link, HostAnswersPingWithPongAndNeverQueuesIt) {
  LinkPair p;
  ASSERT_TRUE(p.ok);
  ASSERT_TRUE(p.controller.send(make_control(kControlPing, 1234)));
  ASSERT_TRUE(p.controller.send(make_chat("after the ping")));
  const auto at_controller = kvtest::drain_until(p.controller, [](const auto& all) { return !all.empty(); });
  ASSERT_EQ(at_controller.size(), 1u);
  EXPECT_TRUE(is_control_kind(at_controller[0], kControlPong));
  EXPECT_EQ(u32_at(at_controller[0], 4), 1234u);
  const auto at_host =
      kvtest::drain_until(p.host.link, [](const auto& all) { return has_type(all, PacketType::Chat); });
  ASSERT_EQ(at_host.size(), 1u);  // only the chat: the ping was answered, not queued

  // A controller link does not answer pings by itself.
  ASSERT_TRUE(p.host.link.send(make_control(kControlPing, 9)));
  const auto ping = kvtest::drain_until(p.controller, [](const auto& all) { return !all.empty(); });
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_TRUE(is_control_kind(ping[0], kControlPing));
}

TEST(Link, PasswordProofAndRefusal) {
  struct Case {
    const char* controller_password;
    bool connects;
    int32_t result;
  };
  for (const Case& c : {Case{"hunter2", true, 0}, Case{"wrong", false, 3}, Case{"", false, 4}}) {
    LinkPair p([&](Link& host, Link& controller) {
      host.set_password("hunter2");
      host.set_require_password(true);
      controller.set_password(c.controller_password);
    });
    EXPECT_EQ(p.ok, c.connects) << c.controller_password;
    EXPECT_EQ(p.controller.last_result(), c.result) << c.controller_password;
    if (c.connects) {
      EXPECT_TRUE(p.host.link.password_bound());
      EXPECT_EQ(p.host.link.password_index(), 0);
    }
  }
}

TEST(Link, ProbeLearnsTheHostFingerprintAndEndsUnsuccessfully) {
  kvtest::HostSide host;
  ASSERT_NE(host.port, 0);
  Link controller;
  controller.set_probe_only(true);
  bool connected = true;
  std::thread dial([&] { connected = controller.connect("127.0.0.1", host.port, nullptr); });
  EXPECT_EQ(host.serve_one(), 2);
  dial.join();
  EXPECT_FALSE(connected);
  EXPECT_EQ(controller.last_result(), 7);
  EXPECT_EQ(controller.peer_fingerprint(), identity_key().fingerprint());
  EXPECT_TRUE(controller.peer_label().empty());
  EXPECT_EQ(controller.attempt_label(), "127.0.0.1");
  EXPECT_EQ(host.link.last_result(), 1);
}

TEST(Link, ConnectToAClosedPortFailsWithResultOne) {
  kvtest::winsock_up();
  Link controller;
  EXPECT_FALSE(controller.connect("127.0.0.1", kvtest::closed_port(), nullptr));
  EXPECT_EQ(controller.last_result(), 1);
  EXPECT_FALSE(controller.connected());
}

TEST(Link, ListenStaysTcpOnlyWhenItsUdpPortIsTaken) {
  kvtest::winsock_up();
  kvtest::LogCapture log;
  Link host;
  // A UDP port whose TCP twin is free; other programs on this machine may
  // hold the TCP side of the first ones tried.
  SOCKET udp = 0;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && !port; ++attempt) {
    udp = udp_bind(0);
    ASSERT_NE(udp, 0u);
    if (host.listen(local_port(udp))) {
      port = local_port(udp);
    } else {
      close_socket(udp);
    }
  }
  ASSERT_NE(port, 0);
  EXPECT_EQ(host.listen_port(), port);
  EXPECT_EQ(host.udp_port(), 0);
  EXPECT_NE(log.text().find("udp bind " + std::to_string(port) + " failed, media stays on TCP"), std::string::npos);
  close_socket(udp);
}

TEST(Link, SixHandshakesAtMostAndTheSeventhWaitsInTheBacklog) {
  kvtest::HostSide host;
  ASSERT_NE(host.port, 0);
  std::vector<SOCKET> clients;
  for (int i = 1; i <= 7; ++i) {
    const std::string source = "127.0.0." + std::to_string(i);
    clients.push_back(kvtest::connect_loopback_from(host.port, source.c_str()));
  }
  int accepted = 0;
  wait_until([&] {
    accepted += host.link.accept_one(false) ? 1 : 0;
    return accepted == 6;
  });
  EXPECT_EQ(accepted, 6);
  EXPECT_EQ(host.link.pending_count(), 6u);
  EXPECT_FALSE(host.link.accept_one(false));  // the seventh stays queued
  host.link.stop_pending();
  EXPECT_EQ(host.link.pending_count(), 0u);
  EXPECT_TRUE(wait_until([&] { return host.link.accept_one(false); }));
  host.link.stop_pending();
  for (SOCKET& s : clients) kvtest::close_and_clear(s);
}

TEST(Link, OneSourceHoldsAtMostTwoHandshakeSlots) {
  kvtest::HostSide host;
  ASSERT_NE(host.port, 0);
  std::vector<SOCKET> trickle;
  for (int i = 0; i < 3; ++i) trickle.push_back(kvtest::connect_loopback_from(host.port, "127.0.0.1"));
  int tries = 0;
  wait_until([&] {
    host.link.accept_one(false);
    return ++tries >= 3 && host.link.pending_count() == 2;
  });
  EXPECT_EQ(host.link.pending_count(), 2u);
  // The third connection from that address was closed at once...
  char byte = 0;
  EXPECT_TRUE(wait_until([&] {
    for (SOCKET s : trickle) {
      u_long nonblocking = 1;
      ioctlsocket(s, FIONBIO, &nonblocking);
      if (recv(s, &byte, 1, 0) == 0) return true;
    }
    return false;
  }));
  // ...while another source still gets a slot.
  SOCKET other = kvtest::connect_loopback_from(host.port, "127.0.0.2");
  EXPECT_TRUE(wait_until([&] { return host.link.accept_one(false); }));
  EXPECT_EQ(host.link.pending_count(), 3u);
  host.link.stop_pending();
  kvtest::close_and_clear(other);
  for (SOCKET& s : trickle) kvtest::close_and_clear(s);
}

TEST(Link, AHandshakeThatDragsOnIsCutAfter4000MsWhenTheHostLooks) {
  kvtest::HostSide host;
  ASSERT_NE(host.port, 0);
  // A client that never completes its hello but keeps each read of the
  // host's under the per-step time-out: one byte every 400 ms.
  SOCKET client = kvtest::connect_loopback(host.port);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      const char byte = 'K';
      if (send(client, &byte, 1, 0) != 1) break;
      for (int k = 0; k < 8 && !stop; ++k) Sleep(50);
    }
  });
  // Measured from before the accept, which starts the handshake's clock: a
  // cut that came early shows as a shorter wait whatever the scheduling.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return host.link.accept_one(false); }));
  int result = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        result = host.link.take_pending();
        return result != 0;
      },
      15000));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result, 2);
  EXPECT_EQ(host.link.last_result(), 1);
  // Not cut before its time (the link's clock counts whole milliseconds).
  EXPECT_GE(waited, std::chrono::milliseconds(kHandshakeCutMs - 1));
  stop = true;
  trickle.join();
  kvtest::close_and_clear(client);
}

TEST(Link, TakePendingAdoptsTheFirstFinishedAndDropsTheOther) {
  kvtest::EventLog second_events;  // outlives the links whose threads call it
  kvtest::HostSide host;
  ASSERT_NE(host.port, 0);
  Link first, second;
  bool first_ok = false, second_ok = false;
  std::thread a([&] { first_ok = first.connect("127.0.0.1", host.port, nullptr); });
  ASSERT_TRUE(wait_until([&] { return host.link.accept_one(false); }));
  std::thread b([&] { second_ok = second.connect("127.0.0.1", host.port, nullptr); });
  ASSERT_TRUE(wait_until([&] { return host.link.accept_one(false); }));
  a.join();
  b.join();  // both handshakes are finished on the host's side too
  ASSERT_TRUE(first_ok && second_ok);
  EXPECT_EQ(host.link.take_pending(), 1);
  EXPECT_EQ(host.link.pending_count(), 0u);

  host.link.start_io(nullptr);
  first.start_io(nullptr);
  second.start_io(second_events.handler());
  ASSERT_TRUE(host.link.send(make_chat("to the first")));
  EXPECT_EQ(kvtest::drain_until(first, [](const auto& all) { return !all.empty(); }).size(), 1u);
  EXPECT_TRUE(wait_until([&] { return !second.connected(); }));  // the other one was shut down
  EXPECT_TRUE(wait_until([&] { return second_events.count(LinkEvent::Down) == 1; }));
  first.close();
  second.close();
  host.link.close();
}

TEST(Link, ASecondControllerIsHandedToAGuestLink) {
  LinkPair p;
  ASSERT_TRUE(p.ok);
  // The guest's connection is made here, so it is waiting in the host's
  // backlog before the host is asked to accept it.
  SOCKET guest_socket = kvtest::connect_loopback(p.host.port);
  ASSERT_NE(guest_socket, 0u);
  Link guest_controller;
  bool ok = false;
  std::thread dial([&] { ok = guest_controller.connect_over(guest_socket, false); });
  EXPECT_FALSE(p.host.link.accept_one(false));  // busy without permission
  ASSERT_TRUE(wait_until([&] { return p.host.link.accept_one(true); }));
  HandoverTake take;
  ASSERT_TRUE(wait_until([&] {
    take = p.host.link.take_pending_handover();
    return take.status != 0;
  }));
  dial.join();
  ASSERT_EQ(take.status, 1u);
  ASSERT_TRUE(ok);
  EXPECT_EQ(take.label, "127.0.0.1");
  EXPECT_EQ(take.fingerprint, identity_key().fingerprint());

  Link guest;
  ASSERT_TRUE(guest.adopt_handover(std::move(take.handover)));
  EXPECT_NE(guest.udp_port(), 0);
  guest.start_io(nullptr);
  guest_controller.start_io(nullptr);
  ASSERT_TRUE(guest_controller.send(make_chat("guest")));
  const auto got = kvtest::drain_until(guest, [](const auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u);
  // The first session is untouched.
  ASSERT_TRUE(p.controller.send(make_chat("main")));
  EXPECT_EQ(kvtest::drain_until(p.host.link, [](const auto& all) { return !all.empty(); }).size(), 1u);
  guest_controller.close();
  guest.close();
}

TEST(Link, ControlOvertakesFileChunksQueuedBehindAFullReceiver) {
  kvtest::LogCapture log;
  LinkPair p;
  ASSERT_TRUE(p.ok);
  // 100 chunks of 1 MiB: the host does not drain, its receive queue fills at
  // 64 MiB, its reader holds, and the rest stays queued at the controller.
  const std::vector<uint8_t> mib(1u << 20, 0xC3);
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(p.controller.send(make_file_chunk(5, i, mib.data(), mib.size())));
  size_t still_queued = 0;
  ASSERT_TRUE(wait_until([&] {
    const size_t before = p.controller.queued();
    Sleep(300);
    still_queued = p.controller.queued();
    return still_queued == before && still_queued > 0;
  }));
  ASSERT_TRUE(p.controller.send(make_control(37u, 0x1FFF)));
  Sleep(1100);  // long enough for the held reads to be logged

  const auto all = kvtest::drain_until(p.host.link, [](const auto& got) { return got.size() == 101; }, 30000);
  ASSERT_EQ(all.size(), 101u);
  size_t control_at = all.size();
  uint64_t expect_offset = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].type == static_cast<uint32_t>(PacketType::Control)) {
      control_at = i;
      continue;
    }
    uint64_t offset;
    std::memcpy(&offset, all[i].payload.data(), 8);
    EXPECT_EQ(offset, expect_offset++);  // the chunks themselves stay in order
  }
  // Every chunk that was still queued when the control was sent came after it.
  EXPECT_GE(all.size() - 1 - control_at, still_queued);
  EXPECT_NE(log.text().find("recv queue over 64 MB, held reads for"), std::string::npos);
}

TEST(Link, EachSendersOrderHoldsWhenSeveralThreadsSendAtOnce) {
  LinkPair p;
  ASSERT_TRUE(p.ok);
  // Two threads send chats and two send file chunks, which travel in a queue
  // of their own; each message names its sender and its number.
  constexpr int kSenders = 4;
  constexpr int kEach = 250;
  std::atomic<int> go{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      ++go;
      while (go.load() < kSenders) std::this_thread::yield();  // all start together
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = std::to_string(t) + ":" + std::to_string(i);
        Packet m = t < 2 ? make_chat(tag)
                         : make_file_chunk(static_cast<uint32_t>(t), static_cast<uint64_t>(i),
                                           reinterpret_cast<const uint8_t*>(tag.data()), tag.size());
        if (!p.controller.send(std::move(m))) ++refused;
      }
    });
  }
  for (std::thread& s : senders) s.join();
  ASSERT_EQ(refused.load(), 0);

  const auto got = kvtest::drain_until(p.host.link, [](const auto& all) { return all.size() >= kSenders * kEach; },
                                       60000);
  ASSERT_EQ(got.size(), static_cast<size_t>(kSenders * kEach));
  std::vector<int> next(kSenders, 0);
  for (const Packet& m : got) {
    const bool chunk = m.type == static_cast<uint32_t>(PacketType::File);
    ASSERT_TRUE(chunk || m.type == static_cast<uint32_t>(PacketType::Chat));
    const std::string tag(m.payload.begin() + (chunk ? 8 : 0), m.payload.end());
    const int t = std::stoi(tag.substr(0, tag.find(':')));
    const int i = std::stoi(tag.substr(tag.find(':') + 1));
    ASSERT_TRUE(t >= 0 && t < kSenders) << tag;
    ASSERT_EQ(i, next[t]) << "sender " << t << " out of order";
    ++next[t];
  }
}

TEST(Link, DroppedVideoIsFlaggedOnTheSideThatDroppedIt) {
  LinkPair p;
  ASSERT_TRUE(p.ok);
  auto frame = [](int n) {
    const std::vector<uint8_t> data(2000, static_cast<uint8_t>(n));
    return make_video(1, false, false, 64, 48, data.data(), data.size());
  };

  // The host's owner does not drain: the host keeps the 12 newest frames and
  // counts the 8 older ones it let go.
  for (int n = 0; n < 20; ++n) {
    // One at a time, so that none is refused on the sending side.
    ASSERT_TRUE(wait_until([&] { return p.controller.queued_video() == 0; }));
    ASSERT_TRUE(p.controller.send(frame(n)));
  }
  EXPECT_FALSE(p.controller.video_dropped());
  ASSERT_TRUE(wait_until([&] { return p.host.link.video_dropped_in() >= 8; }, 30000));
  EXPECT_TRUE(p.host.link.video_dropped());
  std::vector<Packet> kept;
  p.host.link.drain(&kept);
  ASSERT_EQ(kept.size(), 12u);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].payload.back(), 8 + i) << "the newest, in order";
  EXPECT_EQ(p.host.link.video_dropped_in(), 8);
  p.host.link.clear_video_dropped();
  EXPECT_FALSE(p.host.link.video_dropped());

  // The controller cannot send: the host's receive queue is full of file
  // chunks (64 MiB), its reader holds and the connection fills up. Frames wait
  // on the controller's side; the fifth waiting one is refused.
  const std::vector<uint8_t> mib(1u << 20, 0x3C);
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(p.controller.send(make_file_chunk(9, i, mib.data(), mib.size())));
  ASSERT_TRUE(wait_until(
      [&] {
        const size_t before = p.controller.queued();
        Sleep(300);
        return p.controller.queued() == before && before > 0;
      },
      60000));
  int refused = 0;
  for (int n = 0; n < 6 && refused == 0; ++n) refused += p.controller.send(frame(100 + n)) ? 0 : 1;
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(p.controller.video_dropped());
  EXPECT_FALSE(p.host.link.video_dropped()) << "nothing was dropped at the host this time";
}

TEST(Link, PointerMovesMergeOnTheHostsInputQueue) {
  LinkPair p;
  ASSERT_TRUE(p.ok);
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(p.controller.send(pointer(10.f * i, 5.f * i, 0, false)));
  ASSERT_TRUE(p.controller.send(key_up(0x10)));
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(p.controller.send(pointer(1.f, 2.f, 0, true)));
  ASSERT_TRUE(p.controller.send(make_chat("marker")));  // arrives after all of them
  kvtest::drain_until(p.host.link, [](const auto& all) { return !all.empty(); });

  std::vector<Packet> input;
  ASSERT_EQ(p.host.link.take_input(&input, 1000), 3u);
  float x, y;
  std::memcpy(&x, input[0].payload.data(), 4);
  std::memcpy(&y, input[0].payload.data() + 4, 4);
  EXPECT_EQ(x, 100.f);  // the last absolute position
  EXPECT_EQ(y, 50.f);
  EXPECT_TRUE(is_key_up(input[1]));
  std::memcpy(&x, input[2].payload.data(), 4);
  std::memcpy(&y, input[2].payload.data() + 4, 4);
  EXPECT_EQ(x, 10.f);  // relative moves add up
  EXPECT_EQ(y, 20.f);
  EXPECT_EQ(p.host.link.take_input(&input, 0), 0u);
}

TEST(Link, ProtocolViolationIsLoggedAndDropsTheLink) {
  kvtest::LogCapture log;
  LinkPair p;
  ASSERT_TRUE(p.ok);
  const uint8_t frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(p.controller.send(make_video(1, false, false, 0, 720, frame, sizeof frame)));
  ASSERT_TRUE(wait_until([&] { return p.host_events.count(LinkEvent::Down) == 1; }));
  EXPECT_FALSE(p.host.link.connected());
  EXPECT_EQ(p.host.link.last_receive_ms(), 0);
  EXPECT_NE(log.text().find("protocol violation: type 2 payload 8 bytes, dropping link"), std::string::npos);
  std::vector<Packet> got;
  EXPECT_EQ(p.host.link.drain(&got), 0u);  // the message never reached the owner
  EXPECT_FALSE(p.host.link.send(make_chat("too late")));

  p.host.link.close();  // what the owner does on event 1; the controller sees the end
  EXPECT_TRUE(wait_until([&] { return !p.controller.connected(); }));
  EXPECT_TRUE(wait_until([&] { return p.controller_events.count(LinkEvent::Down) == 1; }));
}

TEST(Link, AWorkerOfAnEarlierConnectionCannotSendIntoANewerOne) {
  kvtest::HostSide host;
  ASSERT_NE(host.port, 0);
  Link controller;
  uint64_t old_epoch = 0;
  for (int round = 0; round < 2; ++round) {
    bool ok = false;
    std::thread dial([&] { ok = controller.connect("127.0.0.1", host.port, nullptr); });
    ASSERT_EQ(host.serve_one(), 1);
    dial.join();
    ASSERT_TRUE(ok);
    host.link.start_io(nullptr);
    controller.start_io(nullptr);
    if (round == 0) {
      old_epoch = controller.epoch();
      EXPECT_TRUE(controller.send(make_chat("first"), old_epoch));
      EXPECT_EQ(kvtest::drain_until(host.link, [](const auto& all) { return !all.empty(); }).size(), 1u);
      controller.close();
      host.link.close();
      EXPECT_FALSE(controller.send(make_chat("while closed"), old_epoch));
    }
  }
  EXPECT_NE(controller.epoch(), old_epoch);
  EXPECT_FALSE(controller.send(make_chat("stale"), old_epoch));
  EXPECT_TRUE(controller.send(make_chat("current"), controller.epoch()));
  const auto got = kvtest::drain_until(host.link, [](const auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), "current");
  controller.close();
  host.link.close();
}

TEST(Link, SendLastDeliversTheFarewellAndCloses) {
  LinkPair p;
  ASSERT_TRUE(p.ok);
  // The wait ends when the queues are empty, not at its bound, which is
  // widened here: a loaded machine may not run the send thread within 100 ms.
  p.controller.set_send_last_wait_for_tests(60000);
  auto farewell = std::async(std::launch::async, [&] { p.controller.send_last(make_control(15u, 3)); });
  ASSERT_EQ(farewell.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "send_last waited out its bound";
  EXPECT_FALSE(p.controller.connected());
  const auto got = kvtest::drain_until(p.host.link, [](const auto& all) { return !all.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(is_control_kind(got[0], 15));
  EXPECT_TRUE(wait_until([&] { return !p.host.link.connected(); }));
}

TEST(Link, CloseNeverHangsWhateverTheTrafficOrTheThread) {
  for (int round = 0; round < 4; ++round) {
    LinkPair p;
    ASSERT_TRUE(p.ok);
    std::atomic<bool> stop{false};
    // Traffic in both directions from several threads, pings included;
    // nobody drains, so the receive queues fill and the readers hold.
    std::vector<std::thread> senders;
    const std::vector<uint8_t> block(256u << 10, 7);
    for (Link* link : {&p.controller, &p.host.link}) {
      senders.emplace_back([&, link] {
        for (uint64_t i = 0; !stop; ++i) {
          link->send(make_file_chunk(1, i, block.data(), block.size()));
          link->send(make_control(kControlPing, static_cast<uint32_t>(i)));
          if (link->queued() > 64) Sleep(1);
        }
      });
    }
    Sleep(200);
    auto closed = std::async(std::launch::async, [&] {
      if (round % 2 == 1) p.controller.close();
      p.host.link.close();
    });
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
    closed.wait();
    stop = true;
    for (auto& t : senders) t.join();
    EXPECT_FALSE(p.host.link.connected());
  }
}

TEST(Link, CloseIsNotHeldByASenderBlockedOnAPeerThatStoppedReading) {
  LinkPair p;
  ASSERT_TRUE(p.ok);
  // The controller never drains: its receive queue fills at 64 MiB, its
  // reader stops, the connection fills up and the host's sender blocks.
  const std::vector<uint8_t> mib(1u << 20, 0x11);
  uint64_t sent = 0;
  size_t queued = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        while (p.host.link.queued() < 8) p.host.link.send(make_file_chunk(2, sent++, mib.data(), mib.size()));
        const uint64_t before = p.controller.bytes_received();
        Sleep(500);
        queued = p.host.link.queued();
        // Nothing arrives and nothing leaves the host's queue: its sender is stuck.
        return p.controller.bytes_received() == before && before > (64u << 20) && queued >= 7;
      },
      60000));
  Sleep(300);
  auto closed = std::async(std::launch::async, [&] { p.host.link.close(); });
  // A send blocked in the socket would hold close() for the 15 s send time-out.
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  closed.wait();
}

TEST(Link, CloseFromAnEventHandlerOnTheLinksOwnThread) {
  std::atomic<int> downs{0};
  kvtest::HostSide host;
  ASSERT_NE(host.port, 0);
  Link controller;
  bool ok = false;
  std::thread dial([&] { ok = controller.connect("127.0.0.1", host.port, nullptr); });
  ASSERT_EQ(host.serve_one(), 1);
  dial.join();
  ASSERT_TRUE(ok);
  host.link.start_io(nullptr);
  controller.start_io([&](LinkEvent e) {
    if (e == LinkEvent::Down) {
      ++downs;
      controller.close();  // runs on the controller's receive thread
    }
  });
  host.link.close();
  EXPECT_TRUE(wait_until([&] { return downs == 1; }));
  EXPECT_TRUE(wait_until([&] { return controller.peer_label().empty(); }));
  // A later close from the owner joins the thread that closed itself.
  auto closed = std::async(std::launch::async, [&] { controller.close(); });
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
