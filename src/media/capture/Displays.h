// The host's list of displays with stable numbers (after the Windows device
// names \\.\DISPLAYn), from DXGI with a GDI fallback, and the frame rate the
// frame-rate setting stands for.
//
// Threads: any; the shared state is the last listing (behind a lock),
// KELVARON_FAKE_DISPLAYS (test hosts: "2" two halves, "small" a small
// top-left corner) and the virtual display's dry-run flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/link/Packet.h"

namespace kelvaron {

constexpr uint32_t kDisplayFlagPrimary = 0x1;
constexpr uint32_t kDisplayFlagVirtual = 0x2;
constexpr uint32_t kDisplayFlagNumbered = 0x8;
constexpr uint32_t kFirstUnnumberedDisplayId = 101;

struct DisplayRecord {
  uint32_t id = 0;
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t flags = 0;
  std::string name;  // the monitor's description, UTF-8
  uint32_t adapter = 0;
  uint32_t output = 0;
  std::wstring device_name;  // \\.\DISPLAYn
  std::wstring adapter_name;
};

// Set while the simulated virtual display of the dry run is on: the only
// display is then split in two, the second marked virtual.
extern std::atomic<bool> virtual_display_dry_run;

// The displays, numbered. DXGI is asked again only when what Windows tells
// of its display devices and monitors changed since the last listing.
std::vector<DisplayRecord> enum_displays();

// How many listings asked DXGI (or GDI, when DXGI listed none).
uint64_t display_listings_for_tests();

// Ids from the device names (\\.\DISPLAY + 1..4 digits, not 0, first come),
// 101 upward for the others; flag 0x8 on all; sorted by id, stable.
void number_displays(std::vector<DisplayRecord>& list);

// With exactly one display at least 4 pixels wide: halves it and adds the
// right half as a second, non-primary display (virtual when asked).
void split_single_display(std::vector<DisplayRecord>& list, bool mark_virtual);

// "\\.\DISPLAY1@0,0:1920x1080*;" per display.
std::string displays_text(const std::vector<DisplayRecord>& list);

std::vector<DisplayEntry> display_list(const std::vector<DisplayRecord>& list);

// 30, 60, 90, 144, 240 and 360 as they are; anything else reads the primary
// display's refresh rate: 60 when unknown or below 24, at most 144.
uint32_t display_frame_rate(uint32_t setting);
// The rule with the refresh rate given (negative: it could not be read).
uint32_t frame_rate_for_setting(uint32_t setting, int refresh_hz);

}  // namespace kelvaron
