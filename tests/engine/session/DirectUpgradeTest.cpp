// A session reached directly (on the LAN) never asks for the TCP punch, even
// from a host that offers it and once P2P gave up: there is no relay to get
// off. (The relayed cases are in engine_session_relay.)
#include <gtest/gtest.h>

#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "support/LogCapture.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

constexpr int kSlowMs = 60000;  // a safety net for steps that take seconds on a loaded machine

size_t count_of(const std::vector<json>& lines, uint32_t type, int64_t kind = -1) {
  size_t n = 0;
  for (const json& l : lines)
    n += l.value("event", "") == "message" && l.value("type", 0u) == type && (kind < 0 || l.value("kind", -1) == kind);
  return n;
}

TEST(SessionDirect, NoTcpPunchWithoutTheRelay) {
  kvtest::use_ui_dispatcher();
  kvtest::JumpClock clock;
  kvtest::LogCapture lines;
  kvtest::ControllerSetup controller;
  kvtest::TempDir dir;
  kvtest::SessionHost host({.key_file = dir / L"host.key", .script = "hello:3:scripted host:0x2000400;state"});
  ASSERT_TRUE(host.ok());
  SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.start(utf8_to_wide(host.address()), L"", false, false);
  ASSERT_TRUE(log.wait_connected(kSlowMs));
  ASSERT_TRUE(kvtest::passes_until(clock, lines, "p2p: not through after", 1));
  // Two more once-a-second status lines: the engine made passes after P2P gave up.
  ASSERT_TRUE(kvtest::more_passes(clock, lines, 2));
  EXPECT_EQ(count_of(host.lines(), 17), 0u);
  EXPECT_EQ(lines.count("tcp punch:"), 0u);
  engine.stop();
  kvtest::drain_ui();
}

}  // namespace
