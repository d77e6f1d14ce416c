// The engine hands each batch of received messages back to its link, whose
// receive thread opens the next messages into those payload buffers: once
// warm, a steady stream of messages allocates none.
#include <gtest/gtest.h>

#include "core/base/Text.h"
#include "engine/session/SessionEngine.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

TEST(SessionPayloadBuffers, ASteadyStreamReusesTheBuffersOfEarlierBatches) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  kvtest::LocalHost host;
  SessionEngine engine;
  kvtest::EngineLog log(engine);
  size_t shapes = 0;
  Connection counted = engine.cursor_image.connect([&](const CursorImage&) { ++shapes; });
  host.serve();
  engine.start(utf8_to_wide(host.address()), L"", false, false);
  ASSERT_TRUE(host.wait_connected());
  ASSERT_TRUE(log.wait_connected());
  host.admit();

  // Cursor shapes of 64 x 64 pixels: 16 KiB payloads, one at a time, each
  // sent once the engine has handled the one before.
  const std::vector<uint8_t> pixels(64 * 64 * 4, 0x80);
  auto send_one = [&] {
    const size_t before = shapes;
    return host.send(make_cursor(1, CursorSample{10, 20, 0, 0}, 64, 64, pixels.data(), pixels.size())) &&
           kvtest::pump_ui_until([&] { return shapes > before; });
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send_one());
  const PayloadPoolCounts warm = engine.link_for_tests().payload_pool_counts();
  constexpr int kSteady = 24;
  for (int i = 0; i < kSteady; ++i) ASSERT_TRUE(send_one());
  const PayloadPoolCounts steady = engine.link_for_tests().payload_pool_counts();

  EXPECT_LE(warm.fresh, 4u);
  EXPECT_EQ(steady.fresh, warm.fresh);
  EXPECT_EQ(steady.reused - warm.reused, static_cast<uint64_t>(kSteady));

  counted.disconnect();
  engine.stop();
  ASSERT_TRUE(log.wait_finished());
}

}  // namespace
