/*
 * Computes the picture's rectangle in view units, handling each axis separately once zoomed.
 */
#include "media/present/FitRect.h"

#include <algorithm>

namespace kelvaron {

FitRectF fit_rect(float vw, float vh, float pw, float ph, float zoom, float pan_x, float pan_y) {
  FitRectF r;
  if (vw <= 0 || vh <= 0 || pw <= 0 || ph <= 0) return r;
  if (zoom <= 0) {
    const float scale = std::min(vw / pw, vh / ph);
    r.width = pw * scale;
    r.height = ph * scale;
    r.x = (vw - r.width) / 2;
    r.y = (vh - r.height) / 2;
    return r;
  }
  r.width = pw * zoom;
  r.height = ph * zoom;
  auto place = [](float view, float size, float pan) {
    if (view >= size) return (view - size) / 2;
    // A 1000-wide picture in an 800-wide view may start between -200 and 0: a pan of 150 gives 50,
    // clamped to 0, so no gap opens.
    return std::clamp((view - size) / 2 + pan, view - size, 0.0f);
  };
  r.x = place(vw, r.width, pan_x);
  r.y = place(vh, r.height, pan_y);
  return r;
}

}  // namespace kelvaron
