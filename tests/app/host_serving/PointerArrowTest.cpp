// The pointer arrow's outline, drawn into a bitmap.
#include <gtest/gtest.h>

#include <d2d1.h>
#include <wincodec.h>
#include <wrl/client.h>

#include "app/host/PointerArrow.h"
#include "support/UiCanvas.h"

namespace {

using Microsoft::WRL::ComPtr;

// Filled at 96 DPI: the left wing and the tail have a gap between them, and
// the space beside the diagonal edge stays empty.
TEST(PointerArrow, FillsTheArrowShape) {
  // CoCreateInstance further down fails on a thread where COM has not been initialised.
  kvtest::use_com();
  ASSERT_NE(kelvaron::sharedD2dFactory(), nullptr);
  // Direct2D refuses to draw a geometry on a target from another factory, so repeated calls have
  // to hand out the same one.
  EXPECT_EQ(kelvaron::sharedD2dFactory(), kelvaron::sharedD2dFactory());
  ComPtr<ID2D1PathGeometry> arrow = kelvaron::makePointerArrowGeometry();
  ASSERT_NE(arrow, nullptr);
  ComPtr<IWICImagingFactory> wic;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&wic))));
  ComPtr<IWICBitmap> bitmap;
  ASSERT_TRUE(SUCCEEDED(wic->CreateBitmap(32, 32, GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad, &bitmap)));
  // At 96 DPI one Direct2D unit is one pixel, so the geometry's coordinates can be read directly
  // as bitmap positions below.
  const D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
      D2D1_RENDER_TARGET_TYPE_DEFAULT, D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), 96, 96);
  ComPtr<ID2D1RenderTarget> target;
  ASSERT_TRUE(SUCCEEDED(kelvaron::sharedD2dFactory()->CreateWicBitmapRenderTarget(bitmap.Get(), props, &target)));
  ComPtr<ID2D1SolidColorBrush> ink;
  ASSERT_TRUE(SUCCEEDED(target->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), &ink)));
  target->BeginDraw();
  target->Clear(D2D1::ColorF(1, 1, 1, 1));
  target->FillGeometry(arrow.Get(), ink.Get());
  // Drawing calls return no error themselves; a failure among them surfaces here, before the
  // pixels are read.
  ASSERT_TRUE(SUCCEEDED(target->EndDraw()));
  ComPtr<IWICBitmapLock> lock;
  const WICRect all{0, 0, 32, 32};
  ASSERT_TRUE(SUCCEEDED(bitmap->Lock(&all, WICBitmapLockRead, &lock)));
  UINT stride = 0;
  UINT size = 0;
  BYTE* data = nullptr;
  lock->GetStride(&stride);
  ASSERT_TRUE(SUCCEEDED(lock->GetDataPointer(&size, &data)));
  // Pixels are stored B, G, R, A, so green is byte 1. With a stride of 128, (4, 18) is at 18 * 128
  // + 4 * 4 + 1 = 2321.
  auto green = [&](int x, int y) { return data[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4 + 1]; };
  // Black ink on white makes one channel enough, and the margins of 40 allow for softened edges.
  EXPECT_LT(green(1, 18), 40);
  EXPECT_GT(green(4, 18), 215);
  EXPECT_GT(green(10, 5), 215);
  EXPECT_LT(green(1, 2), 40);
  EXPECT_LT(green(9, 20), 40);  // the tail
}

}  // namespace
