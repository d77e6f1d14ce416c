/*
 * Turns Pointer and Key messages into INPUT records and hands them to the system. The parse
 * functions decode a payload, the inject functions compare it with what the injector remembers,
 * and InputInjector::send marks the records and passes them on. Button events arise only as
 * differences against that memory, and releasing reads the same memory, so code that leaves
 * something pressed has to record it there. sync_lock_key and release_stuck_keys go by the state
 * Windows reports instead.
 */
#include "host/input/InputInjector.h"

#include <cmath>
#include <cstring>

#include "core/base/ByteOrder.h"

namespace kelvaron {

namespace {

constexpr int kMaxStuckRecords = 64;
constexpr float kMaxRelativeMove = 4096.0f;

INPUT mouse_record(LONG dx, LONG dy, DWORD flags, DWORD data) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}

INPUT key_record(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

// The button and wheel records of one Pointer message, after any move.
void append_buttons(InputInjector& injector, const PointerEvent& event, int32_t horizontal_wheel,
                    std::vector<INPUT>* out) {
  struct Button {
    uint32_t bit;
    DWORD down, up, data;
  };
  static const Button kButtons[] = {
      {0x01, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, 0},
      {0x02, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, 0},
      {0x04, MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, 0},
      {0x08, MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON1},
      {0x10, MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON2},
  };
  for (const Button& b : kButtons) {
    const bool now = (event.buttons & b.bit) != 0;
    const bool before = (injector.buttons & b.bit) != 0;
    // Only a changed bit makes a record: with 0x01 held and 0x03 arriving, left is untouched and
    // one right-down is added. A repeated message presses nothing twice.
    if (now != before) out->push_back(mouse_record(0, 0, now ? b.down : b.up, b.data));
  }
  injector.buttons = event.buttons;
  // mouseData is unsigned, so a negative turn travels as its two's complement: -120 becomes
  // 0xFFFFFF88.
  if (event.wheel != 0) out->push_back(mouse_record(0, 0, MOUSEEVENTF_WHEEL, static_cast<DWORD>(event.wheel)));
  if (horizontal_wheel != 0) {
    out->push_back(mouse_record(0, 0, MOUSEEVENTF_HWHEEL, static_cast<DWORD>(horizontal_wheel)));
  }
}

float clamp_fraction(float v) {
  if (!(v >= 0.0f)) return 0.0f;  // also NaN
  return v > 1.0f ? 1.0f : v;
}

}  // namespace

InputSystem real_input_system() {
  InputSystem s;
  s.send = [](std::vector<INPUT>& records) -> UINT {
    if (records.empty()) return 0;
    return SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  };
  s.metric = [](int index) { return GetSystemMetrics(index); };
  s.key_state = [](int vk) {
    GetKeyState(vk);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // brings the thread's key state up to date
    return GetKeyState(vk);
  };
  s.async_key_state = [](int vk) { return GetAsyncKeyState(vk); };
  s.vk_to_scan = [](UINT vk) { return MapVirtualKeyW(vk, MAPVK_VK_TO_VSC); };
  return s;
}

// A short payload fails and leaves `out` untouched; extra bytes are ignored. memcpy needs no
// alignment and takes the floats in this machine's byte order.
bool parse_pointer(const std::vector<uint8_t>& payload, PointerEvent* out) {
  if (payload.size() < kPointerBytes) return false;
  std::memcpy(&out->x, payload.data(), 4);
  std::memcpy(&out->y, payload.data() + 4, 4);
  out->buttons = get_u32(payload.data() + 8);
  out->wheel = static_cast<int32_t>(get_u32(payload.data() + 12));
  return true;
}

bool parse_key(const std::vector<uint8_t>& payload, KeyEvent* out) {
  if (payload.size() < kKeyBytes) return false;
  out->vk = get_u32(payload.data());
  out->down = get_u32(payload.data() + 4);
  out->flags = get_u32(payload.data() + 8);
  return true;
}

// Both inputs are copied first, because the new y may need the x that was just overwritten.
// Rotation 2 takes (0.25, 0.1) to (0.9, 0.25); a value other than 2, 3 or 4 leaves the point as it
// is.
void unrotate(uint32_t rotation, float* x, float* y) {
  const float fx = *x, fy = *y;
  switch (rotation) {
    case 2: *x = 1.0f - fy; *y = fx; break;
    case 3: *x = 1.0f - fx; *y = 1.0f - fy; break;
    case 4: *x = fy; *y = 1.0f - fx; break;
    default: break;
  }
}

// Scaling by width minus one puts 1.0 on the last pixel and not one past it: with left 1920 and
// width 1920, 1.0 gives 1919 + 1920 = 3839. The 0.5 rounds to the nearest pixel; `left` is added
// after the cast, as truncation would round a negative sum the other way.
POINT pixel_of(const RECT& rect, float x, float y) {
  const float w = static_cast<float>(rect.right - rect.left);
  const float h = static_cast<float>(rect.bottom - rect.top);
  POINT p;
  p.x = static_cast<LONG>((w - 1.0f) * clamp_fraction(x) + 0.5f) + rect.left;
  p.y = static_cast<LONG>((h - 1.0f) * clamp_fraction(y) + 0.5f) + rect.top;
  return p;
}

InputInjector::InputInjector(InputSystem s) : system(std::move(s)) {}

// The marker sits at a different place in the keyboard and mouse members of the union, so the type
// decides which is written. The caller's records are changed in place.
UINT InputInjector::send(std::vector<INPUT>& records) {
  if (records.empty()) return 0;
  for (INPUT& in : records) {
    if (in.type == INPUT_KEYBOARD) in.ki.dwExtraInfo = kInputMarker;
    else in.mi.dwExtraInfo = kInputMarker;
  }
  return system.send(records);
}

void inject_pointer_absolute(InputInjector& injector, const PointerEvent& event, const RECT& target,
                             int32_t horizontal_wheel) {
  const LONG w = target.right - target.left;
  const LONG h = target.bottom - target.top;
  // A target this small drops the whole message. injector.buttons then keeps its old value, so a
  // button change is still seen as one by the next message that gets through.
  if (w < 2 || h < 2) return;
  const int64_t vleft = injector.system.metric(SM_XVIRTUALSCREEN);
  const int64_t vtop = injector.system.metric(SM_YVIRTUALSCREEN);
  const int64_t vwidth = injector.system.metric(SM_CXVIRTUALSCREEN);
  const int64_t vheight = injector.system.metric(SM_CYVIRTUALSCREEN);
  if (vwidth < 2 || vheight < 2) return;
  const POINT p = pixel_of(target, event.x, event.y);
  // Absolute coordinates run from 0 to 65535 over the whole virtual desktop, whose left edge can
  // be negative. With the edge at -1920 and a width of 3840, pixel 0 becomes 1920 * 65535 / 3839 =
  // 32776. 64-bit operands keep the product from overflowing.
  const int64_t dx = (p.x - vleft) * 65535 / (vwidth - 1);
  const int64_t dy = (p.y - vtop) * 65535 / (vheight - 1);
  std::vector<INPUT> records;
  records.push_back(mouse_record(static_cast<LONG>(dx), static_cast<LONG>(dy),
                                 MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE, 0));
  append_buttons(injector, event, horizontal_wheel, &records);
  injector.send(records);
}

void inject_pointer_relative(InputInjector& injector, const PointerEvent& event, int32_t horizontal_wheel) {
  auto step = [](float v, float* remainder) {
    float sum = std::isfinite(v) ? std::fmax(-kMaxRelativeMove, std::fmin(kMaxRelativeMove, v)) : 0.0f;
    sum += *remainder;
    // The cast cuts toward zero, so the remainder keeps the sign of the sum and stays below one
    // pixel. Two steps of 0.6 give 0 with 0.6 kept, then 1 with about 0.2 kept.
    const LONG whole = static_cast<LONG>(sum);
    *remainder = sum - static_cast<float>(whole);
    return whole;
  };
  const LONG dx = step(event.x, &injector.remainder_x);
  const LONG dy = step(event.y, &injector.remainder_y);
  std::vector<INPUT> records;
  if (dx != 0 || dy != 0) records.push_back(mouse_record(dx, dy, MOUSEEVENTF_MOVE, 0));
  append_buttons(injector, event, horizontal_wheel, &records);
  injector.send(records);
}

void inject_key(InputInjector& injector, const KeyEvent& event) {
  // Must come first: vk indexes the 256-entry tables of held keys below.
  if (event.vk < 1 || event.vk > 255) return;
  const bool down = event.down != 0;
  DWORD flags = down ? 0 : KEYEVENTF_KEYUP;
  if (event.flags & 1) flags |= KEYEVENTF_EXTENDEDKEY;
  const uint8_t scan = static_cast<uint8_t>((event.flags >> 16) & 0xFF);
  // Pause goes by virtual key, because its scan sequence does not fit into one code plus the
  // extended flag. As an example, flags of 0x001D0003 mean scan code 0x1D, valid and extended.
  const bool by_scan = event.vk != VK_PAUSE && (event.flags & 2) && scan != 0;
  std::vector<INPUT> records;
  if (by_scan) {
    // Windows ignores the virtual key of a record sent by scan code; Wine 8
    // does not translate the scan code and would deliver key 0 (no WM_CHAR,
    // nothing typed), so the key goes along.
    records.push_back(key_record(static_cast<WORD>(event.vk), scan, flags | KEYEVENTF_SCANCODE));
  } else {
    records.push_back(key_record(static_cast<WORD>(event.vk),
                                 static_cast<WORD>(injector.system.vk_to_scan(event.vk)), flags));
  }
  injector.send(records);
  injector.pressed[event.vk] = down;
  // Kept while the key is down, so that release_all_input can send the key-up by the same scan
  // code. 0 means the key is up or went by virtual key.
  injector.scan_used[event.vk] = down && by_scan ? scan : 0;
  injector.extended[event.vk] = down && (event.flags & 1);
}

void release_all_input(InputInjector& injector) {
  std::vector<INPUT> records;
  const uint32_t held = injector.buttons;
  if (held & 0x01) records.push_back(mouse_record(0, 0, MOUSEEVENTF_LEFTUP, 0));
  if (held & 0x02) records.push_back(mouse_record(0, 0, MOUSEEVENTF_RIGHTUP, 0));
  if (held & 0x04) records.push_back(mouse_record(0, 0, MOUSEEVENTF_MIDDLEUP, 0));
  if (held & 0x08) records.push_back(mouse_record(0, 0, MOUSEEVENTF_XUP, XBUTTON1));
  if (held & 0x10) records.push_back(mouse_record(0, 0, MOUSEEVENTF_XUP, XBUTTON2));
  injector.send(records);
  injector.buttons = 0;

  records.clear();
  for (uint32_t code = 1; code < 256; ++code) {
    if (!injector.pressed[code]) continue;
    if (injector.scan_used[code] != 0) {
      DWORD flags = KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP;
      if (injector.extended[code]) flags |= KEYEVENTF_EXTENDEDKEY;
      records.push_back(key_record(static_cast<WORD>(code), injector.scan_used[code], flags));
    } else {
      DWORD flags = KEYEVENTF_KEYUP;
      if (is_extended_key(code)) flags |= KEYEVENTF_EXTENDEDKEY;
      records.push_back(key_record(static_cast<WORD>(code), static_cast<WORD>(injector.system.vk_to_scan(code)), flags));
    }
  }
  injector.send(records);
  injector.pressed.fill(false);
  injector.scan_used.fill(0);
  injector.extended.fill(false);
  injector.remainder_x = 0;
  injector.remainder_y = 0;
  // Comes after the injector's own key-ups, for keys that are down without being in its table.
  release_stuck_keys(injector);
}

void release_stuck_keys(InputInjector& injector) {
  std::vector<INPUT> records;
  for (int code = 1; code < 256 && static_cast<int>(records.size()) < kMaxStuckRecords; ++code) {
    if (code == VK_CAPITAL || code == VK_NUMLOCK || code == VK_SCROLL) continue;
    // The top bit means down at this moment. A held Shift shows under its general code and its
    // left or right one, and so gets two key-ups.
    if ((injector.system.async_key_state(code) & 0x8000) == 0) continue;
    DWORD flags = KEYEVENTF_KEYUP;
    if (is_extended_key(static_cast<uint32_t>(code))) flags |= KEYEVENTF_EXTENDEDKEY;
    records.push_back(key_record(static_cast<WORD>(code), static_cast<WORD>(injector.system.vk_to_scan(code)), flags));
  }
  injector.send(records);
}

void sync_lock_key(InputInjector& injector, uint32_t vk, bool on) {
  // The low bit is the toggle state. One press flips it, so a press is sent only when the state
  // differs from `on`; it is not noted in `pressed`, as its key-up goes along.
  const bool toggled = (injector.system.key_state(static_cast<int>(vk)) & 1) != 0;
  if (toggled == on) return;
  const DWORD ext = is_extended_key(vk) ? KEYEVENTF_EXTENDEDKEY : 0;
  const WORD scan = static_cast<WORD>(injector.system.vk_to_scan(vk));
  std::vector<INPUT> records{key_record(static_cast<WORD>(vk), scan, ext),
                             key_record(static_cast<WORD>(vk), scan, ext | KEYEVENTF_KEYUP)};
  injector.send(records);
}

}  // namespace kelvaron
