// The decodable-format bits of the Hello: from the probe's record, from
// in-process checks with the probe switched off, and while the probe has not
// answered yet. The decision and the record are process-wide: each test
// starts from a reset; KELVARON_NO_HEVC (read once) runs in a child run.
#include "core/base/Text.h"
#include "media/caps/GpuCaps.h"
#include "media/decode/DecodeCaps.h"
#include "media/select/OpenedEncoder.h"
#include "support/FreshCaps.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

constexpr char kNotFinished[] =
    "video caps: the GPU probe has not finished, announcing H.264 / VP9 only for this connection";

using Fresh = kvtest::FreshCaps;

TEST(DecodeCaps, FollowsTheProbesRecordAndForcing444) {
  if (hevc_turned_off()) GTEST_SKIP() << "KELVARON_NO_HEVC is set for this process";
  struct Case {
    GpuCaps record;
    bool forced;
    uint32_t expected;
  };
  const Case cases[] = {
      {{true, false, 0, 0, 0, false}, false, 15},
      {{true, false, 0, 0, 0, false}, true, 2097167},
      {{true, true, 0, 0, 0, false}, false, 2097167},
      {{false, false, 0, 0, 0, false}, true, 13},  // no 4:4:4 without HEVC
      {failed_gpu_caps(), false, 13},
  };
  for (const Case& c : cases) {
    Fresh fresh(true);
    kvtest::EnvOverride force(L"KELVARON_FORCE_HEVC444", c.forced ? std::optional<std::wstring>(L"1") : std::nullopt);
    CapsProbe::publish(c.record);
    EXPECT_EQ(decode_caps(true), c.expected) << c.record.hevc << c.record.hevc444 << c.forced;
    EXPECT_EQ(decode_caps(false), 13u);  // hardware decoding switched off
  }
}

TEST(DecodeCaps, KeepsItsDecisionForTheProcess) {
  if (hevc_turned_off()) GTEST_SKIP() << "KELVARON_NO_HEVC is set for this process";
  Fresh fresh(true);
  CapsProbe::publish(GpuCaps{true, false, 0, 0, 0, false});
  EXPECT_EQ(decode_caps(true), 15u);
  kvtest::EnvOverride force(L"KELVARON_FORCE_HEVC444", std::wstring(L"1"));
  EXPECT_EQ(decode_caps(true), 15u);
}

TEST(DecodeCaps, AProbeThatHasNotAnsweredGivesTheBaseSetWithoutDeciding) {
  if (hevc_turned_off()) GTEST_SKIP() << "KELVARON_NO_HEVC is set for this process";
  Fresh fresh(true);  // started, nothing published
  kvtest::LogCapture log;
  EXPECT_EQ(decode_caps(true), 13u);  // after waiting 5 s
  EXPECT_EQ(log.count(kNotFinished), 1u) << log.text();
  CapsProbe::publish(GpuCaps{true, false, 0, 0, 0, false});
  EXPECT_EQ(decode_caps(true), 15u);  // the next connection asks again
  EXPECT_EQ(log.count(kNotFinished), 1u);
}

TEST(DecodeCaps, WithTheProbeSwitchedOffChecksInThisProcess) {
  if (hevc_turned_off()) GTEST_SKIP() << "KELVARON_NO_HEVC is set for this process";
  Fresh fresh(false);
  kvtest::LogCapture log;
  // Wine has neither the Direct3D 11 HEVC decoder nor an HEVC decoder MFT.
  EXPECT_EQ(decode_caps(true), 13u);
  EXPECT_EQ(log.count(kNotFinished), 0u);
  EXPECT_EQ(log.count("HEVC 4:4:4 hardware decode self-test"), 0u);  // no 4:4:4 profile to test
}

// KELVARON_NO_HEVC is read once per process: checked in a child run, with a
// probe that was started and has not answered, so that waiting would show.
TEST(DecodeCapsNoHevc, AnnouncesTheBaseSetAtOnce) {
  if (!hevc_turned_off()) {
    kvtest::EnvOverride off(L"KELVARON_NO_HEVC", std::wstring(L"1"));
    const auto code = kvtest::run_process(L"\"" + kvtest::exe_dir() +
                                          L"\\media_decode_tests.exe\" --gtest_filter=DecodeCapsNoHevc.*");
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    return;
  }
  Fresh fresh(true);
  kvtest::LogCapture log;
  kvtest::EnvOverride force(L"KELVARON_FORCE_HEVC444", std::wstring(L"1"));
  EXPECT_EQ(decode_caps(true), 13u);
  EXPECT_EQ(log.count(kNotFinished), 0u) << log.text();  // it did not wait for the probe
  CapsProbe::publish(GpuCaps{true, true, 0, 0, 0, false});
  EXPECT_EQ(decode_caps(true), 13u);
}

}  // namespace
}  // namespace kelvaron
