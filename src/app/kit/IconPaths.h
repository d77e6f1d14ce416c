// The kit's own reader of the icon subset of SVG, for systems whose Direct2D
// has no SVG documents (Windows before 1703, Wine): a root <svg> with a
// stroke width, and path, circle, rect and line children, each stroked with
// the root's width or its own. Arcs and circles become cubic Béziers, which
// every Direct2D draws (Wine's arc segments draw nothing).
//
// Pure: no Direct2D here; DrawIcon.cpp turns the figures into path geometry.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "ui/draw/Geometry.h"

namespace kelvaron {

// Longest document and most figures one icon may have; a text past either is
// refused rather than read.
constexpr size_t kMaxIconTextBytes = 16384;
constexpr size_t kMaxIconFigures = 256;
constexpr size_t kMaxIconSegments = 4096;

// A straight line when `line`, else a cubic Bézier through c1 and c2.
struct IconSegment {
  bool line = true;
  ui::Point c1;
  ui::Point c2;
  ui::Point end;
};

// One connected figure, in the document's 24-unit space.
struct IconFigure {
  ui::Point start;
  std::vector<IconSegment> segments;
  bool closed = false;
  float width = 1;
};

// Reads the document into figures. False (and `out` emptied) for anything
// outside the subset: another element, a malformed number, attribute or path,
// a missing root, or a text or figure count past the limits.
bool parseIconDocument(std::string_view text, std::vector<IconFigure>* out);

}  // namespace kelvaron
