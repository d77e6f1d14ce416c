// The statistics card's figures and texts, the quality colours, and the card
// of a live session that has no picture yet.
#include <gtest/gtest.h>

#include "app/control_center/CcTesting.h"
#include "app/session/StatsCard.h"
#include "app/shell/AppClock.h"
#include "core/base/Text.h"
#include "support/UiLoop.h"
#include "ui/draw/Theme.h"
#include "ui/window/Window.h"

using namespace kelvaron;

namespace {

// Returns the value of the first row whose label matches exactly, as a copy, so callers can pass a
// temporary StatsFigures. A missing label gives "(none)", which makes the comparison fail with
// readable text.
std::wstring value_of(const StatsFigures& f, const std::wstring& label) {
  for (const StatsSection& section : f.sections) {
    for (const StatsRow& row : section) {
      if (row.label == label) return row.value;
    }
  }
  return L"(none)";
}

TEST(StatsFigures, BandwidthLossRouteAndLevel) {
  SessionHud h;
  h.kbps = 999;
  EXPECT_EQ(value_of(stats_figures(&h, L"", L""), L"带宽占用"), L"999 kbps");
  // The unit switches at exactly 1000: 999 is still shown in kbps, 1000 as Mbps with one decimal.
  h.kbps = 1000;
  EXPECT_EQ(value_of(stats_figures(&h, L"", L""), L"带宽占用"), L"1.0 Mbps");
  // Loss is counted in tenths of a percent, so 25 reads as 2.5%.
  h.loss = 25;
  h.rtt = 30;
  StatsFigures f = stats_figures(&h, L"", L"");
  EXPECT_EQ(value_of(f, L"丢包率"), L"2.5%");
  EXPECT_EQ(f.title, L"网络延迟：30 ms");
  EXPECT_EQ(f.level, 3);
  // Only the round trip changes here; loss stays at 25, and the level drops from 3 to 1.
  h.rtt = 300;
  EXPECT_EQ(stats_figures(&h, L"", L"").level, 1);
  // The level's edges.
  EXPECT_EQ(stats_level(40, 19), 4);
  // With the first argument held at 40, raising the second from 19 to 20 costs one level.
  EXPECT_EQ(stats_level(40, 20), 3);
  EXPECT_EQ(stats_level(41, 79), 3);
  EXPECT_EQ(stats_level(100, 199), 2);
  EXPECT_EQ(stats_level(250, 200), 1);

  struct Route {
    bool udp, relay, direct, relayedUdp;
    const wchar_t* text;
  };
  // all_udp makes even a relay session read as direct, while a UDP relay session with neither of
  // the last two flags names both paths.
  for (const Route& r : {Route{true, true, false, true, L"UDP 经服务器"}, Route{false, true, false, false, L"经服务器"},
                         Route{false, false, false, false, L"TCP"}, Route{true, false, false, false, L"UDP 直连"},
                         Route{true, true, true, false, L"UDP 直连"},
                         Route{true, true, false, false, L"UDP 直连 + 经服务器"}}) {
    // The same h serves every row, so all four flags are assigned each time and none carries over
    // from the previous route.
    h.udp = r.udp;
    h.relay_session = r.relay;
    h.all_udp = r.direct;
    h.relayed_udp = r.relayedUdp;
    EXPECT_EQ(value_of(stats_figures(&h, L"", L""), L"线路"), r.text);
  }
  h.host_hw = true;
  EXPECT_EQ(value_of(stats_figures(&h, L"", L""), L"硬件加速"), L"仅编码");
  h.decoder_hw = true;
  EXPECT_EQ(value_of(stats_figures(&h, L"", L""), L"硬件加速"), L"编码、解码");
  // The peer's address falls back to the device code; host texts are cut.
  EXPECT_EQ(value_of(stats_figures(&h, L"123456789", L""), L"对方 IP"), L"123456789");
  h.codec_text = std::wstring(10000, L'x') + L"\u202E";
  EXPECT_LE(value_of(stats_figures(&h, L"", L""), L"视频格式").size(), 60u);
  EXPECT_EQ(value_of(stats_figures(&h, L"", L""), L"本机版本"), L"1.0.0");
}

TEST(StatsFigures, WindowsNamesAndTheClock) {
  EXPECT_EQ(windows_name(10, 0, 18362), L"Windows 10 64-bit");
  // Both systems report version 10.0; only the build number tells them apart.
  EXPECT_EQ(windows_name(10, 0, 22000), L"Windows 11 64-bit");
  EXPECT_EQ(windows_name(6, 1, 7601), L"Windows 64-bit");
  // The test prefixes report 6.1.7601.
  EXPECT_EQ(local_windows_name(), L"Windows 64-bit");
  // 3725000 ms is 3600 + 120 + 5 seconds. A clock that reads earlier than the start gives zero,
  // and a start of 0 means there is none.
  EXPECT_EQ(stats_elapsed_text(5000 + 3725000, 5000), L"01:02:05");
  EXPECT_EQ(stats_elapsed_text(100, 5000), L"00:00:00");
  EXPECT_EQ(stats_elapsed_text(100, 0), L"—");
}

TEST(StatsFigures, QualityColoursFollowTheTheme) {
  // The theme is a global shared with other tests, so it is put back at the end. Each change needs
  // markStale before colours are read again.
  const int light = light_theme;
  light_theme = 0;
  theme::markStale();
  EXPECT_EQ(ui::ToColorRef(quality_colour(4)), ui::ToColorRef(quality_colour(3)));
  EXPECT_EQ(ui::ToColorRef(quality_colour(4)), RGB(0x34, 0xD3, 0x99));
  EXPECT_EQ(ui::ToColorRef(quality_colour(1)), RGB(0xFB, 0x71, 0x85));
  EXPECT_EQ(ui::ToColorRef(quality_colour(2)), RGB(0xFB, 0xBF, 0x24));
  // 60 % of #8A90A4 and 40 % of #0F1117.
  EXPECT_EQ(ui::ToColorRef(quality_colour(0)), RGB(0x59, 0x5D, 0x6C));
  light_theme = 1;
  theme::markStale();
  EXPECT_EQ(ui::ToColorRef(quality_colour(3)), RGB(0x05, 0x96, 0x69));
  light_theme = light;
  theme::markStale();
}

TEST(StatsCardLive, ConnectedWithoutAPictureWaitsForIt) {
  cctest::ScriptedSession s;
  ASSERT_TRUE(s.start());
  RemoteWindow& w = s.live.window;
  ASSERT_TRUE(w.statsCard->create(w.hwnd));
  w.fillStatsCard(w.active, w.active->hudSeen);
  // Held by reference, so the expectations after the second fillStatsCard read the refilled body.
  const StatsBody& body = *w.statsCard->body;
  EXPECT_EQ(body.title, L"等待对方的画面…");
  EXPECT_EQ(body.level, 0);
  ASSERT_EQ(body.sections.size(), 3u);
  for (const StatsSection& section : body.sections) {
    for (const StatsRow& row : section) EXPECT_EQ(row.value, L"—") << wide_to_utf8(row.label);
  }
  // A start of 0 would turn the elapsed text below into a dash.
  ASSERT_GT(body.connectedSince, 0);
  // The start was taken from this same scripted clock, so advancing it gives an exact duration
  // without waiting.
  s.live.clock.advance(3725000);
  EXPECT_EQ(stats_elapsed_text(app_now_ms(), body.connectedSince), L"01:02:05");
  w.statsCard->showAt(w.popupFallback());
  EXPECT_NE(GetForegroundWindow(), w.statsCard->hwnd) << "shown without the activation";
  // Without a session: "未连接".
  w.fillStatsCard(nullptr, false);
  EXPECT_EQ(body.title, L"未连接");
}

}  // namespace
