// The host card's state line: a dot in the tone's colour with a soft halo,
// then up to two lines of white text.
//
// UI thread only.
#pragma once

#include <string>

#include "ui/widget/Widget.h"

namespace kelvaron {

class HeroStatus : public ui::Widget {
 public:
  HeroStatus(int statusTone, std::wstring statusText) : tone(statusTone), text(std::move(statusText)) {}
  ~HeroStatus() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;

  // Nothing when both are unchanged; otherwise lays out and repaints.
  void set(int value, const std::wstring& label);
  // The dot's colour: 0 green, 2 amber, 3 red, 4 a light accent, else white at 60 %.
  static ui::Color toneColor(int tone);

  int tone;
  std::wstring text;
};

}  // namespace kelvaron
