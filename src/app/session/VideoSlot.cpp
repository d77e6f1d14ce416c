/*
 * Reports its bounds through onPlace before laying out children, stretches visible ones over the
 * whole slot, gives hidden ones an empty rectangle, and paints solid black behind them.
 */
#include "app/session/VideoSlot.h"

#include "ui/draw/Painter.h"

namespace kelvaron {

ui::Size VideoSlot::Measure(const ui::LayoutContext&, float availableWidth) { return {availableWidth, 0}; }

void VideoSlot::Layout(const ui::LayoutContext& context) {
  if (onPlace) onPlace(bounds);
  for (auto& child : children) {
    child->bounds = child->visible ? ui::Rect{0, 0, Width(), Height()} : ui::Rect{};
    if (child->visible) child->Layout(context);
  }
}

void VideoSlot::Paint(ui::Painter& painter) { painter.FillRect({0, 0, Width(), Height()}, ui::Color{0, 0, 0, 1}); }

}  // namespace kelvaron
