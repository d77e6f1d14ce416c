#include "core/link/Packet.h"
#include "media/audio/AudioOpus.h"
#include "support/AudioTestSupport.h"
#include "support/LogCapture.h"

using namespace kelvaron;

namespace {

// `count` desktop-sound payloads (stereo, sequence 0..count-1) of a 1 kHz tone.
std::vector<std::vector<uint8_t>> opus_payloads(size_t count) {
  AudioEncoder encoder;
  EXPECT_TRUE(encoder.create(false));
  const auto tone = kvtest::sine_frames(count * kOpusFrame, 48000, 1000, {0.5, 0.5});
  encoder.add_samples(tone.data(), count * kOpusFrame, 48000);
  std::vector<std::vector<uint8_t>> out;
  encoder.encode(&out);
  EXPECT_EQ(out.size(), count);
  return out;
}

Packet opus_message(std::vector<uint8_t> payload, int sequence = -1, uint32_t channels = 2) {
  if (sequence >= 0) {
    payload[0] = static_cast<uint8_t>(sequence);
    payload[1] = static_cast<uint8_t>(sequence >> 8);
  }
  return make_audio(kAudioOpus, 0, 48000, channels, payload.data(), payload.size());
}

// Samples per channel the decoder delivers, or -1 when it refuses.
int decode_frames(AudioDecoder& decoder, const Packet& message) {
  std::vector<int16_t> samples;
  uint32_t rate = 0, channels = 0;
  if (!decoder.decode(message, &samples, &rate, &channels)) return -1;
  EXPECT_EQ(rate, 48000u);
  return static_cast<int>(samples.size() / channels);
}

}  // namespace

TEST(AudioEncoder, KeepsTheRemainderOfAWholeFrame) {
  AudioEncoder encoder;
  ASSERT_TRUE(encoder.create(false));
  const auto tone = kvtest::sine_frames(2500, 48000, 1000, {0.3, 0.3});
  encoder.add_samples(tone.data(), 2500, 48000);
  std::vector<std::vector<uint8_t>> payloads;
  encoder.encode(&payloads);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(encoder.buffered_frames(), 580u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(payloads[i][0] | payloads[i][1] << 8, static_cast<int>(i));
    EXPECT_GE(payloads[i].size(), kMinOpusPayload);
    EXPECT_LE(payloads[i].size(), kMaxOpusPayload);
  }
  // The flush pads the remainder to a whole frame.
  encoder.flush(&payloads);
  EXPECT_EQ(payloads.size(), 3u);
  EXPECT_EQ(encoder.buffered_frames(), 0u);
}

TEST(AudioEncoder, ResamplesCaptureRateTo48k) {
  AudioEncoder encoder;
  ASSERT_TRUE(encoder.create(true));
  EXPECT_EQ(encoder.channels(), 1u);
  const auto tone = kvtest::sine_frames(4410, 44100, 1000, {0.3});  // 100 ms
  encoder.add_samples(tone.data(), 4410, 44100);
  std::vector<std::vector<uint8_t>> payloads;
  encoder.encode(&payloads);
  encoder.flush(&payloads);
  EXPECT_EQ(payloads.size(), 5u);  // 4800 frames at 48 kHz, with the look-ahead flushed
}

TEST(AudioDecoder, LossesAreConcealedOrMarkedAsGap) {
  const auto p = opus_payloads(16);
  AudioDecoder decoder;
  EXPECT_EQ(decode_frames(decoder, opus_message(p[0])), 960);
  EXPECT_FALSE(decoder.gap());
  EXPECT_EQ(decode_frames(decoder, opus_message(p[2])), 1920);  // one lost: FEC rebuilds it
  EXPECT_EQ(decode_frames(decoder, opus_message(p[6])), 4 * 960);  // three lost: two concealed, one by FEC
  EXPECT_FALSE(decoder.gap());
  EXPECT_EQ(decode_frames(decoder, opus_message(p[11])), 960);  // four lost: a gap
  EXPECT_TRUE(decoder.gap());
  EXPECT_EQ(decode_frames(decoder, opus_message(p[12])), 960);
  EXPECT_FALSE(decoder.gap());
}

TEST(AudioDecoder, SequenceWrapsAround) {
  const auto p = opus_payloads(2);
  AudioDecoder decoder;
  EXPECT_EQ(decode_frames(decoder, opus_message(p[0], 65535)), 960);
  EXPECT_EQ(decode_frames(decoder, opus_message(p[1], 0)), 960);
}

// Duplicates and late packets are refused without disturbing the stream; a
// jump back of more than 50 packets is a restarted sender and plays.
TEST(AudioDecoder, BackwardJumps) {
  const auto p = opus_payloads(3);
  const struct {
    int sequence;
    bool plays;
  } cases[] = {{5000, false}, {4995, false}, {4950, false}, {4949, true}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    AudioDecoder decoder;
    ASSERT_EQ(decode_frames(decoder, opus_message(p[0], 5000)), 960);
    EXPECT_EQ(decode_frames(decoder, opus_message(p[1], c.sequence)), c.plays ? 960 : -1);
    if (c.plays) {
      EXPECT_TRUE(decoder.gap());  // the old stream's tail is faded into the new one
      EXPECT_EQ(decode_frames(decoder, opus_message(p[2], c.sequence + 1)), 960);
    } else {
      EXPECT_EQ(decode_frames(decoder, opus_message(p[2], 5001)), 960);  // undisturbed: no concealment
    }
  }
}

TEST(AudioDecoder, ChannelChangeReplacesTheDecoder) {
  const auto stereo = opus_payloads(2);
  AudioEncoder mono_encoder;
  ASSERT_TRUE(mono_encoder.create(true));
  const auto tone = kvtest::sine_frames(960, 48000, 1000, {0.5});
  mono_encoder.add_samples(tone.data(), 960, 48000);
  std::vector<std::vector<uint8_t>> mono;
  mono_encoder.encode(&mono);
  ASSERT_EQ(mono.size(), 1u);

  AudioDecoder decoder;
  EXPECT_EQ(decode_frames(decoder, opus_message(stereo[0], 100)), 960);
  // A mono message: a fresh mono decoder that forgot the last sequence, so an
  // older sequence number is no late packet.
  std::vector<int16_t> samples;
  uint32_t rate = 0, channels = 0;
  Packet m = opus_message(mono[0], 90, 1);
  ASSERT_TRUE(decoder.decode(m, &samples, &rate, &channels));
  EXPECT_EQ(channels, 1u);
  EXPECT_EQ(samples.size(), 960u);
}

TEST(AudioDecoder, RefusesMalformedMessages) {
  kvtest::LogCapture log;
  const auto p = opus_payloads(1);
  const std::vector<uint8_t> two_bytes = {1, 0};
  const std::vector<uint8_t> garbage = {7, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::vector<uint8_t> pcm3(3 * 2 * 2 + 2, 1);  // 7 samples: not whole frames of 3
  const struct {
    const char* name;
    Packet message;
  } cases[] = {
      {"opus with 3 channels", make_audio(kAudioOpus, 0, 48000, 3, p[0].data(), p[0].size())},
      {"opus payload of 2 bytes", make_audio(kAudioOpus, 0, 48000, 2, two_bytes.data(), two_bytes.size())},
      {"ragged PCM", make_audio(kAudioPcm, 0, 48000, 3, pcm3.data(), pcm3.size())},
      {"PCM with 9 channels", make_audio(kAudioPcm, 0, 48000, 9, pcm3.data(), 18)},
      {"empty PCM", make_audio(kAudioPcm, 0, 48000, 2, nullptr, 0)},
      {"garbage Opus", make_audio(kAudioOpus, 0, 48000, 2, garbage.data(), garbage.size())},
  };
  for (const auto& c : cases) {
    AudioDecoder decoder;
    EXPECT_EQ(decode_frames(decoder, c.message), -1) << c.name;
  }
  EXPECT_GE(log.count("audio message refused"), 3u);
  EXPECT_EQ(log.count("opus decode failed (4 bytes)"), 1u);
}

TEST(AudioDecoder, PcmDropsATrailingOddByte) {
  const std::vector<uint8_t> bytes = {1, 0, 2, 0, 3, 0, 4, 0, 9};
  AudioDecoder decoder;
  std::vector<int16_t> samples;
  uint32_t rate = 0, channels = 0;
  ASSERT_TRUE(decoder.decode(make_audio(kAudioPcm, 0, 44100, 2, bytes.data(), bytes.size()), &samples, &rate, &channels));
  EXPECT_EQ(samples, (std::vector<int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(channels, 2u);
}

// IMA ADPCM by hand: step 7 at index 0; code 4 adds 7 + 0 (= 7), index +2 ->
// step 9; code 0xC subtracts 9 + 1 (= 10), index +2 -> step 11; code 1 adds
// 11/8 + 11/4 = 1 + 2, index -1.
TEST(Adpcm, DecodesAndRefusesBadBlocks) {
  const std::vector<uint8_t> mono = {3, 0, 1, 0, /*pred*/ 100, 0, /*index*/ 0, 0, /*codes*/ 0xC4, 0x01};
  std::vector<int16_t> out;
  ASSERT_TRUE(adpcm_decode(mono.data(), mono.size(), 1, &out));
  EXPECT_EQ(out, (std::vector<int16_t>{107, 97, 100}));

  // Two channels, channel byte 0 (= the message's count): samples interleave.
  const std::vector<uint8_t> stereo = {1, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0, 0x0C};
  out.clear();
  ASSERT_TRUE(adpcm_decode(stereo.data(), stereo.size(), 2, &out));
  EXPECT_EQ(out, (std::vector<int16_t>{7, -7}));

  std::vector<uint8_t> bad_index = mono;
  bad_index[6] = 89;
  std::vector<uint8_t> other_channels = mono;
  other_channels[2] = 2;  // says stereo inside a mono message
  out.clear();
  EXPECT_FALSE(adpcm_decode(bad_index.data(), bad_index.size(), 1, &out));
  EXPECT_FALSE(adpcm_decode(mono.data(), mono.size() - 1, 1, &out));
  EXPECT_FALSE(adpcm_decode(other_channels.data(), other_channels.size(), 1, &out));
  EXPECT_TRUE(out.empty());

  // Through the decoder: a block naming 2 channels in a mono message is refused.
  AudioDecoder decoder;
  std::vector<int16_t> samples;
  uint32_t rate = 0, channels = 0;
  EXPECT_FALSE(decoder.decode(make_audio(kAudioAdpcm, 0, 8000, 1, other_channels.data(), other_channels.size()),
                              &samples, &rate, &channels));
  EXPECT_TRUE(decoder.decode(make_audio(kAudioAdpcm, 0, 8000, 1, mono.data(), mono.size()), &samples, &rate,
                             &channels));
  EXPECT_EQ(samples.size(), 3u);
}
