/*
 * Converts a window place to text and back, and fits a saved place to the monitors present now.
 * The text holds six integers separated by commas: left, top, width, height, a maximised flag of 0
 * or 1, and the DPI. clamp_placement takes such a record with a list of monitor areas, picks one,
 * rescales the size to its DPI and moves the rectangle inside it. monitor_area builds one entry of
 * that list.
 */
#include "app/session/WindowPlace.h"

#include <shellscalingapi.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "app/shell/Monitors.h"

namespace kelvaron {

namespace {

// One number of the text: an optional "-" and one or more digits, within
// 32 bits; the position moves past it.
bool read_number(std::string_view text, size_t* pos, int* out) {
  size_t i = *pos;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  const size_t digits = i;
  long long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    // Stops long inputs before the 64-bit value can overflow. The extra 1 admits 2147483648, which
    // is valid only after a minus; the range test below refuses it otherwise.
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
    ++i;
  }
  if (i == digits) return false;
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  *pos = i;
  return true;
}

bool within(int value, int low, int high) { return value >= low && value <= high; }

// a * m / d rounded to nearest, for the positive sizes and DPIs of a place.
int scale_round(int a, int m, int d) {
  // The product is formed in 64 bits, and half the divisor rounds it: 103 from 96 to 120 DPI is
  // 128.75 and gives 129.
  return static_cast<int>((static_cast<long long>(a) * m + d / 2) / d);
}

long long overlap(const PlaceRecord& r, const MonitorArea& m) {
  const long long w = std::min(r.right, m.right) - std::max(r.left, m.left);
  const long long h = std::min(r.bottom, m.bottom) - std::max(r.top, m.top);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

// All six numbers are read and checked before out is written, so a failed parse leaves it
// untouched. Spaces, missing fields and trailing text are refused.
bool parse_placement(std::string_view text, PlaceRecord* out) {
  int v[6] = {};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ',') return false;
      ++pos;
    }
    if (!read_number(text, &pos, &v[i])) return false;
  }
  if (pos != text.size()) return false;
  if (!within(v[0], -kPlaceMaxCoordinate, kPlaceMaxCoordinate) ||
      !within(v[1], -kPlaceMaxCoordinate, kPlaceMaxCoordinate) || !within(v[2], 1, kPlaceMaxExtent) ||
      !within(v[3], 1, kPlaceMaxExtent) || !within(v[4], 0, 1) || !within(v[5], kPlaceMinDpi, kPlaceMaxDpi)) {
    return false;
  }
  out->left = v[0];
  out->top = v[1];
  out->right = v[0] + v[2];
  out->bottom = v[1] + v[3];
  out->maximized = v[4] == 1;
  out->dpi = v[5];
  return true;
}

std::string placement_text(const PlaceRecord& place) {
  char text[96];
  // Width and height are stored instead of right and bottom: edges 10, 20, 810, 620 at 96 DPI, not
  // maximised, give "10,20,800,600,0,96".
  std::snprintf(text, sizeof text, "%d,%d,%d,%d,%d,%d", place.left, place.top, place.right - place.left,
                place.bottom - place.top, place.maximized ? 1 : 0, place.dpi);
  return text;
}

bool clamp_placement(const PlaceRecord& saved, const std::vector<MonitorArea>& monitors, PlaceRecord* out) {
  const MonitorArea* chosen = nullptr;
  long long best = 0;
  for (const MonitorArea& m : monitors) {
    if (m.right <= m.left || m.bottom <= m.top) continue;
    const long long o = overlap(saved, m);
    // The first usable monitor is taken even without overlap, so there is a fallback; after that
    // only a larger overlap wins, and ties stay with the earlier one.
    if (!chosen || o > best) {
      chosen = &m;
      best = o;
    }
  }
  if (!chosen) return false;
  const int M = std::clamp(chosen->dpi, kPlaceMinDpi, kPlaceMaxDpi);
  const int D = std::clamp(saved.dpi, kPlaceMinDpi, kPlaceMaxDpi);
  const int areaWidth = chosen->right - chosen->left;
  const int areaHeight = chosen->bottom - chosen->top;
  // The cap to the work area comes last, so it wins over the minimum size on a small monitor. A
  // width of 800 saved at 96 DPI becomes 1200 at 144.
  const int width = std::min(std::max(scale_round(saved.right - saved.left, M, D), scale_round(kPlaceMinWidthDip, M, 96)),
                             areaWidth);
  const int height = std::min(
      std::max(scale_round(saved.bottom - saved.top, M, D), scale_round(kPlaceMinHeightDip, M, 96)), areaHeight);
  int x = 0;
  int y = 0;
  if (best > 0) {
    // Pulled left until the right edge fits, then held at the left edge: 1200 wide at 1000 in an
    // area from 0 to 1920 moves to 720.
    x = std::max(chosen->left, std::min(saved.left, chosen->right - width));
    y = std::max(chosen->top, std::min(saved.top, chosen->bottom - height));
  } else {
    // The saved place touches no monitor, so its position means nothing now and the window is
    // centred.
    x = chosen->left + (areaWidth - width) / 2;
    y = chosen->top + (areaHeight - height) / 2;
  }
  *out = PlaceRecord{x, y, x + width, y + height, saved.maximized, M};
  return true;
}

int monitor_dpi(HMONITOR monitor, int fallback) {
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);
  // Looked up once at run time, so the program still starts on a Windows without this export; the
  // fallback is then returned.
  static const GetDpiForMonitorFn get_dpi = [] {
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shcore ? reinterpret_cast<GetDpiForMonitorFn>(
                        reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  UINT x = 0;
  UINT y = 0;
  if (get_dpi && monitor && SUCCEEDED(get_dpi(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x != 0) {
    return static_cast<int>(x);
  }
  return fallback;
}

MonitorArea monitor_area(HMONITOR monitor, int fallback) {
  RECT work{};
  if (!monitors().work_area(monitor, &work)) return MonitorArea{};
  return MonitorArea{work.left, work.top, work.right, work.bottom, monitor_dpi(monitor, fallback)};
}

}  // namespace kelvaron
