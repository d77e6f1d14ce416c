// Caret, click and selection geometry of one text layout, for both editors.
//
// Asks DirectWrite's hit testing first. Where that is missing (Wine answers
// E_NOTIMPL to all three hit tests) it answers from the layout's cluster and
// line metrics instead: lines stacked from the top, clusters placed left to
// right from x 0 in each line, which is how the editors lay text out
// (leading alignment, left to right). Coordinates are the layout's own.
//
// Window thread only. The metrics are read once per layout, on first use.
#pragma once

#include <dwrite.h>
#include <wrl/client.h>

#include <vector>

#include "ui/draw/Geometry.h"

namespace ui {

struct TextHit {
  UINT32 position = 0;  // first unit of the cluster hit
  UINT32 length = 0;    // units of that cluster
  bool trailing = false;
};

class TextGeometry {
 public:
  // A new layout (or none); the previous metrics are forgotten.
  void Reset(IDWriteTextLayout* layout);
  IDWriteTextLayout* layout() const { return layout_.Get(); }

  // The leading (or trailing) edge of the cluster that holds `position`:
  // x, the top of its line and the line's height. False without a layout.
  bool PositionPoint(UINT32 position, bool trailing, float& x, float& top, float& height);
  // The cluster under a point, and whether the point lies in its right half.
  bool PointHit(float x, float y, TextHit& hit);
  // The rectangles covering the units [start, start + length), one per line.
  std::vector<Rect> RangeRects(UINT32 start, UINT32 length);

  // Test seam: skip DirectWrite's hit testing, so the metrics path runs on
  // systems that have it too.
  static bool useSystemHitTesting;

 private:
  bool Load();
  size_t ClusterAt(UINT32 position) const;
  size_t LineOfPosition(UINT32 position) const;
  // x of the leading edge of `position` in its line; the line's end for a
  // position at or past it.
  float XInLine(size_t line, UINT32 position) const;

  Microsoft::WRL::ComPtr<IDWriteTextLayout> layout_;
  bool loaded_ = false;
  bool loadedOk_ = false;
  std::vector<DWRITE_CLUSTER_METRICS> clusters_;
  std::vector<UINT32> clusterStart_;
  std::vector<float> clusterX_;
  std::vector<DWRITE_LINE_METRICS> lines_;
  std::vector<UINT32> lineStart_;
  std::vector<float> lineTop_;
  std::vector<size_t> lineFirstCluster_;  // lines_.size() + 1 entries
};

}  // namespace ui
