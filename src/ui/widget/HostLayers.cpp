// The Host's side of the overlay layers: pushing and removing (with the focus
// given back), dismissal, reaping closed layers after their fade, and the
// queries that input routing makes.
#include <algorithm>

#include "ui/widget/Host.h"
#include "ui/widget/Overlay.h"

namespace ui {
namespace {

// The widget and every ancestor up to its root are visible.
bool chain_visible(const Widget* w) {
  for (const Widget* a = w; a; a = a->parent) {
    if (!a->visible) return false;
  }
  return true;
}

}  // namespace

bool Host::IsLive(const Overlay* layer) const {
  if (!layer || layer->closing) return false;
  for (const std::unique_ptr<Overlay>& l : layers) {
    if (l.get() == layer) return true;
  }
  return false;
}

Overlay* Host::PushLayer(std::unique_ptr<Overlay> layer) {
  if (!layer) return nullptr;
  HostRef ref(this);
  Overlay* o = layer.get();
  o->host = this;
  o->parent = nullptr;
  if (o->mode != OverlayMode::PassThrough) {
    o->savedFocus = focus;
    if (o->mode == OverlayMode::Modal) {
      DismissPopups();
      if (hover) SetHover(nullptr);
    }
  }
  HideTooltip();
  layers.push_back(std::move(layer));
  o->Place(clientRect);
  UpdateLayout();
  o->Layout(layoutContext);
  o->Invalidate();
  return o;
}

void Host::RemoveLayer(Overlay* o) {
  if (!o) return;
  HostRef ref(this);
  Widget* s = o->savedFocus;
  o->savedFocus = nullptr;
  if ((focus && o->Contains(focus)) || (o->mode == OverlayMode::Modal && !focus)) {
    // The saved widget gets the focus back only when it could take it by Tab:
    // visible along its whole chain, reachable and focusable. A widget whose
    // panel was hidden meanwhile must not collect keys unseen.
    Widget* candidate = (s && chain_visible(s) && Reachable(s) && s->IsFocusable()) ? s : nullptr;
    MoveFocus(candidate, FocusByProgram, false);
    if (focus && o->Contains(focus)) ClearFocus(false);
  }
  if (hover && o->Contains(hover)) {
    Widget* old = hover;
    hover = nullptr;
    old->hovered = false;
    old->OnStateChanged();
  }
  o->Invalidate();
  o->StartAnimation();
}

void Host::DismissPopups() {
  HostRef ref(this);
  std::vector<Overlay*> popups;
  for (const std::unique_ptr<Overlay>& layer : layers) {
    if (!layer->closing && layer->mode == OverlayMode::Popup) popups.push_back(layer.get());
  }
  for (Overlay* p : popups) {
    // A Dismiss may close or reap others: skip a layer no longer held.
    if (IsLive(p)) p->Dismiss();
  }
}

void Host::CloseAllLayers() {
  HostRef ref(this);
  std::vector<Overlay*> live;
  for (size_t i = layers.size(); i-- > 0;) {
    Overlay* layer = layers[i].get();
    if (!layer->closing && layer->mode != OverlayMode::PassThrough) live.push_back(layer);
  }
  for (Overlay* layer : live) {
    if (IsLive(layer)) layer->Dismiss();
  }
  HideTooltip();
}

void Host::ReapClosedLayers() {
  if (dispatchDepth > 1) {
    reapPending_ = true;
    return;
  }
  ReapNow();
}

void Host::ReapNow() {
  for (size_t i = 0; i < layers.size();) {
    Overlay* layer = layers[i].get();
    if (layer->closing && !layer->IsAnimating()) {
      layer->Invalidate();
      std::unique_ptr<Overlay> gone = std::move(layers[i]);
      layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(i));
      gone.reset();
      continue;
    }
    ++i;
  }
}

Overlay* Host::TopPopup() const {
  Overlay* top = nullptr;
  for (size_t i = layers.size(); i-- > 0;) {
    Overlay* layer = layers[i].get();
    if (layer->closing || layer->mode != OverlayMode::Popup) continue;
    if (!top) top = layer;
    if (focus && layer->Contains(focus)) return nullptr;
  }
  return top;
}

Overlay* Host::PopupAt(Point q) const {
  for (size_t i = layers.size(); i-- > 0;) {
    Overlay* layer = layers[i].get();
    if (layer->closing || layer->mode != OverlayMode::Popup || !layer->visible) continue;
    if (layer->bounds.Contains(q)) return layer;
  }
  return nullptr;
}

Widget* Host::FocusScope() const {
  for (size_t i = layers.size(); i-- > 0;) {
    Overlay* layer = layers[i].get();
    if (layer->closing || layer->mode == OverlayMode::PassThrough) continue;
    if (layer->mode == OverlayMode::Modal) return layer;
    if (layer->mode == OverlayMode::Popup && focus && layer->Contains(focus)) return layer;
  }
  return root.get();
}

}  // namespace ui
