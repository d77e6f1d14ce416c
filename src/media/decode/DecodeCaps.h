// The decodable-format bits a controller announces in its Hello: H.264, VP9
// and VP9 4:4:4 always, HEVC and HEVC 4:4:4 when this machine decodes them.
// The answer is decided once per process, from the codec probe's record or
// from checks in this process when the probe is switched off.
//
// Threads: any; the first decision is serialised, so a second caller waits
// for it and then reads it.
#pragma once

#include <cstdint>

namespace kelvaron {

constexpr uint32_t kDecodeCapsBase = 0xD;  // H.264, VP9 4:4:4, VP9
constexpr int64_t kDecodeCapsProbeWaitMs = 5000;

// `hardware_decoding` is the user's setting; off announces the base formats only.
uint32_t decode_caps(bool hardware_decoding);

// What a connection announces: decode_caps, except while this process holds
// no probe record (the probe was not started and is not switched off), when
// the base formats are announced (logged once) and the GPU is not checked here.
uint32_t announced_decode_caps(bool hardware_decoding);

#if defined(KELVARON_TEST_BUILD)
// Forgets the decision and the note that the base formats were logged.
void decode_caps_reset_for_tests();
#endif

}  // namespace kelvaron
