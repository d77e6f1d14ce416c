// The input side of the remote view: pointer, buttons and wheel reports, the
// Ctrl+wheel zoom, panning a zoomed picture while the pointer rests at the
// view's edge, the user's key rules (hot keys, keys kept local, the key map)
// and files dropped on the picture.
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app/session/RemoteView.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/store/KeyRules.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// Turns window messages into host input along three routes. Mouse and wheel handlers rebuild the
// button mask, convert the client point with toHost, store it in lastX and lastY, and then let
// sendPointer choose an absolute or a relative report. onMouse also arms a timer whose ticks run
// edgePanTick, which pans the picture and moves the host pointer with it. Keys pass through the
// hot keys, then the list of local keys, and what remains goes out through the key map.
constexpr std::array<float, 5> kWheelZoomSteps = {0.0f, 1.0f, 1.5f, 2.0f, 3.0f};
constexpr int kClassNameChars = 64;

// Rebuilt from the flags in the message instead of tracked through down and up events, so a
// release delivered elsewhere is corrected by the next mouse message.
uint32_t buttons_of(WPARAM keyState) {
  uint32_t mask = 0;
  if (keyState & MK_LBUTTON) mask |= kButtonLeft;
  if (keyState & MK_RBUTTON) mask |= kButtonRight;
  if (keyState & MK_MBUTTON) mask |= kButtonMiddle;
  if (keyState & MK_XBUTTON1) mask |= kButtonX1;
  if (keyState & MK_XBUTTON2) mask |= kButtonX2;
  return mask;
}

bool is_button_down(UINT message) {
  return message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_MBUTTONDOWN ||
         message == WM_XBUTTONDOWN;
}

// GetKeyState gives the state as of the message being handled, so modifiers match the key press
// even when the queue lags behind the keyboard.
bool key_held(int vk) { return (GetKeyState(vk) & 0x8000) != 0; }

uint32_t held_modifiers() {
  uint32_t mods = 0;
  if (key_held(VK_CONTROL)) mods |= kModCtrl;
  if (key_held(VK_MENU)) mods |= kModAlt;
  if (key_held(VK_SHIFT)) mods |= kModShift;
  if (key_held(VK_LWIN) || key_held(VK_RWIN)) mods |= kModWin;
  return mods;
}

// The generic modifier keys as the sided keys the host must tell apart.
uint32_t sided_key(uint32_t vk, bool extended, uint32_t scan) {
  switch (vk) {
    // The right Shift key does not set the extended flag, so its scan code has to tell it from the
    // left one; Ctrl and Alt go by the flag.
    case VK_SHIFT: return scan == 0x36 ? VK_RSHIFT : VK_LSHIFT;
    case VK_CONTROL: return extended ? VK_RCONTROL : VK_LCONTROL;
    case VK_MENU: return extended ? VK_RMENU : VK_LMENU;
    default: return vk;
  }
}

bool log_clicks() {
  static const bool on = get_env("KELVARON_LOG_CLICKS") == "1";
  return on;
}

}  // namespace

// The first entry for the key wins and its result is not mapped again, so A to B together with B
// to A swaps the two. onKey passes sided modifiers, so an entry for left Ctrl matches as
// VK_LCONTROL and not as VK_CONTROL.
void send_mapped_key(SessionEngine* engine, uint32_t virtualKey, bool down, bool extended, uint32_t scanCode) {
  if (!engine) return;
  const std::shared_ptr<const KeyRules> rules = current_key_rules();
  for (const KeyMapEntry& entry : rules->map) {
    if (entry.from != virtualKey) continue;
    // Scan code and extended flag come from the target key, since those of the pressed key would
    // contradict the new virtual key.
    const uint32_t scan = MapVirtualKeyW(entry.to, MAPVK_VK_TO_VSC) & 0xFF;
    engine->send_key(entry.to, down, is_extended_key(entry.to) ? 1 : 0, static_cast<uint8_t>(scan));
    return;
  }
  engine->send_key(virtualKey, down, extended ? 1 : 0, static_cast<uint8_t>(scanCode & 0xFF));
}

// Absolute reports use lastX and lastY, so a caller stores the new point first. In relative mode
// the motion is sent as zero, and the call carries just buttons and wheel.
void RemoteView::sendPointer(int32_t wheel, int32_t horizontalWheel) {
  if (!engine) return;
  if (relative) {
    engine->send_mouse_input(0, 0, buttons, wheel, horizontalWheel);
    clearPoint();
    return;
  }
  engine->send_mouse_move(lastX, lastY, buttons, wheel, horizontalWheel);
  engine->point_at(lastX, lastY);
}

void RemoteView::onMouse(UINT message, WPARAM keyState, POINT client) {
  buttons = buttons_of(keyState);
  if (message == WM_MOUSEMOVE) {
    // A leave request is used up by one WM_MOUSELEAVE. The flag keeps further moves from asking
    // again and from repeating onHover(true).
    if (!tracking) {
      TRACKMOUSEEVENT track{};
      track.cbSize = sizeof track;
      track.dwFlags = TME_LEAVE;
      track.hwndTrack = window;
      if (TrackMouseEvent(&track)) {
        tracking = true;
        if (onHover) onHover(true);
      }
    }
    if (fullOrMini && client.y <= 1 && onTopEdge) onTopEdge();
    if (relative) return;  // motion comes from raw input
    // Moves merely arm the timer; the panning itself happens in edgePanTick, so it continues while
    // the pointer rests. If SetTimer fails the flag stays false and the next move tries again.
    if (zoom > 0 && !edgePanArmed) {
      const SIZE size = clientSize();
      const LONG edge = static_cast<LONG>(kEdgePanZoneDip * dpiScale());
      if (client.x < edge || client.y < edge || client.x >= size.cx - edge || client.y >= size.cy - edge) {
        if (SetTimer(window, kEdgePanTimer, kEdgePanMs, nullptr)) edgePanArmed = true;
      }
    }
  } else if (is_button_down(message)) {
    SetFocus(window);
    // With the capture, a drag that leaves the window still delivers its moves and the button's
    // release here.
    SetCapture(window);
  } else if (buttons == 0 && GetCapture() == window) {
    ReleaseCapture();
  }
  if (is_button_down(message) && log_clicks()) {
    const SIZE size = clientSize();
    float nx = -1, ny = -1;
    toHost(static_cast<float>(client.x), static_cast<float>(client.y), &nx, &ny);
    LOG_INFO("click pos=(%ld,%ld) hwnd=%ldx%ld frame=%dx%d -> n=(%.4f,%.4f)", client.x, client.y, size.cx, size.cy,
             frameWidth, frameHeight, nx, ny);
  }
  if (!engine) return;
  if (relative) {
    sendPointer(0, 0);
    return;
  }
  float x = 0, y = 0;
  if (!toHost(static_cast<float>(client.x), static_cast<float>(client.y), &x, &y)) {
    clearPoint();
    return;
  }
  lastX = x;
  lastY = y;
  sendPointer(0, 0);
}

// Moves one step per message by the sign of delta, whatever its size. From 1.5, up gives 2 and
// down gives 1; from 1.2 they give 1.5 and 1. At either end step stays -1 and nothing is reported.
void RemoteView::wheelZoom(int delta, POINT client) {
  const float current = std::max(0.0f, zoom);
  float step = -1;
  if (delta > 0) {
    for (float s : kWheelZoomSteps)
      if (s > current) {
        step = s;
        break;
      }
  } else {
    // No break here: the last smaller step is the nearest one, which relies on the table being in
    // ascending order.
    for (float s : kWheelZoomSteps)
      if (s < current) step = s;
  }
  if (step < 0) return;
  const float next = step > 0 ? std::clamp(step, kMinZoom, kMaxZoom) : 0.0f;
  if (next != zoom) {
    // Keep the picture point under the pointer where it is.
    const FitRectF r = pictureRect();
    const SIZE size = clientSize();
    float x = 0, y = 0;
    if (next > 0 && r.width > 0 && r.height > 0) {
      const float mx = static_cast<float>(client.x);
      const float my = static_cast<float>(client.y);
      const float pw = static_cast<float>(frameWidth) * sourceWidth * next;
      const float ph = static_cast<float>(frameHeight) * sourceHeight * next;
      // The pointer's position as a share of the picture. Clamping makes a pointer beside the
      // picture anchor to the nearest edge.
      const float a = std::clamp((mx - r.x) / r.width, 0.0f, 1.0f);
      const float b = std::clamp((my - r.y) / r.height, 0.0f, 1.0f);
      // Pan is the offset from the centred position. With a view 1000 wide, the picture filling
      // it, pw 2000 and the pointer at 250, a is 0.25 and x = 250 - 500 + 500 = 250. The left edge
      // goes to -500 + 250 = -250, and the same point is again at 250.
      x = mx - a * pw - (static_cast<float>(size.cx) - pw) * 0.5f;
      y = my - b * ph - (static_cast<float>(size.cy) - ph) * 0.5f;
    }
    setZoomPan(next, x, y);
  }
  if (onWheelZoom) onWheelZoom(zoom);
}

LRESULT RemoteView::onWheel(WPARAM keyState, POINT screen, bool horizontal) {
  const int delta = GET_WHEEL_DELTA_WPARAM(keyState);
  POINT client = screen;
  ScreenToClient(window, &client);
  // Ctrl+wheel is used up here and never reaches the host, except in relative mode, where it is
  // sent like any other wheel turn.
  if (!horizontal && (keyState & MK_CONTROL) && delta != 0 && !relative) {
    wheelZoom(delta, client);
    return 0;
  }
  buttons = buttons_of(keyState);
  if (!engine) return 0;
  if (!relative) {
    float x = 0, y = 0;
    if (!toHost(static_cast<float>(client.x), static_cast<float>(client.y), &x, &y)) {
      clearPoint();
      return 0;
    }
    lastX = x;
    lastY = y;
  }
  if (horizontal) {
    sendPointer(0, delta);
  } else {
    sendPointer(delta, 0);
  }
  return 0;
}

// Returns true when the key is taken, also when forwarding is off and nothing is sent; false
// leaves it to the caller.
bool RemoteView::onKey(UINT message, WPARAM virtualKey, LPARAM keyData) {
  if (!engine) return false;
  const uint32_t vk = static_cast<uint32_t>(virtualKey) & 0xFF;
  const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  // Bit 30 is the key's previous state. It is set on every release too, so it means a repeat just
  // for a press.
  const bool repeat = down && (keyData & (LPARAM{1} << 30)) != 0;
  const bool extended = (keyData & (LPARAM{1} << 24)) != 0;
  const uint32_t scan = static_cast<uint32_t>((keyData >> 16) & 0xFF);

  // AltGr arrives as Ctrl plus right Alt. Without this test, typing a character with it could
  // trigger a Ctrl+Alt combination.
  if (down && vk != 0 && !key_held(VK_RMENU)) {
    const uint32_t mods = held_modifiers();
    const KeyCombo pressed{mods, vk};
    const std::shared_ptr<const KeyRules> rules = current_key_rules();
    for (int slot = 1; slot <= kHotkeyActionCount; ++slot) {
      if (rules->hotkeys[static_cast<size_t>(slot)].vk == 0 || !(rules->hotkeys[static_cast<size_t>(slot)] == pressed))
        continue;
      // Holding the combination runs the action once; the repeats are still taken so they do not
      // reach the host.
      if (!repeat) {
        // The combination's modifiers may already have been sent as pressed, so they are let go
        // before the action can move the focus away.
        engine->release_keys();
        if (onHotKey) onHotKey(slot);
      }
      return true;
    }
    if (std::find(rules->ignore.begin(), rules->ignore.end(), pressed) != rules->ignore.end()) {
      // Kept on this computer: the host only sees its modifiers interrupted.
      if (!repeat && keyForwarding) {
        engine->send_key(kTidyKey, true, 0, 0);
        engine->send_key(kTidyKey, false, 0, 0);
      }
      // Remembered so that the matching release is held back as well; the host never saw this key
      // go down.
      swallowedKey = vk;
      return false;
    }
  }
  if (!down && vk != 0 && vk == swallowedKey) {
    swallowedKey = 0;
    return false;
  }
  if (keyForwarding && vk != 0) send_mapped_key(engine, sided_key(vk, extended, scan), down, extended, scan);
  return true;
}

void RemoteView::edgePanTick() {
  POINT at{};
  GetCursorPos(&at);
  ScreenToClient(window, &at);
  const SIZE size = clientSize();
  const bool inside = at.x >= 0 && at.y >= 0 && at.x < size.cx && at.y < size.cy;
  if (zoom > 0 && !relative && inside && GetForegroundWindow() == GetAncestor(window, GA_ROOT)) {
    const float scale = dpiScale();
    const float zone = kEdgePanZoneDip * scale;
    const float speed = kEdgePanSpeedDip * scale;
    // Speed grows linearly towards the edge. With zone 40, speed 10 and extent 1000, position 10
    // gives 7.5 and position 989 gives -7.5. A positive push moves the picture right or down,
    // uncovering its left or top side.
    auto push = [&](LONG pos, LONG extent) {
      const float p = static_cast<float>(pos);
      if (p < zone) return (1 - p / zone) * speed;
      if (p >= static_cast<float>(extent) - zone) {
        const float q = static_cast<float>(extent - pos - 1);
        return zone <= q ? 0.0f : -(1 - q / zone) * speed;
      }
      return 0.0f;
    };
    const float gx = push(at.x, size.cx);
    const float gy = push(at.y, size.cy);
    if (gx != 0 || gy != 0) {
      const float oldX = panX;
      const float oldY = panY;
      panX += gx;
      panY += gy;
      updateTransform();
      // The pan did not change, so the host pointer needs no move. The timer keeps running while
      // the pointer stays in the zone.
      if (panX == oldX && panY == oldY) return;
      // The host pointer follows the picture under the resting local pointer.
      float x = 0, y = 0;
      if (engine && toHost(static_cast<float>(at.x), static_cast<float>(at.y), &x, &y)) {
        lastX = x;
        lastY = y;
        engine->send_mouse_move(x, y, buttons, 0, 0);
        engine->point_at(x, y);
      }
      return;
    }
  }
  // Reached when the pointer has left the zone or panning no longer applies. Timer and flag go
  // together, or onMouse could not arm it again.
  KillTimer(window, kEdgePanTimer);
  edgePanArmed = false;
}

// Owns the drop handle, so both ways out call DragFinish.
void RemoteView::onDropFiles(HDROP drop) {
  POINT at{};
  GetCursorPos(&at);
  HWND under = WindowFromPoint(at);
  if (under != window) {
    wchar_t name[kClassNameChars + 1] = {};
    if (under) GetClassNameW(under, name, kClassNameChars + 1);
    LOG_WARN("WM_DROPFILES ignored: the cursor is not over this window (it is over %ls)", name);
    DragFinish(drop);
    return;
  }
  std::vector<std::wstring> paths;
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  std::wstring buffer(kMaxDropPath, L'\0');
  for (UINT i = 0; i < count; ++i) {
    const UINT length = DragQueryFileW(drop, i, nullptr, 0);
    if (length == 0) continue;
    // A path cut at the limit would name another file.
    if (length >= kMaxDropPath) {
      LOG_WARN("WM_DROPFILES: a path of %u characters skipped", length);
      continue;
    }
    const UINT read = DragQueryFileW(drop, i, buffer.data(), static_cast<UINT>(buffer.size()));
    if (read > 0) paths.emplace_back(buffer.data(), read);
  }
  DragFinish(drop);
  ScreenToClient(window, &at);
  // -1, -1 tells the receiver that the files landed beside the picture; they are still passed on.
  float x = -1, y = -1;
  if (!toHost(static_cast<float>(at.x), static_cast<float>(at.y), &x, &y)) {
    x = -1;
    y = -1;
  }
  if (!paths.empty() && onFilesDropped) onFilesDropped(paths, x, y);
}

}  // namespace kelvaron
