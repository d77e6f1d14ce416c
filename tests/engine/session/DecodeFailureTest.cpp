// Streams whose pictures keep failing to decode, made to fail by the test
// switch KELVARON_FAIL_DECODE. The switch is read once per process, so each
// case runs in a child run of this executable with the switch set.
#include <gtest/gtest.h>

#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "support/DecodeTestSupport.h"
#include "support/LogCapture.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

constexpr uint32_t kRefused = static_cast<uint32_t>(ControlKind::CodecRefused);
constexpr uint32_t kLimits = static_cast<uint32_t>(ControlKind::DecoderLimits);

bool child_for(const char* names) { return get_env("KELVARON_FAIL_DECODE") == names; }

struct Watching {
  kvtest::ControllerSetup controller;
  kvtest::LocalHost host;
  kvtest::SessionWindow window{100, 100, 320, 240};
  SessionEngine engine;
  kvtest::EngineLog log{engine};
  std::vector<Connection> connections;
  std::vector<std::pair<int, int>> first_frames;
  bool ok = false;

  Watching() {
    kvtest::use_ui_dispatcher();
    connections.push_back(engine.first_frame.connect([this](int w, int h) { first_frames.emplace_back(w, h); }));
    engine.set_session_window(window.hwnd());
    host.serve();
    engine.start(utf8_to_wide(host.address()), L"", false, false);
    ok = host.wait_connected() && log.wait_connected();
    if (ok) host.admit();
  }
  ~Watching() {
    // The test's own slots go first: the engine's last signals fire while it
    // stops, after the test's locals they write into are gone.
    connections.clear();
    engine.stop();
    log.wait_finished();
  }
};

// An HEVC access unit that reads as a key frame: an IDR slice unit.
std::vector<uint8_t> hevc_key_frame() { return {0, 0, 0, 1, 19 << 1, 1, 0xAF, 0x12, 0x34, 0x56, 0x78}; }

TEST(SessionDecodeFailure, RefusalsRunInChildren) {
  if (!get_env("KELVARON_FAIL_DECODE").empty()) GTEST_SKIP() << "a child run";
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  for (const wchar_t* value : {L"h265", L"vp9"}) {
    kvtest::EnvOverride env(L"KELVARON_FAIL_DECODE", value);
    const auto code = kvtest::run_process(std::wstring(L"\"") + self + L"\" --gtest_filter=SessionDecodeFailureChild.*",
                                          300000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u) << "child with KELVARON_FAIL_DECODE=" << wide_to_utf8(value);
  }
}

TEST(SessionDecodeFailureChild, ThreeFailedHevc444KeyFramesRefuseTheStreamOnce) {
  if (!child_for("h265")) GTEST_SKIP() << "runs as a child with KELVARON_FAIL_DECODE=h265";
  Watching w;
  ASSERT_TRUE(w.ok);
  kvtest::JumpClock clock;
  for (int i = 0; i < 5; ++i) {
    w.host.send(kvtest::video_packet(2, 320, 240, hevc_key_frame(), true));
    clock.advance(kGeometrySettleMs);  // each picture is handled on its own
  }
  ASSERT_TRUE(w.host.wait_control(kRefused));
  ASSERT_TRUE(w.host.wait_control(kLimits));
  // A picture more, and a chat message behind it to know it was handled:
  // nothing new is refused.
  std::vector<std::wstring> chats;
  w.connections.push_back(w.engine.chat_received.connect([&](const std::wstring& t) { chats.push_back(t); }));
  w.host.send(kvtest::video_packet(2, 320, 240, hevc_key_frame(), true));
  w.host.send(make_chat("after"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !chats.empty(); }));
  EXPECT_EQ(w.host.control_values(kRefused), std::vector<uint32_t>{0x102});
  EXPECT_EQ(w.host.control_values(kLimits), std::vector<uint32_t>{1});
}

TEST(SessionDecodeFailureChild, FailingVp9LeavesH264Decoding) {
  if (!child_for("vp9")) GTEST_SKIP() << "runs as a child with KELVARON_FAIL_DECODE=vp9";
  Watching w;
  ASSERT_TRUE(w.ok);
  for (int i = 0; i < 3; ++i) w.host.send(kvtest::video_packet(3, 320, 240, kvtest::vp9_bars(320, 240, 1)[0]));
  ASSERT_TRUE(w.host.wait_control(kRefused));
  EXPECT_EQ(w.host.control_values(kRefused), std::vector<uint32_t>{3});
  EXPECT_TRUE(w.host.control_values(kLimits).empty());
  EXPECT_TRUE(w.first_frames.empty());

  // The first access unit (with its IDR picture) again and again: the new
  // geometry settles, and the decoder's latency fills.
  const auto units = kvtest::split_access_units(kvtest::decode_file("h264.h264"), false);
  ASSERT_FALSE(units.empty());
  int64_t sent_at = 0;
  ASSERT_TRUE(kvtest::pump_ui_until([&] {
    if (!w.first_frames.empty()) return true;
    if (now_ms() - sent_at >= 100) {
      sent_at = now_ms();
      w.host.send(kvtest::video_packet(1, 320, 240, units[0]));
    }
    return false;
  }));
  EXPECT_EQ(w.first_frames[0], std::make_pair(320, 240));
}

}  // namespace
