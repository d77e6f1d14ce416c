// Input and operations as the host receives them over a real link: pointer
// positions clamped (and not-a-number read as 0), keys held and released,
// the lag guard's hold, pointer-at, typed text, a drop nobody answers, and
// the options burst after each admission.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "support/PacketFields.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/SessionTestSupport.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

constexpr uint32_t kPointer = static_cast<uint32_t>(PacketType::Pointer);
constexpr uint32_t kKey = static_cast<uint32_t>(PacketType::Key);
constexpr uint32_t kControl = static_cast<uint32_t>(PacketType::Control);

struct Admitted {
  kvtest::ControllerSetup controller;
  kvtest::LocalHost host;
  SessionEngine engine;
  kvtest::EngineLog log{engine};
  std::vector<Connection> connections;
  bool ok = false;

  explicit Admitted(uint32_t caps = 0, bool lag_guard = false) {
    kvtest::use_ui_dispatcher();
    engine.set_render_options(false, lag_guard, true, false);
    host.serve();
    engine.start(utf8_to_wide(host.address()), L"", false, false);
    ok = host.wait_connected() && log.wait_connected();
    if (!ok) return;
    host.admit(caps);
    ok = kvtest::pump_ui_until([&] { return engine.host_admitted(); });
  }
  ~Admitted() {
    // The test's own slots go first: the engine's last signals fire while it
    // stops, after the test's locals they write into are gone.
    connections.clear();
    engine.stop();
    log.wait_finished();
  }
  std::vector<Packet> of_type(uint32_t type) {
    std::vector<Packet> out;
    for (Packet& p : host.received())
      if (p.type == type) out.push_back(std::move(p));
    return out;
  }
};

using kvtest::u32_at;

using kvtest::f32_at;

// Two pings from the host answered one after the other: the engine drains
// its inbox once per turn, so the second answer comes from a later turn than
// the first, and everything the first turn did after its dispatch is done.
bool engine_turned(kvtest::LocalHost& host) {
  const uint32_t pong = static_cast<uint32_t>(ControlKind::Pong);
  for (int i = 0; i < 2; ++i) {
    const size_t seen = host.control_values(pong).size();
    if (!host.send(make_control(ControlKind::Ping, 0x5EED0000u + static_cast<uint32_t>(seen)))) return false;
    if (!host.wait_control(pong, seen + 1)) return false;
  }
  return true;
}

TEST(SessionInput, PointerPositionsAreClampedAndNotANumberReadsAsZero) {
  Admitted s;
  ASSERT_TRUE(s.ok);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A wheel value keeps the host's queue from merging the moves.
  s.engine.send_mouse_move(1.3f, -0.2f, 0, 1, 0);
  s.engine.send_mouse_move(nan, 0.5f, 1, 2, 0);
  s.engine.send_mouse_input(inf, -3.0f, 0, 3, 0);
  ASSERT_TRUE(kvtest::wait_until([&] { return s.of_type(kPointer).size() >= 3; }));
  const std::vector<Packet> moves = s.of_type(kPointer);
  ASSERT_EQ(moves.size(), 3u);
  EXPECT_EQ(moves[0].a, 0u);
  EXPECT_EQ(f32_at(moves[0], 0), 1.0f);
  EXPECT_EQ(f32_at(moves[0], 4), 0.0f);
  EXPECT_EQ(f32_at(moves[1], 0), 0.0f);
  EXPECT_EQ(f32_at(moves[1], 4), 0.5f);
  EXPECT_EQ(u32_at(moves[1], 8), 1u);
  EXPECT_EQ(moves[2].a, 1u);
  EXPECT_EQ(f32_at(moves[2], 0), 0.0f);
  EXPECT_EQ(f32_at(moves[2], 4), -3.0f);
}

TEST(SessionInput, ReleasingKeysSendsTheUpsWithTheirScanCodes) {
  Admitted s;
  ASSERT_TRUE(s.ok);
  s.engine.send_key(0x41, true, 0, 0);
  s.engine.send_key(0x41, true, 0, 0);  // a repeat: still one entry
  s.engine.send_key(0x41, false, 0, 0);
  s.engine.send_key(VK_SHIFT, true, 0, 0x2A);
  s.engine.send_key(VK_CONTROL, true, 1, 0x1D);
  s.engine.send_key(0, true, 0, 0);    // out of range: ignored
  s.engine.send_key(256, true, 0, 0);
  s.engine.release_keys();
  ASSERT_TRUE(kvtest::wait_until([&] { return s.of_type(kKey).size() >= 7; }));
  std::vector<std::array<uint32_t, 3>> keys;
  for (const Packet& p : s.of_type(kKey)) keys.push_back({u32_at(p, 0), u32_at(p, 4), u32_at(p, 8)});
  const std::vector<std::array<uint32_t, 3>> expected = {
      {0x41, 1, 0}, {0x41, 1, 0}, {0x41, 0, 0}, {VK_SHIFT, 1, 0x002A0002}, {VK_CONTROL, 1, 0x001D0003},
      {VK_SHIFT, 0, 0x002A0002}, {VK_CONTROL, 0, 0x001D0003}};
  EXPECT_EQ(keys, expected);
}

TEST(SessionInput, AHostThatStopsAnsweringHoldsInputAndKeyDownsWait) {
  Admitted s(0, true);
  ASSERT_TRUE(s.ok);
  kvtest::JumpClock clock;
  std::vector<std::pair<bool, int>> holds;
  s.connections.push_back(
      s.engine.input_hold_changed.connect([&](bool held, int lag) { holds.emplace_back(held, lag); }));
  s.engine.send_key(0x42, true, 0, 0);
  s.engine.send_mouse_move(0.5f, 0.5f, 1, 0, 0);  // a drag in progress
  ASSERT_TRUE(kvtest::wait_until([&] { return s.of_type(kKey).size() == 1; }));
  // Pings go unanswered from here: their age is the lag.
  s.host.link().set_answer_pings(false);
  ASSERT_TRUE(s.host.wait_control(static_cast<uint32_t>(ControlKind::Ping), 2));
  const size_t pings = s.host.control_values(static_cast<uint32_t>(ControlKind::Ping)).size();
  ASSERT_TRUE(s.host.wait_control(static_cast<uint32_t>(ControlKind::Ping), pings + 1));
  clock.advance(900);
  // A turn at the moved clock sends a ping stamped with it and starts the
  // high-lag span there; only a later jump can then hold input.
  const uint32_t moved = static_cast<uint32_t>(clock.now());
  ASSERT_TRUE(kvtest::wait_until([&] {
    for (uint32_t stamp : s.host.control_values(static_cast<uint32_t>(ControlKind::Ping)))
      if (static_cast<int32_t>(stamp - moved) >= 0) return true;
    return false;
  }));
  clock.advance(1300);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !holds.empty(); }));
  EXPECT_TRUE(holds[0].first);
  EXPECT_GE(holds[0].second, 800);
  EXPECT_TRUE(s.engine.input_held());

  s.engine.send_key(0x43, true, 0, 0);   // held back
  s.engine.send_key(0x43, false, 0, 0);  // a key-up always goes
  EXPECT_EQ(s.engine.type_text(L"x"), 0u);
  ASSERT_TRUE(kvtest::wait_until([&] { return s.of_type(kKey).size() >= 3; }));
  std::vector<std::pair<uint32_t, uint32_t>> keys;
  for (const Packet& p : s.of_type(kKey)) keys.emplace_back(u32_at(p, 0), u32_at(p, 4));
  EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, uint32_t>>{{0x42, 1}, {0x42, 0}, {0x43, 0}}));
  // The drag's buttons were let go on the host.
  const std::vector<Packet> moves = s.of_type(kPointer);
  ASSERT_GE(moves.size(), 2u);
  EXPECT_EQ(u32_at(moves.back(), 8), 0u);
}

TEST(SessionInput, PointAtFollowsThePointerForAHostThatTakesIt) {
  Admitted s;
  ASSERT_TRUE(s.ok);
  const uint32_t kind = static_cast<uint32_t>(ControlKind::PointAt);
  s.engine.set_point_at_shown(true);
  s.engine.point_at(0.5f, 0.25f);
  // Without the host's feature nothing is sent.
  s.host.send(make_control(ControlKind::Features, 0));
  ASSERT_TRUE(engine_turned(s.host));
  EXPECT_TRUE(s.host.control_values(kind).empty());
  s.host.send(make_control(ControlKind::Features, kHostFeaturePointAt));
  ASSERT_TRUE(s.host.wait_control(kind));
  EXPECT_EQ(s.host.control_values(kind)[0], 0x7FFF4000u);
  s.engine.set_point_at_shown(false);
  ASSERT_TRUE(s.host.wait_control(kind, 2));
  EXPECT_EQ(s.host.control_values(kind)[1], 0xFFFFFFFFu);
}

TEST(SessionOps, TypedTextAndAnUnansweredDrop) {
  Admitted s(kHostCapTypeText | kHostCapDropTarget);
  ASSERT_TRUE(s.ok);
  kvtest::JumpClock clock;
  kvtest::LogCapture log;
  EXPECT_EQ(s.engine.type_text(L"\u4e2d\u6587\r\n"), 3u);
  ASSERT_TRUE(kvtest::wait_until([&] { return !s.of_type(static_cast<uint32_t>(PacketType::TypeText)).empty(); }));
  // What was typed may be a password: the log tells neither it nor its length.
  EXPECT_EQ(log.count("type text: sent to the host"), 1u);
  const std::string text = log.text();
  for (size_t at = text.find("type text"); at != std::string::npos; at = text.find("type text", at + 1)) {
    const std::string rest = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(rest.find_first_of("0123456789"), std::string::npos) << rest;
  }
  const Packet typed = s.of_type(static_cast<uint32_t>(PacketType::TypeText))[0];
  EXPECT_EQ(std::string(typed.payload.begin(), typed.payload.end()), "\xE4\xB8\xAD\xE6\x96\x87\n");

  std::vector<std::pair<int, std::wstring>> queued;
  s.connections.push_back(
      s.engine.files_queued.connect([&](int n, const std::wstring& folder) { queued.emplace_back(n, folder); }));
  kvtest::TempDir dir;
  const std::wstring file = dir.path() + L"\\drop.txt";
  ASSERT_TRUE(kvtest::write_file(file, "dropped"));
  s.engine.drop_files({file}, 0.5f, 0.5f);
  ASSERT_TRUE(kvtest::wait_until([&] {
    for (const Packet& p : s.of_type(static_cast<uint32_t>(PacketType::RemoteFs)))
      if (p.sub == 7) return true;
    return false;
  }));
  EXPECT_TRUE(queued.empty());
  clock.advance(3000);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !queued.empty(); }));
  EXPECT_EQ(queued, (std::vector<std::pair<int, std::wstring>>{{1, L""}}));
  // A late answer for the expired drop is ignored; a drop without a point
  // goes to the default folder at once.
  s.host.send(make_fs_drop_folder(1, L"C:\\late"));
  s.engine.drop_files({file}, std::numeric_limits<float>::quiet_NaN(), 0.5f);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return queued.size() >= 2; }));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued.back(), (std::pair<int, std::wstring>{1, L""}));
}

TEST(SessionOps, TheOptionsBurstComesAgainAfterAReconnect) {
  Admitted s;
  ASSERT_TRUE(s.ok);
  s.engine.set_quality_memory_for_tests(2);
  s.engine.set_view_only_for_tests(true);
  ASSERT_TRUE(s.host.wait_control(static_cast<uint32_t>(ControlKind::HostSound)));
  s.host.close();
  s.host.serve();
  ASSERT_TRUE(s.host.wait_connected());
  s.host.admit();
  ASSERT_TRUE(s.host.wait_control(static_cast<uint32_t>(ControlKind::HostSound)));
  std::vector<uint32_t> kinds;
  for (const Packet& p : s.host.received()) {
    uint32_t kind = 0;
    uint32_t value = 0;
    if (p.type != kControl || !read_control(p, &kind, &value) || kind == 7 || kind == 16 || kind == 24) continue;
    kinds.push_back(kind);
  }
  // The second link's burst, in its order (the first one was sent before the
  // options changed).
  EXPECT_EQ(kinds, (std::vector<uint32_t>{37, 21, 2, 10}));
}

}  // namespace

namespace {

TEST(SessionOps, ASnapshotWithoutAPictureComesWithoutPixels) {
  Admitted s;
  ASSERT_TRUE(s.ok);
  std::vector<FrameShot> shots;
  s.connections.push_back(s.engine.snapshot.connect([&](const FrameShot& f) { shots.push_back(f); }));
  kvtest::LogCapture log;
  s.engine.request_snapshot(2);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !shots.empty(); }));
  EXPECT_EQ(shots[0].request, 3u);
  EXPECT_EQ(shots[0].width, 0);
  ASSERT_TRUE(shots[0].pixels);
  EXPECT_TRUE(shots[0].pixels->empty());
  EXPECT_EQ(log.count("snapshot: no picture to grab yet"), 1u);
}

}  // namespace

namespace {

// KELVARON_FAKE_LAG is read once per process: the case runs in a child run.
TEST(SessionInput, FakeLagHoldsInputInItsWindowAfterAdmission) {
  if (get_env("KELVARON_FAKE_LAG").empty()) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    kvtest::EnvOverride env(L"KELVARON_FAKE_LAG", L"900,10,5");
    const auto code = kvtest::run_process(
        std::wstring(L"\"") + self + L"\" --gtest_filter=SessionInput.FakeLagHoldsInputInItsWindowAfterAdmission",
        300000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    return;
  }
  kvtest::JumpClock clock;
  Admitted s(0, true);
  ASSERT_TRUE(s.ok);
  std::vector<std::pair<bool, int>> holds;
  s.connections.push_back(
      s.engine.input_hold_changed.connect([&](bool held, int lag) { holds.emplace_back(held, lag); }));
  auto settle = [] { kvtest::pump_ui_until([] { return false; }, 150); };
  // Turns taken at second 9 and at second 10.3, each judging the lag, and
  // what they told the UI thread has arrived: a lag counted from before
  // second 10 would have held input by now (1.2 s of it hold).
  clock.advance(9000);
  ASSERT_TRUE(engine_turned(s.host));
  clock.advance(1300);
  ASSERT_TRUE(engine_turned(s.host));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_TRUE(holds.empty());
  clock.advance(1200);  // second 11.5: 1.2 s since the lag began
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !holds.empty(); }));
  EXPECT_TRUE(holds[0].first);
  EXPECT_GE(holds[0].second, 900);
  clock.advance(4000);  // second 15.5: the lag has ended
  settle();
  clock.advance(1000);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return holds.size() == 2; }));
  EXPECT_FALSE(holds[1].first);
}

}  // namespace
