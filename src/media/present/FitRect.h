// Where a picture goes inside a view: fitted and centred, or zoomed with pan.
#pragma once

namespace kelvaron {

struct FitRectF {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// Zoom not positive: the largest size of the picture's aspect that fits,
// centred. Zoom positive: picture x zoom; an axis where the view is at least
// as large is centred, otherwise offset by the pan and kept covering the
// view. Any size not positive gives all zero.
FitRectF fit_rect(float view_width, float view_height, float picture_width, float picture_height, float zoom,
                  float pan_x, float pan_y);

}  // namespace kelvaron
