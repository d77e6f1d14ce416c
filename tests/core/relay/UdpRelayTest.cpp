// Asking the relay of a session for a UDP relay, and datagrams through the
// fixture's forwarder with the tickets it hands out.
#include <gtest/gtest.h>

#include <cstring>

#include "core/base/Hex.h"
#include "core/net/Net.h"
#include "core/relay/RelayClient.h"
#include "core/relay/RelayDial.h"
#include "core/relay/UdpRelay.h"
#include "support/NetTestSupport.h"
#include "support/FakeRelay.h"

using namespace kelvaron;
using kvtest::FakeRelay;
using Opts = nlohmann::json;

namespace {

// Tickets are 32 hex digits for 16 bytes. One constant is lower case and the other upper, so
// accepting both in one answer shows that the parser takes either case.
const std::string kTicketA = "00112233445566778899aabbccddeeff";
const std::string kTicketB = "FFEEDDCCBBAA99887766554433221100";

// Good rows show that ports 1 to 65535 pass and that runs of spaces or tabs may separate the
// fields. Bad rows each break one rule: substr(2) leaves 30 digits, while substr(1) plus "g" keeps
// 32 characters, the last of them no hex digit. Tickets are compared as bytes, so a change of case
// does not make them different.
TEST(UdpRelay, AnswerRule) {
  struct Case {
    std::string answer;
    bool ok;
  } cases[] = {
      {"UDP 40000 " + kTicketA + " " + kTicketB, true},
      {"UDP  1\t" + kTicketA + "  " + kTicketB, true},
      {"UDP 65535 " + kTicketA + " " + kTicketB, true},
      {"UDP 40000 " + kTicketA + " " + kTicketA, false},
      {"UDP 40000 " + kTicketA + " 00112233445566778899AABBCCDDEEFF", false},  // equal in another case
      {"UDP 0 " + kTicketA + " " + kTicketB, false},
      {"UDP 123456 " + kTicketA + " " + kTicketB, false},
      {"UDP 65536 " + kTicketA + " " + kTicketB, false},
      {"UDP 4000x " + kTicketA + " " + kTicketB, false},
      {"UDP 40000 " + kTicketA + " " + kTicketB + " extra", false},
      {"UDP 40000 " + kTicketA, false},
      {"UDP 40000 " + kTicketA + " " + kTicketB.substr(2), false},
      {"UDP 40000 " + kTicketA + " " + kTicketB.substr(1) + "g", false},
      {"TCP 40000 " + kTicketA + " " + kTicketB, false},
  };
  for (const Case& c : cases) {
    UdpRelayTickets tickets;
    EXPECT_EQ(parse_udp_relay_answer(c.answer, &tickets), c.ok) << c.answer;
  }
  UdpRelayTickets tickets;
  ASSERT_TRUE(parse_udp_relay_answer("UDP 40000 " + kTicketA + " " + kTicketB, &tickets));
  EXPECT_EQ(tickets.port, 40000);
  EXPECT_EQ(to_hex(tickets.host_ticket.data(), 16), kTicketA);
  // kTicketB went in as upper case and to_hex writes lower case, so the literal is spelled out
  // here.
  EXPECT_EQ(to_hex(tickets.controller_ticket.data(), 16), "ffeeddccbbaa99887766554433221100");
}

// 40000 is 0x9C40, so the payload starts with 0x9C, 0x40. The 16 ticket bytes follow unchanged,
// which makes 18 in all.
TEST(UdpRelay, TicketMessageCarriesThePortHighByteFirst) {
  std::array<uint8_t, 16> ticket;
  // Bytes 1 to 16 all differ, so a shifted or reordered copy would show.
  for (size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<uint8_t>(i + 1);
  const Packet p = make_udp_relay_ticket(40000, ticket);
  EXPECT_EQ(p.type, static_cast<uint32_t>(PacketType::UdpRelayTicket));
  EXPECT_EQ(p.a, 0u);
  EXPECT_EQ(p.b, 0u);
  EXPECT_EQ(p.sub, 0u);
  ASSERT_EQ(p.payload.size(), 18u);
  EXPECT_EQ(p.payload[0], 0x9C);
  EXPECT_EQ(p.payload[1], 0x40);
  EXPECT_TRUE(std::equal(ticket.begin(), ticket.end(), p.payload.begin() + 2));
}

// Polls done before handing the job back, because ok, error and tickets are results of the
// finished job. The check is an EXPECT since ASSERT needs a void function; after a timeout the
// caller still gets the job.
std::unique_ptr<UdpRelayJob> finished_job(const std::string& relay, const std::string& token) {
  auto job = start_udp_relay_job(relay, token);
  EXPECT_TRUE(kvtest::eventually([&] { return job->done.load(); }));
  return job;
}

TEST(UdpRelay, FailuresNameTheirCause) {
  kvtest::EnvOverride no_tunnel(L"KELVARON_RELAY_WS", L"off");
  set_relay_443_first_until(0);
  FakeRelay relay;
  // Well formed apart from its equal tickets, so the parser refuses it. The job then reports the
  // first 40 characters of the answer: the 10 of "UDP 40000 " and 30 digits of the first ticket.
  const std::string equal = "UDP 40000 " + kTicketA + " " + kTicketA;
  struct Case {
    Opts answer;  // null: the relay's own answer
    std::string token;
    std::string relay;
    std::string error;
  } cases[] = {
      {nullptr, "", relay.text(), "no relay session"},
      {nullptr, "tok", "[bad", "no relay session"},
      {nullptr, "tok", "127.0.0.1:" + std::to_string(kvtest::closed_port()), "cannot reach the relay"},
      {"@drop", "tok", relay.text(), "no answer"},
      {nullptr, "unknown-token", relay.text(), "ERR badtoken"},
      {equal, "tok", relay.text(), equal.substr(0, 40)},
  };
  for (const Case& c : cases) {
    // Set anew for each row: the unknown-token row follows "@drop" and needs the relay's own
    // answer back.
    relay.set({{"answers", c.answer.is_null() ? Opts::object() : Opts{{"UDPRELAY", c.answer}}}});
    const auto job = finished_job(c.relay, c.token);
    EXPECT_FALSE(job->ok) << c.error;
    EXPECT_EQ(job->error, c.error);
  }
  // The empty token never reached the relay.
  EXPECT_EQ(relay.count_received("UDPRELAY"), 3u);
}

// One end of the UDP path, on a port the system picks. It owns its socket and must not be copied,
// as each copy would close the same handle.
struct Udp {
  Udp() : socket(udp_bind_v4(0)) {}
  ~Udp() { close_socket(socket); }
  // A datagram is the 4-byte tag, the 16 raw ticket bytes, then the payload: "forged" makes 4 + 16
  // + 6 = 26 bytes. The other end is expected to receive the payload alone.
  void send(uint16_t port, const std::array<uint8_t, 16>& ticket, const std::string& payload) {
    std::string datagram = "KVR1";
    datagram.append(reinterpret_cast<const char*>(ticket.data()), ticket.size());
    datagram += payload;
    udp_send_to(socket, datagram.data(), static_cast<int>(datagram.size()), "127.0.0.1", port);
  }
  // A failed or timed-out receive gives an empty string, which then fails the caller's comparison
  // instead of hanging the test.
  std::string receive() {
    char buffer[2048];
    std::string from;
    uint16_t from_port = 0;
    const int n = udp_recv_from(socket, buffer, sizeof buffer, &from, &from_port, 5000, nullptr);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  SOCKET socket;
};

TEST(UdpRelay, TicketsFromAPairingCarryDatagramsBothWays) {
  kvtest::EnvOverride no_tunnel(L"KELVARON_RELAY_WS", L"off");
  set_relay_443_first_until(0);
  FakeRelay relay;
  auto env = std::make_shared<kvtest::TestEnv>(false);
  RelayRegistrar registrar(env);
  kvtest::RegistrarProbe probe;
  probe.registrar = &registrar;
  registrar.start({relay.text()}, kvtest::test_device_id(), probe.socket_callback(), probe.state_callback());
  ASSERT_TRUE(probe.wait_state(RelayState::Registered));
  // Dialed after the host is registered, since the relay needs a waiting host to pair with.
  // Failure is reported as 0, not INVALID_SOCKET.
  const SOCKET controller = relay_connect_any({relay.text()}, kvtest::test_device_id(), nullptr, nullptr, nullptr);
  ASSERT_NE(controller, 0u);
  ASSERT_TRUE(probe.wait_sockets(1));
  ASSERT_EQ(probe.records.size(), 1u);
  // Copied out of the probe; its relay address and session token are all the job below needs, so
  // the registrar can stop first.
  const JoinRecord record = probe.records[0];
  registrar.stop();

  const auto job = finished_job(record.relay, record.token);
  ASSERT_TRUE(job->ok) << job->error;
  EXPECT_EQ(job->relay_address, "127.0.0.1");
  EXPECT_NE(job->tickets.host_ticket, job->tickets.controller_ticket);
  const uint16_t port = job->tickets.port;
  Udp host, remote;
  // This datagram has no destination yet and must not be held back for later: the first thing the
  // remote end receives below is "from the host".
  host.send(port, job->tickets.host_ticket, "first from the host");  // the controller is not known yet
  remote.send(port, job->tickets.controller_ticket, "from the controller");
  // Receiving here also proves that the forwarder has seen the controller's datagram, so the
  // host's next one has an address to go to.
  EXPECT_EQ(host.receive(), "from the controller");
  host.send(port, job->tickets.host_ticket, "from the host");
  EXPECT_EQ(remote.receive(), "from the host");
  std::array<uint8_t, 16> forged{};
  remote.send(port, forged, "forged");
  // Sent after the forgery to show that a datagram with a wrong ticket does not disturb the path
  // already set up between the two ends.
  host.send(port, job->tickets.host_ticket, "after the forgery");
  EXPECT_EQ(remote.receive(), "after the forgery");
  close_socket(controller);
}

TEST(UdpRelay, DestroyingAWaitingJobEndsIt) {
  kvtest::EnvOverride no_tunnel(L"KELVARON_RELAY_WS", L"off");
  FakeRelay relay(Opts{{"answers", {{"UDPRELAY", "@delay:6000:ERR late"}}}});
  auto job = start_udp_relay_job(relay.text(), "tok");
  // Waits until the relay has the request, so the job is destroyed while waiting for its answer
  // and not while still connecting.
  ASSERT_TRUE(relay.wait_for([](FakeRelay& r) { return r.count_received("UDPRELAY") == 1; }));
  job.reset();
  // The log is read right after the reset. Had the destructor sat out the delay, the late answer
  // would be in it.
  for (const auto& e : relay.log()) EXPECT_NE(e["l"], "ERR late");
}

}  // namespace
