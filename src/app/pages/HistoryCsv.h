// The history's CSV export: the file text (UTF-8 with a byte-order mark,
// CR LF line ends, text fields guarded against being read as formulas) and
// the write into a folder the user picked, which never overwrites a file.
//
// csvField, historyCsv and csvFileName are pure; writeExportFile touches the
// file system. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/pages/HistoryEntry.h"

namespace kelvaron {

constexpr int kExportNameTries = 99;  // the name itself, then "-2" .. "-99"

// One field: with `guard`, a leading "'" keeps a spreadsheet from reading the
// text as a formula; quoted when it holds a comma, a double quote or a line break.
std::wstring csvField(const std::wstring& text, bool guard);
// The whole file, byte for byte.
std::string historyCsv(const std::vector<HistoryEntry>& entries);
// "连接记录-YYYYMMDD-hhmmss.csv" of the local time of `wallMs`; "连接记录.csv"
// when that has no local time.
std::wstring csvFileName(int64_t wallMs);

// Writes `bytes` as `name` in `folder` (which ends in "\" or "/"), or, when
// that name is taken, as the first free "-2" .. "-99" variant. The text goes to
// a new temporary file beside it first and is moved without replacing, so a
// file that appears meanwhile is never overwritten: the next name is tried.
// Empty on failure, with nothing left behind; otherwise the path written.
std::wstring writeExportFile(const std::wstring& folder, const std::wstring& name, const std::string& bytes);

#if defined(KELVARON_TEST_BUILD)
// Called with the chosen path just before the move; nullptr removes it.
void set_export_move_hook_for_tests(std::function<void(const std::wstring& path)> hook);
#endif

}  // namespace kelvaron
