// The tab limit and the notes of ended sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/main/sessions/SessionEndNotes.h"
#include "app/kit/Box.h"
#include "app/session/CcState.h"
#include "app/session/SessionTabs.h"
#include "app/main_connect/ConnectTesting.h"
#include "core/signal/UiTimer.h"
#include "support/LogCapture.h"
#include "support/UiWindowTest.h"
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
    w.sessions().startConnect(codeOf(i), L"", false, false, true, kelvaron::kConnectControl, nullptr);
  }
  ASSERT_EQ(w.sessions().engines().size(), 32u);
  ASSERT_EQ(w.sessions().openTabs().size(), 32u);

  w.sessions().startConnect(codeOf(32), L"", false, false, true, kelvaron::kConnectControl, nullptr);
  EXPECT_EQ(cw.status(), L"最多同时 32 个会话");
  EXPECT_EQ(w.sessions().engines().size(), 32u);
  // The session window's "+" is refused the same way, and keeps the page shown.
  w.showPage(kelvaron::kPageSettings);
  w.sessions().mainSessionWindow()->tabStrip->newButton->onClick();
  EXPECT_TRUE(kvtest::has_toast(*w.host, L"最多同时 32 个会话"));
  EXPECT_EQ(w.widgets().contentStack->selected, kelvaron::kPageSettings);

  // One ends by itself (not by closing its tab): it keeps its closed page in
  // the shown window (a hidden one keeps no page). Its end is told as a
  // connect that failed, since an end by this side shows no page.
  w.sessions().mainSessionWindow()->activate();
  SessionEngine* ended = cw.engine(5);
  ended->stop();
  ended->set_end_code_for_tests(12);  // the connect failed
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.sessions().findPane(ended)->stage == kelvaron::kStageClosed; }));
  EXPECT_NE(w.sessions().mainSessionWindow()->active, w.sessions().findPane(ended));

  ASSERT_EQ(w.sessions().openTabs().size(), 32u);
  // Now the control center's "新建会话" leads to the remote page, the focus
  // in its code box.
  w.sessions().mainSessionWindow()->runAction(kelvaron::CcAction::NewSession);
  EXPECT_EQ(w.widgets().contentStack->selected, kelvaron::kPageRemote);
  EXPECT_EQ(w.host->focus, w.widgets().remotePage->codeField->textBox);
  kvtest::LogCapture log;
  w.sessions().startConnect(codeOf(32), L"", false, false, true, kelvaron::kConnectControl, nullptr);
  EXPECT_EQ(log.count("sessions: all tabs in use, an ended one gives way to the new connection"), 1u);
  EXPECT_EQ(w.sessions().engines().size(), 32u);
  EXPECT_EQ(w.sessions().records()[ended].target, kelvaron::wide_to_utf8(codeOf(32)));
  EXPECT_EQ(w.sessions().openTabs().size(), 32u);
  EXPECT_EQ(w.sessions().mainSessionWindow()->active, w.sessions().findPane(ended));
  for (const auto& engine : w.sessions().engines()) engine->cancel();
}

// A tab pulled out opens its own window 48 DIPs right of and below the main
// session window (its default place while that is maximised); the only tab
// stays; a detached window goes after its last tab, whose pane returns to
// the main session window for the engine's next connect.
TEST(SessionTabs, ADetachedTabGetsAWindowOfItsOwnThatGoesWithItsLastTab) {
  kvtest::ConnectWindow cw;
  ASSERT_TRUE(cw.open());
  MainWindow& w = *cw.window;
  auto first = cw.host("123456780");
  auto second = cw.host("123456781");
  ASSERT_TRUE(first && second);
  w.sessions().startConnect(L"123456780", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  w.sessions().startConnect(L"123456781", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  ASSERT_EQ(w.sessions().mainSessionWindow()->tabs.size(), 2u);
  SessionEngine* moved = cw.engine(1);
  kelvaron::SessionPane* pane = w.sessions().findPane(moved);

  kvtest::LogCapture log;
  w.sessions().detachTab(*w.sessions().mainSessionWindow(), pane);
  ASSERT_EQ(w.sessions().detachedSessionWindows().size(), 1u);
  kelvaron::RemoteWindow& own = *w.sessions().detachedSessionWindows()[0];
  EXPECT_TRUE(own.hasTab(pane));
  EXPECT_FALSE(w.sessions().mainSessionWindow()->hasTab(pane));
  EXPECT_EQ(w.sessions().latestSessionWindow(), &own);
  EXPECT_EQ(w.sessions().currentSession(), moved);
  RECT main{}, detached{};
  GetWindowRect(w.sessions().mainSessionWindow()->hwnd, &main);
  GetWindowRect(own.hwnd, &detached);
  EXPECT_EQ(detached.left - main.left, 48);
  EXPECT_EQ(detached.top - main.top, 48);
  EXPECT_EQ(log.count("session window: a tab was detached into its own window (1 detached window(s))"), 1u);

  // The main window's only tab stays where it is.
  w.sessions().detachTab(*w.sessions().mainSessionWindow(), w.sessions().findPane(cw.engine(0)));
  EXPECT_EQ(w.sessions().detachedSessionWindows().size(), 1u);

  w.sessions().stopSession(moved);
  EXPECT_FALSE(own.hasTab(pane));
  const kelvaron::RemoteWindow* gone = &own;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w.sessions().detachedSessionWindows().empty(); }));
  EXPECT_EQ(log.count("session window: 0 detached window(s) left"), 1u);
  EXPECT_NE(w.sessions().latestSessionWindow(), gone);
  EXPECT_EQ(w.sessions().mainSessionWindow()->paneOf(moved), pane);
  EXPECT_FALSE(w.sessions().mainSessionWindow()->hasTab(pane));

  // The next connect of that device reuses the engine and its pane.
  w.sessions().startConnect(L"123456781", L"", false, false, false, kelvaron::kConnectAsTabs, nullptr);
  EXPECT_EQ(w.sessions().engines().size(), 2u);
  EXPECT_TRUE(w.sessions().mainSessionWindow()->hasTab(pane));
  EXPECT_EQ(w.sessions().mainSessionWindow()->panes.size(), 2u);

  // From a maximised main session window the new one keeps its own place.
  ShowWindow(w.sessions().mainSessionWindow()->hwnd, SW_MAXIMIZE);
  ASSERT_TRUE(IsZoomed(w.sessions().mainSessionWindow()->hwnd));
  GetWindowRect(w.sessions().mainSessionWindow()->hwnd, &main);
  w.sessions().detachTab(*w.sessions().mainSessionWindow(), pane);
  ASSERT_EQ(w.sessions().detachedSessionWindows().size(), 1u);
  GetWindowRect(w.sessions().detachedSessionWindows()[0]->hwnd, &detached);
  EXPECT_FALSE(detached.left - main.left == 48 && detached.top - main.top == 48);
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
    // A later end is told on its own, after everything of the first batch.
    const int marker = 0;
    notes.add(&marker, L"", L"", L"marker");
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return !told.empty() && told.back().text == L"marker"; }))
        << kelvaron::wide_to_utf8(told.empty() ? L"" : told.back().text);
    told.pop_back();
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
  ASSERT_EQ(notes.entries().size(), 1u);
  notes.flush();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].text, L"连接已断开");
  EXPECT_EQ(told[1].text, L"会话已结束 · 5 秒 · 1 KB");
}

}  // namespace
