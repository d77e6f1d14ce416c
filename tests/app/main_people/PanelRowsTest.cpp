// The host panel's rows for what the controller did to this computer: its
// sound muted and a remote terminal open, each shown while it lasts and
// undone by its button.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PeopleTesting.h"
#include "core/base/Hex.h"
#include "core/link/Packet.h"
#include "core/term/TermProtocol.h"
#include "host/accessories/HostAccessories.h"
#include "host/speaker/EndpointVolume.h"
#include "host/term/ConsoleRunner.h"

namespace {

using kvtest::PeopleTest;

constexpr uint32_t kHostMuteKind = 45;
constexpr uint32_t kHostMuteAnswerKind = 46;

// The playback device's mute switch, kept across the opens of one test.
struct Speaker {
  bool muted = false;
};

class FakeEndpoint : public kelvaron::EndpointVolume {
 public:
  explicit FakeEndpoint(std::shared_ptr<Speaker> speaker) : speaker_(std::move(speaker)) {}
  std::wstring id() const override { return L"fake-speaker"; }
  bool get_mute(bool* muted) override {
    *muted = speaker_->muted;
    return true;
  }
  bool set_mute(bool mute) override {
    speaker_->muted = mute;
    return true;
  }

 private:
  std::shared_ptr<Speaker> speaker_;
};

class PanelRows : public PeopleTest {
 protected:
  void beforeOpen() override {
    // A shell that stays until it is told to go (cmd leaves at once under Wine).
    kelvaron::set_term_shell_command_for_tests(L"\"" + kvtest::exe_dir() + L"\\term_shell.exe\" echo");
    kelvaron::set_host_accessory_parts_for_tests([speaker = speaker] {
      kelvaron::AccessoryParts parts;
      parts.speaker.open = [speaker](const std::wstring&) { return std::make_unique<FakeEndpoint>(speaker); };
      return parts;
    });
  }
  void TearDown() override {
    PeopleTest::TearDown();
    kelvaron::set_host_accessory_parts_for_tests(nullptr);
    kelvaron::set_term_shell_command_for_tests(L"");
  }

  bool heard(kvtest::Controller& c, uint32_t kind, uint32_t value) {
    return !c.process
                .wait_event([&](const nlohmann::json& e) { return kvtest::control_is(e, kind, value); }, kvtest::kSlowMs)
                .empty();
  }
  int panelHeight() {
    RECT r{};
    GetWindowRect(w().hostSide().panel()->hwnd, &r);
    return r.bottom - r.top;
  }

  std::shared_ptr<Speaker> speaker = std::make_shared<Speaker>();
};

TEST_F(PanelRows, TheMutedAndTerminalRowsFollowTheControllerAndTheirButtonsUndoIt) {
  auto c = serve(0, "甲");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return primaryServing(); }, kvtest::kSlowMs));
  kelvaron::HostPanel& panel = *w().hostSide().panel();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return IsWindowVisible(panel.hwnd) != FALSE; }, kvtest::kSlowMs));
  ASSERT_FALSE(panel.mutedRow->visible);
  ASSERT_FALSE(panel.terminalRow->visible);
  const int plain = panelHeight();

  // Muted by the controller: the row shows and the panel grows to hold it;
  // "恢复声音" here gives the sound back and tells the controller.
  ASSERT_TRUE(c->control(kHostMuteKind, 1));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return panel.mutedRow->visible; }, kvtest::kSlowMs));
  EXPECT_TRUE(heard(*c, kHostMuteAnswerKind, 1));
  EXPECT_TRUE(speaker->muted);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return panelHeight() > plain; }));
  const int muted = panelHeight();
  panel.runAction(L"unmute", false);
  EXPECT_TRUE(logged("host panel: unmute"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !panel.mutedRow->visible; }));
  EXPECT_FALSE(speaker->muted);
  EXPECT_TRUE(heard(*c, kHostMuteAnswerKind, 0));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return panelHeight() < muted; }));

  // A terminal opened by the controller: its row, and "关闭终端" closes it.
  const kelvaron::Packet open = kelvaron::make_term_open(1, 80, 25, kelvaron::kTermShellCmd);
  ASSERT_TRUE(c->process.send({{"cmd", "send"},
                               {"type", open.type},
                               {"a", open.a},
                               {"b", open.b},
                               {"sub", open.sub},
                               {"hex", kelvaron::to_hex(open.payload.data(), open.payload.size())}}));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return panel.terminalRow->visible; }, kvtest::kSlowMs));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return panelHeight() > plain; }));
  const int terminal = panelHeight();
  panel.runAction(L"close-terminals", false);
  EXPECT_TRUE(logged("host panel: close terminals"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !panel.terminalRow->visible; }, kvtest::kSlowMs));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return panelHeight() < terminal; }));
}

}  // namespace
