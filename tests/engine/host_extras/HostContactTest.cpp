// Chat, the pointer mark, voice calls, display follow and resolution
// matching over a real session: the host test program serving, link_peer.exe
// controlling.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "core/base/Text.h"
#include "support/HostHarness.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using nlohmann::json;

constexpr uint32_t kChat = 20;
constexpr uint32_t kCtlVoiceRequest = 19;
constexpr uint32_t kCtlVoiceState = 22;
constexpr uint32_t kCtlDisplayFollow = 27;
constexpr uint32_t kCtlAdaptResolution = 35;
constexpr uint32_t kCtlResolutionAnswer = 36;
constexpr uint32_t kCtlViewOnly = 21;
constexpr uint32_t kCtlPointAt = 42;
constexpr uint32_t kCtlCameraAsk = 47;
constexpr uint32_t kCtlVirtualDisplay = 12;
constexpr uint32_t kCtlVirtualDisplayAnswer = 50;
constexpr uint32_t kHostState = 9;

bool is_control(const json& e, uint32_t kind) {
  return e.value("event", std::string()) == "message" && e.value("type", 0u) == 6 &&
         e.value("kind", int64_t{-1}) == static_cast<int64_t>(kind);
}

size_t logged(HostProgram& host, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : host.process.logs()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Whether `text` is logged `count` times before the deadline.
bool logged_times(HostProgram& host, const std::string& text, size_t count) {
  for (int waited = 0; waited < kSlowMs; waited += 50) {
    if (logged(host, text) >= count) return logged(host, text) == count;
    Sleep(50);
  }
  return false;
}

class HostContact : public ::testing::Test {
 protected:
  // Starts the host (with `before` run first) and lets a controller in.
  void serve(const json& before = nullptr) {
    ASSERT_TRUE(host.start("allow", 0, before));
    controller = connect_when_let_in(host.port);
    ASSERT_TRUE(controller);
    admit(*controller);
  }
  void admit(Controller& c) {
    const size_t from = host.process.event_count();
    ASSERT_TRUE(c.hello(0x8, "controller"));
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs, from).empty());
    ASSERT_FALSE(c.message(6, 23, kSlowMs).empty()) << "the session's permissions";
  }
  // Every Control `kind` the controller received from event index `from` on.
  std::vector<uint32_t> controls(uint32_t kind, size_t from = 0) {
    std::vector<uint32_t> values;
    const std::vector<json> events = controller->process.events();
    for (size_t i = from; i < events.size(); ++i)
      if (is_control(events[i], kind)) values.push_back(events[i]["value"].get<uint32_t>());
    return values;
  }
  // Everything the host's engine sent in answer to earlier messages has
  // reached the controller: a request the engine itself answers (a virtual
  // display switched off where none is offered) goes the same way behind
  // them. (The link answers a Ping on its own, ahead of the engine.)
  void flush_link() {
    const size_t from = controller->process.event_count();
    controller->control(kCtlVirtualDisplay, 0);
    ASSERT_FALSE(controller->message(6, kCtlVirtualDisplayAnswer, kSlowMs, from).empty());
  }
  void chat(const std::string& text) {
    controller->process.send({{"cmd", "send"}, {"type", kChat}, {"text", text}});
  }
  // What every display of the host reports from now on: 2560x1440 at 60 Hz,
  // offering 1920x1080, 1600x900 and its own size.
  void wide_display_modes() {
    const size_t from = host.process.event_count();
    host.command({{"cmd", "display_modes"},
                  {"own", {2560, 1440, 60, 32}},
                  {"list", {{1920, 1080, 60, 32}, {1600, 900, 60, 32}, {2560, 1440, 60, 32}}}});
    ASSERT_FALSE(host.process.wait_for("display_modes", kSlowMs, from).empty());
  }
  uint32_t resolution_answer(uint32_t size) {
    const size_t from = controller->process.event_count();
    controller->control(kCtlAdaptResolution, size);
    const json answer = controller->message(6, kCtlResolutionAnswer, kSlowMs, from);
    return answer.empty() ? 0xFFFFFFFFu : answer["value"].get<uint32_t>();
  }
  void advance(int64_t ms) {
    const size_t from = host.process.event_count();
    host.command({{"cmd", "advance"}, {"ms", ms}});
    ASSERT_FALSE(host.process.wait_for("advanced", kSlowMs, from).empty());
  }

  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  HostProgram host;
  std::unique_ptr<Controller> controller;
};

TEST_F(HostContact, ChatLinesAreCleanedAndLimitedToEightInFiveSeconds) {
  SmallScreen small;  // the picture is not looked at
  ASSERT_NO_FATAL_FAILURE(serve({{"cmd", "freeze_clock"}, {"on", true}}));
  const size_t from = host.process.event_count();
  chat("\x01\x02\x1b\x7f");  // nothing left once cleaned
  for (int i = 1; i <= 9; ++i) chat("line " + std::to_string(i) + "\x07");
  ASSERT_TRUE(host.process.wait_log("chat: the controller sends too fast, dropped a message"));
  ASSERT_FALSE(host.signal(12, [](const json& a) { return a[0] == "line 8"; }, kSlowMs, from).empty());
  std::vector<std::string> lines;
  for (const json& e : host.process.events()) {
    if (e.value("signal", -1) == 12) lines.push_back(e["args"][0].get<std::string>());
  }
  ASSERT_EQ(lines.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], "line " + std::to_string(i + 1));
  EXPECT_EQ(logged(host, "chat: received a message (6 bytes)"), 8u);

  // Five seconds after the window opened a line counts again.
  ASSERT_NO_FATAL_FAILURE(advance(5000));
  chat("  later  ");
  EXPECT_FALSE(host.signal(12, [](const json& a) { return a[0] == "later"; }, kSlowMs, from).empty());
}

TEST_F(HostContact, PointAtMarksAPixelInsideTheCapturedDisplay) {
  ASSERT_NO_FATAL_FAILURE(serve());
  const int w = GetSystemMetrics(SM_CXSCREEN);
  const int h = GetSystemMetrics(SM_CYSCREEN);
  struct Case {
    uint32_t value;
    int x, y;
  };
  const Case cases[] = {
      {0xFFFEFFFEu, w - 1, h - 1},  // (1, 1)
      {0x00000000u, 0, 0},
      {0xFFFF0000u, w - 1, 0},      // 65535 is past 1: capped
      {0x7FFF7FFFu, (w - 1) / 2 + ((w - 1) % 2), (h - 1) / 2 + ((h - 1) % 2)},  // halves round upwards
  };
  for (const Case& c : cases) {
    const size_t from = host.process.event_count();
    controller->control(kCtlPointAt, c.value);
    const json mark = host.signal(16, [](const json& a) { return a[0] == true; }, kSlowMs, from);
    ASSERT_FALSE(mark.empty()) << std::hex << c.value;
    EXPECT_EQ(mark["args"][1], c.x) << std::hex << c.value;
    EXPECT_EQ(mark["args"][2], c.y) << std::hex << c.value;
  }
  EXPECT_EQ(logged(host, "pointer: the controller is pointing at"), 1u) << "logged when the mark appears only";
  const size_t from = host.process.event_count();
  controller->control(kCtlPointAt, 0xFFFFFFFFu);
  const json hidden = host.signal(16, [](const json& a) { return a[0] == false; }, kSlowMs, from);
  ASSERT_FALSE(hidden.empty());
  EXPECT_EQ(hidden["args"][1], 0);
  EXPECT_TRUE(host.process.wait_log("pointer: hidden"));
}

TEST_F(HostContact, AcceptedCallConnectsAndDeclinedOneSendsNoRingEnd) {
  SmallScreen small;  // the picture is not looked at
  ASSERT_NO_FATAL_FAILURE(serve());
  // Declined: VoiceState 0, and neither "missed" nor "ended".
  size_t from = host.process.event_count();
  controller->control(kCtlVoiceRequest, 1);
  const json ring = host.signal(35, nullptr, kSlowMs, from);
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(ring["args"][0], "controller");
  host.command({{"cmd", "voice_answer"}, {"accept", false}});
  ASSERT_FALSE(controller->message(6, kCtlVoiceState, kSlowMs).empty());
  EXPECT_EQ(controls(kCtlVoiceState), std::vector<uint32_t>{0});
  EXPECT_FALSE(host.fired(36, from));
  EXPECT_FALSE(host.fired(37, from));

  // Accepted: VoiceState 1 and "connected"; asking again while connected
  // answers 1 again; the controller's hang-up ends it.
  size_t cfrom = controller->process.event_count();
  from = host.process.event_count();
  controller->control(kCtlVoiceRequest, 1);
  ASSERT_FALSE(host.signal(35, nullptr, kSlowMs, from).empty());
  host.command({{"cmd", "voice_answer"}, {"accept", true}});
  ASSERT_FALSE(host.signal(37, [](const json& a) { return a[0] == true; }, kSlowMs, from).empty());
  ASSERT_FALSE(controller->message(6, kCtlVoiceState, kSlowMs, cfrom).empty());
  controller->control(kCtlVoiceRequest, 1);
  ASSERT_NO_FATAL_FAILURE(flush_link());
  EXPECT_EQ(controls(kCtlVoiceState, cfrom), (std::vector<uint32_t>{1, 1}));
  controller->control(kCtlVoiceRequest, 0);
  ASSERT_FALSE(host.signal(37, [](const json& a) { return a[0] == false; }, kSlowMs, from).empty());
  EXPECT_TRUE(host.process.wait_log("voice call ended by controller"));

  // Hung up here while connected: VoiceState 0.
  cfrom = controller->process.event_count();
  from = host.process.event_count();
  controller->control(kCtlVoiceRequest, 1);
  ASSERT_FALSE(host.signal(35, nullptr, kSlowMs, from).empty());
  host.command({{"cmd", "voice_answer"}, {"accept", true}});
  ASSERT_FALSE(host.signal(37, [](const json& a) { return a[0] == true; }, kSlowMs, from).empty());
  host.command({{"cmd", "voice_hangup"}});
  ASSERT_FALSE(host.signal(37, [](const json& a) { return a[0] == false; }, kSlowMs, from).empty());
  ASSERT_NO_FATAL_FAILURE(flush_link());
  EXPECT_EQ(controls(kCtlVoiceState, cfrom), (std::vector<uint32_t>{1, 0}));
}

TEST_F(HostContact, UnansweredCallEndsAfterThirtyTwoSeconds) {
  SmallScreen small;  // the picture is not looked at
  ASSERT_NO_FATAL_FAILURE(serve({{"cmd", "freeze_clock"}, {"on", true}}));
  const size_t from = host.process.event_count();
  controller->control(kCtlVoiceRequest, 1);
  ASSERT_FALSE(host.signal(35, nullptr, kSlowMs, from).empty());
  controller->control(kCtlVoiceRequest, 1);  // still ringing: nothing is sent
  // The clock moves by a command of its own, which can pass the request on
  // its way: the host must have taken the request while the call still rang.
  ASSERT_NO_FATAL_FAILURE(flush_link());
  ASSERT_NO_FATAL_FAILURE(advance(32000));
  const json state = controller->message(6, kCtlVoiceState, kSlowMs);
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(state["value"], 0);
  EXPECT_FALSE(host.signal(36, nullptr, kSlowMs, from).empty());
  EXPECT_TRUE(host.process.wait_log("voice call not answered in time"));
  // A late answer finds nothing ringing.
  host.command({{"cmd", "voice_answer"}, {"accept", true}});
  ASSERT_FALSE(host.process.wait_for("voice_answered", kSlowMs, from).empty());
  ASSERT_NO_FATAL_FAILURE(flush_link());
  EXPECT_EQ(controls(kCtlVoiceState), std::vector<uint32_t>{0});
  EXPECT_FALSE(host.fired(37, from));
}

TEST_F(HostContact, LocalAcceptRacingTheControllersCancelHasOneOutcome) {
  SmallScreen small;  // the picture is not looked at
  ASSERT_NO_FATAL_FAILURE(serve());
  for (uint32_t round = 1; round <= 4; ++round) {
    const size_t from = host.process.event_count();
    const size_t cfrom = controller->process.event_count();
    controller->control(kCtlVoiceRequest, 1);
    ASSERT_FALSE(host.signal(35, nullptr, kSlowMs, from).empty()) << "round " << round << " never rang";
    controller->control(kCtlVoiceRequest, 0);
    host.command({{"cmd", "voice_answer"}, {"accept", true}});
    ASSERT_FALSE(host.process.wait_for("voice_answered", kSlowMs, from).empty());
    // Either the cancel came first (the call was missed), or the accept did
    // and the cancel then ended the connected call.
    size_t settled_at = 0;
    const json settled = host.process.wait_event(
        [](const json& e) {
          return e.value("signal", -1) == 36 || (e.value("signal", -1) == 37 && e["args"][0] == false);
        },
        kSlowMs, from, &settled_at);
    ASSERT_FALSE(settled.empty()) << "round " << round;
    const bool accepted = settled["signal"] == 37;
    if (accepted) {
      // An accepted call connected before the cancel ended it.
      size_t connected_at = 0;
      const json connected = host.process.wait_event(
          [](const json& e) { return e.value("signal", -1) == 37 && e["args"][0] == true; }, 0, from, &connected_at);
      ASSERT_FALSE(connected.empty()) << "round " << round << ": ended without having connected";
      EXPECT_LT(connected_at, settled_at) << "round " << round;
    }
    ASSERT_NO_FATAL_FAILURE(flush_link());
    const std::vector<uint32_t> states = controls(kCtlVoiceState, cfrom);
    if (accepted) {
      EXPECT_EQ(states, std::vector<uint32_t>{1}) << "round " << round;
      EXPECT_FALSE(host.fired(36, from));
    } else {
      EXPECT_TRUE(states.empty()) << "round " << round;
      EXPECT_FALSE(host.fired(37, from));
    }
  }
}

TEST_F(HostContact, ResolutionMatchingPicksTheClosestModeAndPutsTheOwnBack) {
  EnvOverride dry(L"KELVARON_RES_DRY", L"1");
  ASSERT_NO_FATAL_FAILURE(serve());
  // The real display (Wine offers its own size only): a screen as large as
  // it gets "no closer mode"; size 0 with nothing changed gets no answer.
  DEVMODEW own{};
  own.dmSize = sizeof own;
  ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &own));
  controller->control(kCtlAdaptResolution, 0);
  EXPECT_EQ(resolution_answer(own.dmPelsWidth << 16 | own.dmPelsHeight), 2u);
  EXPECT_EQ(controls(kCtlResolutionAnswer), std::vector<uint32_t>{2});
  EXPECT_TRUE(host.process.wait_log("screen (no smaller mode is closer to the controller's screen)"));

  // A 2560x1440 display offering 1920x1080, 1600x900 and 2560x1440.
  ASSERT_NO_FATAL_FAILURE(wide_display_modes());
  size_t from = host.process.event_count();
  EXPECT_EQ(resolution_answer(1920u << 16 | 1080u), 1920u << 16 | 1080u);
  EXPECT_TRUE(host.process.wait_log("2560x1440@60 -> 1920x1080@60 for a 1920x1080 screen (dry run)"));
  EXPECT_FALSE(host.signal(11, [](const json& a) { return a[0] == "分辨率已临时调整为 1920×1080"; }, kSlowMs, from)
                   .empty());
  DEVMODEW now{};
  now.dmSize = sizeof now;
  ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &now));
  EXPECT_EQ(now.dmPelsWidth, own.dmPelsWidth) << "a dry run sets no mode";
  // Its own size: nothing closer, and the changed mode goes back.
  EXPECT_EQ(resolution_answer(2560u << 16 | 1440u), 2u);
  EXPECT_TRUE(host.process.wait_log("back to its own mode (dry run)"));

  // Changed again, then size 0: the own mode is back (answer 0), and a
  // second 0 finds nothing to give back.
  EXPECT_EQ(resolution_answer(1600u << 16 | 1000u), 1600u << 16 | 900u);
  EXPECT_EQ(resolution_answer(0), 0u);
  size_t cfrom = controller->process.event_count();
  controller->control(kCtlAdaptResolution, 0);
  ASSERT_NO_FATAL_FAILURE(flush_link());
  EXPECT_TRUE(controls(kCtlResolutionAnswer, cfrom).empty());

  // View-only is refused, and what was changed goes back.
  EXPECT_EQ(resolution_answer(1920u << 16 | 1080u), 1920u << 16 | 1080u);
  const size_t restored = logged(host, "back to its own mode (dry run)");
  controller->control(kCtlViewOnly, 1);
  EXPECT_EQ(resolution_answer(1920u << 16 | 1080u), 1u);
  EXPECT_TRUE(host.process.wait_log("resolution: not changed for this controller (no keyboard / mouse permission)"));
  EXPECT_TRUE(logged_times(host, "back to its own mode (dry run)", restored + 1));
}

// Display follow on the two halves of the screen (KELVARON_FAKE_DISPLAYS=2:
// #1 on the left, #2 on the right) under the host's frozen clock: each look
// the host takes at the cursor is printed, so every step waits for one.
class HostFollow : public HostContact {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(serve({{"cmd", "freeze_clock"}, {"on", true}}));
    ASSERT_FALSE(controller->message(kHostState, -1, kSlowMs).empty());
  }
  void cursor(int x, int y) {
    const size_t from = host.process.event_count();
    host.command({{"cmd", "cursor"}, {"x", x}, {"y", y}});
    const json set = host.process.wait_for("cursor_set", kSlowMs, from);
    ASSERT_TRUE(set.value("ok", false));
  }
  // Moves the host's clock on and waits for the look it allows.
  void look_after(int64_t ms) {
    const size_t from = host.process.event_count();
    ASSERT_NO_FATAL_FAILURE(advance(ms));
    ASSERT_FALSE(host.process.wait_for("look", kSlowMs, from).empty());
  }
  size_t switches() { return logged(host, "display follow: switching to display"); }

  EnvOverride split_{L"KELVARON_FAKE_DISPLAYS", L"2"};
  const int w_ = GetSystemMetrics(SM_CXSCREEN);
  const int h_ = GetSystemMetrics(SM_CYSCREEN);
};

TEST_F(HostFollow, CursorRestingOnTheOtherDisplayMovesTheCaptureOnce) {
  ASSERT_NO_FATAL_FAILURE(cursor(w_ / 4, h_ / 2));
  size_t from = host.process.event_count();
  controller->control(kCtlDisplayFollow, 1);
  ASSERT_FALSE(host.process.wait_for("look", kSlowMs, from).empty()) << "the first look primes";

  // A crossing shorter than 300 ms: no switch.
  ASSERT_NO_FATAL_FAILURE(cursor(w_ * 3 / 4, h_ / 2));
  ASSERT_NO_FATAL_FAILURE(look_after(150));
  ASSERT_NO_FATAL_FAILURE(cursor(w_ / 4, h_ / 2));
  ASSERT_NO_FATAL_FAILURE(look_after(150));
  ASSERT_NO_FATAL_FAILURE(look_after(300));
  EXPECT_EQ(switches(), 0u);

  // Resting 300 ms: one switch, and the controller is told the new display.
  const size_t cfrom = controller->process.event_count();
  ASSERT_NO_FATAL_FAILURE(cursor(w_ * 3 / 4, h_ / 2));
  ASSERT_NO_FATAL_FAILURE(look_after(150));
  ASSERT_NO_FATAL_FAILURE(look_after(150));
  ASSERT_NO_FATAL_FAILURE(look_after(150));
  ASSERT_TRUE(host.process.wait_log("display follow: switching to display #2 (cursor on #2"));
  const json state = controller->message(kHostState, -1, kSlowMs, cfrom);
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(state["sub"], 2);
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(look_after(300));
  EXPECT_EQ(switches(), 1u);

  // Switched off: the cursor going back moves nothing.
  controller->control(kCtlDisplayFollow, 0);
  ASSERT_TRUE(host.process.wait_log("display follow off"));
  ASSERT_NO_FATAL_FAILURE(cursor(w_ / 4, h_ / 2));
  from = host.process.event_count();
  ASSERT_NO_FATAL_FAILURE(advance(1000));
  ASSERT_NO_FATAL_FAILURE(flush_link());
  EXPECT_EQ(switches(), 1u);
}

// Every way a session ends takes back what these features left on: the
// pointer mark, the camera request, the call and the display mode.
TEST_F(HostContact, EverySessionEndTakesBackTheMarkTheCallAndTheMode) {
  EnvOverride dry(L"KELVARON_RES_DRY", L"1");
  ASSERT_TRUE(host.start("allow"));
  ASSERT_NO_FATAL_FAILURE(wide_display_modes());
  const std::string ends[] = {"controller's EndSession", "host's end", "lost link"};
  for (const std::string& how : ends) {
    SCOPED_TRACE(how);
    controller = connect_when_let_in(host.port);
    ASSERT_TRUE(controller);
    ASSERT_NO_FATAL_FAILURE(admit(*controller));
    size_t from = host.process.event_count();
    controller->control(kCtlPointAt, 0x7FFF7FFFu);
    ASSERT_FALSE(host.signal(16, [](const json& a) { return a[0] == true; }, kSlowMs, from).empty());
    controller->control(kCtlCameraAsk, 1);
    ASSERT_FALSE(host.signal(28, [](const json& a) { return a[0] == true; }, kSlowMs, from).empty());
    controller->control(kCtlVoiceRequest, 1);
    ASSERT_FALSE(host.signal(35, nullptr, kSlowMs, from).empty());
    host.command({{"cmd", "voice_answer"}, {"accept", true}});
    ASSERT_FALSE(host.signal(37, [](const json& a) { return a[0] == true; }, kSlowMs, from).empty());
    ASSERT_EQ(resolution_answer(1920u << 16 | 1080u), 1920u << 16 | 1080u);

    from = host.process.event_count();
    const size_t restored = logged(host, "back to its own mode (dry run)");
    if (how == "controller's EndSession") {
      controller->control(15, 0);
    } else if (how == "host's end") {
      host.command({{"cmd", "end"}});
    } else {
      controller->process.kill();
    }
    ASSERT_FALSE(host.signal(21, nullptr, kSlowMs, from).empty()) << "the session ended";
    EXPECT_FALSE(host.signal(16, [](const json& a) { return a[0] == false; }, kSlowMs, from).empty());
    EXPECT_FALSE(host.signal(28, [](const json& a) { return a[0] == false; }, kSlowMs, from).empty());
    EXPECT_FALSE(host.signal(37, [](const json& a) { return a[0] == false; }, kSlowMs, from).empty());
    EXPECT_TRUE(logged_times(host, "back to its own mode (dry run)", restored + 1));
    controller.reset();
  }
}

}  // namespace
}  // namespace kvtest
