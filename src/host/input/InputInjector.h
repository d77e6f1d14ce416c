// Synthetic keyboard and mouse input on this computer: the controller's
// Pointer and Key messages become SendInput records, and the injector keeps
// what it has pressed so that everything can be let go again.
//
// Every record this program injects carries kInputMarker in dwExtraInfo, so
// that other parts of the program can tell injected input from the person's.
//
// Threads: one InputInjector belongs to one host engine; its callers hold the
// engine's input mutex. InputSystem functions may be called from any thread.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace kelvaron {

// The origin marker in dwExtraInfo of every injected record.
constexpr ULONG_PTR kInputMarker = 0x4B564950;  // "KVIP"

// Where input goes and what the machine says about keys and screens. The
// defaults call the system; tests record and answer instead.
struct InputSystem {
  std::function<UINT(std::vector<INPUT>& records)> send;  // SendInput of all records in one call
  std::function<int(int index)> metric;                    // GetSystemMetrics
  std::function<SHORT(int vk)> key_state;                  // GetKeyState, with the queue peeked first
  std::function<SHORT(int vk)> async_key_state;            // GetAsyncKeyState
  std::function<UINT(UINT vk)> vk_to_scan;                 // MapVirtualKeyW(MAPVK_VK_TO_VSC)
};
InputSystem real_input_system();

// The codes injected with the extended-key flag when working from a code
// (defined with the key rules, core/store/KeyRules.cpp, which name the same keys).
bool is_extended_key(uint32_t vk);

// Pointer message (type 3): 16 bytes.
struct PointerEvent {
  float x = 0, y = 0;    // fractions of the captured display, or pixels moved
  uint32_t buttons = 0;  // bit 0 left, 1 right, 2 middle, 3 X1, 4 X2
  int32_t wheel = 0;
};
constexpr size_t kPointerBytes = 16;
bool parse_pointer(const std::vector<uint8_t>& payload, PointerEvent* out);

// Key message (type 4): 12 bytes.
struct KeyEvent {
  uint32_t vk = 0;
  uint32_t down = 0;
  uint32_t flags = 0;  // bit 0 extended, bit 1 scan code valid, bits 16..23 scan code
};
constexpr size_t kKeyBytes = 12;
bool parse_key(const std::vector<uint8_t>& payload, KeyEvent* out);

// The captured picture's rotation undone: 2 turned 90 degrees, 3 180, 4 270.
void unrotate(uint32_t rotation, float* x, float* y);
// The desktop pixel of fractions (x, y) of `rect` (clamped to 0..1; NaN is 0).
POINT pixel_of(const RECT& rect, float x, float y);

class InputInjector {
 public:
  explicit InputInjector(InputSystem system = real_input_system());

  InputSystem system;

  // What the last input-method test found (the typing code keeps it).
  HWND ime_window = nullptr;
  DWORD ime_tick = 0;
  bool ime_converts = false;

  // Held state.
  uint32_t buttons = 0;
  float remainder_x = 0, remainder_y = 0;
  std::array<bool, 256> pressed{};
  std::array<uint8_t, 256> scan_used{};
  std::array<bool, 256> extended{};

  // Sends the records, each marked as this program's.
  // Returns how many records the system took.
  UINT send(std::vector<INPUT>& records);
};

// One Pointer message in absolute mode: a move to the pixel of (x, y) in
// `target`, the button changes and both wheels in one call.
void inject_pointer_absolute(InputInjector& injector, const PointerEvent& event, const RECT& target,
                             int32_t horizontal_wheel);
// In relative mode: movement in pixels, fractions carried to the next message.
void inject_pointer_relative(InputInjector& injector, const PointerEvent& event, int32_t horizontal_wheel);
// One Key message (vk outside 1..255 is ignored).
void inject_key(InputInjector& injector, const KeyEvent& event);
// Lets go of every button and key this injector holds, then of every key
// Windows still reports as down, and clears the injector.
void release_all_input(InputInjector& injector);
void release_stuck_keys(InputInjector& injector);
// Makes the toggle state of Caps Lock, Num Lock or Scroll Lock `on`.
void sync_lock_key(InputInjector& injector, uint32_t vk, bool on);

}  // namespace kelvaron
