// The present shaders and the GPU conversions drawn for real on Wine's
// Direct3D 11 device (under Xvfb) and read back.
#include <d3d11_1.h>

#include "media/gpu/GpuConvert.h"
#include "media/gpu/PresentPipeline.h"
#include "support/D3DTestSupport.h"
#include "support/LogCapture.h"

namespace kelvaron {
namespace {

using kvtest::make_texture;
using kvtest::read_texture;

// This is a macro because GTEST_SKIP returns from the function it is written in, so it has to
// expand in the test body itself. A helper function would skip nothing and the test would go on
// with a null device.
#define REQUIRE_DEVICE(d) \
  if (!(d)) GTEST_SKIP() << "no Direct3D 11 device (0x" << std::hex << (d).result << "): run under Xvfb"

// Draws one pass of the present pipeline into a BGRA target of w x h.
std::vector<uint8_t> draw(kvtest::TestDevice& d, PresentPipeline& p, ID3D11PixelShader* shader,
                          const CropConstants& constants, std::vector<ID3D11ShaderResourceView*> views, uint32_t w,
                          uint32_t h) {
  // The target is created without pixels, since the draw covers it. The last argument of
  // make_texture and read_texture is the number of bytes per pixel.
  auto target = make_texture(d.device.get(), w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET, nullptr, 4);
  ComPtr<ID3D11RenderTargetView> rtv;
  d.device->CreateRenderTargetView(target.get(), nullptr, rtv.put());
  // The whole constant buffer is overwritten before the draw, so no crop or sharpening value
  // carries over from an earlier pass with the same pipeline.
  d.context->UpdateSubresource(p.constants.get(), 0, nullptr, &constants, 0, 0);
  ID3D11RenderTargetView* rt = rtv.get();
  d.context->OMSetRenderTargets(1, &rt, nullptr);
  // The viewport has to match the target exactly: the expected values in the tests rely on one
  // output pixel per target texel, with the texture coordinates spanning the full target.
  D3D11_VIEWPORT vp{0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1};
  d.context->RSSetViewports(1, &vp);
  d.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  d.context->VSSetShader(p.vertex_shader.get(), nullptr, 0);
  d.context->PSSetShader(shader, nullptr, 0);
  ID3D11Buffer* cb = p.constants.get();
  d.context->PSSetConstantBuffers(0, 1, &cb);
  // A view's place in the list is its shader slot, so callers pass nullptr to leave a slot empty
  // when their shader reads from later ones.
  d.context->PSSetShaderResources(0, static_cast<UINT>(views.size()), views.data());
  // Point sampling takes one texel unblended, which is what lets the callers compare exact bytes,
  // even right beside the padding edge.
  ID3D11SamplerState* s = p.point_sampler.get();
  d.context->PSSetSamplers(0, 1, &s);
  // No vertex buffer or input layout is bound, so the vertex shader has to derive the three
  // corners from the vertex index alone.
  d.context->Draw(3, 0);
  return read_texture(d.device.get(), d.context.get(), target.get(), 4);
}

// Draws a 1920x1088 picture whose last 8 rows are green into a target of 1080 rows, with and
// without the crop. The uncropped pass proves that the green would be seen if the crop failed.
TEST(PresentShaders, CropHidesTheDecoderPaddingRows) {
  kvtest::TestDevice d;
  REQUIRE_DEVICE(d);
  PresentPipeline p;
  ASSERT_TRUE(p.create(d.device.get()));
  ASSERT_TRUE(p.crop_shader && p.nv12_shader && p.ayuv_shader && p.blend && p.linear_sampler);

  const uint32_t w = 1920, h = 1088, visible = 1080;
  // Read as little-endian bytes, the value lies in memory as C0 80 40 FF, which is the B, G, R, A
  // order of the texture format.
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * h, 0xFF4080C0u);  // B=C0 G=80 R=40
  for (uint32_t y = visible; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pixels[y * w + x] = 0xFF00FF00u;  // green padding
  auto source = make_texture(d.device.get(), w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
                             pixels.data(), 4);
  ASSERT_TRUE(source);
  ComPtr<ID3D11ShaderResourceView> view;
  ASSERT_EQ(d.device->CreateShaderResourceView(source.get(), nullptr, view.put()), S_OK);

  CropConstants c;
  // The scale is 1080/1088, about 0.9926. The centre of target row 1079 is at 1079.5/1080, which
  // scales to 1079.5/1088 and so lands on source row 1079, the last one before the padding.
  c.uv_scale[1] = static_cast<float>(visible) / h;
  const std::vector<uint8_t> out = draw(d, p, p.crop_shader.get(), c, {view.get()}, w, visible);
  ASSERT_EQ(out.size(), static_cast<size_t>(w) * visible * 4);
  size_t green = 0;
  // Counts pixels by their green byte. The picture has 80 there and the padding FF, so a single
  // padding pixel makes the count nonzero.
  for (size_t i = 0; i < out.size(); i += 4) green += out[i + 1] == 0xFF;
  EXPECT_EQ(green, 0u);
  // Points at column 7 of the last visible row, the row that would pick up padding first if the
  // scale were slightly too large.
  const uint8_t* last = &out[(static_cast<size_t>(visible - 1) * w + 7) * 4];
  EXPECT_EQ(last[0], 0xC0);
  EXPECT_EQ(last[1], 0x80);
  EXPECT_EQ(last[2], 0x40);

  // Without the crop the padding shows in the last rows.
  c.uv_scale[1] = 1;
  // With a scale of 1 the last target row samples at 1079.5/1080 x 1088, about 1087.5, which is
  // source row 1087 and therefore padding.
  const std::vector<uint8_t> whole = draw(d, p, p.crop_shader.get(), c, {view.get()}, w, visible);
  EXPECT_EQ(whole[(static_cast<size_t>(visible - 1) * w) * 4 + 1], 0xFF);

  // Sharpening a flat area changes nothing.
  c.uv_scale[1] = static_cast<float>(visible) / h;
  // The texel steps are fractions of the full texture, 1088 rows and not 1080, because they are
  // offsets between neighbouring texels in the source.
  c.texel[0] = 1.0f / w;
  c.texel[1] = 1.0f / h;
  c.sharpen = 2;
  const std::vector<uint8_t> sharp = draw(d, p, p.crop_shader.get(), c, {view.get()}, w, visible);
  // Row 500, column 500 lies far from the padding, so its neighbours all have its own colour and
  // sharpening finds no difference to amplify.
  EXPECT_EQ(sharp[(500 * w + 500) * 4], 0xC0);
}

// Feeds known luma and chroma values through the NV12 shader and compares the first pixel. Full
// range means that luma 0 and 255 are black and white themselves, with no stretching from 16 to
// 235.
TEST(PresentShaders, Nv12PassConvertsFullRangeBt709) {
  kvtest::TestDevice d;
  REQUIRE_DEVICE(d);
  PresentPipeline p;
  ASSERT_TRUE(p.create(d.device.get()));
  // NV12 textures cannot be sampled here: R8 and R8G8 textures stand in for
  // the luma and chroma plane views.
  struct Case {
    uint8_t y, u, v;
    uint8_t r, g, b;
  };
  // The red row traced with the BT.709 factors: R = 54 + 1.5748 x 127, about 254; G = 54 + 0.187 x
  // 29 - 0.468 x 127, about 0; B = 54 - 1.8556 x 29, about 0. The tolerance of 2 absorbs this
  // rounding.
  const Case cases[] = {
      {255, 128, 128, 255, 255, 255},
      {0, 128, 128, 0, 0, 0},
      {54, 99, 255, 255, 0, 0},    // red, as bgra_to_nv12 makes it (within rounding)
      {128, 128, 128, 128, 128, 128},
  };
  for (const Case& c : cases) {
    const uint8_t y[4] = {c.y, c.y, c.y, c.y};
    const uint8_t uv[2] = {c.u, c.v};
    // One chroma texel serves a 2x2 block of luma, the same ratio as in NV12. All four luma bytes
    // are equal, so the result does not depend on which one is sampled.
    auto ty = make_texture(d.device.get(), 2, 2, DXGI_FORMAT_R8_UNORM, D3D11_BIND_SHADER_RESOURCE, y, 1);
    auto tuv = make_texture(d.device.get(), 1, 1, DXGI_FORMAT_R8G8_UNORM, D3D11_BIND_SHADER_RESOURCE, uv, 2);
    ComPtr<ID3D11ShaderResourceView> vy, vuv;
    ASSERT_EQ(d.device->CreateShaderResourceView(ty.get(), nullptr, vy.put()), S_OK);
    ASSERT_EQ(d.device->CreateShaderResourceView(tuv.get(), nullptr, vuv.put()), S_OK);
    // Slot 0 stays empty here: it is where the crop shader finds its BGRA picture, while this
    // shader reads luma from slot 1 and chroma from slot 2.
    const std::vector<uint8_t> out = draw(d, p, p.nv12_shader.get(), CropConstants{}, {nullptr, vy.get(), vuv.get()}, 2, 2);
    ASSERT_EQ(out.size(), 16u);
    // The output is BGRA, so red is byte 2 and blue byte 0. The casts to int make the message show
    // numbers, as uint8_t would print as characters.
    EXPECT_NEAR(out[2], c.r, 2) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    EXPECT_NEAR(out[1], c.g, 2) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    EXPECT_NEAR(out[0], c.b, 2) << int(c.y) << "," << int(c.u) << "," << int(c.v);
    EXPECT_EQ(out[3], 255);
  }
}

// Turns a small picture of numbered pixels and compares the complete order, so a mirrored result
// or a turn in the wrong direction fails just as a wrong size does.
TEST(GpuRotator, TurnsTheRotatedPictureUpright) {
  kvtest::TestDevice d;
  REQUIRE_DEVICE(d);
  // 4 x 2: each pixel's blue byte is its index, so positions can be traced.
  std::vector<uint32_t> pixels(8);
  for (uint32_t i = 0; i < 8; ++i) pixels[i] = 0xFF000000u | i;
  auto source = make_texture(d.device.get(), 4, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
                             pixels.data(), 4);
  GpuRotator rotator;
  struct Case {
    uint32_t rotation, w, h;
    std::vector<uint8_t> order;  // source index of each target pixel, row by row
  };
  // The source rows are 0 1 2 3 and 4 5 6 7. Rotation 2 gives the rows 4 0, 5 1, 6 2, 7 3, a
  // clockwise quarter turn; rotation 4 starts with 3 7, the opposite turn. Both swap width and
  // height, while the half turn of rotation 3 keeps them.
  const Case cases[] = {
      {2, 2, 4, {4, 0, 5, 1, 6, 2, 7, 3}},  // top-left takes the source's bottom-left
      {3, 4, 2, {7, 6, 5, 4, 3, 2, 1, 0}},
      {4, 2, 4, {3, 7, 2, 6, 1, 5, 0, 4}},
  };
  for (const Case& c : cases) {
    uint32_t w = 0, h = 0;
    // One rotator serves all cases, so it also has to cope with the target size changing from 2x4
    // to 4x2 and back. The result is read before the next call.
    ID3D11Texture2D* out = rotator.rotate(d.device.get(), d.context.get(), source.get(), c.rotation, &w, &h);
    ASSERT_NE(out, nullptr) << c.rotation;
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    const std::vector<uint8_t> bytes = read_texture(d.device.get(), d.context.get(), out, 4);
    std::vector<uint8_t> order;
    for (size_t i = 0; i < bytes.size(); i += 4) order.push_back(bytes[i]);
    EXPECT_EQ(order, c.order) << "rotation " << c.rotation;
  }
  // The sizes start at 77 so that a write by a refused call would show. Rotations 1 and 0 both
  // return null, and the caller's width must stay as it was.
  uint32_t w = 77, h = 77;
  EXPECT_EQ(rotator.rotate(d.device.get(), d.context.get(), source.get(), 1, &w, &h), nullptr);
  EXPECT_EQ(rotator.rotate(d.device.get(), d.context.get(), source.get(), 0, &w, &h), nullptr);
  EXPECT_EQ(w, 77u);
  // This texture was created without the shader resource flag, so it cannot be sampled; a valid
  // rotation still has to end in null.
  auto unbindable = make_texture(d.device.get(), 4, 2, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET,
                                 pixels.data(), 4);
  EXPECT_EQ(rotator.rotate(d.device.get(), d.context.get(), unbindable.get(), 2, &w, &h), nullptr);
}

// The source holds linear half-float light. Dividing by the white level maps that level to 1,
// larger values clip, and the result is sRGB-encoded into 8 bits.
TEST(HdrToSdr, MapsSdrWhiteToWhiteAndEncodesSrgb) {
  kvtest::TestDevice d;
  REQUIRE_DEVICE(d);
  const float values[4] = {2.5f, 1.25f, 0.5f, 0.0f};
  std::vector<uint16_t> pixels;
  // After the third colour value an alpha of 1 is added, so each pixel has four halves, the 8
  // bytes given to make_texture.
  for (float v : values)
    for (int c = 0; c < 3; ++c) pixels.push_back(kvtest::to_half(v)), c == 2 ? pixels.push_back(kvtest::to_half(1)) : void();
  auto source = make_texture(d.device.get(), 4, 1, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D11_BIND_SHADER_RESOURCE,
                             pixels.data(), 8);
  auto target = make_texture(d.device.get(), 4, 1, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET, nullptr, 4);
  ASSERT_TRUE(source && target);
  HdrToSdr hdr;
  ASSERT_TRUE(hdr.convert(d.device.get(), d.context.get(), source.get(), target.get(), 2.5f));
  std::vector<uint8_t> out = read_texture(d.device.get(), d.context.get(), target.get(), 4);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[2], 255);  // 2.5 at white 2.5
  EXPECT_EQ(out[6], 188);  // 1.25: half of white, sRGB-encoded
  // 0.5 / 2.5 is 0.2 linear, and 1.055 x 0.2^(1/2.4) - 0.055 is about 0.485, which is 124 of 255.
  EXPECT_EQ(out[10], 124);
  EXPECT_EQ(out[14], 0);
  EXPECT_EQ(out[3], 255);

  // A white level below 0.25 counts as 1.0: 0.5 then reads as 0.5 linear.
  ASSERT_TRUE(hdr.convert(d.device.get(), d.context.get(), source.get(), target.get(), 0.2f));
  out = read_texture(d.device.get(), d.context.get(), target.get(), 4);
  EXPECT_EQ(out[2], 255);
  // This pixel tells the fallback from the raw level: divided by 0.2 it would be 2.5 and clip to
  // 255, divided by 1.0 it stays 0.5 and encodes to 188.
  EXPECT_EQ(out[10], 188);
  EXPECT_FALSE(hdr.convert(d.device.get(), d.context.get(), nullptr, target.get(), 1.0f));
  // A null device is refused even though the conversions above have already succeeded on this
  // object.
  EXPECT_FALSE(hdr.ensure_shaders(nullptr));
}

TEST(VideoConversions, FailCleanlyWithoutAVideoDevice) {
  kvtest::TestDevice d;
  REQUIRE_DEVICE(d);
  ComPtr<ID3D11VideoDevice> video;
  // The expectations below hold just for a device without the video interface, so one that offers
  // it skips the test instead of failing it.
  if (SUCCEEDED(d.device->QueryInterface(IID_ID3D11VideoDevice, video.put_void())))
    GTEST_SKIP() << "this device has a video processor";
  GpuNv12 nv12;
  EXPECT_FALSE(nv12.init(d.device.get(), 1920, 1080));
  EXPECT_EQ(nv12.pool_size(), 0u);
  EXPECT_FALSE(nv12.init(d.device.get(), 1, 1080));
  auto texture = make_texture(d.device.get(), 64, 64, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, nullptr, 4);
  // Converting after a failed init has to return null, since the pool is empty and there is no
  // texture to hand out.
  EXPECT_EQ(nv12.convert(texture.get(), 0, 0), nullptr);
  VideoProcessor processor;
  EXPECT_FALSE(processor.ensure(d.device.get(), 64, 64, texture.get(), 64, 64));
  EXPECT_FALSE(processor.blt(d.device.get(), texture.get(), 0, 64, 64, texture.get(), 64, 64, 1));
  EXPECT_FALSE(processor.blt(d.device.get(), texture.get(), 0, 0, 64, texture.get(), 64, 64, 1));
}

// A display configuration with one active path named \\.\DISPLAY1.
UINT32 fake_white = 0;
// The fakes are plain function pointers and cannot carry state, so the test steers their answers
// through these globals.
LONG fake_white_result = ERROR_SUCCESS;
LONG WINAPI fake_sizes(UINT32, UINT32* paths, UINT32* modes) {
  *paths = 1;
  *modes = 2;
  return ERROR_SUCCESS;
}
LONG WINAPI fake_query(UINT32, UINT32* paths, DISPLAYCONFIG_PATH_INFO* path_info, UINT32* modes,
                       DISPLAYCONFIG_MODE_INFO*, DISPLAYCONFIG_TOPOLOGY_ID*) {
  *paths = 1;
  *modes = 2;
  // Source and target get different ids so that fake_info can reject a request that uses one in
  // place of the other.
  path_info[0].sourceInfo.id = 7;
  path_info[0].targetInfo.id = 9;
  return ERROR_SUCCESS;
}
// Each request structure begins with this header, so the type field tells which structure the
// pointer may be cast to. The name is asked for by source id, the white level by target id.
LONG WINAPI fake_info(DISPLAYCONFIG_DEVICE_INFO_HEADER* request) {
  if (request->type == DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME) {
    if (request->id != 7) return ERROR_INVALID_PARAMETER;
    wcscpy(reinterpret_cast<DISPLAYCONFIG_SOURCE_DEVICE_NAME*>(request)->viewGdiDeviceName, L"\\\\.\\DISPLAY1");
    return ERROR_SUCCESS;
  }
  if (request->type == DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL) {
    if (request->id != 9) return ERROR_INVALID_PARAMETER;
    reinterpret_cast<DISPLAYCONFIG_SDR_WHITE_LEVEL*>(request)->SDRWhiteLevel = fake_white;
    return fake_white_result;
  }
  return ERROR_NOT_SUPPORTED;
}

// The level is given in thousandths, so 2500 becomes 2.5. Where no usable level is found, the
// result is 1.0, which leaves the picture's brightness unscaled.
TEST(SdrWhiteLevel, ReadsTheMatchingPathsLevel) {
  DisplayConfigApi api;
  api.buffer_sizes = fake_sizes;
  api.query = fake_query;
  api.device_info = fake_info;
  fake_white = 2500;
  EXPECT_FLOAT_EQ(sdr_white_level(L"\\\\.\\DISPLAY1", api), 2.5f);
  EXPECT_FLOAT_EQ(sdr_white_level(L"\\\\.\\DISPLAY2", api), 1.0f);
  EXPECT_FLOAT_EQ(sdr_white_level(L"", api), 1.0f);
  EXPECT_FLOAT_EQ(sdr_white_level(nullptr, api), 1.0f);
  // A level of zero counts as no answer even though the query succeeds; passed on, it would become
  // a divisor of zero.
  fake_white = 0;
  EXPECT_FLOAT_EQ(sdr_white_level(L"\\\\.\\DISPLAY1", api), 1.0f);
  // The good level is put back first, so the 1.0 below can come just from the failing result code.
  fake_white = 2500;
  fake_white_result = ERROR_INVALID_PARAMETER;
  EXPECT_FLOAT_EQ(sdr_white_level(L"\\\\.\\DISPLAY1", api), 1.0f);
  fake_white_result = ERROR_SUCCESS;
  // The system's own answer here (Wine has no SDR white level).
  const float real = sdr_white_level(L"\\\\.\\DISPLAY1");
  EXPECT_GT(real, 0.0f);
}

}  // namespace
}  // namespace kelvaron
