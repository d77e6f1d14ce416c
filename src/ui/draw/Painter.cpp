/*
 * Draws shapes, gradients, icons and text on the surface's current render target, after moving
 * them by the accumulated translation and fading them by the accumulated opacity. A typical
 * operation first leaves if the clip is empty, then rejects unusable input, snaps its geometry,
 * and passes a colour through Apply to the surface's brush. Translation, clip and opacity each
 * have a stack that callers must push and pop in matching order. Clips are kept twice, as
 * rectangles in window coordinates here and as clips on the target, and Finish brings both back to
 * nothing.
 */
#include "ui/draw/Painter.h"

#include <algorithm>
#include <cmath>

#include "ui/draw/Surface.h"
#include "ui/draw/Theme.h"

namespace ui {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr Color kNearBlack = Rgb(0x18181B);
constexpr Color kWhite = Rgb(0xFFFFFF);

float round_half_away(float v) { return std::round(v); }

bool finite_rect(const Rect& r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom);
}

// Sides of the largest gradient made from pixels, in device pixels.
constexpr int kMaxGradientPixels = 4096;

bool any_translucent(const Color* colors, int count) {
  for (int i = 0; i < count; ++i) {
    if (colors[i].a < 1) return true;
  }
  return false;
}

// The colour at t (0..1) of stops spread evenly, straight alpha.
Color stop_colour(const Color* c, int n, float t) {
  // With three stops, t = 0.75 gives at = 1.5, so the result lies halfway between stops 1 and 2.
  // The limit n - 2 keeps t = 1 inside the last pair, with f = 1. Needs at least two stops, which
  // the callers check.
  const float at = std::clamp(t, 0.0f, 1.0f) * static_cast<float>(n - 1);
  const int i = std::min(n - 2, static_cast<int>(at));
  const float f = at - static_cast<float>(i);
  const Color& a = c[i];
  const Color& b = c[i + 1];
  return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f, a.a + (b.a - a.a) * f};
}

// The WCAG contrast ratio of two relative luminances, in either order: 1 for equal values, 21 for
// white against black.
float contrast(float a, float b) {
  const float hi = std::max(a, b);
  const float lo = std::min(a, b);
  return (hi + 0.05f) / (lo + 0.05f);
}

}  // namespace

// A zero, negative or NaN scale becomes 1, because the snapping code divides by it.
Painter::Painter(Surface& surface, const TextStyles* styles, float scale)
    : surface_(&surface), styles_(styles), scale_(scale > 0 ? scale : 1.0f) {}

Painter::~Painter() { Finish(); }

ID2D1RenderTarget* Painter::Target() const { return surface_->PassTarget(); }

void Painter::ApplyTransform() {
  if (ID2D1RenderTarget* t = Target()) t->SetTransform(D2D1::Matrix3x2F::Translation(translation_.x, translation_.y));
}

void Painter::PushTranslate(float dx, float dy) {
  // The stack holds earlier absolute offsets, not the steps, so a pop restores the exact old value
  // without rounding drift from subtracting.
  translations_.push_back(translation_);
  translation_.x += dx;
  translation_.y += dy;
  ApplyTransform();
}

void Painter::PopTranslate() {
  if (translations_.empty()) return;
  translation_ = translations_.back();
  translations_.pop_back();
  ApplyTransform();
}

Rect Painter::CurrentClip() const {
  if (clips_.empty()) return {-kClipInfinity, -kClipInfinity, kClipInfinity, kClipInfinity};
  return clips_.back();
}

void Painter::PushClip(const Rect& local) {
  const Rect moved = local.Offset(translation_.x, translation_.y);
  // Each entry is already cut to the one below it, so the top alone is the effective clip and an
  // empty clip stays empty for everything nested in it. The rectangle is recorded even when there
  // is no target, which keeps pushes and pops paired.
  clips_.push_back(Intersect(moved, CurrentClip()));
  if (ID2D1RenderTarget* t = Target()) {
    // Pushed in window coordinates under the identity transform: Wine's
    // Direct2D adds the translation of the current transform to a clip without
    // scaling it to the target's DPI, which shifted every clip of a translated
    // widget at 144 DPI (seen as a scrolled list drawn above its own top).
    const Rect snapped = SnapRect(local).Offset(translation_.x, translation_.y);
    t->SetTransform(D2D1::Matrix3x2F::Identity());
    t->PushAxisAlignedClip(snapped.ToD2D(), D2D1_ANTIALIAS_MODE_ALIASED);
    // The identity was only for the clip call; drawing that follows needs the translation back.
    ApplyTransform();
    ++targetClips_;
  }
}

void Painter::PopClip() {
  if (clips_.empty()) return;
  clips_.pop_back();
  // The target's clip is popped only when it holds more than the list does after the removal: 3
  // and 3 become 3 and 2, so one is popped.
  if (targetClips_ > clips_.size()) {
    if (ID2D1RenderTarget* t = Target()) t->PopAxisAlignedClip();
    --targetClips_;
  }
}

void Painter::PushOpacity(float factor) {
  opacities_.push_back(opacity_);
  // A factor that is not finite counts as 0, and the clamp means nesting can only make things
  // fainter: 0.5 inside 0.5 gives 0.25.
  opacity_ *= std::clamp(std::isfinite(factor) ? factor : 0.0f, 0.0f, 1.0f);
}

void Painter::PopOpacity() {
  if (opacities_.empty()) return;
  opacity_ = opacities_.back();
  opacities_.pop_back();
}

// Direct2D requires each pushed clip to be popped before drawing ends. A second call finds nothing
// left to pop, so calling this explicitly and then destroying the painter works.
void Painter::Finish() {
  ID2D1RenderTarget* t = Target();
  for (; targetClips_ > 0; --targetClips_) {
    if (t) t->PopAxisAlignedClip();
  }
  if (t) t->SetTransform(D2D1::Matrix3x2F::Identity());
  translation_ = {};
  translations_.clear();
  clips_.clear();
  opacities_.clear();
  opacity_ = 1.0f;
}

// Rounds the position in the window, not the local value, since only the former falls on the pixel
// grid. At scale 1.5 with translation 10, v = 3 is pixel 19.5, which rounds to 20, so the result
// is 13.333 - 10 = 3.333.
float Painter::SnapX(float v) const { return round_half_away((translation_.x + v) * scale_) / scale_ - translation_.x; }
float Painter::SnapY(float v) const { return round_half_away((translation_.y + v) * scale_) / scale_ - translation_.y; }

Rect Painter::SnapRect(const Rect& r) const { return {SnapX(r.left), SnapY(r.top), SnapX(r.right), SnapY(r.bottom)}; }

float Painter::PixelWidth(float width) const {
  // At scale 1.5 a width of 1 is 1.5 pixels, rounded to 2, or 1.333 DIPs. The minimum of one pixel
  // keeps hairlines visible.
  return std::max(1.0f, round_half_away(width * scale_)) / scale_;
}

Color Painter::Apply(const Color& color) const { return {color.r, color.g, color.b, color.a * opacity_}; }

void Painter::FillRect(const Rect& rect, const Color& color) {
  if (ClippedAway()) return;
  ID2D1RenderTarget* t = Target();
  // Written as a negated comparison so that a NaN alpha is refused as well.
  if (!t || !(color.a > 0) || !finite_rect(rect)) return;
  const Rect r = SnapRect(rect);
  // Snapping can close a thin rectangle: 0 to 0.3 at scale 1 becomes 0 to 0 and draws nothing.
  if (r.Empty() || !surface_->UseColor(Apply(color))) return;
  t->FillRectangle(r.ToD2D(), surface_->brush.Get());
}

void Painter::FillRoundRect(const Rect& rect, float radius, const Color& color) {
  if (ClippedAway()) return;
  ID2D1RenderTarget* t = Target();
  if (!t || !(color.a > 0) || !(radius >= 0) || !finite_rect(rect)) return;
  const Rect r = SnapRect(rect);
  if (r.Empty() || !surface_->UseColor(Apply(color))) return;
  t->FillRoundedRectangle(D2D1::RoundedRect(r.ToD2D(), radius, radius), surface_->brush.Get());
}

void Painter::StrokeRoundRect(const Rect& rect, float radius, const Color& color, float width) {
  if (ClippedAway()) return;
  ID2D1RenderTarget* t = Target();
  if (!t || !(color.a > 0) || !(radius >= 0) || !finite_rect(rect) || !std::isfinite(width)) return;
  const float w = PixelWidth(width);
  // Direct2D centres a stroke on its outline, so the outline moves in by half the width and the
  // border stays within the given rectangle. A 16 DIP box with a 1 DIP border at scale 1 is
  // outlined from 0.5 to 15.5, and its radius shrinks by the same 0.5.
  const Rect r = SnapRect(rect).Inflate(-w / 2);
  if (r.Empty() || !surface_->UseColor(Apply(color))) return;
  const float radii = std::max(0.0f, radius - w / 2);
  t->DrawRoundedRectangle(D2D1::RoundedRect(r.ToD2D(), radii, radii), surface_->brush.Get(), w);
}

void Painter::FillCircle(Point centre, float radius, const Color& color) {
  if (ClippedAway()) return;
  ID2D1RenderTarget* t = Target();
  if (!t || !(radius > 0) || !(color.a > 0) || !surface_->UseColor(Apply(color))) return;
  t->FillEllipse(D2D1::Ellipse(D2D1::Point2F(centre.x, centre.y), radius, radius), surface_->brush.Get());
}

void Painter::StrokeCircle(Point centre, float radius, const Color& color, float width) {
  if (ClippedAway()) return;
  if (!(radius > 0) || !(color.a > 0)) return;
  surface_->StrokeEllipse(centre, radius, Apply(color), width);
}

void Painter::DrawLine(Point from, Point to, const Color& color, float width) {
  if (ClippedAway()) return;
  if (!(color.a > 0) || !std::isfinite(width)) return;
  const float w = PixelWidth(width);
  const float n = std::max(1.0f, round_half_away(width * scale_));
  const bool odd = std::fmod(n, 2.0f) == 1.0f;
  // Puts a straight line where its edges meet pixel edges. An odd pixel width is centred on a
  // pixel centre and an even one on a boundary: at scale 1 with no translation, y = 8 becomes 8.5
  // for width 1, filling row 8, and stays 8 for width 2, filling rows 7 and 8. Slanted lines are
  // left unplaced, as they cross pixels anyway.
  auto place = [&](float v, float t) {
    float p = (t + v) * scale_;
    p = odd ? std::floor(p) + 0.5f : round_half_away(p);
    return p / scale_ - t;
  };
  if (from.y == to.y) {
    from.y = to.y = place(from.y, translation_.y);
  } else if (from.x == to.x) {
    from.x = to.x = place(from.x, translation_.x);
  }
  surface_->DrawLine(from, to, Apply(color), w);
}

void Painter::DrawChevron(Point c, float a, float angleDeg, const Color& color, float width) {
  if (ClippedAway()) return;
  if (!(color.a > 0)) return;
  const float rad = angleDeg * kPi / 180.0f;
  const float cs = std::cos(rad);
  const float sn = std::sin(rad);
  // Points down at 0 degrees. As y grows downwards, positive angles turn it clockwise, so 90
  // points left and 180 points up.
  const Point local[3] = {{-a, -a / 2}, {0, a / 2}, {a, -a / 2}};
  Point pts[3];
  for (int i = 0; i < 3; ++i) {
    pts[i] = {c.x + local[i].x * cs - local[i].y * sn, c.y + local[i].x * sn + local[i].y * cs};
  }
  surface_->DrawPolyline(pts, 3, Apply(color), width);
}

void Painter::DrawCheckMark(Point c, float s, const Color& color, float width, float progress) {
  if (ClippedAway()) return;
  if (!(progress > 0) || !(color.a > 0)) return;
  const Point A{c.x - 0.425f * s, c.y - 0.0125f * s};
  const Point B{c.x - 0.125f * s, c.y + 0.3125f * s};
  const Point C{c.x + 0.45f * s, c.y - 0.3625f * s};
  const float l1 = std::hypot(B.x - A.x, B.y - A.y);
  const float l2 = std::hypot(C.x - B.x, C.y - B.y);
  // Progress is measured along the stroke's length, so the pen moves evenly across both arms. The
  // first arm is about a third of the total; at progress 0.5 it is complete and the second arm is
  // about a quarter drawn.
  const float u = std::min(progress, 1.0f) * (l1 + l2);
  const Color col = Apply(color);
  if (u <= l1) {
    const float f = l1 > 0 ? u / l1 : 0;
    const Point pts[2] = {A, {A.x + (B.x - A.x) * f, A.y + (B.y - A.y) * f}};
    surface_->DrawPolyline(pts, 2, col, width);
  } else if (u < l1 + l2) {
    const float f = (u - l1) / l2;
    const Point pts[3] = {A, B, {B.x + (C.x - B.x) * f, B.y + (C.y - B.y) * f}};
    surface_->DrawPolyline(pts, 3, col, width);
  } else {
    const Point pts[3] = {A, B, C};
    surface_->DrawPolyline(pts, 3, col, width);
  }
}

void Painter::DrawCross(Point c, float h, const Color& color, float width) {
  if (ClippedAway()) return;
  if (!(color.a > 0)) return;
  const Color col = Apply(color);
  surface_->DrawLine({c.x - h, c.y - h}, {c.x + h, c.y + h}, col, width);
  surface_->DrawLine({c.x - h, c.y + h}, {c.x + h, c.y - h}, col, width);
}

// Wine's Direct2D draws every gradient stop opaque whatever its alpha (a glow
// of accent at 55 % came out as a solid accent block), so a gradient with a
// see-through stop is made as premultiplied pixels, the rounded corners
// included, and drawn as a bitmap; Windows draws the same picture.
bool Painter::FillGradientPixels(const Rect& r, float radius, const Color* colors, int count,
                                 const GradientSpan& span) {
  ID2D1RenderTarget* t = Target();
  const int W = static_cast<int>(round_half_away(r.Width() * scale_));
  const int H = static_cast<int>(round_half_away(r.Height() * scale_));
  // On false nothing has been drawn, and the callers go on to the gradient brush instead.
  if (!t || W < 1 || H < 1 || W > kMaxGradientPixels || H > kMaxGradientPixels) return false;
  const float hw = r.Width() / 2;
  const float hh = r.Height() / 2;
  // Corners cannot be rounder than half the shorter side, or the distance formula below would
  // break down.
  const float rr = std::min(std::min(hw, hh), radius);
  std::vector<uint32_t> pixels(static_cast<size_t>(W) * H);
  for (int j = 0; j < H; ++j) {
    // Samples are taken at pixel centres, hence the half.
    const float y = r.top + (j + 0.5f) / scale_;
    for (int i = 0; i < W; ++i) {
      const float x = r.left + (i + 0.5f) / scale_;
      float coverage = 1;
      if (rr > 0) {
        const float dx = std::fabs(x - r.left - hw) - hw + rr;
        const float dy = std::fabs(y - r.top - hh) - hh + rr;
        // The signed distance from the pixel centre to the rounded outline, negative inside. The
        // next line turns it into edge smoothing: 0.5 on the outline, full from half a pixel
        // inside, none from half a pixel outside.
        const float d = std::hypot(std::max(dx, 0.0f), std::max(dy, 0.0f)) + std::min(std::max(dx, dy), 0.0f) - rr;
        coverage = std::clamp(0.5f - d * scale_, 0.0f, 1.0f);
      }
      float at = 0;
      if (span.radial) {
        at = std::hypot(x - span.centre.x, y - span.centre.y) / span.radius;
      } else {
        at = span.vertical ? (y - r.top) / r.Height() : (x - r.left) / r.Width();
      }
      const Color c = stop_colour(colors, count, at);
      const float a = std::clamp(c.a, 0.0f, 1.0f) * coverage;
      auto byte = [](float v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
      // Blue goes in the lowest byte and alpha in the highest, matching the B8G8R8A8 format below
      // on little-endian Windows. Colours are multiplied by alpha first: opaque-white channels at
      // alpha 0.5 all become 128, giving 0x80808080.
      pixels[static_cast<size_t>(j) * W + i] =
          byte(c.b * a) | (byte(c.g * a) << 8) | (byte(c.r * a) << 16) | (byte(a) << 24);
    }
  }
  // Gives the bitmap the same DIP size as the rectangle, so a scale of 1.5 means 144 DPI. Each
  // bitmap pixel then lands on one device pixel, and nearest-neighbour drawing does not blur it.
  const float dpi = 96.0f * scale_;
  const D2D1_BITMAP_PROPERTIES props =
      D2D1::BitmapProperties(D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), dpi, dpi);
  ComPtr<ID2D1Bitmap> bitmap;
  if (FAILED(t->CreateBitmap(D2D1::SizeU(static_cast<UINT32>(W), static_cast<UINT32>(H)), pixels.data(),
                             static_cast<UINT32>(4 * W), &props, bitmap.GetAddressOf()))) {
    return false;
  }
  const D2D1_RECT_F dest = r.ToD2D();
  t->DrawBitmap(bitmap.Get(), &dest, 1.0f, D2D1_BITMAP_INTERPOLATION_MODE_NEAREST_NEIGHBOR, nullptr);
  return true;
}

void Painter::FillGradient(const Rect& rect, float radius, const Color* colors, int count, bool vertical) {
  if (ClippedAway()) return;
  ID2D1RenderTarget* t = Target();
  if (!t || !colors || count < 2 || !(radius >= 0) || !finite_rect(rect)) return;
  Color applied[kMaxGradientColors];
  // Colours beyond the sixteenth are ignored, and the ones kept spread over the whole length.
  const int n = std::min(count, kMaxGradientColors);
  // Opacity is applied before the translucency test, so fully opaque colours drawn under an
  // opacity of 0.5 also take the pixel path.
  for (int i = 0; i < n; ++i) applied[i] = Apply(colors[i]);
  const Rect r = SnapRect(rect);
  if (r.Empty()) return;
  GradientSpan span;
  span.vertical = vertical;
  // The pixels are made from the snapped rectangle, so both paths cover the same area.
  if (any_translucent(applied, n) && FillGradientPixels(r, radius, applied, n, span)) return;
  ComPtr<ID2D1GradientStopCollection> stops = surface_->CreateGradientStops(applied, n);
  if (!stops) return;
  const D2D1_LINEAR_GRADIENT_BRUSH_PROPERTIES props = D2D1::LinearGradientBrushProperties(
      D2D1::Point2F(r.left, r.top), vertical ? D2D1::Point2F(r.left, r.bottom) : D2D1::Point2F(r.right, r.top));
  ComPtr<ID2D1LinearGradientBrush> brush;
  if (FAILED(t->CreateLinearGradientBrush(props, stops.Get(), brush.GetAddressOf()))) return;
  if (radius > 0) {
    t->FillRoundedRectangle(D2D1::RoundedRect(r.ToD2D(), radius, radius), brush.Get());
  } else {
    t->FillRectangle(r.ToD2D(), brush.Get());
  }
}

void Painter::FillRadialGradient(const Rect& rect, float radius, Point centre, float gradientRadius,
                                 const Color* colors, int count) {
  if (ClippedAway()) return;
  ID2D1RenderTarget* t = Target();
  // A positive gradient radius is required because the pixel path divides by it.
  if (!t || !colors || count < 2 || !(gradientRadius > 0) || !(radius >= 0) || !finite_rect(rect)) return;
  Color applied[kMaxGradientColors];
  const int n = std::min(count, kMaxGradientColors);
  for (int i = 0; i < n; ++i) applied[i] = Apply(colors[i]);
  const Rect r = SnapRect(rect);
  if (r.Empty()) return;
  GradientSpan span;
  span.radial = true;
  // The centre is in the same local coordinates as the rectangle but is not snapped with it.
  span.centre = centre;
  span.radius = gradientRadius;
  if (any_translucent(applied, n) && FillGradientPixels(r, radius, applied, n, span)) return;
  ComPtr<ID2D1GradientStopCollection> stops = surface_->CreateGradientStops(applied, n);
  if (!stops) return;
  const D2D1_RADIAL_GRADIENT_BRUSH_PROPERTIES props = D2D1::RadialGradientBrushProperties(
      D2D1::Point2F(centre.x, centre.y), D2D1::Point2F(0, 0), gradientRadius, gradientRadius);
  ComPtr<ID2D1RadialGradientBrush> brush;
  if (FAILED(t->CreateRadialGradientBrush(props, stops.Get(), brush.GetAddressOf()))) return;
  if (radius > 0) {
    t->FillRoundedRectangle(D2D1::RoundedRect(r.ToD2D(), radius, radius), brush.Get());
  } else {
    t->FillRectangle(r.ToD2D(), brush.Get());
  }
}

// The drawing is laid out on an 18-unit disc and scaled by u, so a diameter of 36 doubles every
// offset and stroke. Success gets a check mark, Warning an exclamation mark, Danger a cross, and
// other tones a letter i.
void Painter::DrawToneIcon(Point c, float d, int tone) {
  if (ClippedAway()) return;
  if (!(d > 0)) return;
  theme::current();
  const theme::Palette& p = theme::palette;
  Color disc;
  Color glyph = p.onAccent;
  switch (tone) {
    case theme::Neutral:
    case theme::Accent: disc = p.accent; break;
    case theme::Info: disc = p.info; break;
    case theme::Success: disc = p.success; break;
    case theme::Warning: disc = p.warning; break;
    case theme::Danger: disc = p.danger; break;
    default: disc = p.textSecondary; break;
  }
  if (tone != theme::Neutral && tone != theme::Accent) {
    const float l = theme::luminance(disc);
    // Picks whichever of near-black and white stands out more from the disc, with near-black
    // winning a tie. Neutral and Accent keep the palette's own colour for content on accent.
    glyph = contrast(l, theme::luminance(kNearBlack)) >= contrast(l, theme::luminance(kWhite)) ? kNearBlack : kWhite;
  }
  FillCircle(c, d / 2, disc);
  const float u = d / 18;
  const float w = 1.8f * u;
  switch (tone) {
    case theme::Success: DrawCheckMark(c, 7 * u, glyph, w, 1.0f); break;
    case theme::Warning:
      // This call goes straight to the surface, so the opacity must be applied here. FillCircle,
      // DrawCheckMark and DrawCross apply it themselves and are given the plain glyph colour.
      surface_->DrawLine({c.x, c.y - 4.5f * u}, {c.x, c.y + u}, Apply(glyph), w);
      FillCircle({c.x, c.y + 4 * u}, 1.1f * u, glyph);
      break;
    case theme::Danger: DrawCross(c, 3.5f * u, glyph, w); break;
    default:
      FillCircle({c.x, c.y - 4 * u}, 1.1f * u, glyph);
      surface_->DrawLine({c.x, c.y - u}, {c.x, c.y + 4.5f * u}, Apply(glyph), w);
      break;
  }
}

void Painter::DrawFocusRing(const Rect& rect, float radius) {
  if (ClippedAway()) return;
  theme::current();
  // The stroke lies inside the inflated rectangle, so at scale 1 a ring 2 wide leaves a gap of 2
  // around the control. Adding 4 to the radius keeps the corners concentric, while a square
  // control keeps a square ring.
  StrokeRoundRect(rect.Inflate(4), radius > 0 ? radius + 4 : 0, theme::tones.focusRing, 2);
}

void Painter::DrawGlow(const Rect& rect, float radius, const Color& color, float strength) {
  if (ClippedAway()) return;
  if (!(strength > 0)) return;
  // About 3 DIPs in whole pixels: at scale 1.5, 4.5 rounds to 5 pixels, or 3.333 DIPs. The
  // rectangle grows by exactly the stroke width, so the band touches the control's edge without a
  // gap.
  const float g = std::max(1.0f, round_half_away(3 * scale_)) / scale_;
  StrokeRoundRect(rect.Inflate(g), radius + g, {color.r, color.g, color.b, 0.2f * strength}, g);
}

void Painter::DrawText(std::wstring_view text, TextStyle style, const Rect& rect, const Color& color, int hAlign,
                       int vAlign) {
  if (ClippedAway()) return;
  ID2D1RenderTarget* t = Target();
  IDWriteTextFormat* format = styles_ ? styles_->Format(style) : nullptr;
  if (!t || !format || text.empty() || !(color.a > 0) || !finite_rect(rect) || rect.Empty()) return;
  // Alignment is stored in the format object itself, so it is set for each draw; otherwise a
  // format used before would keep its earlier alignment.
  format->SetTextAlignment(hAlign == 1   ? DWRITE_TEXT_ALIGNMENT_CENTER
                           : hAlign == 2 ? DWRITE_TEXT_ALIGNMENT_TRAILING
                                         : DWRITE_TEXT_ALIGNMENT_LEADING);
  format->SetParagraphAlignment(vAlign == 1 ? DWRITE_PARAGRAPH_ALIGNMENT_CENTER : DWRITE_PARAGRAPH_ALIGNMENT_NEAR);
  if (!surface_->UseColor(Apply(color))) return;
  const D2D1_RECT_F r = rect.ToD2D();
  text = LayoutText(text);
  t->DrawText(text.data(), static_cast<UINT32>(text.size()), format, &r, surface_->brush.Get(),
              D2D1_DRAW_TEXT_OPTIONS_NONE, DWRITE_MEASURING_MODE_NATURAL);
}

// The layout brings its own font and alignment, so no text format is needed, and the origin is
// used without snapping.
void Painter::DrawTextLayout(IDWriteTextLayout* layout, Point origin, const Color& color) {
  if (ClippedAway()) return;
  ID2D1RenderTarget* t = Target();
  if (!t || !layout || !(color.a > 0) || !surface_->UseColor(Apply(color))) return;
  t->DrawTextLayout(D2D1::Point2F(origin.x, origin.y), layout, surface_->brush.Get(), D2D1_DRAW_TEXT_OPTIONS_NONE);
}

}  // namespace ui
