/*
 * Feeds silence to an AudioPlayer at the pace of a live stream, in two runs with a pause between
 * them, so that both the first start and the resumption after a gap are exercised. It then waits
 * for the queue to empty and judges the player by its own statistics.
 */
#include "engine/audio/AudioCheck.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/audio/AudioPlayer.h"

namespace kelvaron {

namespace {

constexpr uint32_t kCheckRate = 44100;
constexpr uint32_t kCheckChannels = 2;
constexpr uint32_t kCheckBlockFrames = 441;  // 10 ms
constexpr int64_t kCheckStepMs = 10;
constexpr int kCheckSteps = 40;              // 400 ms per run
constexpr int64_t kCheckEarlyMs = 20;
constexpr DWORD kCheckPollSleepMs = 5;
constexpr DWORD kCheckPauseMs = 200;
constexpr int64_t kCheckDrainMs = 600;

// One 400 ms run of silent blocks, each due 20 ms before its step.
void feed_run(AudioPlayer& player, const std::vector<int16_t>& block, uint32_t* fed) {
  // Due times count from the start of the run, so a late wake-up does not add up. Steps 0 to 2 go
  // out at once, and step 10 is due at 80 ms.
  const int64_t start = now_ms();
  for (int step = 0; step < kCheckSteps; ++step) {
    while (now_ms() < start + step * kCheckStepMs - kCheckEarlyMs) Sleep(kCheckPollSleepMs);
    player.feed(block.data(), kCheckBlockFrames, kCheckRate, kCheckChannels, false);
    *fed += kCheckBlockFrames;
  }
}

}  // namespace

bool run_playback_check() {
  const std::vector<int16_t> block(kCheckBlockFrames * kCheckChannels, 0);
  AudioPlayer player;
  uint32_t fed = 0;
  feed_run(player, block, &fed);
  PlayerStats stats = player.stats();
  // Looked at only after a run, since feeding is the only thing done here that can make the player
  // open.
  if (!stats.open) {
    player.stop();
    LOG_INFO("playback check: no playback device could be opened");
    return false;
  }
  Sleep(kCheckPauseMs);
  feed_run(player, block, &fed);
  // The limit keeps a device that stops taking frames from holding the check forever.
  const int64_t deadline = now_ms() + kCheckDrainMs;
  for (;;) {
    stats = player.stats();
    if (!stats.open || stats.queued == 0 || now_ms() >= deadline) break;
    Sleep(10);
  }
  player.stop();
  const std::string how = stats.engine_converts
                              ? std::string("the system resamples")
                              : "own resampler to " + std::to_string(stats.stream_rate) + " Hz";
  LOG_INFO("playback check: opened (%u Hz %u ch, %s), fed %u frames, %u left in the buffer, device took %llu frames, "
           "%u breaks, %u skips, %u dropped",
           kCheckRate, kCheckChannels, how.c_str(), fed, stats.queued,
           static_cast<unsigned long long>(stats.frames_played), stats.underruns, stats.skips, stats.dropped);
  // These values were read before the stop. Breaks and skips are logged but do not fail the check;
  // a complete run has fed 2 x 40 x 441 = 35280 frames.
  return stats.open && stats.queued == 0 && stats.dropped == 0;
}

}  // namespace kelvaron
