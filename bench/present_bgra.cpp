// Presenting 1920x1080 BGRA pictures from memory with vsync off: pictures/s
// through D3D11Presenter::present_bgra, as a ratio to a bare loop of the same
// work on the road the presenter took, in the same run: where it draws with
// GDI (software Direct3D, as under Wine), a copy of the picture and
// SetDIBitsToDevice into the window; with Direct3D, UpdateSubresource,
// CopyResource into the back buffer and Present on a swap chain of its own.
//
//   bench_present_bgra.exe [frames, default 200]
#include <windows.h>

#include <d3d11.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ScreenSequence.h"
#include "media/gpu/ComPtr.h"
#include "media/present/D3D11Presenter.h"
#include "media/gpu/TextureDesc.h"

using namespace kelvaron;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A popup without a border has a client area of exactly w by h, which both reference loops rely
// on. The result is null when creation fails, and main checks for that.
HWND make_window(int w, int h) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KelvaronBenchPresent";
  RegisterClassW(&wc);
  return CreateWindowExW(0, wc.lpszClassName, L"present", WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr, nullptr,
                         wc.hInstance, nullptr);
}

// Empties the queue without blocking. Each measured loop calls it once per picture, so its cost
// falls on both sides of the ratio.
void pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// Returns pictures per second, or 0 when setup fails, which main reports as a failed reference. A
// window takes only one flip-model swap chain at a time, so nothing else may still hold one on
// this window.
double bare_loop(HWND window, const std::vector<std::vector<uint8_t>>& pictures, int w, int h, int frames) {
  DXGI_SWAP_CHAIN_DESC sd{};
  // Width and height stay zero, so DXGI takes them from the window's client area. CopyResource
  // needs both textures to match in size and format, so the window must stay w by h.
  sd.BufferDesc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  sd.SampleDesc.Count = 1;
  sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  // The flip model needs at least two buffers and allows no multisampling.
  sd.BufferCount = 2;
  sd.OutputWindow = window;
  sd.Windowed = TRUE;
  sd.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  ComPtr<IDXGISwapChain> chain;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  if (FAILED(D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                           nullptr, 0, D3D11_SDK_VERSION, &sd, chain.put(), device.put(), nullptr,
                                           context.put())))
    return 0;
  const D3D11_TEXTURE2D_DESC td = kelvaron::texture_desc(w, h, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
  ComPtr<ID3D11Texture2D> texture;
  ComPtr<ID3D11Texture2D> back;
  // Buffer 0 is fetched once, since under Direct3D 11 it keeps standing for the current back
  // buffer after each flip.
  if (FAILED(device->CreateTexture2D(&td, nullptr, texture.put())) ||
      FAILED(chain->GetBuffer(0, IID_ID3D11Texture2D, back.put_void())))
    return 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    // The row pitch is w * 4 bytes, 7680 for 1920 pixels, so the pictures must be tightly packed.
    context->UpdateSubresource(texture.get(), 0, nullptr, pictures[i % pictures.size()].data(), w * 4, 0);
    context->CopyResource(back.get(), texture.get());
    chain->Present(0, 0);
    pump();
  }
  return frames / seconds_since(t0);
}

// The GDI road's work: the picture copied into memory the presenter keeps,
// then drawn 1:1 into the window.
double bare_gdi_loop(HWND window, const std::vector<std::vector<uint8_t>>& pictures, int w, int h, int frames) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  // A negative height marks the rows as top-down; a positive one would draw the picture upside
  // down.
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::vector<uint8_t> kept(static_cast<size_t>(w) * 4 * static_cast<size_t>(h));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    const auto& p = pictures[i % pictures.size()];
    // Writes as many bytes as the picture holds, so no picture may exceed w * 4 * h, here
    // 8,294,400 bytes.
    std::copy(p.begin(), p.end(), kept.begin());
    HDC dc = GetDC(window);
    if (!dc) return 0;
    const int lines = SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(w), static_cast<DWORD>(h), 0, 0, 0,
                                        static_cast<UINT>(h), kept.data(), &bi, DIB_RGB_COLORS);
    // Released before the result is checked, so the failure return does not leak the DC.
    ReleaseDC(window, dc);
    if (lines == 0) return 0;
    pump();
  }
  // GDI may batch calls, so the queue is flushed before the clock is read and pending drawing
  // counts towards the time.
  GdiFlush();
  return frames / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  // At least 10 frames are run: "500" gives 500, while "3" or text that atoi reads as 0 gives 10.
  const int frames = argc > 1 ? std::max(10, atoi(argv[1])) : 200;
  const int w = 1920, h = 1080;
  std::vector<std::vector<uint8_t>> pictures;
  for (int i = 0; i < 4; ++i) pictures.push_back(bench::screen_frame(w, h, i * 10));
  HWND window = make_window(w, h);
  if (!window) {
    printf("present_bgra: no window (needs a display)\n");
    return 1;
  }
  // Both results are declared outside the block because the presenter is destroyed at its end,
  // before a reference loop draws into the same window.
  double ours = 0;
  bool gdi = false;
  {
    auto presenter = D3D11Presenter::create();
    if (!presenter->attach(window, false)) {
      printf("present_bgra: attach failed\n");
      return 1;
    }
    presenter->set_vsync(false);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
      const auto& p = pictures[i % pictures.size()];
      if (!presenter->present_bgra(w, h, w * 4, p.data())) {
        printf("present_bgra: present failed\n");
        return 1;
      }
      pump();
    }
    ours = frames / seconds_since(t0);
    gdi = presenter->gdi();
  }
  const double bare = gdi ? bare_gdi_loop(window, pictures, w, h, frames) : bare_loop(window, pictures, w, h, frames);
  DestroyWindow(window);
  if (bare == 0) {
    printf("present_bgra: reference loop failed\n");
    return 1;
  }
  printf("present_bgra 1080p: %.1f pictures/s through the presenter (%s), %.1f bare %s; ratio %.2f\n", ours,
         gdi ? "GDI" : "Direct3D", bare, gdi ? "copy+SetDIBitsToDevice" : "upload+copy+present", ours / bare);
  return 0;
}
