// The capture against the Xvfb screen (GDI, since Wine has no duplication)
// and against a scripted duplication with real textures on the capture's own
// device.
#include <set>
#include <vector>

#include "media/capture/DirtyRects.h"
#include "media/capture/DxgiCapture.h"
#include "media/capture/DxgiCaptureImpl.h"
#include "support/ColourWindow.h"
#include "support/D3DTestSupport.h"
#include "support/FakeDuplication.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"

namespace kelvaron {
namespace {

using kvtest::ColourWindow;

// Largest channel difference from the expected block colour at a picture point.
int block_error(const CpuFrame& f, int x, int y, const std::array<uint8_t, 3>& rgb) {
  const uint8_t* p = f.data() + static_cast<size_t>(y) * f.stride + static_cast<size_t>(x) * 4;
  return std::max({std::abs(p[2] - rgb[0]), std::abs(p[1] - rgb[1]), std::abs(p[0] - rgb[2])});
}

// Pixels of a 24 x 24 square at (x, y) that differ from the block colour there.
int changed_pixels(const CpuFrame& f, int x, int y, int scale_w = 1920, int scale_h = 1080) {
  int changed = 0;
  for (int dy = 0; dy < 24; ++dy)
    for (int dx = 0; dx < 24; ++dx) {
      const auto expected = ColourWindow::colour_at((x + dx) * scale_w / static_cast<int>(f.width),
                                                    (y + dy) * scale_h / static_cast<int>(f.height));
      changed += block_error(f, x + dx, y + dy, expected) > 8;
    }
  return changed;
}

// Grabs until the picture shows the window's blocks (or the deadline passes).
bool grab_blocks(DxgiCapture& capture, CpuFrame* frame, uint32_t max_side) {
  return kvtest::wait_until([&] {
    return capture.grab_cpu(frame, max_side) &&
           ColourWindow::shows_blocks(frame->data(), frame->stride, frame->width, frame->height, 2);
  });
}

TEST(GdiCapture, FallsBackToGdiAndFindsTheWindowsBlocks) {
  ColourWindow window;
  if (!window.ok()) GTEST_SKIP() << "no window: run under Xvfb";
  ASSERT_TRUE(window.wait_shown());
  SetCursorPos(1500, 900);  // over the bottom-right block, away from the checks

  kvtest::LogCapture log;
  DxgiCapture capture;
  capture.set_duplication_source(make_system_duplication_source());  // one that has not yet asked the system
  capture.set_draw_cursor(false);
  ASSERT_TRUE(capture.start());
  EXPECT_EQ(log.count("DuplicateOutput 0x80004001 "), 1u) << log.text();
  EXPECT_EQ(log.count("DXGI duplication unavailable (see above), falling back to GDI"), 1u);
  EXPECT_TRUE(capture.gdi_mode());
  EXPECT_EQ(capture.display_id(), 1);

  CpuFrame frame;
  ASSERT_TRUE(grab_blocks(capture, &frame, 0));
  EXPECT_EQ(frame.width, 1920u);
  EXPECT_EQ(frame.height, 1080u);
  EXPECT_EQ(frame.stride, 7680u);
  EXPECT_TRUE(frame.dirty.whole);
  for (int i = 0; i < 4; ++i) {
    const int x = (i & 1) ? 1440 : 480, y = (i & 2) ? 810 : 270;
    EXPECT_LE(block_error(frame, x, y, ColourWindow::kBlocks[i]), 0) << "block " << i;
  }

  ASSERT_TRUE(grab_blocks(capture, &frame, 960));
  EXPECT_EQ(frame.width, 960u);
  EXPECT_EQ(frame.height, 540u);
  EXPECT_EQ(frame.stride, 3840u);
  for (int i = 0; i < 4; ++i) {
    const int x = (i & 1) ? 720 : 240, y = (i & 2) ? 405 : 135;
    EXPECT_LE(block_error(frame, x, y, ColourWindow::kBlocks[i]), 2) << "scaled block " << i;
  }
}

// Wine has no desktop duplication: the first capture of a process finds that
// out, and the later ones (the next sessions) and the retries of GDI mode go
// without a Direct3D device and without asking again.
TEST(GdiCapture, LaterCapturesKnowTheSystemHasNoDuplication) {
  ColourWindow window;
  if (!window.ok()) GTEST_SKIP() << "no window: run under Xvfb";
  ASSERT_TRUE(window.wait_shown());
  const std::shared_ptr<DuplicationSource> system = make_system_duplication_source();
  kvtest::LogCapture log;
  {
    DxgiCapture first;
    first.set_duplication_source(system);
    ASSERT_TRUE(first.start());
    ASSERT_EQ(log.count("DuplicateOutput 0x80004001 "), 1u) << log.text();
    EXPECT_TRUE(first.device()) << "the first capture asks with a real device";
  }
  EXPECT_EQ(log.count("desktop duplication does not exist on this system (0x80004001)"), 1u) << log.text();
  EXPECT_TRUE(system->known_missing());

  DxgiCapture next;
  next.set_duplication_source(system);
  int64_t now = 1000;
  next.impl().clock = [&] { return now; };
  next.set_draw_cursor(false);
  ASSERT_TRUE(next.start());
  EXPECT_TRUE(next.gdi_mode());
  EXPECT_FALSE(next.device());
  EXPECT_EQ(log.count("DuplicateOutput not tried: the system has no desktop duplication"), 1u) << log.text();
  EXPECT_EQ(log.count("DXGI duplication unavailable (see above), falling back to GDI"), 2u);
  CpuFrame frame;
  ASSERT_TRUE(grab_blocks(next, &frame, 0));
  EXPECT_EQ(frame.width, 1920u);

  // The retry times of GDI mode come and go without a device or a question.
  for (int i = 0; i < 3; ++i) {
    now += kDuplicationRetryMaxMs + 1;
    ASSERT_TRUE(next.grab_cpu(&frame, 0));
  }
  EXPECT_FALSE(next.device());
  EXPECT_EQ(log.count("DuplicateOutput 0x"), 1u) << log.text();
  EXPECT_EQ(log.count("DXGI capture back from GDI"), 0u);
}

TEST(GdiCapture, DrawsTheWindowsPointerOnlyWhenAsked) {
  ColourWindow window;
  if (!window.ok()) GTEST_SKIP() << "no window: run under Xvfb";
  ASSERT_TRUE(window.wait_shown());
  DxgiCapture capture;
  ASSERT_TRUE(capture.start());
  SetCursorPos(400, 200);
  CURSORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(kvtest::wait_until([&] { return GetCursorInfo(&info) && info.hCursor && info.ptScreenPos.x == 400; }))
      << "the window did not set its pointer";

  CpuFrame plain, with_pointer;
  capture.set_draw_cursor(false);
  ASSERT_TRUE(grab_blocks(capture, &plain, 0));
  capture.set_draw_cursor(true);
  ASSERT_TRUE(grab_blocks(capture, &with_pointer, 0));
  EXPECT_EQ(changed_pixels(plain, 400, 200), 0);
  EXPECT_GT(changed_pixels(with_pointer, 400, 200), 20);
  // Scaled pictures keep the pointer at its place, at its own size.
  CpuFrame half;
  ASSERT_TRUE(grab_blocks(capture, &half, 960));
  EXPECT_GT(changed_pixels(half, 200, 100), 20);
  EXPECT_EQ(changed_pixels(with_pointer, 1200, 700), 0);
}

// A full-size grab leaves its picture in a GDI surface the picture holds. A
// picture still held is never drawn over by later grabs (the host grabs the
// next picture while the encoder reads this one); with every surface held,
// grabs copy into the picture's own buffer, and a surface let go serves again.
TEST(GdiCapture, HeldPicturesKeepTheirSurfaces) {
  ColourWindow window;
  if (!window.ok()) GTEST_SKIP() << "no window: run under Xvfb";
  ASSERT_TRUE(window.wait_shown());
  DxgiCapture capture;
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(capture.gdi_mode());
  SetCursorPos(400, 200);
  CURSORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(kvtest::wait_until([&] { return GetCursorInfo(&info) && info.hCursor && info.ptScreenPos.x == 400; }))
      << "the window did not set its pointer";

  CpuFrame held;
  ASSERT_TRUE(grab_blocks(capture, &held, 0));
  ASSERT_TRUE(held.surface);
  EXPECT_TRUE(held.pixels.empty());
  ASSERT_GT(changed_pixels(held, 400, 200), 20);

  // The pointer moves; each later picture is kept too.
  SetCursorPos(1200, 700);
  ASSERT_TRUE(kvtest::wait_until([&] { return GetCursorInfo(&info) && info.ptScreenPos.x == 1200; }));
  std::vector<CpuFrame> later(4);
  std::set<const uint8_t*> buffers{held.data()};
  size_t in_place = 1;
  for (CpuFrame& f : later) {
    ASSERT_TRUE(grab_blocks(capture, &f, 0));
    EXPECT_GT(changed_pixels(f, 1200, 700), 20);
    EXPECT_EQ(f.size(), size_t{7680} * 1080);
    buffers.insert(f.data());
    if (f.surface) ++in_place;
    else EXPECT_EQ(f.pixels.size(), size_t{7680} * 1080);
  }
  EXPECT_EQ(buffers.size(), 5u) << "two held pictures share their rows";
  EXPECT_EQ(in_place, 3u);
  EXPECT_GT(changed_pixels(held, 400, 200), 20) << "a later grab drew over a held picture";
  EXPECT_EQ(changed_pixels(held, 1200, 700), 0) << "a later grab drew over a held picture";

  // Let go, a surface serves the next grab again.
  std::set<const GdiSurface*> surfaces{held.surface.get()};
  for (const CpuFrame& f : later)
    if (f.surface) surfaces.insert(f.surface.get());
  later.clear();
  CpuFrame next;
  ASSERT_TRUE(grab_blocks(capture, &next, 0));
  ASSERT_TRUE(next.surface);
  EXPECT_EQ(surfaces.count(next.surface.get()), 1u);
  EXPECT_NE(next.surface.get(), held.surface.get());
}

// ---- Scripted duplication ----------------------------------------------------

struct Duplicated {
  std::shared_ptr<kvtest::FakeDuplicationSource> source = std::make_shared<kvtest::FakeDuplicationSource>();
  kvtest::FakeDuplication* fake = new kvtest::FakeDuplication;
  DxgiCapture capture;
  bool ok = false;
  Duplicated() {
    source->next = ComPtr<kvtest::FakeDuplication>::adopt(fake);
    capture.set_duplication_source(source);
    capture.set_draw_cursor(false);
    ok = capture.start() && capture.has_duplication() && capture.device();
  }
  ComPtr<ID3D11Texture2D> texture(uint32_t w, uint32_t h, uint32_t bgra, UINT bind = 0) {
    std::vector<uint32_t> pixels(static_cast<size_t>(w) * h, bgra);
    return kvtest::make_texture(capture.device(), w, h, DXGI_FORMAT_B8G8R8A8_UNORM, bind, pixels.data(), 4);
  }
  void push(ComPtr<ID3D11Texture2D> t, std::vector<RECT> dirty = {}, HRESULT result = S_OK) {
    kvtest::FakeFrame f;
    f.texture = std::move(t);
    f.dirty = std::move(dirty);
    f.result = result;
    fake->frames.push_back(std::move(f));
  }
};

#define REQUIRE_DUPLICATION(d) \
  if (!(d).ok) GTEST_SKIP() << "no Direct3D 11 device: run under Xvfb"

TEST(DuplicationCapture, DeliversDirtyRectanglesAndScalesThem) {
  kvtest::LogCapture log;
  Duplicated d;
  REQUIRE_DUPLICATION(d);
  EXPECT_EQ(log.count("DXGI capture started 1920x1080 #1"), 1u);
  CpuFrame frame;
  d.push(d.texture(3840, 2160, 0xFF102030u));
  ASSERT_TRUE(d.capture.grab_cpu(&frame, 1920));
  EXPECT_TRUE(frame.dirty.whole);  // nothing cached yet
  EXPECT_EQ(frame.width, 1920u);
  EXPECT_EQ(frame.stride, 7680u);
  EXPECT_EQ(frame.pixels[0], 0x30);

  d.push(d.texture(3840, 2160, 0xFF102030u), {{10, 10, 20, 20}, {-5, -5, 0, 0}, {3000, 2000, 9000, 9000}});
  ASSERT_TRUE(d.capture.grab_cpu(&frame, 1920));
  ASSERT_FALSE(frame.dirty.whole);
  ASSERT_EQ(frame.dirty.rects.size(), 2u);  // the empty one is dropped, the last clamped
  EXPECT_EQ(frame.dirty.rects[0].left, 2);
  EXPECT_EQ(frame.dirty.rects[0].top, 2);
  EXPECT_EQ(frame.dirty.rects[0].right, 12);
  EXPECT_EQ(frame.dirty.rects[0].bottom, 12);
  EXPECT_EQ(frame.dirty.rects[1].right, 1920);
  EXPECT_EQ(frame.dirty.rects[1].bottom, 1080);
  EXPECT_EQ(d.fake->releases, d.fake->acquires);
}

TEST(DuplicationCapture, AStillScreenIsNotALostCapture) {
  Duplicated d;
  REQUIRE_DUPLICATION(d);
  CpuFrame frame;
  d.push(d.texture(1920, 1080, 0xFF405060u));
  ASSERT_TRUE(d.capture.grab_cpu(&frame, 0));

  // Without the pointer: the cached picture, nothing changed.
  ASSERT_TRUE(d.capture.grab_cpu(&frame, 0));
  EXPECT_FALSE(frame.dirty.whole);
  EXPECT_TRUE(frame.dirty.rects.empty());
  EXPECT_EQ(frame.width, 1920u);

  // With the pointer drawn and resting: still a picture, still nothing changed.
  d.capture.set_draw_cursor(true);
  d.push(d.texture(1920, 1080, 0xFF405060u));
  ASSERT_TRUE(d.capture.grab_cpu(&frame, 0));
  EXPECT_TRUE(frame.dirty.whole);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(d.capture.grab_cpu(&frame, 0)) << "resting pointer, grab " << i;
    EXPECT_FALSE(frame.dirty.whole);
    EXPECT_TRUE(frame.dirty.rects.empty());
  }
  // A moved pointer marks the whole picture.
  POINT p;
  GetCursorPos(&p);
  SetCursorPos(p.x > 100 ? p.x - 50 : p.x + 50, p.y);
  ASSERT_TRUE(kvtest::wait_until([&] {
    POINT now;
    return GetCursorPos(&now) && now.x != p.x;
  }));
  ASSERT_TRUE(d.capture.grab_cpu(&frame, 0));
  EXPECT_TRUE(frame.dirty.whole);
}

TEST(DuplicationCapture, DropsALostDuplicationAndTurnsRotatedPicturesUpright) {
  kvtest::LogCapture log;
  Duplicated d;
  REQUIRE_DUPLICATION(d);
  CpuFrame frame;
  d.push(nullptr, {}, DXGI_ERROR_ACCESS_LOST);
  EXPECT_FALSE(d.capture.grab_cpu(&frame, 0));
  EXPECT_EQ(log.count("AcquireNextFrame ACCESS_LOST 0x887a0026"), 1u) << log.text();
  EXPECT_FALSE(d.capture.has_duplication());

  // A display rotated by 90 degrees: the picture comes out upright, whole.
  Duplicated r;
  REQUIRE_DUPLICATION(r);
  r.fake->rotation = DXGI_MODE_ROTATION_ROTATE90;
  ASSERT_TRUE(r.capture.start());
  r.push(r.texture(64, 32, 0xFF808080u, D3D11_BIND_SHADER_RESOURCE));
  ASSERT_TRUE(r.capture.grab_cpu(&frame, 0));
  EXPECT_EQ(frame.width, 32u);
  EXPECT_EQ(frame.height, 64u);
  EXPECT_TRUE(frame.dirty.whole);
  r.push(r.texture(64, 32, 0xFF808080u, D3D11_BIND_SHADER_RESOURCE), {{0, 0, 4, 4}});
  ASSERT_TRUE(r.capture.grab_cpu(&frame, 0));
  EXPECT_TRUE(frame.dirty.whole);

  // The texture path turns it too.
  r.push(r.texture(64, 32, 0xFF808080u, D3D11_BIND_SHADER_RESOURCE));
  ID3D11Texture2D* texture = nullptr;
  uint32_t w = 0, h = 0;
  bool fresh = false;
  ASSERT_TRUE(r.capture.grab_texture(&texture, &w, &h, 16, &fresh));
  EXPECT_TRUE(fresh);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 64u);
}

TEST(DuplicationCapture, ConvertsHdrFramesWithTheSdrWhiteLevel) {
  kvtest::LogCapture log;
  Duplicated d;
  REQUIRE_DUPLICATION(d);
  d.source->hdr = true;
  d.fake->format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  ASSERT_TRUE(d.capture.start());
  EXPECT_EQ(log.count("hdr: output is HDR, capturing 16-bit float and converting with the SDR content brightness"), 1u);
  EXPECT_FALSE(d.capture.hdr_unconverted());
  // scRGB 1.0 is SDR white (no white level here: 80 nits); 0.5 is sRGB 188.
  std::vector<uint16_t> pixels;
  for (int i = 0; i < 64 * 32; ++i) {
    const float v = i < 64 * 16 ? 1.0f : 0.5f;
    pixels.insert(pixels.end(), {kvtest::to_half(v), kvtest::to_half(v), kvtest::to_half(v), kvtest::to_half(1)});
  }
  kvtest::FakeFrame frame;
  frame.texture = kvtest::make_texture(d.capture.device(), 64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT, 0, pixels.data(), 8);
  d.fake->frames.push_back(frame);
  CpuFrame out;
  ASSERT_TRUE(d.capture.grab_cpu(&out, 0));
  EXPECT_EQ(out.width, 64u);
  EXPECT_EQ(out.pixels[0], 255);
  EXPECT_EQ(out.pixels[static_cast<size_t>(out.stride) * 20], 188);

  // An HDR output whose duplication still delivers 8-bit pictures is marked unconverted.
  Duplicated plain;
  REQUIRE_DUPLICATION(plain);
  plain.source->hdr = true;
  ASSERT_TRUE(plain.capture.start());
  EXPECT_TRUE(plain.capture.hdr_unconverted());
}

TEST(DuplicationCapture, DrawsThePointerIntoTexturesOnTheGpuPath) {
  ColourWindow window;  // gives the process a pointer handle
  if (!window.ok()) GTEST_SKIP() << "no window: run under Xvfb";
  Duplicated d;
  REQUIRE_DUPLICATION(d);
  SetCursorPos(300, 300);
  CURSORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(kvtest::wait_until([&] { return GetCursorInfo(&info) && info.hCursor && info.ptScreenPos.x == 300; }));
  const auto grey = 0xFF808080u;
  d.capture.set_draw_cursor(true);
  d.push(d.texture(1920, 1080, grey, D3D11_BIND_SHADER_RESOURCE));
  ID3D11Texture2D* texture = nullptr;
  uint32_t w = 0, h = 0;
  bool fresh = false;
  ASSERT_TRUE(d.capture.grab_texture(&texture, &w, &h, 16, &fresh));
  EXPECT_TRUE(fresh);
  ComPtr<ID3D11DeviceContext> context;
  d.capture.device()->GetImmediateContext(context.put());
  const std::vector<uint8_t> bytes = kvtest::read_texture(d.capture.device(), context.get(), texture, 4);
  ASSERT_EQ(bytes.size(), 1920u * 1080 * 4);
  int changed = 0, elsewhere = 0;
  for (int y = 300; y < 324; ++y)
    for (int x = 300; x < 324; ++x) changed += bytes[(static_cast<size_t>(y) * 1920 + x) * 4] != 0x80;
  for (int y = 800; y < 824; ++y)
    for (int x = 1500; x < 1524; ++x) elsewhere += bytes[(static_cast<size_t>(y) * 1920 + x) * 4] != 0x80;
  EXPECT_GT(changed, 20);
  EXPECT_EQ(elsewhere, 0);
}

TEST(DirtyRects, MergeAndScaleFollowTheRules) {
  DirtyRegion acc;
  acc.whole = false;
  DirtyRegion many;
  many.whole = false;
  for (int i = 0; i < 64; ++i) many.rects.push_back({i, 0, i + 1, 1});
  merge_dirty(acc, many, 100, 100);
  EXPECT_FALSE(acc.whole);
  EXPECT_EQ(acc.rects.size(), 64u);
  DirtyRegion one;
  one.whole = false;
  one.rects = {{5, 5, 6, 6}};
  merge_dirty(acc, one, 100, 100);  // the 65th
  EXPECT_TRUE(acc.whole);
  EXPECT_TRUE(acc.rects.empty());

  DirtyRegion scaled;
  scaled.whole = false;
  scaled.rects = {{10, 10, 20, 20}, {3839, 2159, 3840, 2160}};
  scale_dirty(scaled, 3840, 2160, 1920, 1080);
  ASSERT_EQ(scaled.rects.size(), 2u);
  EXPECT_EQ(scaled.rects[0].left, 2);
  EXPECT_EQ(scaled.rects[0].right, 12);
  EXPECT_EQ(scaled.rects[1].right, 1920);
  EXPECT_EQ(scaled.rects[1].bottom, 1080);

  uint32_t w = 0, h = 0;
  fit_picture(3840, 2160, 1920, &w, &h);
  EXPECT_EQ(w, 1920u);
  EXPECT_EQ(h, 1080u);
  fit_picture(1080, 1921, 960, &w, &h);
  EXPECT_EQ(h, 960u);
  EXPECT_EQ(w, 538u);
  fit_picture(100, 3000, 4, &w, &h);  // at least 16 on each side
  EXPECT_EQ(h, 16u);
  EXPECT_EQ(w, 16u);
}

}  // namespace
}  // namespace kelvaron
