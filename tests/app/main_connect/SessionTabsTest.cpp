// The tab limit and the notes of ended sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/main/SessionEndNotes.h"
#include "app/main_connect/ConnectTesting.h"
#include "core/signal/UiTimer.h"
#include "support/LogCapture.h"
#include "ui/draw/Theme.h"
#include "ui/draw/Theme.h"

using kelvaron::MainWindow;
using kelvaron::SessionEndNotes;
using kelvaron::SessionEngine;

namespace {

std::wstring codeOf(int i) { return std::to_wstring(600000000 + i); }

// 32 live tabs refuse a 33rd connect; once one of them has ended and is not
// the active tab, it gives way and its engine serves the new connect.
TEST(SessionTabs, ThirtyTwoLiveTabsRefuseAnotherUntilAnEndedOneGivesWay) {
  // The relay never answers a controller's CONNECT: every session stays connecting.
  kvtest::ConnectWindow cw(nlohmann::json{{"answers", {{"CONNECT", "@silent"}}}});
  ASSERT_TRUE(cw.open());
  MainWindow& w = *cw.window;
  for (int i = 0; i < 32; ++i) {
    w.startConnect(codeOf(i), L"", false, false, true, kelvaron::kConnectControl, nullptr);
  }
  ASSERT_EQ(w.sessionEngines.size(), 32u);
  ASSERT_EQ(w.openTabs().size(), 32u);

  w.startConnect(codeOf(32), L"", false, false, true, kelvaron::kConnectControl, nullptr);
  EXPECT_EQ(cw.status(), L"最多同时 32 个会话");
  EXPECT_EQ(w.sessionEngines.size(), 32u);

  // One ends by itself (not by closing its tab): it keeps its closed page.
  SessionEngine* ended = cw.engine(5);
  ended->stop();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.findPane(ended)->stage == kelvaron::kStageClosed; }));
  EXPECT_NE(w.remoteWindow->active, w.findPane(ended));

  kvtest::LogCapture log;
  w.startConnect(codeOf(32), L"", false, false, true, kelvaron::kConnectControl, nullptr);
  EXPECT_EQ(log.count("sessions: all tabs in use, an ended one gives way to the new connection"), 1u);
  EXPECT_EQ(w.sessionEngines.size(), 32u);
  EXPECT_EQ(w.connectRecords[ended].target, kelvaron::wide_to_utf8(codeOf(32)));
  EXPECT_EQ(w.openTabs().size(), 32u);
  EXPECT_EQ(w.remoteWindow->active, w.findPane(ended));
  for (const auto& engine : w.sessionEngines) engine->cancel();
}

struct Note {
  int tone;
  std::wstring text;
};

// The batch is told 400 ms after its last end: counted when there are two
// or more, by its own reason and summary when alone.
TEST(SessionEndNotes, EndsWithinTheBatchAreToldTogether) {
  kvtest::use_ui_dispatcher();
  struct Case {
    std::vector<std::pair<std::wstring, std::wstring>> ends;  // reason, summary
    std::vector<std::wstring> label;
    std::vector<Note> notes;
  };
  const std::wstring r = L"连接已断开";
  const std::wstring s = L"会话已结束 · 1 分 05 秒 · 2 MB";
  const std::vector<Case> cases = {
      {{{L"", s}, {L"", s}}, {L"", L""}, {{::theme::Info, L"2 个会话已结束"}}},
      {{{r, L""}, {L"", s}}, {L"", L""}, {{::theme::Warning, L"2 个会话已结束，1 个异常断开：" + r}}},
      {{{r, L""}, {r, L""}}, {L"", L""}, {{::theme::Warning, L"2 个会话已结束：" + r}}},
      {{{r, L""}, {L"对方已离线", L""}}, {L"", L""}, {{::theme::Warning, L"2 个会话已结束，2 个异常断开"}}},
      {{{r, s}}, {L"办公室"}, {{::theme::Warning, L"「办公室」：" + r}, {::theme::Info, L"「办公室」：" + s}}},
      {{{L"", s}}, {L""}, {{::theme::Info, s}}},
  };
  for (const Case& c : cases) {
    std::vector<Note> told;
    SessionEndNotes notes([&](int tone, const std::wstring& text) { told.push_back({tone, text}); });
    for (size_t i = 0; i < c.ends.size(); ++i) {
      notes.add(&c.ends[i], c.label[i], c.ends[i].first, c.ends[i].second);
    }
    EXPECT_TRUE(told.empty());
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return told.size() >= c.notes.size(); }, 5000));
    kvtest::pump_ui_until([] { return false; }, 100);
    ASSERT_EQ(told.size(), c.notes.size()) << kelvaron::wide_to_utf8(c.notes[0].text);
    for (size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].tone, c.notes[i].tone);
      EXPECT_EQ(told[i].text, c.notes[i].text);
    }
  }
}

// A second report of the same session completes its entry; every add
// restarts the 400 ms.
TEST(SessionEndNotes, ASecondReportCompletesTheEntryAndRestartsTheWait) {
  kvtest::use_ui_dispatcher();
  std::vector<uint32_t> asked;
  kelvaron::set_ui_timer_delay_for_tests([&](uint32_t ms) {
    asked.push_back(ms);
    return ms;
  });
  std::vector<Note> told;
  SessionEndNotes notes([&](int tone, const std::wstring& text) { told.push_back({tone, text}); });
  int key = 0;
  notes.add(&key, L"", L"", L"会话已结束 · 5 秒 · 1 KB");
  notes.add(&key, L"", L"连接已断开", L"");
  kelvaron::set_ui_timer_delay_for_tests(nullptr);
  EXPECT_EQ(asked, (std::vector<uint32_t>{400, 400}));
  ASSERT_EQ(notes.entries.size(), 1u);
  notes.flush();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].text, L"连接已断开");
  EXPECT_EQ(told[1].text, L"会话已结束 · 5 秒 · 1 KB");
}

}  // namespace
