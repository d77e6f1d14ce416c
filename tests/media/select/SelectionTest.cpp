// The encoder selection: candidate order, the size rule, the 4:4:4 pass and
// KELVARON_ENCODER (read once per process, so checked in child runs).
#include <cmath>

#include "core/base/Text.h"
#include "media/encode/VpxBackend.h"
#include "media/mf/MfRuntime.h"
#include "media/select/OpenedEncoder.h"
#include "support/D3DTestSupport.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

// The config is stored by value, so a test can still check the size and the 4:4:4 flag a candidate
// was offered after the selection has returned.
struct Attempt {
  std::string name;
  EncoderConfig config;
};

// A candidate that records each open and opens when the script says so.
class RecordingBackend : public IEncoderBackend {
 public:
  // The log is borrowed, not owned, and must outlive the backend, since open() writes to it.
  RecordingBackend(std::string name, std::vector<Attempt>* log, bool opens, bool async)
      : name_(std::move(name)), log_(log), opens_(opens), async_(async) {}
  const char* name() const override { return name_.c_str(); }
  bool open(const EncoderConfig& config) override {
    log_->push_back({name_, config});
    return opens_;
  }
  void close() override {}
  FrameCodec codec() const override { return FrameCodec::H264; }
  bool is_async() const override { return async_; }
  void set_output(EncodedOutput output) override { output_ = std::move(output); }
  void request_key_frame() override {}
  bool key_frame_pending() const override { return false; }
  bool reconfigure(uint32_t, uint32_t) override { return false; }

  // Public so that a test can call it in the encoder's place and see where the frame goes.
  EncodedOutput output_;

 private:
  std::string name_;
  std::vector<Attempt>* log_;
  bool opens_;
  bool async_;
};

// Runs an OpenedEncoder against scripted candidates. The factory captures `this` and hands out the
// address of `attempts`, so a Selection must stay where it was built. `holder` is declared last
// and so destroyed first, while the log its backend points to still exists.
struct Selection {
  std::vector<Attempt> attempts;
  std::vector<std::string> constructed;
  std::vector<std::string> opening;  // names whose candidates open
  bool async = false;
  OpenedEncoder holder;

  Selection() {
    holder.factory = [this](const std::string& name) -> std::unique_ptr<IEncoderBackend> {
      // Logged apart from the open attempts, so a test can tell a candidate that was never asked
      // for from one that refused.
      constructed.push_back(name);
      // The script is read when a candidate is made, so changing `opening` affects later
      // selections and not a backend that already exists.
      const bool opens = std::find(opening.begin(), opening.end(), name) != opening.end();
      return std::make_unique<RecordingBackend>(name, &attempts, opens, async);
    };
  }
  std::vector<std::string> tried() const {
    std::vector<std::string> names;
    for (const Attempt& a : attempts) names.push_back(a.name + (a.config.is_444 ? "/444" : ""));
    return names;
  }
};

TEST(EncoderSelection, RoundsTheSizeDownAndRefusesSmallPicturesBeforeAnyCandidate) {
  Selection s;
  s.opening = {"vpx"};
  EXPECT_TRUE(s.holder.open(nullptr, 17, 33, 1000000, 30, kCapVp9));
  ASSERT_FALSE(s.attempts.empty());
  // The last attempt is the one that opened, because the search ends there. It was offered 16x32
  // for a request of 17x33.
  EXPECT_EQ(s.attempts.back().config.width, 16u);
  EXPECT_EQ(s.attempts.back().config.height, 32u);

  Selection small;
  small.opening = {"vpx"};
  // One side below the limit is enough to refuse: 15 fails as the width and as the height, though
  // the other side is 100.
  EXPECT_FALSE(small.holder.open(nullptr, 15, 100, 1000000, 30, kCapVp9));
  EXPECT_FALSE(small.holder.open(nullptr, 100, 15, 1000000, 30, kCapVp9));
  EXPECT_TRUE(small.constructed.empty());
  EXPECT_EQ(small.holder.backend, nullptr);
}

TEST(EncoderSelection, TriesTheCandidatesInOrder) {
  struct Case {
    uint32_t flags;
    bool device;
    std::vector<std::string> expected;
  };
  // No candidate opens in this test, so each row shows the whole list. Without a device "mfgpu"
  // drops out. The rows with bit 0x4 set, 0x200005 and 0xC, get a 4:4:4 pass before the ordinary
  // one, and that pass offers just "nvenc" and "vpx", or "vpx" alone with hardware off.
  const Case cases[] = {
      // Hardware off: only "vpx" in the 4:4:4 pass, then "vpx" and "mf".
      {0x200005u | kFlagHardwareOff, false, {"vpx/444", "vpx", "mf"}},
      {0x8u, false, {"nvenc", "mfhw", "vpx", "mf"}},
      {0x8u, true, {"nvenc", "mfgpu", "mfhw", "vpx", "mf"}},
      {0xCu, true, {"nvenc/444", "vpx/444", "nvenc", "mfgpu", "mfhw", "vpx", "mf"}},
      {0x8u | kFlagHardwareOff, true, {"vpx", "mf"}},
  };
  for (const Case& c : cases) {
    Selection s;
    // The address only serves as a non-null value, which is what brings "mfgpu" into the list.
    ID3D11Device* device = c.device ? reinterpret_cast<ID3D11Device*>(&s) : nullptr;  // never dereferenced
    EXPECT_FALSE(s.holder.open(device, 64, 64, 1000000, 30, c.flags));
    EXPECT_EQ(s.tried(), c.expected) << std::hex << c.flags << " device " << c.device;
    EXPECT_EQ(s.holder.backend, nullptr);
  }
}

TEST(EncoderSelection, KeepsTheFirstThatOpensAndHandsAnAsyncOneTheOutput) {
  Selection s;
  // The position in `opening` gives no priority. "mfhw" wins because the selection reaches it
  // before "vpx", after "nvenc" has refused.
  s.opening = {"mfhw", "vpx"};
  s.async = true;
  int delivered = 0;
  s.holder.output = [&](EncodedFrame&&) { ++delivered; };
  ASSERT_TRUE(s.holder.open(nullptr, 64, 64, 1000000, 30, kCapH264 | kCapVp9));
  EXPECT_EQ(s.tried(), (std::vector<std::string>{"nvenc", "mfhw"}));
  ASSERT_NE(s.holder.backend, nullptr);
  EXPECT_STREQ(s.holder.backend->name(), "mfhw");
  // The cast holds because this factory makes nothing but RecordingBackend objects. The pointer is
  // valid until the next open() replaces the backend.
  auto* chosen = static_cast<RecordingBackend*>(s.holder.backend.get());
  ASSERT_TRUE(chosen->output_);
  chosen->output_(EncodedFrame{});
  EXPECT_EQ(delivered, 1);

  // A new selection drops the old backend first.
  s.opening.clear();
  EXPECT_FALSE(s.holder.open(nullptr, 64, 64, 1000000, 30, kCapVp9));
  EXPECT_EQ(s.holder.backend, nullptr);
}

TEST(EncoderSelection, RealCandidatesFallBackTo420AndOpenNothingWithoutVp9) {
  OpenedEncoder holder;
  // "vpx" is the only 4:4:4 candidate with hardware off, and the HEVC 4:4:4 bit does not help it,
  // so the second pass opens it as 4:2:0.
  ASSERT_TRUE(holder.open(nullptr, 320, 240, 2000000, 30, kCapVp9 | kCapHevc444 | kFlagHardwareOff));
  EXPECT_STREQ(holder.backend->name(), "vpx");
  EXPECT_FALSE(holder.backend->is_444());
  EXPECT_TRUE(holder.backend->key_frame_pending());

  // The same holder is opened again with the VP9 4:4:4 bit, and now the first pass succeeds.
  ASSERT_TRUE(holder.open(nullptr, 320, 240, 2000000, 30, kCapVp9 | kCapVp9_444));
  EXPECT_TRUE(holder.backend->is_444());

  // Without VP9 only "mf" is left, and Wine has no H.264 encoder.
  EXPECT_FALSE(holder.open(nullptr, 320, 240, 2000000, 30, 0x200005u | kFlagHardwareOff));
  EXPECT_EQ(holder.backend, nullptr);
  EXPECT_EQ(make_encoder_candidate("nosuch"), nullptr);

  auto* heap = new OpenedEncoder;
  // A frame rate of 0 must not make the open fail.
  ASSERT_TRUE(heap->open(nullptr, 64, 64, 1000000, 0, kCapVp9));
  OpenedEncoder::destroy(heap);
}

// Wine has no NVIDIA runtime library, lists no hardware encoder, registers no
// H.264 encoder class and has no video processor: every hardware candidate and
// "mf" refuse for real, and each gives back its Media Foundation start-up.
TEST(EncoderSelection, RealHardwareCandidatesRefuseAndReleaseMediaFoundation) {
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  kvtest::TestDevice d;
  for (const char* name : {"nvenc", "mfgpu", "mfhw", "mf"}) {
    auto candidate = make_encoder_candidate(name);
    ASSERT_NE(candidate, nullptr) << name;
    EXPECT_STREQ(candidate->name(), name);
    EncoderConfig config;
    config.width = 320;
    config.height = 240;
    config.bitrate = 2000000;
    config.fps = 30;
    config.flags = kCapH264 | kCapHevc;
    config.device = d.device.get();  // null without Xvfb
    EXPECT_FALSE(candidate->open(config)) << name;
    // Checked while the refused candidate is still alive, so the failed open() itself must undo
    // the start-up and cannot leave it to the destructor.
    EXPECT_EQ(mf_startup_count(), 0) << name;
  }
  // The whole selection ends at "vpx".
  OpenedEncoder holder;
  ASSERT_TRUE(holder.open(d.device.get(), 320, 240, 2000000, 30, kCapH264 | kCapVp9));
  EXPECT_STREQ(holder.backend->name(), "vpx");
  EXPECT_EQ(mf_startup_count(), 0);
  if (com) CoUninitialize();
}

TEST(QualityScale, MapsBitsPerPixelOntoZeroToOne) {
  struct Case {
    uint32_t bitrate, width, height, fps;
    float expected;
  };
  // 1920x1080 at 60 fps is 124416000 pixels a second, so 3732480 bit/s gives 0.03 bits per pixel.
  // The scale is logarithmic between 0.03 (result 0) and 0.0075 (result 1) and clamped outside. A
  // zero bitrate or width gives 1.
  const Case cases[] = {
      {0, 1920, 1080, 60, 1.0f},
      {8000000, 0, 1080, 60, 1.0f},
      {100000000, 1920, 1080, 60, 0.0f},      // 0.8 bpp
      {3732480, 1920, 1080, 60, 0.0f},        // exactly 0.03 bpp
      {933120, 1920, 1080, 60, 1.0f},         // exactly 0.0075 bpp
      {1866240, 1920, 1080, 60, 0.5f},        // 0.015 bpp: log2(2) / log2(4)
      {1866240, 1920, 1080, 0, 0.5f},         // fps 0 counts as 60
      {100000, 1920, 1080, 60, 1.0f},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(quality_scale(c.bitrate, c.width, c.height, c.fps), c.expected, 1e-5)
        << c.bitrate << " " << c.width << "x" << c.height << "@" << c.fps;
}

// KELVARON_ENCODER holds from its first reading; each value runs in a child.
TEST(EncoderSelection, ForcedEncoderNameIsObeyed) {
  // The test is parent and child in one: a child finds its value here and returns from its branch,
  // so it never starts children of its own.
  const std::string forced = get_env("KELVARON_ENCODER");
  if (forced == "vpx") {
    OpenedEncoder holder;
    ASSERT_TRUE(holder.open(nullptr, 320, 240, 2000000, 30, kCapVp9 | kCapH264));
    EXPECT_STREQ(holder.backend->name(), "vpx");
    // A forced encoder that cannot serve the request fails the open, with no fallback to another
    // candidate.
    EXPECT_FALSE(holder.open(nullptr, 320, 240, 2000000, 30, kCapH264));
    return;
  }
  if (forced == "nosuch") {
    Selection s;
    // Each candidate would open if asked, so an empty log shows that the unknown name ruled them
    // all out.
    s.opening = {"nvenc", "mfgpu", "mfhw", "vpx", "mf"};
    EXPECT_FALSE(s.holder.open(nullptr, 64, 64, 1000000, 30, kCapVp9 | kCapH264));
    EXPECT_TRUE(s.attempts.empty());
    OpenedEncoder real;
    EXPECT_FALSE(real.open(nullptr, 320, 240, 2000000, 30, kCapVp9));
    return;
  }
  ASSERT_TRUE(forced.empty()) << "unexpected KELVARON_ENCODER " << forced;
  // Must come before the first override below, because this call fixes the empty value for the
  // rest of the process.
  ASSERT_TRUE(forced_encoder_name().empty());  // this process has read it now
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  for (const wchar_t* value : {L"vpx", L"nosuch"}) {
    // Set for one loop pass, so that the child started in it inherits the value.
    kvtest::EnvOverride env(L"KELVARON_ENCODER", value);
    // The path is quoted because it may contain spaces, and the filter keeps the child to this one
    // test.
    const auto code = kvtest::run_process(std::wstring(L"\"") + self +
                                          L"\" --gtest_filter=EncoderSelection.ForcedEncoderNameIsObeyed");
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u) << "child with KELVARON_ENCODER=" << wide_to_utf8(value);
  }
  // A later change of the variable has no effect on this process.
  kvtest::EnvOverride env(L"KELVARON_ENCODER", L"nosuch");
  OpenedEncoder holder;
  EXPECT_TRUE(holder.open(nullptr, 320, 240, 2000000, 30, kCapVp9));
}

}  // namespace
}  // namespace kelvaron
