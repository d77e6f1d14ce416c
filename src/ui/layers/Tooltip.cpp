/*
 * Measures, places and fades the tooltip card, which is reused for each new text. Show does
 * nothing when the text, anchor or layout is unusable, so a card already up stays as it was.
 */
#include "ui/layers/Tooltip.h"

#include <algorithm>
#include <cmath>

#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"
#include "ui/widget/LayerLook.h"

namespace ui {
namespace {

constexpr float kPadX = 8;
constexpr float kPadY = 5;
constexpr float kGap = 6;
constexpr int kFadeMs = 120;

}  // namespace

void Tooltip::Show(const std::wstring& text, const Rect& anchor, const Rect& client) {
  Host* h = FindHost();
  if (!h || !h->textStyles.Format(TextStyle::Caption) || text.empty() || !(anchor.Width() > 0) ||
      !(anchor.Height() > 0)) {
    return;
  }
  ComPtr<IDWriteTextLayout> made = h->textStyles.CreateLayout(text, TextStyle::Caption, kTooltipWrapWidth, 10000, true);
  if (!made) return;
  layout = made;
  DWRITE_TEXT_METRICS m{};
  layout->GetMetrics(&m);
  const float w = std::ceil(m.width);
  const float th = std::ceil(m.height);
  // Narrows the layout to its text, with one unit to spare against rounding.
  layout->SetMaxWidth(w + 1);
  const float W = w + 1 + 2 * kPadX;
  const float H = th + 2 * kPadY;
  float x = (anchor.left + anchor.right) / 2 - W / 2;
  float y = anchor.bottom + kGap;
  // Goes above the anchor when there is no room below; the top limit comes last and wins.
  if (y + H > client.bottom - kOverlayEdgeMargin) y = anchor.top - kGap - H;
  x = std::min(x, client.right - kOverlayEdgeMargin - W);
  x = std::max(x, client.left + kOverlayEdgeMargin);
  y = std::max(y, client.top + kOverlayEdgeMargin);
  // Marks the old place for repainting before bounds moves away from it.
  if (shown || fade.Value() > 0.001f) Invalidate();
  bounds = SnapToPixels({x, y, x + W, y + H}, h->scale);
  shown = true;
  FadeTo(1, kFadeMs, fade);
  Invalidate();
  StartAnimation();
}

void Tooltip::Hide() {
  shown = false;
  // A fade already heading for 0 is not restarted.
  if (fade.to != 0) FadeTo(0, kFadeMs, fade);
  Invalidate();
  StartAnimation();
}

void Tooltip::Paint(Painter& p) {
  DrawLayerCard(p, {0, 0, Width(), Height()}, kTooltipCard);
  theme::current();
  if (layout) p.DrawTextLayout(layout.Get(), {kPadX, kPadY}, theme::palette.text);
}

}  // namespace ui
