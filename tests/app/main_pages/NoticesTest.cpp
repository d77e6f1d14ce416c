// The server's notices on the main window and its notice board: shown once,
// important ones only between sessions, links opened through the shell.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "app/kit/Dialog.h"
#include "app/main/updates/NoticeBoard.h"
#include "app/main_pages/PagesTesting.h"
#include "app/shell/Prefs.h"
#include "app/shell/ShellOpen.h"
#include "core/signal/UiTimer.h"

namespace {

using kelvaron::Notice;
using kvtest::PagesTest;

// Feeds made-up notices to a notice board and checks what it shows, remembers and opens. In these
// tests info and warning notices come out as toasts, one for each delivery, while an important one
// stays pending until a dialog may open. The fixture's hooks answer from its flags and collect
// toasts and opened links in vectors; the ids already shown live in the "notices/seen" preference.
// The last test repeats the wait on the main window's own board, with a controller's session in
// place of the idle flag.
Notice notice(int64_t id, const std::string& title, const std::string& level, const std::string& link = "") {
  Notice n;
  n.id = id;
  n.title = title;
  // The id in the body tells notices apart even without a title: number 9 shows as "body of 9".
  n.body = "body of " + std::to_string(id);
  n.level = level;
  n.link = link;
  return n;
}

// A notice board on its own, with hooks the test sets, in a preference root
// of its own.
class NoticeBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::use_ui_dispatcher();
    // Stands in for the shell, so no browser starts; each request is kept as verb, space, target.
    kelvaron::set_shell_open_for_tests([this](const std::wstring& verb, const std::wstring& target) {
      opened.push_back(verb + L" " + target);
      return true;
    });
    // The hooks read the fixture's flags at each call, so a test can change a flag after make()
    // and the board sees it the next time it asks.
    hooks.canShowNow = [this] { return canShow; };
    hooks.idle = [this] { return idle; };
    hooks.toast = [this](int tone, const std::wstring& text) { toasts.push_back(std::to_wstring(tone) + L" " + text); };
    hooks.owner = []() -> HWND { return nullptr; };
    hooks.serviceMode = [this] { return service; };
  }
  void TearDown() override {
    board.reset();
    kelvaron::set_shell_open_for_tests(nullptr);
  }
  kelvaron::NoticeBoard& make() {
    // A second call replaces the board, which ends the reference returned by the first.
    board = std::make_unique<kelvaron::NoticeBoard>(hooks);
    return *board;
  }
  std::wstring seen() {
    std::wstring text;
    kelvaron::pref_get("notices/seen", &text);
    return text;
  }

  kvtest::PrefRootScope prefs;
  kvtest::LogCapture log;
  kelvaron::NoticeBoard::Hooks hooks;
  std::unique_ptr<kelvaron::NoticeBoard> board;
  bool canShow = true, idle = true, service = false;
  std::vector<std::wstring> toasts, opened;
};

TEST_F(NoticeBoardTest, OfTwoUnseenNoticesOnlyTheFirstShowsAndIsMarkedSeen) {
  kelvaron::NoticeBoard& b = make();
  // Of these entries only 7 survives, as the list "7,8" below shows: the negative, the zero, the
  // one with a letter and the 19-digit number are dropped, although the last would fit an int64_t.
  kelvaron::pref_set_text("notices/seen", L"7,-5,0,12a,1234567890123456789");
  b.onNotices({notice(7, "old", "info"), notice(8, "新功能", "warning"), notice(9, "", "info")});
  ASSERT_EQ(toasts.size(), 1u);
  // The leading number is the tone passed to the toast hook: 4 for this warning, 2 for the info
  // notice below. A title is joined to the body with a colon; without one the body stands alone.
  EXPECT_EQ(toasts[0], L"4 新功能：body of 8");
  EXPECT_EQ(seen(), L"7,8");
  // The same list again: 7 and 8 are now seen, so it is the turn of 9. A third delivery adds
  // nothing.
  b.onNotices({notice(7, "old", "info"), notice(8, "新功能", "warning"), notice(9, "", "info")});
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[1], L"2 body of 9");
  b.onNotices({notice(9, "", "info")});
  EXPECT_EQ(toasts.size(), 2u);
  EXPECT_EQ(b.pending.id, 0);
}

TEST_F(NoticeBoardTest, TheSeenListKeepsTheNewestFifty) {
  std::wstring text;
  for (int i = 1; i <= 60; ++i) text += (i > 1 ? L"," : L"") + std::to_wstring(i);
  kelvaron::pref_set_text("notices/seen", text);
  EXPECT_EQ(kelvaron::loadSeenNotices().size(), 50u);
  // Of 1 to 60 the first ten are dropped, which leaves 11 to 60.
  EXPECT_EQ(kelvaron::loadSeenNotices().front(), 11);
  // 30 is already in the list; marking it again puts it at the back as the newest, and the size
  // stays at 50.
  kelvaron::markNoticeSeen(30);
  EXPECT_EQ(kelvaron::loadSeenNotices().back(), 30);
  EXPECT_EQ(kelvaron::loadSeenNotices().size(), 50u);
}

TEST_F(NoticeBoardTest, AnImportantNoticeWaitsForIdleAndOpensItsLink) {
  std::vector<uint32_t> delays;
  // Notes every delay asked for and shortens only the retry, to 20 ms; other timers keep their
  // time.
  kelvaron::set_ui_timer_delay_for_tests([&](uint32_t ms) {
    delays.push_back(ms);
    return ms == kelvaron::kNoticeRetryMs ? 20u : ms;
  });
  idle = false;
  kelvaron::NoticeBoard& b = make();
  b.onNotices({notice(5, "", "important", "https://example.test/n/5")});
  EXPECT_EQ(b.dialog, nullptr);
  EXPECT_EQ(b.pending.id, 5);
  // Two requests are needed: the first only shows that a retry was set, the second that it is set
  // again while the board is still not idle.
  ASSERT_TRUE(kvtest::pump_ui_until(
      [&] { return std::count(delays.begin(), delays.end(), kelvaron::kNoticeRetryMs) >= 2; }, kvtest::kSlowMs))
      << "it retries every 30 s";
  // No new delivery follows; the running retry alone has to find the board idle and open the
  // dialog.
  idle = true;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return b.dialog != nullptr; }, kvtest::kSlowMs));
  kelvaron::set_ui_timer_delay_for_tests(nullptr);
  // The notice counts as seen once its dialog is open, before anyone answers it.
  EXPECT_EQ(seen(), L"5");
  EXPECT_EQ(b.dialog->spec.title, L"公告");
  EXPECT_EQ(b.dialog->spec.okText, L"查看详情");
  EXPECT_EQ(b.dialog->spec.cancelText, L"知道了");
  b.dialog->spec.onResult(true, false);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], L"open https://example.test/n/5");
  EXPECT_EQ(log.count("notices: showing #5 (important, with a link)"), 1u);
}

TEST_F(NoticeBoardTest, InServiceModeAndWithoutAWebLinkNothingIsOpened) {
  service = true;
  kelvaron::NoticeBoard& b = make();
  // Calls showDialog directly, so neither idle nor a retry plays a part here.
  b.showDialog(notice(3, "T", "important", "https://example.test/3"));
  ASSERT_NE(b.dialog, nullptr);
  b.dialog->spec.onResult(true, false);
  EXPECT_EQ(log.count("notices: opening the link in the browser"), 1u);
  b.dialog->close();
  service = false;
  // A plain http link counts as none: the dialog has a single button, and accepting it opens
  // nothing.
  b.showDialog(notice(4, "T", "important", "http://example.test/4"));
  ASSERT_NE(b.dialog, nullptr);
  EXPECT_EQ(b.dialog->spec.okText, L"知道了");
  EXPECT_TRUE(b.dialog->spec.cancelText.empty());
  b.dialog->spec.onResult(true, false);
  // Covers both dialogs: in service mode the opening is logged, but the replaced shell function is
  // not called.
  EXPECT_TRUE(opened.empty());
}

TEST_F(NoticeBoardTest, AHundredKilobyteBodyIsCutInItsToast) {
  kelvaron::NoticeBoard& b = make();
  Notice n = notice(11, "", "info");
  n.body = std::string(100000, 'x');
  b.onNotices({n});
  ASSERT_EQ(toasts.size(), 1u);
  // The limit includes the "2 " that the toast hook puts in front, which leaves at most 62
  // characters for the board's text.
  EXPECT_LE(toasts[0].size(), 64u);
  EXPECT_EQ(toasts[0].back(), L'…');
}

// The window's own board against the notices route of the server fixture.
TEST_F(PagesTest, ImportantNoticesFromTheServerWaitForTheSessionToEnd) {
  std::unique_ptr<kvtest::Controller> c = serve(1, "ctl");
  ASSERT_NE(c, nullptr);
  // The window counts a live session only once its host serves, a little
  // after the answer that lets the controller in.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return primaryServing(); }, kvtest::kSlowMs));
  // The answer has to be in place before check-notices asks for it.
  main.api.script("GET /api/v1/notices",
                  nlohmann::json{{"body", {{"notices", {{{"id", 21}, {"title", ""}, {"body", "维护"}, {"level", "important"}}}}}}});
  w().appCommand(L"check-notices");
  // Waiting for the pending id proves the notice has arrived, so the missing dialog below means it
  // is held back and not merely late.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().updates().noticeBoard()->pending.id == 21; }, kvtest::kSlowMs));
  EXPECT_EQ(w().updates().noticeBoard()->dialog, nullptr);
  ASSERT_TRUE(w().hostSide().guestPanelAction(-1, false, false));  // the person here disconnects everyone
  // The session has to be over for the window too, or tryShow would hold the notice back again.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !primaryServing(); }, kvtest::kSlowMs));
  w().updates().noticeBoard()->tryShow();  // the retry, without its 30 s
  ASSERT_NE(w().updates().noticeBoard()->dialog, nullptr);
  EXPECT_EQ(w().updates().noticeBoard()->dialog->spec.title, L"公告");
  EXPECT_EQ(w().updates().noticeBoard()->dialog->spec.detailText, L"维护");
}

}  // namespace
