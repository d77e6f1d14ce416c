#include "host/input/TargetIntegrity.h"

#include "core/shell/Privilege.h"

namespace kelvaron {

bool target_above(DWORD own_level, DWORD target_level, bool target_is_us) {
  if (target_is_us) return false;
  if (target_level == 0) return true;
  return target_level > own_level;
}

bool pointer_target_above_us() {
  POINT point{};
  if (!GetCursorPos(&point)) return false;
  HWND window = WindowFromPoint(point);
  if (!window) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == 0) return false;
  if (pid == GetCurrentProcessId()) return false;
  const DWORD own = integrity_level(GetCurrentProcess());
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) {
    // Only a refusal says something about the target; a process that is
    // gone already is no obstacle.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  const DWORD level = integrity_level(process);
  CloseHandle(process);
  return target_above(own, level, false);
}

}  // namespace kelvaron
