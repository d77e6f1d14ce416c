// The one colour theme of the process: a palette of 21 named colours in a dark
// and a light variant, 21 tones mixed from it, and the colour arithmetic of
// tones, hover and pressed states and transitions.
//
// UI thread only. The tables are process-wide and rewritten in place when the
// appearance changes; every paint reads them after calling theme::current().
#pragma once

#include "ui/draw/Geometry.h"

namespace kelvaron {
// Non-zero selects the light palette. Set by the process entry from the
// appearance preference before the first window, and by the main window when
// the user changes the appearance (which then calls theme::markStale).
extern int light_theme;
}  // namespace kelvaron

namespace theme {

using ui::Color;

struct Palette {
  Color accent;            // primary actions, selection, checks, progress
  Color accentAlt;         // second colour of accent gradients
  Color onAccent;          // text and glyphs on accent
  Color windowBackground;  // window client background
  Color raisedSurface;     // tooltips, disabled fields, drop-down fields
  Color surface;           // cards, popups, menus; base of the mixes
  Color sidebarSurface;    // navigation sidebar
  Color text;
  Color textSecondary;     // also the neutral tone
  Color textTertiary;
  Color borderStrong;
  Color border;
  Color windowBorder;      // the one-pixel window frame and the DWM border colour
  Color info;
  Color success;
  Color warning;
  Color danger;
  Color scrim;             // modal backdrop
  Color shadow;            // popup shadows
  Color closeHover;
  Color closePressed;
};

struct Tones {
  Color hoverFill;
  Color pressedFill;
  Color controlFill;
  Color controlFillHover;
  Color controlFillFocused;
  Color controlBorder;
  Color controlBorderHover;
  Color track;
  Color trackHover;
  Color accentHover;
  Color selection;
  Color accentSoft;
  Color scrollThumb;
  Color scrollThumbActive;
  Color knobOff;
  Color placeholder;
  Color textDisabled;
  Color textShortcut;
  Color focusRing;
  Color navSelected;
  Color navHover;
};

enum Tone : int { Neutral = 0, Accent = 1, Info = 2, Success = 3, Warning = 4, Danger = 5 };

// The global tables, valid after current().
extern Palette palette;
extern Tones tones;

// Builds the tables from kelvaron::light_theme when they are stale; cheap
// otherwise. Every widget calls it before reading theme colours.
void current();

// Marks the tables stale, so the next current() rebuilds them: called by
// whoever changes kelvaron::light_theme.
void markStale();

// Relative luminance (alpha ignored).
float luminance(const Color& c);
// a x t + b x (1 - t) per channel, t clamped (t <= 0 gives b, t >= 1 gives a); alpha 1.
Color mixOpaque(const Color& a, const Color& b, float t);
// A transition that never passes through black: a transparent end takes the
// other end's r, g, b; then every channel, alpha included, moves linearly.
Color mix(const Color& from, const Color& to, float t);
Color toneColor(int tone);
Color toneSoft(int tone);
Color toneBorder(int tone);
// 40 % colour + 60 % surface, alpha 1; a transparent colour is returned unchanged.
Color muted(const Color& c);

}  // namespace theme
