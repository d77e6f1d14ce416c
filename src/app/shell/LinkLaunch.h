// A launch by a "kelvaron:" link. The shell starts the program with the link
// as one argument of the registered command, but a link may hold a double
// quote and so end that argument early and add switches of its own
// ("--uninstall --quiet", "--setup ..."). A launch with a link argument is
// therefore only a link launch: no run mode, and of the other arguments only a
// "--profile" pair before the link counts.
//
// Pure; any thread.
#pragma once

#include <string>
#include <vector>

namespace kelvaron {

// Whether the argument begins with "kelvaron:" in any letter case.
bool is_link_argument(const std::wstring& argument);

// False when no argument after the program path is a link. Otherwise true,
// with `kept` holding the program path, the last "--profile" pair that stands
// wholly before the first link, and that link; `ignored` counts the rest.
bool link_launch_arguments(const std::vector<std::wstring>& args, std::vector<std::wstring>* kept, size_t* ignored);

}  // namespace kelvaron
