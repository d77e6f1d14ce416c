// The host picture road for real: GDI capture of a window of known colours
// under Xvfb, VP9 through the encoder pipeline, Video messages over a real
// host and controller Link on loopback, decoded on the controller with libvpx.
#include <libyuv/convert_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "engine/video/HostEncoderPipeline.h"
#include "media/encode/KeyFrame.h"
#include "support/ColourWindow.h"
#include "support/LinkTestSupport.h"

namespace kelvaron {
namespace {

// Sends three pictures and decodes them in order with a single decoder, since the second and third
// are not key frames and build on what came before.
TEST(HostPictureRoad, VideoMessagesDecodeToTheWindowsColours) {
  kvtest::ColourWindow window;
  if (!window.ok()) GTEST_SKIP() << "no window: run under Xvfb";
  ASSERT_TRUE(window.wait_shown());
  kvtest::LinkPair pair;
  ASSERT_TRUE(pair.ok);

  DxgiCapture capture;
  ASSERT_TRUE(capture.start());
  // A pointer drawn into the picture could cover one of the points sampled below.
  capture.set_draw_cursor(false);
  HostEncoderPipeline pipeline;
  StreamParams params;
  params.quality = 1;
  params.fps_setting = 30;
  params.caps = kCapVp9 | kCapH264;
  int sent = 0;
  for (int i = 0; i < 3; ++i) {
    CpuFrame frame;
    // A grab may fail, or succeed before the blocks are visible, so it is repeated until the
    // picture shows them.
    ASSERT_TRUE(kvtest::wait_until([&] {
      return capture.grab_cpu(&frame, 0) &&
             kvtest::ColourWindow::shows_blocks(frame.data(), frame.stride, frame.width, frame.height, 0);
    }));
    const int result = pipeline.encode_cpu(frame, params, &pair.host.link);
    ASSERT_EQ(result, kEncodeDone) << i;
    ++sent;
  }
  // Other packets may arrive in between; they are collected too and filtered out below.
  const std::vector<Packet> received = kvtest::drain_until(pair.controller, [&](const std::vector<Packet>& all) {
    return std::count_if(all.begin(), all.end(), [](const Packet& p) { return p.type == 2; }) >= sent;
  });
  // These point into received, which must stay alive and unchanged while they are used.
  std::vector<const Packet*> videos;
  for (const Packet& p : received)
    if (p.type == static_cast<uint32_t>(PacketType::Video)) videos.push_back(&p);
  ASSERT_EQ(videos.size(), 3u);

  vpx_codec_ctx_t decoder{};
  ASSERT_EQ(vpx_codec_dec_init(&decoder, vpx_codec_vp9_dx(), nullptr, 0), VPX_CODEC_OK);
  std::vector<uint8_t> bgra(1920 * 1080 * 4);
  for (size_t i = 0; i < videos.size(); ++i) {
    const Packet& v = *videos[i];
    EXPECT_EQ(v.a, 1920u);
    EXPECT_EQ(v.b, 1080u);
    EXPECT_EQ(v.sub & 0xFF, 3u);
    EXPECT_EQ(v.sub & 0x300, 0u);
    EXPECT_EQ(is_key_frame(FrameCodec::Vp9, v.payload.data(), v.payload.size()), i == 0) << i;
    ASSERT_EQ(vpx_codec_decode(&decoder, v.payload.data(), static_cast<unsigned>(v.payload.size()), nullptr, 0),
              VPX_CODEC_OK);
    // The iterator starts at null for each packet. The image belongs to the decoder and is valid
    // only until the next decode, so it is converted at once.
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* image = vpx_codec_get_frame(&decoder, &iter);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->d_w, 1920u);
    libyuv::I420ToARGB(image->planes[0], image->stride[0], image->planes[1], image->stride[1], image->planes[2],
                       image->stride[2], bgra.data(), 1920 * 4, 1920, 1080);
    for (int q = 0; q < 4; ++q) {
      // Bit 0 of q picks the right half and bit 1 the lower one: q = 0 gives (480, 270) and q = 3
      // gives (1440, 810). These are the centres of the quarters, far from edges where
      // neighbouring colours blend.
      const int x = (q & 1) ? 1440 : 480, y = (q & 2) ? 810 : 270;
      const uint8_t* p = &bgra[(static_cast<size_t>(y) * 1920 + x) * 4];
      const auto& c = kvtest::ColourWindow::kBlocks[q];
      // libyuv's ARGB lies in memory as B, G, R, A, so red is at index 2 while the block lists it
      // first. The margin of 6 absorbs colour conversion and lossy coding.
      EXPECT_NEAR(p[2], c[0], 6) << "frame " << i << " block " << q;
      EXPECT_NEAR(p[1], c[1], 6) << "frame " << i << " block " << q;
      EXPECT_NEAR(p[0], c[2], 6) << "frame " << i << " block " << q;
    }
  }
  vpx_codec_destroy(&decoder);
  EXPECT_GT(pipeline.sync_bytes, 0u);
}

}  // namespace
}  // namespace kelvaron
