// The statistics card: a small popup of the session window, shown without
// taking the activation, with the network delay as its title beside a
// coloured quality mark and three groups of figures (time connected, frame
// delay, frame rate, bandwidth, loss; route, addresses, version, system;
// hardware acceleration and video format). The session window opens it and,
// while it is shown, hands it the active session's figures every 120 ms.
//
// The figures are built by pure functions (StatsFigures.cpp); the card only
// draws them. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/kit/PopupPanel.h"
#include "engine/session/SessionTypes.h"
#include "ui/draw/Geometry.h"
#include "ui/widget/Widget.h"

namespace kelvaron {

constexpr wchar_t kStatsCardClass[] = L"KelvaronStatsCard";
constexpr float kStatsCardWidthDip = 288;
constexpr int kStatsClockMs = 1000;

struct StatsRow {
  std::wstring label;
  std::wstring value;
  bool operator==(const StatsRow&) const = default;
};
using StatsSection = std::vector<StatsRow>;

struct StatsFigures {
  std::wstring title;
  int level = 0;  // 0 none, 1 bad .. 4 good
  std::vector<StatsSection> sections;
};

// The quality mark of a round-trip time (ms) and a loss in tenths of a percent.
int stats_level(int rttMs, int lossTenths);
// "Windows 10 64-bit" and the like, from the system's version numbers.
std::wstring windows_name(uint32_t major, uint32_t minor, uint32_t build);
// This system's name through ntdll's RtlGetVersion; "Windows" without it.
std::wstring local_windows_name();
// "01:02:05" for the time from `sinceMs` to `nowMs`; "—" for an unknown start.
std::wstring stats_elapsed_text(int64_t nowMs, int64_t sinceMs);
// The card's figures from a session's statistics (loss in tenths of a
// percent), or without them from the status text.
StatsFigures stats_figures(const SessionHud* hud, const std::wstring& peerFallback, const std::wstring& status);
// The colour of a quality level in the current theme: green for 3 and 4,
// amber for 2, red for 1, a neutral grey otherwise.
ui::Color quality_colour(int level);

class StatsBody : public ui::Widget {
 public:
  ~StatsBody() override;
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  void OnTimer() override;

  // Replaces the figures; the layout is redone when the number of sections
  // changed, otherwise the body repaints. A known start arms the clock.
  void setData(const std::wstring& titleText, int levelValue, int64_t since, std::vector<StatsSection> data);

  std::wstring title;
  int level = 0;
  int64_t connectedSince = 0;  // now_ms; 0 or less: unknown
  std::vector<StatsSection> sections;
};

class StatsCard : public PopupPanel {
 public:
  StatsCard();
  ~StatsCard() override;
  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;

  // The figures of a session (null: none yet), the peer address shown when
  // the statistics have none, the start of the connection and the status
  // shown as the title without figures. Nothing before the content exists.
  void update(const SessionHud* hud, const std::wstring& peerFallback, int64_t since, const std::wstring& status);

  StatsBody* body = nullptr;
};

}  // namespace kelvaron
