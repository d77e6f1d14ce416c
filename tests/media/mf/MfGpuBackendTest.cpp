// "mfgpu": a real Direct3D 11 device (Xvfb), the video processor through its
// recording stand-in (Wine has none), real DXGI surface buffers and device
// manager, and recording hardware transforms from the listing.
#include <codecapi.h>
#include <dxgi.h>

#include "core/base/Text.h"
#include "media/caps/GpuCaps.h"
#include "media/mf/MfGpuBackend.h"
#include "media/mf/MfRuntime.h"
#include "media/select/OpenedEncoder.h"
#include "support/D3DTestSupport.h"
#include "support/FakeMfEncoder.h"
#include "support/FakeVideoLayer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself; inside a helper the test would simply carry on.
#define REQUIRE_DEVICE(d) \
  if (!(d)) GTEST_SKIP() << "no Direct3D 11 device (0x" << std::hex << (d).result << "): run under Xvfb"

constexpr uint32_t kW = 64;
constexpr uint32_t kH = 48;

// An fps of 0 leaves the rate to the backend, which then runs at 60, as the first test's log line
// shows.
EncoderConfig config(ID3D11Device* device, uint32_t flags, uint32_t fps = 0) {
  EncoderConfig c;
  c.width = kW;
  c.height = kH;
  c.bitrate = 2000000;
  c.fps = fps;
  c.flags = flags;
  c.device = device;
  return c;
}

// The self-test verdict belongs to the process, not to a backend: 0 is not tried yet, 1 passed, -1
// failed. A -1 left by one test would make the next open refuse at once, so both entries are
// cleared before and after.
class MfGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    mfgpu_self_test_state(0).store(0);
    mfgpu_self_test_state(1).store(0);
  }
  void TearDown() override {
    mfgpu_self_test_state(0).store(0);
    mfgpu_self_test_state(1).store(0);
    CapsProbe::reset_for_tests(false);
    // Backends are locals of the test bodies and are gone by now, so a count above 0 means that
    // one kept its Media Foundation reference.
    EXPECT_EQ(mf_startup_count(), 0);
  }
  std::unique_ptr<MfGpuBackend> backend() {
    auto b = std::make_unique<MfGpuBackend>();
    // The layer is passed by address; the fixture owns it and outlives the backends that the test
    // bodies hold.
    b->set_video_layer(&layer);
    return b;
  }
  kvtest::TestDevice d;
  kvtest::FakeVideoLayer layer;
};

TEST_F(MfGpu, SkipsAnEncoderThatIsNotDirect3DAwareAndEncodesTexturesOnTheGpu) {
  REQUIRE_DEVICE(d);
  kvtest::HardwareListing listing(true);
  auto unaware = listing.add();
  unaware->d3d11_aware = false;
  auto script = std::make_shared<kvtest::EncoderScript>();
  script->friendly_name = L"Fake GPU Encoder";
  listing.add(script);
  kvtest::LogCapture log;
  {
    auto mf = backend();
    ASSERT_TRUE(mf->open(config(d.device.get(), kCapH264)));
    EXPECT_EQ(unaware->shutdowns, 1);
    EXPECT_EQ(script->activations, 1);
    EXPECT_EQ(mf->codec(), FrameCodec::H264);
    EXPECT_EQ(log.count("H264 hardware MFT on the GPU (Fake GPU Encoder) 64x48 @ 2000 kbps 60 fps\n"), 1u)
        << log.text();
    // Listed for the capture device's own adapter.
    ComPtr<IDXGIDevice> dxgi;
    ComPtr<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC desc{};
    ASSERT_EQ(d.device->QueryInterface(IID_IDXGIDevice, dxgi.put_void()), S_OK);
    ASSERT_EQ(dxgi->GetAdapter(adapter.put()), S_OK);
    ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
    // Stops here when nothing was listed, since reading entry 0 below would throw.
    ASSERT_EQ(listing.enum2_calls, 1);
    EXPECT_EQ(listing.flags.at(0), 0x44u);
    EXPECT_EQ(listing.subtypes.at(0), MFVideoFormat_H264);
    EXPECT_EQ(listing.adapters.at(0).LowPart, desc.AdapterLuid.LowPart);
    EXPECT_EQ(listing.adapters.at(0).HighPart, desc.AdapterLuid.HighPart);
    EXPECT_EQ(script->messages.at(0), "manager");
    EXPECT_EQ(mfgpu_self_test_state(0).load(), 1);
    ASSERT_EQ(script->samples.size(), 1u);  // the self-test picture
    EXPECT_TRUE(script->samples[0].dxgi);

    auto picture = kvtest::make_texture(d.device.get(), kW, kH, DXGI_FORMAT_B8G8R8A8_UNORM,
                                        D3D11_BIND_SHADER_RESOURCE, nullptr, 4);
    std::vector<uint8_t> out;
    EXPECT_EQ(mf->encode_texture(picture.get(), kW, kH, &out, nullptr), kEncodeDone);
    EXPECT_EQ(out, script->output_bytes);
    ASSERT_EQ(script->samples.size(), 2u);
    EXPECT_TRUE(script->samples[1].dxgi);
    // Sample durations are in units of 100 ns: 10000000 / 60 gives 166666.
    EXPECT_EQ(script->samples[1].duration, 10000000 / 60);
    EXPECT_EQ(layer.record->blt_outputs.size(), 2u);  // converted on the GPU, once per picture
    // System memory is refused here: this backend takes its pictures as textures.
    EXPECT_EQ(mf->encode(std::vector<uint8_t>(kW * kH * 4).data(), kW * 4, &out, nullptr), kEncodeError);

    // Rate 0 keeps the current 60 fps and 60 equals it, so both calls change just the bitrate. A
    // move to 30 is refused, which is why two log lines are expected below.
    EXPECT_TRUE(mf->reconfigure(3000000, 0));
    EXPECT_TRUE(mf->reconfigure(3000000, 60));
    EXPECT_FALSE(mf->reconfigure(3000000, 30));
    EXPECT_EQ(script->codec_value(kCodecMeanBitRate), 3000000);
    EXPECT_EQ(script->codec_value(kCodecMaxBitRate), 9000000);
    EXPECT_EQ(log.count("MF GPU reconfigure 3000 kbps"), 2u);
  }
  // The backend is gone, but the script is shared with the test, so what the transform was told on
  // the way down can still be read. Taking back the device manager comes last.
  EXPECT_EQ(script->shutdowns, 1);
  EXPECT_EQ(script->messages.back(), "no manager");
}

TEST_F(MfGpu, PrefersHevcAndFallsBackToH264WhenTheProbeRefusedHevc) {
  REQUIRE_DEVICE(d);
  kvtest::HardwareListing listing;
  auto script = listing.add();
  {
    auto mf = backend();
    ASSERT_TRUE(mf->open(config(d.device.get(), kCapH264 | kCapHevc, 30)));
    EXPECT_EQ(mf->codec(), FrameCodec::Hevc);
    // One listing: H264 is not even looked up once HEVC opens.
    EXPECT_EQ(listing.subtypes, (std::vector<GUID>{MFVideoFormat_HEVC}));
    EXPECT_EQ(script->profiles_told.back(), uint32_t(eAVEncH265VProfile_Main_420_8));
  }
  CapsProbe::reset_for_tests(true);
  GpuCaps caps;
  caps.mfgpu_hevc = -1;
  CapsProbe::publish(caps);
  // With the verdict cleared as well, the published -1 is what rules out HEVC here.
  mfgpu_self_test_state(1).store(0);
  listing.subtypes.clear();
  auto mf = backend();
  ASSERT_TRUE(mf->open(config(d.device.get(), kCapH264 | kCapHevc, 30)));
  EXPECT_EQ(mf->codec(), FrameCodec::H264);
  EXPECT_EQ(listing.subtypes, (std::vector<GUID>{MFVideoFormat_H264}));
  EXPECT_FALSE(mf->open(config(d.device.get(), kCapHevc, 30)));
}

TEST_F(MfGpu, ASelfTestThatNeedsTwoPicturesStillPassesAndOneWithoutOutputFails) {
  REQUIRE_DEVICE(d);
  {
    kvtest::HardwareListing listing;
    auto slow = listing.add();
    // The first picture gives no output; the self-test feeds a second before it judges.
    slow->inputs_before_output = 2;
    auto mf = backend();
    ASSERT_TRUE(mf->open(config(d.device.get(), kCapH264)));
    EXPECT_EQ(slow->samples.size(), 2u);
    EXPECT_EQ(mfgpu_self_test_state(0).load(), 1);
  }
  mfgpu_self_test_state(0).store(0);
  kvtest::HardwareListing listing;
  auto mute = std::make_shared<kvtest::EncoderScript>();
  // Far more than the self-test is willing to feed: it gives up after three pictures.
  mute->inputs_before_output = 1000;
  mute->friendly_name = L"Mute";
  listing.add(mute);
  kvtest::LogCapture log;
  auto mf = backend();
  EXPECT_FALSE(mf->open(config(d.device.get(), kCapH264)));
  EXPECT_EQ(log.count("H264 hardware MFT on the GPU (Mute): self-test failed, not used in this process"), 1u);
  EXPECT_EQ(mute->samples.size(), 3u);
  EXPECT_EQ(mfgpu_self_test_state(0).load(), -1);
  // With the verdict at -1 the second open fails before it lists encoders, so the call count must
  // not move.
  const int listed = listing.calls;
  EXPECT_FALSE(mf->open(config(d.device.get(), kCapH264)));
  EXPECT_EQ(listing.calls, listed);
}

TEST_F(MfGpu, RefusesWithoutADeviceAndFailsWithoutAVideoProcessor) {
  REQUIRE_DEVICE(d);
  kvtest::HardwareListing listing;
  listing.add();
  MfGpuBackend plain;  // Wine's own device has no video processor
  // The missing device is noticed before an encoder is listed; the missing video processor shows
  // later, when a transform is already active and has to be shut down.
  EXPECT_FALSE(plain.open(config(nullptr, kCapH264)));
  EXPECT_EQ(listing.calls, 0);
  EXPECT_FALSE(plain.open(config(d.device.get(), kCapH264)));
  EXPECT_EQ(listing.candidates[0]->script->shutdowns, 1);
}

// KELVARON_NO_HEVC is read once per process: checked in a child run.
TEST(MfGpuSwitch, NoHevcOpensH264) {
  // The parent starts this same test again with the variable set and judges it by its exit code.
  // The child finds the value 1 and goes on to the body below, so the runs do not nest further.
  if (get_env("KELVARON_NO_HEVC") != "1") {
    kvtest::EnvOverride env(L"KELVARON_NO_HEVC", L"1");
    const auto code = kvtest::run_process(L"\"" + kvtest::exe_dir() + L"\\media_mf_tests.exe\" --gtest_filter=MfGpuSwitch.*");
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    return;
  }
  ASSERT_TRUE(hevc_turned_off());
  kvtest::TestDevice d;
  REQUIRE_DEVICE(d);
  kvtest::FakeVideoLayer layer;
  kvtest::HardwareListing listing;
  listing.add();
  MfGpuBackend mf;
  mf.set_video_layer(&layer);
  ASSERT_TRUE(mf.open(config(d.device.get(), kCapH264 | kCapHevc)));
  EXPECT_EQ(mf.codec(), FrameCodec::H264);
  EXPECT_FALSE(mf.open(config(d.device.get(), kCapHevc)));
}

}  // namespace
}  // namespace kelvaron
