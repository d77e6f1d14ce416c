/*
 * Paces queued text and turns it into keyboard records. Text enters through TypingQueue::add,
 * next_typing_chunk takes out as many units as the elapsed time allows, and type_text_chunk sends
 * them through the injector. For each unit char_to_keystrokes chooses between scan codes and
 * Unicode events, going by the foreground window's layout and its input method. Code that changes
 * the queue's `text` has to keep `position` and `logon_end` in step, since both are offsets into
 * it.
 */
#include "host/input/Typing.h"

#include <imm.h>

#include <algorithm>

namespace kelvaron {

namespace {

constexpr WPARAM kImcGetOpenStatus = 0x0005;
constexpr WPARAM kImcGetConversionMode = 0x0001;

bool high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

}  // namespace

// Writing through a volatile pointer keeps the compiler from dropping stores to text that is about
// to be discarded. clear() comes last because the loop runs over size().
void wipe(std::wstring* text) {
  volatile wchar_t* p = text->data();
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

void wipe(std::string* text) {
  volatile char* p = text->data();
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

void TypingQueue::clear() {
  wipe(&text);
  position = 0;
  due = 0;
  logon_end = 0;
}

// The mark covers everything up to the new end, so ordinary text still pending in front counts as
// logon text too. It is set after add, which moves or resets the old mark.
bool TypingQueue::add_logon(const std::wstring& units) {
  if (!add(units)) return false;
  logon_end = text.size();
  return true;
}

bool TypingQueue::add(const std::wstring& units) {
  const size_t waiting = pending();
  if (waiting + units.size() > kMaxTypingUnits) return false;
  if (waiting > 0) {
    // The typed prefix goes, overwritten first.
    // Room for both first: no growth leaves an unwiped copy behind.
    std::wstring rest;
    rest.reserve(waiting + units.size());
    rest.assign(text, static_cast<size_t>(position), std::wstring::npos);
    std::fill(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(position), L'\0');
    wipe(&text);
    text = std::move(rest);
    text += units;
    // With 10 units, 3 of them typed and a mark at 5, the 7 left move to the front and the mark
    // becomes 2. `due` stays as it is, so adding text does not disturb the pace.
    logon_end = logon_end > position ? logon_end - position : 0;
    position = 0;
  } else {
    wipe(&text);
    text = units;
    position = 0;
    due = 0;
    logon_end = 0;
  }
  return true;
}

std::wstring next_typing_chunk(TypingQueue& queue, int64_t now) {
  const size_t waiting = queue.pending();
  if (waiting == 0 || now < queue.due) return std::wstring();
  // One unit for each full step since `due`, plus one: due 100 and now 112 give 12 / 5 + 1 = 3
  // units. A long pause is cut to kMaxTypingChunk and not made up later, as the next `due` counts
  // from `now`.
  const uint64_t n = queue.due <= 0 ? 1 : static_cast<uint64_t>((now - queue.due) / kTypingStepMs) + 1;
  size_t count = static_cast<size_t>(std::min<uint64_t>({n, kMaxTypingChunk, waiting}));
  size_t end = static_cast<size_t>(queue.position) + count;
  // Keeps a surrogate pair in one chunk, which can then exceed the limit by one unit.
  if (end < queue.text.size() && high_surrogate(queue.text[end - 1])) ++end;
  std::wstring chunk = queue.text.substr(static_cast<size_t>(queue.position), end - static_cast<size_t>(queue.position));
  queue.position = end;
  queue.due = now + kTypingStepMs;
  if (queue.position >= queue.text.size()) {
    wipe(&queue.text);
    queue.position = 0;
    queue.logon_end = 0;
  }
  return chunk;
}

KeyboardLayout system_layout(HKL hkl) {
  KeyboardLayout l;
  l.hkl = hkl;
  l.vk_key_scan = [hkl](wchar_t unit) { return VkKeyScanExW(unit, hkl); };
  l.vk_to_scan = [hkl](UINT vk) { return MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, hkl); };
  l.scan_to_vk = [hkl](UINT scan) { return MapVirtualKeyExW(scan, MAPVK_VSC_TO_VK_EX, hkl); };
  l.to_unicode = [hkl](UINT vk, UINT scan, const BYTE* state, wchar_t* out, int room) {
    return ToUnicodeEx(vk, scan, state, out, room, 4, hkl);
  };
  return l;
}

bool key_produces_char(UINT vk, bool shift, bool caps, const KeyboardLayout& layout, wchar_t unit) {
  BYTE state[256] = {};
  if (shift) state[VK_SHIFT] = 0x80;
  if (caps) state[VK_CAPITAL] = 0x01;
  wchar_t out[8] = {};
  const int n = layout.to_unicode(vk, layout.vk_to_scan(vk), state, out, 8);
  // A dead key gives a negative count and a key with several characters more than 1; both are
  // refused.
  return n == 1 && out[0] == unit;
}

std::vector<uint32_t> char_to_keystrokes(wchar_t unit, const KeyboardLayout& layout, bool caps, bool keys_allowed) {
  UINT scan = 0;
  bool shift = false;
  if (unit == L'\n' || unit == L'\t') {
    scan = layout.vk_to_scan(unit == L'\n' ? VK_RETURN : VK_TAB);
  } else if (keys_allowed) {
    const SHORT r = layout.vk_key_scan(unit);
    const uint16_t bits = static_cast<uint16_t>(r);
    const UINT vk = bits & 0xFF;
    // The high byte holds the modifiers. Below 512 means Shift at most; a character that needs
    // Ctrl or Alt goes as Unicode.
    if (r != -1 && bits < 512 && vk != 0) {
      shift = (bits & 0x100) != 0;
      if (key_produces_char(vk, shift, caps, layout, unit)) {
        scan = layout.vk_to_scan(vk);
      } else if (caps && key_produces_char(vk, !shift, caps, layout, unit)) {
        // Caps Lock has turned the case round: 'A' found as 0x0141 yields 'a' with Shift and Caps
        // Lock together, so it is typed without Shift.
        shift = !shift;
        scan = layout.vk_to_scan(vk);
      } else {
        shift = false;
      }
    }
  }
  const UINT shift_scan = shift ? layout.vk_to_scan(VK_SHIFT) : 0;
  if (scan == 0 || (shift && shift_scan == 0)) {
    return {static_cast<uint32_t>(unit), static_cast<uint32_t>(unit) | kStrokeUp};
  }
  const uint32_t key = (scan & 0xFFFF) | kStrokeScan;
  if (!shift) return {key, key | kStrokeUp};
  const uint32_t sh = (shift_scan & 0xFFFF) | kStrokeScan;
  return {sh, key, key | kStrokeUp, sh | kStrokeUp};
}

TypingSystem system_typing() {
  TypingSystem t;
  t.foreground = [] { return GetForegroundWindow(); };
  t.layout = [](HWND window) {
    const DWORD thread = window ? GetWindowThreadProcessId(window, nullptr) : 0;
    return system_layout(GetKeyboardLayout(thread));
  };
  t.tick = [] { return GetTickCount(); };
  t.ime_converts = [](HWND window) {
    HWND ime = window ? ImmGetDefaultIMEWnd(window) : nullptr;
    // Without an answer the method counts as converting, so that characters go as Unicode events
    // and not as keys it might rewrite.
    if (!ime) return true;
    DWORD_PTR open = 0;
    if (!SendMessageTimeoutW(ime, WM_IME_CONTROL, kImcGetOpenStatus, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kImeAskMs,
                             &open)) {
      return true;
    }
    if (open == 0) return false;
    DWORD_PTR mode = 0;
    if (!SendMessageTimeoutW(ime, WM_IME_CONTROL, kImcGetConversionMode, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kImeAskMs,
                             &mode)) {
      return true;
    }
    return (mode & IME_CMODE_NATIVE) != 0;
  };
  return t;
}

bool type_text_chunk(InputInjector& injector, const TypingSystem& typing, const std::wstring& text) {
  if (text.empty()) return true;
  HWND window = typing.foreground();
  const KeyboardLayout layout = typing.layout(window);
  const LANGID lang = LOWORD(reinterpret_cast<uintptr_t>(layout.hkl));
  const WORD primary = lang & 0x3FF;
  bool converts = false;
  if (primary == LANG_CHINESE || primary == LANG_JAPANESE || primary == LANG_KOREAN) {
    const DWORD now = typing.tick();
    // The unsigned difference stays right when the tick counter wraps. Tick 0 means that nothing
    // has been asked yet.
    if (window == injector.ime_window && injector.ime_tick != 0 && now - injector.ime_tick < kImeCacheMs) {
      converts = injector.ime_converts;
    } else {
      injector.ime_window = window;
      injector.ime_tick = now;
      converts = window ? typing.ime_converts(window) : true;
      injector.ime_converts = converts;
    }
  }
  const bool caps = (injector.system.key_state(VK_CAPITAL) & 1) != 0;
  for (wchar_t unit : text) {
    std::vector<INPUT> records;
    for (uint32_t stroke : char_to_keystrokes(unit, layout, caps, !converts)) {
      INPUT in{};
      in.type = INPUT_KEYBOARD;
      in.ki.wScan = static_cast<WORD>(stroke & 0xFFFF);
      in.ki.dwFlags = (stroke & kStrokeScan) ? KEYEVENTF_SCANCODE : KEYEVENTF_UNICODE;
      if ((stroke & kStrokeScan) && layout.scan_to_vk) in.ki.wVk = static_cast<WORD>(layout.scan_to_vk(stroke & 0xFFFF));
      if (stroke & kStrokeUp) in.ki.dwFlags |= KEYEVENTF_KEYUP;
      records.push_back(in);
    }
    const UINT taken = injector.send(records);
    for (INPUT& in : records) in.ki.wScan = 0;
    if (taken != records.size()) return false;
  }
  return true;
}

}  // namespace kelvaron
