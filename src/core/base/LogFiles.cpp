// Where logs and dumps live, and the rules of the log families.
#include "core/base/Log.h"
#include "core/base/FsUtil.h"
#include "core/base/LogInternal.h"

#include <cstdio>
#include <cwchar>
#include <ctime>

namespace kelvaron {

// Builds log paths from log_base_name and the environment, and decides which files in the logs
// folder are outdated or belong to this process's family. Bases in kDailyBases get the local date
// in their stem, others a fixed name. log_stem writes that shape and belongs_to_family reads it
// back, so the two must change together. Pruning goes by the date in the name, latest_log_file by
// the last write time.
std::wstring log_base_name = L"Kelvaron";

namespace {

const wchar_t* const kDailyBases[] = {L"Kelvaron", L"Kelvaron-service", L"Kelvaron-service-update",
                                      L"Kelvaron-probe"};

bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool ends_with_log(const std::wstring& name, size_t pos) {
  // The subtraction is unsigned, so pos must not exceed the name's length; belongs_to_family keeps
  // to that.
  return name.size() - pos == 4 && _wcsicmp(name.c_str() + pos, L".log") == 0;
}

}  // namespace

bool is_daily_log_base(const std::wstring& base) {
  for (const wchar_t* daily : kDailyBases)
    if (base == daily) return true;
  return false;
}

std::wstring log_root_dir() {
  wchar_t value[300];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value, 300);
  // For a buffer that is too small the call returns the size needed, so this range test also
  // rejects overlong values, along with an unset or empty variable (0).
  if (n >= 1 && n <= 259) return std::wstring(value, n) + L"\\Kelvaron";
  return L".";
}

std::wstring log_stem() {
  const std::wstring base = log_base_name;
  if (!is_daily_log_base(base)) return base;
  SYSTEMTIME t;
  GetLocalTime(&t);
  wchar_t date[16];
  swprintf(date, 16, L"%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
  return base + L"-" + date;
}

std::wstring log_file_path() { return log_root_dir() + L"\\logs\\" + log_stem() + L".log"; }

namespace detail {

bool date_in_log_name(const std::wstring& name, int& year, int& month, int& day) {
  for (size_t i = 0; i < name.size(); ++i) {
    int y = 0, m = 0, d = 0;
    // Tried at every position. In "Kelvaron-2024-05-03.log" the dash before the year makes %4d
    // take "-202", the "4" that follows is no dash, and the next position matches.
    if (swscanf(name.c_str() + i, L"%4d-%2d-%2d", &y, &m, &d) == 3 && y > 2000 && m >= 1 &&
        m <= 12 && d >= 1 && d <= 31) {
      year = y;
      month = m;
      day = d;
      return true;
    }
  }
  return false;
}

void prune_old_logs(const std::wstring& folder) {
  const time_t now = time(nullptr);
  for (const std::wstring& name : list_files(folder, L"*.log")) {
    int y, m, d;
    if (!date_in_log_name(name, y, m, d)) continue;
    tm day{};
    day.tm_year = y - 1900;
    day.tm_mon = m - 1;
    day.tm_mday = d;
    // Lets mktime find out whether summer time applied, so that start is local midnight of that
    // day.
    day.tm_isdst = -1;
    const time_t start = mktime(&day);
    if (start == static_cast<time_t>(-1)) continue;
    // The limit is 7 * 86400 = 604800 seconds: without a clock change, a log dated the 1st
    // survives until midnight at the start of the 8th.
    if (difftime(now, start) > kLogKeepDays * 86400.0) DeleteFileW((folder + L"\\" + name).c_str());
  }
}

bool belongs_to_family(const std::wstring& name, const std::wstring& base) {
  if (base.size() >= name.size()) return false;
  if (_wcsnicmp(name.c_str(), base.c_str(), base.size()) != 0) return false;
  size_t pos = base.size();
  if (is_daily_log_base(base)) {
    // "-YYYY-MM-DD"
    static const char kShape[] = "-dddd-dd-dd";
    // Each d must be a digit and anything else a dash; pos ends just behind the date.
    for (size_t i = 0; kShape[i]; ++i, ++pos) {
      if (pos >= name.size()) return false;
      const wchar_t c = name[pos];
      if (kShape[i] == 'd' ? !is_digit(c) : c != L'-') return false;
    }
  }
  if (ends_with_log(name, pos)) return true;
  // A rotated file has one or two digits before the extension, as in "Kelvaron-2024-05-03.12.log".
  // The scan stops at three digits, so ".100.log" is refused.
  if (pos < name.size() && name[pos] == L'.') {
    size_t digits = 0;
    size_t q = pos + 1;
    while (q < name.size() && is_digit(name[q]) && digits < 3) ++q, ++digits;
    return digits >= 1 && digits <= 2 && ends_with_log(name, q);
  }
  return false;
}

}  // namespace detail

std::wstring latest_log_file() {
  const std::wstring folder = log_root_dir() + L"\\logs";
  const std::wstring base = log_base_name;
  std::wstring best;
  FILETIME best_time{};
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*.log").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return {};
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::wstring name = data.cFileName;
    if (!detail::belongs_to_family(name, base)) continue;
    // The first match is taken as it is; on equal times the one found earlier stays.
    if (best.empty() || CompareFileTime(&data.ftLastWriteTime, &best_time) > 0) {
      best = name;
      best_time = data.ftLastWriteTime;
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return best.empty() ? std::wstring() : folder + L"\\" + best;
}

}  // namespace kelvaron
