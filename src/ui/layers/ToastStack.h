// Short, self-dismissing notices inside a window: cards with a tone icon and
// wrapped text that slide and fade in, stay 3.2 s (longer while the pointer
// rests on them) and fade out; a click dismisses one at once; at most three
// are live. Made by the Host on the first toast, kept apart from the layer
// stack, painted above all layers and hit only over a card.
#pragma once

#include <dwrite.h>
#include <wrl/client.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/draw/Animation.h"
#include "ui/widget/Overlay.h"

namespace ui {

constexpr int kToastLifeMs = 3200;
constexpr int kToastHoverExtensionMs = 1600;
constexpr int kToastMotionMs = 180;
constexpr int kMaxLiveToasts = 3;
constexpr float kToastStackWidth = 360;

struct Toast {
  int tone = 0;
  std::wstring text;
  Microsoft::WRL::ComPtr<IDWriteTextLayout> layout;
  float width = 0;
  float height = 0;
  Animation appear;
  Animation y;
  double expiresAt = 0;
  double removeAt = 0;
  bool dismissing = false;
};

class ToastStack : public Overlay {
 public:
  ToastStack() : Overlay(OverlayMode::PassThrough) {}

  void Push(int tone, const std::wstring& text);
  void Restack(bool animate);
  void DismissToast(Toast& toast);
  void ScheduleNext();
  int ToastAt(Point local) const;
  // Every toast removed at once (suppression).
  void Clear();
  // Where a card is drawn inside the stack.
  Rect CardRect(const Toast& toast) const;

  float Opacity() const override { return 1.0f; }
  void Place(const Rect& client) override;
  void Paint(Painter& painter) override;
  float InvalidateMargin() const override { return 21; }
  Widget* HitTest(Point local) override;
  bool WantsMouse() const override { return true; }
  int Cursor() const override { return kCursorHand; }
  void OnMouseMove(const MouseEvent& e) override;
  void OnMouseUp(const MouseEvent& e) override;
  void OnStateChanged() override;
  void OnTimer() override;
  bool IsAnimating() const override;

  std::vector<Toast> toasts;
  int hoveredToast = -1;
  bool bottomCentred = false;
  std::function<float()> leftInset;

 private:
  void InvalidateAll();
};

}  // namespace ui
