/*
 * Shows a session's statistics as a painted popup body. An update has stats_figures() build the
 * texts and the quality level, and setData() stores them and asks for a layout or a repaint.
 * Painting works from that stored copy, except for the first row's value, which it computes from
 * the clock. A one-second timer that rearms itself keeps that row moving between updates.
 */
#include "app/session/StatsCard.h"

#include "app/kit/Icons.h"
#include "app/shell/AppClock.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr float kTop = 36;
// The 8 above and 9 below the divider in Paint(); change them together, or the measured height no
// longer fits the rows.
constexpr float kSectionHead = 17;
constexpr float kRowHeight = 22;
constexpr float kBottom = 14;

}  // namespace

StatsBody::~StatsBody() = default;

// Sections of 5, 5 and 2 rows give 50 + 3 * 17 + 12 * 22 = 365.
ui::Size StatsBody::Measure(const ui::LayoutContext&, float availableWidth) {
  float height = kTop + kBottom;
  for (const StatsSection& section : sections) height += kSectionHead + kRowHeight * static_cast<float>(section.size());
  return {availableWidth, height};
}

void StatsBody::Paint(ui::Painter& painter) {
  theme::current();
  const float w = Width();
  drawIcon(painter, static_cast<Icon>(101), {24, 24}, 16, quality_colour(level));
  painter.DrawText(title, ui::TextStyle::Label, {40, 12, w - 16, 36}, theme::palette.text, 0, 1);
  float y = kTop;
  bool first = true;
  for (const StatsSection& section : sections) {
    y += 8;
    // Dividing by the host's scale keeps the line one device pixel thick.
    painter.DrawLine({16, y}, {w - 16, y}, theme::palette.border, 1.0f / (FindHost() ? FindHost()->scale : 1.0f));
    y += 9;
    for (const StatsRow& row : section) {
      // The first row's stored value is ignored, so the connected time must stay the first row.
      const std::wstring value = first ? stats_elapsed_text(app_now_ms(), connectedSince) : row.value;
      first = false;
      const ui::Rect labelRect{16, y, 100, y + kRowHeight};
      const ui::Rect valueRect{112, y, w - 16, y + kRowHeight};
      painter.PushClip(labelRect);
      painter.DrawText(row.label, ui::TextStyle::Caption, labelRect, theme::palette.textSecondary, 0, 1);
      painter.PopClip();
      painter.PushClip(valueRect);
      painter.DrawText(value, ui::TextStyle::Caption, valueRect, theme::palette.text, 0, 1);
      painter.PopClip();
      y += kRowHeight;
    }
  }
}

void StatsBody::OnTimer() {
  Invalidate();
  const ui::Host* h = FindHost();
  // A hidden window ends the timer chain here; the next setData() with a known start arms it
  // again.
  if (connectedSince > 0 && h && IsWindowVisible(h->hwnd)) ScheduleTimer(kStatsClockMs);
}

void StatsBody::setData(const std::wstring& titleText, int levelValue, int64_t since, std::vector<StatsSection> data) {
  // Comparing section counts is enough while stats_figures() returns 5, 5 and 2 rows with or
  // without a session.
  const bool relayout = data.size() != sections.size();
  title = titleText;
  level = levelValue;
  connectedSince = since;
  sections = std::move(data);
  if (relayout) {
    MarkLayoutDirty();
  } else {
    Invalidate();
  }
  if (connectedSince > 0) ScheduleTimer(kStatsClockMs);
}

StatsCard::StatsCard() {
  className = kStatsCardClass;
  preferredWidth = kStatsCardWidthDip;
  mode = 1;
}

StatsCard::~StatsCard() = default;

std::unique_ptr<ui::Widget> StatsCard::CreateContent(ui::Host&) {
  auto root = std::make_unique<StatsBody>();
  // A borrowed pointer; the returned unique_ptr carries the ownership.
  body = root.get();
  return root;
}

void StatsCard::update(const SessionHud* hud, const std::wstring& peerFallback, int64_t since,
                       const std::wstring& status) {
  if (!body) return;
  StatsFigures f = stats_figures(hud, peerFallback, status);
  body->setData(f.title, f.level, since, std::move(f.sections));
}

}  // namespace kelvaron
