// Pieces shared by the logger's files; not for other callers.
#pragma once

#include <string>
#include <vector>

namespace kelvaron::detail {

// The first "YYYY-MM-DD" in a log file name with a year above 2000.
bool date_in_log_name(const std::wstring& name, int& year, int& month, int& day);

// Deletes the dated logs in `folder` whose day began more than a week ago.
void prune_old_logs(const std::wstring& folder);

// Whether a log file name belongs to the family of `base`.
bool belongs_to_family(const std::wstring& name, const std::wstring& base);

}  // namespace kelvaron::detail
