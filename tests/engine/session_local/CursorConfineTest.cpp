// The cursor clip on this machine's (Wine's) desktop: applied once per
// rectangle, repaired after a change from outside, released only when it is
// still ours. KELVARON_NO_CLIP is read once per process: its case runs in a
// child run.
#include <gtest/gtest.h>

#include "core/base/Text.h"
#include "engine/session/CursorConfine.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

bool same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

RECT current_clip() {
  RECT r{};
  GetClipCursor(&r);
  return r;
}

TEST(CursorConfine, AppliesOnceRepairsAndReleasesOnlyItsOwnClip) {
  if (CursorConfine::no_clip()) GTEST_SKIP() << "a child run";
  ClipCursor(nullptr);
  const RECT r{100, 100, 400, 300};
  {
    CursorConfine confine;
    kvtest::LogCapture log;
    EXPECT_TRUE(confine.apply(true, r));
    EXPECT_TRUE(same(current_clip(), r));
    EXPECT_FALSE(confine.apply(true, r));
    EXPECT_EQ(log.count("cursor confine: applied 100,100 300x200"), 1u);

    // Dropped from outside: the same rectangle comes back without a log line.
    ClipCursor(nullptr);
    EXPECT_TRUE(confine.apply(true, r));
    EXPECT_TRUE(same(current_clip(), r));
    EXPECT_EQ(log.count("cursor confine: applied"), 1u);

    // Wholly outside the virtual screen: released.
    const RECT away{-100000, -100000, -99000, -99000};
    EXPECT_TRUE(confine.apply(true, away));
    EXPECT_EQ(log.count("cursor confine: released"), 1u);
    EXPECT_FALSE(confine.apply(false, r));
  }
  {
    // Another program's clip set meanwhile survives the release.
    CursorConfine confine;
    ASSERT_TRUE(confine.apply(true, r));
    const RECT foreign{10, 10, 50, 50};
    ClipCursor(&foreign);
    EXPECT_TRUE(confine.apply(false, r));
    EXPECT_TRUE(same(current_clip(), foreign));
  }
  ClipCursor(nullptr);
}

TEST(CursorConfine, TheNoClipSwitchLogsButLeavesThePointerFree) {
  if (!CursorConfine::no_clip()) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    kvtest::EnvOverride env(L"KELVARON_NO_CLIP", L"1");
    const auto code = kvtest::run_process(
        std::wstring(L"\"") + self + L"\" --gtest_filter=CursorConfine.TheNoClipSwitchLogsButLeavesThePointerFree");
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    return;
  }
  ClipCursor(nullptr);
  const RECT free_clip = current_clip();
  CursorConfine confine;
  kvtest::LogCapture log;
  EXPECT_TRUE(confine.apply(true, RECT{100, 100, 400, 300}));
  EXPECT_EQ(log.count("cursor confine: applied 100,100 300x200 (KELVARON_NO_CLIP: not clipping)"), 1u);
  EXPECT_TRUE(same(current_clip(), free_clip));
  EXPECT_FALSE(confine.apply(true, RECT{100, 100, 400, 300}));
  EXPECT_TRUE(confine.apply(false, RECT{}));
}

}  // namespace
