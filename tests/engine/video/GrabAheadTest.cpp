// The grab thread of the host's frame loop: where and when it grabs, what
// the worker gets back, and that it never outlives its owner.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/Text.h"
#include "engine/video/GrabAhead.h"

namespace kelvaron {
namespace {

TEST(GrabAhead, StartsSoThatThePictureIsReadyWhenThePaceAllows) {
  struct Case {
    int64_t now, ready_at, grab_ms, start;
  };
  const Case cases[] = {
      {1000, 1054, 20, 1034},  // time to spare: starts late enough to be fresh
      {1000, 1054, 54, 1000},  // the grab takes all of it: at once
      {1000, 1054, 90, 1000},  // slower than the pace: never in the past
      {1000, 990, 10, 1000},   // already late
      {1000, 1030, -5, 1030},  // no measurement yet
  };
  for (const Case& c : cases)
    EXPECT_EQ(grab_ahead_start(c.now, c.ready_at, c.grab_ms), c.start)
        << c.now << " " << c.ready_at << " " << c.grab_ms;
}

TEST(GrabAhead, GrabsOnItsOwnThreadOnTheCallersDesktopNotBeforeItsTime) {
  // The caller on a desktop of its own, as the worker is on the input
  // desktop; a fresh thread, since one that owns windows cannot move.
  HDESK own = CreateDesktopW(L"KvGrabAheadTest", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ASSERT_NE(own, nullptr) << GetLastError();
  std::thread worker([own] {
    ASSERT_TRUE(SetThreadDesktop(own)) << GetLastError();
    GrabAhead ahead;
    EXPECT_FALSE(ahead.wait()) << "nothing was started";
    DWORD grab_thread = 0;
    HDESK grab_desktop = nullptr;
    int64_t grabbed_at = 0;
    const int64_t at = now_ms() + 40;
    ahead.start(
        [&] {
          grab_thread = GetCurrentThreadId();
          grab_desktop = GetThreadDesktop(GetCurrentThreadId());
          grabbed_at = now_ms();
          return true;
        },
        at);
    EXPECT_TRUE(ahead.wait());
    EXPECT_NE(grab_thread, GetCurrentThreadId());
    EXPECT_EQ(grab_desktop, own);
    EXPECT_GE(grabbed_at, at);
    EXPECT_FALSE(ahead.wait()) << "a result is handed over once";

    // A failed grab reads as failed, and the next grab runs on the same thread.
    DWORD second_thread = 0;
    ahead.start(
        [&] {
          second_thread = GetCurrentThreadId();
          return false;
        },
        0);
    EXPECT_FALSE(ahead.wait());
    EXPECT_EQ(second_thread, grab_thread);
  });
  worker.join();
  CloseDesktop(own);
}

TEST(GrabAhead, AGrabNotYetBegunIsBroughtForwardButNeverPutOff) {
  GrabAhead ahead;
  std::atomic<int> grabs{0};
  auto grab = [&] {
    ++grabs;
    return true;
  };
  // Timed far ahead from an estimate that turned out too high: brought
  // forward, it runs now rather than in ten minutes.
  ahead.start(grab, now_ms() + 600000);
  ahead.no_later_than(now_ms());
  const int64_t deadline = now_ms() + 20000;
  while (grabs.load() == 0 && now_ms() < deadline) Sleep(5);
  ASSERT_EQ(grabs.load(), 1) << "the grab kept its first start time";
  EXPECT_TRUE(ahead.wait());

  // A later time leaves an earlier start as it was.
  const int64_t at = now_ms() + 40;
  int64_t grabbed_at = 0;
  ahead.start(
      [&] {
        grabbed_at = now_ms();
        return true;
      },
      at);
  ahead.no_later_than(at + 600000);
  EXPECT_TRUE(ahead.wait());
  EXPECT_GE(grabbed_at, at);
  EXPECT_LT(grabbed_at, at + 600000);

  // Nothing started, or the grab done: nothing to move.
  ahead.no_later_than(0);
  EXPECT_FALSE(ahead.wait());
}

TEST(GrabAhead, AGrabNobodyWaitsForIsDroppedWhenTheOwnerGoes) {
  std::atomic<bool> ran{false};
  {
    GrabAhead ahead;
    ahead.start(
        [&] {
          ran = true;
          return true;
        },
        now_ms() + 600000);
  }  // would hang here for ten minutes if the thread waited out the start time
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace kelvaron
