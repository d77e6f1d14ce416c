// The drawing context of one paint pass of one window. Draws through the
// window's Surface in widget-local DIPs, keeps stacks of translations, clips
// and opacities for the tree walk, multiplies every colour's alpha by the
// current opacity, and snaps rectangle edges and thin lines to whole device
// pixels so one-DIP borders stay crisp at every DPI.
//
// UI thread only, inside one pass. Drawing never reports errors: missing
// formats, transparent colours, degenerate rectangles, negative radii and too
// few points or colours draw nothing.
#pragma once

#include <dwrite.h>

#include <string_view>
#include <vector>

#include "ui/draw/Geometry.h"
#include "ui/draw/TextStyles.h"

namespace ui {

class Surface;
class Widget;

constexpr float kClipInfinity = 10000000.0f;
constexpr int kMaxGradientColors = 16;

class Painter {
 public:
  // The render target's transform must be at identity.
  Painter(Surface& surface, const TextStyles* styles, float scale);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  void PushTranslate(float dx, float dy);
  void PopTranslate();
  void PushClip(const Rect& local);
  void PopClip();
  void PushOpacity(float factor);
  void PopOpacity();
  // Pops every clip still on the render target, resets the transform and drops
  // the stacks. Also run by the destructor, so a pass that threw never leaves a
  // clip or transform behind.
  void Finish();

  void FillRect(const Rect& rect, const Color& color);
  void FillRoundRect(const Rect& rect, float radius, const Color& color);
  void StrokeRoundRect(const Rect& rect, float radius, const Color& color, float width);
  void FillCircle(Point centre, float radius, const Color& color);
  void StrokeCircle(Point centre, float radius, const Color& color, float width);
  void DrawLine(Point from, Point to, const Color& color, float width);
  void DrawChevron(Point centre, float size, float angleDeg, const Color& color, float width);
  void DrawCheckMark(Point centre, float size, const Color& color, float width, float progress);
  void DrawCross(Point centre, float halfSize, const Color& color, float width);
  void FillGradient(const Rect& rect, float radius, const Color* colors, int count, bool vertical);
  void FillRadialGradient(const Rect& rect, float radius, Point centre, float gradientRadius, const Color* colors,
                          int count);
  void DrawToneIcon(Point centre, float diameter, int tone);
  void DrawFocusRing(const Rect& rect, float radius);
  void DrawGlow(const Rect& rect, float radius, const Color& color, float strength);
  // Alignments: horizontal 0 leading, 1 centre, 2 trailing; vertical 1 centre,
  // anything else top.
  void DrawText(std::wstring_view text, TextStyle style, const Rect& rect, const Color& color, int hAlign = 0,
                int vAlign = 0);
  void DrawTextLayout(IDWriteTextLayout* layout, Point origin, const Color& color);
  // A control's label: style Body, leading and vertically centred in
  // (x + 8, 0, width, height) of the widget, in `text` when the widget is
  // enabled (with every ancestor) and `textDisabled` otherwise. Defined with
  // the controls (ui/controls/ControlLabel.cpp).
  void DrawControlLabel(const Widget& widget, std::wstring_view text, float x);
  // An avatar of the name centred at a point: a disc (or a rounded square)
  // in the name's soft tone with its initials, optionally cut out of what is
  // behind by a ring of the surface colour. Defined with the avatar
  // (ui/controls/Avatar.cpp).
  void DrawAvatar(Point centre, float size, std::wstring_view name, bool square, float ringWidth);

  // The snapped value of a local coordinate on the x or y axis.
  float SnapX(float v) const;
  float SnapY(float v) const;
  // A width in whole device pixels, back in DIPs: max(1, round(w x scale)) / scale.
  float PixelWidth(float width) const;
  // The colour with its alpha multiplied by the opacity.
  Color Apply(const Color& color) const;

  Surface& surface() const { return *surface_; }
  const TextStyles* styles() const { return styles_; }
  float scale() const { return scale_; }
  float opacity() const { return opacity_; }
  Point translation() const { return translation_; }
  // The current clip in window DIPs.
  Rect CurrentClip() const;
  size_t ClipDepth() const { return clips_.size(); }
  // The current clip is empty: nothing may be drawn. Checked by every
  // operation here rather than left to the render target, because Wine's
  // Direct2D ignores an axis-aligned clip whose intersection is empty.
  bool ClippedAway() const { return !clips_.empty() && clips_.back().Empty(); }

 private:
  ID2D1RenderTarget* Target() const;
  void ApplyTransform();
  // Where a gradient runs: from the left (or top) of the rectangle to its
  // right (bottom), or out from a centre to a radius.
  struct GradientSpan {
    bool radial = false;
    bool vertical = false;
    Point centre;
    float radius = 0;
  };
  // Fills the snapped rectangle with a gradient whose stops are not all
  // opaque from pixels made here; false when it is too large to make.
  bool FillGradientPixels(const Rect& snapped, float radius, const Color* colors, int count, const GradientSpan& span);
  Rect SnapRect(const Rect& r) const;

  Surface* surface_;
  const TextStyles* styles_;
  float scale_;
  Point translation_;
  std::vector<Point> translations_;
  std::vector<Rect> clips_;
  size_t targetClips_ = 0;  // clips pushed on the render target
  float opacity_ = 1.0f;
  std::vector<float> opacities_;
};

}  // namespace ui
