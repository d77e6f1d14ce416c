// The session window's title bar: the application mark, the tab strip, the
// session tools and the minimize, maximize and close buttons; in mini mode
// the session's title, a chip for the other sessions and only the tools that
// fit a small window. Its empty parts are the window's caption.
//
// UI thread only. Sizes in DIPs.
#pragma once

#include <string>

#include "ui/widget/Widget.h"

namespace kelvaron {

class AppLogo;
class BarTools;
class IconTool;
class TabOverflow;
class TabStrip;

constexpr float kSessionBarHeight = 40;

class SessionBar : public ui::Widget {
 public:
  explicit SessionBar(int tabPool);
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  void Paint(ui::Painter& painter) override;
  bool ClipsChildren() const override { return true; }

  void setMiniTitle(bool on, const std::wstring& titleText, int others, bool othersUnread);

  AppLogo* logo = nullptr;
  TabStrip* tabs = nullptr;
  BarTools* tools = nullptr;
  TabOverflow* overflow = nullptr;
  IconTool* minimize = nullptr;
  IconTool* maximize = nullptr;
  IconTool* close = nullptr;
  bool mini = false;
  std::wstring title;
  ui::Rect titleRect;

 private:
  void layoutNormal(const ui::LayoutContext& context);
  void layoutMini(const ui::LayoutContext& context);
};

}  // namespace kelvaron
