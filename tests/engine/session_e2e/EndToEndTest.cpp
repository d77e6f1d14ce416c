// One whole session between the two sides of the program: the host test
// program in a Wine prefix of its own, capturing and driving its own display
// (a window of colour blocks that records the input it gets), and the
// controller's session engine in this process, in the run's prefix. They meet
// through the relay fixture by device code and password; the API test server
// issues and checks the connect tickets. tests/fixtures/e2e/run.sh sets up the
// host's prefix and display.
#include <gtest/gtest.h>

#include <cmath>

#include "core/base/Text.h"
#include "core/store/SessionHistory.h"
#include "engine/session/SessionEngine.h"
#include "support/ColourWindow.h"
#include "support/E2eHost.h"
#include "support/FakeRelay.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using nlohmann::json;

namespace kvtest {
namespace {

constexpr uint32_t kLeftButton = 1;

bool state_is(const json& args, int state) { return signal_state_is(args, state); }

class SessionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (E2eHost::launcher().empty()) GTEST_SKIP() << "needs the host prefix of tests/fixtures/e2e/run.sh";
    use_ui_dispatcher();
    connections.push_back(engine.first_frame.connect([this](int w, int h) { first_frames.emplace_back(w, h); }));
    connections.push_back(engine.snapshot.connect([this](const FrameShot& s) { shots.push_back(s); }));
    engine.set_session_window(window.hwnd());
    ASSERT_TRUE(e2e.start("allow"));
  }

  void TearDown() override {
    engine.stop();
    log.wait_finished();
  }

  // Connects and waits for the first picture; false when either fails.
  bool connect() {
    first_frames.clear();
    log.states.clear();
    engine.start(utf8_to_wide(code), utf8_to_wide(host.password()), false, false);
    return log.wait_connected(kSlowMs) && pump_ui_until([&] { return !first_frames.empty(); }, kSlowMs);
  }

  json recorded(const std::string& msg, size_t from, const std::function<bool(const json&)>& also = nullptr) {
    return e2e.recorded(msg, from, also);
  }
  std::vector<uint32_t> chars_from(size_t from) {
    std::vector<uint32_t> codes;
    const std::vector<json> events = screen.events();
    for (size_t i = from; i < events.size(); ++i)
      if (events[i].value("msg", std::string()) == "char") codes.push_back(events[i]["code"].get<uint32_t>());
    return codes;
  }

  E2eHost e2e;
  ScriptedProcess& screen = e2e.screen;
  const json& screen_ready = e2e.screen_ready;
  HostProgram& host = e2e.host;
  const std::string& code = e2e.code;
  SessionWindow window{0, 0, 640, 360};
  SessionEngine engine;
  EngineLog log{engine};
  std::vector<std::pair<int, int>> first_frames;
  std::vector<FrameShot> shots;
  std::vector<Connection> connections;
};

// Two sessions with one host: the first shows the picture, carries the
// input and is stopped by the user; the second is ended by the host.
// (The trust store and the history bind to the first data folder they see,
// so both sessions run in one test.)
TEST_F(SessionEndToEnd, PictureInputTheUserStopAndTheHostsEnd) {
  LogCapture capture;
  ASSERT_TRUE(connect());
  EXPECT_TRUE(capture.wait_for("vouched for by the server, no manual check"));
  EXPECT_TRUE(log.first_seen.empty()) << "no manual check of a first host the server vouches for";
  const int width = screen_ready["w"].get<int>(), height = screen_ready["h"].get<int>();
  EXPECT_EQ(first_frames[0], std::make_pair(width, height));

  // The blocks, captured through GDI and sent as VP9, in the presenter's picture.
  bool blocks = false;
  for (int attempt = 0; attempt < 60 && !blocks; ++attempt) {
    shots.clear();
    engine.request_snapshot(0);
    ASSERT_TRUE(pump_ui_until([&] { return !shots.empty(); }, kSlowMs));
    const FrameShot& shot = shots[0];
    blocks = shot.pixels && !shot.pixels->empty() &&
             ColourWindow::shows_blocks(shot.pixels->data(), static_cast<uint32_t>(shot.width) * 4,
                                        static_cast<uint32_t>(shot.width), static_cast<uint32_t>(shot.height), 24);
    if (!blocks) pump_ui_until([] { return false; }, 250);
  }
  EXPECT_TRUE(blocks);

  // A click at a point of the picture lands at that point of the host's screen.
  size_t from = screen.event_count();
  engine.send_mouse_move(0.25f, 0.5f, kLeftButton, 0, 0);
  engine.send_mouse_move(0.25f, 0.5f, 0, 0, 0);
  const json down = recorded("lbuttondown", from);
  ASSERT_FALSE(down.empty());
  EXPECT_NEAR(down["x"].get<int>(), width / 4, 1);
  EXPECT_NEAR(down["y"].get<int>(), height / 2, 1);

  // Keys by virtual-key code (scan code 0) arrive as characters.
  from = screen.event_count();
  for (uint32_t vk : {0x4Bu, 0x56u}) {
    engine.send_key(vk, true, 0, 0);
    engine.send_key(vk, false, 0, 0);
  }
  ASSERT_FALSE(recorded("char", from, [](const json& e) { return e["code"] == 'v'; }).empty());
  EXPECT_EQ(chars_from(from), (std::vector<uint32_t>{'k', 'v'}));

  from = screen.event_count();
  EXPECT_EQ(engine.type_text(L"中文"), 2u);
  ASSERT_FALSE(recorded("char", from, [](const json& e) { return e["code"] == 0x6587; }).empty());
  EXPECT_EQ(chars_from(from), (std::vector<uint32_t>{0x4E2D, 0x6587}));

  // The user stops: the host hears EndSession 0; no end text, a local_close record.
  from = host.process.event_count();
  engine.stop();
  ASSERT_TRUE(log.wait_finished());
  EXPECT_EQ(engine.end_code(), 1);
  EXPECT_TRUE(log.ended.empty());
  const json ended = host.signal(21, nullptr, kSlowMs, from);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended["args"][0], true) << "the controller's explicit end";
  const std::vector<HistoryItem> recent = SessionHistory::instance().recent(1);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].reason, kHistoryReasonLocalClose);
  EXPECT_EQ(recent[0].fp, key_file_fingerprint(host.profile_dir() + L"\\identity.key"));
  EXPECT_GT(recent[0].bytes, 0u);
  // (The record's frame rate is the session's mean: a still screen sends a
  // handful of pictures in a session of seconds, which rounds to 0.)
  EXPECT_TRUE(recent[0].authorized);

  // The host's record of the same session.
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());
  const json history = host.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["reason"], "closed");
  EXPECT_EQ(history[0]["authorized"], true);
  EXPECT_EQ(history[0]["outgoing"], false);

  // The host ends the second session: its reason is shown, nothing reconnects.
  ASSERT_TRUE(connect());
  log.statuses.clear();
  from = host.process.event_count();
  host.command({{"cmd", "end"}});
  ASSERT_TRUE(log.wait_finished());
  EXPECT_EQ(log.ended, (std::vector<std::wstring>{L"对方已关闭远程控制"}));
  EXPECT_EQ(engine.end_code(), 6);
  for (const std::wstring& status : log.statuses) EXPECT_EQ(status.find(L"正在重连"), std::wstring::npos);
  const std::vector<HistoryItem> last = SessionHistory::instance().recent(1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].reason, kHistoryReasonClosed);
  EXPECT_EQ(last[0].detail, "对方已关闭远程控制");
  EXPECT_EQ(last[0].reconnects, 0u);
  const json host_end = host.signal(21, nullptr, kSlowMs, from);
  ASSERT_FALSE(host_end.empty());
  EXPECT_EQ(host_end["args"][0], true);
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());
  EXPECT_EQ(host.history().size(), 2u);
}

}  // namespace
}  // namespace kvtest
