#include "support/ClipTestSupport.h"

#include <ole2.h>

#include <cstring>
#include <mutex>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

namespace kvtest {

void clip_ui_up() {
  static const bool ole = SUCCEEDED(OleInitialize(nullptr));
  (void)ole;
  use_ui_dispatcher();
}

std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

namespace {

std::optional<DWORD> run_pumping(const std::wstring& command, const std::wstring& out_path, DWORD timeout_ms,
                                 const std::function<void()>& each_pass = nullptr) {
  ChildProcess child;
  if (!child.start(command, out_path)) return std::nullopt;
  // Pumps between short waits for the child: the clipboard's owner window may
  // be one of this thread's, and the child's clipboard calls wait for it.
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (each_pass) each_pass();
    if (std::optional<DWORD> code = child.wait(5)) return code;
    if (GetTickCount64() >= deadline) return std::nullopt;
  }
}

}  // namespace

std::optional<DWORD> run_copier(const std::wstring& args) {
  return run_pumping(quoted(exe_dir() + L"\\clip_copier.exe") + L" " + args, {}, 60000);
}

PasteResult run_paste(const std::wstring& args, DWORD timeout_ms, const std::function<void()>& each_pass) {
  TempDir dir;
  const std::wstring out = dir / L"paste.json";
  PasteResult result;
  result.exit_code = run_pumping(quoted(exe_dir() + L"\\clip_paste.exe") + L" " + args, out, timeout_ms, each_pass);
  const std::string text = read_file(out);
  result.json = nlohmann::json::parse(text, nullptr, false);
  if (result.json.is_discarded()) result.json = nullptr;
  return result;
}

void clear_clipboard() {
  for (int i = 0; i < 50; ++i) {
    if (OpenClipboard(nullptr)) {
      EmptyClipboard();
      CloseClipboard();
      return;
    }
    Sleep(10);
  }
}

// A test that polls this every few milliseconds held the clipboard open much
// of the time (under Wine a read of another program's text goes through that
// program), and a program under test may find it open on each of its five
// tries in 50 ms and give up writing. So it is opened only when it changed.
std::wstring clipboard_text() {
  static std::mutex mutex;
  static DWORD read_at = 0;  // the change last read; 0: none
  static std::wstring last;
  std::lock_guard<std::mutex> lock(mutex);
  const DWORD sequence = GetClipboardSequenceNumber();
  if (sequence != 0 && sequence == read_at) return last;
  std::wstring out;
  if (!OpenClipboard(nullptr)) return out;
  bool read = false;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const wchar_t* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out = p;
      read = true;
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  // A clipboard without text, or whose owner did not render it, is read again.
  read_at = read ? sequence : 0;
  last = out;
  return out;
}

bool set_clipboard_text(const std::wstring& text) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  bool ok = false;
  if (memory) {
    std::memcpy(GlobalLock(memory), text.c_str(), bytes);
    GlobalUnlock(memory);
    ok = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    if (!ok) GlobalFree(memory);
  }
  CloseClipboard();
  return ok;
}

}  // namespace kvtest
