// Actions that disconnect everybody are refused to a click the controller
// injected while someone else is connected or waiting: quitting by the close
// button or the tray, disconnecting everyone, turning remote control off.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PeopleTesting.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/pages/RemotePage.h"
#include "app/shell/Prefs.h"
#include "core/base/Text.h"
#include "host/input/InputInjector.h"
#include "ui/controls/Toggles.h"

namespace {

using kvtest::PeopleTest;

TEST_F(PeopleTest, TwoServedRefuseTheControllersClicksAndTakeTheLocalOnes) {
  kelvaron::pref_set_text("window/close_action", L"quit");
  std::unique_ptr<kvtest::Controller> first, second;
  ASSERT_NO_FATAL_FAILURE(serve_two(first, second));
  w().hostSide().panel()->present();

  // The controller's click on the close button: the window stays.
  w().showPage(kelvaron::kPageRemote);
  w().BringToFront();
  kvtest::click_with_extra(centre(w(), w().widgets().closeButton), kelvaron::kInputMarker);
  ASSERT_TRUE(logged("main window: close (quit) refused: the click came from the controller"));
  EXPECT_EQ(panelNote(), L"退出澄隼将断开所有人，需由本机用户操作");
  EXPECT_FALSE(w().quitting());
  EXPECT_EQ(w().quitPrompt(), nullptr);

  // Its click on the panel's disconnect-everyone.
  w().hostSide().panel()->runAction(L"disconnect", true);
  EXPECT_TRUE(logged("host panel: refused to disconnect everyone: the click came from the controller"));
  EXPECT_EQ(panelNote(), L"全部断开需由本机用户操作");

  // Its click on the remote page's switch: turned back on.
  ASSERT_NE(w().widgets().remotePage->listenSwitch, nullptr);
  w().BringToFront();
  kvtest::click_with_extra(centre(w(), w().widgets().remotePage->listenSwitch), kelvaron::kInputMarker);
  ASSERT_TRUE(logged("home page: turning off remote control refused: the click came from the controller"));
  EXPECT_EQ(panelNote(), L"关闭远程控制将断开所有人，需由本机用户操作");
  EXPECT_TRUE(w().hostSide().remoteControlOn());
  EXPECT_TRUE(w().widgets().remotePage->listenSwitch->on);
  EXPECT_TRUE(primaryServing());

  // The local person's close asks first; the local disconnect-everyone is carried out.
  w().BringToFront();
  kvtest::click_with_extra(centre(w(), w().widgets().closeButton), 0);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().quitPrompt() != nullptr; }, 10000));
  EXPECT_EQ(w().quitPrompt()->spec.message, L"2 人正在控制本机，退出后全部断开");
  EXPECT_EQ(w().quitPrompt()->spec.hint, L"需由本机用户操作");
  w().quitPrompt()->close();
  kvtest::pump_ui_until([&] { return w().quitPrompt() == nullptr; }, 10000);
  w().hostSide().panel()->runAction(L"disconnect", false);
  const nlohmann::json firstEnd = first->end_session(kvtest::kSlowMs);
  const nlohmann::json secondEnd = second->end_session(kvtest::kSlowMs);
  ASSERT_FALSE(firstEnd.empty());
  ASSERT_FALSE(secondEnd.empty());
  EXPECT_EQ(firstEnd.value("value", 0u), kelvaron::kEndKickedHere);
  EXPECT_EQ(secondEnd.value("value", 0u), kelvaron::kEndKickedHere);
}

TEST_F(PeopleTest, OneServedAndOneWaitingRefuseAMarkedQuitButNotAMarkedDisconnectEveryone) {
  auto first = serve(0, "甲");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return primaryServing(); }, kvtest::kSlowMs));
  kvtest::Controller waiting;
  ASSERT_TRUE(waiting.connect(port(), "", "", key(1)));
  ASSERT_TRUE(waiting.hello(0x8, "乙"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().pendingAuths().size() == 1; }, kvtest::kSlowMs));
  w().hostSide().panel()->present();

  w().appCommand(L"tray:quit:remote");
  ASSERT_TRUE(logged("tray menu: quit refused: the click came from the controller"));
  EXPECT_FALSE(w().quitting());
  EXPECT_EQ(w().quitPrompt(), nullptr);

  w().hostSide().panel()->runAction(L"disconnect", true);
  const nlohmann::json end = first->end_session(kvtest::kSlowMs);
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.value("value", 0u), kelvaron::kEndKickedHere);
  EXPECT_EQ(log.count("refused to disconnect everyone"), 0u);
}

}  // namespace
