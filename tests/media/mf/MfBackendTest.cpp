// "mf" and "mfhw": the software encoder through real COM class registration,
// hardware encoders through the hardware listing, both recording transforms
// with the real Media Foundation platform under them.
#include <codecapi.h>

#include "media/caps/GpuCaps.h"
#include "media/convert/ColourConvert.h"
#include "media/mf/MfBackend.h"
#include "media/mf/MfRuntime.h"
#include "support/FakeMfEncoder.h"
#include "support/LogCapture.h"
#include "support/MediaTestSupport.h"

namespace kelvaron {
namespace {

// Both sizes are even, as the half-resolution chroma of NV12 needs. One converted picture has 64 x
// 48 x 3 / 2 = 4608 bytes.
constexpr uint32_t kW = 64;
constexpr uint32_t kH = 48;

// CoUninitialize has to balance a successful CoInitializeEx, so the result is kept and a failed
// start is not undone.
struct Com {
  Com() { ok = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
  ~Com() {
    if (ok) CoUninitialize();
  }
  bool ok = false;
};

EncoderConfig config(uint32_t fps = 30, uint32_t bitrate = 1000000, uint32_t flags = kCapH264) {
  EncoderConfig c;
  c.width = kW;
  c.height = kH;
  c.bitrate = bitrate;
  c.fps = fps;
  c.flags = flags;
  return c;
}

// A picture whose every row differs from the same row of another seed.
std::vector<uint8_t> picture(uint8_t seed) {
  std::vector<uint8_t> p(kW * kH * 4);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      // The seed enters all three channels with different factors, so two seeds give different
      // luma in each row and a stale row can be recognised.
      uint8_t* px = &p[(y * kW + x) * 4];
      px[0] = static_cast<uint8_t>(seed + y * 3);
      px[1] = static_cast<uint8_t>(seed * 7 + x);
      px[2] = static_cast<uint8_t>(seed * 13 + y);
      px[3] = 255;
    }
  return p;
}

std::vector<uint8_t> nv12_of(const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> out(kW * kH * 3 / 2);
  // Converts rows 0 to kH, the full picture, as the reference for what the encoder should have
  // been given.
  bgra_to_nv12(kW, kH, kW * 4, bgra.data(), 0, kH, out.data());
  return out;
}

DirtyRegion rows(std::initializer_list<std::pair<LONG, LONG>> spans) {
  DirtyRegion region;
  // With whole left true the region would mean the entire picture. Each rectangle spans the full
  // width, and its bottom row is exclusive.
  region.whole = false;
  for (auto [top, bottom] : spans) region.rects.push_back(RECT{0, top, LONG(kW), bottom});
  return region;
}

uint32_t u32_at(const std::vector<uint8_t>& blob, size_t at) {
  // Reads a little-endian value. The top byte is widened to unsigned first, since shifting it as
  // an int could reach the sign bit.
  return blob[at] | (blob[at + 1] << 8) | (blob[at + 2] << 16) | (uint32_t(blob[at + 3]) << 24);
}

const GUID kForceKey = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};

// Unsupported settings are refused before any cost arises: the class is not instantiated and Media
// Foundation is not started. One case lacks the H.264 flag, the other asks for 4:4:4.
TEST(MfSoftware, RefusesWithoutH264Or444WithoutCreatingAnything) {
  Com com;
  kvtest::SoftwareEncoderClass software(std::make_shared<kvtest::EncoderScript>());
  ASSERT_TRUE(software.ok());
  MfBackend mf(false);
  EXPECT_FALSE(mf.open(config(30, 1000000, kCapVp9 | kCapHevc)));
  EncoderConfig four = config();
  four.is_444 = 1;
  EXPECT_FALSE(mf.open(four));
  EXPECT_EQ(software.created, 0);
  EXPECT_EQ(mf_startup_count(), 0);
}

TEST(MfSoftware, EncodesThroughTheRegisteredClassAndForcesTheFirstKeyFrameOnce) {
  Com com;
  kvtest::SoftwareEncoderClass software(std::make_shared<kvtest::EncoderScript>());
  ASSERT_TRUE(software.ok());
  kvtest::LogCapture log;
  {
    // The inner block destroys the backend, so the checks after it see the end message, the
    // released transform and the balanced startup count.
    MfBackend mf(false);
    // A frame rate of 0 is replaced by 30, as the log line and the sample times below show.
    ASSERT_TRUE(mf.open(config(0)));
    EXPECT_EQ(software.created, 1);
    EXPECT_EQ(log.count("H264 Media Foundation (software) 64x48 @ 1000 kbps 30 fps\n"), 1u) << log.text();
    EXPECT_EQ(software.script->profiles_told, (std::vector<uint32_t>{eAVEncH264VProfile_High}));
    EXPECT_EQ(mf_startup_count(), 1);

    const auto first = picture(1);
    std::vector<uint8_t> out;
    EXPECT_EQ(mf.encode(first.data(), kW * 4, &out, nullptr), kEncodeDone);
    EXPECT_EQ(out, software.script->output_bytes);
    EXPECT_FALSE(mf.key_frame_pending());
    EXPECT_EQ(mf.encode(picture(2).data(), kW * 4, &out, nullptr), kEncodeDone);
    // Two pictures have gone in but the key frame was forced once: the open request is used up by
    // the first successful picture, and the next one needs request_key_frame.
    EXPECT_EQ(software.script->count_codec_value(kForceKey), 1);
    mf.request_key_frame();
    EXPECT_EQ(mf.encode(picture(3).data(), kW * 4, &out, nullptr), kEncodeDone);
    EXPECT_EQ(software.script->count_codec_value(kForceKey), 2);

    const auto& samples = software.script->samples;
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].bytes, nv12_of(first));
    EXPECT_EQ(samples[0].time, 0);
    // Media Foundation counts time in units of 100 ns, so a picture at 30 fps lasts 10,000,000 /
    // 30 = 333333. The second sample begins where the first one ends.
    EXPECT_EQ(samples[0].duration, 333333);
    EXPECT_EQ(samples[1].time, 333333);
    EXPECT_TRUE(samples[0].dirty_blob.empty());

    // A row needs 64 x 4 = 256 bytes. A stride of 252 would make the conversion read beyond the
    // rows, so it is an error, as is a null picture.
    EXPECT_EQ(mf.encode(first.data(), kW * 4 - 4, &out, nullptr), kEncodeError);  // rows shorter than the picture
    EXPECT_EQ(mf.encode(nullptr, kW * 4, &out, nullptr), kEncodeError);
  }
  EXPECT_EQ(software.script->messages,
            (std::vector<std::string>{"begin", "start", "eos"}));
  EXPECT_EQ(software.script->alive, 0);
  EXPECT_EQ(mf_startup_count(), 0);
}

TEST(MfSoftware, TellsATransformThatRefusesTheRateALowerOneWithTheSameBitsPerPicture) {
  Com com;
  struct Case {
    uint32_t fps;
    uint32_t bitrate;
    std::set<uint32_t> refused;
    std::vector<uint32_t> rates_told;  // one per output type offered (two profiles each)
    uint32_t told_bitrate;             // of the accepted type
    const char* note;
  };
  // In the first case 144 fps is refused for both profiles, then 120 is accepted with the first.
  // The bitrate shrinks in proportion, 20,000,000 x 120 / 144 = 16,666,666, so the bits per
  // picture stay the same. The third case goes down to 60, giving 14,400,000 x 60 / 144 =
  // 6,000,000. The last is accepted at once and keeps its numbers.
  const Case cases[] = {
      {144, 20000000, {144}, {144, 144, 120}, 16666666, " (told the encoder 120 fps)"},
      // 600 Mbit/s x 120 does not fit 32 bits.
      {144, 600000000, {144}, {144, 144, 120}, 500000000, " (told the encoder 120 fps)"},
      {144, 14400000, {144, 120}, {144, 144, 120, 120, 60}, 6000000, " (told the encoder 60 fps)"},
      {90, 9000000, {}, {90}, 9000000, ""},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<kvtest::EncoderScript>();
    script->refused_rates = c.refused;
    kvtest::SoftwareEncoderClass software(script);
    ASSERT_TRUE(software.ok());
    kvtest::LogCapture log;
    MfBackend mf(false);
    ASSERT_TRUE(mf.open(config(c.fps, c.bitrate))) << c.fps << " " << c.bitrate;
    EXPECT_EQ(script->rates_told, c.rates_told) << c.bitrate;
    // The last bitrate told belongs to the accepted type, because the search stops there.
    EXPECT_EQ(script->bitrates_told.back(), c.told_bitrate) << c.bitrate;
    // The log keeps the rate the caller asked for and adds the told one as a note, so the two can
    // be told apart.
    EXPECT_EQ(log.count(" " + std::to_string(c.fps) + " fps" + c.note + "\n"), 1u) << log.text();
    mf.close();
  }
}

// Changes the bitrate of an open encoder. The rate told at opening still counts, so a later
// bitrate has to be scaled by the same ratio.
TEST(MfSoftware, ReconfiguresTheToldBitrateAndRefusesANewFrameRate) {
  Com com;
  auto script = std::make_shared<kvtest::EncoderScript>();
  script->refused_rates = {144};
  kvtest::SoftwareEncoderClass software(script);
  ASSERT_TRUE(software.ok());
  kvtest::LogCapture log;
  MfBackend mf(false);
  EXPECT_FALSE(mf.reconfigure(5000000, 0));  // nothing open
  ASSERT_TRUE(mf.open(config(60)));
  EXPECT_TRUE(mf.reconfigure(5000000, 0));
  EXPECT_EQ(script->codec_value(kCodecMeanBitRate), 5000000);
  // The peak is three times the mean, 3 x 5,000,000.
  EXPECT_EQ(script->codec_value(kCodecMaxBitRate), 15000000);
  EXPECT_EQ(log.count("MF reconfigure 5000 kbps"), 1u);
  // The encoder was opened at 60 fps, and the rate cannot change while it is open. Passing 60
  // again, or 0, leaves it alone and succeeds.
  EXPECT_FALSE(mf.reconfigure(5000000, 30));
  EXPECT_TRUE(mf.reconfigure(0, 60));  // keeps the bitrate
  EXPECT_EQ(script->codec_value(kCodecMeanBitRate), 5000000);

  ASSERT_TRUE(mf.open(config(144, 20000000)));  // told 120
  // The transform was told 120 fps in place of 144, so 600,000,000 becomes 500,000,000. Three
  // times that, 1,500,000,000, still fits 32 bits.
  EXPECT_TRUE(mf.reconfigure(600000000, 0));
  EXPECT_EQ(script->codec_value(kCodecMeanBitRate), 500000000);
  EXPECT_EQ(script->codec_value(kCodecMaxBitRate), 1500000000);
}

// Encodes one picture whole and a second with dirty rows, then checks row by row which of the two
// each luma row came from. Rows outside the region must be left from the first conversion, so the
// NV12 buffer has to survive between calls.
TEST(MfSoftware, ReconvertsOnlyTheChangedRowsAndPassesTheirRectangles) {
  Com com;
  struct Case {
    DirtyRegion dirty;
    std::vector<std::pair<uint32_t, uint32_t>> fresh;  // luma rows from the new picture
  };
  // The first case lists its spans out of order; sorted, 10-20 and 20-40 meet and form the band
  // 10-40. In the last, -5 becomes 0 and 60 becomes 48.
  const Case cases[] = {
      {rows({{20, 40}, {10, 20}}), {{10, 40}}},         // touching: one band
      {rows({{10, 20}, {30, 40}}), {{10, 20}, {30, 40}}},  // a gap stays old
      {rows({{-5, 4}, {44, 60}}), {{0, 4}, {44, 48}}},     // clamped to the picture
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<kvtest::EncoderScript>();
    // The transform accepts dirty rectangles, which the backend reports in its log line and which
    // makes it attach them to the samples.
    script->dirty_rects_answer = S_OK;
    kvtest::SoftwareEncoderClass software(script);
    ASSERT_TRUE(software.ok());
    kvtest::LogCapture log;
    MfBackend mf(false);
    ASSERT_TRUE(mf.open(config()));
    EXPECT_EQ(log.count("30 fps dirty-rects\n"), 1u) << log.text();
    const auto old_picture = picture(1);
    const auto new_picture = picture(2);
    std::vector<uint8_t> out;
    ASSERT_EQ(mf.encode(old_picture.data(), kW * 4, &out, nullptr), kEncodeDone);
    ASSERT_EQ(mf.encode(new_picture.data(), kW * 4, &out, &c.dirty), kEncodeDone);
    ASSERT_EQ(script->samples.size(), 2u);
    const auto& luma = script->samples[1].bytes;
    const auto before = nv12_of(old_picture);
    const auto after = nv12_of(new_picture);
    for (uint32_t y = 0; y < kH; ++y) {
      bool fresh = false;
      for (auto [top, bottom] : c.fresh) fresh |= y >= top && y < bottom;
      // Unchanged rows are expected to be old although the new picture differs there too.
      // Converting too much would fail the test just as converting too little would.
      const auto& expected = fresh ? after : before;
      EXPECT_TRUE(std::equal(luma.begin() + y * kW, luma.begin() + (y + 1) * kW, expected.begin() + y * kW))
          << "row " << y;
    }
    // The first picture was whole (no rectangles); the second carries the clamped ones.
    EXPECT_TRUE(script->samples[0].dirty_blob.empty());
    const auto& blob = script->samples[1].dirty_blob;
    // The blob has an 8-byte header and 16 bytes per rectangle, so two rectangles make 40 bytes.
    ASSERT_EQ(blob.size(), 8 + 16 * c.dirty.rects.size());
    EXPECT_EQ(u32_at(blob, 0), 0u);  // frame number
    EXPECT_EQ(u32_at(blob, 4), c.dirty.rects.size());
    // The top edge follows the left edge in the first rectangle. Rectangles keep the caller's
    // order and are not merged: the first case has 20 here, although its rows were converted as
    // one band from 10.
    EXPECT_EQ(u32_at(blob, 8 + 4), uint32_t(std::max<LONG>(c.dirty.rects[0].top, 0)));
  }
}

TEST(MfSoftware, KeepsThePictureWhenTheTransformWantsMoreAndTheKeyRequestWhenInputFails) {
  Com com;
  auto script = std::make_shared<kvtest::EncoderScript>();
  // The transform takes two pictures before it gives output. The first call is therefore busy with
  // an empty result, yet its picture is not lost.
  script->inputs_before_output = 2;
  kvtest::SoftwareEncoderClass software(script);
  ASSERT_TRUE(software.ok());
  MfBackend mf(false);
  ASSERT_TRUE(mf.open(config()));
  std::vector<uint8_t> out;
  EXPECT_EQ(mf.encode(picture(1).data(), kW * 4, &out, nullptr), kEncodeBusy);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(mf.encode(picture(2).data(), kW * 4, &out, nullptr), kEncodeDone);

  script->process_input_result = E_FAIL;
  mf.request_key_frame();
  EXPECT_EQ(mf.encode(picture(3).data(), kW * 4, &out, nullptr), kEncodeError);
  // The request is cleared when a picture goes in successfully, so after a failed input the next
  // picture still has to become a key frame.
  EXPECT_TRUE(mf.key_frame_pending());
}

TEST(MfSoftware, FailsWhereTheSystemHasNoEncoder) {
  Com com;
  MfBackend mf(false);
  EXPECT_FALSE(mf.open(config()));  // Wine registers no H.264 encoder class
  // A failed open has to leave the count at zero, or Media Foundation would stay started without
  // an owner.
  EXPECT_EQ(mf_startup_count(), 0);
}

// The hardware path; each test starts with an untested encoder.
class MfHardware : public ::testing::Test {
 protected:
  // The self-test verdict is shared by the whole process: 0 is untested, 1 passed and -1 failed.
  // Without this reset a test would inherit the verdict of the one before.
  void SetUp() override { mf_hw_self_test_state().store(0); }
  void TearDown() override {
    mf_hw_self_test_state().store(0);
    CapsProbe::reset_for_tests(false);
    // The locals of the test body are gone when this runs, so every backend has been closed and
    // must have balanced its startup.
    EXPECT_EQ(mf_startup_count(), 0);
  }
  // As a member of the fixture, COM is running before the test body starts and still running
  // during TearDown.
  Com com;
};

// Lists a broken encoder before a working one. The backend has to pass over the failure, try the
// working one with a picture of its own and remember the verdict.
TEST_F(MfHardware, TakesTheFirstListedEncoderThatActivatesAndSelfTestsItOnce) {
  kvtest::HardwareListing listing;
  auto broken = listing.add();
  broken->activate_result = E_FAIL;
  auto good = listing.add();
  // Makes the encoder use stream numbers of its own, so the sample must arrive on 0x10 and not on
  // stream 0.
  good->stream_ids = true;
  kvtest::LogCapture log;
  {
    MfBackend mf(true);
    ASSERT_TRUE(mf.open(config(60, 8000000)));
    EXPECT_EQ(listing.flags, (std::vector<UINT32>{0x44}));
    EXPECT_EQ(listing.subtypes.at(0), MFVideoFormat_H264);
    EXPECT_EQ(good->activations, 1);
    EXPECT_EQ(mf_hw_self_test_state().load(), 1);
    ASSERT_EQ(good->samples.size(), 1u);  // the self-test's picture: black luma
    EXPECT_EQ(good->samples[0].bytes.at(0), 16);
    EXPECT_EQ(good->samples[0].bytes.back(), 0);
    EXPECT_EQ(good->samples[0].stream, 0x10u);
    EXPECT_EQ(log.count("H264 hardware MFT (AMD/Intel) 64x48 @ 8000 kbps 60 fps\n"), 1u) << log.text();
    // Clears the messages of the start and the self-test, so the check after the block sees just
    // what closing sends.
    listing.candidates[1]->script->messages.clear();

    std::vector<uint8_t> out;
    EXPECT_EQ(mf.encode(picture(1).data(), kW * 4, &out, nullptr), kEncodeDone);
    EXPECT_EQ(out, good->output_bytes);
    EXPECT_EQ(good->samples.size(), 2u);
    EXPECT_EQ(good->count_codec_value(kForceKey), 2);  // the self-test's and the first picture's
  }
  EXPECT_EQ(good->shutdowns, 1);
  EXPECT_EQ(good->messages, (std::vector<std::string>{"eos"}));

  // Passed once: a second backend does not test again.
  MfBackend again(true);
  ASSERT_TRUE(again.open(config()));
  // The count stays at 2, since a self-test would have added a third sample.
  EXPECT_EQ(good->samples.size(), 2u);
}

TEST_F(MfHardware, APictureTheEncoderDoesNotAskForInTimeIsDropped) {
  kvtest::HardwareListing listing;
  auto script = listing.add();
  script->need_input_events = false;
  // A stored pass skips the self-test, which would otherwise fail here because this encoder does
  // not ask for input.
  mf_hw_self_test_state().store(1);
  MfBackend mf(true);
  ASSERT_TRUE(mf.open(config()));
  std::vector<uint8_t> out;
  EXPECT_EQ(mf.encode(picture(1).data(), kW * 4, &out, nullptr), kEncodeBusy);
  EXPECT_TRUE(script->samples.empty());
  EXPECT_TRUE(mf.key_frame_pending());  // never given: the request waits for the next picture
  // Grants one request for input. The sample must then hold the second picture, which shows that
  // the first was dropped and not queued.
  script->extra_need_inputs = 1;
  EXPECT_EQ(mf.encode(picture(2).data(), kW * 4, &out, nullptr), kEncodeDone);
  ASSERT_EQ(script->samples.size(), 1u);
  EXPECT_EQ(script->samples[0].bytes, nv12_of(picture(2)));
  // The key frame is forced when a picture is really given, so the dropped one did not use up the
  // request.
  EXPECT_EQ(script->count_codec_value(kForceKey), 1);
}

TEST_F(MfHardware, AnEncoderThatAsksForTheNextPictureBeforeAnsweringKeepsGoing) {
  kvtest::HardwareListing listing;
  auto pipelined = listing.add();
  pipelined->inputs_before_output = 2;  // asks for the second picture before the first comes out
  mf_hw_self_test_state().store(1);
  MfBackend mf(true);
  ASSERT_TRUE(mf.open(config()));
  std::vector<uint8_t> out;
  EXPECT_EQ(mf.encode(picture(1).data(), kW * 4, &out, nullptr), kEncodeBusy);
  // After the first busy answer each call gives one picture and gets output, so the backend has to
  // handle an input request that arrives ahead of the output.
  for (int i = 2; i <= 4; ++i) {
    EXPECT_EQ(mf.encode(picture(uint8_t(i)).data(), kW * 4, &out, nullptr), kEncodeDone) << i;
    EXPECT_EQ(pipelined->samples.size(), size_t(i));
  }
}

TEST_F(MfHardware, AFailedSelfTestDisablesHardwareH264ForTheProcess) {
  kvtest::HardwareListing listing;
  auto mute = listing.add();
  // The self-test gets no output within the one picture it sends, so opening fails and the verdict
  // becomes -1.
  mute->inputs_before_output = 1000;  // takes pictures, never answers
  kvtest::LogCapture log;
  MfBackend mf(true);
  EXPECT_FALSE(mf.open(config()));
  EXPECT_EQ(log.count("hardware H264 MFT self-test failed; disabled for this process"), 1u);
  EXPECT_EQ(mf_hw_self_test_state().load(), -1);
  // The rejected encoder is still shut down, so a failed test does not leave hardware in use.
  EXPECT_EQ(mute->shutdowns, 1);
  const int listed = listing.calls;
  MfBackend next(true);
  EXPECT_FALSE(next.open(config()));
  EXPECT_EQ(listing.calls, listed);  // refused without touching the hardware
}

// A published probe result takes the place of the self-test: -1 refuses before the hardware is
// listed, 1 opens without a test picture.
TEST_F(MfHardware, TheProbeVerdictDecidesWithoutATest) {
  kvtest::HardwareListing listing;
  auto script = listing.add();
  CapsProbe::reset_for_tests(true);
  GpuCaps caps;
  caps.mfhw_h264 = -1;
  CapsProbe::publish(caps);
  MfBackend refused(true);
  EXPECT_FALSE(refused.open(config()));
  EXPECT_EQ(listing.calls, 0);

  // Both the stored verdict and the probe start over, so the second half depends on the newly
  // published result alone.
  mf_hw_self_test_state().store(0);
  CapsProbe::reset_for_tests(true);
  caps.mfhw_h264 = 1;
  CapsProbe::publish(caps);
  MfBackend trusted(true);
  ASSERT_TRUE(trusted.open(config()));
  EXPECT_TRUE(script->samples.empty());  // no self-test picture
}

TEST_F(MfHardware, FailsWhereTheSystemListsNoHardwareEncoder) {
  MfBackend mf(true);
  EXPECT_FALSE(mf.open(config()));  // Wine lists none
  // From here on the fake listing answers, with no entries. Its call count shows that the backend
  // asked again after the earlier failure, so having no encoder is not remembered as a failed
  // self-test.
  kvtest::HardwareListing empty;
  EXPECT_FALSE(mf.open(config()));
  EXPECT_EQ(empty.calls, 1);
}

}  // namespace
}  // namespace kelvaron
