// Second controllers while a session runs: the host program plays the main
// window, starting a guest engine for each ticket of signal 38. Every
// controller has an identity of its own.
#include <gtest/gtest.h>

#include "core/link/LinkQueues.h"
#include "support/FakeRelay.h"  // eventually
#include "support/HostHarness.h"

namespace kvtest {
namespace {

using nlohmann::json;

bool first_is(const json& args, int value) { return args.is_array() && !args.empty() && args[0] == value; }

// A controller that knocks while a session runs. The host takes further
// connections only between its serving passes, and while its encoder starts
// a pass took 6 to 30 s on a loaded machine: longer than the 4 s a
// controller's handshake may take from its connect. This one waits for the
// host to take the connection first, so that what the tests judge is the
// host's answer, not how fast its picture loop comes round.
struct Knocker : Controller {
  Knocker() { await_host_ms = kSlowMs; }
};

class Guests : public ::testing::Test {
 protected:
  // A host with the first controller admitted by the temporary code.
  void start(int max_guests, const std::string& answer = "never") {
    ASSERT_TRUE(host.start(answer));
    host.command({{"cmd", "guests"}, {"max", max_guests}});
    ASSERT_TRUE(first.connect(host.port, "", host.password(), key(1)));
    first.hello();
    ASSERT_FALSE(host.signal(0, [](const json& a) { return first_is(a, 3); }, kSlowMs).empty());
    // The first picture: the main session is served before anyone else knocks.
    ASSERT_FALSE(first.process.wait_for("video", kSlowMs).empty());
  }
  std::wstring key(int n) { return host.profile_dir() + L"\\controller" + std::to_wstring(n) + L".key"; }
  // The end reason a second controller hears, or -1.
  int64_t refusal_for(int n) {
    Knocker second;
    if (!second.connect(host.port, "", host.password(), key(n))) return -1;
    const json end = second.end_session(kSlowMs);
    return end.empty() ? -1 : end.value("value", -1);
  }

  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  SmallScreen small_screen_;  // no test here looks at the host's picture
  HostProgram host;
  Controller first;
};

TEST_F(Guests, SecondSessionsOffCloseTheConnectionWithoutAHandshake) {
  start(-1);
  Knocker second;
  EXPECT_FALSE(second.connect(host.port, "", host.password(), key(2)));
  EXPECT_FALSE(host.fired(38));
  for (const std::string& line : host.process.logs()) {
    EXPECT_EQ(line.find("bad access code"), std::string::npos) << line;
    EXPECT_EQ(line.find("another controller"), std::string::npos) << line;
  }
}

TEST_F(Guests, AGuestEngineServesTheSecondControllerItsOwnSession) {
  start(1);
  Knocker second;
  ASSERT_TRUE(second.connect(host.port, "", host.password(), key(2)));
  second.hello();
  const json ticket = host.signal(38, nullptr, kSlowMs);
  ASSERT_FALSE(ticket.empty());
  EXPECT_EQ(ticket["args"][0], second.connected_event().value("own_fingerprint", ""));
  ASSERT_FALSE(host.guest_signal(4, nullptr, kSlowMs).empty());
  EXPECT_FALSE(second.process.wait_for("video", kSlowMs).empty()) << "the guest sends its own picture";
  // The announcement of the other sessions: bit 16 only towards the guest's controller.
  const json to_guest = second.message(6, 49, kSlowMs);
  const json to_first = first.message(6, 49, kSlowMs);
  ASSERT_FALSE(to_guest.empty());
  ASSERT_FALSE(to_first.empty());
  EXPECT_EQ(to_guest.value("value", 0u), 0x10001u);
  EXPECT_EQ(to_first.value("value", 0u), 1u);
  // A guest never holds privacy or terminal rights.
  const json perms = host.guest_signal(9, nullptr, kSlowMs);
  ASSERT_FALSE(perms.empty());
  EXPECT_EQ(perms["args"][0].get<uint32_t>() & 0x48u, 0u);

  second.control(15, 0);
  EXPECT_FALSE(host.guest_signal(39, nullptr, kSlowMs).empty());
  EXPECT_FALSE(host.process.wait_for("guest_gone", kSlowMs).empty());
  EXPECT_FALSE(first.closed(100)) << "the main session goes on";
}

TEST_F(Guests, RefusalsNameTheirReason) {
  struct Case {
    const char* what;
    int max_guests;
    std::string answer;
    bool first_waits;
    int64_t reason;
  };
  const Case cases[] = {{"no slot left", 0, "never", false, 10}, {"first one still waiting", 1, "never", true, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostProgram h;
    ASSERT_TRUE(h.start(c.answer));
    h.command({{"cmd", "guests"}, {"max", c.max_guests}});
    Controller one;
    // Without the code the first controller waits for the person at the host.
    ASSERT_TRUE(one.connect(h.port, "", c.first_waits ? "" : h.password(),
                            h.profile_dir() + L"\\one.key"));
    one.hello();
    ASSERT_FALSE(h.signal(0, [&](const json& a) { return first_is(a, c.first_waits ? 2 : 3); }, kSlowMs).empty());
    if (!c.first_waits) {
      ASSERT_FALSE(one.process.wait_for("video", kSlowMs).empty());
    }
    Knocker two;
    ASSERT_TRUE(two.connect(h.port, "", h.password(), h.profile_dir() + L"\\two.key"));
    const json end = two.end_session(kSlowMs);
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end.value("value", -1), c.reason);
    EXPECT_FALSE(h.fired(38));
  }
}

TEST_F(Guests, ARecentlyDisconnectedControllerWaitsItsTime) {
  start(2);
  Knocker probe;
  ASSERT_TRUE(probe.connect(host.port, "", host.password(), key(2)));
  const std::string fp = probe.connected_event().value("own_fingerprint", "");
  ASSERT_FALSE(fp.empty());
  probe.hello();
  ASSERT_FALSE(host.guest_signal(4, nullptr, kSlowMs).empty());
  probe.process.send({{"cmd", "close"}});
  ASSERT_FALSE(host.process.wait_for("guest_gone", kSlowMs).empty());

  host.command({{"cmd", "disconnected"}, {"fp", fp}});
  EXPECT_EQ(refusal_for(2), 13);
  EXPECT_TRUE(host.process.wait_log("it was just disconnected by this computer"));
  host.command({{"cmd", "advance"}, {"ms", 61000}});
  ASSERT_FALSE(host.process.wait_for("advanced", kSlowMs).empty());
  const size_t from = host.process.event_count();
  Knocker back;
  ASSERT_TRUE(back.connect(host.port, "", host.password(), key(2)));
  back.hello();
  EXPECT_FALSE(host.signal(38, nullptr, kSlowMs, from).empty());
}

// The same controller again while its first link went silent (its network
// changed): the old session is let go, the next attempt is served.
TEST_F(Guests, TheSameControllerAfterSilenceReplacesItsOldSession) {
  start(1);
  // The first controller stops reading and pings only when the test says so:
  // each attempt below follows a ping by at least 1500 ms plus its own
  // handshake, so the old link has been silent for more than 1200 ms when the
  // host looks, and never for anywhere near the host's idle time-out.
  first.process.send({{"cmd", "ping_every"}, {"ms", 0}});
  first.process.send({{"cmd", "pause"}});
  ASSERT_FALSE(first.process.wait_for("paused", kSlowMs).empty());
  const size_t mark = host.process.event_count();
  const auto decided = [&] {
    size_t n = 0;
    for (const std::string& line : host.process.logs())
      n += line.find("already connected") != std::string::npos || line.find("no/garbled handshake") != std::string::npos;
    return n;
  };
  bool let_go = false;
  for (int attempt = 0; attempt < 4 && !let_go; ++attempt) {
    first.process.send({{"cmd", "control"}, {"kind", kelvaron::kControlPing}, {"value", 100 + attempt}});
    Sleep(1500);
    const size_t before = decided();
    Controller again;
    again.connect(host.port, "", host.password(), key(1));
    // The host has looked at this attempt once it logged its verdict (or, on a
    // loaded machine, that the attempt's handshake did not complete).
    ASSERT_TRUE(eventually([&] { return decided() > before; }, kSlowMs)) << "attempt " << attempt;
    // Its reason follows in the same pass when the old link was silent enough.
    let_go = host.process.wait_log("letting go of the old session now", 2000);
  }
  ASSERT_TRUE(let_go);
  EXPECT_FALSE(host.fired(38)) << "never a second session of one controller";
  ASSERT_FALSE(host.signal(0, [](const json& a) { return first_is(a, 1); }, kSlowMs, mark).empty());
  EXPECT_FALSE(host.process.has_log("controller idle timeout")) << "ended by the new attempt, not by time";
  // The temporary code is renewed after a session: the next attempt uses the new one.
  ASSERT_FALSE(host.signal(1, nullptr, kSlowMs, mark).empty());
  const size_t from = host.process.event_count();
  std::unique_ptr<Controller> next = connect_when_let_in(host.port, key(1), host.password());
  ASSERT_TRUE(next);
  next->hello();
  EXPECT_FALSE(host.signal(0, [](const json& a) { return first_is(a, 3); }, kSlowMs, from).empty());
}

}  // namespace
}  // namespace kvtest
