// The caption the companion windows draw themselves: an icon mark, the
// title, a busy spinner, a status text, room for extra tools and the
// minimise, maximise and close tools. It draws and reports clicks only; the
// owning window moves itself and carries out the commands. Mark and labels
// follow the window's activation by themselves.
//
// UI thread only.
#pragma once

#include <functional>
#include <string>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/Icons.h"

namespace ui {
class Spinner;
}

namespace kelvaron {

constexpr wchar_t kMinimizeTooltip[] = L"最小化";
constexpr wchar_t kMaximizeTooltip[] = L"最大化";
constexpr wchar_t kRestoreTooltip[] = L"向下还原";
constexpr wchar_t kCloseTooltip[] = L"关闭";

class TitleBar : public Box {
 public:
  enum Buttons : uint32_t { CloseButton = 1, MinimizeButton = 2, MaximizeButton = 4, AllButtons = 7 };

  class Mark : public ui::Widget {
   public:
    explicit Mark(Icon markIcon) : icon(markIcon) {}
    ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
    void Paint(ui::Painter& painter) override;
    Icon icon;
  };

  class Label : public ui::Widget {
   public:
    Label(std::wstring labelText, int labelStyle, bool labelDim)
        : text(std::move(labelText)), style(labelStyle), dim(labelDim) {}
    ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
    void Paint(ui::Painter& painter) override;
    std::wstring text;
    int style;
    bool dim;
  };

  TitleBar(Icon icon, std::wstring title, uint32_t buttons);
  ~TitleBar() override;

  // Restore icon and "向下还原" for true, maximise icon and "最大化" for false;
  // nothing without a maximise tool.
  void setMaximized(bool maximized);

  std::function<void()> onClose;
  std::function<void()> onMinimize;
  std::function<void()> onMaximize;
  Mark* mark = nullptr;
  Label* titleLabel = nullptr;
  ui::Spinner* spinner = nullptr;
  Label* statusLabel = nullptr;
  Box* tools = nullptr;
  IconTool* maximizeTool = nullptr;
  IconTool* closeTool = nullptr;
};

}  // namespace kelvaron
