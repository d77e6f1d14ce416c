// A masonry grid: as many equal columns as fit the width, each visible child
// placed in the currently shortest column (within half a DIP the leftmost
// wins). Overrides only Measure and Layout.
#pragma once

#include "ui/widget/Widget.h"

namespace ui {

class Columns : public Widget {
 public:
  Columns(float minColumnWidthDip, float gapDip) : minColumnWidth(minColumnWidthDip), gap(gapDip) {}

  Size Measure(const LayoutContext& context, float availableWidth) override;
  void Layout(const LayoutContext& context) override;

  float minColumnWidth;
  float gap;

 private:
  // Places every visible child for width W (writes `places` when given) and
  // returns the arrangement's height.
  float Arrange(const LayoutContext& context, float W, std::vector<Rect>* places);
};

}  // namespace ui
