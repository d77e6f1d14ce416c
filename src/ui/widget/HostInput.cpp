// Which widget receives each pointer, wheel, key, character, input-method and
// context-menu event, when hover, capture and focus move, how light-dismiss
// popups and modal layers take part, and the Tab order.
//
// A widget is reachable when it and every ancestor are enabled; only
// reachable widgets get events and the focus. Every operation runs under a
// dispatch reference and, unless said otherwise, ends by reaping closed layers.
#include <algorithm>

#include "ui/draw/Animation.h"
#include "ui/widget/Host.h"
#include "ui/widget/Overlay.h"

namespace ui {
namespace {

KeyEvent make_key_event(int vk) {
  // GetKeyState sets the sign bit while a key is down, so a negative value means held. It reports
  // the state as of the message being handled, not the instant of the call.
  KeyEvent e;
  e.vk = vk;
  e.shift = GetKeyState(VK_SHIFT) < 0;
  e.ctrl = GetKeyState(VK_CONTROL) < 0;
  e.alt = GetKeyState(VK_MENU) < 0;
  return e;
}

bool is_overlay_root(const Widget* w) { return dynamic_cast<const Overlay*>(w->Root()) != nullptr; }

}  // namespace

void Host::SetHover(Widget* w) {
  if (w == hover) return;
  Widget* old = hover;
  if (old) {
    // The old widget is told first, with its flag already false while hover still names it, so two
    // widgets are never marked hovered at once.
    old->hovered = false;
    old->OnStateChanged();
  }
  hover = w;
  if (w && hover == w) {
    w->hovered = true;
    w->OnStateChanged();
  }
}

void Host::ClearFocus(bool clearFocusVisible) {
  if (clearFocusVisible) focusVisible = false;
  Widget* old = focus;
  if (old) old->OnFocusChanged(false);
  focus = nullptr;
  if (old && old != focus) old->OnStateChanged();
  UpdateImeContext();
}

void Host::MoveFocus(Widget* w, int reason, bool reveal) {
  if (w == focus) {
    // Focus stays put, but the caller may just have changed focusVisible, so the widget still gets
    // a state call.
    if (w) w->OnStateChanged();
    return;
  }
  Widget* old = focus;
  if (old) old->OnFocusChanged(false);
  focus = w;
  if (old) old->OnStateChanged();
  if (w) {
    w->OnFocusChanged(true);
    w->OnStateChanged();
    UpdateImeContext();
    // Only a keyboard move scrolls: a clicked widget is already under the pointer, and a program
    // move leaves the view where it is.
    if (reveal && reason == FocusByKeyboard) RevealWidget(w);
  } else {
    UpdateImeContext();
  }
}

void Host::OnMouseMove(Point q) {
  HostRef ref(this);
  UpdateLayout();
  mouseInside = true;
  lastMouse = q;
  if (Widget* c = capture) {
    const MouseEvent e = MakeMouseEvent(c, q, 0, 0);
    // While captured, hover is either the capturing widget or nobody. The bounds are half-open: in
    // a widget 80 wide, x = 79.5 is inside and x = 80 is outside.
    const bool inside = e.x >= 0 && e.x < c->Width() && e.y >= 0 && e.y < c->Height();
    SetHover(inside ? c : nullptr);
    // SetHover has run widget code, which may have ended the capture, so it is checked again.
    if (capture == c) c->OnMouseMove(e);
    ReapClosedLayers();
    return;
  }
  Widget* t = HitTest(q);
  Widget* h = PointerTarget(t);
  SetHover(h);
  if (h && hover == h && Reachable(h)) h->OnMouseMove(MakeMouseEvent(h, q, 0, 0));
  if (!capture && !dead) {
    // The hit test again: the move handler may have changed the tree.
    t = HitTest(q);
    Widget* tt = nullptr;
    // The search starts at the raw hit, not at the pointer target, and does not ask for Reachable,
    // so a disabled widget can still show its tooltip. The nearest text going upwards wins.
    for (Widget* w = t; w; w = w->parent) {
      if (!w->tooltip.empty()) {
        tt = w;
        break;
      }
    }
    // The delay counts from entering the target. Entered at 1000 ms, the tooltip is due at 1500,
    // and a move within the same target at 1300 does not push that back.
    if (tt != tooltipTarget) {
      HideTooltip();
      tooltipTarget = tt;
      if (tt) {
        tooltipDue = nowMs() + kTooltipDelayMs;
        ArmTimer();
      }
    }
  }
  ReapClosedLayers();
}

bool Host::OnMouseDown(Point q, int button, int clicks) {
  HostRef ref(this);
  UpdateLayout();
  HideTooltip();
  lastMouse = q;
  bool anyPopup = false;
  for (const std::unique_ptr<Overlay>& layer : layers) {
    if (!layer->closing && layer->mode == OverlayMode::Popup) anyPopup = true;
  }
  if (anyPopup && !PopupAt(q)) {
    DismissPopups();
    ReapClosedLayers();
    // A left press outside the popups is spent on dismissing them. Other buttons carry on, so a
    // right press can also move the focus to what lies beneath.
    if (button == 0) return true;
  }
  if (button == 0) {
    Widget* h = PointerTarget(HitTest(q));
    if (h && Reachable(h)) {
      if (h->IsFocusable()) {
        focusVisible = false;
        MoveFocus(h, FocusByMouse, false);
      } else if (!is_overlay_root(h)) {
        ClearFocus(true);
      }
      // The focus callbacks may have released the Host, so nothing may be captured after that.
      if (dead) return true;
      capture = h;
      SetCapture(hwnd);
      h->pressed = true;
      if (h != hover) SetHover(h);
      h->OnStateChanged();
      // The press is delivered only if the state calls above left the capture in place.
      if (capture == h) h->OnMouseDown(MakeMouseEvent(h, q, 0, clicks));
    } else {
      bool modal = false;
      for (const std::unique_ptr<Overlay>& layer : layers) {
        if (!layer->closing && layer->mode == OverlayMode::Modal) modal = true;
      }
      // A press that finds no reachable target clears the focus, except while a modal layer is
      // open, which keeps its focused widget.
      if (!modal) ClearFocus(true);
    }
    ReapClosedLayers();
    return true;
  }
  // A right press moves the focus but takes no capture and reaches no widget as a press. During a
  // left drag it changes nothing.
  if (button == 1) {
    Widget* h = PointerTarget(HitTest(q));
    if (!capture && h && Reachable(h) && h->IsFocusable()) {
      focusVisible = false;
      MoveFocus(h, FocusByMouse, false);
    }
    ReapClosedLayers();
    return true;
  }
  return false;
}

void Host::OnMouseUp(Point q) {
  HostRef ref(this);
  Widget* c = capture;
  if (!c) return;
  // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED synchronously. If that leads to
  // OnCaptureLost, it finds no capture and returns, so the widget sees a normal release rather
  // than a loss.
  capture = nullptr;
  if (GetCapture() == hwnd) ReleaseCapture();
  const MouseEvent e = MakeMouseEvent(c, q, 0, 1);
  c->pressed = false;
  c->OnStateChanged();
  c->OnMouseUp(e);
  // Capture limited hover to one widget, so a move is replayed to find what is under the pointer
  // now.
  if (!dead) OnMouseMove(q);
}

void Host::OnMiddleClick(Point q) {
  HostRef ref(this);
  UpdateLayout();
  if (!capture) {
    Widget* h = PointerTarget(HitTest(q));
    // A middle click arrives as a lone OnMouseUp with button 2. No press precedes it.
    if (h && Reachable(h)) h->OnMouseUp(MakeMouseEvent(h, q, 2, 1));
  }
  ReapClosedLayers();
}

bool Host::OnWheel(Point q, float notches) {
  HostRef ref(this);
  UpdateLayout();
  HideTooltip();
  bool anyPopup = false;
  for (const std::unique_ptr<Overlay>& layer : layers) {
    if (!layer->closing && layer->mode == OverlayMode::Popup) anyPopup = true;
  }
  if (anyPopup && !PopupAt(q)) {
    DismissPopups();
    ReapClosedLayers();
    return true;
  }
  for (Widget* w = HitTest(q); w; w = w->parent) {
    // A disabled widget is passed over, yet an enabled ancestor can still take the wheel.
    if (!Reachable(w)) continue;
    const MouseEvent e = MakeMouseEvent(w, q, 0, 0);
    if (w->OnWheel(notches, {e.x, e.y})) {
      ReapClosedLayers();
      return true;
    }
  }
  return false;
}

void Host::OnCaptureLost() {
  HostRef ref(this);
  Widget* c = capture;
  if (!c) return;
  capture = nullptr;
  c->pressed = false;
  c->OnCaptureLost();
  c->OnStateChanged();
}

void Host::OnMouseLeave() {
  HostRef ref(this);
  mouseInside = false;
  if (!capture && hover) SetHover(nullptr);
  HideTooltip();
  tooltipTarget = nullptr;
}

bool Host::OnKeyDown(int vk) {
  HostRef ref(this);
  UpdateLayout();
  HideTooltip();
  const KeyEvent e = make_key_event(vk);
  Overlay* p = TopPopup();
  if (vk == VK_TAB && !e.ctrl && !e.alt) {
    // TopPopup is null when the focus is inside a popup, so Tab then cycles within that popup
    // instead of closing it. Dismissal comes before FocusScope because it can change the focus.
    if (p) DismissPopups();
    if (Widget* scope = FocusScope()) {
      std::vector<Widget*> stops;
      CollectFocusStops(scope, stops);
      if (!stops.empty()) {
        const auto it = std::find(stops.begin(), stops.end(), focus);
        const int count = static_cast<int>(stops.size());
        Widget* target;
        if (it == stops.end()) {
          target = e.shift ? stops.back() : stops.front();
        } else {
          const int i = static_cast<int>(it - stops.begin());
          // Adding count keeps the index from going negative. With 4 stops, Shift+Tab from 0 gives
          // (0 - 1 + 4) % 4 = 3, and Tab from 3 gives 4 % 4 = 0.
          target = stops[e.shift ? (i - 1 + count) % count : (i + 1) % count];
        }
        SetFocus(target, FocusByKeyboard);
      }
    }
    ReapClosedLayers();
    return true;
  }
  bool handled = false;
  // A popup without the focus sees the key before the focused widget does.
  if (p && Reachable(p)) handled = p->OnKeyDown(e);
  Widget* w = focus ? focus : FocusScope();
  while (w && !handled) {
    if (Reachable(w)) handled = w->OnKeyDown(e);
    if (dead) break;
    w = w->parent;
  }
  // Escape closes popups only as a last resort, after every widget on the path has declined it.
  if (!handled && vk == VK_ESCAPE) {
    bool anyPopup = false;
    for (const std::unique_ptr<Overlay>& layer : layers) {
      if (!layer->closing && layer->mode == OverlayMode::Popup) anyPopup = true;
    }
    if (anyPopup) {
      DismissPopups();
      handled = true;
    }
  }
  ReapClosedLayers();
  return handled;
}

bool Host::OnKeyUp(int vk) {
  HostRef ref(this);
  const KeyEvent e = make_key_event(vk);
  bool handled = false;
  Overlay* p = TopPopup();
  if (p && Reachable(p)) handled = p->OnKeyUp(e);
  for (Widget* w = focus; w && !handled; w = w->parent) {
    if (Reachable(w)) handled = w->OnKeyUp(e);
    if (dead) break;
  }
  ReapClosedLayers();
  return handled;
}

bool Host::OnChar(wchar_t ch) {
  HostRef ref(this);
  bool handled = false;
  Overlay* p = TopPopup();
  if (p && Reachable(p)) handled = p->OnChar(ch);
  // Characters do not climb to ancestors as keys do.
  if (!handled && focus && Reachable(focus)) handled = focus->OnChar(ch);
  ReapClosedLayers();
  return handled;
}

bool Host::OnImeMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  HostRef ref(this);
  result = 0;
  if (focus && focus->WantsIme() && Reachable(focus)) return focus->OnImeMessage(message, wParam, lParam, result);
  return false;
}

bool Host::OnContextMenu(Point q, bool fromKeyboard) {
  HostRef ref(this);
  UpdateLayout();
  HideTooltip();
  if (capture) return false;
  Widget* start = nullptr;
  Point a = q;
  if (fromKeyboard) {
    DismissPopups();
    // Read after DismissPopups, since closing a popup can move or clear the focus.
    if (!focus) {
      ReapClosedLayers();
      return false;
    }
    start = focus;
    a = focus->ContextMenuAnchor();
  } else {
    start = HitTest(q);
    if (!start) {
      ReapClosedLayers();
      return false;
    }
  }
  bool taken = false;
  const ContextMenuEvent e{a.x, a.y, fromKeyboard};
  for (Widget* w = start; w && !taken; w = w->parent) {
    if (Reachable(w)) taken = w->OnContextMenu(e);
    if (dead) break;
  }
  ReapClosedLayers();
  return taken;
}

void Host::OnWindowFocus(bool focused) {
  HostRef ref(this);
  windowFocused = focused;
  if (!focused) {
    DismissPopups();
    HideTooltip();
  }
  if (focus) focus->OnStateChanged();
  ReapClosedLayers();
}

void Host::SetFocus(Widget* w, int reason) {
  HostRef ref(this);
  if (w && (!w->IsFocusable() || !Reachable(w))) return;
  // A program move keeps focusVisible as the last mouse or keyboard action left it.
  if (reason == FocusByMouse || reason == FocusByKeyboard) focusVisible = reason == FocusByKeyboard;
  MoveFocus(w, reason, true);
  ReapClosedLayers();
}

void Host::RevealWidget(Widget* w) {
  if (!w) return;
  HostRef ref(this);
  const Rect r = w->AbsoluteRect().Inflate(kRevealMargin);
  for (Widget* a = w->parent; a; a = a->parent) a->RevealRect(r);
}

void Host::CollectFocusStops(Widget* w, std::vector<Widget*>& stops) const {
  // A hidden or disabled widget cuts off its whole subtree. Otherwise a parent precedes its
  // children, which follow in stored order, and that is the Tab order.
  if (!w->visible || !Reachable(w)) return;
  if (w->IsFocusable()) stops.push_back(w);
  for (const std::unique_ptr<Widget>& child : w->children) CollectFocusStops(child.get(), stops);
}

}  // namespace ui
