/*
 * Shows a modal card with a title, a message, an optional content widget and one or two buttons,
 * faded and slid into place. Layout measures the parts and stores the card rectangle, which Paint
 * and the backdrop test in OnMouseUp both read. Buttons, Escape, Enter and backdrop clicks all end
 * in Close, which runs the callbacks.
 */
#include "ui/layers/Dialog.h"

#include <algorithm>
#include <cmath>

#include "ui/controls/Button.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"
#include "ui/widget/LayerLook.h"

namespace ui {
namespace {

constexpr float kSlide = 12;

// Moves a DIP value to a whole device pixel: 10.3 at scale 1.5 is 15.45 pixels, rounded to 15,
// which is 10 DIPs.
float snap(float v, float scale) { return std::round(v * scale) / scale; }

}  // namespace

// Searches depth first, parents before children. A hidden or disabled widget rules out its whole
// subtree, while one that merely can't take focus is still searched.
Widget* firstFocusable(Widget* w) {
  if (!w || !w->visible || !w->enabled) return nullptr;
  if (w->IsFocusable() && Host::Reachable(w)) return w;
  for (const std::unique_ptr<Widget>& child : w->children) {
    if (Widget* f = firstFocusable(child.get())) return f;
  }
  return nullptr;
}

Dialog::Dialog(DialogOptions dialogOptions) : Overlay(OverlayMode::Modal), options(std::move(dialogOptions)) {
  fade.Set(0);
  // The widget is moved out of options, so `content` is the pointer to use from here on.
  if (options.content) content = AddChild(std::move(options.content));
  if (!options.cancelText.empty()) {
    cancelButton = Add(std::make_unique<Button>(options.cancelText, Secondary));
    cancelButton->onClick = [this] { Close(false); };
  }
  okButton = Add(std::make_unique<Button>(options.okText, options.danger ? Danger : Primary));
  okButton->onClick = [this] { Close(true); };
}

void Dialog::Close(bool accepted) {
  if (closed) return;
  Host* h = FindHost();
  HostRef ref(h);
  // onOk can refuse by returning false. The dialog then stays open with `closed` still false, so
  // OK can be tried again.
  if (accepted && options.onOk && !options.onOk()) return;
  // Set before Overlay::Close and onClose, so a nested call to Close returns at once. onClose is
  // moved to a local so that calling it last doesn't read options.
  closed = true;
  std::function<void(bool)> onClose = std::move(options.onClose);
  options.onClose = nullptr;
  Overlay::Close();
  if (onClose) onClose(accepted);
}

void Dialog::BeginFadeOut() { FadeTo(0, kDialogFadeOutMs, fade); }

// Goes from 12 at fade 0 through 6 at one half to 0 when fully shown. ContentOffset reports the
// same value, so child widgets stay in step with the card that Paint translates.
float Dialog::Slide() const { return std::round((1 - fade.Value()) * kSlide); }

Point Dialog::ContentOffset() const { return {0, Slide()}; }

void Dialog::Layout(const LayoutContext& context) {
  const float W = Width();
  const float H = Height();
  const float s = context.scale > 0 ? context.scale : 1.0f;
  // The minimum is applied last, so in a narrow window it wins over the 48 DIPs of side space.
  const float cardWidth = std::max(std::min(W - 48, kDialogMaxWidth), kDialogMinWidth);
  const float textWidth = cardWidth - 2 * kDialogMargin;
  titleLayout.Reset();
  messageLayout.Reset();
  // A height stays 0 when the text is empty or its layout fails. Paint tests the heights, so it
  // uses a layout only after it was created and measured.
  titleHeight = 0;
  messageHeight = 0;
  if (context.styles) {
    if (!options.title.empty()) {
      titleLayout = context.styles->CreateLayout(options.title, TextStyle::Subtitle, textWidth, 10000, true);
      DWRITE_TEXT_METRICS m{};
      if (titleLayout && SUCCEEDED(titleLayout->GetMetrics(&m))) titleHeight = std::ceil(m.height);
    }
    if (!options.message.empty()) {
      messageLayout = context.styles->CreateLayout(options.message, TextStyle::Body, textWidth, 10000, true);
      DWRITE_TEXT_METRICS m{};
      if (messageLayout && SUCCEEDED(messageLayout->GetMetrics(&m))) messageHeight = std::ceil(m.height);
    }
  }
  float u = titleHeight + kDialogMargin;
  if (messageHeight > 0) u += messageHeight + 8;
  float contentHeight = 0;
  float inner = u;
  if (content) {
    contentHeight = content->Measure(context, textWidth).height;
    inner = u + 16 + contentHeight;
  }
  const float cardHeight = inner + 80;
  const float left = snap((W - cardWidth) / 2, s);
  // The card sits 4% of the height above centre, but at least 16 from the top: with H 1000 and a
  // card of 200, 400 - 40 gives 360.
  const float top = snap(std::max((H - cardHeight) / 2 - 0.04f * H, 16.0f), s);
  card = {left, top, left + cardWidth, top + cardHeight};
  if (content) {
    content->bounds = {left + kDialogMargin, snap(top + u + 16, s), left + kDialogMargin + textWidth,
                       snap(top + u + 16 + contentHeight, s)};
    content->Layout(context);
  }
  float x = card.right - kDialogMargin;
  // Places buttons from the right edge inwards, OK first, 8 apart. If x starts at 500 and OK is 80
  // wide, it spans 420 to 500 and Cancel ends at 412. cancelButton is null when no cancel text was
  // given.
  for (Button* b : {okButton, cancelButton}) {
    if (!b) continue;
    const float width = snap(b->Measure(context, textWidth).width, s);
    b->bounds = {x - width, card.bottom - 56, x, card.bottom - kDialogMargin};
    b->Layout(context);
    x -= width + 8;
  }
}

void Dialog::Paint(Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  // Painted before the translation, so the backdrop stays still while the card slides.
  p.FillRect({0, 0, Width(), Height()}, pal.scrim);
  p.PushTranslate(0, Slide());
  DrawLayerCard(p, card, kDialogCard);
  if (titleHeight > 0) p.DrawTextLayout(titleLayout.Get(), {card.left + kDialogMargin, card.top + kDialogMargin}, pal.text);
  if (messageHeight > 0) {
    p.DrawTextLayout(messageLayout.Get(), {card.left + kDialogMargin, card.top + kDialogMargin + titleHeight + 8},
                     pal.textSecondary);
  }
  p.PopTranslate();
}

void Dialog::OnMouseUp(const MouseEvent& e) {
  if (!options.closeOnBackdrop || e.button != 0) return;
  // The card is tested where it is drawn, slide included, so a click during the fade is judged
  // against what is on screen.
  if (!card.Offset(0, Slide()).Contains({e.x, e.y})) Close(false);
}

bool Dialog::OnKeyDown(const KeyEvent& e) {
  if (e.vk == VK_ESCAPE) {
    Close(false);
    return true;
  }
  if (e.vk == VK_RETURN) {
    // Enter takes the same path as the OK button, so onOk can refuse here too.
    Close(true);
    return true;
  }
  return false;
}

}  // namespace ui
