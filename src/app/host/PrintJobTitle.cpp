/*
 * Puts title marks around a non-empty name after display_safe_text has processed it.
 */
#include "app/host/PrintJobTitle.h"

#include "core/base/DisplaySafeText.h"

namespace kelvaron {

std::wstring print_job_title(const std::wstring& name) {
  if (name.empty()) return L"一份文档";
  return L"《" + display_safe_text(name) + L"》";
}

}  // namespace kelvaron
