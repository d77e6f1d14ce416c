// kelvaron::VideoSlot, the place of the video view in the session window's
// widget tree: the window moves the view's child window to the slot's
// bounds, and widgets over the picture (the state page) fill the slot.
//
// UI thread only.
#pragma once

#include <functional>

#include "ui/widget/Widget.h"

namespace kelvaron {

class VideoSlot : public ui::Widget {
 public:
  // Receives the slot's bounds at every layout.
  std::function<void(const ui::Rect&)> onPlace;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  void Paint(ui::Painter& painter) override;
};

}  // namespace kelvaron
