#include "ui/widget/Columns.h"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// More columns than this are never made, whatever the widths say.
constexpr int kMaxColumns = 256;

}  // namespace

float Columns::Arrange(const LayoutContext& context, float W, std::vector<Rect>* places) {
  int n = 1;
  float w = W;
  const float pitch = gap + minColumnWidth;
  // A non-positive pitch or a width that is not a number would divide by zero
  // or make no sense: one column of the whole width then.
  if (pitch > 0 && std::isfinite(W) && std::isfinite(pitch)) {
    const double count = std::floor((gap + W) / pitch);
    if (count >= 1) {
      n = static_cast<int>(std::min<double>(count, kMaxColumns));
      w = (W - (n - 1) * gap) / n;
    }
  }
  if (!std::isfinite(w)) w = 0;
  const float s = context.scale > 0 ? context.scale : 1.0f;
  auto snap = [s](float v) { return std::round(v * s) / s; };
  std::vector<float> heights(static_cast<size_t>(n), 0.0f);
  for (const std::unique_ptr<Widget>& child : children) {
    if (!child->visible) continue;
    int column = 0;
    for (int c = 1; c < n; ++c) {
      if (heights[c] < heights[column] - 0.5f) column = c;
    }
    const float h = child->Measure(context, w).height;
    const float x = (w + gap) * column;
    const float y = heights[column];
    if (places) places->push_back({snap(x), snap(y), snap(x + w), snap(y + h)});
    heights[column] += h + gap;
  }
  const float tallest = *std::max_element(heights.begin(), heights.end()) - gap;
  return tallest > 0 ? tallest : 0;
}

Size Columns::Measure(const LayoutContext& context, float availableWidth) {
  return {availableWidth, Arrange(context, availableWidth, nullptr)};
}

void Columns::Layout(const LayoutContext& context) {
  std::vector<Rect> places;
  Arrange(context, Width(), &places);
  size_t next = 0;
  for (const std::unique_ptr<Widget>& child : children) {
    if (!child->visible) {
      child->bounds = {};
      continue;
    }
    child->bounds = places[next++];
    child->Layout(context);
  }
}

}  // namespace ui
