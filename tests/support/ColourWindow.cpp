/*
 * Covers the screen with a window of four coloured quarters, run on a thread of its own, and
 * checks those colours on the live screen or in a captured picture. The constructor returns only
 * after the thread has stored the window handle, or null when creation failed, so ok() is settled
 * from then on. The destructor sets a flag the message loop polls and joins; the thread destroys
 * the window itself, because Windows lets only the creating thread do that.
 */
#include "support/ColourWindow.h"

#include <chrono>
#include <cstdlib>

namespace kvtest {
namespace {

LRESULT CALLBACK paint_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client;
    GetClientRect(hwnd, &client);
    const int w = client.right, h = client.bottom;
    // With an odd size the right and bottom quarters take the extra pixel, so no gap is left: a
    // width of 1921 splits into 960 and 961.
    const RECT quads[4] = {{0, 0, w / 2, h / 2}, {w / 2, 0, w, h / 2}, {0, h / 2, w / 2, h}, {w / 2, h / 2, w, h}};
    for (int i = 0; i < 4; ++i) {
      const auto& c = ColourWindow::kBlocks[i];
      HBRUSH brush = CreateSolidBrush(RGB(c[0], c[1], c[2]));
      FillRect(dc, &quads[i], brush);
      DeleteObject(brush);
    }
    EndPaint(hwnd, &ps);
    return 0;
  }
  if (message == WM_SETCURSOR) {
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    return TRUE;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

ColourWindow::ColourWindow() {
  std::atomic<bool> started{false};
  thread_ = std::thread([this, &started] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = paint_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"KelvaronTestColourWindow";
    // The class is never unregistered, so for a second window in the same process this call fails
    // and CreateWindowExW uses the class already there.
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"blocks", WS_POPUP | WS_VISIBLE,
                                0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                                wc.hInstance, nullptr);
    if (hwnd) {
      ShowWindow(hwnd, SW_SHOW);
      UpdateWindow(hwnd);
      SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    }
    hwnd_.store(hwnd);
    // Must be the thread's last use of started: it lives on the constructor's stack and is gone
    // once the constructor returns.
    started.store(true);
    while (!done_.load()) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      // The 20 ms limit lets the loop notice done_ although the destructor posts no message.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    if (hwnd) DestroyWindow(hwnd);
  });
  while (!started.load()) Sleep(1);
}

ColourWindow::~ColourWindow() {
  done_.store(true);
  thread_.join();
}

std::array<uint8_t, 3> ColourWindow::colour_at(int x, int y, int width, int height) {
  // At (1000, 200) on 1920 x 1080, x is past 960 and y is above 540, so the index is 0 + 1, the
  // top-right block.
  const int index = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
  return kBlocks[static_cast<size_t>(index)];
}

bool ColourWindow::shows_blocks(const uint8_t* bgra, uint32_t stride, uint32_t width, uint32_t height,
                                int tolerance) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t x = (i & 1) ? width * 3 / 4 : width / 4;
    const uint32_t y = (i & 2) ? height * 3 / 4 : height / 4;
    // Pixels are stored blue first while kBlocks is red first, hence p[2 - c] below.
    const uint8_t* p = bgra + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
    for (int c = 0; c < 3; ++c)
      if (std::abs(p[2 - c] - kBlocks[i][c]) > tolerance) return false;
  }
  return true;
}

bool ColourWindow::wait_shown(int timeout_ms) const {
  if (!ok()) return false;
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    HDC screen = GetDC(nullptr);
    bool all = true;
    for (int i = 0; i < 4 && all; ++i) {
      const int x = (i & 1) ? w * 3 / 4 : w / 4;
      const int y = (i & 2) ? h * 3 / 4 : h / 4;
      const COLORREF c = GetPixel(screen, x, y);
      all = GetRValue(c) == kBlocks[i][0] && GetGValue(c) == kBlocks[i][1] && GetBValue(c) == kBlocks[i][2];
    }
    ReleaseDC(nullptr, screen);
    if (all) return true;
    // The colours must match exactly here; until they do, each pass has the window's own thread
    // paint again.
    InvalidateRect(hwnd_.load(), nullptr, TRUE);
    Sleep(50);
  }
  return false;
}

}  // namespace kvtest
