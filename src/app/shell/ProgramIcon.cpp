/*
 * Loads the program icon from the executable's resources and keeps each handle in a map keyed by
 * pixel size.
 */
#include "app/shell/ProgramIcon.h"

#include <map>

#include "core/base/Log.h"

namespace kelvaron {

HICON load_app_icon(int pixels) {
  // Never freed: the handles live as long as the process.
  static auto* loaded = new std::map<int, HICON>;
  auto found = loaded->find(pixels);
  if (found != loaded->end()) return found->second;
  HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIconResource),
                                             IMAGE_ICON, pixels, pixels, LR_DEFAULTCOLOR));
  // Returning before the emplace keeps a failed load out of the map, where a null would be handed
  // out from then on.
  if (!icon) {
    LOG_WARN("shell: program icon at %d px not loaded (error %lu)", pixels, GetLastError());
    return nullptr;
  }
  loaded->emplace(pixels, icon);
  return icon;
}

}  // namespace kelvaron
