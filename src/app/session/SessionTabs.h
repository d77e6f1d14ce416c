// The session window's tabs: a fixed pool of tab widgets, the overflow chip
// that stands for the tabs that do not fit and the button after the tabs
// (new session in the main window, merge back in a detached one). The window
// fills the tabs from its panes; tabs are not dragged or reordered.
//
// UI thread only. Sizes in DIPs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/widget/Widget.h"

namespace ui {
class Painter;
}

namespace kelvaron {

class ActionButton;
class IconTool;

constexpr int kTabPoolSize = 32;
constexpr float kTabMinWidth = 112;
constexpr float kTabOverlap = 8;

// The tab's state as drawn.
enum TabState : int { kTabIdle = 0, kTabConnecting = 1, kTabConnected = 2, kTabReconnecting = 3, kTabEnded = 4 };

// Draws a title vertically centred in the rectangle, shortened with an
// ellipsis; a label of the form "name · part" keeps its last part whole when
// that takes at most 60 % of the width.
void paintSessionTitle(ui::Painter& painter, const std::wstring& title, const ui::Rect& rect, const ui::Color& color);
// A title's natural tab width: its body text width + 65, within 96..280, + 16.
float sessionTabWidth(const ui::LayoutContext& context, const std::wstring& title);

class SessionTab : public ui::Widget {
 public:
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  void OnMouseDown(const ui::MouseEvent& e) override;
  void OnMouseMove(const ui::MouseEvent& e) override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnStateChanged() override;

  // A changed title lays the window out again; anything else repaints.
  void set(const std::wstring& title, const std::wstring& tip, int state, int endIcon, bool isActive, bool hasUnread);
  // The close button's zone in local coordinates; empty when it does not show.
  ui::Rect closeZone() const;

  std::function<void()> onSelect;
  std::function<void()> onClose;
  std::wstring title;
  int state = kTabIdle;
  int icon = 125;
  bool active = false;
  bool unread = false;
  bool closeHover = false;
  bool closePressed = false;
  float naturalWidth = kTabMinWidth;  // at the last measure
};

class TabOverflow : public ui::Widget {
 public:
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  int Cursor() const override { return ui::kCursorHand; }
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnStateChanged() override { Invalidate(); }

  void setCount(int hiddenTabs, bool anyUnread);

  std::function<void()> onClick;
  int hidden = 0;
  bool unread = false;
};

class TabStrip : public ui::Widget {
 public:
  explicit TabStrip(int poolSize);
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  bool ClipsChildren() const override { return true; }

  // The trailing button's width: the new-session button's or the merge button's.
  float trailingWidth(const ui::LayoutContext& context);
  // The tabs in use at their natural widths, overlapped: 8 + sum(w - 8); 0 without tabs.
  float naturalTabsWidth(const ui::LayoutContext& context);
  // Number of tabs in use (at most the pool) and the active one (-1: none;
  // an index past the count shows no active tab).
  void setCount(int tabs, int activeIndex);
  // The tabs laid out last, as shown.
  int shownCount() const { return shown; }

  std::vector<SessionTab*> tabs;
  TabOverflow* overflow = nullptr;
  IconTool* newButton = nullptr;
  ActionButton* mergeButton = nullptr;
  bool detached = false;
  int count = 0;
  int active = -1;
  int first = 0;
  int shown = 0;
};

}  // namespace kelvaron
