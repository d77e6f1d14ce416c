// The NV12 pool and the video processor's caching rules, on a recording
// stand-in for the video interfaces (Wine has none) over a real device.
#include "media/gpu/GpuConvert.h"
#include "media/gpu/PresentPipeline.h"
#include "support/D3DTestSupport.h"
#include "support/FakeVideoLayer.h"
#include "support/LogCapture.h"

namespace kelvaron {
namespace {

#define REQUIRE_DEVICE(d) \
  if (!(d)) GTEST_SKIP() << "no Direct3D 11 device (0x" << std::hex << (d).result << "): run under Xvfb"

// The pixels are left out because the recorded calls depend on sizes and texture identity, not on
// content.
ComPtr<ID3D11Texture2D> source(kvtest::TestDevice& d, uint32_t w, uint32_t h) {
  return kvtest::make_texture(d.device.get(), w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, nullptr, 4);
}

// Follows the pool through more conversions than it has textures and counts what was created on
// the way, which shows what is cached and what causes a rebuild.
TEST(GpuNv12, KeepsAPoolOfSixAndCyclesThroughIt) {
  kvtest::TestDevice d;
  REQUIRE_DEVICE(d);
  // The layer is declared before the converter that gets its address, so it is destroyed after it.
  // The other tests here keep the same order.
  kvtest::FakeVideoLayer layer;
  layer.refused_bind = D3D11_BIND_RENDER_TARGET | D3D11_BIND_VIDEO_ENCODER;  // as on hardware without encode binding
  GpuNv12 nv12;
  nv12.set_video_layer(&layer);
  ASSERT_TRUE(nv12.init(d.device.get(), 1280, 720));
  EXPECT_EQ(nv12.pool_size(), 6u);
  // Six pool textures with two attempts each make twelve: the even entries ask for both bind flags
  // and are refused, the odd ones ask for render target alone.
  ASSERT_EQ(layer.textures.size(), 12u);  // each tried with encoder binding first, then render target alone
  EXPECT_EQ(layer.textures[0].Format, DXGI_FORMAT_NV12);
  EXPECT_EQ(layer.textures[0].BindFlags, UINT(D3D11_BIND_RENDER_TARGET | D3D11_BIND_VIDEO_ENCODER));
  EXPECT_EQ(layer.textures[1].BindFlags, UINT(D3D11_BIND_RENDER_TARGET));
  EXPECT_EQ(layer.textures[1].Width, 1280u);

  kvtest::LogCapture log;
  auto big = source(d, 2560, 1440);
  std::vector<ID3D11Texture2D*> results;
  // The region of 1920x1080 is smaller than the texture. It limits the source rectangle, while the
  // processor is built for the full 2560x1440, as the log line shows.
  for (int i = 0; i < 7; ++i) results.push_back(nv12.convert(big.get(), 1920, 1080));
  EXPECT_EQ(log.count("gpu nv12: video processor 2560x1440 -> 1280x720"), 1u) << log.text();
  for (int i = 0; i < 6; ++i) {
    ASSERT_NE(results[i], nullptr);
    // Comparing every pair proves that six different textures were handed out before one came
    // round again.
    for (int j = 0; j < i; ++j) EXPECT_NE(results[i], results[j]);
  }
  EXPECT_EQ(results[6], results[0]);  // the seventh reuses the first
  EXPECT_EQ(layer.record->source_rect.right, 1920);
  EXPECT_EQ(layer.record->source_rect.bottom, 1080);
  EXPECT_EQ(layer.record->dest_rect.right, 1280);
  EXPECT_EQ(layer.record->enumerators, 1);
  EXPECT_EQ(layer.record->input_views, 1);
  // Seven conversions need six output views, one per pool texture, so the seventh finds its view
  // ready. The input view is shared by all seven because the source texture stays the same.
  EXPECT_EQ(layer.record->output_views, 6);
  EXPECT_EQ(layer.record->contents[0].Usage, D3D11_VIDEO_USAGE_OPTIMAL_SPEED);
  // Without ID3D11VideoContext1 the older colour calls make full-range BT.709.
  ASSERT_EQ(layer.record->calls.size(), 2u);
  EXPECT_EQ(layer.record->calls[0], "stream colour matrix 1 rgb range 0 nominal 0");
  EXPECT_EQ(layer.record->calls[1], "output colour matrix 1 rgb range 0 nominal 2");

  // Region 0 x 0 takes the whole texture.
  nv12.convert(big.get(), 0, 0);
  EXPECT_EQ(layer.record->source_rect.right, 2560);
  EXPECT_EQ(layer.record->source_rect.bottom, 1440);

  // Another texture of the same size: only a new input view.
  auto other = source(d, 2560, 1440);
  // The processor depends on the size, the input view on the texture itself, so a second texture
  // of equal size replaces the view alone.
  ASSERT_NE(nv12.convert(other.get(), 0, 0), nullptr);
  EXPECT_EQ(layer.record->enumerators, 1);
  EXPECT_EQ(layer.record->input_views, 2);
  // Another size: the processor is made again.
  auto small = source(d, 1920, 1080);
  ASSERT_NE(nv12.convert(small.get(), 0, 0), nullptr);
  EXPECT_EQ(layer.record->enumerators, 2);
  EXPECT_EQ(log.count("gpu nv12: video processor 1920x1080 -> 1280x720"), 1u);
  EXPECT_EQ(nv12.convert(nullptr, 0, 0), nullptr);
}

// Checks three points of failure: the processor's output support, the creation of the pool and the
// opening of the video interfaces.
TEST(GpuNv12, FailsCleanlyWhereTheProcessorCannotServe) {
  kvtest::TestDevice d;
  REQUIRE_DEVICE(d);
  kvtest::FakeVideoLayer no_nv12;
  no_nv12.record->output_support = 0;
  GpuNv12 nv12;
  nv12.set_video_layer(&no_nv12);
  // Init still succeeds, because the missing output support shows up when the first conversion
  // needs the processor. Callers therefore have to check the result of convert as well.
  ASSERT_TRUE(nv12.init(d.device.get(), 64, 64));
  auto texture = source(d, 64, 64);
  EXPECT_EQ(nv12.convert(texture.get(), 0, 0), nullptr);

  // Both texture forms refused: no pool.
  struct RefuseAll : kvtest::FakeVideoLayer {
    // Overrides the one call that makes pool textures, so the fallback without encoder binding
    // fails too and the pool stays empty.
    HRESULT create_texture(ID3D11Device*, const D3D11_TEXTURE2D_DESC&, ID3D11Texture2D**) override {
      return E_INVALIDARG;
    }
  } refuse_all;
  GpuNv12 none;
  none.set_video_layer(&refuse_all);
  EXPECT_FALSE(none.init(d.device.get(), 64, 64));
  EXPECT_EQ(none.pool_size(), 0u);

  kvtest::FakeVideoLayer closed;
  closed.open_fails = true;
  GpuNv12 no_video;
  no_video.set_video_layer(&closed);
  EXPECT_FALSE(no_video.init(d.device.get(), 64, 64));
}

// Repeats a blit to see what is kept between calls, then changes the output size, passes a zero
// size and makes the blit itself fail.
TEST(VideoProcessor, BuildsOnceForTheSameSizesAndOutput) {
  kvtest::TestDevice d;
  REQUIRE_DEVICE(d);
  kvtest::FakeVideoLayer layer;
  VideoProcessor processor;
  processor.set_video_layer(&layer);
  auto input = source(d, 320, 240);
  auto output = kvtest::make_texture(d.device.get(), 640, 480, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET,
                                     nullptr, 4);
  ASSERT_TRUE(processor.blt(d.device.get(), input.get(), 2, 320, 240, output.get(), 640, 480, 1));
  ASSERT_TRUE(processor.blt(d.device.get(), input.get(), 2, 320, 240, output.get(), 640, 480, 1));
  EXPECT_EQ(layer.record->enumerators, 1);
  EXPECT_EQ(layer.record->processors, 1);
  EXPECT_EQ(layer.record->output_views, 1);
  // Unlike GpuNv12, which keeps the view while the texture stays the same, this class makes an
  // input view for each blit, even with an unchanged input.
  EXPECT_EQ(layer.record->input_views, 2);  // one per blit
  EXPECT_EQ(layer.record->contents[0].Usage, D3D11_VIDEO_USAGE_OPTIMAL_QUALITY);
  // The colour settings mirror those of GpuNv12: here the stream has matrix 1 and nominal 2, and
  // the output has the RGB values.
  EXPECT_EQ(layer.record->calls[0], "stream colour matrix 1 rgb range 0 nominal 2");
  EXPECT_EQ(layer.record->calls[1], "output colour matrix 0 rgb range 0 nominal 0");
  ASSERT_EQ(layer.record->blt_outputs.size(), 2u);
  EXPECT_EQ(layer.record->blt_outputs[0], output.get());
  // A new output size rebuilds; a zero size fails without touching anything.
  ASSERT_TRUE(processor.blt(d.device.get(), input.get(), 0, 320, 240, output.get(), 320, 240, 0));
  EXPECT_EQ(layer.record->enumerators, 2);
  EXPECT_FALSE(processor.blt(d.device.get(), input.get(), 0, 0, 240, output.get(), 320, 240, 0));
  // Three views for three successful blits: the call with width 0 returned before it made one.
  EXPECT_EQ(layer.record->input_views, 3);
  // An error from the blit itself has to reach the caller, even when the processor and its views
  // are already in place.
  layer.record->blt_result = E_FAIL;
  EXPECT_FALSE(processor.blt(d.device.get(), input.get(), 0, 320, 240, output.get(), 320, 240, 0));
}

}  // namespace
}  // namespace kelvaron
