/*
 * Checks which execution-state flags KeepAwake sends to Windows, and when, by giving it a
 * recording function in place of the system call; the last test uses the real one. The recorder is
 * a plain function, so its calls and its answer live in globals that a Recording resets at the
 * start of a test. The tests compare those calls with word(), the flags last accepted, and with
 * the captured log lines.
 */
#include "core/shell/KeepAwake.h"

#include <vector>

#include "support/LogCapture.h"

namespace kelvaron {
namespace {

// Stands in for SetThreadExecutionState: records the flags and answers with
// `answer` (0 is the system's failure).
std::vector<EXECUTION_STATE> g_calls;
EXECUTION_STATE g_answer = ES_CONTINUOUS;

// The call is recorded even when the answer is failure, so refused attempts count too.
EXECUTION_STATE WINAPI recording_set_state(EXECUTION_STATE flags) {
  g_calls.push_back(flags);
  return g_answer;
}

struct Recording {
  Recording() {
    g_calls.clear();
    g_answer = ES_CONTINUOUS;
  }
};

// A new holder's word is 0, which differs from ES_CONTINUOUS, so the first release makes a call
// and the second finds nothing to change.
TEST(KeepAwake, ReleasingTwiceCallsWindowsOnce) {
  Recording recording;
  kvtest::LogCapture log;
  {
    KeepAwake holder(recording_set_state);
    EXPECT_EQ(holder.word(), 0u);
    holder.release();
    holder.release();
    EXPECT_EQ(holder.word(), static_cast<uint32_t>(ES_CONTINUOUS));
  }  // destroyed released: nothing more
  EXPECT_EQ(g_calls, std::vector<EXECUTION_STATE>{ES_CONTINUOUS});
  EXPECT_EQ(log.count("keep awake: system=0 display=0"), 1u);
}

// Five sets and a release make three calls: the repeated set, the set(true, true) with flags
// already in force and the final release change nothing.
TEST(KeepAwake, SetAppliesOnlyChanges) {
  Recording recording;
  kvtest::LogCapture log;
  {
    KeepAwake holder(recording_set_state);
    holder.set(true, false);
    holder.set(true, false);
    holder.set(false, true);  // the display keeps the system awake too
    holder.set(true, true);
    holder.set(false, false);
    holder.release();
  }
  const std::vector<EXECUTION_STATE> want{ES_CONTINUOUS | ES_SYSTEM_REQUIRED,
                                          ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED, ES_CONTINUOUS};
  EXPECT_EQ(g_calls, want);
  EXPECT_EQ(log.count("keep awake: system=1 display=0"), 1u);
  // The log shows the arguments as given, though the flags sent include ES_SYSTEM_REQUIRED.
  EXPECT_EQ(log.count("keep awake: system=0 display=1"), 1u);
  EXPECT_EQ(log.count("keep awake: system=0 display=0"), 1u);
}

TEST(KeepAwake, AFailedCallKeepsTheWordAndIsTriedAgain) {
  Recording recording;
  kvtest::LogCapture log;
  KeepAwake holder(recording_set_state);
  holder.set(true, true);
  g_answer = 0;
  holder.release();
  EXPECT_EQ(holder.word(), static_cast<uint32_t>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED));
  EXPECT_EQ(log.count("keep awake: SetThreadExecutionState failed"), 1u);
  g_answer = ES_CONTINUOUS;
  holder.release();
  EXPECT_EQ(holder.word(), static_cast<uint32_t>(ES_CONTINUOUS));
  // The set, the failed release and its retry.
  EXPECT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(log.count("keep awake: system=0 display=0"), 1u);
}

// Windows keeps this state per thread, so the release must come from the thread that set it.
TEST(KeepAwake, RealExecutionState) {
  kvtest::LogCapture log;
  KeepAwake holder;
  holder.set(true, true);
  EXPECT_EQ(holder.word(), static_cast<uint32_t>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED));
  holder.release();
  EXPECT_EQ(holder.word(), static_cast<uint32_t>(ES_CONTINUOUS));
  EXPECT_EQ(log.count("SetThreadExecutionState failed"), 0u);
}

}  // namespace
}  // namespace kelvaron
