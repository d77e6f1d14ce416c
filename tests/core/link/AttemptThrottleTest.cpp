// The host's attempt throttle: waits per key as failures pile up, ageing,
// eviction, and the two small companions (recent peers, peer labels).
#include <gtest/gtest.h>

#include "core/link/AttemptThrottle.h"

using namespace kelvaron;

namespace {

// Each row is checked after exactly that many failures, so the rows of one table must ascend: the
// helper only ever adds failures and never starts over.
struct WaitStep {
  int failures;         // failures so far, each one `gap_ms` after the last
  uint32_t wait_after;  // wait_left right after the last of them
};

// Fails one key `steps.back().failures` times, one failure each time the
// previous wait has run out, and checks the wait after each listed count.
void check_waits(const AttemptThrottleConfig& config, const std::vector<WaitStep>& steps) {
  AttemptThrottle throttle(config);
  int64_t now = 1000;
  int done = 0;
  for (const WaitStep& step : steps) {
    while (done < step.failures) {
      // Time moves only by the wait still left, so each failure lands on the first moment the key
      // is free. With the per-source table, failures one to five all fall at 1000, the sixth at
      // 6000 and the seventh at 16000.
      now += throttle.wait_left("k", now);
      throttle.fail("k", now);
      ++done;
    }
    EXPECT_EQ(throttle.wait_left("k", now), step.wait_after) << "after " << step.failures << " failures";
  }
}

}  // namespace

TEST(AttemptThrottle, WaitsPerSourceAsATable) {
  // The first four failures are free. From the fifth on, the wait starts at 5000 and doubles with
  // each failure: the tenth gives 5000 * 32 = 160000. The twelfth would give 640000 and is cut to
  // the cap of 600000, where it stays.
  check_waits(kPerSourceThrottle, {{1, 0},
                                   {4, 0},
                                   {5, 5000},
                                   {6, 10000},
                                   {7, 20000},
                                   {10, 160000},
                                   {11, 320000},
                                   {12, 600000},
                                   {30, 600000}});
}

TEST(AttemptThrottle, WaitsForRelayedAttemptsAsATable) {
  // The same doubling and the same cap, but with 20 free failures. Failure 28 would be 5000 * 128
  // = 640000, hence 600000.
  check_waits(kRelayedThrottle, {{20, 0}, {21, 5000}, {22, 10000}, {28, 600000}, {60, 600000}});
}

TEST(AttemptThrottle, WaitRunsOutAndSuccessForgetsTheCount) {
  AttemptThrottle t(kPerSourceThrottle);
  for (int i = 0; i < 5; ++i) t.fail("10.0.0.1", 0);
  EXPECT_EQ(t.wait_left("10.0.0.1", 0), 5000u);
  EXPECT_EQ(t.wait_left("10.0.0.1", 4999), 1u);
  EXPECT_EQ(t.wait_left("10.0.0.1", 5000), 0u);
  // The wait has run out but the count has not: this is the sixth failure, so the wait doubles to
  // 10000 instead of starting again at 5000.
  t.fail("10.0.0.1", 5000);
  EXPECT_EQ(t.wait_left("10.0.0.1", 5000), 10000u);
  EXPECT_EQ(t.wait_left("10.0.0.2", 5000), 0u);  // other keys are untouched

  t.forget("10.0.0.1");
  // Counted as a first failure. Had the old count survived, this would be the seventh and would
  // cost 20000.
  t.fail("10.0.0.1", 20000);
  EXPECT_EQ(t.wait_left("10.0.0.1", 20000), 0u);  // free again
}

TEST(AttemptThrottle, WindowCountsOnlyRecentFailuresOfAllKeys) {
  AttemptThrottle t(kPerSourceThrottle);
  t.fail("a", 0);
  t.fail("b", 100000);
  t.note_failure("c", 200000);  // counted for the key, not in the window
  EXPECT_EQ(t.window_count(), 2u);
  t.prune(600000);
  EXPECT_EQ(t.window_count(), 2u);  // exactly 600000 old still counts
  t.prune(600001);
  EXPECT_EQ(t.window_count(), 1u);
  // The entry of "b" was made at 100000, so now it is 600001 old and drops out as well.
  t.prune(700001);
  EXPECT_EQ(t.window_count(), 0u);
}

TEST(AttemptThrottle, IdleEntriesAgeOutButBlockedOnesStay) {
  AttemptThrottleConfig config = kPerSourceThrottle;
  config.idle_forget_ms = 1000;
  config.max_delay_ms = 5000000;
  config.base_delay_ms = 5000000;
  AttemptThrottle t(config);
  t.fail("quiet", 0);
  // Five failures use up the free ones, which blocks the key until 5000000. At 1001 it has been
  // idle longer than idle_forget_ms, and only the running wait keeps it; dropping it would lift
  // the block early.
  for (int i = 0; i < 5; ++i) t.fail("blocked", 0);
  t.prune(1001);
  EXPECT_FALSE(t.has_key("quiet"));
  EXPECT_TRUE(t.has_key("blocked"));
}

TEST(AttemptThrottle, FullThrottleEvictsTheOldestUnblockedKey) {
  AttemptThrottle t(kRelayedThrottle);
  // One more than the 20 free failures, so this key waits until 5000 and is still blocked when the
  // ninth key arrives at 100. Eviction must pass over it and take key1, whose failure at 10 is the
  // oldest among the unblocked.
  for (int i = 0; i < 21; ++i) t.fail("blocked", 0);  // blocked, oldest failure
  for (int k = 1; k < 8; ++k) t.fail("key" + std::to_string(k), 10 * k);
  ASSERT_EQ(t.key_count(), 8u);
  t.fail("ninth", 100);
  EXPECT_EQ(t.key_count(), 8u);
  EXPECT_TRUE(t.has_key("blocked"));
  EXPECT_FALSE(t.has_key("key1"));
  EXPECT_TRUE(t.has_key("key2"));
  EXPECT_TRUE(t.has_key("ninth"));
}

TEST(AttemptThrottle, FullThrottleOfBlockedKeysEvictsTheOldestOfAll) {
  AttemptThrottleConfig config = kRelayedThrottle;
  // Without free failures a single one blocks, so no unblocked key is left to evict. The choice
  // then goes by failure time and not by order of insertion: "b" failed at 10 and leaves, though
  // "a" was added first.
  config.free_failures = 0;
  config.max_keys = 3;
  AttemptThrottle t(config);
  t.fail("a", 30);
  t.fail("b", 10);
  t.fail("c", 20);
  t.fail("d", 40);
  EXPECT_FALSE(t.has_key("b"));
  EXPECT_TRUE(t.has_key("a") && t.has_key("c") && t.has_key("d"));
}

TEST(RecentPeers, MovesARepeatToTheEndAndKeeps64) {
  RecentPeers peers;
  peers.remember("");
  EXPECT_TRUE(peers.items().empty());
  for (int i = 0; i < 70; ++i) peers.remember("p" + std::to_string(i));
  ASSERT_EQ(peers.items().size(), 64u);
  // Of p0 to p69 the six oldest are dropped to keep 64, which leaves p6 at the front.
  EXPECT_EQ(peers.items().front(), "p6");
  peers.remember("p10");
  EXPECT_EQ(peers.items().size(), 64u);
  EXPECT_EQ(peers.items().back(), "p10");
  EXPECT_EQ(std::count(peers.items().begin(), peers.items().end(), "p10"), 1);
}

TEST(PeerLabels, KeepsTheLatestLabelPerKeyAndAtMost256) {
  PeerLabels labels;
  labels.remember("", "ignored");
  EXPECT_EQ(labels.size(), 0u);
  labels.remember("fp1", "Alice");
  labels.remember("fp1", "Alice's laptop");
  labels.remember("fp2", "");
  EXPECT_EQ(labels.label_of("fp1", "?"), "Alice's laptop");
  EXPECT_EQ(labels.label_of("fp2", "?"), "?");  // an empty label gives the default
  EXPECT_EQ(labels.label_of("", "?"), "?");
  for (int i = 0; i < 300; ++i) labels.remember("k" + std::to_string(i), "v");
  EXPECT_EQ(labels.size(), 256u);
  // The 300 newer keys have pushed this one out, so the caller's default comes back.
  EXPECT_EQ(labels.label_of("fp1", "gone"), "gone");
  EXPECT_EQ(labels.label_of("k299", "?"), "v");
}
