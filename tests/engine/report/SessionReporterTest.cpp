/*
 * Runs the process-wide session reporter against scripted API servers and checks what it sends and
 * what it logs. A test registers sessions with started, moves the fake clock to a heartbeat's due
 * time, ends the sessions and drains the reporter before counting end requests. The reporter works
 * on a thread of its own, so checks on its heartbeats wait for a request or a log line first. The
 * exit test uses a child process instead, because the bounded wait can only be seen when a process
 * ends.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/report/SessionReporter.h"
#include "support/ApiServer.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

const std::string kCode = "123456789";
constexpr int64_t kStart = 5'000'000;

// The reporter is one per process: each test ends every session it started
// and waits for their end reports, so the next test finds it idle. The
// heartbeat schedule runs on a clock the test moves.
class SessionReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    // The reporter outlives this fixture and the lambda reads a member of it, so TearDown must
    // take the clock away before the fixture is destroyed.
    SessionReporter::set_clock_for_tests([this] { return clock_.load(); });
  }
  void TearDown() override { SessionReporter::set_clock_for_tests(nullptr); }

  std::vector<json> bodies(const std::string& route) {
    std::vector<json> out;
    for (const json& entry : server_.requests(route)) out.push_back(kvtest::ApiServer::body_of(entry));
    return out;
  }
  // Moves the clock to the next heartbeat and waits until `total` heartbeat
  // requests have arrived.
  bool heartbeat_round(int64_t at, size_t total) {
    // The clock moves first, since nothing is due until then. The total is cumulative over the
    // test, not per round: three rounds of one request each pass 1, 2 and 3.
    clock_ = at;
    return server_.wait_requests("POST /api/v1/connect/heartbeat", total);
  }

  bool wait_logged(const std::string& line) {
    // 1500 tries of 20 ms give up after about 30 seconds of real time; the fake clock plays no
    // part here.
    for (int i = 0; i < 1500; ++i) {
      if (log_.count(line) > 0) return true;
      Sleep(20);
    }
    return false;
  }

  SessionReporter& reporter_ = SessionReporter::instance();
  // Atomic because the reporter's thread reads it while the test stores a new time.
  std::atomic<int64_t> clock_{kStart};
  kvtest::ApiServer server_;
  kvtest::LogCapture log_;
};

TEST_F(SessionReporterTest, SeventeenSessionsGoOutInBatchesOfSixteen) {
  kvtest::ApiServer other;
  ASSERT_TRUE(other.ok());
  for (int64_t id = 1; id <= 17; ++id) reporter_.started(id, server_.base(), kCode);
  reporter_.started(5, server_.base(), kCode);  // known: still one entry
  reporter_.started(100, other.base(), kCode);
  reporter_.started(0, server_.base(), kCode);  // never reported
  // 17 distinct ids at a limit of 16 make two requests, 16 + 1. Had the repeated 5 or the 0 been
  // added, the second batch would hold more than one session.
  ASSERT_TRUE(heartbeat_round(kStart + kHeartbeatPeriodMs, 2));
  ASSERT_TRUE(other.wait_requests("POST /api/v1/connect/heartbeat", 1));

  const std::vector<json> beats = bodies("POST /api/v1/connect/heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  ASSERT_EQ(beats[0]["sessions"].size(), 16u);
  ASSERT_EQ(beats[1]["sessions"].size(), 1u);
  EXPECT_EQ(beats[0]["sessions"][0], json::parse(R"({"bytes":0,"id":1,"path":""})"));
  // Sessions are sent in the order they were started, so the last one is left for the second
  // batch.
  EXPECT_EQ(beats[1]["sessions"][0]["id"], 17);
  for (const json& entry : server_.requests("POST /api/v1/connect/heartbeat")) EXPECT_EQ(entry["verdict"], "ok");
  const auto from_other = other.requests("POST /api/v1/connect/heartbeat");
  ASSERT_EQ(from_other.size(), 1u);
  EXPECT_EQ(kvtest::ApiServer::body_of(from_other[0])["sessions"].size(), 1u) << "another API base, another request";

  for (int64_t id = 1; id <= 17; ++id) reporter_.ended(id, kEndNormal, "", 0);
  reporter_.ended(100, kEndNormal, "", 0);
  reporter_.ended(100, kEndNormal, "", 0);  // already ended: nothing more
  EXPECT_TRUE(reporter_.drain(30000));
  // Ends are not batched as heartbeats are: 17 sessions make 17 requests.
  EXPECT_EQ(server_.requests("POST /api/v1/connect/end").size(), 17u);
  EXPECT_EQ(other.requests("POST /api/v1/connect/end").size(), 1u);
  EXPECT_EQ(log_.count("session report: server session 0 started"), 0u);
  EXPECT_EQ(log_.count("session report: server session 5 started"), 1u);
}

TEST_F(SessionReporterTest, KickIsReportedOnceThenTheEndSaysKicked) {
  ReportedSession host;
  host.id = 41;
  reporter_.started(41, server_.base(), kCode);
  reporter_.started(42, server_.base(), kCode, "direct");  // never polled: its first heartbeat has the route
  // The poll hands over the path and byte count that the next heartbeat carries, and sets the next
  // poll 1000 ms later.
  EXPECT_FALSE(host.poll(1000, "relay", 5000));
  EXPECT_EQ(host.next_poll, 2000);
  // 99 was never started here. The log line still counts it, because it gives the number of ids in
  // the reply.
  server_.script("POST /api/v1/connect/heartbeat", json{{"body", {{"kick", {41, 99}}}}});
  ASSERT_TRUE(heartbeat_round(kStart + kHeartbeatPeriodMs, 1));
  // The round above returns once the request has arrived, which can be before the reporter has
  // handled the reply. Polling for the kick without this wait would be a race.
  ASSERT_TRUE(wait_logged("session report: the server asked to end 2 session(s) (admin kick)")) << log_.text();
  EXPECT_EQ(kvtest::ApiServer::body_of(server_.requests("POST /api/v1/connect/heartbeat")[0])["sessions"][0],
            json::parse(R"({"bytes":5000,"id":41,"path":"relay"})"));
  EXPECT_EQ(kvtest::ApiServer::body_of(server_.requests("POST /api/v1/connect/heartbeat")[0])["sessions"][1],
            json::parse(R"({"bytes":0,"id":42,"path":"direct"})"));

  // An empty path does not erase "relay", which the end report below still carries.
  EXPECT_TRUE(host.poll(3000, "", 6000));
  EXPECT_FALSE(host.poll(4000, "", 7000)) << "true once";
  EXPECT_EQ(host.next_poll, 4000) << "later polls leave the record and the reporter alone";

  // A kick never repeats: the second heartbeat names 41 again, nothing new is marked.
  server_.script("POST /api/v1/connect/heartbeat", json{{"body", {{"kick", {41}}}}});
  ASSERT_TRUE(heartbeat_round(kStart + 2 * kHeartbeatPeriodMs, 2));
  reporter_.ended(41, kEndKicked, "", 6000);
  // A negative byte count is reported as 0.
  reporter_.ended(42, kEndNormal, "direct", -3);
  EXPECT_TRUE(reporter_.drain(30000));
  const std::vector<json> ends = bodies("POST /api/v1/connect/end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0]["id"], 41);
  EXPECT_EQ(ends[0]["reason"], "kicked");
  EXPECT_EQ(ends[0]["path"], "relay") << "the last reported path";
  EXPECT_EQ(ends[0]["bytes"], 6000);
  EXPECT_EQ(ends[1]["reason"], "normal");
  EXPECT_EQ(ends[1]["bytes"], 0);
  EXPECT_EQ(log_.count("admin kick"), 1u);
  EXPECT_EQ(log_.count("session report: session 41 ended (kicked, relay)"), 1u) << log_.text();
}

TEST_F(SessionReporterTest, FailuresAreNotedOnceAndEndsAreNotRetried) {
  server_.script("POST /api/v1/connect/heartbeat", json{{"status", 503}, {"sticky", true}});
  // Status 200 alone does not count as recorded: with an empty object as the body, the end is
  // logged as failed.
  server_.script("POST /api/v1/connect/end", json{{"status", 200}, {"body", "{}"}});
  reporter_.started(61, server_.base(), kCode);
  ASSERT_TRUE(heartbeat_round(kStart + kHeartbeatPeriodMs, 1));
  ASSERT_TRUE(heartbeat_round(kStart + 2 * kHeartbeatPeriodMs, 2));
  // Three failed rounds show both halves: the heartbeat is sent again each period, while the
  // failure is logged only the first time.
  ASSERT_TRUE(heartbeat_round(kStart + 3 * kHeartbeatPeriodMs, 3));
  reporter_.ended(61, kEndError, "", 1);
  EXPECT_TRUE(reporter_.drain(30000));
  EXPECT_EQ(log_.count("session report: heartbeat for 1 session(s) not recorded (http 503), will retry"), 1u)
      << log_.text();
  EXPECT_EQ(log_.count("session report: end of session 61 not recorded (http 200)"), 1u) << log_.text();
  EXPECT_EQ(server_.requests("POST /api/v1/connect/end").size(), 1u);
}

TEST_F(SessionReporterTest, SessionEndedBeforeItsFirstHeartbeatSendsOnlyTheEnd) {
  reporter_.started(71, server_.base(), kCode);
  reporter_.ended(71, kEndNormal, "direct", 9);
  reporter_.ended(72, kEndNormal, "direct", 9);  // never started
  EXPECT_TRUE(reporter_.drain(30000));
  clock_ = kStart + 10 * kHeartbeatPeriodMs;
  reporter_.started(73, server_.base(), kCode);  // a new thread; its first heartbeat is 15 s away
  // Gives the new thread real time to send a heartbeat wrongly; without the pause the check below
  // could pass just by running too early.
  Sleep(50);
  EXPECT_TRUE(server_.requests("POST /api/v1/connect/heartbeat").empty());
  reporter_.ended(73, kEndNormal, "", 0);
  EXPECT_TRUE(reporter_.drain(30000));
  const std::vector<json> ends = bodies("POST /api/v1/connect/end");
  // 72 was never started, so its end sends nothing.
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0]["id"], 71);
  EXPECT_EQ(ends[1]["id"], 73);
  EXPECT_EQ(log_.count("session report: session 71 ended (normal, direct)"), 1u);
  // An empty path is logged as a dash.
  EXPECT_EQ(log_.count("session report: session 73 ended (normal, -)"), 1u);
}

// At exit the process waits a bounded time for end reports; the reporter
// thread may still be inside a request then and must not stop the exit.
TEST_F(SessionReporterTest, ExitWaitsBoundedForEndsInFlight) {
  // The delay is longer than the 15 seconds allowed to the child, so a child that waited for the
  // answer could not pass.
  server_.script("POST /api/v1/connect/end", json{{"delay_ms", 20000}, {"sticky", true}});
  kvtest::ProfileScope profile;
  const std::wstring profile_name = kelvaron::profile_name();
  kvtest::ChildProcess child;
  ASSERT_TRUE(child.start(L"\"" + kvtest::exe_dir() + L"\\session_report_child.exe\" " + profile_name + L" " +
                          utf8_to_wide(server_.base()) + L" " + utf8_to_wide(kCode)));
  // Ends well before the server answers its first end report.
  const auto code = child.wait(15000);
  ASSERT_TRUE(code.has_value()) << "the child waited for the server";
  EXPECT_EQ(*code, 0u);
  // The child logs two ends as waiting but only one request arrives: the second is not sent while
  // the first is unanswered.
  EXPECT_EQ(server_.requests("POST /api/v1/connect/end").size(), 1u) << "the first end report was in flight";
  const std::string child_log = kvtest::read_file(log_root_dir() + L"\\logs\\Kelvaron-reportchild.log");
  EXPECT_NE(child_log.find("session report: waiting up to 1500 ms for 2 session end(s) to reach the server"),
            std::string::npos)
      << child_log;
}

}  // namespace
