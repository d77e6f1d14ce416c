// Shared pieces of the editor tests: a window holding editors, typing
// through SendInput, guards that restore the prefix-wide clipboard and caret
// blink time, and pixel helpers for the painted caret.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "support/UiWindowTest.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace edtest {

// A window whose root holds whatever `fill` adds.
struct EditorWindow {
  kvtest::CallLog log;
  std::unique_ptr<kvtest::TestWindow> w;

  bool Open(const std::function<void(ui::Widget& root)>& fill, int width = 640, int height = 400) {
    w = std::make_unique<kvtest::TestWindow>([fill, this](ui::Host&) {
      auto root = std::make_unique<kvtest::ProbeWidget>("root", &log);
      fill(*root);
      return root;
    });
    ui::WindowOptions o;
    o.width = width;
    o.height = height;
    return w->Open(o);
  }
  ui::Host& host() const { return *w->host; }
  // Focus by mouse, with the window holding the keyboard focus.
  bool Focus(ui::Widget* editor) {
    SetForegroundWindow(w->hwnd);
    SetFocus(w->hwnd);
    host().SetFocus(editor, ui::FocusByMouse);
    return kvtest::pump_until([&] { return host().focus == editor && host().windowFocused; });
  }
  POINT Screen(float x, float y) const {
    POINT p{static_cast<LONG>(std::lround(x * w->scale)), static_cast<LONG>(std::lround(y * w->scale))};
    ClientToScreen(w->hwnd, &p);
    return p;
  }
  void Paint() {
    RedrawWindow(w->hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    kvtest::pump();
  }
};

using kvtest::type_units;

// A chord such as Ctrl+Z: modifiers down, key tapped, modifiers up.
inline void chord(std::initializer_list<WORD> modifiers, WORD vk) {
  for (WORD m : modifiers) kvtest::key_down(m);
  kvtest::tap(vk);
  for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) kvtest::key_up(*it);
}

inline std::wstring clipboard_text() {
  std::wstring out;
  if (!OpenClipboard(nullptr)) return out;
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    if (const wchar_t* p = static_cast<const wchar_t*>(GlobalLock(h))) {
      out.assign(p, wcsnlen(p, GlobalSize(h) / sizeof(wchar_t)));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

// Puts raw bytes on the clipboard as CF_UNICODETEXT, the way another process
// might (no terminator, odd sizes...).
inline bool put_clipboard_bytes(const void* data, size_t bytes) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes ? bytes : 1);
  bool ok = false;
  if (block) {
    if (void* p = GlobalLock(block)) {
      if (bytes) memcpy(p, data, bytes);
      GlobalUnlock(block);
      ok = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
    }
    if (!ok) GlobalFree(block);
  }
  CloseClipboard();
  return ok;
}

inline bool put_clipboard_text(const std::wstring& s) {
  return put_clipboard_bytes(s.c_str(), (s.size() + 1) * sizeof(wchar_t));
}

inline void empty_clipboard() {
  if (OpenClipboard(nullptr)) {
    EmptyClipboard();
    CloseClipboard();
  }
}

// Restores the clipboard's text (or its emptiness) when it ends.
class ClipboardGuard {
 public:
  ClipboardGuard() : had_(IsClipboardFormatAvailable(CF_UNICODETEXT) != FALSE), text_(clipboard_text()) {}
  ~ClipboardGuard() {
    if (had_) {
      put_clipboard_text(text_);
    } else {
      empty_clipboard();
    }
  }

 private:
  bool had_;
  std::wstring text_;
};

// Sets the caret blink time and restores it when it ends.
class BlinkGuard {
 public:
  explicit BlinkGuard(UINT ms) : old_(GetCaretBlinkTime()) { SetCaretBlinkTime(ms); }
  ~BlinkGuard() { SetCaretBlinkTime(old_); }

 private:
  UINT old_;
};

// The device column of the painted caret: the leftmost column of a window
// span whose middle rows of the text line are all the text colour.
inline int caret_column(const kvtest::Pixels& px, float scale, float left, float right, float top, float lh) {
  theme::current();
  const uint32_t ink = kvtest::argb(theme::palette.text);
  const int y0 = static_cast<int>(std::ceil((top + 2) * scale));
  const int y1 = static_cast<int>(std::floor((top + lh - 2) * scale));
  for (int x = std::max(0, static_cast<int>(left * scale)); x < std::min<int>(px.width, right * scale); ++x) {
    bool full = true;
    for (int y = y0; y <= y1 && full; ++y) full = px.at(x, y) == ink;
    if (full) return x;
  }
  return -1;
}

inline int round_half_away(float v) { return static_cast<int>(std::lround(v)); }

}  // namespace edtest
