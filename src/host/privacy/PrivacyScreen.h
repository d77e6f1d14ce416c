// The privacy screen: one opaque, top-most, click-through cover per monitor,
// excluded from screen capture, so the people in front of the host see a notice
// while the controller's picture still shows the real desktop.
//
// Owned by HostAccessories; UI thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvaron {

constexpr wchar_t kPrivacyClassName[] = L"KelvaronPrivacy";

struct PrivacySystem {
  // The monitor rectangles in enumeration order (EnumDisplayMonitors).
  std::function<std::vector<RECT>()> monitors;
  // SetWindowDisplayAffinity(window, WDA_EXCLUDEFROMCAPTURE).
  std::function<bool(HWND window)> exclude_from_capture;
};
PrivacySystem real_privacy_system();

class PrivacyScreen {
 public:
  explicit PrivacyScreen(PrivacySystem system = real_privacy_system());
  ~PrivacyScreen() { close(); }
  PrivacyScreen(const PrivacyScreen&) = delete;
  PrivacyScreen& operator=(const PrivacyScreen&) = delete;

  // True when every monitor is covered; otherwise nothing is left on screen.
  bool open(const std::wstring& text);
  void setText(const std::wstring& text);
  // The once-a-second upkeep: rebuilds the covers when the monitors changed,
  // raises a cover that another window came over, and keeps this program's
  // own top-most windows above the covers.
  void refresh();
  void close();

  bool isOpen() const { return !windows_.empty(); }
  const std::vector<HWND>& windows() const { return windows_; }
  const std::wstring& text() const { return text_; }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void paint(HWND window);
  bool is_cover(HWND window) const;

  PrivacySystem system_;
  std::vector<HWND> windows_;
  std::vector<RECT> monitors_;
  std::wstring text_;
};

}  // namespace kelvaron
