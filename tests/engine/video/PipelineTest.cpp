// The encoder pipeline's rules on a scripted backend and an injected clock:
// reopening broken encoders, rate control, the bitrate arithmetic, in-place
// changes, dirty regions and the weak-network frame-rate cap.
#include "core/base/Text.h"
#include "engine/video/HostEncoderPipeline.h"
#include "support/LogCapture.h"

namespace kelvaron {
namespace {

// Holds what the encoder should answer and what it was asked. It lives outside the backend because
// the pipeline may drop one backend and create another, while opens and reconfigures must keep
// counting across them.
struct Script {
  int result = kEncodeDone;
  std::vector<uint8_t> bytes{0x82, 1, 2};
  int opens = 0;
  std::vector<std::pair<uint32_t, uint32_t>> reconfigures;
  bool reconfigure_ok = true;
  DirtyRegion last_region;
  bool saw_region = false;
  EncoderConfig last_config;
};

// Keeps no state of its own and does not own the Script, which must outlive it.
class ScriptedBackend : public IEncoderBackend {
 public:
  explicit ScriptedBackend(Script* s) : s_(s) {}
  const char* name() const override { return "vpx"; }
  bool open(const EncoderConfig& config) override {
    ++s_->opens;
    s_->last_config = config;
    return true;
  }
  void close() override {}
  FrameCodec codec() const override { return FrameCodec::Vp9; }
  void request_key_frame() override {}
  bool key_frame_pending() const override { return false; }
  bool reconfigure(uint32_t bitrate, uint32_t fps) override {
    // Recorded before the answer is given, so a refused change is counted as well.
    s_->reconfigures.push_back({bitrate, fps});
    return s_->reconfigure_ok;
  }
  int encode(const uint8_t*, int32_t, std::vector<uint8_t>* out, const DirtyRegion* dirty) override {
    // Without a region last_region keeps its earlier value; saw_region tells the two cases apart.
    s_->saw_region = dirty != nullptr;
    if (dirty) s_->last_region = *dirty;
    // Leaves no stale bytes behind when the scripted result is busy or an error.
    out->clear();
    if (s_->result == kEncodeDone) *out = s_->bytes;
    return s_->result;
  }

 private:
  Script* s_;
};

// The pipeline's hooks capture this Rig, so it must not be copied or moved. Declaring script
// before pipeline means it is destroyed after it, so backends never outlast the Script they point
// to.
struct Rig {
  Script script;
  HostEncoderPipeline pipeline;
  // Milliseconds. Time stands still until a test advances it, which makes limits such as 299
  // against 300 ms exact.
  int64_t now = 100000;
  uint64_t queued = 0;
  Rig() {
    pipeline.clock = [this] { return now; };
    pipeline.queued_video = [this](Link*) { return queued; };
    pipeline.holder->factory = [this](const std::string& name) -> std::unique_ptr<IEncoderBackend> {
      // Other encoder names get no backend, so the pipeline can only end up with the scripted one.
      if (name != "vpx") return nullptr;
      return std::make_unique<ScriptedBackend>(&script);
    };
  }
};

// Quality 4 takes its rate from custom_mbps, so custom(10) asks for 10000000 bit/s.
StreamParams custom(uint32_t mbps, uint32_t fps_setting = 60) {
  StreamParams p;
  p.quality = 4;
  p.custom_mbps = mbps;
  p.fps_setting = fps_setting;
  p.caps = kCapVp9;
  return p;
}

CpuFrame picture(uint32_t w = 64, uint32_t h = 64) {
  CpuFrame f;
  f.width = w;
  f.height = h;
  // Four bytes per pixel without padding: 64 by 64 gives a stride of 256 and 16384 bytes.
  f.stride = w * 4;
  f.pixels.assign(static_cast<size_t>(f.stride) * h, 0x40);
  f.dirty.whole = true;
  return f;
}

TEST(QualityBitrate, FollowsThePresets) {
  struct Case {
    int32_t q;
    uint32_t w, h, fps, mbps, colour, expected;
  };
  // The rate scales with pixels and frame rate from 1080p at 60 fps and is rounded to the nearest
  // thousand. Preset 2 starts from 4000000, and 2560x1440 has 1.778 times the pixels, giving
  // 7111000. 1920x1200 is exactly 2304000 pixels, not above it, and so stays on preset 1. The
  // 4:4:4 half comes on top of the maximum: 24000000 becomes 36000000. Custom rates are held
  // between 1 and 500 Mbit/s and get no such addition, and a size of 0 counts as 1080p.
  const Case cases[] = {
      {0, 2560, 1440, 60, 0, 0, 7111000},   // automatic: preset 2 above 2304000 pixels
      {0, 1920, 1200, 60, 0, 0, 8889000},   // automatic: preset 1
      {1, 1920, 1080, 60, 0, 0, 8000000},
      {1, 1920, 1080, 144, 0, 0, 19200000},
      {1, 1920, 1080, 30, 0, 0, 4000000},
      {3, 640, 360, 60, 0, 0, 1125000},     // small pictures count as 0.75 of 1080p
      {1, 7680, 4320, 240, 0, 0, 24000000}, // at the maximum
      {1, 1920, 1080, 60, 0, 1, 12000000},  // 4:4:4 adds half
      {1, 7680, 4320, 240, 0, 1, 36000000},
      {4, 1920, 1080, 60, 0, 0, 1000000},
      {4, 1920, 1080, 60, 900, 0, 500000000},
      {7, 1920, 1080, 60, 100, 1, 100000000},
      {2, 0, 0, 60, 0, 0, 4000000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quality_bitrate(c.q, c.w, c.h, c.fps, c.mbps, c.colour), c.expected)
        << c.q << " " << c.w << "x" << c.h << "@" << c.fps << " colour " << c.colour;
}

TEST(HostEncoderPipeline, ReopensAnEncoderThatFailsFourTimesInARow) {
  Rig rig;
  kvtest::LogCapture log;
  rig.script.result = kEncodeError;
  const CpuFrame frame = picture();
  // The first three failures are passed on as busy, so the caller simply tries again; the fourth
  // closes the encoder and reports the error.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.pipeline.encode_cpu(frame, custom(10), nullptr), kEncodeBusy) << i;
  EXPECT_EQ(rig.pipeline.encode_cpu(frame, custom(10), nullptr), kEncodeError);
  EXPECT_EQ(log.count("cpu: encoder failed 4 times in a row, reopening"), 1u) << log.text();
  EXPECT_FALSE(rig.pipeline.open);
  EXPECT_EQ(rig.script.opens, 1);
  rig.script.result = kEncodeDone;
  // The call after the close opens a new encoder by itself, hence the second open even though the
  // result is an error.
  EXPECT_EQ(rig.pipeline.encode_cpu(frame, custom(10), nullptr), kEncodeError);  // no link to send on
  EXPECT_EQ(rig.script.opens, 2);
  EXPECT_TRUE(rig.pipeline.open);
}

TEST(HostEncoderPipeline, ReopensAnEncoderThatStaysSilent) {
  Rig rig;
  kvtest::LogCapture log;
  rig.script.result = kEncodeBusy;
  const CpuFrame frame = picture();
  // These calls come 0, 1000 and 2000 ms after the silence began; the one after the loop comes at
  // 3000 ms and reaches the limit.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.pipeline.encode_cpu(frame, custom(10), nullptr), kEncodeBusy);
    rig.now += 1000;
  }
  EXPECT_EQ(rig.pipeline.encode_cpu(frame, custom(10), nullptr), kEncodeError);
  EXPECT_EQ(log.count("cpu: encoder produced nothing for 3000 ms, reopening"), 1u) << log.text();
}

TEST(RateControl, QueuedVideoCutsTheRateAtMostOncePerInterval) {
  Rig rig;
  RatePlan plan;
  StreamParams p = custom(10);
  // Three queued pictures cut the rate to 60 %: 10000000, 6000000, 3600000, 2160000. The first cut
  // needs no waiting; later ones need 300 ms, or twice the round trip if that is longer.
  rig.queued = 3;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.rate, 6000000u);
  rig.now += 299;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.rate, 6000000u);
  rig.now += 1;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.rate, 3600000u);
  // With a round trip of 400 ms the interval is 800 ms.
  p.rtt_ms = 400;
  rig.now += 799;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.rate, 3600000u);
  rig.now += 1;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.rate, 2160000u);
  // Two queued: 80 %.
  rig.queued = 2;
  rig.now += 1000;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.rate, 1728000u);
  // Never below the floor of 400 kbit/s.
  for (int i = 0; i < 20; ++i) {
    rig.now += 1000;
    rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  }
  EXPECT_EQ(plan.rate, 400000u);
}

TEST(RateControl, IncreasesOnlyAfterCalm) {
  Rig rig;
  RatePlan plan;
  StreamParams p = custom(10);
  rig.queued = 3;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  ASSERT_EQ(plan.rate, 6000000u);
  // An empty queue alone does not raise the rate. The calm is counted from the first call that
  // sees it, so the raise comes 1000 ms after that call, and further raises are 250 ms apart.
  rig.queued = 0;
  rig.now += 500;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);  // calm starts
  rig.now += 999;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.rate, 6000000u);
  rig.now += 1;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.rate, 6300000u);  // fast: +5 %
  rig.now += 249;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.rate, 6300000u);
  rig.now += 1;
  p.rtt_ms = 20;  // sets the baseline; excess 0
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.rate, 6615000u);
  // Slow increase with some delay (excess 11..25): +2.5 %.
  p.rtt_ms = 40;
  rig.now += 250;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.rate, 6780375u);
}

TEST(RateControl, TheEncoderBitrateIsComputedIn64BitsAndCapped) {
  Rig rig;
  RatePlan plan;
  // The encoder is set up for 144 fps but gets only 60, so its bitrate is scaled up: 100000000 *
  // 144 / 60 = 240000000. The product before the division is 14400000000, too large for 32 bits.
  rig.pipeline.chooser_last = 60;
  rig.pipeline.plan_rate(plan, 1920, 1080, custom(100, 144), nullptr, false);
  EXPECT_EQ(plan.fps_max, 144u);
  EXPECT_EQ(plan.fps, 60u);
  EXPECT_EQ(plan.rate, 100000000u);
  EXPECT_EQ(plan.encoder_bitrate, 240000000u);

  Rig big;
  // At 30 fps the factor is 144 / 30 = 4.8, which takes the result past the maximum.
  big.pipeline.chooser_last = 30;
  big.pipeline.plan_rate(plan, 1920, 1080, custom(500, 144), nullptr, false);
  EXPECT_EQ(plan.encoder_bitrate, kMaxEncoderBitrate);

  // A cap below 400 kbit/s is raised to it.
  Rig capped;
  StreamParams p = custom(10);
  p.cap_kbps = 100;
  capped.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(plan.target, 400000u);
}

TEST(HostEncoderPipeline, ChangesTheBitrateInPlaceOnlyWhenItMatters) {
  Rig rig;
  // configure returns true when it opened an encoder and false when the running one was kept,
  // whether or not its bitrate changed.
  ASSERT_TRUE(rig.pipeline.configure(64, 64, 30, kCapVp9, 10000000, nullptr, nullptr, false));
  ASSERT_TRUE(rig.pipeline.open);
  // A drop of 10 % is too small to act on, and the pipeline keeps reporting the rate the encoder
  // really runs at.
  EXPECT_FALSE(rig.pipeline.configure(64, 64, 30, kCapVp9, 9000000, nullptr, nullptr, false));
  EXPECT_TRUE(rig.script.reconfigures.empty());
  EXPECT_EQ(rig.pipeline.bitrate, 10000000u);
  rig.now += 10;
  EXPECT_FALSE(rig.pipeline.configure(64, 64, 30, kCapVp9, 7000000, nullptr, nullptr, false));
  ASSERT_EQ(rig.script.reconfigures.size(), 1u);  // a large drop applies at once
  EXPECT_EQ(rig.pipeline.bitrate, 7000000u);
  rig.now += 500;
  // From 7000000 this is a raise of about 21 %. Unlike a large drop it has to wait until 1000 ms
  // have passed since the last change; only 500 have.
  EXPECT_FALSE(rig.pipeline.configure(64, 64, 30, kCapVp9, 8500000, nullptr, nullptr, false));
  EXPECT_EQ(rig.script.reconfigures.size(), 1u);  // too soon
  rig.now += 500;
  EXPECT_FALSE(rig.pipeline.configure(64, 64, 30, kCapVp9, 8500000, nullptr, nullptr, false));
  EXPECT_EQ(rig.script.reconfigures.size(), 2u);
  // A refused change reopens.
  rig.script.reconfigure_ok = false;
  rig.now += 1000;
  // Only the frame rate differs here, and that too is tried in place first. The backend refuses,
  // so a new encoder is opened with 60 fps.
  EXPECT_TRUE(rig.pipeline.configure(64, 64, 60, kCapVp9, 8500000, nullptr, nullptr, false));
  EXPECT_EQ(rig.script.opens, 2);
  EXPECT_EQ(rig.script.last_config.fps, 60u);
}

TEST(HostEncoderPipeline, AlignsDirtyRegionsAndSendsMostlyChangedPicturesWhole) {
  Rig rig;
  CpuFrame frame = picture(160, 160);
  rig.pipeline.encode_cpu(frame, custom(10), nullptr);  // opens: whole
  ASSERT_TRUE(rig.script.last_region.whole);
  frame.dirty.whole = false;
  // Edges move outwards to multiples of 16: left 5 to 0, top 17 to 16, right 20 to 32, bottom 40
  // to 48. No changed pixel is lost that way.
  frame.dirty.rects = {{5, 17, 20, 40}};
  rig.pipeline.encode_cpu(frame, custom(10), nullptr);
  ASSERT_FALSE(rig.script.last_region.whole);
  ASSERT_EQ(rig.script.last_region.rects.size(), 1u);
  const RECT r = rig.script.last_region.rects[0];
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 16);
  EXPECT_EQ(r.right, 32);
  EXPECT_EQ(r.bottom, 48);
  EXPECT_EQ(rig.pipeline.dirty_count, 1u);
  frame.dirty.rects = {{0, 0, 160, 138}};  // 86 %
  rig.pipeline.encode_cpu(frame, custom(10), nullptr);
  EXPECT_TRUE(rig.script.last_region.whole);
  // A picture that does not hold its rows is refused.
  frame.pixels.resize(frame.stride * 100);
  EXPECT_NE(rig.pipeline.encode_cpu(frame, custom(10), nullptr), kEncodeDone);
}

TEST(RateControl, CapsTheFrameRateWhenStarvedAndLiftsItForFixedRates) {
  Rig rig;
  kvtest::LogCapture log;
  RatePlan plan;
  StreamParams p;
  p.quality = 1;
  p.fps_setting = 60;
  // 100 kbit/s is raised to the floor of 400, which is 5 % of the 8000 that preset 1 wants at
  // 1080p and 60 fps; the frame rate is lowered to match.
  p.cap_kbps = 100;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(rig.pipeline.last_cap, 10u);
  EXPECT_EQ(log.count("video: bitrate cap (400 of 8000 kbps), frame rate capped at 10 fps"), 1u) << log.text();
  // A fixed frame rate takes precedence over the cap although the bitrate is as low as before;
  // last_cap 0 stands for no cap.
  p.fixed_fps = true;
  rig.now += 100;
  rig.pipeline.plan_rate(plan, 1920, 1080, p, nullptr, false);
  EXPECT_EQ(rig.pipeline.last_cap, 0u);
  EXPECT_EQ(log.count("video: fixed frame rate, frame rate cap lifted (400 kbps)"), 1u);
}

TEST(StreamDump, AcceptsOnlyFilesInsideTheDataFolder) {
  const std::wstring folder = L"C:\\users\\x\\AppData\\Local\\Kelvaron";
  // A relative name is placed inside the folder, and an absolute one is accepted only if it
  // already lies there. An empty result means refused, as for the name that climbs out with "..",
  // the other folder and the network share.
  EXPECT_EQ(dump_stream_path("dump.bin", folder), folder + L"\\dump.bin");
  EXPECT_EQ(dump_stream_path(wide_to_utf8(folder) + "\\sub\\d.bin", folder), folder + L"\\sub\\d.bin");
  EXPECT_TRUE(dump_stream_path("..\\dump.bin", folder).empty());
  EXPECT_TRUE(dump_stream_path("C:\\windows\\system32\\x.dll", folder).empty());
  EXPECT_TRUE(dump_stream_path("\\\\server\\share\\x", folder).empty());
  EXPECT_TRUE(dump_stream_path("", folder).empty());
}

}  // namespace
}  // namespace kelvaron
