/*
 * Measures and paints the passive widgets from plain public fields, in local coordinates that
 * start at 0, 0. The setters compare first and mark the layout dirty on a real change, because new
 * text can alter the measured size; code that writes a field directly has to ask for layout or
 * repaint itself. TextView has two paint paths: the painter's own DrawText for simple single
 * lines, and a DirectWrite layout built on each paint for wrapped or letter-spaced text. IconTile
 * inherits its measuring from IconView and replaces the painting.
 */
#include "app/kit/TextView.h"

#include <cmath>

#include <dwrite_1.h>

#include "ui/controls/ComboBox.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"

namespace kelvaron {
namespace {

constexpr float kUnwrapped = 100000;

ui::TextStyle text_style(int style) {
  // An index outside the style table falls back to style 0 instead of being cast to an invalid
  // enum value.
  return static_cast<ui::TextStyle>(style >= 0 && style < ui::kTextStyleCount ? style : 0);
}

// Characters as the reader counts them: a surrogate pair is one.
size_t character_count(const std::wstring& text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    // Skips the second half of a valid pair, so a letter followed by one pair is three units but
    // counts as 2. An unpaired surrogate still counts as one.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
    ++n;
  }
  return n;
}

ui::Color pill_tone_color(int tone) {
  theme::current();
  const theme::Palette& p = theme::palette;
  switch (tone) {
    case Pill::Success: return p.success;
    case Pill::Warning: return p.warning;
    case Pill::Danger: return p.danger;
    case Pill::Accent: return p.accent;
    default: return p.textTertiary;
  }
}

}  // namespace

TextView::TextView(std::wstring viewText, int viewStyle, int viewInk)
    : text(std::move(viewText)), style(viewStyle), ink(viewInk) {}

TextView::~TextView() = default;

ui::Size TextView::Measure(const ui::LayoutContext& c, float A) {
  if (!c.styles) return {0, 0};
  const ui::TextStyle st = text_style(style);
  const float L = std::ceil(c.styles->LineHeight(st));
  if (wrap) {
    const ui::Size m = c.styles->Measure(text, st, A, true);
    // Wrapped text claims the full width offered and is at least one line high, so empty text
    // keeps its row.
    return {A, std::max(L, std::ceil(m.height))};
  }
  // The extra 1 is slack against rounding. A measured width of 50.2 gives 52, and four characters
  // with a spacing of 2 bring it to 60.
  float w = std::ceil(c.styles->Measure(text, st, kUnwrapped, false).width) + 1;
  if (letterSpacing > 0 && !text.empty()) w += static_cast<float>(character_count(text)) * letterSpacing;
  // The offered width is applied last, so it wins over minWidth when the two conflict.
  return {std::min(std::max(minWidth, w), A), L};
}

void TextView::Paint(ui::Painter& p) {
  if (text.empty()) return;
  theme::current();
  ui::Color color = inkColor(ink);
  // A fully transparent ink skips the blend and so stays invisible when the view is disabled.
  if (isDisabled(*this) && color.a > 0) color = theme::mixOpaque(color, theme::palette.surface, 0.40f);
  const ui::TextStyle st = text_style(style);
  if (!wrap && !(letterSpacing > 0)) {
    p.DrawText(text, st, {0, 0, Width(), Height()}, color, align, 1);
    return;
  }
  if (!p.styles()) return;
  ui::ComPtr<IDWriteTextLayout> layout = p.styles()->CreateLayout(text, st, Width() + 1, Height() + 1, wrap);
  if (!layout) return;
  if (letterSpacing > 0) {
    ui::ComPtr<IDWriteTextLayout1> spaced;
    // Character spacing needs the newer layout interface; where that is unavailable the text is
    // still drawn, just unspaced.
    if (SUCCEEDED(layout.As(&spaced))) {
      // The range is counted in the string LayoutText returns, not in text itself.
      const DWRITE_TEXT_RANGE all{0, static_cast<UINT32>(ui::LayoutText(text).size())};
      spaced->SetCharacterSpacing(0, letterSpacing, 0, all);
    }
  }
  float x = 0;
  if (align == 1 || align == 2) {
    layout->SetTextAlignment(align == 1 ? DWRITE_TEXT_ALIGNMENT_CENTER : DWRITE_TEXT_ALIGNMENT_TRAILING);
    // Corrects two offsets: the layout is 1 wider than the view, and the spacing after the last
    // character counts as part of the line. With a spacing of 3, centred text moves right by 1 and
    // trailing text by 2.
    x = (letterSpacing - 1) * (align == 1 ? 0.5f : 1.0f);
  }
  float y = 0;
  if (!wrap) {
    DWRITE_TEXT_METRICS m{};
    // A single line is centred vertically, on a whole coordinate; wrapped text starts at the top.
    if (SUCCEEDED(layout->GetMetrics(&m))) y = std::floor((Height() - m.height) / 2);
  }
  p.DrawTextLayout(layout.Get(), {x, y}, color);
}

void TextView::setText(const std::wstring& value) {
  if (value == text) return;
  text = value;
  MarkLayoutDirty();
}

Pill::Pill(std::wstring pillText, int pillTone, bool tint)
    : text(std::move(pillText)), tone(pillTone), tintText(tint) {}

Pill::~Pill() = default;

ui::Size Pill::Measure(const ui::LayoutContext& c, float A) {
  if (text.empty() || !c.styles) return {0, 0};
  const float pad = compact ? 9.0f : 11.0f;
  // The 12 is the dot, 6 across, plus a gap of 6, and Paint starts the label at pad + 12 to match.
  // Text 40 wide gives 40 + 22 + 12 = 74, or 70 when compact.
  const float w = std::ceil(c.styles->Measure(text, ui::TextStyle::Caption, kUnwrapped, false).width) + 2 * pad + 12;
  return {std::min(A, w), compact ? 24.0f : 26.0f};
}

void Pill::Paint(ui::Painter& p) {
  if (text.empty()) return;
  theme::current();
  const theme::Palette& pal = theme::palette;
  const float pad = compact ? 9.0f : 11.0f;
  const float r = Height() / 2;
  const ui::Color T = pill_tone_color(tone);
  const bool neutral = tone == Neutral;
  const ui::Color fill = neutral ? theme::mixOpaque(pal.surface, pal.text, 0.94f) : theme::mixOpaque(pal.surface, T, 0.88f);
  const ui::Color border = neutral ? pal.border : theme::mixOpaque(pal.surface, T, 0.70f);
  const ui::Rect bounds{0, 0, Width(), Height()};
  p.FillRoundRect(bounds, r, fill);
  p.StrokeRoundRect(bounds, r, border, 1);
  p.FillCircle({pad + 3, r}, 3, T);
  // The neutral tone keeps the secondary text colour even when tinting is on; its dot still takes
  // the tone's colour.
  const ui::Color label = tintText && !neutral ? T : pal.textSecondary;
  p.DrawText(text, ui::TextStyle::Caption, {pad + 12, 0, Width() - pad + 2, Height()}, label, 0, 1);
}

void Pill::set(const std::wstring& value, int valueTone) {
  if (value == text && valueTone == tone) return;
  text = value;
  tone = valueTone;
  MarkLayoutDirty();
}

IconView::~IconView() = default;

ui::Size IconView::Measure(const ui::LayoutContext&, float) { return {size, size}; }

void IconView::Paint(ui::Painter& p) {
  const ui::Color color = isDisabled(*this) ? disabledTextColor() : inkColor(ink);
  drawIcon(p, icon, {size / 2, size / 2}, size, color);
}

void IconTile::Paint(ui::Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const ui::Rect r{0, 0, Width(), Height()};
  p.FillRoundRect(r, 10, theme::mixOpaque(pal.surface, pal.text, 0.96f));
  p.StrokeRoundRect(r, 10, pal.border, 1);
  // The icon fills just under half the tile: a tile of 40 draws it at 19.2.
  drawIcon(p, icon, {size / 2, size / 2}, size * 0.48f, pal.textSecondary);
}

IconView* makeIconView(ui::Widget* parent, Icon icon, float size, int ink) {
  return parent->Add(std::make_unique<IconView>(icon, size, ink));
}

IconTile* makeIconTile(ui::Widget* parent, Icon icon, float size) {
  return parent->Add(std::make_unique<IconTile>(icon, size));
}

void setComboWidth(ui::ComboBox* combo, float width) {
  if (!combo) return;
  // maxWidth carries the fixed width here, and the new value takes effect at the next layout.
  combo->maxWidth = width;
  combo->MarkLayoutDirty();
}

}  // namespace kelvaron
