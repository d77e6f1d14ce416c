// The names the interface shows for the host's displays: numbered in
// left-to-right desktop order, marked primary or virtual, with the monitor's
// model when the host knows a real one.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/link/Packet.h"

namespace kelvaron {

// Bit 3 of a display record: the host numbers its displays.
constexpr uint32_t kDisplayNumbered = 8;

struct DisplayItem {
  int32_t id = 0;
  bool shown = false;
  bool virtual_display = false;
  std::wstring name;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// One name per record, in record order.
std::vector<std::wstring> display_names(const std::vector<DisplayEntry>& records);

// The records with their names.
std::vector<DisplayItem> display_items(const std::vector<DisplayEntry>& records);

}  // namespace kelvaron
