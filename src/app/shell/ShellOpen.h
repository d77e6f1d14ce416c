// The shell's ways of showing a path to the user: opening a file, folder or
// web link with its "open" verb, and opening a file's folder in the file
// manager with the file selected. UI thread; the caller is in a COM
// apartment.
#pragma once

#include <functional>
#include <string>

namespace kelvaron {

// ShellExecuteW "open" in a normal window; false (logged) when the shell
// refused.
bool shell_open(const std::wstring& target);
// SHOpenFolderAndSelectItems on the path's item-ID list; false (logged) when
// the path has no item or the shell refused.
bool shell_show_in_folder(const std::wstring& path);

#if defined(KELVARON_TEST_BUILD)
// Takes both in place of the shell ("open" or "select", then the target) and
// answers with the recorder's result; an empty one restores the shell.
void set_shell_open_for_tests(std::function<bool(const std::wstring& verb, const std::wstring& target)> recorder);
#endif

}  // namespace kelvaron
