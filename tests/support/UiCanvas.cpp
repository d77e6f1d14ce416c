/*
 * Draws UI code into an off-screen bitmap and gives tests the pixels to check. Canvas prepares the
 * surface and styles, Draw runs the caller's function within one BeginDraw and EndDraw, and Read
 * copies the snapshot out. PNG files and parts of the screen come back in the same Pixels form,
 * one 32-bit value a pixel, row by row from the top.
 */
#include "support/UiCanvas.h"

#include <cmath>

namespace kvtest {

void use_com() {
  // COM is initialised per thread, so the flag is too. The apartment then stays for the rest of
  // the thread's life.
  static thread_local bool done = false;
  if (done) return;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  done = true;
}

uint32_t argb(const ui::Color& c) {
  // Rounds to the nearest step: 0.5 gives 127.5 and so 128. Components must lie between 0 and 1,
  // or their bits spill into the neighbouring channels.
  auto b = [](float v) { return static_cast<uint32_t>(std::lround(v * 255)); };
  return (b(c.a) << 24) | (b(c.r) << 16) | (b(c.g) << 8) | b(c.b);
}

uint8_t channel(uint32_t pixel, int shift) { return static_cast<uint8_t>((pixel >> shift) & 0xFF); }

int rgb_distance(uint32_t a, uint32_t b) {
  int d = 0;
  // Takes the largest difference of a single channel, not the sum, and leaves alpha out:
  // 0xFF102030 and 0x00122530 differ by 2, 5 and 0, so the distance is 5.
  for (int shift : {0, 8, 16}) d = std::max(d, std::abs(channel(a, shift) - channel(b, shift)));
  return d;
}

Pixels read_wic_bitmap(IWICBitmapSource* bitmap) {
  Pixels p;
  if (!bitmap || FAILED(bitmap->GetSize(&p.width, &p.height))) return {};
  p.data.resize(static_cast<size_t>(p.width) * p.height);
  const WICRect all{0, 0, static_cast<INT>(p.width), static_cast<INT>(p.height)};
  // A stride of exactly four bytes a pixel packs the rows without gaps. Nothing is converted here,
  // so the source must already be in a 32-bit format.
  if (FAILED(bitmap->CopyPixels(&all, p.width * 4, static_cast<UINT>(p.data.size() * 4),
                                reinterpret_cast<BYTE*>(p.data.data())))) {
    return {};
  }
  return p;
}

Pixels decode_png(const std::wstring& path) {
  use_com();
  ui::ComPtr<IWICImagingFactory> wic = ui::CreateWicFactory();
  if (!wic) return {};
  ui::ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(wic->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnLoad,
                                            decoder.GetAddressOf()))) {
    return {};
  }
  ui::ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.GetAddressOf()))) return {};
  ui::ComPtr<IWICFormatConverter> converter;
  // A PNG may be stored as palette, grey or 24-bit. Converted to BGRA bytes, a pixel reads as
  // 0xAARRGGBB on a little-endian machine, the layout argb() builds.
  if (FAILED(wic->CreateFormatConverter(converter.GetAddressOf())) ||
      FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                   WICBitmapPaletteTypeCustom))) {
    return {};
  }
  return read_wic_bitmap(converter.Get());
}

Pixels screen_pixels(const RECT& rect) {
  Pixels p;
  p.width = static_cast<UINT>(rect.right - rect.left);
  p.height = static_cast<UINT>(rect.bottom - rect.top);
  HDC screen = GetDC(nullptr);
  if (!screen) return {};
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(p.width);
  // A negative height makes the bitmap top-down, so the first row in memory is the top one.
  info.bmiHeader.biHeight = -static_cast<LONG>(p.height);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (dib && memory) {
    HGDIOBJ old = SelectObject(memory, dib);
    if (BitBlt(memory, 0, 0, static_cast<int>(p.width), static_cast<int>(p.height), screen, rect.left, rect.top,
               SRCCOPY)) {
      // GDI may still hold the copy in a batch; it must be carried out before the bits are read
      // directly.
      GdiFlush();
      const uint32_t* src = static_cast<const uint32_t*>(bits);
      p.data.assign(src, src + static_cast<size_t>(p.width) * p.height);
    }
    // A bitmap cannot be deleted properly while it is selected into a device context, so the old
    // one goes back first.
    SelectObject(memory, old);
  }
  if (dib) DeleteObject(dib);
  if (memory) DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  // When the copy failed, the size is set but data is empty.
  return p;
}

Canvas::Canvas(float widthDip, float heightDip, unsigned dpi) {
  use_com();
  if (!surface.Init()) return;
  surface.SetDpi(dpi);
  // At a scale of 1.5, 101 DIPs make 151.5 and are rounded to 152 pixels.
  const UINT w = static_cast<UINT>(std::lround(widthDip * surface.scale));
  const UINT h = static_cast<UINT>(std::lround(heightDip * surface.scale));
  if (!surface.CreateSnapshotTarget(w, h)) return;
  // Reached only when the earlier steps worked; until ok_ is true, Draw returns false without
  // calling the function.
  ok_ = styles.Init(surface);
}

bool Canvas::Draw(const std::function<void(ui::Painter&)>& draw, const ui::Color& background) {
  if (!ok_) return false;
  bool recreated = false;
  if (!surface.BeginDraw(&recreated)) return false;
  {
    // The inner block destroys the painter before EndDraw, so whatever its destructor does still
    // happens while drawing is open.
    ui::Painter painter(surface, &styles, surface.scale);
    surface.PassTarget()->Clear(background.ToD2D());
    draw(painter);
  }
  return SUCCEEDED(surface.EndDraw());
}

Pixels Canvas::Read() const { return read_wic_bitmap(surface.snapshotBitmap.Get()); }

uint32_t Canvas::AtDip(const Pixels& p, float x, float y) const {
  // Rounding down picks the pixel that contains the point: 10.5 at a scale of 1.5 is 15.75, so
  // column 15.
  return p.at(static_cast<int>(std::floor(x * surface.scale)), static_cast<int>(std::floor(y * surface.scale)));
}

}  // namespace kvtest
