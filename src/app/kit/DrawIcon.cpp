#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/kit/IconPaths.h"
#include "app/kit/Icons.h"
#include "core/base/Log.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Surface.h"

namespace kelvaron {
namespace {

constexpr float kIconViewBox = 24.0f;

// A closed figure whose last point is its start (a circle, a rounded
// rectangle) is ended open: Wine's Direct2D strokes the empty closing segment
// of a figure of Bézier pieces as a long line through the start point (seen as
// a bar beside every circle), and the figure looks the same either way.
bool returns_to_start(const IconFigure& f) {
  if (f.segments.empty()) return false;
  const ui::Point end = f.segments.back().end;
  return std::fabs(end.x - f.start.x) < 1e-3f && std::fabs(end.y - f.start.y) < 1e-3f;
}

// One path geometry per stroke width of the document, from the surface's
// factory (geometry from another factory cannot be drawn on its targets).
bool build_icon_paths(ID2D1Factory* factory, const std::vector<IconFigure>& figures, ui::IconPathEntry* entry) {
  std::vector<float> widths;
  for (const IconFigure& f : figures) {
    if (std::find(widths.begin(), widths.end(), f.width) == widths.end()) widths.push_back(f.width);
  }
  for (float width : widths) {
    ui::IconStroke stroke;
    stroke.width = width;
    if (FAILED(factory->CreatePathGeometry(stroke.geometry.GetAddressOf()))) return false;
    ui::ComPtr<ID2D1GeometrySink> sink;
    if (FAILED(stroke.geometry->Open(sink.GetAddressOf()))) return false;
    for (const IconFigure& f : figures) {
      if (f.width != width) continue;
      sink->BeginFigure(D2D1::Point2F(f.start.x, f.start.y), D2D1_FIGURE_BEGIN_HOLLOW);
      for (const IconSegment& s : f.segments) {
        if (s.line) {
          sink->AddLine(D2D1::Point2F(s.end.x, s.end.y));
        } else {
          const D2D1_BEZIER_SEGMENT b{D2D1::Point2F(s.c1.x, s.c1.y), D2D1::Point2F(s.c2.x, s.c2.y),
                                      D2D1::Point2F(s.end.x, s.end.y)};
          sink->AddBezier(&b);
        }
      }
      sink->EndFigure(f.closed && !returns_to_start(f) ? D2D1_FIGURE_END_CLOSED : D2D1_FIGURE_END_OPEN);
    }
    const HRESULT hr = sink->Close();
    if (FAILED(hr)) {
      LOG_WARN("kit: icon geometry could not be closed: 0x%08lx", static_cast<unsigned long>(hr));
      return false;
    }
    entry->strokes.push_back(std::move(stroke));
  }
  return true;
}

// The document stroked from path geometry parsed once per key and surface. A
// text that cannot be read or built leaves nothing in the cache, so the next
// draw tries again.
bool stroke_icon_paths(ui::Painter& p, int key, const char* text, const ui::Rect& square, const ui::Color& color) {
  ui::Surface& surface = p.surface();
  ID2D1RenderTarget* target = surface.PassTarget();
  if (!target || !surface.d2dFactory || !text) return false;
  const ui::IconPathEntry* entry = nullptr;
  for (const ui::IconPathEntry& e : surface.iconPathCache) {
    if (e.key == key) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    std::vector<IconFigure> figures;
    if (!parseIconDocument(text, &figures)) return false;
    ui::IconPathEntry made;
    made.key = key;
    if (!build_icon_paths(surface.d2dFactory.Get(), figures, &made)) return false;
    surface.iconPathCache.push_back(std::move(made));
    entry = &surface.iconPathCache.back();
  }
  if (!surface.UseColor(color)) return false;
  D2D1_MATRIX_3X2_F saved;
  target->GetTransform(&saved);
  const float k = square.Width() / kIconViewBox;
  const float ky = square.Height() / kIconViewBox;
  const D2D1_MATRIX_3X2_F place =
      D2D1::Matrix3x2F::Scale(k, ky) * D2D1::Matrix3x2F::Translation(square.left, square.top);
  target->SetTransform(place * saved);
  for (const ui::IconStroke& s : entry->strokes) {
    if (s.width > 0) target->DrawGeometry(s.geometry.Get(), surface.brush.Get(), s.width, surface.strokeStyle.Get());
  }
  target->SetTransform(saved);
  return true;
}

}  // namespace

ui::Rect iconSquare(const ui::Painter& p, ui::Point centre, float size) {
  const float s = p.scale();
  const ui::Point o = p.translation();
  const float left = std::round((centre.x - size / 2 + o.x) * s) / s - o.x;
  const float top = std::round((centre.y - size / 2 + o.y) * s) / s - o.y;
  return {left, top, left + size, top + size};
}

bool drawIconDocument(ui::Painter& p, int key, const char* text, const ui::Rect& square, const ui::Color& color) {
  if (!text || !(color.a > 0) || p.ClippedAway() || square.Empty()) return false;
  if (p.surface().DrawSvgIcon(key, text, square, color)) return true;
  return stroke_icon_paths(p, key, text, square, color);
}

void drawIcon(ui::Painter& p, Icon icon, ui::Point centre, float size, const ui::Color& color) {
  const uint32_t value = static_cast<uint32_t>(icon);
  if (value >= icons::kIconCount || !(size > 0) || !std::isfinite(size)) return;
  const ui::Color c = p.Apply(color);
  if (!(c.a > 0)) return;
  drawIconDocument(p, static_cast<int>(value), icons::iconText(icon), iconSquare(p, centre, size), c);
}

}  // namespace kelvaron
