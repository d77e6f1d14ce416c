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

TEST(StallWatch, ShortCallsWriteNothingAndALateOneIsReportedOnceEachWay) {
  kvtest::LogCapture log;
  {
    StallWatch watch("TEST", kThreshold);
    watched_call(watch, "short", kThreshold / 2);
    watched_call(watch, "late", kThreshold * 3 / 2);
  }
  const std::string text = log.text();
  EXPECT_EQ(text.find("short"), std::string::npos) << text;
  const auto stuck = times(text, "TEST: stuck in late for (\\d+) ms so far \\(the driver is not answering\\)");
  ASSERT_EQ(stuck.size(), 1u) << text;
  EXPECT_GE(stuck[0], kThreshold);
  const auto back = times(text, "TEST: late came back after (\\d+) ms");
  ASSERT_EQ(back.size(), 1u) << text;
  EXPECT_GE(back[0], kThreshold * 3 / 2);
}

TEST(StallWatch, AHangIsReportedAtDoublingIntervalsAndTheNextCallStartsAgain) {
  kvtest::LogCapture log;
  {
    StallWatch watch("TEST", kThreshold);
    watched_call(watch, "hang", kThreshold * 5);
    // After a long call the next one is reported at the threshold again, not at 8 T.
    watched_call(watch, "next", kThreshold * 3 / 2);
  }
  const std::string text = log.text();
  const auto stuck = times(text, "stuck in hang for (\\d+) ms so far");
  ASSERT_EQ(stuck.size(), 3u) << text;
  EXPECT_GE(stuck[0], kThreshold);
  EXPECT_GE(stuck[1], 2 * kThreshold);
  EXPECT_GE(stuck[2], 4 * kThreshold);
  const auto back = times(text, "TEST: hang came back after (\\d+) ms");
  ASSERT_EQ(back.size(), 1u) << text;
  EXPECT_GE(back[0], 5 * kThreshold);
  EXPECT_EQ(times(text, "stuck in next for (\\d+) ms so far").size(), 1u) << text;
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
