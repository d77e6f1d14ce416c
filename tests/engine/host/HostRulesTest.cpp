// The host engine's rules that need no session: the access question, the
// port range, the picture size and the frame pace, the address filter, and
// what a permission change does to the peer's queued file requests.
#include <gtest/gtest.h>

#include "core/base/Text.h"
#include "engine/host/AccessDecision.h"
#include "engine/host/HostEngine.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

namespace kelvaron {

class HostEngineTestAccess {
 public:
  static bool address_allowed(HostEngine& e, const std::string& a) { return e.address_allowed(a); }
  static FsRemote& fs(HostEngine& e) { return e.fs_; }
  static void apply_file_permission(HostEngine& e, uint32_t word) { e.apply_file_permission(word); }
  static void set_view_only(HostEngine& e, bool on) { e.set_view_only(on); }
};

namespace {

TEST(AccessDecision, AnswersCountOnlyForThePendingController) {
  AccessDecision d;
  d.reset(1000);
  // Before any question an answer is lost: the question opened afterwards stays open.
  d.answer(kAnswerAccept, "A");
  EXPECT_EQ(d.poll(1000), kDecisionNone);
  d.ask("B", 1000 + kAccessQuestionMs);
  EXPECT_EQ(d.poll(1001), kDecisionNone);
  // An answer for another controller, or one without a request id, is consumed and dropped.
  d.answer(kAnswerAccept, "A");
  EXPECT_EQ(d.poll(1002), kDecisionNone);
  d.answer(kAnswerAccept, "");
  EXPECT_EQ(d.poll(1003), kDecisionNone);
  EXPECT_TRUE(d.pending);
  d.remember("B");
  d.answer(kAnswerAccept, "B");
  EXPECT_EQ(d.poll(1004), kDecisionAccepted);
  EXPECT_TRUE(d.admitted);
  EXPECT_FALSE(d.pending);
  EXPECT_FALSE(d.remembered_has("B"));  // accepted again: no longer a disconnected one
}

TEST(AccessDecision, RefusalAndDeadline) {
  AccessDecision d;
  d.reset(0);
  d.ask("A", 5000);
  d.answer(kAnswerRefuse, "A");
  EXPECT_EQ(d.poll(10), kDecisionRefused);
  EXPECT_FALSE(d.pending);

  d.reset(0);
  d.ask("A", 5000);
  EXPECT_EQ(d.poll(5000), kDecisionNone);  // at the deadline the question is still open
  EXPECT_EQ(d.poll(5001), kDecisionTimedOut);
  EXPECT_EQ(d.poll(5002), kDecisionNone);
}

TEST(AccessDecision, RemembersTheLast32DisconnectedControllers) {
  AccessDecision d;
  for (int i = 0; i < 40; ++i) d.remember("fp" + std::to_string(i));
  d.remember("fp39");
  d.remember("");
  ASSERT_EQ(d.remembered().size(), 32u);
  EXPECT_EQ(d.remembered().front(), "fp8");
  EXPECT_EQ(d.remembered().back(), "fp39");
  d.reset(0);
  EXPECT_EQ(d.remembered().size(), 32u);  // a new session keeps the list
}

TEST(HostRules, PortRangeSkipsDiscoveryAndStopsAtTheTop) {
  uint16_t last = 0;
  const std::vector<uint16_t> ports = listen_ports(19000, &last);
  ASSERT_EQ(ports.size(), 20u);
  EXPECT_EQ(ports[0], 19000);
  EXPECT_EQ(ports[1], 19002);
  EXPECT_EQ(last, 19020);
  const std::vector<uint16_t> top = listen_ports(65530, &last);
  EXPECT_EQ(top.size(), 6u);
  EXPECT_EQ(top.back(), 65535);
  EXPECT_EQ(last, 65535);
}

TEST(HostRules, PictureSizeFollowsQuality) {
  struct Case {
    int32_t quality;
    uint32_t w, h, out_w, out_h;
  };
  const Case cases[] = {
      {0, 3840, 2160, 2560, 1440}, {3, 3840, 2160, 1920, 1080}, {1, 3840, 2160, 3840, 2160},
      {4, 3840, 2160, 3840, 2160}, {0, 1920, 1080, 1920, 1080}, {2, 1440, 2880, 1280, 2560},
      {-1, 3840, 2160, 2560, 1440}, {-1, 1920, 1080, 1920, 1080}, {1, 9, 7, 16, 16},
  };
  for (const Case& c : cases) {
    uint32_t w = 0, h = 0;
    target_size_for(c.quality, c.w, c.h, &w, &h);
    EXPECT_EQ(w, c.out_w) << c.quality << " " << c.w << "x" << c.h;
    EXPECT_EQ(h, c.out_h) << c.quality << " " << c.w << "x" << c.h;
  }
}

TEST(HostRules, FramePaceTakesTheLowestCap) {
  struct Case {
    uint32_t pipeline_cap, fps_cap, host_max, rate, cap, fps, interval;
  };
  const Case cases[] = {
      {0, 60, 30, 60, 30, 30, 33},   // the host's own maximum below the controller's cap
      {0, 20, 30, 60, 20, 20, 50},   // the controller's cap below it
      {0, 0, 0, 144, 0, 144, 6},     // no cap at all
      {25, 60, 0, 60, 25, 25, 40},   // the pipeline's weak-network cap
      {0, 0, 200, 60, 200, 60, 16},  // a maximum above the display's rate
  };
  for (const Case& c : cases) {
    const FramePace p = frame_pace(c.pipeline_cap, c.fps_cap, c.host_max, c.rate);
    EXPECT_EQ(p.cap, c.cap) << c.fps_cap << "/" << c.host_max;
    EXPECT_EQ(p.fps, c.fps) << c.fps_cap << "/" << c.host_max;
    EXPECT_EQ(p.interval, c.interval) << c.fps_cap << "/" << c.host_max;
  }
}

TEST(HostRules, DirectConnectionsOnlyFromTheLocalNetwork) {
  kvtest::ProfileScope profile;
  kvtest::LogCapture log;
  HostEngine engine;
  EXPECT_TRUE(HostEngineTestAccess::address_allowed(engine, "127.0.0.1"));
  EXPECT_TRUE(HostEngineTestAccess::address_allowed(engine, "192.168.1.20"));
  EXPECT_FALSE(HostEngineTestAccess::address_allowed(engine, "198.51.100.7"));
  EXPECT_FALSE(HostEngineTestAccess::address_allowed(engine, "198.51.100.8"));
  // A burst of refusals writes one line per 30 s.
  EXPECT_EQ(log.count("not on the local network (direct connections from the internet are off)"), 1u);
}

// The peer's file requests wait in a queue while one is served: when the
// session's file permission goes, or view-only takes the right to change
// files, those the new permission no longer covers leave the queue at once
// rather than wait for their turn.
TEST(HostRules, APermissionChangeEmptiesThePeersQueuedFileWork) {
  kvtest::ProfileScope profile;
  kvtest::TempDir dir;
  HostEngine engine;
  FsRemote& fs = HostEngineTestAccess::fs(engine);
  FileBridge bridge(true);
  std::atomic<int> entered{0};
  const HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(gate, nullptr);
  fs.set_work_gate_for_tests([&] {
    ++entered;
    WaitForSingleObject(gate, 60000);
  });
  const auto request = [&](uint32_t id, uint32_t sub) {
    const std::string path = wide_to_utf8(dir.path() + L"\\none");
    fs.on_request(nullptr, bridge, Packet{0, static_cast<uint32_t>(PacketType::RemoteFs), id, 0, sub, 0,
                                          std::vector<uint8_t>(path.begin(), path.end())});
  };
  const struct {
    const char* what;
    uint32_t sub;
    std::function<void()> change;
  } cases[] = {
      {"the file permission removed", kFsList, [&] { HostEngineTestAccess::apply_file_permission(engine, 0); }},
      {"view-only", kFsDelete, [&] { HostEngineTestAccess::set_view_only(engine, true); }},
  };
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostEngineTestAccess::set_view_only(engine, false);
    HostEngineTestAccess::apply_file_permission(engine, kPermFiles);
    ResetEvent(gate);
    entered = 0;
    kvtest::LogCapture log;
    request(id++, c.sub);
    ASSERT_TRUE(kvtest::wait_until([&] { return entered.load() == 1; }));
    request(id++, c.sub);  // waits behind the one being served
    c.change();
    EXPECT_EQ(log.count("fs: 1 queued request(s) of the peer dropped, the permission changed"), 1u);
    SetEvent(gate);
    EXPECT_TRUE(log.wait_for("fs: a queued request of the peer was refused, its permission is gone"));
  }
  fs.set_work_gate_for_tests(nullptr);
  SetEvent(gate);
  fs.stop();
  CloseHandle(gate);
}

}  // namespace
}  // namespace kelvaron
