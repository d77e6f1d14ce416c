// The agent the service keeps, on a virtual clock: agents are events that the
// test "ends" at a chosen time, so back-offs of minutes run in no time.
#include "app/shell/ServiceAgent.h"

#include <map>
#include <vector>

#include "support/LogCapture.h"

namespace kelvaron {
namespace {

// A console and an agent launcher under the test's control. Each agent ends
// `dies_after_ms` after its launch (never when negative).
struct FakeAgents {
  int64_t now = 1000000;
  DWORD console = 1;
  int64_t dies_after_ms = -1;
  bool refuse = false;
  struct Agent {
    HANDLE event;
    int64_t launched;
    DWORD session;
  };
  std::vector<Agent> agents;

  AgentSystem system() {
    AgentSystem s;
    s.console_session = [this] { return console; };
    s.clock = [this] { return now; };
    s.start = [this](DWORD session, bool, DWORD* pid) {
      if (refuse) return UniqueHandle();
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      HANDLE ours = nullptr;
      DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &ours, 0, FALSE, DUPLICATE_SAME_ACCESS);
      agents.push_back({ours, now, session});
      *pid = 4000 + static_cast<DWORD>(agents.size());
      return UniqueHandle(event);
    };
    s.lifetime_ms = [](HANDLE) { return int64_t{-1}; };
    return s;
  }
  // Moves the clock and ends the agents whose time has come.
  void advance(int64_t ms) {
    now += ms;
    for (const Agent& a : agents) {
      if (dies_after_ms >= 0 && now - a.launched >= dies_after_ms) SetEvent(a.event);
    }
  }
  ~FakeAgents() {
    for (const Agent& a : agents) CloseHandle(a.event);
  }
};

// The real lifetime: the agent's own start and exit, not when the loop
// noticed the end.
AgentSystem with_lifetimes(FakeAgents& fake) {
  AgentSystem s = fake.system();
  s.lifetime_ms = [&fake](HANDLE) {
    return fake.dies_after_ms;  // every fake agent runs exactly this long
  };
  return s;
}

TEST(TendAgent, NoConsoleSessionLaunchesNothingAndLogsNothing) {
  for (DWORD console : {DWORD{0}, kNoConsoleSession}) {
    kvtest::LogCapture log;
    FakeAgents fake;
    fake.console = console;
    const AgentSystem system = fake.system();
    AgentSlot slot;
    for (int i = 0; i < 3; ++i) {
      tend_agent(slot, system);
      fake.advance(5000);
    }
    EXPECT_TRUE(fake.agents.empty()) << console;
    EXPECT_EQ(log.text(), "") << console;
  }
}

TEST(TendAgent, AnAgentDyingSixSecondsAfterEachLaunchWaitsLongerEachTime) {
  kvtest::LogCapture log;
  FakeAgents fake;
  fake.dies_after_ms = 6000;
  const AgentSystem system = with_lifetimes(fake);
  AgentSlot slot;
  const int64_t start = fake.now;
  for (int tick = 0; tick <= 1100 / 5; ++tick) {  // the loop's 5-s turns for 1100 s
    tend_agent(slot, system);
    fake.advance(5000);
  }
  std::vector<int64_t> launched_s;
  for (const auto& a : fake.agents) launched_s.push_back((a.launched - start) / 1000);
  EXPECT_EQ(launched_s, (std::vector<int64_t>{0, 15, 45, 105, 225, 465, 765, 1065}));
  for (int s : {15, 30, 60, 120, 240}) {
    EXPECT_EQ(log.count("service: agent exited quickly, next attempt in " + std::to_string(s) + " s"), 1u) << s;
  }
  EXPECT_GE(log.count("next attempt in 300 s"), 2u);
  EXPECT_EQ(log.count("service: agent launched in session 1 (pid 4001, user)"), 1u);
}

TEST(TendAgent, AnAgentThatLivedLongIsRelaunchedAtOnceAndClearsTheBackoff) {
  FakeAgents fake;
  fake.dies_after_ms = 12000;
  const AgentSystem system = with_lifetimes(fake);
  AgentSlot slot;
  slot.backoff_ms = 120000;  // left from earlier quick ends
  tend_agent(slot, system);
  ASSERT_EQ(fake.agents.size(), 1u);
  fake.advance(15000);
  tend_agent(slot, system);
  EXPECT_EQ(fake.agents.size(), 2u);
  EXPECT_EQ(slot.backoff_ms, 0u);
}

TEST(TendAgent, AFailedLaunchIsTriedAgainAtTheNextTurnAndASessionChangeMovesTheAgent) {
  kvtest::LogCapture log;
  FakeAgents fake;
  fake.refuse = true;
  const AgentSystem system = fake.system();
  AgentSlot slot;
  tend_agent(slot, system);
  EXPECT_TRUE(fake.agents.empty());
  fake.refuse = false;
  fake.advance(5000);
  tend_agent(slot, system);
  ASSERT_EQ(fake.agents.size(), 1u);
  fake.advance(5000);
  tend_agent(slot, system);  // same session, still running: nothing new
  EXPECT_EQ(fake.agents.size(), 1u);
  fake.console = 3;
  tend_agent(slot, system);
  ASSERT_EQ(fake.agents.size(), 2u);
  EXPECT_EQ(fake.agents[1].session, 3u);
  EXPECT_EQ(slot.session, 3u);
  // A user-mode agent of the old session is left to its user.
  EXPECT_EQ(WaitForSingleObject(fake.agents[0].event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(log.count("terminating previous SYSTEM agent"), 0u);
}

TEST(AgentCommandLine, CarriesTheTraySwitchesAndTheSystemHostMode) {
  EXPECT_EQ(agent_command_line(L"C:\\P F\\k.exe", false), L"\"C:\\P F\\k.exe\" --tray --from-service");
  EXPECT_EQ(agent_command_line(L"C:\\P F\\k.exe", true), L"\"C:\\P F\\k.exe\" --tray --from-service --system-host");
}

}  // namespace
}  // namespace kelvaron
