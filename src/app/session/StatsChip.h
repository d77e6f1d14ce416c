// The statistics chip of the session bars: four signal bars coloured by the
// round-trip time and the loss, and the round-trip time as text unless the
// chip is narrowed to its bars. Resting on it opens the statistics card.
//
// UI thread only. Sizes in DIPs.
#pragma once

#include <functional>
#include <string>

#include "ui/widget/Widget.h"

namespace kelvaron {

constexpr float kStatsChipWidth = 76;
constexpr float kStatsChipNarrowWidth = 30;

// 0 without data, else 1..4 by the round-trip time (ms) and the loss (tenths of a percent).
int stats_chip_bars(bool hasData, int rttMs, int lossTenths);
// "-- ms" without data, "40 ms" up to 999, "1.2 s" from 1000 on (at most "9.9 s").
std::wstring stats_chip_text(bool hasData, int rttMs);

class StatsChip : public ui::Widget {
 public:
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
  void OnStateChanged() override;

  // A change repaints.
  void set(bool data, int rttMs, int lossTenths);
  int bars() const { return stats_chip_bars(hasData, rtt, loss); }

  std::function<void(bool)> onHover;
  bool hasData = false;
  int rtt = 0;
  int loss = 0;
  bool narrow = false;

 private:
  bool wasHovered_ = false;
};

}  // namespace kelvaron
