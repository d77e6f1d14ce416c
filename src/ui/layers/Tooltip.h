// The built-in tooltip: a small card with wrapped text that fades in beside
// the widget under the pointer. Made once per window by the Host and kept
// apart from the layer stack; painted last while shown or fading; never hit.
#pragma once

#include <dwrite.h>
#include <wrl/client.h>

#include <string>

#include "ui/draw/Animation.h"
#include "ui/widget/Overlay.h"

namespace ui {

constexpr float kTooltipWrapWidth = 280;

class Tooltip : public Overlay {
 public:
  Tooltip() : Overlay(OverlayMode::PassThrough) {}

  // Lays the text out, places the card beside the anchor within the client
  // rectangle (both in window DIPs) and fades it in.
  void Show(const std::wstring& text, const Rect& anchor, const Rect& client);
  // Fades it out (the Host's HideTooltip).
  void Hide();

  float Opacity() const override { return fade.Value(); }
  void Paint(Painter& painter) override;
  float InvalidateMargin() const override { return 21; }
  bool IsAnimating() const override { return fade.Running(); }

  bool shown = false;
  Microsoft::WRL::ComPtr<IDWriteTextLayout> layout;
  Animation fade;
};

}  // namespace ui
