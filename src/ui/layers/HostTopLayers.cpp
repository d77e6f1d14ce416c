// The Host's toast stack and tooltip card: made on first use, placed with the
// client rectangle, painted above every other layer and freed here, where
// their classes are known.
#include <algorithm>

#include "ui/draw/Painter.h"
#include "ui/layers/ToastStack.h"
#include "ui/layers/Tooltip.h"
#include "ui/widget/Host.h"

namespace ui {

void Host::TopLayerDelete::operator()(ToastStack* stack) const { delete stack; }

void Host::TopLayerDelete::operator()(Tooltip* tip) const { delete tip; }

void Host::PlaceTopLayers() {
  if (toastStack) toastStack->Place(clientRect);
}

void Host::PaintTopLayers(Painter& p, const Rect& dirty) {
  if (toastStack) PaintWidget(toastStack.get(), p, dirty);
  if (tooltipLayer && (tooltipLayer->shown || tooltipLayer->Opacity() > 0.001f)) {
    p.PushOpacity(std::clamp(tooltipLayer->Opacity(), 0.0f, 1.0f));
    PaintWidget(tooltipLayer.get(), p, dirty);
    p.PopOpacity();
  }
}

Widget* Host::HitToasts(Point q) {
  if (!toastStack || !toastStack->visible) return nullptr;
  return toastStack->HitTest({q.x - toastStack->bounds.left, q.y - toastStack->bounds.top});
}

void Host::ShowTooltipCard(const std::wstring& text, const Rect& rect) {
  if (!tooltipLayer) {
    tooltipLayer.reset(new Tooltip());
    tooltipLayer->host = this;
  }
  tooltipLayer->Show(text, rect, clientRect);
}

void Host::HideTooltipCard() {
  if (tooltipLayer && (tooltipLayer->shown || tooltipLayer->Opacity() > 0.001f)) tooltipLayer->Hide();
}

}  // namespace ui
