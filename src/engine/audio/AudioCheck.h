// The playback check behind the `audio-check` command: plays 800 ms of
// silence at 44.1 kHz stereo through a media player and reports how the local
// playback path took it. Blocks the calling thread (which has COM initialised)
// for about 1.5 s.
#pragma once

namespace kelvaron {

// True when the player opened, took every frame and dropped none.
bool run_playback_check();

}  // namespace kelvaron
