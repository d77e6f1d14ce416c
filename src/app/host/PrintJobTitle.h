// How a printed document is named in notes and toasts, on both ends.
#pragma once

#include <string>

namespace kelvaron {

// "一份文档" for an empty name, else the name, made safe to show, in "《" "》".
std::wstring print_job_title(const std::wstring& name);

}  // namespace kelvaron
