/*
 * Finds the keys Windows reports as down at the moment of the call and releases them with one
 * batch of marked key-ups, keeping no state between calls.
 */
#include "host/input/StuckKeys.h"

#include <windows.h>

#include <vector>

#include "host/input/InputOrigin.h"

namespace kelvaron {

namespace {
constexpr size_t kMaxStuckKeys = 64;
}

bool is_extended_key(unsigned vk) {
  switch (vk) {
    case VK_RCONTROL: case VK_RMENU: case VK_INSERT: case VK_DELETE: case VK_HOME: case VK_END:
    case VK_PRIOR: case VK_NEXT: case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN:
    case VK_DIVIDE: case VK_NUMLOCK: case VK_LWIN: case VK_RWIN: case VK_APPS: case VK_SNAPSHOT:
      return true;
    default:
      return false;
  }
}

unsigned release_stuck_keys() {
  std::vector<INPUT> ups;
  for (unsigned vk = 1; vk <= 255 && ups.size() < kMaxStuckKeys; ++vk) {
    if (vk == VK_CAPITAL || vk == VK_NUMLOCK || vk == VK_SCROLL) continue;
    if ((GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) == 0) continue;
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = static_cast<WORD>(vk);
    in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    // The extended flag is what tells right Ctrl from left Ctrl, which share a scan code.
    in.ki.dwFlags = KEYEVENTF_KEYUP | (is_extended_key(vk) ? KEYEVENTF_EXTENDEDKEY : 0);
    in.ki.dwExtraInfo = kInputOriginMarker;
    ups.push_back(in);
  }
  // A result of 0 can thus mean that nothing was held, or that the system took none of the
  // records.
  if (ups.empty()) return 0;
  return SendInput(static_cast<UINT>(ups.size()), ups.data(), sizeof(INPUT));
}

}  // namespace kelvaron
