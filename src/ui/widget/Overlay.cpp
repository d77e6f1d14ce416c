/*
 * Gives overlays their default behaviour, closes them and computes their placement. Dismissal and
 * a destroyed anchor both end in Close, which hands the layer to its Host.
 */
#include "ui/widget/Overlay.h"

#include <algorithm>
#include <cmath>

#include "ui/widget/Host.h"

namespace ui {

float Overlay::Opacity() const { return 1.0f; }
void Overlay::Place(const Rect&) {}
void Overlay::Dismiss() { Close(); }
void Overlay::OnAnchorDestroyed() { Close(); }
void Overlay::BeginFadeOut() {}

void Overlay::Close() {
  if (closing) return;
  // The dispatch reference keeps a layer closed from a handler (and the Host
  // reaping it) alive until this call has finished with it.
  Host* h = FindHost();
  if (!h) {
    closing = true;
    BeginFadeOut();
    return;
  }
  HostRef ref(h);
  // Set before BeginFadeOut, so a nested Close returns at once.
  closing = true;
  BeginFadeOut();
  h->RemoveLayer(this);
}

Rect SnapToPixels(const Rect& r, float scale) {
  if (!(scale > 0)) scale = 1;
  auto snap = [scale](float v) { return std::round(v * scale) / scale; };
  return {snap(r.left), snap(r.top), snap(r.right), snap(r.bottom)};
}

Rect placeBelow(const Rect& anchor, float width, float height, const Rect& client, float scale) {
  const float m = kOverlayEdgeMargin;
  float x = anchor.left;
  if (x > client.right - m - width) x = client.right - m - width;
  float y = anchor.bottom + m;
  // With a client of 0 to 300, an anchor of 250 to 270 and height 100, y = 274 would end at 374,
  // past 296, so the card goes above at 146.
  if (y + height > client.bottom - m) {
    if (anchor.top - m - height >= client.top + m) {
      y = anchor.top - m - height;
    } else {
      y = std::max(std::min(anchor.bottom + m, client.bottom - m - height), client.top + m);
    }
  }
  // Applied last, so a card too wide keeps its left margin.
  x = std::max(x, client.left + m);
  return SnapToPixels({x, y, x + width, y + height}, scale);
}

}  // namespace ui
