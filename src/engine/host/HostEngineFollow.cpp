// Display follow and resolution matching: the capture moves to the display
// the person at the host works on, and the captured display takes the mode
// closest to the controller's screen for the session. Both run once per pass
// on the engine's thread, before the display step takes a pending switch.
#include <string>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/host/DisplayFollow.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

// Looks are at least 150 ms apart and a change must be 300 ms old before it counts. With looks at
// 1000, 1150 and 1300, a change first seen at 1000 is too young at 1150 and switches at 1300.
constexpr int64_t kFollowLookMs = 150;
constexpr int64_t kFollowDwellMs = 300;
// These codes share one 32-bit answer with a packed width and height; any mode with a nonzero
// width gives a value of at least 65536, so the two can't be confused.
constexpr uint32_t kResolutionOwnBack = 0;
constexpr uint32_t kResolutionRefused = 1;
constexpr uint32_t kResolutionNoMode = 2;
constexpr uint32_t kResolutionFailed = 3;

}  // namespace

// Returns the matching record's id, not its position in the list, or -1 for a null monitor, a
// failed lookup or no match. A given rect_of replaces the system call entirely.
int display_index_of_monitor(const std::vector<DisplayRecord>& list, HMONITOR monitor,
                             const std::function<bool(HMONITOR, RECT*)>& rect_of) {
  if (!monitor) return -1;
  RECT rect{};
  if (rect_of) {
    if (!rect_of(monitor, &rect)) return -1;
  } else {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return -1;
    rect = info.rcMonitor;
  }
  // Only the top-left corner is compared, so a record whose size differs still matches.
  for (const DisplayRecord& d : list) {
    if (d.left == rect.left && d.top == rect.top) return static_cast<int>(d.id);
  }
  return -1;
}

bool window_counts_for_follow(HWND window, DWORD own_pid) {
  if (!window || !IsWindowVisible(window) || IsIconic(window)) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == own_pid) return false;
  wchar_t name[64] = {};
  const int n = GetClassNameW(window, name, 64);
  const std::wstring cls(name, n > 0 ? static_cast<size_t>(n) : 0);
  // These classes are the desktop and the taskbars, which take the foreground without anyone
  // working in them. If the class name can't be read it is empty, and the window counts.
  return cls != L"Progman" && cls != L"WorkerW" && cls != L"Shell_TrayWnd" && cls != L"Shell_SecondaryTrayWnd";
}

void HostEngine::display_follow_step(int64_t now) {
  if (!display_follow_.load() || captured_display() == kAllDisplaysShown) return;
  // Zero means no look has been made yet. The last test lets a clock that stepped back look at
  // once rather than wait to catch up.
  if (follow_checked_ != 0 && now - follow_checked_ < kFollowLookMs && now >= follow_checked_) return;
  follow_checked_ = now;
  if (displays_.size() < 2) return;

  int cursor_display = -1;
  POINT cursor{};
  if (system_.cursor_pos(&cursor)) {
    cursor_display = display_index_of_monitor(displays_, system_.monitor_at(cursor), system_.monitor_rect);
  }
  int window_display = -1;
  const HWND foreground = GetForegroundWindow();
  if (window_counts_for_follow(foreground, GetCurrentProcessId())) {
    window_display = display_index_of_monitor(displays_, MonitorFromWindow(foreground, MONITOR_DEFAULTTONULL),
                                              system_.monitor_rect);
  }

  FollowTracking& f = follow_;
  // The first look only records where things stand, so switching follow on doesn't move the
  // capture until something changes.
  if (!f.primed) {
    f.primed = true;
    f.cursor_display = cursor_display;
    f.window_display = window_display;
    return;
  }
  // A window change seen in the same look wins over a cursor change.
  if (cursor_display >= 0 && cursor_display != f.cursor_display) {
    f.cursor_display = cursor_display;
    f.candidate = cursor_display;
    f.candidate_time = now;
  }
  if (window_display >= 0 && window_display != f.window_display) {
    f.window_display = window_display;
    f.candidate = window_display;
    f.candidate_time = now;
  }
  if (f.candidate < 0) return;
  // Going back to the captured display before the dwell ends cancels the switch.
  if (f.candidate == captured_display()) {
    f.candidate = -1;
    return;
  }
  if (now - f.candidate_time < kFollowDwellMs) return;
  const int32_t candidate = f.candidate;
  // Cleared so that one change asks for one switch. If another display is captured later, follow
  // won't pull it back until the cursor or foreground window changes display again.
  f.candidate = -1;
  if (candidate != f.cursor_display && candidate != f.window_display) return;
  LOG_INFO("display follow: switching to display #%d (cursor on #%d, foreground window on #%d)", candidate,
           cursor_display, window_display);
  pending_display_ = candidate;
}

void HostEngine::resolution_step() {
  // The flag is cleared before the size is read, so a request raised during this step is handled
  // on the next pass.
  if (!screen_pending_.exchange(false)) return;
  const auto answer = [this](uint32_t value) { link_->send(make_control(ControlKind::ResolutionAnswer, value)); };
  const uint32_t size = requested_screen_.load();
  if (size == 0) {
    // With nothing changed there is nothing to undo, and no answer is sent.
    if (display_mode_.changed()) {
      display_mode_.restore();
      answer(kResolutionOwnBack);
    }
    return;
  }
  const int32_t shown = captured_display();
  if (view_only_now() || !(perms_.load() & kPermInput) || shown == kAllDisplaysShown) {
    LOG_INFO("resolution: not changed for this controller (%s)",
             shown == kAllDisplaysShown ? "it watches all displays" : "no keyboard / mouse permission");
    // A mode set earlier in the session must not outlast the right to it, so it is undone before
    // the refusal goes out.
    display_mode_.restore();
    answer(kResolutionRefused);
    return;
  }
  const std::vector<DisplayRecord> list = enum_displays();
  const DisplayRecord* chosen = nullptr;
  for (const DisplayRecord& d : list) {
    if (static_cast<int32_t>(d.id) == shown) chosen = &d;
  }
  // The captured display may be gone from the fresh list; the primary stands in, then the first
  // entry. An empty list leaves the device name empty.
  if (!chosen) {
    for (const DisplayRecord& d : list) {
      if (d.flags & kDisplayFlagPrimary) chosen = &d;
    }
  }
  if (!chosen && !list.empty()) chosen = &list.front();
  const std::wstring device = chosen ? chosen->device_name : std::wstring();
  const std::string name = wide_to_utf8(device);
  // Width is in the high 16 bits and height in the low: 125830200 gives 1920 and 1080.
  const uint32_t width = size >> 16;
  const uint32_t height = size & 0xFFFF;
  DisplayModeInfo own, set;
  std::string reason;
  const DisplayMode::Result result = display_mode_.adapt(device, width, height, &own, &set, &reason);
  if (result == DisplayMode::kChanged) {
    LOG_INFO("resolution: %s %ux%u@%u -> %ux%u@%u for a %ux%u screen%s", name.c_str(), own.width, own.height,
             own.hz, set.width, set.height, set.hz, width, height, display_mode_.dry_run() ? " (dry run)" : "");
    // The answer carries the mode actually set, which may differ from the size asked for.
    answer(set.width << 16 | set.height);
    status_text.notify(
        format_text(L"分辨率已临时调整为 %1×%2", {std::to_wstring(set.width), std::to_wstring(set.height)}));
    return;
  }
  LOG_INFO("resolution: %s stays at %ux%u for a %ux%u screen (%s)", name.c_str(), own.width, own.height, width,
           height, reason.c_str());
  answer(result == DisplayMode::kNoBetterMode ? kResolutionNoMode : kResolutionFailed);
}

}  // namespace kelvaron
