// The statistics chip: its bars, its text and its hover.
#include "app/session/StatsChip.h"

#include <algorithm>
#include <cstdio>

#include "app/session/StatsCard.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

// Caps the text at "9.9 s", so it never needs a second digit before the point.
constexpr int kMaxShownRttMs = 9900;

ui::Color bar_colour(int bars) {
  const auto& pal = theme::palette;
  if (bars >= 3) return pal.success;
  if (bars == 2) return pal.warning;
  if (bars == 1) return pal.danger;
  return theme::mixOpaque(pal.textSecondary, pal.windowBackground, 0.6f);
}

}  // namespace

int stats_chip_bars(bool hasData, int rtt, int loss) { return hasData ? stats_level(rtt, loss) : 0; }

// A negative time shows as "0 ms", 999 as "999 ms", 1200 as "1.2 s", and 12000 is capped to 9900
// and shows as "9.9 s".
std::wstring stats_chip_text(bool hasData, int rtt) {
  if (!hasData) return L"-- ms";
  wchar_t buf[32];
  if (rtt < 1000) {
    std::swprintf(buf, 32, L"%d ms", std::max(rtt, 0));
  } else {
    std::swprintf(buf, 32, L"%.1f s", std::min(rtt, kMaxShownRttMs) / 1000.0);
  }
  return buf;
}

ui::Size StatsChip::Measure(const ui::LayoutContext&, float available) {
  return {std::min(available, narrow ? kStatsChipNarrowWidth : kStatsChipWidth), 28};
}

void StatsChip::set(bool data, int rttMs, int lossTenths) {
  // Without data the figures are zeroed first, so repeated calls compare equal below and cause no
  // repaint, whatever numbers came along.
  if (!data) {
    rttMs = 0;
    lossTenths = 0;
  }
  if (data == hasData && rttMs == rtt && lossTenths == loss) return;
  hasData = data;
  rtt = rttMs;
  loss = lossTenths;
  Invalidate();
}

void StatsChip::OnStateChanged() {
  Invalidate();
  // State changes that leave the hover as it was repaint but do not reach onHover. The new state
  // is stored before the call, so a nested call does not report it twice.
  if (hovered == wasHovered_) return;
  wasHovered_ = hovered;
  if (onHover) onHover(hovered);
}

void StatsChip::Paint(ui::Painter& painter) {
  theme::current();
  const auto& pal = theme::palette;
  const float w = Width();
  const float h = Height();
  if (hovered) painter.FillRoundRect({0, 0, w, h}, 8, pal.text.WithAlpha(0.08f));
  const int count = bars();
  const ui::Color on = bar_colour(count);
  const ui::Color off = theme::mixOpaque(pal.textSecondary, pal.windowBackground, 0.28f);
  // The common bottom edge of the bars. At a height of 28 it is 22, and the tallest bar, 5 + 3 * 3
  // = 14, starts at 8. The last bar ends at x = 24, inside the narrow width of 30 where the text
  // would begin.
  const float base = (h + 16) / 2;
  for (int i = 0; i < 4; ++i) {
    const float x = 6 + 5.0f * static_cast<float>(i);
    const float barHeight = 5 + 3.0f * static_cast<float>(i);
    painter.FillRoundRect({x, base - barHeight, x + 3, base}, 1.2f, i < count ? on : off);
  }
  if (narrow) return;
  ui::Color ink = theme::mixOpaque(pal.textSecondary, pal.windowBackground, 0.6f);
  if (count >= 3) {
    ink = pal.text;
  } else if (count >= 1) {
    ink = theme::mixOpaque(on, pal.text, 0.8f);
  }
  painter.DrawText(stats_chip_text(hasData, rtt), ui::TextStyle::Body, {30, 0, w - 2, h}, ink, 0, 1);
}

}  // namespace kelvaron
