// The display adapters the system knows (SetupAPI), with what the virtual
// display's guard needs to know of each. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

struct DisplayAdapter {
  std::wstring instance_id;
  std::wstring name;         // friendly name, else device description
  bool indirect = false;     // upper filters hold "IndirectKmd"
  bool ours = false;         // our own software device
  bool same_driver = false;  // not ours, but its hardware identifiers hold "MttVDD"
  uint32_t monitors = 0;     // child devices of class "Monitor"
};

std::vector<DisplayAdapter> list_display_adapters();

// Fills `ours` and `same_driver` from the instance identifier and the
// hardware identifiers.
void classify_adapter(DisplayAdapter* adapter, const std::vector<std::wstring>& hardware_ids);

// The first adapter that is not ours, is indirect, and has a monitor or is of
// the same driver; null when none.
const DisplayAdapter* foreign_virtual_display(const std::vector<DisplayAdapter>& adapters);

// Whether any entry of `list` contains `wanted`, without regard to case.
bool any_contains(const std::vector<std::wstring>& list, const std::wstring& wanted);

}  // namespace kelvaron
