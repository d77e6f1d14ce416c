/*
 * Owns a window's widget tree and the layers above it, and carries layout, painting, hit tests,
 * timers and tooltips to them. Code called on the way may destroy widgets or release the host
 * itself, so methods that call out hold a HostRef, which puts off deletion until the outermost one
 * ends. Paint first brings a dirty layout up to date. Animated widgets share one window timer,
 * while widget due times and the tooltip delay share another. Raw widget pointers kept here have
 * to be dropped in OnWidgetDestroyed.
 */
#include "ui/widget/Host.h"

#include <imm.h>

#include <algorithm>
#include <cmath>

#include "ui/draw/Animation.h"
#include "ui/draw/Painter.h"
#include "ui/widget/Overlay.h"

namespace ui {

HostRef::HostRef(Host* host) : host_(host) {
  if (host_) ++host_->dispatchDepth;
}

HostRef::~HostRef() {
  if (!host_) return;
  // Closed layers are deleted only when the outermost dispatch ends, never
  // under a handler that may still be using one of them.
  if (host_->dispatchDepth == 1 && host_->reapPending_ && !host_->dead) {
    // Runs while the depth is still 1: a HostRef taken inside ReapNow goes to 2 and back to 1, so
    // it neither reaps again nor deletes the host.
    host_->reapPending_ = false;
    host_->ReapNow();
  }
  if (--host_->dispatchDepth == 0 && host_->dead) delete host_;
}

Host::Host(HWND window, Surface* windowSurface) : hwnd(window), surface(windowSurface) {
  layoutContext.styles = &textStyles;
  layoutContext.scale = 1.0f;
}

Host::~Host() {
  // The last HostRef of a released host may have brought us here. With dead still set, a HostRef
  // taken by the calls below would reach depth 0 again and delete the host a second time.
  dead = false;
  if (tooltipShown) {
    tooltipShown = false;
    HideTooltipHandler hide = hideTooltipHandler;
    if (hide) hide();
  }
  tearingDown = true;
  if (hwnd) {
    KillTimer(hwnd, kAnimationTimerId);
    KillTimer(hwnd, kDueTimerId);
  }
  tooltipLayer.reset();
  toastStack.reset();
  for (std::unique_ptr<Overlay>& layer : layers) layer.reset();
  layers.clear();
  root.reset();
  toastInset = nullptr;
  animations.clear();
  dueTimers.clear();
  showTooltipHandler = nullptr;
  hideTooltipHandler = nullptr;
}

void Host::Release(Host* host) {
  if (!host) return;
  if (host->dispatchDepth == 0) {
    delete host;
    return;
  }
  // A caller further up the stack still uses the host, so it is only marked here and the last
  // HostRef deletes it. The timers and tooltip handlers are dropped now rather than at that point.
  host->dead = true;
  if (host->tooltipShown) {
    host->tooltipShown = false;
    HideTooltipHandler hide = host->hideTooltipHandler;
    if (hide) hide();
  }
  host->showTooltipHandler = nullptr;
  host->hideTooltipHandler = nullptr;
  if (host->hwnd) {
    KillTimer(host->hwnd, kAnimationTimerId);
    KillTimer(host->hwnd, kDueTimerId);
  }
}

void Host::SetRoot(std::unique_ptr<Widget> newRoot) {
  HostRef ref(this);
  root = std::move(newRoot);
  if (root) {
    root->host = this;
    root->parent = nullptr;
  }
  UpdateImeContext();
  layoutDirty = true;
  Repaint();
}

void Host::Repaint() {
  if (!dead && hwnd) ::InvalidateRect(hwnd, nullptr, FALSE);
}

void Host::InvalidateWindowRect(const Rect& r) {
  if (dead || !hwnd) return;
  // Rounds outwards so partly covered pixels are repainted: at scale 1.5, 3 to 5 DIPs becomes
  // pixels 4 to 8.
  RECT rc{static_cast<LONG>(std::floor(r.left * scale)), static_cast<LONG>(std::floor(r.top * scale)),
          static_cast<LONG>(std::ceil(r.right * scale)), static_cast<LONG>(std::ceil(r.bottom * scale))};
  if (rc.left < rc.right && rc.top < rc.bottom) ::InvalidateRect(hwnd, &rc, FALSE);
}

// --- Layout, painting, hit testing -----------------------------------------

void Host::SetScale(float s) {
  if (!(s > 0) || s == scale) return;
  HostRef ref(this);
  scale = s;
  layoutContext.scale = s;
  HideTooltip();
  for (size_t i = 0; i < layers.size(); ++i) layers[i]->Place(clientRect);
  PlaceTopLayers();
  layoutDirty = true;
  Repaint();
}

void Host::SetClientRect(const Rect& rect) {
  HostRef ref(this);
  // An unchanged rectangle must not dismiss open popups or force a layout.
  if (clientRect.left == rect.left && clientRect.top == rect.top && clientRect.right == rect.right &&
      clientRect.bottom == rect.bottom) {
    return;
  }
  clientRect = rect;
  DismissPopups();
  HideTooltip();
  for (size_t i = 0; i < layers.size(); ++i) layers[i]->Place(clientRect);
  PlaceTopLayers();
  layoutDirty = true;
  Repaint();
}

void Host::UpdateLayout() {
  if (!layoutDirty) return;
  HostRef ref(this);
  // Cleared first, so a layout requested during the pass stays marked for the next one.
  layoutDirty = false;
  if (root) {
    root->bounds = clientRect;
    root->Layout(layoutContext);
  }
  for (size_t i = 0; i < layers.size(); ++i) layers[i]->Layout(layoutContext);
}

void Host::Paint(Painter& p, const Rect& dirty) {
  HostRef ref(this);
  UpdateLayout();
  if (root) PaintWidget(root.get(), p, dirty);
  for (size_t i = 0; i < layers.size(); ++i) {
    Overlay* layer = layers[i].get();
    p.PushOpacity(std::clamp(layer->Opacity(), 0.0f, 1.0f));
    PaintWidget(layer, p, dirty);
    p.PopOpacity();
  }
  PaintTopLayers(p, dirty);
}

void Host::PaintWidget(Widget* w, Painter& p, const Rect& dirty) {
  if (!w->visible) return;
  const Rect d = Intersect(dirty, p.CurrentClip());
  const float m = w->InvalidateMargin();
  const Point t = p.translation();
  const Rect b = w->bounds.Offset(t.x, t.y);
  // The margin keeps a widget that draws beyond its bounds from being skipped: with a margin of 21
  // and a right edge at 200, a dirty area starting at 215 still counts. Children of a skipped
  // widget are skipped with it.
  if (!(b.left - m < d.right && b.right + m > d.left && b.top - m < d.bottom && b.bottom + m > d.top)) return;
  p.PushTranslate(w->bounds.left, w->bounds.top);
  w->Paint(p);
  if (!w->children.empty()) {
    const bool clips = w->ClipsChildren();
    // The clip goes on before the content offset, so it stays still while the children scroll;
    // PaintOver runs with both taken off.
    if (clips) p.PushClip({0, 0, w->Width(), w->Height()});
    const Point offset = w->ContentOffset();
    p.PushTranslate(offset.x, offset.y);
    for (size_t i = 0; i < w->children.size(); ++i) PaintWidget(w->children[i].get(), p, dirty);
    p.PopTranslate();
    if (clips) p.PopClip();
  }
  w->PaintOver(p);
  p.PopTranslate();
}

Widget* Host::HitTest(Point q) {
  if (Widget* hit = HitToasts(q)) return hit;
  // Goes from the topmost layer down. A miss on a modal layer returns the layer itself, so nothing
  // below it is reached; a miss on other layers falls through.
  for (size_t i = layers.size(); i-- > 0;) {
    Overlay* layer = layers[i].get();
    if (layer->closing || !layer->visible || layer->mode == OverlayMode::PassThrough) continue;
    if (Widget* hit = layer->HitTest({q.x - layer->bounds.left, q.y - layer->bounds.top})) return hit;
    if (layer->mode == OverlayMode::Modal) return layer;
  }
  if (!root) return nullptr;
  return root->HitTest({q.x - root->bounds.left, q.y - root->bounds.top});
}

MouseEvent Host::MakeMouseEvent(Widget* w, Point q, int button, int clicks) const {
  const Rect origin = w->AbsoluteRect();
  MouseEvent e;
  e.x = q.x - origin.left;
  e.y = q.y - origin.top;
  e.button = button;
  e.clicks = clicks;
  e.shift = GetKeyState(VK_SHIFT) < 0;
  e.ctrl = GetKeyState(VK_CONTROL) < 0;
  return e;
}

// --- Timers and tooltips ------------------------------------------------------

unsigned Host::SmallestInterval() const {
  unsigned smallest = 0;
  for (size_t i = 0; i < animations.size(); ++i) {
    const unsigned v = animations[i]->AnimationInterval();
    if (i == 0 || v < smallest) smallest = v;
  }
  return smallest;
}

void Host::RegisterAnimation(Widget* w) {
  if (std::find(animations.begin(), animations.end(), w) == animations.end()) animations.push_back(w);
  const unsigned interval = SmallestInterval();
  // SetTimer on a running timer restarts its countdown, so calling it at each registration could
  // keep putting off the tick.
  if (interval != animationInterval) {
    SetTimer(hwnd, kAnimationTimerId, interval, nullptr);
    animationInterval = interval;
  }
}

void Host::ScheduleWidgetTimer(Widget* w, int ms) {
  dueTimers.erase(std::remove_if(dueTimers.begin(), dueTimers.end(), [w](const DueTimer& d) { return d.widget == w; }),
                  dueTimers.end());
  dueTimers.push_back({w, nowMs() + ms, nextTimerSequence_++});
  ArmTimer();
}

bool Host::OnTimer(UINT_PTR id) {
  if (id == kAnimationTimerId) {
    HostRef ref(this);
    // A copy, as a frame handler may add, remove or destroy widgets. A pointer is used only while
    // it is still registered, since OnWidgetDestroyed takes dying widgets out of the list.
    const std::vector<Widget*> frame = animations;
    for (Widget* w : frame) {
      if (std::find(animations.begin(), animations.end(), w) != animations.end()) w->OnAnimationFrame();
    }
    // Invalidated before finished widgets are dropped, so their last frame is painted too. A
    // fading scroll bar asks for further frames from that paint.
    for (size_t i = 0; i < animations.size(); ++i) {
      Widget* w = animations[i];
      const float m = w->InvalidateMargin();
      w->InvalidateRect({-m, -m, w->Width() + m, w->Height() + m});
    }
    animations.erase(std::remove_if(animations.begin(), animations.end(), [](Widget* w) { return !w->IsAnimating(); }),
                     animations.end());
    ReapClosedLayers();
    if (!dead) {
      if (animations.empty()) {
        KillTimer(hwnd, kAnimationTimerId);
        animationInterval = 0;
      } else {
        const unsigned interval = SmallestInterval();
        if (interval != animationInterval) {
          SetTimer(hwnd, kAnimationTimerId, interval, nullptr);
          animationInterval = interval;
        }
      }
    }
    return true;
  }
  if (id == kDueTimerId) {
    HostRef ref(this);
    KillTimer(hwnd, kDueTimerId);
    // A tick may come slightly early: with 1 ms of slack, an entry due at 1000.6 already runs at
    // 1000.
    const double now = nowMs() + 1;
    // Only entries that were pending when the tick began run in it: a widget
    // that schedules itself again with 0 from OnTimer runs at the next tick.
    const uint64_t limit = nextTimerSequence_;
    for (;;) {
      // Searched afresh each round, because OnTimer may change the list; the entry is erased
      // before the call so the widget can schedule itself again.
      auto due = std::find_if(dueTimers.begin(), dueTimers.end(),
                              [&](const DueTimer& d) { return d.due <= now && d.sequence < limit; });
      if (due == dueTimers.end()) break;
      Widget* w = due->widget;
      dueTimers.erase(due);
      w->OnTimer();
      if (dead) return true;
    }
    if (tooltipDue > 0 && now >= tooltipDue) {
      tooltipDue = 0;
      if (tooltipTarget && !capture) ShowTooltip();
    }
    ArmTimer();
    ReapClosedLayers();
    return true;
  }
  return false;
}

void Host::ArmTimer() {
  if (dead) return;
  bool any = false;
  double t = 0;
  if (tooltipDue > 0) {
    t = tooltipDue;
    any = true;
  }
  for (const DueTimer& d : dueTimers) {
    if (!any || d.due < t) {
      t = d.due;
      any = true;
    }
  }
  if (!any) {
    KillTimer(hwnd, kDueTimerId);
    return;
  }
  const double delay = t - nowMs();
  // Rounded up so the tick is not set before the due time: 12.3 becomes 13, and overdue entries
  // get 1. The cap is the longest delay SetTimer takes.
  const UINT ms = delay < 1 ? 1 : static_cast<UINT>(std::min(std::ceil(delay), 2147483647.0));
  SetTimer(hwnd, kDueTimerId, ms, nullptr);
}

void Host::ShowTooltip() {
  if (!tooltipTarget) return;
  const std::wstring text = tooltipTarget->tooltip;
  const Rect r = tooltipTarget->VisibleRect();
  if (showTooltipHandler && !text.empty() && r.Width() > 0 && r.Height() > 0) {
    ShowTooltipHandler show = showTooltipHandler;
    HideTooltipHandler hide = hideTooltipHandler;
    // HideTooltip and SetTooltipHandlers also raise this number. If it changed while show ran, the
    // tooltip is no longer wanted and is hidden at once instead of being marked as shown.
    const int g = ++tooltipGeneration;
    if (show(text, r)) {
      if (tooltipGeneration == g) {
        tooltipShown = true;
      } else if (hide && (showTooltipHandler || hideTooltipHandler)) {
        hide();
      }
      return;
    }
  }
  // The handler may have destroyed the target, which clears this pointer.
  if (!tooltipTarget) return;
  ShowTooltipCard(text, r);
}

void Host::HideTooltip() {
  ++tooltipGeneration;
  if (tooltipDue > 0) {
    tooltipDue = 0;
    ArmTimer();
  }
  if (tooltipShown) {
    // Cleared before the call, so a hide handler that leads back here is not called twice. The
    // local copy keeps the function alive if the handler gets replaced while it runs.
    tooltipShown = false;
    HideTooltipHandler hide = hideTooltipHandler;
    if (hide) hide();
  }
  HideTooltipCard();
}

void Host::SetTooltipHandlers(ShowTooltipHandler show, HideTooltipHandler hide) {
  HostRef ref(this);
  // The old handler has to hide its own tooltip before it is replaced.
  if (show || hide) HideTooltip();
  ++tooltipGeneration;
  tooltipShown = false;
  showTooltipHandler = std::move(show);
  hideTooltipHandler = std::move(hide);
}

// --- Focus and widget death ----------------------------------------------------

void Host::UpdateImeContext() {
  if (dead || !hwnd) return;
  ImmAssociateContextEx(hwnd, nullptr, focus && focus->WantsIme() ? IACE_DEFAULT : 0);
}

void Host::RefreshHover() {
  if (mouseInside && !capture) OnMouseMove(lastMouse);
}

void Host::OnWidgetDestroyed(Widget* w) {
  if (tearingDown) return;
  HostRef ref(this);
  if (hover == w) hover = nullptr;
  if (capture == w) {
    // Cleared first, because ReleaseCapture sends WM_CAPTURECHANGED before it returns and its
    // handling must not find the dying widget.
    capture = nullptr;
    if (GetCapture() == hwnd) ReleaseCapture();
  }
  if (focus == w) {
    focus = nullptr;
    if (!dead) ImmAssociateContextEx(hwnd, nullptr, 0);
  }
  if (tooltipTarget == w) {
    tooltipTarget = nullptr;
    HideTooltip();
  }
  animations.erase(std::remove(animations.begin(), animations.end(), w), animations.end());
  dueTimers.erase(std::remove_if(dueTimers.begin(), dueTimers.end(), [w](const DueTimer& d) { return d.widget == w; }),
                  dueTimers.end());
  // Finished for all layers before any OnAnchorDestroyed runs, so none of those calls finds the
  // dying widget as a saved focus.
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i]->savedFocus == w) layers[i]->savedFocus = nullptr;
  }
  for (size_t i = 0; i < layers.size(); ++i) {
    Overlay* layer = layers[i].get();
    if (layer->anchorWidget == w) {
      layer->anchorWidget = nullptr;
      layer->OnAnchorDestroyed();
    }
  }
}

bool Host::Reachable(const Widget* w) {
  if (!w) return false;
  // One disabled ancestor is enough: an enabled button in a disabled panel is not reachable.
  for (const Widget* a = w; a; a = a->parent) {
    if (!a->enabled) return false;
  }
  return true;
}

Widget* Host::PointerTarget(Widget* hit) {
  // The search starts at the hit widget itself and climbs, so a label that ignores the mouse
  // passes the event to the nearest ancestor that wants it.
  for (Widget* w = hit; w; w = w->parent) {
    if (w->WantsMouse()) return w;
  }
  return nullptr;
}

}  // namespace ui
