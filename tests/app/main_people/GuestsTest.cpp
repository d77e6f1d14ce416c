// Several controllers at once: the first one on the window's own host engine,
// the others in guest sessions of their own, counted for each other; the
// panel's disconnects, the "guests" and "guest-kick:" commands and the limit.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PeopleTesting.h"
#include "core/base/Text.h"
#include "core/store/TrustStore.h"
#include "engine/host/GuestTicket.h"

namespace kelvaron {
class HostEngineTestAccess {
 public:
  static int guest_slots(const HostEngine& engine) { return engine.guest_slots_.load(); }
};
}  // namespace kelvaron

namespace {

using kvtest::PeopleTest;

TEST(GuestLimit, TheSwitchGivesOneToFifteenElseSixteen) {
  const struct {
    const char* text;
    int32_t limit;
  } cases[] = {{nullptr, 16}, {"", 16},  {"0", 16},  {"16", 16}, {"abc", 16}, {"-3", 16},
               {"1", 1},      {"15", 15}, {"+7", 7},  {"7x", 7},  {"999999999999999999999999999999", 16}};
  for (const auto& c : cases) EXPECT_EQ(kelvaron::max_guests_from(c.text), c.limit) << (c.text ? c.text : "(unset)");
}

TEST_F(PeopleTest, ThreeControllersAreCountedForEachOtherAndGuestsAreDisconnectedWithoutABlock) {
  auto first = serve(0, "甲");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return primaryServing(); }, kvtest::kSlowMs));
  auto second = serve(1, "乙");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(logged("guests: controller #1 (fp="));
  EXPECT_TRUE(logged(") gets its own session, 1 now"));
  auto third = serve(2, "丙");
  ASSERT_NE(third, nullptr);
  ASSERT_TRUE(logged("guests: controller #2 (fp="));
  EXPECT_TRUE(logged(") gets its own session, 2 now"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return servingGuests() == 2; }, kvtest::kSlowMs));

  EXPECT_TRUE(heard_guest_state(*first, 2));
  EXPECT_TRUE(heard_guest_state(*second, 0x10002));
  EXPECT_TRUE(heard_guest_state(*third, 0x10002));
  w().appCommand(L"guests");
  EXPECT_TRUE(logged("guests: multi=1 primary=1 total=2 serving=2 busy=1 names=[乙,丙]"));

  // The panel's disconnect on guest #1: ended as kicked, never blocked, and
  // turned away as a guest for a while.
  const std::string secondFp = second->connected_event().value("own_fingerprint", std::string());
  ASSERT_FALSE(secondFp.empty());
  // The panel's own wiring shows it while the first controller is served.
  w().hostSide().panel()->present();
  w().hostSide().panel()->runAction(L"kick:1", false);
  const nlohmann::json kicked = second->end_session(kvtest::kSlowMs);
  ASSERT_FALSE(kicked.empty());
  EXPECT_EQ(kicked.value("value", 0u), kelvaron::kEndKickedHere);
  EXPECT_TRUE(logged("guests: disconnecting controller #1"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().guestSessions().size() == 1; }, kvtest::kSlowMs));
  EXPECT_FALSE(kelvaron::TrustStore::instance().is_blocked(secondFp));
  kvtest::Controller again;
  ASSERT_TRUE(again.connect(port(), "", "", key(1)));
  ASSERT_TRUE(again.hello(0x8, "乙"));
  EXPECT_TRUE(logged("it was just disconnected by this computer"));
  EXPECT_TRUE(again.closed(kvtest::kSlowMs));

  // A guest that leaves while the first controller stays is noted.
  third->process.send({{"cmd", "exit"}});
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return panelNote() == L"丙 已断开，剩余 1 人"; }, kvtest::kSlowMs))
      << kelvaron::wide_to_utf8(panelNote());

  // A minute on, the one disconnected is served again, as a new guest.
  clockAhead += 61000;
  auto fourth = serve(1, "乙");
  ASSERT_NE(fourth, nullptr);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return servingGuests() == 1; }, kvtest::kSlowMs));
  EXPECT_TRUE(logged("guests: controller #3 (fp="));
  ASSERT_TRUE(kvtest::pump_ui_until(
      [&] { return w().hostSide().panel()->peopleContent && w().hostSide().panel()->peopleContent->children.size() == 2; }, 10000));
  // "guest-kick:" without digits takes the first serving guest, never the first controller.
  w().appCommand(L"guest-kick:");
  const nlohmann::json fourthEnd = fourth->end_session(kvtest::kSlowMs);
  ASSERT_FALSE(fourthEnd.empty());
  EXPECT_EQ(fourthEnd.value("value", 0u), kelvaron::kEndKickedHere);
  EXPECT_TRUE(primaryServing());
  w().appCommand(L"guest-kick:99999999999999999999999999999");
  EXPECT_TRUE(logged("guests: no row"));
  EXPECT_TRUE(primaryServing());
}

TEST_F(PeopleTest, WithSecondSessionsOffTheEngineTurnsTheSecondControllerAway) {
  ASSERT_TRUE(kvtest::write_file(main.profile / L"settings.json",
                                 nlohmann::json{{"relay", 0}, {"hide_wallpaper", 0}, {"multi_session", 0}}.dump()));
  w().applyHostPrefs(kelvaron::load_settings());
  EXPECT_FALSE(w().hostSide().multiSessionOn());
  EXPECT_EQ(kelvaron::HostEngineTestAccess::guest_slots(*w().hostSide().engine()), -1);
  auto first = serve(0, "甲");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return primaryServing(); }, kvtest::kSlowMs));
  // Turned away at the door: its handshake or its session is cut.
  kvtest::Controller second;
  if (second.connect(port(), "", "", key(1))) {
    second.hello(0x8, "乙");
    EXPECT_TRUE(second.closed(kvtest::kSlowMs));
  }
  kvtest::pump_for(200);
  EXPECT_TRUE(w().hostSide().guestSessions().empty());
  // A ticket that still arrives is dropped by the window.
  w().hostSide().engine()->guest_state.notify(std::make_shared<kelvaron::GuestTicket>());
  EXPECT_TRUE(logged("guests: not taking another controller (multi=0, 0 connected)"));
  EXPECT_TRUE(w().hostSide().guestSessions().empty());
}

}  // namespace
