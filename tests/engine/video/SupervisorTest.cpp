// The capture supervisor: what the controller hears (control kind 17 over a
// real link) as grabs fail and recover, on the normal and the secure desktop.
#include "engine/video/CaptureSupervisor.h"
#include "media/capture/DxgiCaptureImpl.h"
#include "support/FakeDuplication.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"

namespace kelvaron {
namespace {

// Control kind 17 values the controller received within a short wait.
std::vector<uint32_t> capture_states(Link& controller, size_t expected, int timeout_ms = 10000) {
  auto states_of = [](const std::vector<Packet>& all) {
    std::vector<uint32_t> states;
    for (const Packet& p : all)
      if (p.type == static_cast<uint32_t>(PacketType::Control) && p.payload.size() == 8 && p.payload[0] == 17)
        states.push_back(p.payload[4] | p.payload[5] << 8 | p.payload[6] << 16 | p.payload[7] << 24);
    return states;
  };
  return states_of(kvtest::drain_until(
      controller, [&](const std::vector<Packet>& all) { return states_of(all).size() >= expected; }, timeout_ms));
}

struct Watched {
  DxgiCapture capture;
  CaptureSupervisor supervisor{capture};
  std::string desktop = "Default";
  bool desktop_ok = true;
  int restarts = 0, available = 0, unavailable = 0;
  std::shared_ptr<kvtest::FakeDuplicationSource> refusing = std::make_shared<kvtest::FakeDuplicationSource>();
  Watched() {
    refusing->result = E_ACCESSDENIED;
    capture.set_duplication_source(refusing);
    supervisor.input_desktop_name = [this](std::string* name) {
      *name = desktop;
      return desktop_ok;
    };
    capture.on_restart = [this] { ++restarts; };
    capture.on_available = [this] { ++available; };
    capture.on_unavailable = [this] { ++unavailable; };
  }
};

TEST(CaptureSupervisor, DeclaresTheCaptureLostAtTheEighthFailedGrab) {
  kvtest::LinkPair pair;
  ASSERT_TRUE(pair.ok);
  kvtest::LogCapture log;
  Watched w;
  w.capture.start();
  uint64_t now = 1000;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(w.supervisor.on_grab_failed(&pair.host.link, now += 10), kFailedGrabPauseMs);
  EXPECT_EQ(w.capture.state.load(), 0);
  EXPECT_EQ(log.count("capture unavailable"), 0u);
  w.supervisor.on_grab_failed(&pair.host.link, now += 10);
  EXPECT_EQ(w.capture.state.load(), 2);
  EXPECT_EQ(log.count("capture unavailable: capture lost"), 1u);
  // Further failures send nothing more.
  w.supervisor.on_grab_failed(&pair.host.link, now += 10);
  EXPECT_EQ(log.count("capture unavailable"), 1u);

  w.supervisor.on_grab_ok(&pair.host.link);
  EXPECT_EQ(w.capture.state.load(), 0);
  EXPECT_EQ(w.available, 1);
  w.supervisor.on_grab_ok(&pair.host.link);
  EXPECT_EQ(w.available, 1);
  EXPECT_EQ(capture_states(pair.controller, 2), (std::vector<uint32_t>{2, 0}));
}

TEST(CaptureSupervisor, WaitsOutTheSecureDesktopAndTellsTheControllerOnce) {
  kvtest::LinkPair pair;
  ASSERT_TRUE(pair.ok);
  kvtest::LogCapture log;
  Watched w;
  w.capture.start();
  w.desktop = "Winlogon";
  uint64_t now = 1000;
  EXPECT_EQ(w.supervisor.on_grab_failed(&pair.host.link, now), kSecurePauseMs);
  EXPECT_EQ(w.capture.state.load(), 1);
  EXPECT_EQ(w.unavailable, 0);  // the thread is still on the input desktop
  EXPECT_EQ(log.count("capture unavailable: secure desktop (UAC/lock screen)"), 1u);
  for (int i = 0; i < 10; ++i) w.supervisor.on_grab_failed(&pair.host.link, now += 300);
  EXPECT_EQ(log.count("capture unavailable"), 1u);
  // A desktop that cannot even be opened counts as secure too.
  w.desktop_ok = false;
  EXPECT_EQ(w.supervisor.on_grab_failed(&pair.host.link, now += 300), kSecurePauseMs);
  w.supervisor.on_grab_ok(&pair.host.link);
  EXPECT_EQ(capture_states(pair.controller, 2), (std::vector<uint32_t>{1, 0}));
}

TEST(CaptureSupervisor, FollowsTheInputDesktopAndRestartsTheCapture) {
  kvtest::LogCapture log;
  Watched w;
  w.capture.start();
  w.capture.desktop_name = "Default";
  std::string input = "Default";
  bool movable = true;
  w.supervisor.move_to_input = [&](std::string* name) {
    *name = input;
    return movable;
  };
  w.supervisor.follow_input_desktop(1000);
  EXPECT_EQ(w.restarts, 0);  // same desktop: nothing
  input = "Winlogon";
  w.supervisor.follow_input_desktop(1100);  // within 250 ms: not looked at
  EXPECT_EQ(w.restarts, 0);
  w.supervisor.follow_input_desktop(1250);
  EXPECT_EQ(w.restarts, 1);
  EXPECT_EQ(log.count("capture follows desktop \"Default\" -> \"Winlogon\""), 1u);
  EXPECT_EQ(w.capture.desktop_name, "Winlogon");

  // Losing the input desktop while the secure desktop holds the picture
  // releases the held keys once.
  w.capture.state = 1;
  movable = false;
  w.supervisor.follow_input_desktop(1500);
  EXPECT_EQ(w.unavailable, 1);
  EXPECT_FALSE(w.capture.on_input_desktop.load());
  w.supervisor.follow_input_desktop(1750);
  EXPECT_EQ(w.unavailable, 1);
}

}  // namespace
}  // namespace kelvaron
