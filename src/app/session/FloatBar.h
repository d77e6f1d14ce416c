// The float bar: in full screen the session window has no title bar, and this
// small tool window, owned by it and centred at the top edge of its monitor,
// takes its place. Collapsed it is a thin handle; expanded it shows the pin,
// the session switch, the session tools and the exit-full-screen, minimize
// and close buttons. The session window decides when it shows and expands.
//
// UI thread only. Sizes in DIPs unless said.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "ui/window/Window.h"

namespace kelvaron {

class BarTools;
class IconTool;

constexpr wchar_t kFloatBarClass[] = L"KelvaronFloatBar";
constexpr UINT kFloatBarRelayoutMessage = WM_APP + 60;
constexpr float kFloatBarHeight = 40;
constexpr float kFloatHandleWidth = 64;
constexpr float kFloatHandleHeight = 8;

// The float bar's session switch: the active session's title and, with two
// or more sessions, "2/3" and a chevron; a click opens the list of sessions.
class SessionSwitch : public ui::Widget {
 public:
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnStateChanged() override { Invalidate(); }

  void set(const std::wstring& titleText, int index, int sessions, bool othersHaveUnread);
  float counterWidth(const ui::LayoutContext& context) const;
  float fullWidth(const ui::LayoutContext& context) const;

  std::function<void()> onClick;
  std::wstring title;
  std::wstring counter;
  bool othersUnread = false;
  bool compact = false;
};

class FloatBar : public ui::Window {
 public:
  class Row : public ui::Widget {
   public:
    Row();
    ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
    void Layout(const ui::LayoutContext& context) override;
    void Paint(ui::Painter& painter) override;

    // Chooses the tools' collapse and the switch's form for the room; the row's width.
    float fit(const ui::LayoutContext& context, float room);

    IconTool* pin = nullptr;
    SessionSwitch* switcher = nullptr;
    BarTools* tools = nullptr;
    IconTool* exitFullscreen = nullptr;
    IconTool* minimize = nullptr;
    IconTool* close = nullptr;
    std::function<void(float)> onWidthChanged;
    bool collapsed = true;
    int collapse = 0;
    float separators[3] = {-1, -1, -1};
  };

  explicit FloatBar(HWND sessionWindow);
  ~FloatBar() override;

  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  ui::Color BackgroundColor() const override;

  // Makes the system window; false when it cannot be made.
  bool open();
  // Centres the bar at the top of the session window's monitor, expanded or
  // as its handle, and shows it without activation.
  void place(bool expand);
  // The screen rectangle the expanded bar takes; empty without a window.
  RECT expandedRect() const;
  bool shown() const { return hwnd && IsWindowVisible(hwnd); }

  HWND ownerWindow;
  Row* row = nullptr;
  bool expanded = false;
  bool relayoutPending = false;
  float rowWidth = 0;
  std::function<void()> onPin;
  std::function<void()> onSwitch;
  std::function<void()> onExitFullscreen;
  std::function<void()> onMinimize;
  std::function<void()> onClose;
  std::function<void()> onHover;
};

}  // namespace kelvaron
