/*
 * Cuts a launch that holds a link down to the program path, one profile pair and the link, and
 * counts the arguments dropped. Without a link it returns false and leaves both outputs untouched.
 */
#include "app/shell/LinkLaunch.h"

#include <cwchar>

namespace kelvaron {

bool is_link_argument(const std::wstring& argument) {
  static const wchar_t kScheme[] = L"kelvaron:";
  const size_t n = wcslen(kScheme);
  return argument.size() >= n && _wcsnicmp(argument.c_str(), kScheme, n) == 0;
}

bool link_launch_arguments(const std::vector<std::wstring>& args, std::vector<std::wstring>* kept, size_t* ignored) {
  // 0 can stand for "no link" because args[0] is the program path.
  size_t link = 0;
  for (size_t i = 1; i < args.size() && link == 0; ++i) {
    if (is_link_argument(args[i])) link = i;
  }
  if (link == 0) return false;
  size_t profile = 0;  // index of the value of the last pair before the link
  // Only pairs that end before the link count. For exe --profile a --tray link, `profile` is 2,
  // four arguments are kept and one is ignored.
  for (size_t i = 1; i + 1 < link; ++i) {
    if (args[i] == L"--profile") profile = ++i;
  }
  kept->clear();
  kept->push_back(args[0]);
  if (profile != 0) {
    kept->push_back(L"--profile");
    kept->push_back(args[profile]);
  }
  kept->push_back(args[link]);
  *ignored = args.size() - kept->size();
  return true;
}

}  // namespace kelvaron
