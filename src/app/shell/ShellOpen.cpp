/*
 * Hands a path or link to the Windows shell, either to open it or to show it selected in its
 * folder, and turns the outcome into a logged true or false.
 */
#include "app/shell/ShellOpen.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "core/base/Log.h"
#include "core/shell/Launch.h"

namespace kelvaron {
namespace {

#if defined(KELVARON_TEST_BUILD)
std::function<bool(const std::wstring&, const std::wstring&)> g_recorder;
#endif

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_shell_open_for_tests(std::function<bool(const std::wstring& verb, const std::wstring& target)> recorder) {
  g_recorder = std::move(recorder);
}
#endif

bool shell_open(const std::wstring& target) {
#if defined(KELVARON_TEST_BUILD)
  // The recorder comes before the launch, so with one set nothing is really opened.
  if (g_recorder) return g_recorder(L"open", target);
#endif
  if (!launch_shell_open(nullptr, target, L"", "the shell's open of a file, folder or link")) {
    LOG_WARN("shell: could not open %ls (%lu)", target.c_str(), GetLastError());
    return false;
  }
  return true;
}

bool shell_show_in_folder(const std::wstring& path) {
#if defined(KELVARON_TEST_BUILD)
  if (g_recorder) return g_recorder(L"select", path);
#endif
  // The file manager would be started with this process's rights.
  if (!launch_allowed("the file manager showing a file")) return false;
  PIDLIST_ABSOLUTE item = ILCreateFromPathW(path.c_str());
  if (!item) {
    LOG_WARN("shell: no item for %ls", path.c_str());
    return false;
  }
  // With no child items given, the shell takes the ID list as the item itself, opens its parent
  // folder and selects it there.
  const HRESULT hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  // Freed before the result is checked, so the failure path does not leak the list.
  ILFree(item);
  if (FAILED(hr)) {
    LOG_WARN("shell: could not show %ls in its folder (0x%08lx)", path.c_str(), static_cast<unsigned long>(hr));
    return false;
  }
  return true;
}

}  // namespace kelvaron
