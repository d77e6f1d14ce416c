/*
 * Builds the CSV text of the history and puts it on disk under a name that is still free. Text
 * cells go through csvField, rows are joined as wide text, and the whole is converted to UTF-8
 * once at the end. writeExportFile looks for a free name, has the bytes written and flushed under
 * a temporary name in the same folder, and only then moves them into place. Outside test builds
 * the functions share no state.
 */
#include "app/pages/HistoryCsv.h"

#include <windows.h>

#include <cwctype>

#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"

namespace kelvaron {

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";
// The twelve names must stay in the order of the fields array in historyCsv. They are written
// without csvField, so a new name must not hold a comma, a double quote or a line break.
constexpr wchar_t kHeader[] =
    L"开始时间,方向,名称,设备代码或地址,结果,时长（秒）,流量（字节）,平均帧率,重连次数,验证方式,说明,设备指纹";
constexpr int kTempNameTries = 16;

#if defined(KELVARON_TEST_BUILD)
std::function<void(const std::wstring&)>& moveHook() {
  static std::function<void(const std::wstring&)> hook;
  return hook;
}
#endif

bool isLeadingBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == 0x3000 || c == 0x00A0;
}

// The last four are the full-width forms of the same signs.
bool isFormulaStart(wchar_t c) {
  return c == L'=' || c == L'+' || c == L'-' || c == L'@' || c == 0xFF1D || c == 0xFF0B || c == 0xFF0D ||
         c == 0xFF20;
}

// The candidate name of try n (1: the name itself), "-n" before the extension.
std::wstring numberedName(const std::wstring& name, int n) {
  if (n == 1) return name;
  // Only the last dot counts: "a.b.csv" with n = 2 becomes "a.b-2.csv".
  const size_t dot = name.rfind(L'.');
  const std::wstring suffix = L"-" + std::to_wstring(n);
  if (dot == std::wstring::npos) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// Any failure to read the attributes counts as "free", so this is only a first look; the move in
// writeExportFile decides.
bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A new file beside `target` holding the bytes, flushed; empty on failure.
std::wstring writeTemporary(const std::wstring& target, const std::string& bytes) {
  for (int i = 0; i < kTempNameTries; ++i) {
    wchar_t suffix[48];
    // The try number is below 31, so tries in one tick differ and neighbouring ticks cannot
    // overlap: tick 100 gives 3100 to 3115, tick 101 starts at 3131.
    swprintf(suffix, 48, L".%lu-%llx.tmp", GetCurrentProcessId(),
             static_cast<unsigned long long>(GetTickCount64()) * 31 + static_cast<unsigned long long>(i));
    const std::wstring temp = target + suffix;
    UniqueHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!file.valid()) {
      const DWORD error = GetLastError();
      // Only a name clash is worth another try; other errors end the export.
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      LOG_WARN("history export: cannot create the temporary file (error %lu)", error);
      return {};
    }
    DWORD written = 0;
    // `written` is 32 bits wide, so a text whose size does not fit fails the comparison instead of
    // being accepted cut short.
    const bool ok = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(file.get());
    if (!ok) LOG_WARN("history export: writing the temporary file failed (error %lu)", GetLastError());
    // The file was opened without sharing, so it must be closed before it can be deleted here or
    // moved by the caller.
    file.reset();
    if (ok) return temp;
    DeleteFileW(temp.c_str());
    return {};
  }
  LOG_WARN("history export: no free temporary name");
  return {};
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_export_move_hook_for_tests(std::function<void(const std::wstring& path)> hook) {
  moveHook() = std::move(hook);
}
#endif

std::wstring csvField(const std::wstring& text, bool guard) {
  std::wstring t = text;
  if (guard && !t.empty()) {
    // A leading tab or line break is guarded whatever follows it. Otherwise blanks are skipped
    // only for the test and stay in the text: "  =1" becomes "'  =1".
    if (t[0] == L'\t' || t[0] == L'\r' || t[0] == L'\n') {
      t.insert(t.begin(), L'\'');
    } else {
      size_t i = 0;
      while (i < t.size() && isLeadingBlank(t[i])) ++i;
      if (i < t.size() && isFormulaStart(t[i])) t.insert(t.begin(), L'\'');
    }
  }
  // Quoting comes after the guard so that the apostrophe ends up inside the quotes: =A,"B" becomes
  // "'=A,""B""".
  if (t.find_first_of(L",\"\r\n") == std::wstring::npos) return t;
  std::wstring quoted = L"\"";
  for (wchar_t c : t) {
    if (c == L'"') quoted += L'"';
    quoted += c;
  }
  quoted += L'"';
  return quoted;
}

std::string historyCsv(const std::vector<HistoryEntry>& entries) {
  std::wstring text = kHeader;
  text += L"\r\n";
  for (const HistoryEntry& e : entries) {
    // Same order as kHeader. The four numbers skip csvField and so never get an apostrophe.
    const std::wstring fields[] = {
        csvField(format_clock(static_cast<uint64_t>(e.started)), true),
        csvField(e.outgoing ? L"控制他人" : L"被控制", true),
        csvField(e.displayName, true),
        csvField(e.targetText, true),
        csvField(resultText(e), true),
        std::to_wstring(e.duration / 1000),
        std::to_wstring(e.bytes),
        std::to_wstring(e.fps),
        std::to_wstring(e.reconnects),
        csvField(auth_label(e.admitted), true),
        csvField(utf8_to_wide(e.detail), true),
        csvField(utf8_to_wide(e.fp), true),
    };
    for (size_t i = 0; i < std::size(fields); ++i) {
      if (i > 0) text += L',';
      text += fields[i];
    }
    text += L"\r\n";
  }
  // The mark is already UTF-8 bytes, so it is joined after the conversion.
  return kBom + wide_to_utf8(text);
}

std::wstring csvFileName(int64_t wallMs) {
  const std::wstring stamp = format_clock(static_cast<uint64_t>(wallMs));
  std::wstring digits;
  for (wchar_t c : stamp) {
    // Other characters are dropped, among them the colon, which Windows file names cannot hold:
    // "1-2 3:4" becomes "12-34".
    if (c >= L'0' && c <= L'9') {
      digits += c;
    } else if (c == L' ') {
      digits += L'-';
    }
  }
  if (digits.empty()) return L"连接记录.csv";
  return L"连接记录-" + digits + L".csv";
}

std::wstring writeExportFile(const std::wstring& folder, const std::wstring& name, const std::string& bytes) {
  int n = 1;
  while (n <= kExportNameTries && exists(folder + numberedName(name, n))) ++n;
  if (n > kExportNameTries) {
    LOG_WARN("history export: every file name up to -%d is taken", kExportNameTries);
    return {};
  }
  const std::wstring temp = writeTemporary(folder + numberedName(name, n), bytes);
  if (temp.empty()) return {};
  // Goes on from the name found free above, reusing the same temporary file for each further name.
  for (; n <= kExportNameTries; ++n) {
    const std::wstring path = folder + numberedName(name, n);
#if defined(KELVARON_TEST_BUILD)
    if (moveHook()) moveHook()(path);
#endif
    // Without MOVEFILE_REPLACE_EXISTING the call fails when the name exists, which is what keeps a
    // foreign file intact.
    if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) return path;
    const DWORD error = GetLastError();
    // Someone made the file since it was looked for: never replace it.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) continue;
    LOG_WARN("history export: moving the file into place failed (error %lu)", error);
    break;
  }
  // Reached when the move failed for another reason or the names ran out.
  DeleteFileW(temp.c_str());
  return {};
}

}  // namespace kelvaron
