// The NVENC backend against the stand-in runtime library of
// tests/fixtures/nvenc, loaded for real from the prefix's System32 (the test
// command gives these tests a prefix of their own, first without the library:
// NvencMissing, then with it). Switches read once per process
// (KELVARON_NVENC_ASYNC, KELVARON_NO_HEVC) are set in child runs.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/base/Text.h"
#include "media/select/OpenedEncoder.h"
#include "media/nvenc/NvencBackend.h"
#include "../../fixtures/nvenc/NvencStubControl.h"
#include "support/D3DTestSupport.h"
#include "support/FakeVideoLayer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kelvaron::nvenc {
namespace {

// Skips instead of failing where no device can be made. It returns from the enclosing function, so
// it belongs in the test body.
#define REQUIRE_DEVICE(d) \
  if (!(d)) GTEST_SKIP() << "no Direct3D 11 device (0x" << std::hex << (d).result << "): run under Xvfb"

// The documented version formula, written out independently of the declarations.
constexpr uint32_t kApi = 12u | (1u << 24);
// Packs the structure number from bit 16, a fixed 7 from bit 28 and, for some structures, the top
// bit onto the API version. version(2) is 0x7102000C and version(4, true) is 0xF104000C.
constexpr uint32_t version(uint32_t v, bool high = false) {
  return kApi | (v << 16) | (7u << 28) | (high ? 0x80000000u : 0u);
}

// The search is limited to System32, so a copy beside the test program is not picked up. A missing
// library gives null.
HMODULE runtime() { return LoadLibraryExW(L"nvEncodeAPI64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

// The stand-in's control block, emptied for the test.
struct Stub {
  // c stays null when the library or one of its three entry points is missing, and REQUIRE_STUB
  // turns that into a failure. The control block belongs to the loaded library and outlives a
  // test, so it is reset before use; otherwise calls and injected errors of an earlier test would
  // carry over.
  Stub() {
    module = runtime();
    if (!module) return;
    auto control_fn = reinterpret_cast<NvencStubControlFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "nvenc_stub_control")));
    reset = reinterpret_cast<NvencStubResetFn>(reinterpret_cast<void*>(GetProcAddress(module, "nvenc_stub_reset")));
    release_events = reinterpret_cast<NvencStubReleaseFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "nvenc_stub_release_events")));
    if (!control_fn || !reset || !release_events) return;
    reset();
    c = control_fn();
  }
  explicit operator bool() const { return c != nullptr; }

  std::vector<std::string> calls() const {
    std::vector<std::string> names;
    for (int i = 0; i < c->calls; ++i) names.emplace_back(c->call[i].name);
    return names;
  }
  // Matches the whole name, so "InitializeEncoder async" is not counted as "InitializeEncoder".
  int count(const std::string& name) const {
    const auto all = calls();
    return static_cast<int>(std::count(all.begin(), all.end(), name));
  }
  // Takes the first call of that name and ignores later ones. 0 means that it was not called,
  // since version() cannot give 0.
  uint32_t version_of(const std::string& name) const {
    for (int i = 0; i < c->calls; ++i)
      if (name == c->call[i].name) return c->call[i].version;
    return 0;
  }
  // Every object of the session was freed before the session itself.
  void expect_freed_before_destroy() const {
    const auto all = calls();
    // Looks from the first DestroyEncoder onwards, so it fits a log with one session since the
    // last reset; the frees of a second session would be taken for late ones.
    const auto destroy = std::find(all.begin(), all.end(), "DestroyEncoder");
    ASSERT_NE(destroy, all.end());
    for (auto it = destroy + 1; it != all.end(); ++it) {
      EXPECT_NE(*it, "UnregisterResource");
      EXPECT_NE(*it, "DestroyBitstreamBuffer");
      EXPECT_NE(*it, "UnmapInputResource");
      EXPECT_NE(*it, "UnregisterAsyncEvent");
    }
    // The order alone would miss an object that was not freed at all; these counts catch it.
    EXPECT_EQ(c->sessions, 0);
    EXPECT_EQ(c->registered, 0);
    EXPECT_EQ(c->bitstreams, 0);
    EXPECT_EQ(c->events, 0);
    EXPECT_EQ(c->mapped, 0);
  }

  HMODULE module = nullptr;
  kvtest::NvencStubControl* c = nullptr;
  NvencStubResetFn reset = nullptr;
  NvencStubReleaseFn release_events = nullptr;
};

// Fails instead of skipping: a run without the library would otherwise look like a good one
// without having checked anything.
#define REQUIRE_STUB(s) ASSERT_TRUE(s) << "the stand-in nvEncodeAPI64.dll is not in System32 (run through the test command)"

// Leaves the device unset; tests that work with textures or check the device fill it in
// afterwards.
EncoderConfig config(uint32_t width, uint32_t height, uint32_t fps, uint32_t flags, uint32_t bitrate = 20000000) {
  EncoderConfig c;
  c.width = width;
  c.height = height;
  c.bitrate = bitrate;
  c.fps = fps;
  c.flags = flags;
  return c;
}

// The rows are packed, so the stride that goes with it is width * 4, which is 1280 bytes at a
// width of 320.
std::vector<uint8_t> bgra(uint32_t width, uint32_t height) { return std::vector<uint8_t>(width * height * 4, 0x40); }

// The stand-in's bitstream: "NVST", picture index, picture flags.
uint32_t picture_flags(const std::vector<uint8_t>& out) {
  // The flags are the last four of the 12 bytes. Output of another size gives 0xFFFFFFFF, so an
  // empty result is not mistaken for a picture without flags.
  uint32_t flags = 0;
  if (out.size() == 12 && std::memcmp(out.data(), "NVST", 4) == 0) std::memcpy(&flags, out.data() + 8, 4);
  return out.size() == 12 ? flags : 0xFFFFFFFFu;
}
uint32_t picture_index(const std::vector<uint8_t>& out) {
  uint32_t index = 0;
  if (out.size() == 12) std::memcpy(&index, out.data() + 4, 4);
  return index;
}

// The two go together: an IDR picture that carries its own parameter sets can be decoded without
// anything sent before it.
constexpr uint32_t kKeyFlags = kPicFlagForceIdr | kPicFlagOutputSpsPps;

// Runs the calling test again in a child with the switch set; true in the child.
bool in_child_with(const wchar_t* name, const wchar_t* value) {
  // The child recognises itself by the value and goes on with the test. The parent does not match,
  // so it starts the child, reports the outcome and returns false, on which the caller leaves at
  // once.
  if (get_env(wide_to_utf8(name).c_str()) == wide_to_utf8(value)) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Suite and test name form the filter, so the child runs this one test and not the whole
  // program.
  const std::wstring filter = utf8_to_wide(std::string(info->test_suite_name()) + "." + info->name());
  kvtest::EnvOverride env(name, std::wstring(value));
  const auto code = kvtest::run_process(L"\"" + kvtest::exe_dir() + L"\\media_nvenc_tests.exe\" --gtest_filter=" + filter,
                                        120000);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // a bool.
  EXPECT_TRUE(code.has_value());
  if (code) {
    EXPECT_EQ(*code, 0u) << "child run with " << wide_to_utf8(name) << "=" << wide_to_utf8(value);
  }
  return false;
}

// In asynchronous mode the frames arrive from the collector while the test waits, so both sides
// take the mutex. The sink holds a pointer to this object: declare it before the backend, so that
// it is destroyed after it.
struct Delivered {
  std::mutex mutex;
  std::vector<EncodedFrame> frames;
  EncodedOutput sink() {
    return [this](EncodedFrame&& f) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(std::move(f));
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  // count() takes and drops the lock on each round, so the sink can run during the sleep. The last
  // count is taken after the loop, so a frame that comes right at the deadline still passes.
  bool wait_for(size_t n, int64_t deadline_ms = 15000) {
    const int64_t end = now_ms() + deadline_ms;
    while (count() < n && now_ms() < end) Sleep(5);
    return count() >= n;
  }
};

// Polls, since the line is written by the collector in its own time. The search is repeated after
// the loop for a line that comes at the deadline.
bool wait_for_log(kvtest::LogCapture& log, const std::string& needle, int64_t deadline_ms = 15000) {
  const int64_t end = now_ms() + deadline_ms;
  while (log.count(needle) == 0 && now_ms() < end) Sleep(20);
  return log.count(needle) > 0;
}

// --- without the runtime library ---------------------------------------------

TEST(NvencMissing, OpenFailsSilentlyWithoutTheDriverLibrary) {
  ASSERT_EQ(runtime(), nullptr) << "this run must not have nvEncodeAPI64.dll in System32";
  // Read directly after the failed load, before another call can replace the thread's last error.
  EXPECT_EQ(GetLastError(), 126u);
  kvtest::LogCapture log;
  NvencBackend nvenc;
  // A machine without the driver is a normal case: open says no and writes nothing to the log,
  // whichever codecs are asked for.
  EXPECT_FALSE(nvenc.open(config(640, 480, 60, kCapH264 | kCapHevc)));
  EXPECT_FALSE(nvenc.open(config(640, 480, 60, kCapH264)));
  EXPECT_EQ(log.count("NVENC"), 0u) << log.text();
}

// --- with the stand-in --------------------------------------------------------

TEST(Nvenc, LoadsTheRuntimeLibraryFromSystem32) {
  Stub stub;
  REQUIRE_STUB(stub);
  wchar_t path[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(stub.module, path, MAX_PATH), 0u);
  // Windows paths ignore case, so the path is lowered before it is compared.
  std::wstring lower(path);
  CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
  EXPECT_NE(lower.find(L"\\windows\\system32\\nvencodeapi64.dll"), std::wstring::npos) << wide_to_utf8(path);
}

TEST(Nvenc, OpensHevcFirstWithLowLatencySettingsOverThePreset) {
  Stub stub;
  REQUIRE_STUB(stub);
  kvtest::LogCapture log;
  NvencBackend nvenc;
  ASSERT_TRUE(nvenc.open(config(1920, 1080, 60, kCapH264 | kCapHevc)));
  EXPECT_EQ(nvenc.codec(), FrameCodec::Hevc);
  EXPECT_FALSE(nvenc.is_async());
  // A new session owes a key frame, so the first picture becomes an IDR without a request.
  EXPECT_TRUE(nvenc.key_frame_pending());
  EXPECT_EQ(log.count("NVENC H265 1920x1080 @ 20000 kbps 60 fps sync\n"), 1u) << log.text();

  EXPECT_EQ(stub.version_of("CreateInstance"), version(2));
  EXPECT_EQ(stub.version_of("OpenEncodeSessionEx"), version(1));
  EXPECT_EQ(stub.c->open_api_version, kApi);
  // The extended preset query is preferred; the plain one is a substitute for drivers that lack
  // it, as the reconfigure test shows.
  EXPECT_EQ(stub.version_of("GetEncodePresetConfigEx"), version(4, true));
  EXPECT_EQ(stub.count("GetEncodePresetConfig"), 0);
  EXPECT_EQ(stub.version_of("InitializeEncoder"), version(6, true));
  // There are three slots, each with its own registered input and bitstream buffer. Events join
  // them in asynchronous mode alone.
  EXPECT_EQ(stub.count("RegisterResource"), 3);
  EXPECT_EQ(stub.version_of("RegisterResource"), version(4));
  EXPECT_EQ(stub.count("CreateBitstreamBuffer"), 3);
  EXPECT_EQ(stub.version_of("CreateBitstreamBuffer"), version(1));
  EXPECT_EQ(stub.count("RegisterAsyncEvent"), 0);
  EXPECT_EQ(stub.c->last_tuning, kTuningUltraLowLatency);
  EXPECT_EQ(stub.c->last_preset, kPresetP4);

  const NV_ENC_INITIALIZE_PARAMS& init = stub.c->last_init;
  EXPECT_EQ(init.encodeGUID, kCodecHevc);
  EXPECT_EQ(init.presetGUID, kPresetP4);
  EXPECT_EQ(init.encodeWidth, 1920u);
  EXPECT_EQ(init.darHeight, 1080u);
  EXPECT_EQ(init.frameRateNum, 60u);
  EXPECT_EQ(init.frameRateDen, 1u);
  EXPECT_EQ(init.enablePTD, 1u);
  EXPECT_EQ(init.enableEncodeAsync, 0u);
  EXPECT_EQ(init.tuningInfo, 3u);
  EXPECT_EQ(init.maxEncodeWidth, 0u);
  EXPECT_EQ(init.bufferFormat, 0u);

  const NV_ENC_CONFIG& cfg = stub.c->last_init_config;
  EXPECT_EQ(cfg.version, version(8, true));
  EXPECT_EQ(cfg.profileGUID, kProfileHevcMain);
  // All ones is NVENC's endless GOP, and idrPeriod below agrees with it: key frames come on
  // request and not at intervals.
  EXPECT_EQ(cfg.gopLength, 0xFFFFFFFFu);
  // A distance of 1 between P pictures leaves no room for B pictures, which would have to wait for
  // a later picture and add delay.
  EXPECT_EQ(cfg.frameIntervalP, 1);
  EXPECT_EQ(cfg.mvPrecision, 3u);  // the preset's own value stays
  const NV_ENC_RC_PARAMS& rc = cfg.rcParams;
  EXPECT_EQ(rc.rateControlMode, 1u);
  EXPECT_EQ(rc.averageBitRate, 20000000u);
  EXPECT_EQ(rc.maxBitRate, 20000000u);
  // One picture gets 20000000 / 60 = 333333 bits. The buffer holds two of these, 666666, and
  // starts with one.
  EXPECT_EQ(rc.vbvBufferSize, 666666u);
  EXPECT_EQ(rc.vbvInitialDelay, 333333u);
  EXPECT_EQ(rc.enableLookahead, 0u);  // the preset had it on
  EXPECT_EQ(rc.multiPass, 0u);
  EXPECT_EQ(rc.zeroReorderDelay, 1u);
  EXPECT_EQ(rc.enableAQ, 1u);
  EXPECT_EQ(rc.aqStrength, 8u);
  EXPECT_EQ(rc.lowDelayKeyFrameScale, 4u);
  const NV_ENC_CONFIG_HEVC& hevc = cfg.encodeCodecConfig.hevcConfig;
  EXPECT_EQ(hevc.repeatSPSPPS, 1u);
  EXPECT_EQ(hevc.idrPeriod, 0xFFFFFFFFu);
  EXPECT_EQ(hevc.chromaFormatIDC, 1u);
  EXPECT_EQ(hevc.enableIntraRefresh, 0u);
  EXPECT_EQ(hevc.hevcVUIParameters.videoSignalTypePresentFlag, 1u);
  EXPECT_EQ(hevc.hevcVUIParameters.videoFormat, 5u);
  EXPECT_EQ(hevc.hevcVUIParameters.videoFullRangeFlag, 1u);
  EXPECT_EQ(hevc.hevcVUIParameters.colourMatrix, 1u);
}

TEST(Nvenc, OpensH264AloneWhenHevcCannotBeDecodedAndRefreshesIntraOverUdp) {
  Stub stub;
  REQUIRE_STUB(stub);
  NvencBackend nvenc;
  ASSERT_TRUE(nvenc.open(config(1280, 720, 0, kCapH264 | kFlagUdp)));
  EXPECT_EQ(nvenc.codec(), FrameCodec::H264);
  EXPECT_EQ(stub.count("OpenEncodeSessionEx"), 1);  // no HEVC session tried
  EXPECT_EQ(stub.c->last_init.encodeGUID, kCodecH264);
  EXPECT_EQ(stub.c->last_init.frameRateNum, 60u);  // fps 0 means 60
  const NV_ENC_CONFIG& cfg = stub.c->last_init_config;
  EXPECT_EQ(cfg.profileGUID, kProfileH264High);
  const NV_ENC_CONFIG_H264& h264 = cfg.encodeCodecConfig.h264Config;
  EXPECT_EQ(h264.repeatSPSPPS, 1u);
  EXPECT_EQ(h264.maxNumRefFrames, 1u);
  EXPECT_EQ(h264.chromaFormatIDC, 1u);
  // Over UDP the picture is also repaired bit by bit with intra blocks, without the burst of a
  // full key frame: at 60 fps a wave begins once a second and is spread over 15 pictures.
  EXPECT_EQ(h264.enableIntraRefresh, 1u);
  EXPECT_EQ(h264.intraRefreshPeriod, 60u);
  EXPECT_EQ(h264.intraRefreshCnt, 15u);
  EXPECT_EQ(h264.h264VUIParameters.colourPrimaries, 1u);
}

TEST(Nvenc, Opens444OnlyAsHevcWhenTheControllerDecodesIt) {
  Stub stub;
  REQUIRE_STUB(stub);
  NvencBackend nvenc;
  EncoderConfig four = config(1280, 720, 30, kCapH264 | kCapHevc);
  four.is_444 = 1;
  // Plain HEVC support is not enough for 4:4:4, and H264 is not taken as a way out.
  EXPECT_FALSE(nvenc.open(four));
  EXPECT_EQ(stub.c->calls, 0);  // refused before the library is asked anything
  four.flags |= kCapHevc444;
  ASSERT_TRUE(nvenc.open(four));
  EXPECT_TRUE(nvenc.is_444());
  EXPECT_EQ(nvenc.codec(), FrameCodec::Hevc);
  const NV_ENC_CONFIG& cfg = stub.c->last_init_config;
  EXPECT_EQ(cfg.profileGUID, kProfileHevcFrext);
  // In HEVC a chroma format of 3 is 4:4:4, while the 1 in the tests above is 4:2:0.
  EXPECT_EQ(cfg.encodeCodecConfig.hevcConfig.chromaFormatIDC, 3u);
  EXPECT_EQ(cfg.rcParams.aqStrength, 10u);
  EXPECT_EQ(cfg.rcParams.minQP.qpIntra, 2u);
}

TEST(NvencConfig, PresetAndRateControlFollowRateSizeAndBits) {
  struct PresetCase {
    uint32_t w, h, fps;
    bool p1;
  };
  // The cases sit on the edges: 90 fps alone or 2560x1440 alone is enough for P1, while 89 fps
  // with two rows less is not.
  for (const PresetCase& c : {PresetCase{1920, 1080, 60, false}, PresetCase{1920, 1080, 90, true},
                              PresetCase{2560, 1440, 30, true}, PresetCase{2560, 1438, 89, false}})
    EXPECT_EQ(nvenc_preset(c.w, c.h, c.fps), c.p1 ? kPresetP1 : kPresetP4) << c.w << "x" << c.h << "@" << c.fps;

  struct RateCase {
    uint32_t bitrate, fps, w, h;
    bool is_444, no_cap;
    uint32_t vbv, delay, max_p, max_i, min_p;
  };
  // The QP limits rise as bits get scarce. 1866240 / (60 * 1920 * 1080) is 0.015 bits per pixel,
  // which lies half way: half of the 14 steps from 37 to 51 gives 44, and half of the 19 steps
  // from 32 gives 41.5, rounded up to 42. With 4:4:4 the limits start at 28 and 24 and reach 40
  // and 38.
  const RateCase cases[] = {
      {20000000, 60, 1920, 1080, false, false, 666666, 333333, 37, 32, 10},  // bits to spare
      {20000000, 60, 1920, 1080, false, true, 666666, 333333, 51, 51, 10},   // a bitrate cap: no upper limit
      {1866240, 60, 1920, 1080, false, false, 62208, 31104, 44, 42, 10},     // half starved: 37 + 7, 32 + 9.5
      {1866240, 60, 1920, 1080, true, false, 62208, 31104, 40, 38, 4},       // 28 + 11.5, 24 + 13.5
      {50, 60, 64, 64, false, false, 1, 0, 51, 51, 10},                       // under a bit per picture
  };
  for (const RateCase& c : cases) {
    NV_ENC_RC_PARAMS rc{};
    nvenc_rate_control(&rc, c.bitrate, c.fps, c.w, c.h, c.is_444, c.no_cap);
    // Both come from whole bits per picture: 1866240 / 60 = 31104 is the delay and twice that,
    // 62208, the buffer. 50 bits at 60 fps come to 0 per picture; the buffer is then held at 1
    // while the delay stays 0.
    EXPECT_EQ(rc.vbvBufferSize, c.vbv) << c.bitrate;
    EXPECT_EQ(rc.vbvInitialDelay, c.delay) << c.bitrate;
    EXPECT_EQ(rc.maxQP.qpInterP, c.max_p) << c.bitrate << " 444 " << c.is_444;
    EXPECT_EQ(rc.maxQP.qpInterB, c.max_p) << c.bitrate;
    EXPECT_EQ(rc.maxQP.qpIntra, c.max_i) << c.bitrate << " 444 " << c.is_444;
    EXPECT_EQ(rc.minQP.qpInterP, c.min_p) << c.bitrate;
  }
}

TEST(Nvenc, EncodesSynchronouslyWithAnIdrOnlyOnRequest) {
  Stub stub;
  REQUIRE_STUB(stub);
  kvtest::TestDevice d;
  REQUIRE_DEVICE(d);
  kvtest::FakeVideoLayer layer;
  NvencBackend nvenc;
  nvenc.set_video_layer(&layer);
  EncoderConfig c = config(320, 240, 30, kCapH264);
  c.device = d.device.get();
  ASSERT_TRUE(nvenc.open(c));
  EXPECT_EQ(stub.c->device, d.device.get());
  const auto picture = bgra(320, 240);
  std::vector<uint8_t> out;
  ASSERT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeDone);
  // Opening left a key frame pending; this submission uses it up, so the next picture carries no
  // flags.
  EXPECT_EQ(picture_flags(out), kKeyFlags);
  EXPECT_FALSE(nvenc.key_frame_pending());
  ASSERT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeDone);
  EXPECT_EQ(picture_flags(out), 0u);
  nvenc.request_key_frame();
  auto same = kvtest::make_texture(d.device.get(), 320, 240, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
                                   picture.data(), 4);
  ASSERT_EQ(nvenc.encode_texture(same.get(), 320, 240, &out, nullptr), kEncodeDone);
  EXPECT_EQ(picture_flags(out), kKeyFlags);
  EXPECT_TRUE(layer.record->blt_outputs.empty());  // copied whole
  auto larger = kvtest::make_texture(d.device.get(), 640, 480, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
                                     nullptr, 4);
  ASSERT_EQ(nvenc.encode_texture(larger.get(), 640, 480, &out, nullptr), kEncodeDone);
  EXPECT_EQ(layer.record->blt_outputs.size(), 1u);  // scaled by the slot's video processor
  // Four pictures counted from 0: those from memory and those from textures share one sequence.
  EXPECT_EQ(picture_index(out), 3u);

  EXPECT_EQ(stub.version_of("MapInputResource"), version(4));
  EXPECT_EQ(stub.version_of("EncodePicture"), version(6, true));
  EXPECT_EQ(stub.version_of("LockBitstream"), version(1, true));
  // Synchronous mode waits inside the lock itself, so the variant that returns at once must not
  // appear.
  EXPECT_EQ(stub.count("LockBitstream nowait"), 0);
  ASSERT_EQ(stub.c->pictures, 4);
  EXPECT_EQ(stub.c->picture[0].buffer_format, kBufferFormatArgb);
  EXPECT_FALSE(stub.c->picture[0].with_event);
  EXPECT_EQ(stub.c->picture[0].width, 320u);

  // A row of 320 pixels needs 1280 bytes and 1276 are offered.
  EXPECT_EQ(nvenc.encode(picture.data(), 320 * 4 - 4, &out, nullptr), kEncodeError);  // rows too short
  nvenc.close();
  stub.expect_freed_before_destroy();
  // After close the answer is an error; the freed session must not be touched.
  EXPECT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeError);
}

TEST(Nvenc, AFailedSubmissionGivesTheKeyFrameRequestBack) {
  Stub stub;
  REQUIRE_STUB(stub);
  kvtest::LogCapture log;
  NvencBackend nvenc;
  ASSERT_TRUE(nvenc.open(config(320, 240, 30, kCapH264)));
  const auto picture = bgra(320, 240);
  std::vector<uint8_t> out;
  stub.c->map_failures = 1;
  EXPECT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeError);
  EXPECT_EQ(log.count("NVENC Map 16"), 1u) << log.text();
  // If a failed picture used up the request, the first one delivered would not be an IDR and the
  // receiver could not start decoding.
  EXPECT_TRUE(nvenc.key_frame_pending());
  // These answer the next two EncodePicture calls. Need-more-input is reported as busy, so the
  // caller may try again; the other status is an error and is logged by its number.
  stub.c->encode_statuses[0] = kErrNeedMoreInput;
  stub.c->encode_statuses[1] = 20;
  EXPECT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeBusy);
  EXPECT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeError);
  EXPECT_EQ(log.count("NVENC EncodePicture 20"), 1u);
  EXPECT_TRUE(nvenc.key_frame_pending());
  EXPECT_EQ(stub.c->mapped, 0);  // each failed picture was unmapped
  ASSERT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeDone);
  // The request outlived three failures and reaches the first picture that goes through.
  EXPECT_EQ(picture_flags(out), kKeyFlags);
}

TEST(Nvenc, ReconfiguresInPlaceAndLogsTheNewQpLimit) {
  Stub stub;
  REQUIRE_STUB(stub);
  kvtest::LogCapture log;
  NvencBackend nvenc;
  EXPECT_FALSE(nvenc.reconfigure(1000000, 30));  // nothing open
  ASSERT_TRUE(nvenc.open(config(1920, 1080, 60, kCapH264)));
  // A 0 keeps the present value: here the bitrate, in later calls the frame rate.
  ASSERT_TRUE(nvenc.reconfigure(0, 30));
  EXPECT_EQ(stub.version_of("ReconfigureEncoder"), version(1, true));
  const NV_ENC_RECONFIGURE_PARAMS& r = stub.c->last_reconfigure;
  // Neither a reset nor a forced IDR: the running stream goes on, and a rate change does not cost
  // a large key frame.
  EXPECT_EQ(r.resetEncoder, 0u);
  EXPECT_EQ(r.forceIDR, 0u);
  EXPECT_EQ(r.reInitEncodeParams.frameRateNum, 30u);
  EXPECT_EQ(r.reInitEncodeParams.encodeWidth, 1920u);
  EXPECT_EQ(stub.c->last_reconfigure_config.rcParams.averageBitRate, 20000000u);  // kept
  // 20000000 / 30 = 666666 bits per picture, and twice that is 1333332. The division comes first;
  // doubling before it would give 1333333.
  EXPECT_EQ(stub.c->last_reconfigure_config.rcParams.vbvBufferSize, 1333332u);
  EXPECT_EQ(log.count("NVENC reconfigure 20000 kbps 30 fps (max QP 37)"), 1u) << log.text();
  stub.c->reconfigure_status = 8;
  EXPECT_FALSE(nvenc.reconfigure(1000000, 0));
  EXPECT_EQ(log.count("NVENC Reconfigure 8"), 1u);

  // The reset also clears the injected status 8, so the next session can be reconfigured.
  stub.reset();
  ASSERT_TRUE(nvenc.open(config(1920, 1080, 60, kCapH264 | kFlagBitrateCap)));
  ASSERT_TRUE(nvenc.reconfigure(4000000, 0));
  // With the bitrate cap the QP limit goes up to 51, the top of the H264 range, so quality may
  // fall as far as the cap demands. Without it the limit above was 37.
  EXPECT_EQ(log.count("NVENC reconfigure 4000 kbps 60 fps (max QP 51)"), 1u) << log.text();

  stub.reset();
  // A driver may lack these entry points. The preset query has a substitute, but there is none for
  // reconfiguring, so that call answers false while open still succeeds.
  stub.c->lack_reconfigure = true;
  stub.c->lack_preset_ex = true;
  ASSERT_TRUE(nvenc.open(config(1920, 1080, 60, kCapH264)));
  EXPECT_EQ(stub.count("GetEncodePresetConfig"), 1);
  EXPECT_FALSE(nvenc.reconfigure(4000000, 0));
}

TEST(Nvenc, ReportsARefusedInstanceAndSession) {
  Stub stub;
  REQUIRE_STUB(stub);
  kvtest::LogCapture log;
  // Refused at the first step, before a session exists; the driver's status goes into the log as a
  // number.
  stub.c->create_instance_status = 15;
  NvencBackend nvenc;
  EXPECT_FALSE(nvenc.open(config(640, 480, 30, kCapH264)));
  EXPECT_EQ(log.count("NVENC CreateInstance 15"), 1u) << log.text();
}

// --- asynchronous mode (KELVARON_NVENC_ASYNC=1, in child runs) -----------------

TEST(NvencAsync, ThreePicturesInFlightThenTheFourthWaitsAndTheCollectorDelivers) {
  // In the parent the child has already run and its result is reported, so there is nothing left
  // to do here.
  if (!in_child_with(L"KELVARON_NVENC_ASYNC", L"1")) return;
  Stub stub;
  REQUIRE_STUB(stub);
  // Holding back the completion events keeps the slots occupied for as long as the test needs;
  // with a quick encoder the fourth picture might find one free.
  stub.c->hold_events = true;
  kvtest::LogCapture log;
  Delivered delivered;
  NvencBackend nvenc;
  ASSERT_TRUE(nvenc.open(config(320, 240, 30, kCapH264)));
  nvenc.set_output(delivered.sink());
  EXPECT_TRUE(nvenc.is_async());
  EXPECT_EQ(log.count("NVENC H264 320x240 @ 20000 kbps 30 fps async"), 1u) << log.text();
  EXPECT_EQ(stub.count("RegisterAsyncEvent"), 3);
  EXPECT_EQ(stub.version_of("RegisterAsyncEvent"), version(1));
  EXPECT_EQ(stub.c->last_init.enableEncodeAsync, 1u);
  const auto picture = bgra(320, 240);
  std::vector<uint8_t> out;
  for (int i = 0; i < 3; ++i) {
    // Here kEncodeDone means that the picture was accepted. out stays empty, because the bytes
    // come later through the sink.
    EXPECT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeDone);
    EXPECT_TRUE(out.empty());
  }
  // The next slot in turn is still in flight. The picture is turned away as busy and not queued,
  // so it is up to the caller to offer another later.
  EXPECT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeBusy);
  EXPECT_EQ(stub.c->pictures, 3);  // the fourth was not submitted
  EXPECT_EQ(stub.release_events(), 3);
  ASSERT_TRUE(delivered.wait_for(3));
  {
    // The lock is held for this block alone; kept any longer, it would stop the sink from
    // delivering the fourth picture.
    std::lock_guard<std::mutex> lock(delivered.mutex);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(picture_index(delivered.frames[i].data), i);
      EXPECT_EQ(delivered.frames[i].codec, FrameCodec::H264);
      EXPECT_TRUE(delivered.frames[i].hardware);
      EXPECT_EQ(delivered.frames[i].width, 320u);
    }
    EXPECT_EQ(picture_flags(delivered.frames[0].data), kKeyFlags);
  }
  uint32_t frames = 0, latency = 0;
  // The picture that was turned away is not counted.
  nvenc.take_counters(&frames, &latency);
  EXPECT_EQ(frames, 3u);
  EXPECT_EQ(stub.count("LockBitstream nowait"), 3);
  // The rotation goes on where it stopped.
  stub.c->hold_events = false;
  EXPECT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeDone);
  ASSERT_TRUE(delivered.wait_for(4));
  nvenc.close();
  stub.expect_freed_before_destroy();
  EXPECT_EQ(stub.count("UnregisterAsyncEvent"), 3);
}

TEST(NvencAsync, ASlotThatNeverCompletesIsDroppedAndTheSessionFailsUntilClosed) {
  if (!in_child_with(L"KELVARON_NVENC_ASYNC", L"1")) return;
  Stub stub;
  REQUIRE_STUB(stub);
  // The driver accepts the picture but its event does not come, as with a hung encoder.
  stub.c->never_signal = true;
  kvtest::LogCapture log;
  kvtest::TestDevice d;
  Delivered delivered;
  NvencBackend nvenc;
  EncoderConfig c = config(320, 240, 30, kCapH264);
  c.device = d.device.get();
  ASSERT_TRUE(nvenc.open(c));
  nvenc.set_output(delivered.sink());
  const auto picture = bgra(320, 240);
  std::vector<uint8_t> out;
  ASSERT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeDone);
  // The collector gives a slot 2000 ms, while the helper waits up to 15 s, so a slow machine does
  // not fail here.
  ASSERT_TRUE(wait_for_log(log, "NVENC slot 0 never completed in 2000 ms, dropping it")) << log.text();
  // Asked twice to show that the failure is a state of the session and not an answer given once.
  EXPECT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeError);
  EXPECT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeError);
  // The rest of the test works without Direct3D, so a missing device leaves out just the texture
  // path.
  if (d) {
    auto texture = kvtest::make_texture(d.device.get(), 320, 240, DXGI_FORMAT_B8G8R8A8_UNORM,
                                        D3D11_BIND_SHADER_RESOURCE, nullptr, 4);
    EXPECT_EQ(nvenc.encode_texture(texture.get(), 320, 240, &out, nullptr), kEncodeError);
  }
  // The refused pictures did not reach the driver; this one is the picture that was lost.
  EXPECT_EQ(stub.c->pictures, 1);
  EXPECT_EQ(delivered.count(), 0u);
  EXPECT_TRUE(nvenc.key_frame_pending());  // the lost picture is repaired by an IDR
  EXPECT_EQ(stub.c->mapped, 0);
  // Closed and checked before the reopen, because the check looks from the first DestroyEncoder
  // onwards.
  nvenc.close();
  stub.expect_freed_before_destroy();

  stub.c->never_signal = false;
  ASSERT_TRUE(nvenc.open(c));  // a new session works again
  EXPECT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeDone);
}

TEST(NvencAsync, RetriesALockThatAnswersBusy) {
  if (!in_child_with(L"KELVARON_NVENC_ASYNC", L"1")) return;
  Stub stub;
  REQUIRE_STUB(stub);
  stub.c->lock_busy_answers = 5;
  Delivered delivered;
  NvencBackend nvenc;
  ASSERT_TRUE(nvenc.open(config(320, 240, 30, kCapH264)));
  nvenc.set_output(delivered.sink());
  const auto picture = bgra(320, 240);
  std::vector<uint8_t> out;
  ASSERT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeDone);
  ASSERT_TRUE(delivered.wait_for(1));
  // Five busy answers and then the success make six locks for one picture.
  EXPECT_EQ(stub.count("LockBitstream nowait"), 6);
  // A busy lock is a delay and not a lost picture, so no IDR is needed to repair the stream.
  EXPECT_FALSE(nvenc.key_frame_pending());
}

TEST(NvencAsync, CloseDrainsQueuedPicturesAndDiscardsTheirOutput) {
  if (!in_child_with(L"KELVARON_NVENC_ASYNC", L"1")) return;
  Stub stub;
  REQUIRE_STUB(stub);
  // With the events held back, both pictures are still in flight when close runs.
  stub.c->hold_events = true;
  Delivered delivered;
  NvencBackend nvenc;
  ASSERT_TRUE(nvenc.open(config(320, 240, 30, kCapH264)));
  nvenc.set_output(delivered.sink());
  const auto picture = bgra(320, 240);
  std::vector<uint8_t> out;
  ASSERT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeDone);
  ASSERT_EQ(nvenc.encode(picture.data(), 320 * 4, &out, nullptr), kEncodeDone);
  const int64_t start = now_ms();
  nvenc.close();
  // Two waits of 300 ms, less 50 for coarse timers, make at least 550 ms. A much shorter close
  // would mean that buffers were freed without giving the driver time to finish with them.
  EXPECT_GE(now_ms() - start, 2 * 300 - 50);  // each queued picture got its wait
  // The pictures were accepted, yet nothing may reach the sink through a closing session.
  EXPECT_EQ(delivered.count(), 0u);
  stub.expect_freed_before_destroy();
}

TEST(NvencAsync, FallsBackToSynchronousWhenTheDriverRefusesOrLacksIt) {
  if (!in_child_with(L"KELVARON_NVENC_ASYNC", L"1")) return;
  Stub stub;
  REQUIRE_STUB(stub);
  // Refuses the asynchronous initialisation alone, so the second try in synchronous mode can
  // succeed.
  stub.c->init_async_status = 8;
  kvtest::LogCapture log;
  NvencBackend nvenc;
  ASSERT_TRUE(nvenc.open(config(320, 240, 30, kCapH264)));
  EXPECT_FALSE(nvenc.is_async());
  EXPECT_EQ(log.count("NVENC Init 8"), 1u) << log.text();
  EXPECT_EQ(log.count("NVENC async init failed, retrying synchronous"), 1u);
  // One try of each kind, the asynchronous one first, and no events registered for a mode that
  // does not use them.
  EXPECT_EQ(stub.count("InitializeEncoder async"), 1);
  EXPECT_EQ(stub.count("InitializeEncoder"), 1);
  EXPECT_EQ(stub.count("RegisterAsyncEvent"), 0);
  std::vector<uint8_t> out;
  EXPECT_EQ(nvenc.encode(bgra(320, 240).data(), 320 * 4, &out, nullptr), kEncodeDone);
  // Back in synchronous mode the bytes are returned by the call itself.
  EXPECT_FALSE(out.empty());

  stub.reset();
  // Missing entry points are noticed before the encoder is initialised, so unlike the refusal
  // above no asynchronous try is made.
  stub.c->lack_async_events = true;
  ASSERT_TRUE(nvenc.open(config(320, 240, 30, kCapH264)));
  EXPECT_FALSE(nvenc.is_async());
  EXPECT_EQ(stub.count("InitializeEncoder async"), 0);
}

// --- KELVARON_NO_HEVC (child run) ---------------------------------------------

TEST(NvencNoHevc, OpensH264AndRefuses444WithoutTheLibrary) {
  if (!in_child_with(L"KELVARON_NO_HEVC", L"1")) return;
  Stub stub;
  REQUIRE_STUB(stub);
  NvencBackend nvenc;
  ASSERT_TRUE(nvenc.open(config(640, 480, 30, kCapH264 | kCapHevc)));
  EXPECT_EQ(nvenc.codec(), FrameCodec::H264);
  // One session shows that HEVC was left out from the start and not tried and given up.
  EXPECT_EQ(stub.count("OpenEncodeSessionEx"), 1);
  nvenc.close();
  // Clears the call log, so that the 0 below speaks for the 4:4:4 open alone.
  stub.reset();
  // The backend offers 4:4:4 through HEVC alone, so with HEVC turned off even kCapHevc444 does not
  // help.
  EncoderConfig four = config(640, 480, 30, kCapH264 | kCapHevc | kCapHevc444);
  four.is_444 = 1;
  EXPECT_FALSE(nvenc.open(four));
  EXPECT_EQ(stub.c->calls, 0);
}

}  // namespace
}  // namespace kelvaron::nvenc
