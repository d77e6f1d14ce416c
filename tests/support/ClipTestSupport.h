// Clipboard tests: OLE on the UI thread (the test's main thread), the copier
// and paste-client fixtures run while the UI thread keeps pumping (the
// clipboard's owner window may be ours and must answer), and a clean
// clipboard between tests. Every executable using these takes the CTest
// resource lock "clipboard": the clipboard belongs to the whole prefix.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace kvtest {

// OleInitialize on the calling thread, once, and the UI dispatcher.
void clip_ui_up();

// A command-line argument in double quotes (no trailing-backslash issue for
// the paths the tests use).
std::wstring quoted(const std::wstring& text);

// clip_copier.exe with the arguments; its exit code (nullopt on a hang).
std::optional<DWORD> run_copier(const std::wstring& args);

// clip_paste.exe with the arguments, pumping the UI thread until it ends; its
// JSON line (null when it printed none) and exit code.
struct PasteResult {
  std::optional<DWORD> exit_code;
  nlohmann::json json;
};
// `each_pass` (when given) runs on every pass of the pumping loop, on this
// thread, so a test can act while the client reads.
PasteResult run_paste(const std::wstring& args, DWORD timeout_ms = 120000,
                      const std::function<void()>& each_pass = nullptr);

// Empties the clipboard (as this process, no owner window).
void clear_clipboard();

// Unicode text on the clipboard, as this process; empty when there is none.
std::wstring clipboard_text();
bool set_clipboard_text(const std::wstring& text);

}  // namespace kvtest
