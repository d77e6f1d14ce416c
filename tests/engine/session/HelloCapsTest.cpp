// The formats a controller announces in its Hello: from the codec probe's
// record and the hardware-decoding setting, and H.264 / VP9 only while this
// process holds no probe record.
#include <gtest/gtest.h>

#include <optional>

#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "media/caps/GpuCaps.h"
#include "media/select/OpenedEncoder.h"
#include "support/FreshCaps.h"
#include "support/LogCapture.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

constexpr uint32_t kFormatBits = 0xF | 0x200000;

using kvtest::FreshCaps;

// The format bits of the Hello an engine sends to a host of this process.
uint32_t announced_formats(bool hardware_decoding) {
  kvtest::LocalHost host;
  SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.set_render_options(false, false, hardware_decoding, false);
  host.serve();
  engine.start(utf8_to_wide(host.address()), L"", false, false);
  uint32_t formats = 0xFFFFFFFF;
  if (host.wait_connected() && host.wait_type(static_cast<uint32_t>(PacketType::Hello))) {
    for (const Packet& p : host.received())
      if (p.type == static_cast<uint32_t>(PacketType::Hello)) formats = p.sub & kFormatBits;
  }
  engine.stop();
  log.wait_finished();
  return formats;
}

struct Case {
  const char* name;
  std::optional<GpuCaps> record;
  bool hardware_decoding;
  uint32_t formats;
};

TEST(SessionHelloCaps, AnnouncesWhatTheProbeRecordAndTheSettingAllow) {
  if (hevc_turned_off()) GTEST_SKIP() << "KELVARON_NO_HEVC is set for this process";
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  const Case cases[] = {
      {"HEVC and 4:4:4", GpuCaps{true, true, 1, 1, 1, false}, true, 0x20000F},
      {"HEVC only", GpuCaps{true, false, 1, 1, 1, false}, true, 0xF},
      {"no HEVC", GpuCaps{false, false, 1, -1, 1, false}, true, 0xD},
      {"a failed probe", failed_gpu_caps(), true, 0xD},
      {"hardware decoding off", GpuCaps{true, true, 1, 1, 1, false}, false, 0xD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshCaps fresh(true);
    CapsProbe::publish(*c.record);
    EXPECT_EQ(announced_formats(c.hardware_decoding), c.formats);
  }
}

TEST(SessionHelloCaps, WithoutAProbeRecordH264AndVp9AreAnnouncedAndThatIsLoggedOnce) {
  if (hevc_turned_off()) GTEST_SKIP() << "KELVARON_NO_HEVC is set for this process";
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  kvtest::LogCapture lines;
  FreshCaps fresh(false);
  EXPECT_EQ(announced_formats(true), 0xDu);
  EXPECT_EQ(announced_formats(true), 0xDu);
  EXPECT_EQ(lines.count("video caps: no codec probe record in this process, announcing H.264 / VP9 only"), 1u);
  // Nothing was decided in this process: a record that comes later counts.
  CapsProbe::reset_for_tests(true);
  CapsProbe::publish(GpuCaps{true, false, 1, 1, 1, false});
  EXPECT_EQ(announced_formats(true), 0xFu);
}

}  // namespace
