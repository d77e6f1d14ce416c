// Typing text on this computer: the controller sends a piece of text, the
// host folds its line ends, queues it and types it at a steady pace into the
// window with the keyboard focus, by scan code where the keyboard layout has
// a key for a character and as Unicode key events otherwise.
//
// Threads: a TypingQueue and the injector are used with the engine's input
// mutex held. The layout functions may be called from any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/link/Packet.h"
#include "core/link/TypeText.h"
#include "host/input/InputInjector.h"

namespace kelvaron {

constexpr size_t kMaxTypingUnits = 65536;     // pending plus new UTF-16 units
constexpr int64_t kTypingStepMs = 5;
constexpr uint64_t kMaxTypingChunk = 8;
constexpr DWORD kImeCacheMs = 300;
constexpr UINT kImeAskMs = 50;

// fold_crlf and make_type_text_packet come with the TypeText message
// (core/link/TypeText.h).

// Overwrites the units of `text` before it is dropped: logon typing passes a
// password through the queue.
void wipe(std::wstring* text);
void wipe(std::string* text);

struct TypingQueue {
  std::wstring text;
  uint64_t position = 0;  // leading units already typed
  int64_t due = 0;        // ms of now_ms; 0 = at once
  // End of a logon password (and its Enter) in `text`, 0 none: such text is
  // never counted in a log line and is dropped when the logon screen goes.
  uint64_t logon_end = 0;

  size_t pending() const { return text.size() - static_cast<size_t>(position); }
  bool holds_logon() const { return logon_end > position; }
  // Empties the queue, overwriting every unit.
  void clear();
  // Appends `units` after what is pending; false (and nothing changed) when
  // pending plus new would pass kMaxTypingUnits.
  bool add(const std::wstring& units);
  // The same for a logon password, marked as one.
  bool add_logon(const std::wstring& units);
};

// The next piece to type at `now`, possibly empty.
std::wstring next_typing_chunk(TypingQueue& queue, int64_t now);

// A keyboard layout's answers, from the system or a test.
struct KeyboardLayout {
  HKL hkl = nullptr;
  std::function<SHORT(wchar_t unit)> vk_key_scan;  // VkKeyScanExW
  std::function<UINT(UINT vk)> vk_to_scan;         // MapVirtualKeyExW(MAPVK_VK_TO_VSC)
  std::function<UINT(UINT scan)> scan_to_vk;       // MapVirtualKeyExW(MAPVK_VSC_TO_VK_EX); may be empty
  // ToUnicodeEx with flags 4 (the keyboard state stays as it is).
  std::function<int(UINT vk, UINT scan, const BYTE* state, wchar_t* out, int room)> to_unicode;
};
KeyboardLayout system_layout(HKL hkl);

// One key stroke: bits 0..15 scan code or UTF-16 unit, bit 16 scan code,
// bit 24 key up.
constexpr uint32_t kStrokeScan = 1u << 16;
constexpr uint32_t kStrokeUp = 1u << 24;

bool key_produces_char(UINT vk, bool shift, bool caps, const KeyboardLayout& layout, wchar_t unit);
std::vector<uint32_t> char_to_keystrokes(wchar_t unit, const KeyboardLayout& layout, bool caps, bool keys_allowed);

// What type_text_chunk asks of the machine beyond the injector's functions.
struct TypingSystem {
  std::function<HWND()> foreground;
  std::function<KeyboardLayout(HWND window)> layout;  // of the window's thread (0: this thread's)
  std::function<DWORD()> tick;
  // The input method of `window` converts keys: false when it answers
  // closed or not native, true when it is open in native mode or cannot be
  // asked.
  std::function<bool(HWND window)> ime_converts;
};
TypingSystem system_typing();

// Types `text` into the focused window, one SendInput call per unit. A key
// stroke by scan code names its virtual key as well: Windows goes by the scan
// code, but a system that does not translate scan codes (Wine) makes neither
// a key nor a character of a record without one. False when the system took
// fewer records than it was given (the rest of `text` is then not typed).
bool type_text_chunk(InputInjector& injector, const TypingSystem& typing, const std::wstring& text);

}  // namespace kelvaron
