/*
 * Draws a control's body-text label from 8 units past x to the widget's right edge, in the
 * disabled colour when the widget is unreachable.
 */
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"
#include "ui/widget/Widget.h"

namespace ui {

void Painter::DrawControlLabel(const Widget& widget, std::wstring_view text, float x) {
  if (text.empty()) return;
  theme::current();
  const Color c = Host::Reachable(&widget) ? theme::palette.text : theme::tones.textDisabled;
  DrawText(text, TextStyle::Body, {x + 8, 0, widget.Width(), widget.Height()}, c, 0, 1);
}

}  // namespace ui
