/*
 * Answers three questions about a text layout: where a position is, what lies under a point, and
 * which rectangles cover a range. When hit testing is skipped or fails, a query calls Load, which
 * builds parallel arrays: one set indexed by cluster, one by line, with lineFirstCluster_ linking
 * them. The private lookup helpers read those arrays without checks, so they may run only after
 * Load has returned true. Reset must follow a change of layout, or the answers would come from old
 * metrics.
 */
#include "ui/edit/TextGeometry.h"

#include <algorithm>

namespace ui {

bool TextGeometry::useSystemHitTesting = true;

void TextGeometry::Reset(IDWriteTextLayout* layout) {
  layout_ = layout;
  loaded_ = false;
  loadedOk_ = false;
  clusters_.clear();
  clusterStart_.clear();
  clusterX_.clear();
  lines_.clear();
  lineStart_.clear();
  lineTop_.clear();
  lineFirstCluster_.clear();
}

// Sets loaded_ before trying, so a failure is remembered and not retried until Reset. Success
// guarantees at least one line, which the helpers need because they use lines_.size() - 1; there
// may be no clusters, as with empty text.
bool TextGeometry::Load() {
  if (loaded_) return loadedOk_;
  loaded_ = true;
  if (!layout_) return false;
  UINT32 count = 0;
  // Called without a buffer, this only reports the count needed, normally through
  // E_NOT_SUFFICIENT_BUFFER. The line metrics below are read in the same two steps.
  HRESULT hr = layout_->GetClusterMetrics(nullptr, 0, &count);
  if (hr == E_NOT_SUFFICIENT_BUFFER || (SUCCEEDED(hr) && count > 0)) {
    clusters_.resize(count);
    if (FAILED(layout_->GetClusterMetrics(clusters_.data(), count, &count))) return false;
    clusters_.resize(count);
  } else if (FAILED(hr)) {
    return false;
  }
  UINT32 lineCount = 0;
  hr = layout_->GetLineMetrics(nullptr, 0, &lineCount);
  if (hr != E_NOT_SUFFICIENT_BUFFER && FAILED(hr)) return false;
  lines_.resize(lineCount);
  if (lineCount == 0 || FAILED(layout_->GetLineMetrics(lines_.data(), lineCount, &lineCount))) return false;
  lines_.resize(lineCount);

  clusterStart_.resize(clusters_.size());
  clusterX_.resize(clusters_.size());
  UINT32 pos = 0;
  for (size_t k = 0; k < clusters_.size(); ++k) {
    clusterStart_[k] = pos;
    pos += clusters_[k].length;
  }
  lineStart_.resize(lines_.size());
  lineTop_.resize(lines_.size());
  // The extra last entry lets line i always span clusters [i] to [i + 1], the final line included.
  lineFirstCluster_.assign(lines_.size() + 1, clusters_.size());
  UINT32 start = 0;
  float top = 0;
  size_t k = 0;
  // Walks lines and clusters together. For "ab\ncd" with letters 10 wide, cluster starts are 0 1 2
  // 3 4, x values 0 10 20 0 10, line starts 0 and 3, and first clusters 0 3 5. A line break takes
  // up a unit but adds no width.
  for (size_t i = 0; i < lines_.size(); ++i) {
    lineStart_[i] = start;
    lineTop_[i] = top;
    lineFirstCluster_[i] = k;
    const UINT32 end = start + lines_[i].length;
    float x = 0;
    while (k < clusters_.size() && clusterStart_[k] < end) {
      clusterX_[k] = x;
      if (!clusters_[k].isNewline) x += clusters_[k].width;
      ++k;
    }
    start = end;
    top += lines_[i].height;
  }
  lineFirstCluster_[lines_.size()] = clusters_.size();
  loadedOk_ = true;
  return true;
}

size_t TextGeometry::ClusterAt(UINT32 position) const {
  // Finds the first cluster starting after the position and steps back one. With starts 0, 2 and
  // 3, position 1 gives cluster 0, which spans both units.
  auto it = std::upper_bound(clusterStart_.begin(), clusterStart_.end(), position);
  return it == clusterStart_.begin() ? 0 : static_cast<size_t>(it - clusterStart_.begin()) - 1;
}

// A position equal to a line's end belongs to the next line. Positions past the text fall to the
// last line, also when that line has length 0.
size_t TextGeometry::LineOfPosition(UINT32 position) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (position < lineStart_[i] + lines_[i].length) return i;
  }
  return lines_.size() - 1;
}

// The first cluster ending after the position supplies x, so a position inside a cluster gets its
// leading edge. In the "ab\n" line above, position 2 gives 20, and so does 3, since the break has
// no width.
float TextGeometry::XInLine(size_t line, UINT32 position) const {
  float x = 0;
  for (size_t k = lineFirstCluster_[line]; k < lineFirstCluster_[line + 1]; ++k) {
    if (clusterStart_[k] + clusters_[k].length > position) return clusterX_[k];
    if (!clusters_[k].isNewline) x = clusterX_[k] + clusters_[k].width;
  }
  return x;
}

bool TextGeometry::PositionPoint(UINT32 position, bool trailing, float& x, float& top, float& height) {
  if (!layout_) return false;
  if (useSystemHitTesting) {
    FLOAT px = 0, py = 0;
    DWRITE_HIT_TEST_METRICS m{};
    if (SUCCEEDED(layout_->HitTestTextPosition(position, trailing, &px, &py, &m))) {
      x = px;
      top = m.top;
      height = m.height;
      return true;
    }
  }
  if (!Load()) return false;
  const size_t line = LineOfPosition(position);
  top = lineTop_[line];
  height = lines_[line].height;
  if (clusters_.empty()) {
    x = 0;
    return true;
  }
  const UINT32 total = clusterStart_.back() + clusters_.back().length;
  if (position >= total) {
    const size_t k = clusters_.size() - 1;
    x = clusterX_[k] + (clusters_[k].isNewline ? 0 : clusters_[k].width);
    return true;
  }
  const size_t k = ClusterAt(position);
  x = clusterX_[k] + (trailing && !clusters_[k].isNewline ? clusters_[k].width : 0);
  return true;
}

bool TextGeometry::PointHit(float x, float y, TextHit& hit) {
  if (!layout_) return false;
  if (useSystemHitTesting) {
    BOOL isTrailing = FALSE, isInside = FALSE;
    DWRITE_HIT_TEST_METRICS m{};
    if (SUCCEEDED(layout_->HitTestPoint(x, y, &isTrailing, &isInside, &m))) {
      hit.position = m.textPosition;
      hit.length = m.length;
      hit.trailing = isTrailing != FALSE;
      return true;
    }
  }
  if (!Load()) return false;
  size_t line = lines_.size() - 1;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (y < lineTop_[i] + lines_[i].height) {
      line = i;
      break;
    }
  }
  const size_t first = lineFirstCluster_[line];
  const size_t last = lineFirstCluster_[line + 1];
  // This is the answer for a line without clusters: its start, with length 0.
  hit = TextHit{lineStart_[line], 0, false};
  for (size_t k = first; k < last; ++k) {
    const DWRITE_CLUSTER_METRICS& c = clusters_[k];
    if (c.isNewline) {
      // Right of the line's end: in front of its line break.
      hit = TextHit{clusterStart_[k], c.length, false};
      return true;
    }
    hit = TextHit{clusterStart_[k], c.length, false};
    // For clusters 10 wide, x 4 is the leading half of the first and x 7 its trailing half. An x
    // beyond the last cluster leaves the loop with that cluster marked trailing, unless a line
    // break returned earlier.
    if (x < clusterX_[k] + c.width * 0.5f) return true;
    hit.trailing = true;
    if (x < clusterX_[k] + c.width) return true;
  }
  return true;
}

std::vector<Rect> TextGeometry::RangeRects(UINT32 start, UINT32 length) {
  std::vector<Rect> out;
  if (!layout_ || length == 0) return out;
  if (useSystemHitTesting) {
    UINT32 count = 0;
    HRESULT hr = layout_->HitTestTextRange(start, length, 0, 0, nullptr, 0, &count);
    // Success with a count of 0 means there is nothing to cover, and the empty list is returned
    // without a second call. Other outcomes fall through to the metrics.
    if (hr == E_NOT_SUFFICIENT_BUFFER || (SUCCEEDED(hr) && count == 0)) {
      std::vector<DWRITE_HIT_TEST_METRICS> m(count);
      if (count == 0 ||
          SUCCEEDED(layout_->HitTestTextRange(start, length, 0, 0, m.data(), count, &count))) {
        for (UINT32 i = 0; i < count; ++i) {
          out.push_back({m[i].left, m[i].top, m[i].left + m[i].width, m[i].top + m[i].height});
        }
        return out;
      }
    }
  }
  if (!Load()) return out;
  const UINT32 end = start + length;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const UINT32 ls = lineStart_[i];
    const UINT32 le = ls + lines_[i].length;
    if (le <= start || ls >= end) continue;
    // The range is cut to each line it touches. Units 1 to 4 of "ab\ncd" give x 10 to 20 on the
    // first line and 0 to 10 on the second.
    const float left = XInLine(i, std::max(start, ls));
    const float right = XInLine(i, std::min(end, le));
    out.push_back({left, lineTop_[i], right, lineTop_[i] + lines_[i].height});
  }
  return out;
}

}  // namespace ui
