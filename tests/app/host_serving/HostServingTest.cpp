// The main window serving a real controller (the scripted link peer) over
// loopback: the panel's commands and permission clicks, the status line, the
// busy marker, the point-at overlay and the lock after a lost session.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host/HostPanel.h"
#include "app/host/PointerOverlay.h"
#include "app/kit/TextView.h"
#include "core/base/Text.h"
#include "ui/controls/Toggles.h"
#include "app/main/ListeningMainWindow.h"
#include "app/main/MainWindow.h"
#include "app/shell/ServiceUpdate.h"
#include "core/signal/UiTimer.h"
#include "engine/host/HostEngine.h"
#include "media/capture/Displays.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiWindowTest.h"

namespace {

using kelvaron::MainWindow;
using nlohmann::json;

constexpr uint32_t kPermissions = 23;
constexpr uint32_t kPointAt = 42;
constexpr uint32_t kLockAfterEnd = 44;

bool busy_event_exists() {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kelvaron::service_busy_event(L"").c_str());
  if (!event) return false;
  CloseHandle(event);
  return true;
}

// The lock after a lost session runs on a short real timer.
struct ShortLockTimer {
  ShortLockTimer() {
    kelvaron::set_ui_timer_delay_for_tests(
        [](uint32_t ms) { return ms == kelvaron::kLockAfterLostMs ? 300u : ms; });
  }
  ~ShortLockTimer() { kelvaron::set_ui_timer_delay_for_tests(nullptr); }
};

class HostServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(main.open());
    ASSERT_TRUE(kvtest::write_file(main.profile / L"settings.json",
                                   json{{"relay", 0}, {"hide_wallpaper", 0}, {"screen_on", 1}, {"perms", 0x7F}}.dump()));
    w().hostSide().engine()->reload_settings();
    w().applyHostPrefs(kelvaron::load_settings());
    allow = w().hostSide().engine()->auth_requested.connect(
        [this](kelvaron::AuthRequest r) { w().hostSide().engine()->answer_auth(true, r.fingerprint, 0x7F); });
  }
  void TearDown() override {
    allow.disconnect();
    main.window.reset();
  }
  MainWindow& w() { return *main.window; }
  // A controller admitted with every permission, once the window shows it.
  bool admit(kvtest::Controller& c, uint32_t flags, const std::string& name) {
    return c.connect(w().hostSide().engine()->listening_port()) && c.hello(flags, name) &&
           kvtest::pump_until([&] { return w().hostSide().engine()->state() == kelvaron::kHostServing && !w().hostSide().firstControllerName().empty(); },
                              kvtest::kSlowMs);
  }
  void command(const wchar_t* text) {
    w().appCommand(text);
    kvtest::pump();
  }

  kvtest::EnvOverride noLock{L"KELVARON_NO_LOCK", L"1"};
  kvtest::ListeningMainWindow main;
  kelvaron::Connection allow;
};

TEST_F(HostServing, PanelCommandsAndPermissionClicksReachTheEngineOnlyWhenLocal) {
  kvtest::LogCapture log;
  kvtest::Controller c;
  ASSERT_TRUE(admit(c, 0x8, "测试机"));
  EXPECT_TRUE(busy_event_exists());
  EXPECT_GE(log.count("keep awake: system=1 display=1"), 1u) << log.text();
  ASSERT_TRUE(kvtest::pump_until([&] { return w().widgets().remotePage->hostText.find(L"测试机") != std::wstring::npos; }));
  EXPECT_EQ(w().widgets().remotePage->hostText, L"正在被 测试机 控制  ·  127.0.0.1");
  EXPECT_EQ(w().widgets().remotePage->hostTone, 4);

  command(L"panel-state");
  ASSERT_TRUE(log.wait_for("host panel: shown=1 collapsed=0"));
  EXPECT_GE(log.count("route=loopback"), 1u) << log.text();

  // The local person takes the clipboard away: the controller hears the word.
  const size_t from = c.process.events().size();
  command(L"panel:perm-off:4");
  json word = c.message(6, kPermissions, kvtest::kSlowMs, from);
  ASSERT_FALSE(word.empty());
  EXPECT_EQ(word.value("value", 0u), 0x7Bu);
  // The controller's own click cannot give it back.
  command(L"panel:remote:perm-on:4");
  ASSERT_TRUE(log.wait_for("host panel: refused to grant permission 4: the click came from the controller"));
  EXPECT_EQ(w().hostSide().engine()->permissions(), 0x7Bu);
  EXPECT_EQ(w().hostSide().panel()->noteText->text, L"授予权限需由本机用户操作");
  EXPECT_EQ(w().hostSide().panel()->describe().find("perms=127"), std::string::npos) << "the box went back";

  command(L"panel:remote:hangup");
  EXPECT_EQ(log.count("host panel: simulating 'hangup' as the controller's click"), 1u);
  command(L"panel:nope");
  EXPECT_EQ(log.count("host panel: 'nope' is not on the panel"), 1u);

  // Pointing at the middle of the captured display shows the arrow there;
  // the value that hides it keeps the window.
  const std::vector<kelvaron::DisplayRecord> displays = kelvaron::enum_displays();
  ASSERT_FALSE(displays.empty());
  ASSERT_TRUE(c.control(kPointAt, 0x7FFF7FFF));
  ASSERT_TRUE(kvtest::pump_until([&] { return w().hostSide().pointer() && w().hostSide().pointer()->shown; }, kvtest::kSlowMs));
  HWND arrow = w().hostSide().pointer()->window;
  RECT r{};
  GetWindowRect(arrow, &r);
  const int tipX = r.left + w().hostSide().pointer()->hotspotX;
  const int tipY = r.top + w().hostSide().pointer()->hotspotY;
  EXPECT_NEAR(tipX, displays[0].left + displays[0].width / 2, 1);
  EXPECT_NEAR(tipY, displays[0].top + displays[0].height / 2, 1);
  EXPECT_EQ(w().hostSide().pointer()->label, L"测试机");
  ASSERT_TRUE(c.control(kPointAt, 0xFFFFFFFF));
  ASSERT_TRUE(kvtest::pump_until([&] { return !IsWindowVisible(arrow); }, kvtest::kSlowMs));
  EXPECT_TRUE(IsWindow(arrow));
  ASSERT_TRUE(c.control(kPointAt, 0x40004000));
  ASSERT_TRUE(kvtest::pump_until([&] { return IsWindowVisible(arrow) != FALSE; }, kvtest::kSlowMs));

  // The session's end takes the arrow and the busy marker away.
  c.process.send({{"cmd", "exit"}});
  ASSERT_TRUE(kvtest::pump_until([&] { return w().hostSide().engine()->state() != kelvaron::kHostServing; }, kvtest::kSlowMs));
  kvtest::pump();
  EXPECT_FALSE(IsWindowVisible(arrow));
  EXPECT_FALSE(busy_event_exists());
}

TEST_F(HostServing, ALostSessionLocksAfterTheGraceAndAClosedOneAtOnce) {
  ShortLockTimer timers;
  ASSERT_TRUE(kvtest::write_file(main.profile / L"settings.json",
                                 json{{"relay", 0}, {"hide_wallpaper", 0}, {"lock_after", 1}}.dump()));
  kvtest::LogCapture log;
  const std::string line = "workstation lock requested (KELVARON_NO_LOCK: not locking)";
  {
    auto c = std::make_unique<kvtest::Controller>();
    ASSERT_TRUE(admit(*c, 0x8, "测试机"));
    c.reset();  // gone without a word: the session is lost
  }
  ASSERT_TRUE(kvtest::pump_until([&] { return w().hostSide().engine()->state() != kelvaron::kHostServing; }, kvtest::kSlowMs));
  ASSERT_TRUE(kvtest::pump_until([&] { return log.count(line) >= 1; }, 30000)) << log.text();

  // A closed session with the controller's wish locks at once, also with
  // lock_after off.
  std::unique_ptr<kvtest::Controller> back = kvtest::connect_when_let_in(w().hostSide().engine()->listening_port());
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->hello(0x8, "测试机"));
  ASSERT_TRUE(kvtest::pump_until([&] { return w().hostSide().engine()->state() == kelvaron::kHostServing; }, kvtest::kSlowMs));
  ASSERT_TRUE(back->control(kLockAfterEnd, 1));
  ASSERT_TRUE(kvtest::pump_until([&] { return w().hostSide().lockAfterThisSession(); }, kvtest::kSlowMs));
  ASSERT_TRUE(kvtest::write_file(main.profile / L"settings.json", json{{"relay", 0}, {"hide_wallpaper", 0}}.dump()));
  back->control(15, 0);
  ASSERT_TRUE(kvtest::pump_until([&] { return log.count(line) >= 2; }, 30000)) << log.text();
  EXPECT_EQ(log.count("lock after: the controller asked for it for this session"), 1u);

  // Without the switch the real call runs; Wine has no lock screen.
  kvtest::EnvOverride lockForReal(L"KELVARON_NO_LOCK", std::nullopt);
  w().hostSide().lockWorkstation();
  EXPECT_EQ(log.count("LockWorkStation failed 120") + log.count("workstation locked"), 1u) << log.text();
}

// A guest may not hold the privacy screen: granting it on the panel changes
// no word, and the box goes back to what holds.
TEST_F(HostServing, AGuestGrantOutsideItsMaskChangesNothingAndTheBoxGoesBack) {
  ASSERT_TRUE(kvtest::write_file(main.profile / L"settings.json",
                                 json{{"relay", 0}, {"hide_wallpaper", 0}, {"multi_session", 1}, {"perms", 0x7F}}.dump()));
  w().hostSide().engine()->reload_settings();
  kvtest::LogCapture log;
  kvtest::Controller first;
  ASSERT_TRUE(admit(first, 0x8, "甲"));
  kvtest::Controller second;
  ASSERT_TRUE(second.connect(w().hostSide().engine()->listening_port(), "", "", main.profile.dir() + L"\\guest.key"));
  ASSERT_TRUE(second.hello(0x8, "乙"));
  // The guest's request waits in the window's queue; the test answers it.
  ASSERT_TRUE(kvtest::pump_until(
      [&] {
        return !w().hostSide().guestSessions().empty() && std::any_of(w().hostSide().pendingAuths().begin(), w().hostSide().pendingAuths().end(), [&](const auto& p) {
          return p.engine == w().hostSide().guestSessions().front()->engine.get();
        });
      },
      kvtest::kSlowMs));
  kelvaron::HostEngine* guest = w().hostSide().guestSessions().front()->engine.get();
  for (const kelvaron::HostSide::PendingAuth& p : w().hostSide().pendingAuths()) {
    if (p.engine == guest) guest->answer_auth(true, p.request.fingerprint, 0x37);
  }
  ASSERT_TRUE(kvtest::pump_until([&] { return w().hostSide().guestSessions().front()->serving; }, kvtest::kSlowMs));
  const uint32_t id = w().hostSide().guestSessions().front()->id;
  const uint32_t word = guest->permissions();
  EXPECT_EQ(word & 0x08u, 0u);
  w().hostSide().panel()->select(static_cast<int32_t>(id));
  kvtest::pump();
  // The box as the person's click left it, then the click's report.
  for (const auto& [bit, box] : w().hostSide().panel()->permissionBoxes) {
    if (bit == 0x08) box->SetChecked(true, false);
  }
  w().hostSide().onPermissionToggle(0x08, true, false, true);
  kvtest::pump();
  EXPECT_EQ(log.count("host panel: permission 8 granted (controller #" + std::to_string(id) + ")"), 1u) << log.text();
  EXPECT_EQ(guest->permissions(), word);
  for (const auto& [bit, box] : w().hostSide().panel()->permissionBoxes) {
    if (bit == 0x08) {
      EXPECT_FALSE(box->checked);
    }
  }
  // Three people, one acting: the status line counts them all.
  EXPECT_NE(w().widgets().remotePage->hostText.find(L"等 2 人"), std::wstring::npos) << kelvaron::wide_to_utf8(w().widgets().remotePage->hostText);
}

}  // namespace
