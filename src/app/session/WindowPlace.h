// A session window's saved place as device_prefs.json keeps it ("window":
// "x,y,width,height,maximized,dpi"), read back strictly and fitted to the
// monitors that exist when it is used, and the per-monitor DPI helpers.
//
// parse_placement and clamp_placement are pure; the monitor helpers ask the
// system (UI thread).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelvaron {

constexpr int kPlaceMaxCoordinate = 1000000;
constexpr int kPlaceMaxExtent = 100000;
constexpr int kPlaceMinDpi = 48;
constexpr int kPlaceMaxDpi = 960;
constexpr int kPlaceMinWidthDip = 640;
constexpr int kPlaceMinHeightDip = 360;

// A window's normal rectangle in screen pixels.
struct PlaceRecord {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool maximized = false;
  int dpi = 96;
};

// One monitor's work area in screen pixels and its DPI.
struct MonitorArea {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int dpi = 96;
};

// Exactly six comma-separated decimal integers (an optional "-", digits,
// fitting 32 bits), each within its range; false for anything else.
bool parse_placement(std::string_view text, PlaceRecord* out);
// The text parse_placement reads.
std::string placement_text(const PlaceRecord& place);
// The place moved onto the monitor it overlaps most (the first one when it
// overlaps none, centred there), scaled from its DPI to the monitor's, at
// least 640 x 360 DIPs and at most the work area; false without a usable
// monitor.
bool clamp_placement(const PlaceRecord& saved, const std::vector<MonitorArea>& monitors, PlaceRecord* out);

// The monitor's effective DPI (GetDpiForMonitor, looked up in shcore once),
// else the fallback.
int monitor_dpi(HMONITOR monitor, int fallback);
// The monitor's work area and DPI; an empty area with DPI 96 when the monitor
// cannot be read.
MonitorArea monitor_area(HMONITOR monitor, int fallback);

}  // namespace kelvaron
