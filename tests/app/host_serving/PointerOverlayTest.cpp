// The point-at overlay as a real layered window on the test desktop: the
// arrow's pixels on the screen, a click on it reaching the window below, the
// hidden window kept for the next time, and the bitmap dump.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>

#include "app/host/PointerOverlay.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiWindowTest.h"

namespace {

using kelvaron::PointerOverlay;

// The dump switch is read once per process, at the first drawing of any test
// of the program: it is set before any runs.
const std::wstring& dump_path() {
  static const std::wstring path = [] {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::wstring p = std::wstring(temp) + L"kelvaron-pointer-" + std::to_wstring(GetCurrentProcessId()) + L".bmp";
    SetEnvironmentVariableW(L"KELVARON_POINTER_DUMP", p.c_str());
    return p;
  }();
  return path;
}
[[maybe_unused]] const bool dump_set = !dump_path().empty();

// A plain window that counts the left clicks it takes.
struct ClickTarget {
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_LBUTTONDOWN) {
      ++clicks;
      at = POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  ClickTarget(int x, int y, int w, int h) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
    wc.lpszClassName = L"KvClickTarget";
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(0, L"KvClickTarget", L"", WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    kvtest::pump_for(200);
  }
  ~ClickTarget() { DestroyWindow(hwnd); }
  HWND hwnd = nullptr;
  static inline std::atomic<int> clicks{0};
  static inline POINT at{};
};

COLORREF screen_pixel(int x, int y) {
  HDC screen = GetDC(nullptr);
  const COLORREF c = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return c;
}

bool colour_close(COLORREF a, COLORREF b) {
  auto close = [](int p, int q) { return p - q <= 12 && q - p <= 12; };
  return close(GetRValue(a), GetRValue(b)) && close(GetGValue(a), GetGValue(b)) && close(GetBValue(a), GetBValue(b));
}

TEST(PointerOverlay, TheArrowSitsOnThePointAndClicksGoThrough) {
  const std::wstring dump = dump_path();
  DeleteFileW(dump.c_str());
  ClickTarget below(400, 300, 300, 200);
  kvtest::LogCapture log;
  PointerOverlay overlay;
  overlay.show(500, 380, L"测试机");
  ASSERT_NE(overlay.window, nullptr);
  kvtest::pump_for(300);
  wchar_t cls[64] = {};
  GetClassNameW(overlay.window, cls, 64);
  EXPECT_STREQ(cls, kelvaron::kPointerOverlayClass);
  EXPECT_TRUE(IsWindowVisible(overlay.window));
  const LONG_PTR ex = GetWindowLongPtrW(overlay.window, GWL_EXSTYLE);
  EXPECT_EQ(ex & (WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST | WS_EX_NOACTIVATE),
            WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST | WS_EX_NOACTIVATE);
  // Wine cannot keep a window out of the capture: the fallback line is real.
  EXPECT_EQ(log.count("pointer: overlay ready (this Windows captures it too, 8)") +
                log.count("pointer: overlay ready (kept out of the capture)"),
            1u)
      << log.text();
  RECT r{};
  GetWindowRect(overlay.window, &r);
  EXPECT_EQ(r.left + overlay.hotspotX, 500);
  EXPECT_EQ(r.top + overlay.hotspotY, 380);
  EXPECT_EQ(r.right - r.left, overlay.width);

  // Inside the arrow the accent shows; beside its diagonal the window below.
  EXPECT_TRUE(colour_close(screen_pixel(504, 392), kelvaron::kPointerAccent)) << std::hex << screen_pixel(504, 392);
  EXPECT_FALSE(colour_close(screen_pixel(500 + 12, 380 + 3), kelvaron::kPointerColourKey)) << "the key colour is cut out";

  // The dump holds exactly the drawing.
  EXPECT_EQ(kvtest::file_size(dump), 54 + static_cast<int64_t>(overlay.width) * overlay.height * 4);
  const std::string head = kvtest::read_file(dump).substr(0, 2);
  EXPECT_EQ(head, "BM");

  // A click on the arrow lands on the window below.
  const int before = ClickTarget::clicks.load();
  kvtest::click(504, 392);
  ASSERT_TRUE(kvtest::pump_until([&] { return ClickTarget::clicks.load() > before; }, 10000));
  EXPECT_EQ(ClickTarget::at.x, 104);
  EXPECT_EQ(ClickTarget::at.y, 92);

  // Moving only moves; the same label at the same DPI is not drawn again.
  const int drawn = overlay.redraws;
  overlay.show(520, 400, L"测试机");
  EXPECT_EQ(overlay.redraws, drawn);
  GetWindowRect(overlay.window, &r);
  EXPECT_EQ(r.left + overlay.hotspotX, 520);
  // A new name is drawn anew, its tag wider.
  const int narrow = overlay.width;
  overlay.show(520, 400, L"一台名字很长的测试电脑");
  EXPECT_EQ(overlay.redraws, drawn + 1);
  EXPECT_GT(overlay.width, narrow);

  // Hiding keeps the window for the next time.
  const HWND window = overlay.window;
  overlay.hide();
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(IsWindow(window));
  overlay.show(510, 390, L"");
  EXPECT_EQ(overlay.window, window);
  EXPECT_EQ(overlay.label, L"对方");
  EXPECT_TRUE(IsWindowVisible(window));
  DeleteFileW(dump.c_str());
}

// Another monitor's scaling redraws the arrow at its size.
TEST(PointerOverlay, ADifferentDpiRedrawsAtTheNewSize) {
  kelvaron::set_pointer_dpi_for_tests([](POINT p) -> UINT { return p.x >= 1000 ? 144u : 96u; });
  PointerOverlay overlay;
  overlay.show(200, 200, L"甲");
  const int w96 = overlay.width;
  const int h96 = overlay.height;
  EXPECT_EQ(h96, 52);
  EXPECT_EQ(overlay.hotspotX, 4);
  overlay.show(1200, 200, L"甲");
  EXPECT_EQ(overlay.dpi, 144u);
  EXPECT_EQ(overlay.height, 78);
  EXPECT_EQ(overlay.hotspotX, 6);
  EXPECT_GE(overlay.width, w96 * 3 / 2 - 2);
  kelvaron::set_pointer_dpi_for_tests(nullptr);
}

}  // namespace
