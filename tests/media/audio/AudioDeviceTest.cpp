// Playback and capture against real PulseAudio daemons (tests/fixtures/audio):
// each CTest entry points PULSE_SERVER at one layout and names it in
// KELVARON_TEST_AUDIO; suites for other layouts skip.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "core/link/Link.h"
#include "engine/audio/AudioCheck.h"
#include "engine/audio/AudioSender.h"
#include "media/audio/AudioCapture.h"
#include "media/audio/AudioDetail.h"
#include "media/audio/AudioDevices.h"
#include "media/audio/AudioOpus.h"
#include "media/audio/AudioPlayer.h"
#include "support/AudioTestSupport.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using Microsoft::WRL::ComPtr;

#define REQUIRE_LAYOUT(name) \
  if (kvtest::audio_layout() != name) GTEST_SKIP() << "runs against the PulseAudio layout \"" name "\""

namespace {

double db(double amplitude, double reference) { return 20.0 * std::log10(amplitude / reference); }

// Calls `step(i)` for i = 0, 1, ... at 10 ms intervals of real time (each up
// to 60 ms early) until `done()` holds or `limit_ms` passed.
bool paced(const std::function<void(size_t)>& step, const std::function<bool()>& done, int64_t limit_ms) {
  const int64_t start = now_ms();
  for (size_t i = 0;; ++i) {
    while (now_ms() < start + static_cast<int64_t>(i) * 10 - 60) Sleep(2);
    step(i);
    if (i % 10 == 9 && done()) return true;
    if (now_ms() - start > limit_ms) return done();
  }
}

// 10 ms blocks of a 1 kHz tone, continuous across blocks.
struct ToneSource {
  uint32_t rate;
  std::vector<double> amps;
  std::vector<int16_t> block(size_t i) const { return kvtest::sine_frames(rate / 100, rate, 1000, amps, i * (rate / 100)); }
};

// The 1 kHz amplitude of a channel is within `tolerance_db` of `expected` and
// carries nearly all of the channel's energy.
bool tone_is(const std::vector<float>& s, uint32_t channels, uint32_t channel, uint32_t rate, double expected,
             double tolerance_db) {
  const double a = kvtest::tone_amplitude(s, channels, channel, rate, 1000);
  if (expected == 0.0) return kvtest::rms(s, channels, channel) < 0.003;
  const double purity = a * a / 2 / std::max(1e-12, std::pow(kvtest::rms(s, channels, channel), 2));
  return std::fabs(db(a, expected)) <= tolerance_db && purity > 0.9;
}

std::string describe(const std::vector<float>& s, uint32_t channels, uint32_t rate) {
  std::string out;
  for (uint32_t c = 0; c < channels; ++c)
    out += "ch" + std::to_string(c) + " 1kHz " + std::to_string(kvtest::tone_amplitude(s, channels, c, rate, 1000)) +
           " rms " + std::to_string(kvtest::rms(s, channels, c)) + "; ";
  return out;
}

std::wstring monitor_of(const wchar_t* sink) { return kvtest::capture_endpoint_named(std::wstring(L"Monitor of ") + sink); }

}  // namespace

// ------------------------------------------------------------ stereo 48 kHz

TEST(PulseStereo, OpusTonePlaysAtItsLevel) {
  REQUIRE_LAYOUT("stereo");
  kvtest::ComScope com;
  kvtest::LogCapture log;
  kvtest::MonitorReader monitor(monitor_of(L"KvStereo"));
  ASSERT_TRUE(monitor.ok());

  AudioEncoder encoder;
  ASSERT_TRUE(encoder.create(false));
  AudioPlayer player;
  const ToneSource tone{48000, {0.5, 0.5}};
  std::vector<std::vector<uint8_t>> payloads;
  const bool heard = paced(
      [&](size_t i) {
        const auto b = tone.block(i);
        encoder.add_samples(b.data(), b.size() / 2, 48000);
        payloads.clear();
        encoder.encode(&payloads);
        for (const auto& p : payloads) player.play_packet(make_audio(kAudioOpus, 0, 48000, 2, p.data(), p.size()));
      },
      [&] {
        const auto s = monitor.last(4800);
        return s.size() == 4800 * 2 && tone_is(s, 2, 0, 48000, 0.5, 1.0) && tone_is(s, 2, 1, 48000, 0.5, 1.0);
      },
      8000);
  EXPECT_TRUE(heard) << describe(monitor.last(4800), 2, 48000);
  EXPECT_EQ(log.count("audio render media 48000 Hz 2 ch (engine resamples), jitter buffer 80 ms"), 1u);
  const PlayerStats stats = player.stats();
  EXPECT_TRUE(stats.open);
  EXPECT_TRUE(stats.engine_converts);
  EXPECT_EQ(stats.dropped, 0u);
}

TEST(PulseStereo, PlaybackCheckPasses) {
  REQUIRE_LAYOUT("stereo");
  kvtest::ComScope com;
  kvtest::LogCapture log;
  // The check gives the device 600 ms to play out what it was fed; a test
  // desktop under load can fall that far behind. Such a run leaves frames
  // queued but drops none, so it is run again; a dropped frame or a device that
  // never opens fails at once.
  bool passed = false;
  for (int run = 0; run < 3 && !passed; ++run) {
    passed = run_playback_check();
    ASSERT_EQ(log.count(" 0 dropped"), static_cast<size_t>(run + 1)) << log.text();
    ASSERT_EQ(log.count("fed 35280 frames,"), static_cast<size_t>(run + 1)) << log.text();
  }
  EXPECT_TRUE(passed) << log.text();
  EXPECT_EQ(log.count("fed 35280 frames, 0 left in the buffer"), 1u) << log.text();
}

TEST(PulseStereo, MicrophoneChoiceAndSineCapture) {
  REQUIRE_LAYOUT("stereo");
  kvtest::ComScope com;
  kvtest::LogCapture log;
  const uint32_t generation = microphone_generation();
  set_microphone("");
  EXPECT_EQ(microphone_generation(), generation);

  const auto mics = microphone_names();
  bool sine_listed = false;
  for (const auto& m : mics) sine_listed |= m.name == L"Monitor of KvMic";
  EXPECT_TRUE(sine_listed);

  // A render endpoint is no microphone: the default is used instead.
  ComPtr<IMMDeviceEnumerator> enumerator;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                         __uuidof(IMMDeviceEnumerator),
                                         reinterpret_cast<void**>(enumerator.GetAddressOf()))));
  ComPtr<IMMDevice> speaker;
  ASSERT_TRUE(SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, speaker.GetAddressOf())));
  set_microphone(wide_to_utf8(endpoint_id(speaker.Get())));
  set_microphone(wide_to_utf8(endpoint_id(speaker.Get())));
  EXPECT_EQ(microphone_generation(), generation + 1);

  AudioCapture capture;
  ASSERT_TRUE(capture.open(kCaptureMicrophone));
  EXPECT_EQ(log.count("audio mic: the one picked in settings is not available, using the system default"), 1u);
  EXPECT_EQ(log.count("audio capture mic 48000 Hz 1 ch"), 1u) << log.text();

  // The sine source starts about half a second late, and a loaded machine can
  // drop a capture period now and then: wait for a clean 100 ms of tone.
  std::vector<int16_t> got;
  std::vector<float> last;
  bool heard = false;
  const int64_t deadline = now_ms() + 10000;
  while (!heard && now_ms() < deadline) {
    std::vector<int16_t> block;
    uint32_t rate = 0, channels = 0;
    bool error = false;
    if (capture.read(&block, &rate, &channels, &error)) {
      ASSERT_EQ(rate, 48000u);
      ASSERT_EQ(channels, 1u);
      ASSERT_LE(block.size(), 1920u);  // at most 40 ms per read
      if (!got.empty() || std::any_of(block.begin(), block.end(), [](int16_t v) { return v != 0; }))
        got.insert(got.end(), block.begin(), block.end());
      if (got.size() >= 9600) {
        last = kvtest::to_float(std::vector<int16_t>(got.end() - 4800, got.end()));
        heard = tone_is(last, 1, 0, 48000, 0.5, 0.5);
      }
    }
    EXPECT_FALSE(error);
    Sleep(1);
  }
  ASSERT_GE(got.size(), 9600u);
  EXPECT_TRUE(heard) << describe(last, 1, 48000);
  set_microphone("");
}

TEST(PulseStereo, DesktopCaptureFallsBackToConsoleLoopbackThenFails) {
  REQUIRE_LAYOUT("stereo");
  kvtest::ComScope com;
  kvtest::LogCapture log;
  AudioCapture capture;
  EXPECT_FALSE(capture.open(kCaptureDesktop));
  EXPECT_EQ(log.count("audio process-loopback unavailable, classic console loopback"), 1u) << log.text();
  EXPECT_EQ(log.count("audio loopback-console "), 1u);
  // One virtual endpoint serves both roles under PulseAudio.
  EXPECT_EQ(log.count("audio console and communications share a device"), 1u);
  std::vector<int16_t> samples;
  uint32_t rate = 0, channels = 0;
  bool error = false;
  EXPECT_FALSE(capture.read(&samples, &rate, &channels, &error));
  EXPECT_TRUE(error);
}

// Peer messages of every kind, size and channel count, seeded: refused or
// played, never a crash or an out-of-range read.
TEST(PulseStereo, RandomMessagesAreRefusedOrPlayed) {
  REQUIRE_LAYOUT("stereo");
  kvtest::ComScope com;
  AudioEncoder encoder;
  ASSERT_TRUE(encoder.create(false));
  const auto tone = kvtest::sine_frames(960 * 8, 48000, 1000, {0.3, 0.3});
  encoder.add_samples(tone.data(), 960 * 8, 48000);
  std::vector<std::vector<uint8_t>> good;
  encoder.encode(&good);

  std::mt19937 rng(20260501);
  AudioPlayer player;
  const uint32_t rates[] = {0, 8000, 44100, 48000, 192000, 200000};
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> payload;
    const int shape = static_cast<int>(rng() % 4);
    if (shape == 0) {
      payload = good[rng() % good.size()];
      for (int flips = rng() % 4; flips > 0; --flips) payload[rng() % payload.size()] ^= static_cast<uint8_t>(rng());
    } else {
      payload.resize(rng() % (shape == 3 ? 70000 : 64));
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
    }
    Packet m = make_audio(static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng() % 2), rates[rng() % 6],
                          rng() % 10, payload.data(), payload.size());
    m.payload = payload;  // past the builder's cut too
    player.play_packet(m);
  }
  EXPECT_GT(player.decoder().refused(), 100u);
}

// ------------------------------------------------------------ voice sender over a link

// The sender over a real link, with the voice settings (mono Opus), the
// desktop-sound settings (stereo Opus; desktop capture never opens under Wine,
// so the microphone stands in) and for a peer without Opus (PCM); the peer's
// player plays what arrives and the tone sounds on the sink.
TEST(PulseStereo, SenderStreamsTheMicrophoneToThePeer) {
  REQUIRE_LAYOUT("stereo");
  kvtest::ComScope com;
  set_microphone("");
  const struct {
    int voice;
    bool opus;
    uint32_t channels;
    const char* render_line;
  } cases[] = {
      {1, true, 1, "audio render voice 48000 Hz 1 ch (engine resamples)"},
      {0, true, 2, "audio render media 48000 Hz 2 ch (engine resamples)"},
      {1, false, 1, "audio render voice 48000 Hz 1 ch (engine resamples)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.opus ? "opus" : "pcm") + (c.voice ? " voice" : " desktop"));
    kvtest::LogCapture log;
    kvtest::LinkPair pair;
    ASSERT_TRUE(pair.ok);
    kvtest::MonitorReader monitor(monitor_of(L"KvStereo"));
    ASSERT_TRUE(monitor.ok());
    AudioSender sender(kCaptureMicrophone, c.voice);
    sender.set_use_opus(c.opus);
    const int64_t started_ms = now_ms();
    sender.start(&pair.controller, true, now_ms());
    AudioPlayer peer;
    peer.set_role(c.voice ? kPlayerVoice : kPlayerMedia);

    int expected_sequence = 0;
    size_t messages = 0;
    size_t frames = 0;
    bool heard = false;
    const int64_t deadline = now_ms() + 20000;
    while (now_ms() < deadline && !(messages >= 60 && heard)) {
      std::vector<Packet> in;
      pair.host.link.drain(&in);
      for (const Packet& m : in) {
        if (m.type != static_cast<uint32_t>(PacketType::Audio)) continue;
        ++messages;
        ASSERT_EQ(m.a, 48000u);
        ASSERT_EQ(m.b, c.channels);
        ASSERT_EQ(m.sub, (c.opus ? kAudioOpus : kAudioPcm) | static_cast<uint32_t>(c.voice) << 8);
        AudioDecoder check;
        std::vector<int16_t> samples;
        uint32_t rate = 0, channels = 0;
        ASSERT_TRUE(check.decode(m, &samples, &rate, &channels));
        if (c.opus) {
          ASSERT_EQ(m.payload[0] | m.payload[1] << 8, expected_sequence & 0xFFFF) << "message " << messages;
          ++expected_sequence;
          ASSERT_EQ(samples.size(), 960u * c.channels);  // one 20 ms frame: 50 messages per second of sound
        } else {
          ASSERT_LE(samples.size(), 960u * c.channels);  // at most 20 ms per message
        }
        frames += samples.size() / c.channels;
        peer.play_packet(m);
      }
      const auto s = monitor.last(4800);
      heard = s.size() == 9600 && tone_is(s, 2, 0, 48000, 0.5, 3.0) && tone_is(s, 2, 1, 48000, 0.5, 3.0);
      Sleep(5);
    }
    EXPECT_GE(messages, 60u);
    EXPECT_TRUE(heard) << describe(monitor.last(4800), 2, 48000);
    // Never more sound than real time since the sender started (the capture's
    // first block aside). Measured from before the start: what a stalled
    // machine held back and then sent at once still fits.
    EXPECT_LE(frames, static_cast<size_t>((now_ms() - started_ms + 200) * 48));
    EXPECT_EQ(log.count(c.render_line), 1u) << log.text();
    sender.start(&pair.controller, false, now_ms());
    EXPECT_EQ(sender.outcome(), 1);
  }
}

// Switching the microphone reopens the capture inside the running loop, and
// digital silence goes out as about one packet per 80 ms plus its flush.
TEST(PulseStereo, MicrophoneChangeAndSilence) {
  REQUIRE_LAYOUT("stereo");
  kvtest::ComScope com;
  kvtest::LogCapture log;
  set_microphone("");
  kvtest::LinkPair pair;
  ASSERT_TRUE(pair.ok);
  AudioSender sender(kCaptureMicrophone, 1);
  sender.set_use_opus(true);
  sender.start(&pair.controller, true, now_ms());

  auto count_audio = [&](size_t* count) {
    std::vector<Packet> in;
    pair.host.link.drain(&in);
    for (const Packet& m : in) *count += m.type == static_cast<uint32_t>(PacketType::Audio);
  };
  size_t before = 0;
  ASSERT_TRUE(kvtest::wait_until([&] { count_audio(&before); return before >= 25; }, 15000));

  const std::wstring idle_monitor = monitor_of(L"KvStereo");
  ASSERT_FALSE(idle_monitor.empty());
  set_microphone(wide_to_utf8(idle_monitor));
  ASSERT_TRUE(kvtest::wait_until(
      [&] { return log.count("audio mic: the one picked in settings") - log.count("picked in settings is not") == 1; },
      10000))
      << log.text();
  EXPECT_EQ(sender.runs_started(), 1u);
  EXPECT_TRUE(sender.running());

  // Tone sent before the switch may still be on its way, late on a busy
  // machine: counting starts once the first silent message came.
  auto is_silence = [](const Packet& m) {
    AudioDecoder decoder;
    std::vector<int16_t> samples;
    uint32_t rate = 0, channels = 0;
    return decoder.decode(m, &samples, &rate, &channels) &&
           std::all_of(samples.begin(), samples.end(), [](int16_t v) { return std::abs(v) < 64; });
  };
  ASSERT_TRUE(kvtest::wait_until(
      [&] {
        std::vector<Packet> in;
        pair.host.link.drain(&in);
        return std::any_of(in.begin(), in.end(), [&](const Packet& m) {
          return m.type == static_cast<uint32_t>(PacketType::Audio) && is_silence(m);
        });
      },
      15000))
      << "no silence from the idle monitor";
  const int64_t start = now_ms();
  size_t silent = 0;
  while (now_ms() - start < 2000) {
    count_audio(&silent);
    Sleep(20);
  }
  count_audio(&silent);
  const double seconds = (now_ms() - start) / 1000.0;
  EXPECT_GE(silent, 1u);
  EXPECT_LE(silent, static_cast<size_t>(26 * seconds + 2)) << silent << " messages in " << seconds << " s";
  sender.start(&pair.controller, false, now_ms());
  set_microphone("");
}

// ------------------------------------------------------------ 44.1 kHz

TEST(Pulse44k, MixFormatSwitchResamplesItself) {
  REQUIRE_LAYOUT("r44");
  kvtest::ComScope com;
  kvtest::LogCapture log;
  kvtest::EnvOverride mix(L"KELVARON_AUDIO_MIXFMT", L"1");
  kvtest::MonitorReader monitor(monitor_of(L"Kv44k"));
  ASSERT_TRUE(monitor.ok());
  ASSERT_EQ(monitor.rate(), 44100u);
  AudioPlayer player;
  const ToneSource tone{48000, {0.5, 0.5}};
  const bool heard = paced(
      [&](size_t i) {
        const auto b = tone.block(i);
        player.feed(b.data(), 480, 48000, 2, false);
      },
      [&] {
        const auto s = monitor.last(4410);
        return s.size() == 4410 * 2 && tone_is(s, 2, 0, 44100, 0.5, 1.0) && tone_is(s, 2, 1, 44100, 0.5, 1.0);
      },
      8000);
  EXPECT_TRUE(heard) << describe(monitor.last(4410), 2, 44100);
  EXPECT_EQ(log.count("audio render: mix-format resample 48000 Hz -> 44100 Hz"), 1u) << log.text();
  EXPECT_EQ(log.count("audio render media 48000 Hz 2 ch (mix format)"), 1u);
  EXPECT_FALSE(player.stats().engine_converts);
  EXPECT_EQ(player.stats().stream_rate, 44100u);
}

// ------------------------------------------------------------ 5.1

TEST(PulseSix, StereoInMixFormatFillsTheExtraChannelsFromLeft) {
  REQUIRE_LAYOUT("six");
  kvtest::ComScope com;
  kvtest::EnvOverride mix(L"KELVARON_AUDIO_MIXFMT", L"1");
  kvtest::MonitorReader monitor(monitor_of(L"KvSix"));
  ASSERT_TRUE(monitor.ok());
  ASSERT_EQ(monitor.channels(), 6u);
  AudioPlayer player;
  const ToneSource tone{48000, {0.5, 0.0}};
  auto right = [&] {
    const auto s = monitor.last(4800);
    if (s.size() != 4800 * 6 || !tone_is(s, 6, 1, 48000, 0.0, 0)) return false;
    for (uint32_t c : {0u, 2u, 3u, 4u, 5u})
      if (!tone_is(s, 6, c, 48000, 0.5, 1.0)) return false;
    return true;
  };
  const bool heard = paced([&](size_t i) { const auto b = tone.block(i); player.feed(b.data(), 480, 48000, 2, false); },
                           right, 8000);
  EXPECT_TRUE(heard) << describe(monitor.last(4800), 6, 48000);
}

// Six channels played in phase come back from the product's capture mixed to
// stereo: centre at 0.7, rears at one half, LFE left out.
TEST(PulseSix, CaptureMixesSurroundDownToStereo) {
  REQUIRE_LAYOUT("six");
  kvtest::ComScope com;
  set_microphone("");  // the sink's monitor is the default source
  AudioPlayer player;
  const ToneSource tone{48000, {0.2, 0.1, 0.2, 0.3, 0.2, 0.1}};
  AudioCapture capture;
  ASSERT_TRUE(capture.open(kCaptureMicrophone));
  std::vector<int16_t> got;
  auto mixed_right = [&] {
    if (got.size() < 4800 * 2) return false;
    const auto s = kvtest::to_float(std::vector<int16_t>(got.end() - 4800 * 2, got.end()));
    const double left = kvtest::tone_amplitude(s, 2, 0, 48000, 1000);
    const double right = kvtest::tone_amplitude(s, 2, 1, 48000, 1000);
    return std::fabs(left - 0.44) < 0.01 && std::fabs(right - 0.29) < 0.01;
  };
  const bool mixed = paced(
      [&](size_t i) {
        const auto b = tone.block(i);
        player.feed(b.data(), 480, 48000, 6, false);
        std::vector<int16_t> block;
        uint32_t rate = 0, channels = 0;
        bool error = false;
        while (capture.read(&block, &rate, &channels, &error)) {
          ASSERT_EQ(channels, 2u);
          got.insert(got.end(), block.begin(), block.end());
        }
      },
      mixed_right, 8000);
  const auto s = kvtest::to_float(std::vector<int16_t>(got.end() - std::min<size_t>(got.size(), 9600), got.end()));
  EXPECT_TRUE(mixed) << describe(s, 2, 48000);
}

// ------------------------------------------------------------ 22050 Hz

TEST(Pulse22k, LowRateMonitorIsCapturedUpsampled) {
  REQUIRE_LAYOUT("r22");
  kvtest::ComScope com;
  kvtest::LogCapture log;
  set_microphone("");
  AudioCapture capture;
  ASSERT_TRUE(capture.open(kCaptureMicrophone));
  EXPECT_EQ(log.count("audio capture mic 48000 Hz 2 ch raw upsampled"), 1u) << log.text();
  AudioPlayer player;
  const ToneSource tone{48000, {0.5, 0.5}};
  std::vector<int16_t> got;
  const bool heard = paced(
      [&](size_t i) {
        const auto b = tone.block(i);
        player.feed(b.data(), 480, 48000, 2, false);
        std::vector<int16_t> block;
        uint32_t rate = 0, channels = 0;
        bool error = false;
        while (capture.read(&block, &rate, &channels, &error)) {
          ASSERT_EQ(rate, 48000u);
          got.insert(got.end(), block.begin(), block.end());
        }
      },
      [&] {
        if (got.size() < 9600) return false;
        const auto s = kvtest::to_float(std::vector<int16_t>(got.end() - 9600, got.end()));
        return tone_is(s, 2, 0, 48000, 0.5, 1.0);
      },
      8000);
  EXPECT_TRUE(heard);
}

// ------------------------------------------------------------ a daemon that goes away

TEST(PulseLost, DeviceLossIsLoggedAndTheNextMessageDropped) {
  REQUIRE_LAYOUT("lost");
  kvtest::ComScope com;
  kvtest::LogCapture log;
  AudioPlayer player;
  const ToneSource tone{48000, {0.3, 0.3}};
  const std::wstring dir = kvtest::audio_fixture_dir();
  ASSERT_FALSE(dir.empty());
  bool asked = false;
  const bool lost = paced(
      [&](size_t i) {
        const auto b = tone.block(i);
        player.feed(b.data(), 480, 48000, 2, false);
        if (!asked && player.stats().frames_played > 0 && i > 30) {
          asked = kvtest::write_file(dir + L"\\lost\\stop.request", "stop");
        }
      },
      [&] { return log.count("audio render device lost 0x88890004, will reopen") == 1; }, 15000);
  ASSERT_TRUE(lost) << log.text();
  const size_t opens = log.count("audio render media");
  ASSERT_EQ(opens, 1u);
  const auto b = tone.block(0);
  player.feed(b.data(), 480, 48000, 2, false);  // stops the lost stream, holds reopening off
  player.feed(b.data(), 480, 48000, 2, false);
  EXPECT_FALSE(player.stats().open);
  EXPECT_EQ(log.count("audio render media"), opens);
}

// ------------------------------------------------------------ no daemon at all

TEST(AudioNoDevice, NothingOpensAndTheSenderBacksOff) {
  REQUIRE_LAYOUT("none");
  kvtest::ComScope com;
  kvtest::LogCapture log;
  EXPECT_TRUE(list_capture_devices().empty());
  AudioCapture capture;
  EXPECT_FALSE(capture.open(kCaptureMicrophone));
  EXPECT_EQ(log.count("audio mic endpoint 0x80070490"), 1u) << log.text();
  EXPECT_FALSE(run_playback_check());
  EXPECT_EQ(log.count("playback check: no playback device could be opened"), 1u);

  Link link;
  AudioSender sender(kCaptureDesktop, 0);
  std::vector<int64_t> starts;
  for (int64_t now = 0; now <= 250000; now += 500) {
    const uint32_t runs = sender.runs_started();
    sender.start(&link, true, now);
    if (sender.runs_started() != runs) {
      starts.push_back(now);
      ASSERT_TRUE(kvtest::wait_until([&] { return !sender.running(); }, 20000));
      ASSERT_EQ(sender.outcome(), -1);
    }
  }
  EXPECT_EQ(starts, (std::vector<int64_t>{0, 2000, 6000, 14000, 30000, 62000, 122000, 182000, 242000}));
}
