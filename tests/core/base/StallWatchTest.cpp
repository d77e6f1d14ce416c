// The stall watch against the real clock: calls of chosen lengths and the
// warnings they leave in the log.
#include <windows.h>
#include <tlhelp32.h>

#include <regex>
#include <set>

#include "core/base/StallWatch.h"
#include "support/LogCapture.h"

namespace kelvaron {
namespace {

constexpr int64_t kThreshold = 500;

std::set<DWORD> thread_ids() {
  std::set<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return ids;
}

// Threads that exist now and did not before (threads that ended meanwhile don't count).
size_t new_threads(const std::set<DWORD>& before) {
  size_t n = 0;
  for (DWORD id : thread_ids()) n += before.count(id) ? 0 : 1;
  return n;
}

// The "so far" or "after" milliseconds of every line about `call`.
std::vector<long long> times(const std::string& log, const std::string& pattern) {
  std::vector<long long> found;
  const std::regex re(pattern);
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) found.push_back(std::stoll((*it)[1]));
  return found;
}

void watched_call(StallWatch& watch, const char* label, DWORD ms) {
  auto guard = watch.begin(label);
  Sleep(ms);
}

// A watched call that lasts at least `min_ms` and until the watch has written
// `reports` stuck lines about it: on a loaded machine the watcher may wake
// late, and a call that returned first would leave nothing to check.
void watched_until_reported(StallWatch& watch, const kvtest::LogCapture& log, const char* label, DWORD min_ms,
                            size_t reports) {
  auto guard = watch.begin(label);
  const ULONGLONG start = GetTickCount64();
  EXPECT_TRUE(log.wait_for(std::string("stuck in ") + label + " for", reports, 20000)) << log.text();
  const ULONGLONG spent = GetTickCount64() - start;
  if (spent < min_ms) Sleep(static_cast<DWORD>(min_ms - spent));
}

// The i-th report about one call comes no sooner than threshold << i.
void expect_doubling(const std::vector<long long>& stuck) {
  for (size_t i = 0; i < stuck.size(); ++i) EXPECT_GE(stuck[i], kThreshold << i) << "report " << i;
}

TEST(StallWatch, ShortCallsWriteNothingAndALateOneIsReportedWhileStuckAndWhenBack) {
  kvtest::LogCapture log;
  {
    StallWatch watch("TEST", kThreshold);
    watched_call(watch, "short", kThreshold / 2);
    watched_until_reported(watch, log, "late", kThreshold * 3 / 2, 1);
  }
  const std::string text = log.text();
  EXPECT_EQ(text.find("short"), std::string::npos) << text;
  const auto stuck = times(text, "TEST: stuck in late for (\\d+) ms so far \\(the driver is not answering\\)");
  ASSERT_GE(stuck.size(), 1u) << text;
  expect_doubling(stuck);
  const auto back = times(text, "TEST: late came back after (\\d+) ms");
  ASSERT_EQ(back.size(), 1u) << text;
  EXPECT_GE(back[0], kThreshold * 3 / 2);
  EXPECT_GE(back[0], stuck.back());
}

TEST(StallWatch, AHangIsReportedAtDoublingIntervalsAndTheNextCallStartsAgain) {
  kvtest::LogCapture log;
  {
    StallWatch watch("TEST", kThreshold);
    watched_until_reported(watch, log, "hang", kThreshold * 5, 3);
    watched_until_reported(watch, log, "next", kThreshold * 3 / 2, 1);
  }
  const std::string text = log.text();
  const auto stuck = times(text, "stuck in hang for (\\d+) ms so far");
  ASSERT_GE(stuck.size(), 3u) << text;
  expect_doubling(stuck);
  const auto back = times(text, "TEST: hang came back after (\\d+) ms");
  ASSERT_EQ(back.size(), 1u) << text;
  EXPECT_GE(back[0], 5 * kThreshold);
  // After a long call the next one is reported from the threshold again: had
  // it kept the hang's interval, its first report would wait for 8 T.
  const auto next = times(text, "stuck in next for (\\d+) ms so far");
  ASSERT_GE(next.size(), 1u) << text;
  EXPECT_GE(next[0], kThreshold);
  EXPECT_LT(next[0], 8 * kThreshold) << text;
}

TEST(StallWatch, StartsItsThreadOnlyWithTheFirstCall) {
  const std::set<DWORD> before = thread_ids();
  ASSERT_FALSE(before.empty());
  {
    StallWatch unused("TEST", kThreshold);
    EXPECT_EQ(new_threads(before), 0u);
  }
  EXPECT_EQ(new_threads(before), 0u);
  {
    StallWatch used("TEST", kThreshold);
    used.begin("quick").finish();
    EXPECT_EQ(new_threads(before), 1u);
  }
  EXPECT_EQ(new_threads(before), 0u);  // joined with the watch
}

}  // namespace
}  // namespace kelvaron
