// Whole host sessions between two processes over loopback: the host test
// program serving, link_peer.exe controlling. The host's screen is a window
// of colour blocks in this process.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <memory>
#include <string>
#include <vector>

#include "support/HostHarness.h"
#include "core/lan/WakeOnLan.h"
#include "core/link/Packet.h"
#include "support/ColourWindow.h"
#include "support/LinkTestSupport.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using nlohmann::json;

constexpr uint32_t kVp9Flags = 0x8;  // the controller decodes VP9

// The controller is admitted through the person's "yes".
void admit(HostProgram& host, Controller& controller, uint32_t flags = kVp9Flags) {
  if (!controller.connected_ok()) {
    ASSERT_TRUE(controller.connect(host.port));
  }
  const size_t from = host.process.event_count();
  ASSERT_TRUE(controller.hello(flags, "controller"));
  ASSERT_FALSE(host.signal(8, nullptr, kSlowMs, from).empty());
  host.command({{"cmd", "answer"}, {"allow", true}});
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs, from).empty());
}

class HostSession : public ::testing::Test {
 protected:
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  HostProgram host;
};

// Run before the engine starts: the admission clock moves only when told.
const json kFrozen = {{"cmd", "freeze_clock"}, {"on", true}};

void advance(HostProgram& host, int64_t ms) {
  const size_t from = host.process.event_count();
  host.command({{"cmd", "advance"}, {"ms", ms}});
  ASSERT_FALSE(host.process.wait_for("advanced", kSlowMs, from).empty());
}

// A Ping answered from `controller` after this call: the host's session has
// run a pass since, and its link is up.
bool ping_answered(Controller& controller, uint32_t value) {
  const size_t from = controller.process.event_count();
  controller.control(7, value);
  return !controller.process
              .wait_event([&](const json& e) { return control_is(e, 8, value); }, kSlowMs, from)
              .empty();
}

// Binds TCP on every address for the lifetime of the object.
class PortBlocker {
 public:
  explicit PortBlocker(uint16_t port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL exclusive = TRUE;
    setsockopt(socket_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ok_ = bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(socket_, 1) == 0;
  }
  ~PortBlocker() { closesocket(socket_); }
  bool ok() const { return ok_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool ok_ = false;
};

// Twenty-one ports in a row, each bound here, below the ephemeral range and
// away from the product's own 19000-19020, where a Kelvaron running on the
// same machine listens.
std::vector<std::unique_ptr<PortBlocker>> take_port_run(uint16_t* base) {
  for (uint32_t b = 21000; b + 21 < 32768; b += 21) {
    std::vector<std::unique_ptr<PortBlocker>> run;
    for (uint32_t p = b; p < b + 21; ++p) {
      run.push_back(std::make_unique<PortBlocker>(static_cast<uint16_t>(p)));
      if (!run.back()->ok()) break;
    }
    if (run.size() == 21 && run.back()->ok()) {
      *base = static_cast<uint16_t>(b);
      return run;
    }
  }
  return {};
}

TEST_F(HostSession, ListensPastTakenPortsAndSaysWhenAllAreTaken) {
  uint16_t base = 0;
  std::vector<std::unique_ptr<PortBlocker>> taken = take_port_run(&base);
  ASSERT_EQ(taken.size(), 21u) << "no run of 21 free ports";
  // The first port is taken, the second free: the host walks on to it.
  taken[1].reset();
  ASSERT_TRUE(host.start("never", base));
  EXPECT_EQ(host.port, base + 1);
  host.command({{"cmd", "stop"}});
  ASSERT_FALSE(host.process.wait_for("stopped", kSlowMs).empty());
  taken[1] = std::make_unique<PortBlocker>(static_cast<uint16_t>(base + 1));
  ASSERT_TRUE(taken[1]->ok());
  const size_t from = host.process.event_count();
  host.command({{"cmd", "start"}});
  const json started = host.process.wait_for("started", kSlowMs, from);
  EXPECT_EQ(started.value("port", -1), 0);
  EXPECT_EQ(started.value("state", -1), 0);
  const json text = host.signal(11, nullptr, kSlowMs, from);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text["args"][0], "端口 " + std::to_string(base) + "–" + std::to_string(base + 20) +
                                 " 均被占用，远程控制无法启动");
}

TEST_F(HostSession, SavedPortTakesEffectAtOnceWhenIdleAndAfterTheSessionWhenServing) {
  SmallScreen small;  // the picture is not looked at
  const uint16_t first = free_fixed_port();
  host.port_from_settings = true;
  host.settings({{"port", first}});
  ASSERT_TRUE(host.start("allow"));
  ASSERT_EQ(host.port, first);
  auto reload = [&](uint16_t port) {
    EXPECT_TRUE(host.save_settings({{"port", port}}));
    const size_t from = host.process.event_count();
    host.command({{"cmd", "reload"}});
    return host.process.wait_for("reloaded", kSlowMs, from);
  };

  // Listening only: the engine moves to the new port at once and says so.
  const uint16_t second = free_fixed_port();
  size_t from = host.process.event_count();
  json reloaded = reload(second);
  EXPECT_EQ(reloaded["port"], second);
  EXPECT_EQ(reloaded["pending"], 0);
  EXPECT_EQ(reloaded["state"], 1);
  EXPECT_FALSE(host.signal(1, [&](const json& a) { return a[2] == second; }, kSlowMs, from).empty());
  EXPECT_FALSE(host.fired(2, from));

  // Serving: the new port waits for the session's end; the old one serves on.
  Controller controller;
  ASSERT_TRUE(controller.connect(second));
  ASSERT_NO_FATAL_FAILURE(admit(host, controller));
  const uint16_t third = free_fixed_port();
  from = host.process.event_count();
  reloaded = reload(third);
  EXPECT_EQ(reloaded["port"], second);
  EXPECT_EQ(reloaded["pending"], third);
  const json pending = host.signal(2, nullptr, kSlowMs, from);
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending["args"][0], third);
  // The identity is published again, with the port in force.
  EXPECT_FALSE(host.signal(1, [&](const json& a) { return a[2] == second; }, kSlowMs, from).empty());
  EXPECT_FALSE(host.fired(0, from)) << "the session goes on";

  // Back to the port in force: nothing waits any more.
  reloaded = reload(second);
  EXPECT_EQ(reloaded["pending"], 0);
  EXPECT_EQ(host.count(2), 1u);
}

TEST_F(HostSession, SendIfRoomSendsOnlyWhileServing) {
  SmallScreen small;  // the picture is not looked at
  ASSERT_TRUE(host.start("allow"));
  auto send_if_room = [&](uint32_t value) {
    const size_t from = host.process.event_count();
    host.command({{"cmd", "send_if_room"}, {"kind", 48}, {"value", value}, {"limit", 6}});
    return host.process.wait_for("sent_if_room", kSlowMs, from).value("ok", false);
  };
  EXPECT_FALSE(send_if_room(7));
  Controller controller;
  ASSERT_NO_FATAL_FAILURE(admit(host, controller));
  EXPECT_TRUE(send_if_room(5));
  const json answer = controller.message(6, 48, kSlowMs);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer["value"], 5) << "the first one, sent before serving, never went out";
}

TEST_F(HostSession, SilentControllerIsDroppedWithoutAWord) {
  SmallScreen small;  // the picture is not looked at
  ASSERT_TRUE(host.start("never", 0, kFrozen));
  Controller controller;
  ASSERT_TRUE(controller.connect(host.port));
  ASSERT_TRUE(host.process.wait_log("controller connected from", kSlowMs));
  // Its pings keep the link alive; only the Hello is missing. Two answered
  // after the clock moved: a whole pass saw the new time and kept the link.
  ASSERT_NO_FATAL_FAILURE(advance(host, 7000));
  EXPECT_TRUE(ping_answered(controller, 1));
  EXPECT_TRUE(ping_answered(controller, 2));
  ASSERT_NO_FATAL_FAILURE(advance(host, 1001));
  ASSERT_TRUE(host.process.wait_log("controller never sent Hello within 8000 ms, dropping", kSlowMs));
  ASSERT_TRUE(controller.closed(kSlowMs));
  EXPECT_TRUE(controller.message(6, 15, 0).empty()) << "no EndSession for a controller that never said Hello";
  for (const json& e : host.process.events()) {
    if (e.value("signal", -1) == 0) {
      EXPECT_EQ(e["args"][0], 1) << "the host never left the listening state";
    }
  }
  EXPECT_FALSE(host.fired(8));
  EXPECT_EQ(host.history().size(), 0u);

  // The host listens on: the next controller is asked about.
  Controller next;
  ASSERT_TRUE(next.connect(host.port));
  next.hello(kVp9Flags, "next");
  EXPECT_FALSE(host.signal(8).empty());
}

TEST_F(HostSession, AllowedControllerGetsStateFactsAndThePicture) {
  ColourWindow window;
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window.wait_shown());
  ASSERT_TRUE(host.start("allow"));
  Controller controller;
  ASSERT_TRUE(controller.connect(host.port));
  // Before admission a Ping is answered, an unknown type is ignored, and a
  // burst of Hellos raises one question.
  controller.control(7, 4242);
  EXPECT_FALSE(controller.process
                   .wait_event([](const json& e) { return e.value("kind", -1) == 8 && e.value("value", 0) == 4242; })
                   .empty());
  controller.process.send({{"cmd", "send"}, {"type", 99}, {"text", "?"}});
  for (int i = 0; i < 3; ++i) controller.hello(kVp9Flags, std::string("ctl\x01") + "name\x7f");
  const json request = host.signal(8);
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(request["args"][0]["name"], "ctlname");
  EXPECT_EQ(request["args"][0]["title"], "ctlname（127.0.0.1）");
  EXPECT_EQ(request["args"][0]["fingerprint"], controller.connected_event()["own_fingerprint"]);
  EXPECT_GT(request["args"][0]["wait_ms"].get<uint32_t>(), 25000u);
  EXPECT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 2); }).empty());
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs).empty());
  EXPECT_EQ(host.count(8), 1u);

  const json state = controller.message(9, -1, kSlowMs);
  ASSERT_FALSE(state.empty());
  EXPECT_GE(state["a"].get<uint32_t>(), 1u);
  const json facts = controller.message(15, -1, kSlowMs);
  ASSERT_FALSE(facts.empty());
  const std::string expected = "mac=" + kelvaron::format_mac_list(kelvaron::adapter_macs()) + "\n";
  EXPECT_EQ(facts["text"].get<std::string>() + "\n", expected) << "the text view drops the line end";
  EXPECT_EQ(controller.packet_of(facts).payload.back(), '\n');

  // The picture decodes to the window's colours.
  const json points = json::array({{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}});
  bool matched = false;
  json last;
  for (int attempt = 0; attempt < 120 && !matched; ++attempt) {
    const size_t from = controller.process.event_count();
    controller.process.send({{"cmd", "colours"}, {"points", points}});
    last = controller.process.wait_for("colours", kSlowMs, from);
    matched = last["decoded"].get<uint64_t>() > 0;
    for (int q = 0; q < 4 && matched; ++q) {
      const json& v = last["values"][q];
      for (int c = 0; c < 3 && matched; ++c)
        matched = std::abs(v[c].get<int>() - static_cast<int>(ColourWindow::kBlocks[q][c])) <= 2;
    }
    if (!matched) Sleep(250);
  }
  EXPECT_TRUE(matched) << last.dump();

  // The controller ends the session: an explicit end, in the history as "closed".
  const size_t from = host.process.event_count();
  controller.control(15, 0);
  const json ended = host.signal(21, nullptr, kSlowMs, from);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended["args"][0], true);
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());
  const json history = host.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["admitted"], "confirmed");
  EXPECT_EQ(history[0]["reason"], "closed");
  EXPECT_EQ(history[0]["authorized"], true);
}

TEST_F(HostSession, RefusedAndUnansweredRequestsEndUnauthorized) {
  SmallScreen small;  // the picture is not looked at
  ASSERT_TRUE(host.start("refuse"));
  {
    Controller refused;
    ASSERT_TRUE(refused.connect(host.port));
    refused.hello();
    const size_t from = host.process.event_count();
    const json end = refused.end_session(kSlowMs);
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(end["value"], 11);
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());
  }
  host.command({{"cmd", "stop"}});
  ASSERT_FALSE(host.process.wait_for("stopped", kSlowMs).empty());

  HostProgram quiet;
  ASSERT_TRUE(quiet.start("never"));
  Controller waiting;
  ASSERT_TRUE(waiting.connect(quiet.port));
  waiting.hello();
  ASSERT_FALSE(quiet.signal(8).empty());
  const size_t from = quiet.process.event_count();
  quiet.command({{"cmd", "advance"}, {"ms", 30001}});
  EXPECT_FALSE(quiet.signal(10, nullptr, kSlowMs).empty());
  const json end = waiting.end_session(kSlowMs);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end["value"], 12);
  ASSERT_FALSE(quiet.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());

  ASSERT_EQ(host.history().size(), 1u);
  EXPECT_EQ(host.history()[0]["reason"], "unauthorized");
  EXPECT_EQ(host.history()[0]["authorized"], false);
  ASSERT_EQ(quiet.history().size(), 1u);
  EXPECT_EQ(quiet.history()[0]["reason"], "unauthorized");
}

TEST_F(HostSession, KickRefusesAWhileAndBlockRefusesForGood) {
  SmallScreen small;  // the picture is not looked at
  ASSERT_TRUE(host.start("allow", 0, kFrozen));
  TempDir keys;
  const std::wstring key = keys / L"controller.key";
  Controller first;
  ASSERT_TRUE(first.connect(host.port, "", "", key));
  ASSERT_NO_FATAL_FAILURE(admit(host, first));
  host.command({{"cmd", "kick"}});
  const json end = first.end_session(kSlowMs);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end["value"], 13);
  ASSERT_FALSE(host.signal(11, [](const json& a) { return a[0] == "已断开"; }, kSlowMs).empty());

  // Straight back: closed at accept, so the handshake never finishes.
  Controller again;
  EXPECT_FALSE(again.connect(host.port, "", "", key));
  ASSERT_NO_FATAL_FAILURE(advance(host, 2900));
  Controller still;
  EXPECT_FALSE(still.connect(host.port, "", "", key));

  // After the 3 s refusal window it is let in and asked about again; then it
  // is kicked and blocked.
  ASSERT_NO_FATAL_FAILURE(advance(host, 100));
  Controller later;
  ASSERT_TRUE(later.connect(host.port, "", "", key));
  const size_t from = host.process.event_count();
  later.hello();
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs, from).empty());
  host.command({{"cmd", "kick_block"}});
  ASSERT_FALSE(later.end_session(kSlowMs).empty());
  ASSERT_FALSE(host.signal(11, [](const json& a) { return a[0] == "已断开并加入黑名单"; }, kSlowMs).empty());

  const std::string fp = later.connected_event()["own_fingerprint"];
  std::string short_fp;
  for (size_t i = 0; i < 16; ++i) {
    if (i && i % 4 == 0) short_fp += ' ';
    short_fp += static_cast<char>(toupper(fp[i]));
  }
  const std::string line = "refusing controller " + short_fp + ": on the block list";
  ASSERT_NO_FATAL_FAILURE(advance(host, 3000));
  Controller blocked;
  EXPECT_FALSE(blocked.connect(host.port, "", "", key));
  EXPECT_TRUE(host.process.wait_log(line, kSlowMs));
}

TEST_F(HostSession, EndsFromTheHostAndFromAVanishedController) {
  SmallScreen small;  // the picture is not looked at
  ASSERT_TRUE(host.start("allow"));
  {
    Controller controller;
    ASSERT_NO_FATAL_FAILURE(admit(host, controller));
    const size_t from = host.process.event_count();
    controller.process.send({{"cmd", "exit"}});
    const json ended = host.signal(21, nullptr, kSlowMs, from);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended["args"][0], false) << "a lost link is no explicit end";
  }
  Controller controller;
  ASSERT_NO_FATAL_FAILURE(admit(host, controller));
  host.command({{"cmd", "stop"}});
  const json end = controller.end_session(kSlowMs);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end["value"], 14);
  EXPECT_FALSE(host.process.wait_for("stopped", kSlowMs).empty());
}

TEST_F(HostSession, IdleControllerIsWarnedThenDisconnected) {
  SmallScreen small;  // the picture is not looked at
  EnvOverride idle(L"KELVARON_IDLE_SECONDS", L"20");
  ASSERT_TRUE(host.start("allow"));
  host.command({{"cmd", "freeze_clock"}});
  ASSERT_FALSE(host.process.wait_for("frozen", kSlowMs).empty());
  Controller controller;
  ASSERT_NO_FATAL_FAILURE(admit(host, controller));
  host.command({{"cmd", "advance"}, {"ms", 10000}});
  const json warning = controller.message(6, 25, kSlowMs);
  ASSERT_FALSE(warning.empty());
  EXPECT_EQ(warning["value"], 10);
  host.command({{"cmd", "advance"}, {"ms", 10000}});
  const json end = controller.end_session(kSlowMs);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end["value"], 1);
  EXPECT_FALSE(host.signal(11, [](const json& a) { return a[0] == "对方长时间无操作，已自动断开"; }, kSlowMs).empty());
}

TEST_F(HostSession, DisplayListChangesReachTheController) {
  ASSERT_TRUE(host.start("allow"));
  json list = json::array();
  for (uint32_t id = 1; id <= 33; ++id)
    list.push_back({{"id", id}, {"left", (id - 1) * 1920}, {"top", 0}, {"width", 1920}, {"height", 1080},
                    {"flags", id == 1 ? 1 : 0}, {"name", id == 2 ? std::string(200, 'n') : "Monitor"}});
  host.command({{"cmd", "displays"}, {"list", list}});
  Controller controller;
  ASSERT_NO_FATAL_FAILURE(admit(host, controller));
  const json first = controller.message(9, -1, kSlowMs);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first["a"], 32);
  std::vector<kelvaron::DisplayEntry> entries;
  ASSERT_TRUE(kelvaron::parse_host_state(controller.packet_of(first), &entries));
  ASSERT_EQ(entries.size(), 32u);
  EXPECT_EQ(entries[1].name, std::string(120, 'n'));

  // The captured display goes away: the capture falls back to the default one
  // and the controller hears of the new list.
  const size_t from = controller.process.event_count();
  host.command({{"cmd", "displays"},
                {"list", json::array({{{"id", 2}, {"width", 1280}, {"height", 720}, {"name", "Left"}},
                                      {{"id", 3}, {"left", 1280}, {"width", 1280}, {"height", 720}}})}});
  ASSERT_TRUE(host.process.wait_log("displays changed (2 now), the one shown is gone", kSlowMs));
  const json second = controller.message(9, -1, kSlowMs, from);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second["a"], 2);
}

}  // namespace
}  // namespace kvtest
