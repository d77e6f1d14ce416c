// The Media Foundation helpers: the start-up count against the real platform
// (counted through the late-bound table), samples, and the encoder set-up on
// a recording transform.
#include <codecapi.h>

#include "media/mf/MfRuntime.h"
#include "support/FakeTransform.h"

namespace kelvaron {
namespace {

// The table holds plain function pointers, which cannot carry state, so the counters and the saved
// originals are globals.
std::atomic<int> startups{0};
std::atomic<int> shutdowns{0};
HRESULT(WINAPI* real_startup)(ULONG, DWORD) = nullptr;
HRESULT(WINAPI* real_shutdown)() = nullptr;
// Counts the call before forwarding it, so a start-up that the platform refuses is counted as
// well.
HRESULT WINAPI counting_startup(ULONG version, DWORD flags) {
  ++startups;
  return real_startup(version, flags);
}
HRESULT WINAPI counting_shutdown() {
  ++shutdowns;
  return real_shutdown();
}

// Watches MFStartup and MFShutdown for the lifetime of the object.
struct CountingTable {
  // The originals are read before the wrappers go in; the other way round counting_startup would
  // call itself without end. For the same reason two of these objects must not live at once.
  CountingTable() {
    MfFunctions& f = mf_functions();
    real_startup = f.startup;
    real_shutdown = f.shutdown;
    f.startup = counting_startup;
    f.shutdown = counting_shutdown;
    startups = 0;
    shutdowns = 0;
  }
  // Puts back the saved pointers whatever the test has stored in the table since, such as
  // failing_startup.
  ~CountingTable() {
    mf_functions().startup = real_startup;
    mf_functions().shutdown = real_shutdown;
  }
};

// Holds one start-up reference for a test. Declared before a Fake, it is destroyed after it, so
// the platform is still up while the transform goes.
struct Started {
  Started() { ok = mf_acquire(); }
  ~Started() {
    if (ok) mf_release();
  }
  bool ok = false;
};

// A transform that the test owns, released at the end.
struct Fake {
  kvtest::FakeTransform* t = new kvtest::FakeTransform;
  // Release returns the number of references left: after the test's own there must be none.
  ~Fake() { EXPECT_EQ(t->Release(), 0u) << "a helper kept a reference"; }
  kvtest::FakeTransform* operator->() { return t; }
  IMFTransform* mft() { return t; }
};

TEST(MfRuntime, StartsOnTheFirstAcquireAndShutsDownAtTheLastRelease) {
  ASSERT_TRUE(mf_library_loaded());
  CountingTable counting;
  ASSERT_EQ(mf_startup_count(), 0);
  mf_release();  // unmatched: stays at 0
  EXPECT_EQ(mf_startup_count(), 0);
  EXPECT_EQ(shutdowns.load(), 0);

  ASSERT_TRUE(mf_acquire());
  // The second acquire raises the count to 2 without another MFStartup.
  ASSERT_TRUE(mf_acquire());
  EXPECT_EQ(startups.load(), 1);
  EXPECT_EQ(mf_startup_count(), 2);
  mf_release();
  EXPECT_EQ(shutdowns.load(), 0);
  EXPECT_EQ(mf_startup_count(), 1);
  // Still started: the platform makes samples.
  IMFSample* sample = make_memory_sample(nullptr, 0, 0, 0);
  ASSERT_NE(sample, nullptr);
  sample->Release();
  mf_release();
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_EQ(mf_startup_count(), 0);

  // Started again from zero.
  ASSERT_TRUE(mf_acquire());
  EXPECT_EQ(startups.load(), 2);
  mf_release();
  EXPECT_EQ(shutdowns.load(), 2);
}

HRESULT WINAPI failing_startup(ULONG, DWORD) { return E_FAIL; }

TEST(MfRuntime, AFailedStartupLeavesTheCountAtZero) {
  CountingTable counting;
  // Replaces the counting wrapper, so the failed try does not add to startups and the 1 below is
  // the retry alone.
  mf_functions().startup = failing_startup;
  EXPECT_FALSE(mf_acquire());
  EXPECT_EQ(mf_startup_count(), 0);
  mf_functions().startup = counting_startup;
  EXPECT_TRUE(mf_acquire());
  EXPECT_EQ(startups.load(), 1);
  mf_release();
}

TEST(MfRuntime, MakesSamplesAndReadsTheirBytes) {
  Started mf;
  ASSERT_TRUE(mf.ok);
  const uint8_t bytes[] = {9, 8, 7, 6, 5};
  IMFSample* sample = make_memory_sample(bytes, sizeof bytes, 1000, 333);
  ASSERT_NE(sample, nullptr);
  LONGLONG time = 0, duration = 0;
  sample->GetSampleTime(&time);
  sample->GetSampleDuration(&duration);
  EXPECT_EQ(time, 1000);
  EXPECT_EQ(duration, 333);
  // Starts with one byte to show that the sample's bytes are appended and what was there stays.
  std::vector<uint8_t> out{1};
  EXPECT_TRUE(append_sample_bytes(sample, &out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 9, 8, 7, 6, 5}));
  sample->Release();

  // A null pointer with length 0 gives a sample that has nothing to read; null with a length of 4
  // is refused.
  IMFSample* empty = make_memory_sample(nullptr, 0, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(append_sample_bytes(empty, &out));
  empty->Release();
  EXPECT_FALSE(append_sample_bytes(nullptr, &out));
  EXPECT_EQ(make_memory_sample(nullptr, 4, 0, 0), nullptr);
}

TEST(MfRuntime, ProcessOutputGivesABufferOnlyToTransformsThatNeedOne) {
  Started mf;
  ASSERT_TRUE(mf.ok);
  struct Case {
    bool provides;
    DWORD info_flags;
    DWORD info_size;
  };
  // The transform needs a buffer but reports size 0, so the default applies; or needs one of 64
  // bytes; or brings its own samples.
  for (const Case& c : {Case{false, 0, 0}, Case{false, 0, 64}, Case{true, MFT_OUTPUT_STREAM_PROVIDES_SAMPLES, 0}}) {
    Fake fake;
    fake->provides_samples = c.provides;
    MFT_OUTPUT_STREAM_INFO info{c.info_flags, c.info_size, 0};
    IMFSample* out = make_memory_sample(nullptr, 0, 0, 0);  // released by process_output
    ASSERT_EQ(process_output(fake.t, 0, &info, kMfDefaultOutputBytes, &out), S_OK);
    EXPECT_EQ(fake->last_output_had_sample, !c.provides);
    ASSERT_NE(out, nullptr);
    if (!c.provides) {
      EXPECT_EQ(out, fake->last_given_sample);
      IMFMediaBuffer* buffer = nullptr;
      // GetBufferByIndex adds a reference, so the buffer is released apart from the sample.
      ASSERT_EQ(out->GetBufferByIndex(0, &buffer), S_OK);
      DWORD max = 0;
      buffer->GetMaxLength(&max);
      EXPECT_EQ(max, c.info_size ? c.info_size : kMfDefaultOutputBytes);
      buffer->Release();
    }
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(append_sample_bytes(out, &bytes));
    EXPECT_EQ(bytes, fake->output_bytes);
    out->Release();
  }

  Fake idle;
  // On failure no sample comes back, so the caller has nothing to release.
  idle->process_output_result = MF_E_TRANSFORM_NEED_MORE_INPUT;
  MFT_OUTPUT_STREAM_INFO info{};
  IMFSample* out = nullptr;
  EXPECT_EQ(process_output(idle.t, 0, &info, kMfDefaultOutputBytes, &out), MF_E_TRANSFORM_NEED_MORE_INPUT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(process_output(nullptr, 0, &info, 16, &out), E_POINTER);
  EXPECT_EQ(process_output(idle.t, 0, &info, 16, nullptr), E_POINTER);
}

// Rebuilds the text under which the fake records a message with parameter 0. The longest, with 8
// hex digits, takes 20 characters and the end mark, which fits into 32.
std::string message_call(MFT_MESSAGE_TYPE message) {
  char text[32];
  snprintf(text, sizeof text, "message 0x%x 0", static_cast<unsigned>(message));
  return text;
}

// All ones stand for an attribute that is not set, which tells "absent" from 0. The stride and
// bitrate checks further down rely on the same rule in u32.
uint64_t u64(IMFMediaType* type, const GUID& key) {
  UINT64 v = 0;
  return SUCCEEDED(type->GetUINT64(key, &v)) ? v : ~0ull;
}
uint32_t u32(IMFMediaType* type, const GUID& key) {
  UINT32 v = 0;
  return SUCCEEDED(type->GetUINT32(key, &v)) ? v : ~0u;
}

TEST(MfRuntime, ConfiguresAnEncoderInTheOrderTransformsRequire) {
  Started mf;
  ASSERT_TRUE(mf.ok);
  Fake fake;
  IMFMediaType* attributes = nullptr;
  // A media type is also an attribute store, so a real one serves as the transform's attributes.
  ASSERT_EQ(mf_functions().create_media_type(&attributes), S_OK);
  fake->attributes = attributes;

  ASSERT_TRUE(configure_encoder_types(fake.t, MFVideoFormat_H264, 1920, 1080, 20000000, 60, 100));
  std::vector<std::string> order;
  // SetValue calls are left out here and counted apart; what matters is the order of the rest:
  // output type before input type, and the streaming messages after both.
  for (const std::string& call : fake->calls)
    if (call != "SetValue") order.push_back(call);
  EXPECT_EQ(order, (std::vector<std::string>{"SetOutputType", "SetInputType",
                                             message_call(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING),
                                             message_call(MFT_MESSAGE_NOTIFY_START_OF_STREAM)}));
  // Five properties before the types, mean and maximum again after them.
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "SetValue"), 7);
  EXPECT_EQ(fake->values[kCodecRateControlMode], 4u);
  EXPECT_EQ(fake->values[kCodecMeanBitRate], 20000000u);
  EXPECT_EQ(fake->values[kCodecMaxBitRate], 60000000u);
  EXPECT_EQ(fake->values[kCodecGopSize], 0u);
  EXPECT_EQ(fake->values[kCodecBPictureCount], 0u);
  UINT32 low_latency = 0;
  EXPECT_EQ(attributes->GetUINT32(MF_LOW_LATENCY, &low_latency), S_OK);
  EXPECT_EQ(low_latency, 1u);

  IMFMediaType* out = fake->output_type;
  IMFMediaType* in = fake->input_type;
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  GUID subtype{};
  out->GetGUID(MF_MT_SUBTYPE, &subtype);
  EXPECT_TRUE(subtype == MFVideoFormat_H264);
  in->GetGUID(MF_MT_SUBTYPE, &subtype);
  EXPECT_TRUE(subtype == MFVideoFormat_NV12);
  for (IMFMediaType* type : {out, in}) {
    GUID major{};
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    EXPECT_TRUE(major == MFMediaType_Video);
    // The width is in the upper 32 bits and the height in the lower; rate and aspect ratio pack
    // numerator and denominator the same way.
    EXPECT_EQ(u64(type, MF_MT_FRAME_SIZE), (1920ull << 32) | 1080);
    EXPECT_EQ(u64(type, MF_MT_FRAME_RATE), (60ull << 32) | 1);
    EXPECT_EQ(u64(type, MF_MT_PIXEL_ASPECT_RATIO), (1ull << 32) | 1);
    EXPECT_EQ(u32(type, MF_MT_INTERLACE_MODE), 2u);
    EXPECT_EQ(u32(type, MF_MT_YUV_MATRIX), 1u);
    EXPECT_EQ(u32(type, MF_MT_VIDEO_NOMINAL_RANGE), 1u);
    EXPECT_EQ(u32(type, MF_MT_VIDEO_PRIMARIES), 2u);
    EXPECT_EQ(u32(type, MF_MT_TRANSFER_FUNCTION), 5u);
  }
  EXPECT_EQ(u32(out, MF_MT_AVG_BITRATE), 20000000u);
  EXPECT_EQ(u32(out, MF_MT_MPEG2_PROFILE), 100u);
  // The bitrate belongs to the output type and the stride to the input type. NV12 has one byte per
  // luma sample, so the stride equals the width of 1920.
  EXPECT_EQ(u32(out, MF_MT_DEFAULT_STRIDE), ~0u);
  EXPECT_EQ(u32(in, MF_MT_DEFAULT_STRIDE), 1920u);
  EXPECT_EQ(u32(in, MF_MT_AVG_BITRATE), ~0u);
}

TEST(MfRuntime, CapsTheMaximumBitrateAndStopsAtARefusedType) {
  Started mf;
  ASSERT_TRUE(mf.ok);
  // Three times the mean, held at 2100000000: 800000000 would give 2400000000, while 700000000
  // meets the limit exactly.
  EXPECT_EQ(mf_max_bitrate(800000000), 2100000000u);
  EXPECT_EQ(mf_max_bitrate(700000000), 2100000000u);
  EXPECT_EQ(mf_max_bitrate(20000000), 60000000u);
  {
    Fake fake;
    ASSERT_TRUE(configure_encoder_types(fake.t, MFVideoFormat_HEVC, 3840, 2160, 800000000, 60, 1));
    EXPECT_EQ(fake->values[kCodecMaxBitRate], 2100000000u);
  }
  {
    Fake fake;
    // A refused output type ends the set-up at once, so no input type is tried.
    fake->set_output_type_result = MF_E_INVALIDMEDIATYPE;
    EXPECT_FALSE(configure_encoder_types(fake.t, MFVideoFormat_H264, 640, 480, 1000000, 30, 66));
    EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "SetInputType"), 0);
  }
  {
    Fake fake;
    fake->set_input_type_result = MF_E_INVALIDMEDIATYPE;
    EXPECT_FALSE(configure_encoder_types(fake.t, MFVideoFormat_H264, 640, 480, 1000000, 30, 66));
    // rfind from position 0 asks whether the call begins with the word: streaming must not be
    // announced to a transform without an input type.
    for (const std::string& call : fake->calls) EXPECT_EQ(call.rfind("message", 0), std::string::npos);
  }
  {
    // Without ICodecAPI the types are still set.
    Fake fake;
    fake->has_codec_api = false;
    EXPECT_TRUE(configure_encoder_types(fake.t, MFVideoFormat_H264, 640, 480, 1000000, 30, 66));
    EXPECT_TRUE(fake->values.empty());
  }
}

TEST(MfRuntime, SetsCodecPropertiesOnlyWhereSupported) {
  // S_FALSE is a success code in COM, so a SUCCEEDED test would take it for a yes; S_OK alone
  // counts as supported.
  for (HRESULT answer : {S_OK, S_FALSE, E_NOTIMPL}) {
    Fake fake;
    fake->is_supported_answer = answer;
    EXPECT_EQ(enable_dirty_rects(fake.t), answer == S_OK);
    if (answer == S_OK) {
      EXPECT_EQ(fake->values[kCodecDirtyRects], 1u);
    } else {
      EXPECT_TRUE(fake->values.empty());
    }
  }
  Fake plain;
  plain->has_codec_api = false;
  EXPECT_FALSE(enable_dirty_rects(plain.t));
  EXPECT_FALSE(set_codec_u32(plain.mft(), kCodecGopSize, 3));

  Fake fake;
  EXPECT_TRUE(set_codec_u32(fake.mft(), kCodecGopSize, 3));
  EXPECT_EQ(fake->values[kCodecGopSize], 3u);
  // set_codec_value empties the caller's VARIANT, so it must be filled again before another call.
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = 12;
  EXPECT_TRUE(set_codec_value(fake.mft(), kCodecBPictureCount, &v));
  EXPECT_EQ(v.vt, VT_EMPTY);  // cleared after use
  EXPECT_EQ(fake->values[kCodecBPictureCount], 12u);
}

}  // namespace
}  // namespace kelvaron
