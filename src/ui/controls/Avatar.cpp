/*
 * Draws a person's avatar and the alert banner. For an avatar the name alone decides the colour,
 * while name and size together decide the initials; Avatar::Paint adds the status dot on top of
 * Painter::DrawAvatar. The alert works in two steps: Layout builds the wrapped text objects and
 * Paint draws them, so a changed title or detail shows after the next Layout. Its Measure and
 * Layout must use the same text width, or the card's height would not fit the wrapped text.
 */
#include "ui/controls/Avatar.h"

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <vector>

#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace ui {
namespace {

// One code point of a UTF-16 text: its units (a whole surrogate pair, or a
// lone surrogate on its own) and its value.
struct CodePoint {
  std::wstring_view units;
  char32_t value;
};

// The units are views into s, so s must outlive the result. A pair is joined into one value: D83D
// DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::vector<CodePoint> code_points(std::wstring_view s) {
  std::vector<CodePoint> out;
  for (size_t i = 0; i < s.size();) {
    const wchar_t hi = s[i];
    if (hi >= 0xD800 && hi <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      const char32_t v = 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      out.push_back({s.substr(i, 2), v});
      i += 2;
    } else {
      out.push_back({s.substr(i, 1), static_cast<char32_t>(hi)});
      ++i;
    }
  }
  return out;
}

// Values above 0xFFFF are ruled out first, because wint_t has 16 bits on Windows and would cut
// them down to an unrelated character.
bool is_space(char32_t c) { return c <= 0xFFFF && std::iswspace(static_cast<wint_t>(c)); }
bool is_separator(char32_t c) { return is_space(c) || c == U'-' || c == U'.' || c == U'_'; }

}  // namespace

std::wstring avatarInitials(std::wstring_view name, float size) {
  std::vector<CodePoint> cps = code_points(name);
  size_t begin = 0;
  size_t end = cps.size();
  while (begin < end && is_space(cps[begin].value)) ++begin;
  while (end > begin && is_space(cps[end - 1].value)) --end;
  if (begin == end) return L"?";
  const size_t n = size < 28 ? 1 : 2;
  std::wstring out;
  // The first character picks the rule. Below 0x2E80, where the CJK blocks begin, the first
  // letters of the leading words are taken: "mary-jane lee" at size 40 gives "MJ". From there on
  // the last characters are taken, so a three-character Chinese name shows its final two.
  if (cps[begin].value < 0x2E80) {
    size_t found = 0;
    bool atWordStart = true;
    for (size_t i = begin; i < end && found < n; ++i) {
      if (is_separator(cps[i].value)) {
        atWordStart = true;
        continue;
      }
      if (atWordStart) {
        // towupper takes a single unit, so a surrogate pair is added unchanged.
        if (cps[i].units.size() == 1) {
          out += static_cast<wchar_t>(std::towupper(static_cast<wint_t>(cps[i].units[0])));
        } else {
          out += cps[i].units;
        }
        ++found;
      }
      atWordStart = false;
    }
    // Reached when the name holds nothing but separators: "--" shows "-".
    if (found == 0) out = cps[begin].units;
    return out;
  }
  const size_t take = std::min(n, end - begin);
  for (size_t i = end - take; i < end; ++i) out += cps[i].units;
  return out;
}

int avatarTone(std::wstring_view name) {
  // 32-bit FNV-1a over the UTF-16 units, with unsigned wrap-around. Changing the hash or the order
  // of kTones recolours existing names. An empty name keeps the start value, whose remainder by 5
  // is 1, so it gets Success.
  uint32_t h = 2166136261u;
  for (wchar_t unit : name) h = (h ^ static_cast<uint16_t>(unit)) * 16777619u;
  static constexpr int kTones[] = {theme::Accent, theme::Success, theme::Warning, theme::Danger, theme::Neutral};
  return kTones[h % 5];
}

void Painter::DrawAvatar(Point centre, float size, std::wstring_view name, bool square, float ringWidth) {
  // Written as a negation so that a NaN size is rejected too.
  if (ClippedAway() || !(size > 0)) return;
  theme::current();
  const Rect r{centre.x - size / 2, centre.y - size / 2, centre.x + size / 2, centre.y + size / 2};
  const float radius = square ? size / 4 : size / 2;
  // The ring is a larger shape painted first; the avatar then covers all but a band of ringWidth.
  // The radius grows by the same amount to keep the corners concentric.
  if (ringWidth > 0) FillRoundRect(r.Inflate(ringWidth), radius + ringWidth, theme::palette.surface);
  const int tone = avatarTone(name);
  FillRoundRect(r, radius, theme::toneSoft(tone));
  const TextStyle style = size >= 40 ? TextStyle::Label : size >= 28 ? TextStyle::Caption : TextStyle::Micro;
  DrawText(avatarInitials(name, size), style, r, theme::toneColor(tone), 1, 1);
}

Avatar::Avatar(std::wstring avatarName, float avatarSize) : name(std::move(avatarName)), size(avatarSize) {
  tooltip = name;
}

Size Avatar::Measure(const LayoutContext&, float availableWidth) { return {std::min(size, availableWidth), size}; }

void Avatar::Paint(Painter& p) {
  p.DrawAvatar({size / 2, Height() / 2}, size, name, square, 0);
  if (!showStatus) return;
  // Half of the dot's diameter, which is 28% of the size but at least 8: size 40 gives 5.6, size
  // 20 gives 4.
  const float d = std::max(size * 0.28f, 8.0f) / 2;
  // On a square the dot touches the right and bottom edges from inside. On a disc it sits on the
  // lower right diagonal, about on the rim: for size 40, 14.4 right of and below the centre.
  const Point c = square ? Point{size - d, Height() / 2 + size / 2 - d}
                         : Point{size / 2 + 0.72f * size / 2, Height() / 2 + 0.72f * size / 2};
  p.FillCircle(c, d + 2, theme::palette.surface);
  p.FillCircle(c, d, theme::toneColor(status));
}

Alert::Alert(int alertTone, std::wstring alertTitle, std::wstring alertDetail)
    : tone(alertTone), title(std::move(alertTitle)), detail(std::move(alertDetail)) {}

Size Alert::Measure(const LayoutContext& c, float availableWidth) {
  // 56 is the 42 left of the text plus 14 on its right. The 24 below is 12 above and 12 under the
  // text.
  const float t = std::max(availableWidth - 56, kAlertMinTextWidth);
  float h = 24;
  if (c.styles) {
    h += std::ceil(c.styles->Measure(title, TextStyle::Label, t, true).height);
    if (!detail.empty()) h += std::ceil(c.styles->Measure(detail, TextStyle::Body, t, true).height) + 4;
  }
  return {availableWidth, h};
}

void Alert::Layout(const LayoutContext& c) {
  titleLayout.Reset();
  detailLayout.Reset();
  titleHeight = 0;
  if (!c.styles) return;
  const float t = std::max(Width() - 56, kAlertMinTextWidth);
  titleLayout = c.styles->CreateLayout(title, TextStyle::Label, t, 100000, true);
  DWRITE_TEXT_METRICS m{};
  if (titleLayout && SUCCEEDED(titleLayout->GetMetrics(&m))) titleHeight = std::ceil(m.height);
  if (!detail.empty()) detailLayout = c.styles->CreateLayout(detail, TextStyle::Body, t, 100000, true);
}

void Alert::Paint(Painter& p) {
  theme::current();
  const Rect r{0, 0, Width(), Height()};
  p.FillRoundRect(r, 8, theme::toneSoft(tone));
  p.StrokeRoundRect(r, 8, theme::toneBorder(tone), 1);
  // Centres the icon on the title's first line, even when the title wraps.
  const float line = p.styles() ? p.styles()->LineHeight(TextStyle::Label) : 0;
  p.DrawToneIcon({23, line / 2 + 12}, 18, tone);
  if (titleLayout) p.DrawTextLayout(titleLayout.Get(), {kAlertTextLeft, 12}, theme::palette.text);
  // 16 is the top padding of 12 plus the gap of 4 that Measure counted.
  if (detailLayout) p.DrawTextLayout(detailLayout.Get(), {kAlertTextLeft, titleHeight + 16}, theme::palette.textSecondary);
}

}  // namespace ui
