/*
 * Keeps the process's colour tables and computes colours from them. current() copies one of two
 * palettes into the shared table and derives the tones from it, then does nothing until
 * markStale() clears the flag. Changing light_theme alone therefore has no effect once the tables
 * are built. The tone functions and muted call current() themselves, while code that reads the
 * tables directly must do so first.
 */
#include "ui/draw/Theme.h"

#include <algorithm>
#include <cmath>

namespace kelvaron {
int light_theme = 0;
}

namespace theme {

Palette palette;
Tones tones;

namespace {

bool g_built = false;

using ui::Rgb;

// Filled by position, so the order must match the fields of Palette, here and in the light
// variant.
const Palette kDark = {
    Rgb(0x7C6CFF), Rgb(0x4F8CFF), Rgb(0xFFFFFF), Rgb(0x0F1117), Rgb(0x1B1F2C), Rgb(0x161923), Rgb(0x0B0D13),
    Rgb(0xE9EBF2), Rgb(0x8A90A4), Rgb(0x5D6377), Rgb(0x373942), Rgb(0x262932), Rgb(0x262932), Rgb(0x60A5FA),
    Rgb(0x34D399), Rgb(0xFBBF24), Rgb(0xFB7185), Rgb(0x000000, 0.5f), Rgb(0x000000, 0.4f), Rgb(0xE81123),
    Rgb(0xC50F1F),
};

const Palette kLight = {
    Rgb(0x6C5CE7), Rgb(0x3D7BF0), Rgb(0xFFFFFF), Rgb(0xF4F5F9), Rgb(0xF7F8FB), Rgb(0xFFFFFF), Rgb(0xFFFFFF),
    Rgb(0x171A24), Rgb(0x6B7183), Rgb(0x9AA0B2), Rgb(0xD3D6E0), Rgb(0xE5E7EE), Rgb(0xD3D6E0), Rgb(0x2563EB),
    Rgb(0x059669), Rgb(0xB45309), Rgb(0xDC2626), Rgb(0x171A24, 0.4f), Rgb(0x1A2033, 0.14f), Rgb(0xE81123),
    Rgb(0xC50F1F),
};

// wa % of a + (100 - wa) % of b, alpha 1.
Color blend(const Color& a, float wa, const Color& b) {
  // wa is a fraction from 0 to 1, so 0.94 means 94 % of a. Input alpha is ignored.
  const float wb = 1.0f - wa;
  return {a.r * wa + b.r * wb, a.g * wa + b.g * wb, a.b * wa + b.b * wb, 1.0f};
}

// The sRGB decoding curve, with its straight part near black; 0.5 becomes about 0.214.
float linearize(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

}  // namespace

void current() {
  if (g_built) return;
  palette = kelvaron::light_theme ? kLight : kDark;
  const Palette& p = palette;
  Tones& t = tones;
  // Mixing toward the text colour works for both palettes: the red of the dark surface rises from
  // 22 to about 35, that of the light one falls from 255 to about 241.
  t.hoverFill = blend(p.surface, 0.94f, p.text);
  t.pressedFill = blend(p.surface, 0.90f, p.text);
  t.controlFill = blend(p.surface, 0.96f, p.text);
  t.controlFillHover = blend(p.surface, 0.91f, p.text);
  t.controlFillFocused = blend(p.surface, 0.93f, p.text);
  t.controlBorder = blend(p.surface, 0.85f, p.text);
  t.controlBorderHover = blend(p.surface, 0.75f, p.text);
  t.track = blend(p.surface, 0.82f, p.text);
  t.trackHover = blend(p.surface, 0.74f, p.text);
  t.accentHover = blend(p.accent, 0.88f, p.text);
  t.selection = blend(p.surface, 0.76f, p.accent);
  t.accentSoft = blend(p.surface, 0.82f, p.accent);
  t.scrollThumb = blend(p.windowBackground, 0.82f, p.text);
  t.scrollThumbActive = blend(p.windowBackground, 0.58f, p.text);
  t.knobOff = p.textSecondary;
  t.placeholder = blend(p.surface, 0.55f, p.text);
  t.textDisabled = blend(p.surface, 0.45f, p.textSecondary);
  t.textShortcut = blend(p.textSecondary, 0.75f, p.windowBackground);
  t.focusRing = blend(p.accent, 0.70f, p.surface);
  t.navSelected = blend(p.sidebarSurface, 0.86f, p.accent);
  t.navHover = blend(p.sidebarSurface, 0.95f, p.text);
  g_built = true;
}

void markStale() { g_built = false; }

float luminance(const Color& c) {
  return 0.2126f * linearize(c.r) + 0.7152f * linearize(c.g) + 0.0722f * linearize(c.b);
}

// Here t is the share of the first colour; in mix it is the progress toward the second.
Color mixOpaque(const Color& a, const Color& b, float t) {
  if (t <= 0) return {b.r, b.g, b.b, 1.0f};
  if (t >= 1) return {a.r, a.g, a.b, 1.0f};
  return blend(a, t, b);
}

Color mix(const Color& from, const Color& to, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  Color f = from;
  Color e = to;
  // Borrowing the visible end's colour keeps a fade clean: transparent black to opaque red at 0.5
  // gives full red at alpha 0.5, not dark red. If both ends are transparent, the result stays
  // transparent.
  if (f.a <= 0) f = {to.r, to.g, to.b, 0.0f};
  if (e.a <= 0) e = {f.r, f.g, f.b, 0.0f};
  return {f.r + (e.r - f.r) * t, f.g + (e.g - f.g) * t, f.b + (e.b - f.b) * t, f.a + (e.a - f.a) * t};
}

Color toneColor(int tone) {
  current();
  switch (tone) {
    case Accent: return palette.accent;
    case Info: return palette.info;
    case Success: return palette.success;
    case Warning: return palette.warning;
    case Danger: return palette.danger;
    // Neutral and unknown values both land here.
    default: return palette.textSecondary;
  }
}

Color toneSoft(int tone) {
  current();
  // Neutral is tinted from the main text colour, not from the secondary one toneColor would
  // return.
  if (tone == Neutral) return blend(palette.text, 0.12f, palette.surface);
  return blend(toneColor(tone), 0.15f, palette.surface);
}

Color toneBorder(int tone) {
  current();
  return mixOpaque(tone == Neutral ? palette.text : toneColor(tone), palette.surface, 0.32f);
}

Color muted(const Color& c) {
  // Must come before blend, which would turn a transparent colour opaque.
  if (c.a <= 0) return c;
  current();
  return blend(c, 0.40f, palette.surface);
}

}  // namespace theme
