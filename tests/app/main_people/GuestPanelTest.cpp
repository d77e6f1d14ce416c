// What a guest session brings to the host panel beside the first
// controller's: its file transfers under its own name, broken off when it
// leaves, the notice that this computer records it, and the settings saved
// while it is served.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "PeopleTesting.h"
#include "app/pages/SettingsPage.h"
#include "core/base/Hex.h"
#include "core/base/Text.h"
#include "core/link/Packet.h"

namespace {

using kvtest::PeopleTest;

nlohmann::json packet_command(const kelvaron::Packet& p) {
  return {{"cmd", "send"}, {"type", p.type}, {"a", p.a}, {"b", p.b}, {"sub", p.sub},
          {"hex", kelvaron::to_hex(p.payload.data(), p.payload.size())}};
}

class GuestPanelTest : public PeopleTest {
 protected:
  // The panel's entry of a transfer, by the session that owns it; null when none.
  const kelvaron::ServedPeer* entry(int32_t owner, const std::wstring& name) {
    for (const kelvaron::ServedPeer& e : w().hostSide().panel()->transfers) {
      if (e.key == owner && e.name == name) return &e;
    }
    return nullptr;
  }
  bool recordingShown() {
    return w().hostSide().panel()->recordingRow && w().hostSide().panel()->recordingRow->visible &&
           w().hostSide().panel()->recordingText->text == L"本机正在自动录屏";
  }
  // The engine's end code the controller heard, or 0 when it heard none in time.
  static uint32_t end_code(kvtest::Controller& c) { return c.end_session(kvtest::kSlowMs).value("value", 0u); }
};

TEST_F(GuestPanelTest, AGuestsTransfersAndItsRecordingShowUnderItsName) {
  const std::wstring recordings = main.profile.dir() + L"\\录像";
  ASSERT_TRUE(kvtest::write_file(main.profile / L"settings.json",
                                 nlohmann::json{{"relay", 0},
                                                {"hide_wallpaper", 0},
                                                {"perms", 0x7F},
                                                {"auto_record", 1},
                                                {"record_dir", kelvaron::wide_to_utf8(recordings)}}
                                     .dump()));
  w().hostSide().engine()->reload_settings();
  auto first = serve(0, "甲");
  ASSERT_NE(first, nullptr);
  // One engine records at a time: the first controller's, while it is served.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().panel()->hostRecordsMain; }, kvtest::kSlowMs));
  auto second = serve(1, "乙");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return servingGuests() == 1; }, kvtest::kSlowMs));
  const int32_t guestId = static_cast<int32_t>(w().hostSide().guestSessions().front()->id);
  EXPECT_FALSE(w().hostSide().panel()->hostRecordsGuest);

  // The guest sends a file and stops after its first bytes: listed as its own, running.
  const std::string folder = kelvaron::wide_to_utf8(main.profile.dir());
  ASSERT_TRUE(second->process.send(packet_command(kelvaron::make_file_offer(7, 1000, "报告.bin", folder, 0))));
  const uint8_t part[10] = {};
  ASSERT_TRUE(second->process.send(packet_command(kelvaron::make_file_chunk(7, 0, part, sizeof part))));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return entry(guestId, L"报告.bin") != nullptr; }, kvtest::kSlowMs));
  const kelvaron::ServedPeer* sent = entry(guestId, L"报告.bin");
  EXPECT_EQ(sent->label, L"乙");
  EXPECT_EQ(sent->status, 0);
  EXPECT_EQ(sent->kind, 0u) << "sent to this computer by the controller";
  EXPECT_EQ(entry(0, L"报告.bin"), nullptr) << "not the first controller's";
  EXPECT_EQ(w().hostSide().panel()->transferSummary->text, L"收到 1 个 · 发出 0 个 · 1 个传输中");

  // The first controller leaves: the guest's engine takes the recording over.
  first->process.send({{"cmd", "exit"}});
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().panel()->hostRecordsGuest; }, kvtest::kSlowMs));
  EXPECT_FALSE(w().hostSide().panel()->hostRecordsMain);
  EXPECT_TRUE(recordingShown());

  // The guest leaves mid-file: its transfer is broken off, nobody records.
  second->process.send({{"cmd", "exit"}});
  ASSERT_TRUE(kvtest::pump_ui_until(
      [&] { return entry(guestId, L"报告.bin") && entry(guestId, L"报告.bin")->status == 2; }, kvtest::kSlowMs));
  EXPECT_EQ(w().hostSide().panel()->transferSummary->text, L"收到 0 个 · 发出 0 个") << "a broken transfer counts for nothing";
  EXPECT_TRUE(kvtest::pump_ui_until([&] { return !w().hostSide().panel()->hostRecordsGuest; }, kvtest::kSlowMs));
}

TEST_F(GuestPanelTest, SavedSettingsReachTheGuestsEngines) {
  std::unique_ptr<kvtest::Controller> first, second;
  ASSERT_NO_FATAL_FAILURE(serve_two(first, second));

  // Idle controllers are disconnected after five minutes from now on; the
  // engines' clock moves past them.
  ASSERT_TRUE(kvtest::write_file(
      main.profile / L"settings.json",
      nlohmann::json{{"relay", 0}, {"hide_wallpaper", 0}, {"perms", 0x7F}, {"idle_disconnect", 5}}.dump()));
  w().widgets().settingsPage->onSaved(kelvaron::load_settings());
  clockAhead += 301000;
  EXPECT_EQ(end_code(*second), kelvaron::kEndIdleTimeout);
  EXPECT_EQ(end_code(*first), kelvaron::kEndIdleTimeout);
}

}  // namespace
