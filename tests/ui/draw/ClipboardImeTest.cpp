// Clipboard text and input-method compositions on a real window. The
// clipboard is prefix-wide: this executable runs under the "clipboard" lock.
#include <imm.h>

#include "support/ClipTestSupport.h"
#include "ui/draw/TextStyles.h"

namespace {

// The second test registers the same class name again. That call fails and its result is ignored,
// because the class from the first registration still serves CreateWindowExW.
class PlainWindow {
 public:
  PlainWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KvTextUtilWindow";
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(0, wc.lpszClassName, L"text", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 200,
                           nullptr, nullptr, wc.hInstance, nullptr);
  }
  ~PlainWindow() {
    if (hwnd) DestroyWindow(hwnd);
  }
  void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  HWND hwnd = nullptr;
};

using kvtest::clipboard_text;

TEST(ClipboardText, PutsTextAndLeavesTheClipboardAloneForEmptyText) {
  PlainWindow w;
  ASSERT_TRUE(w.hwnd);
  ui::setClipboardText(w.hwnd, L"远程控制\r\n第二行");
  EXPECT_EQ(clipboard_text(), L"远程控制\r\n第二行");
  // The sequence number changes with every change of the clipboard, so an equal number shows that
  // empty text did not even clear it.
  const DWORD sequence = GetClipboardSequenceNumber();
  ui::setClipboardText(w.hwnd, L"");
  EXPECT_EQ(GetClipboardSequenceNumber(), sequence);
  EXPECT_EQ(clipboard_text(), L"远程控制\r\n第二行");
  // Held open by someone else: nothing happens, nothing breaks.
  ASSERT_TRUE(OpenClipboard(nullptr));
  // The clipboard is open under a null window here, so opening it for w.hwnd is refused until
  // CloseClipboard.
  ui::setClipboardText(w.hwnd, L"other");
  CloseClipboard();
  EXPECT_EQ(clipboard_text(), L"远程控制\r\n第二行");
}

TEST(ImeText, ReadsARealCompositionAndNothingAfterIt) {
  PlainWindow w;
  ASSERT_TRUE(w.hwnd);
  SetForegroundWindow(w.hwnd);
  SetFocus(w.hwnd);
  HIMC context = ImmGetContext(w.hwnd);
  ASSERT_TRUE(context);
  EXPECT_EQ(ui::compositionString(context, GCS_COMPSTR), L"");
  // The length counts bytes, not characters: two wchar_t of 2 bytes make 4.
  ASSERT_TRUE(ImmSetCompositionStringW(context, SCS_SETSTR, const_cast<wchar_t*>(L"ni"), 4, nullptr, 0));
  w.Pump();
  EXPECT_EQ(ui::compositionString(context, GCS_COMPSTR), L"ni");
  // Completing moves the text from the composition string to the result string, so the next read
  // of GCS_COMPSTR is empty.
  ImmNotifyIME(context, NI_COMPOSITIONSTR, CPS_COMPLETE, 0);
  w.Pump();
  EXPECT_EQ(ui::compositionString(context, GCS_COMPSTR), L"");
  ImmReleaseContext(w.hwnd, context);
}

}  // namespace
