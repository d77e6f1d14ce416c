// Questions the pane asks are dismissed unanswered when the session they
// were about is over, and when the pane goes.
#include <gtest/gtest.h>

#include "app/kit/Dialog.h"
#include "app/pane/PaneTesting.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

DialogSpec question(int* answers) {
  DialogSpec spec;
  spec.title = L"Restart?";
  spec.message = L"The host restarts.";
  spec.onResult = [answers](bool, bool) { ++*answers; };
  return spec;
}

TEST(PaneQuestions, TheEndOfTheSessionDismissesEveryOpenQuestionUnanswered) {
  kvtest::LogCapture log;
  panetest::PaneClock clock;
  SessionEngine engine;
  int answers = 0;
  {
    panetest::PaneRig rig(engine);
    engine.count_start_for_tests();
    engine.state_changed.notify(SessionEngine::Connected);
    rig.pane->showAsk(question(&answers));
    rig.pane->showAsk(question(&answers));
    ASSERT_EQ(rig.pane->openQuestions.size(), 2u);
    EXPECT_EQ(GetWindow(rig.pane->openQuestions[0]->hwnd, GW_OWNER), rig.owner.hwnd());
    // One is answered while the session runs: it leaves the list.
    rig.pane->showAsk(question(&answers));
    DialogWindow* answered = rig.pane->openQuestions.back();
    answered->OnCloseRequested();
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return rig.pane->openQuestions.size() == 2; }));
    const int afterAnswer = answers;

    engine.set_end_code_for_tests(5);
    engine.state_changed.notify(SessionEngine::Idle);
    EXPECT_TRUE(rig.pane->openQuestions.empty());
    EXPECT_EQ(log.count("session: 2 open question(s) dismissed, the session they were about is over"), 1u);
    ASSERT_TRUE(kvtest::drain_ui());
    EXPECT_EQ(answers, afterAnswer);

    // The pane going with a question open closes it first.
    rig.pane->showAsk(question(&answers));
    ASSERT_EQ(rig.pane->openQuestions.size(), 1u);
  }
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(log.count("session: 1 open question(s) dismissed"), 1u);
  EXPECT_FALSE(FindWindowW(kDialogClass, nullptr)) << "no dialog is left";
}

}  // namespace
