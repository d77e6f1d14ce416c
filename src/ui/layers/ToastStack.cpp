/*
 * Keeps the toast cards oldest first in one vector and moves each through appearing, waiting,
 * fading and removal. Push measures and adds a card, DismissToast starts its fade, and only
 * OnTimer or Clear takes cards out. A single timer serves them all: ScheduleNext sets it for the
 * earliest deadline, and whatever changes a deadline has to call it again. Restack derives
 * vertical targets from the vector order, and painting and hit testing share CardRect.
 */
#include "ui/layers/ToastStack.h"

#include <algorithm>
#include <cmath>

#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"
#include "ui/widget/LayerLook.h"

namespace ui {
namespace {

constexpr float kMargin = 16;
constexpr float kGap = 10;
constexpr float kTextX = 44;
constexpr float kIconX = 25;
constexpr float kIconSize = 18;
constexpr float kSlide = 24;
constexpr float kMinText = 160;
constexpr float kMaxText = 300;
constexpr float kMinWrap = 60;
constexpr float kCardExtra = 60;  // card width beyond the text column

}  // namespace

void ToastStack::InvalidateAll() {
  const float m = InvalidateMargin();
  InvalidateRect({-m, -m, Width() + m, Height() + m});
}

void ToastStack::Push(int tone, const std::wstring& text) {
  Host* h = FindHost();
  if (!h) return;
  Toast t;
  t.tone = tone;
  t.text = text;
  // The text column is the stack width less 60, held between 60 and 300: a stack 360 wide gives
  // 300, one 150 wide gives 90.
  const float c = std::max(std::min(Width() - kCardExtra, kMaxText), kMinWrap);
  float o = std::min(c, kMinText);
  float textHeight = 0;
  if (h->textStyles.Format(TextStyle::Body)) {
    t.layout = h->textStyles.CreateLayout(text, TextStyle::Body, c, 10000, true);
  }
  if (t.layout) {
    DWRITE_TEXT_METRICS m{};
    t.layout->GetMetrics(&m);
    const float w = std::ceil(m.width);
    // The first layout wraps at the full column, then the width shrinks to the text. Text measured
    // at 200 gives a column of 201 and a card of 261; short text keeps 160 unless the column is
    // narrower. The height is read again because it depends on the final width.
    o = std::min(c, std::max(w + 1, kMinText));
    t.layout->SetMaxWidth(o);
    t.layout->GetMetrics(&m);
    textHeight = std::ceil(m.height);
  }
  t.width = o + kCardExtra;
  t.height = std::max(textHeight, 18.0f) + 24;
  t.appear.Set(0);
  t.appear.Retarget(1, motionMs(kToastMotionMs), EaseOut);
  t.expiresAt = nowMs() + kToastLifeMs;
  int live = 0;
  for (const Toast& x : toasts) live += !x.dismissing;
  for (Toast& x : toasts) {
    // Makes room before the new card is added: with three live, the oldest is dismissed and two
    // remain. Cards already fading do not count.
    if (live <= kMaxLiveToasts - 1) break;
    if (!x.dismissing) {
      DismissToast(x);
      --live;
    }
  }
  float start;
  if (bottomCentred) {
    start = Height() - kMargin - t.height;
  } else {
    start = kMargin;
    // Fading cards still hold their place until they are erased, so their heights count here too.
    for (const Toast& x : toasts) start += x.height + kGap;
  }
  t.y.Set(start);
  toasts.push_back(std::move(t));
  // The new card already stands at the bottom, so this only slides the older ones up.
  if (bottomCentred) Restack(true);
  InvalidateAll();
  StartAnimation();
  ScheduleNext();
}

void ToastStack::Restack(bool animate) {
  auto apply = [&](Toast& t, float target) {
    if (animate) {
      t.y.Retarget(target, motionMs(kToastMotionMs), EaseOut);
    } else {
      t.y.Set(target);
    }
  };
  if (bottomCentred) {
    float y = Height() - kMargin;
    for (size_t i = toasts.size(); i-- > 0;) {
      y -= toasts[i].height;
      apply(toasts[i], y);
      y -= kGap;
    }
  } else {
    float y = kMargin;
    for (Toast& t : toasts) {
      apply(t, y);
      y += t.height + kGap;
    }
  }
}

// Only marks the card and sets its removal time; nothing is erased, so loops and indexes over
// toasts stay valid in the callers.
void ToastStack::DismissToast(Toast& t) {
  t.dismissing = true;
  if (t.appear.to != 0) t.appear.Retarget(0, motionMs(kToastMotionMs), EaseIn);
  t.removeAt = nowMs() + motionMs(kToastMotionMs);
}

void ToastStack::ScheduleNext() {
  if (toasts.empty()) return;
  double earliest = 0;
  bool any = false;
  for (const Toast& t : toasts) {
    const double when = t.dismissing ? t.removeAt : t.expiresAt;
    if (!any || when < earliest) {
      earliest = when;
      any = true;
    }
  }
  // Waits at least 1 ms, even for a deadline already past.
  if (earliest > 0) ScheduleTimer(std::max(static_cast<int>(std::ceil(earliest - nowMs())), 1));
}

void ToastStack::OnTimer() {
  // The extra millisecond lets a card that is just about due be handled now instead of by one more
  // timer.
  const double t = nowMs() + 1;
  bool removed = false;
  for (size_t i = 0; i < toasts.size();) {
    Toast& x = toasts[i];
    const int index = static_cast<int>(i);
    if (x.dismissing) {
      if (t >= x.removeAt) {
        toasts.erase(toasts.begin() + static_cast<std::ptrdiff_t>(i));
        // hoveredToast is an index, so it follows the shift: with card 2 hovered, erasing card 0
        // makes it 1.
        if (hoveredToast == index) {
          hoveredToast = -1;
        } else if (hoveredToast > index) {
          --hoveredToast;
        }
        removed = true;
        // The next card has moved into slot i, so i must not advance.
        continue;
      }
    } else if (t >= x.expiresAt) {
      // A card under the pointer gets another 1.6 s each time it falls due, for as long as the
      // pointer stays.
      if (index == hoveredToast) {
        x.expiresAt = t + kToastHoverExtensionMs;
      } else {
        DismissToast(x);
      }
    }
    ++i;
  }
  if (removed) Restack(true);
  InvalidateAll();
  StartAnimation();
  ScheduleNext();
}

void ToastStack::Clear() {
  InvalidateAll();
  toasts.clear();
  hoveredToast = -1;
}

void ToastStack::Place(const Rect& client) {
  Host* h = FindHost();
  if (!h) return;
  float left;
  float right;
  if (bottomCentred) {
    // Centres the stack in the space right of the inset: a client from 0 to 1000 with an inset of
    // 200 leaves 216 to 984, so a stack 360 wide runs from 420 to 780.
    const float inset = leftInset ? std::max(leftInset(), 0.0f) : 0.0f;
    const float r = client.right - kMargin;
    const float left0 = client.left + inset + kMargin;
    const float width = std::max(std::min(r - left0, kToastStackWidth), 0.0f);
    const float centre = (left0 + r) / 2;
    left = centre - width / 2;
    right = centre + width / 2;
  } else {
    right = client.right - kMargin;
    left = std::max(right - kToastStackWidth, client.left + kMargin);
  }
  const float s = h->scale > 0 ? h->scale : 1.0f;
  bounds = {std::round(left * s) / s, client.top, std::round(right * s) / s, client.bottom};
  InvalidateAll();
  // Cards jump to their places without animation when the client rectangle changes.
  Restack(false);
  InvalidateAll();
}

Rect ToastStack::CardRect(const Toast& t) const {
  // A card keeps the width it was measured with, so it is limited here in case the stack has
  // become narrower since.
  const float w = std::min(t.width, Width());
  const float x = bottomCentred ? std::floor((Width() - w) / 2) : Width() - w;
  const float y = t.y.Value();
  return {x, y, x + w, y + t.height};
}

int ToastStack::ToastAt(Point p) const {
  for (size_t i = 0; i < toasts.size(); ++i) {
    const Toast& t = toasts[i];
    if (t.dismissing || t.appear.Value() <= 0.001f) continue;
    if (CardRect(t).Contains(p)) return static_cast<int>(i);
  }
  return -1;
}

Widget* ToastStack::HitTest(Point local) {
  if (!visible) return nullptr;
  // The stack spans the full client height, so only points on a card count as hits and the rest is
  // left to what lies below.
  return ToastAt(local) >= 0 ? this : nullptr;
}

void ToastStack::OnMouseMove(const MouseEvent& e) { hoveredToast = ToastAt({e.x, e.y}); }

void ToastStack::OnMouseUp(const MouseEvent& e) {
  if (e.button != 0) return;
  const int i = ToastAt({e.x, e.y});
  if (i < 0) return;
  DismissToast(toasts[i]);
  hoveredToast = -1;
  InvalidateAll();
  StartAnimation();
  ScheduleNext();
}

void ToastStack::OnStateChanged() {
  if (!hovered) hoveredToast = -1;
}

bool ToastStack::IsAnimating() const {
  for (const Toast& t : toasts) {
    if (t.appear.Running() || t.y.Running()) return true;
  }
  return false;
}

void ToastStack::Paint(Painter& p) {
  theme::current();
  for (const Toast& t : toasts) {
    const float a = t.appear.Value();
    if (a <= 0.001f) continue;
    p.PushOpacity(a);
    // The slide is tied to the opacity: at 0.25 a card is drawn 18 units off, below its place when
    // centred and to the right of it otherwise.
    const float s = (1 - a) * kSlide;
    const Rect card = CardRect(t);
    if (bottomCentred) {
      p.PushTranslate(card.left, card.top + s);
    } else {
      p.PushTranslate(card.left + s, card.top);
    }
    DrawLayerCard(p, {0, 0, card.Width(), t.height}, kMenuCard);
    p.DrawToneIcon({kIconX, t.height / 2}, kIconSize, t.tone);
    if (t.layout) {
      DWRITE_TEXT_METRICS m{};
      t.layout->GetMetrics(&m);
      p.DrawTextLayout(t.layout.Get(), {kTextX, std::floor((t.height - std::ceil(m.height)) / 2)},
                       theme::palette.text);
    }
    p.PopTranslate();
    p.PopOpacity();
  }
}

}  // namespace ui
