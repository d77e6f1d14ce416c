// What the input lock's low-level hooks cost the controller's input: the time
// from SendInput of a key to its WM_KEYDOWN in a window of this process, with
// the lock off and then on, in the same run. Prints p50 and p99 of each and
// their ratios (lock on / lock off). Needs a desktop (Xvfb under Wine).
//
// Usage: bench_input_lock.exe [keys per round, default 2000]
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/accessories/InputLock.h"

using namespace kelvaron;

namespace {

LARGE_INTEGER g_sent{};
bool g_arrived = false;
double g_ms = 0;

double ms_between(const LARGE_INTEGER& a, const LARGE_INTEGER& b) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return static_cast<double>(b.QuadPart - a.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

LRESULT CALLBACK proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_KEYDOWN && wp == 'A') {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    g_ms = ms_between(g_sent, now);
    g_arrived = true;
  }
  return DefWindowProcW(w, m, wp, lp);
}

void send_key(bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = 'A';
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW('A', MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  SendInput(1, &in, sizeof(in));
}

// One round: `count` keys, each waited for; the latencies in ms.
std::vector<double> round_trip(uint32_t count) {
  std::vector<double> out;
  for (uint32_t i = 0; i < count; ++i) {
    g_arrived = false;
    QueryPerformanceCounter(&g_sent);
    send_key(false);
    const DWORD deadline = GetTickCount() + 5000;
    MSG msg;
    while (!g_arrived && GetTickCount() < deadline) {
      if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT) == WAIT_OBJECT_0) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      }
    }
    send_key(true);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (g_arrived) out.push_back(g_ms);
  }
  std::sort(out.begin(), out.end());
  return out;
}

double pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t count = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 2000;
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KelvaronBenchInputLock";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"bench", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200, nullptr,
                                nullptr, wc.hInstance, nullptr);
  if (!window || count == 0) {
    std::fprintf(stderr, "no window (a desktop is needed)\n");
    return 1;
  }
  SetForegroundWindow(window);
  SetFocus(window);
  round_trip(50);  // warm-up
  const std::vector<double> off = round_trip(count);
  InputLock lock;
  if (!lock.engage(window, window)) {
    std::fprintf(stderr, "the lock's hooks could not be installed\n");
    return 1;
  }
  const std::vector<double> on = round_trip(count);
  lock.release();
  std::printf("input lock off: %zu keys, p50 %.3f ms, p99 %.3f ms\n", off.size(), pct(off, 0.5), pct(off, 0.99));
  std::printf("input lock on:  %zu keys, p50 %.3f ms, p99 %.3f ms\n", on.size(), pct(on, 0.5), pct(on, 0.99));
  if (pct(off, 0.5) > 0 && pct(off, 0.99) > 0) {
    std::printf("ratio on/off:   p50 %.2f, p99 %.2f\n", pct(on, 0.5) / pct(off, 0.5), pct(on, 0.99) / pct(off, 0.99));
  }
  DestroyWindow(window);
  return 0;
}
