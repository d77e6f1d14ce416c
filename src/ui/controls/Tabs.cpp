/*
 * Lays out a row of tabs, animates the highlight behind the selected one and cross-fades the hover
 * highlight between two tabs. Measure stores each label's natural width, and Layout scales those
 * into tabLeft and tabWidth, which hit testing, painting and the highlight then share. Mouse and
 * keyboard input both end in Select, which filters out invalid and unchanged indices before
 * onSelect is told. After the labels change, Measure and Layout have to run again before the
 * stored positions match them.
 */
#include "ui/controls/Tabs.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "ui/controls/Button.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace ui {
namespace {

// Rounds to whole device pixels: at scale 1.5, 10.3 becomes 15.45 pixels, rounds to 15 and returns
// as 10.
float snap(float v, float scale) { return std::round(v * scale) / scale; }

}  // namespace

Tabs::Tabs(std::vector<std::wstring> tabLabels) : labels(std::move(tabLabels)) {}

void Tabs::Select(int index, bool notify) {
  if (index < 0 || index >= static_cast<int>(labels.size()) || index == selected) return;
  selected = index;
  // Before a Layout with the current label count there is no position to slide to; the index is
  // still stored, and Layout places the highlight later.
  if (tabLeft.size() == labels.size()) {
    const size_t i = static_cast<size_t>(index);
    indicatorX.Retarget(tabLeft[i], motionMs(kToggleMs), EaseOut);
    indicatorWidth.Retarget(tabWidth[i], motionMs(kToggleMs), EaseOut);
    StartAnimation();
  }
  Invalidate();
  if (notify && onSelect) onSelect(index);
}

int Tabs::TabAt(float x) const {
  for (size_t i = 0; i < tabLeft.size(); ++i) {
    // The slack is half the gap, so neighbouring tabs meet without a dead strip. If one tab ends
    // at 64 and the next starts at 68, the border is 66, and 66 itself belongs to the second.
    if (x >= tabLeft[i] - kTabHitSlack && x < tabLeft[i] + tabWidth[i] + kTabHitSlack) return static_cast<int>(i);
  }
  return -1;
}

void Tabs::SetHovered(int index) {
  if (index == hoveredTab) return;
  // Both amounts are read before the animations are overwritten, so highlights continue from their
  // present strength. Leaving tab 0 at 0.6 starts its fade-out at 0.6; returning when that has
  // dropped to 0.4 starts its fade-in at 0.4. One outgoing tab is tracked, so an older fade is
  // dropped.
  const float b = hoveredTab >= 0 ? hoverIn.Value() : 0.0f;
  const float c = (index >= 0 && index == fadingTab) ? hoverOut.Value() : 0.0f;
  fadingTab = hoveredTab;
  hoveredTab = index;
  const int ms = motionMs(kControlFadeMs);
  hoverOut.Set(b);
  if (b != 0) hoverOut.Retarget(0, ms, EaseOut);
  hoverIn.Set(c);
  if (c != 1) hoverIn.Retarget(1, ms, EaseOut);
  Invalidate();
  StartAnimation();
}

Size Tabs::Measure(const LayoutContext& c, float availableWidth) {
  naturalWidths.clear();
  for (const std::wstring& label : labels) {
    const float w = c.styles ? std::ceil(c.styles->Measure(label, TextStyle::Label, 0, false).width) : 0;
    naturalWidths.push_back(w + kTabPadding);
  }
  float width = 2 * kTabsMargin + std::accumulate(naturalWidths.begin(), naturalWidths.end(), 0.0f);
  if (!labels.empty()) width += kTabsGap * static_cast<float>(labels.size() - 1);
  return {std::min(width, availableWidth), kTabsHeight};
}

void Tabs::Layout(const LayoutContext& c) {
  // Only a differing count triggers measuring here; a label replaced by another text keeps its old
  // width until Measure runs.
  if (naturalWidths.size() != labels.size()) Measure(c, Width());
  const size_t n = labels.size();
  // The test for n > 0 keeps the unsigned n - 1 from wrapping around when there are no tabs.
  const float avail = Width() - 2 * kTabsMargin - kTabsGap * static_cast<float>(n > 0 ? n - 1 : 0);
  const float sum = std::accumulate(naturalWidths.begin(), naturalWidths.end(), 0.0f);
  // Tabs shrink when they do not fit and grow only with stretch. For natural widths 72 and 92 in a
  // 340-unit strip, avail is 328 and stretch gives a factor of 2; without it the factor is 1.
  const float factor = ((sum > avail || stretch) && sum > 0) ? avail / sum : 1.0f;
  tabLeft.assign(n, 0);
  tabWidth.assign(n, 0);
  float x = kTabsMargin;
  for (size_t i = 0; i < n; ++i) {
    tabLeft[i] = snap(x, c.scale);
    // The width is the difference of two snapped edges, so both sides fall on whole pixels. x
    // itself stays unrounded, which keeps rounding errors from adding up along the row.
    tabWidth[i] = snap(x + factor * naturalWidths[i], c.scale) - tabLeft[i];
    x += factor * naturalWidths[i] + kTabsGap;
  }
  // Falls back to the first tab without calling onSelect.
  if (selected >= static_cast<int>(n)) selected = 0;
  if (n == 0) return;
  const size_t s = static_cast<size_t>(selected);
  // A resting highlight jumps to its place, so the first layout or a resize shows no slide; one in
  // motion is redirected to the new position.
  if (!indicatorX.Running() && !indicatorWidth.Running()) {
    indicatorX.Set(tabLeft[s]);
    indicatorWidth.Set(tabWidth[s]);
  } else {
    indicatorX.Retarget(tabLeft[s], motionMs(kToggleMs), EaseOut);
    indicatorWidth.Retarget(tabWidth[s], motionMs(kToggleMs), EaseOut);
  }
}

void Tabs::Paint(Painter& p) {
  theme::current();
  const theme::Palette& pal = theme::palette;
  const theme::Tones& tn = theme::tones;
  const bool enabled = Host::Reachable(this);
  const Rect r{0, 0, Width(), Height()};
  p.FillRoundRect(r, 10, tn.controlFill);
  p.StrokeRoundRect(r, 10, pal.border, 1);
  const int n = static_cast<int>(tabLeft.size());
  if (enabled) {
    const std::pair<int, float> fades[] = {{fadingTab, hoverOut.Value()}, {hoveredTab, hoverIn.Value()}};
    for (const auto& [tab, amount] : fades) {
      // The selected tab gets no hover fill because the highlight marks it already; -1 stands for
      // no tab.
      if (tab < 0 || tab >= n || tab == selected || !(amount > 0)) continue;
      const size_t i = static_cast<size_t>(tab);
      p.FillRoundRect({tabLeft[i], kTabsMargin, tabLeft[i] + tabWidth[i], Height() - kTabsMargin}, 7,
                      tn.hoverFill.WithAlpha(tn.hoverFill.a * amount));
    }
  }
  if (n > 0) {
    const float x = indicatorX.Value();
    p.FillRoundRect({x, kTabsMargin, x + indicatorWidth.Value(), Height() - kTabsMargin}, 7, tn.accentSoft);
  }
  // Both counts bound the loop, since labels may have been changed after the last Layout.
  for (int t = 0; t < n && t < static_cast<int>(labels.size()); ++t) {
    const size_t i = static_cast<size_t>(t);
    const Color c = !enabled ? tn.textDisabled : t == selected ? pal.text : pal.textSecondary;
    p.DrawText(labels[i], TextStyle::Label, {tabLeft[i], 0, tabLeft[i] + tabWidth[i], Height()}, c, 1, 1);
  }
  if (ShowsFocusRing(*this)) p.DrawFocusRing(r, 10);
}

void Tabs::OnMouseDown(const MouseEvent& e) { Select(TabAt(e.x), true); }

void Tabs::OnMouseMove(const MouseEvent& e) { SetHovered(TabAt(e.x)); }

bool Tabs::OnKeyDown(const KeyEvent& e) {
  const int n = static_cast<int>(labels.size());
  // Limits are left to Select: at either end the index is unchanged, and with no labels n - 1 is
  // -1, so onSelect is not called. The key still counts as handled.
  switch (e.vk) {
    case VK_HOME: Select(0, true); return true;
    case VK_END: Select(n - 1, true); return true;
    case VK_LEFT: Select(std::max(selected - 1, 0), true); return true;
    case VK_RIGHT: Select(std::min(selected + 1, n - 1), true); return true;
    default: return false;
  }
}

void Tabs::OnStateChanged() {
  // The pointer has left the strip, so the last hovered tab starts to fade out.
  if (!hovered) SetHovered(-1);
  Invalidate();
}

bool Tabs::IsAnimating() const {
  return indicatorX.Running() || indicatorWidth.Running() || hoverIn.Running() || hoverOut.Running();
}

}  // namespace ui
