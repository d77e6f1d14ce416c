// The main window asks the person at this computer about every controller
// that waits for consent: real controllers dial its real host engine over
// loopback, the first one and guests in sessions of their own, and the
// dialogs are answered with real clicks and keys, with and without the
// controller's input marker.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host/ChatWindow.h"
#include "app/host/HostPanel.h"
#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextView.h"
#include "app/main/host/AccessAlerts.h"
#include "app/main/host/AccessRequest.h"
#include "app/main/ListeningMainWindow.h"
#include "app/main/MainWindow.h"
#include "app/main/host/WindowsPasswordPrompt.h"
#include "app/pages/SettingsPage.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "host/input/InputInjector.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/controls/Toggles.h"
#include "ui/layers/ToastStack.h"
#include "PanelTesting.h"

namespace {

using kelvaron::DialogWindow;
using kelvaron::MainWindow;
using nlohmann::json;

constexpr uint32_t kViewOnlyFlags = 0x40008;

POINT centre_of(DialogWindow& d, const ui::Widget* w) {
  kvtest::pump();
  const ui::Rect r = w->AbsoluteRect();
  POINT p{static_cast<LONG>((r.left + r.right) / 2 * d.scale), static_cast<LONG>((r.top + r.bottom) / 2 * d.scale)};
  ClientToScreen(d.hwnd, &p);
  return p;
}

bool has_toast(MainWindow& w, const std::wstring& text) {
  if (!w.host->toastStack) return false;
  for (const ui::Toast& t : w.host->toastStack->toasts) {
    if (t.text == text) return true;
  }
  return false;
}

// What the dialog asks, from the request alone.
TEST(AccessSpec, OffersMarksAndTimesFollowTheRequest) {
  kelvaron::AuthRequest r;
  r.permissions = 0xFFFF;  // bits above 0x7F are masked
  r.mode_bits = 0xC0000;   // both modes read as watching
  r.via_relay = true;
  r.short_fp = L"0A1B 2C3D 4E5F 6789";
  kelvaron::DialogSpec main = kelvaron::accessRequestSpec(r, false, 0, 1, 0, false);
  EXPECT_EQ(main.peerName, L"未知设备");
  EXPECT_EQ(main.peerDetail, L"请求观看");
  EXPECT_EQ(main.peerNote, L"经服务器\n设备指纹 0A1B 2C3D 4E5F 6789");
  EXPECT_EQ(main.countdownMs, 0) << "no deadline, no countdown";
  EXPECT_TRUE(main.detailText.empty());
  // Watching offers no input, privacy screen, port forwarding or terminal,
  // and proposes files and sound without the clipboard.
  ASSERT_EQ(main.options.size(), 3u);
  const bool ticked[3] = {true, false, true};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(main.options[i].checked, ticked[i]) << i;
    EXPECT_EQ(main.options[i].group, 0) << i;
  }
  EXPECT_EQ(kelvaron::accessOfferedBits(r, false), 0x16u);
  EXPECT_EQ(main.okDelayMs, 1200);
  EXPECT_FALSE(main.holdCancel);
  EXPECT_TRUE(main.localOnly);
  EXPECT_EQ(main.placement, 1);

  r.mode_bits = 0x80000;
  r.name = L"乙";
  kelvaron::DialogSpec guest = kelvaron::accessRequestSpec(r, true, 2, 3, 12'345, true);
  EXPECT_EQ(guest.peerDetail, L"请求文件传输");
  EXPECT_EQ(guest.title, L"新的连接请求");
  EXPECT_EQ(guest.detailLabel, L"已有 2 人在控制本机");
  EXPECT_EQ(guest.hint, L"需由本机用户操作 · 另有 2 个请求");
  EXPECT_EQ(guest.countdownMs, 12'345);
  EXPECT_TRUE(guest.holdCancel);
  // A file transfer offers files alone.
  ASSERT_EQ(guest.options.size(), 1u);
  EXPECT_TRUE(guest.options[0].checked);
  EXPECT_EQ(kelvaron::accessOfferedBits(r, true), 0x02u);
  // A request for control offers everything a guest may hold, all proposed.
  r.mode_bits = 0;
  kelvaron::DialogSpec control = kelvaron::accessRequestSpec(r, true, 2, 3, 12'345, true);
  EXPECT_EQ(control.peerDetail, L"请求远程控制");
  ASSERT_EQ(control.options.size(), 5u);
  for (const auto& o : control.options) EXPECT_TRUE(o.checked) << kelvaron::wide_to_utf8(o.label);
}

// The main window on loopback with every permission proposed and a clock the
// test moves; beeps and taskbar flashes are recorded. The host engines read
// the same clock, so a question's 30 s on the engine's side and the dialog's
// countdown run out together and never while a loaded machine is slow.
class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvaron::set_app_clock_for_tests(&clock);
    kelvaron::set_host_system_for_tests([this] {
      kelvaron::HostSystem system = kelvaron::default_host_system();
      system.clock = [this] { return clock.ms.load(); };
      return system;
    });
    kelvaron::set_access_beep_for_tests([this](UINT type) { beeps.push_back(type); });
    kelvaron::set_chat_flasher_for_tests([this](HWND, DWORD flags) { flashes.push_back(flags); });
    ASSERT_TRUE(main.open());
    ASSERT_TRUE(kvtest::write_file(main.profile / L"settings.json",
                                   json{{"relay", 0}, {"hide_wallpaper", 0}, {"perms", 0x7F}}.dump()));
    main.window->hostSide().engine()->reload_settings();
  }
  void TearDown() override {
    main.window.reset();
    kelvaron::set_chat_flasher_for_tests(nullptr);
    kelvaron::set_access_beep_for_tests(nullptr);
    kelvaron::set_host_system_for_tests(nullptr);
    kelvaron::set_app_clock_for_tests(nullptr);
  }
  MainWindow& w() { return *main.window; }
  std::wstring key(int n) { return main.profile.dir() + L"\\controller" + std::to_wstring(n) + L".key"; }
  // The dialog of the request from the controller named `name`.
  DialogWindow* dialog_for(const std::wstring& name) {
    kvtest::pump_ui_until([&] { return w().hostSide().authPrompt() && w().hostSide().authPrompt()->spec.peerName == name; }, kvtest::kSlowMs);
    return w().hostSide().authPrompt() && w().hostSide().authPrompt()->spec.peerName == name ? w().hostSide().authPrompt() : nullptr;
  }
  void arm(DialogWindow* d) {
    SendMessageW(d->hwnd, WM_TIMER, kelvaron::kDialogDelayTimer, 0);
    clock.ms += 1000;  // past the dialog's own click guard
    kvtest::pump();
  }
  size_t queued(const kelvaron::HostEngine* engine) {
    return static_cast<size_t>(std::count_if(w().hostSide().pendingAuths().begin(), w().hostSide().pendingAuths().end(),
                                             [engine](const kelvaron::HostSide::PendingAuth& p) { return p.engine == engine; }));
  }

  kvtest::PanelClock clock;
  std::vector<UINT> beeps;
  std::vector<DWORD> flashes;
  kvtest::EnvOverride sound_{L"KELVARON_NO_SOUND", std::nullopt};
  kvtest::ListeningMainWindow main;
};

TEST_F(Access, OneDialogAtATimeAndOnlyALocalClickAdmitsWithTheTickedBits) {
  kvtest::Controller first;
  ASSERT_TRUE(first.connect(w().hostSide().engine()->listening_port(), "", "", key(0)));
  // A right-to-left override in the chosen name never reaches the dialog.
  ASSERT_TRUE(first.hello(0x8, "甲\xE2\x80\xAE"));
  DialogWindow* d = dialog_for(L"甲");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->spec.title, L"连接请求");
  EXPECT_EQ(d->spec.peerDetail, L"请求远程控制");
  EXPECT_NE(d->spec.peerNote.find(L"直连 · 127.0.0.1"), std::wstring::npos) << kelvaron::wide_to_utf8(d->spec.peerNote);
  EXPECT_EQ(d->spec.hint, L"需由本机用户操作");
  EXPECT_EQ(d->spec.options.size(), 7u);
  EXPECT_EQ(d->spec.countdownFormat, L"%1 秒后自动拒绝");
  EXPECT_GT(d->spec.countdownMs, 25000);
  EXPECT_FALSE(d->primaryButton->enabled) << "允许 waits 1200 ms";
  EXPECT_TRUE(d->secondaryButton->enabled) << "the first request of an idle queue";
  EXPECT_EQ(beeps, std::vector<UINT>{MB_ICONINFORMATION});

  // Armed: the controller's click on 允许 changes nothing.
  arm(d);
  ASSERT_TRUE(d->primaryButton->enabled);
  kvtest::click_with_extra(centre_of(*d, d->primaryButton), kelvaron::kInputMarker);
  kvtest::pump_for(300);
  ASSERT_EQ(w().hostSide().authPrompt(), d) << "the dialog the controller clicked is gone";
  EXPECT_EQ(w().hostSide().engine()->state(), kelvaron::kHostAsking);
  // The local person takes the clipboard away and allows.
  kvtest::click_with_extra(centre_of(*d, d->optionBoxes[2]), 0);
  ASSERT_FALSE(d->optionBoxes[2]->checked);
  kvtest::click_with_extra(centre_of(*d, d->primaryButton), 0);
  const json word = first.message(6, 23, kvtest::kSlowMs);
  ASSERT_FALSE(word.empty());
  EXPECT_EQ(word.value("value", 0u), 0x7Bu);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().engine()->state() == kelvaron::kHostServing; }, kvtest::kSlowMs));

  // Three guests queue behind one another: one dialog, the rest counted. The
  // first arrives while another window is in front: the taskbar flashes.
  kvtest::TestWindow front;
  ASSERT_TRUE(front.Open());
  kvtest::Controller g1, g2, g3;
  ASSERT_TRUE(g1.connect(w().hostSide().engine()->listening_port(), "", "", key(1)));
  SetForegroundWindow(front.hwnd);
  kvtest::pump();
  ASSERT_EQ(GetForegroundWindow(), front.hwnd);
  ASSERT_TRUE(g1.hello(0x8, "乙"));
  DialogWindow* d1 = dialog_for(L"乙");
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->spec.title, L"新的连接请求");
  EXPECT_EQ(flashes, std::vector<DWORD>{FLASHW_TRAY | FLASHW_TIMERNOFG}) << "asked while another window was in front";
  EXPECT_TRUE(has_toast(w(), L"收到连接请求"));
  EXPECT_EQ(d1->spec.detailLabel, L"已有 1 人在控制本机");
  EXPECT_EQ(d1->spec.options.size(), 5u) << "no privacy screen and no terminal for a guest";
  for (const auto& o : d1->spec.options) EXPECT_TRUE(o.label != L"隐私屏" && o.label != L"远程终端");
  ASSERT_TRUE(g2.connect(w().hostSide().engine()->listening_port(), "", "", key(2)));
  ASSERT_TRUE(g2.hello(kViewOnlyFlags, "丙"));
  // The queue keeps the order of the questions: 丙 asks before 丁 dials.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().pendingAuths().size() == 2; }, kvtest::kSlowMs));
  ASSERT_TRUE(g3.connect(w().hostSide().engine()->listening_port(), "", "", key(3)));
  ASSERT_TRUE(g3.hello(0x8, "丁"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().pendingAuths().size() == 3; }, kvtest::kSlowMs));
  EXPECT_EQ(w().hostSide().authPrompt(), d1);
  EXPECT_EQ(d1->spec.hint, L"需由本机用户操作 · 另有 2 个请求");
  EXPECT_EQ(d1->hintLabel->text, L"需由本机用户操作 · 另有 2 个请求");

  // Escape refuses 乙; 丙 waited over 300 ms, so both its buttons wait.
  clock.ms += 400;
  SetForegroundWindow(d1->hwnd);
  kvtest::pump();
  kvtest::tap(VK_ESCAPE);
  const json refused = g1.end_session(kvtest::kSlowMs);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.value("value", 0u), kelvaron::kEndRefused);
  DialogWindow* d2 = dialog_for(L"丙");
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(d2->spec.peerDetail, L"请求观看");
  EXPECT_FALSE(d2->primaryButton->enabled);
  EXPECT_FALSE(d2->secondaryButton->enabled);
  EXPECT_EQ(d2->spec.hint, L"需由本机用户操作 · 另有 1 个请求");
  for (const auto& o : d2->spec.options) {
    if (o.label == L"键盘鼠标" || o.label == L"端口转发") {
      EXPECT_FALSE(o.checked) << kelvaron::wide_to_utf8(o.label);
    }
    if (o.label == L"文件传输") {
      EXPECT_TRUE(o.checked);
    }
  }

  // 丙's countdown runs out (refused); 丁 then has under a second left and
  // is dropped without a dialog.
  clock.ms += 29'500;
  for (int i = 0; i < 40 && w().hostSide().authPrompt() == d2; ++i) {
    SendMessageW(d2->hwnd, WM_TIMER, kelvaron::kDialogCountdownTimer, 0);
    kvtest::pump();
  }
  const json timedOut = g2.end_session(kvtest::kSlowMs);
  ASSERT_FALSE(timedOut.empty());
  EXPECT_EQ(timedOut.value("value", 0u), kelvaron::kEndRefused);
  kvtest::pump_ui_until([&] { return w().hostSide().pendingAuths().empty(); }, 10000);
  EXPECT_TRUE(w().hostSide().pendingAuths().empty());
  EXPECT_EQ(w().hostSide().authPrompt(), nullptr);
}

// Unlocking needs someone controlled; the password check's answers take
// their turns: a wrong password, an account without one (the presence
// dialog, armed after 1200 ms) and a verified one, which lifts the
// settings page's restriction.
TEST_F(Access, UnlockingTakesTheLocalPersonsPassword) {
  std::atomic<int> asked{0};
  std::atomic<int> answer{0};
  kelvaron::set_windows_password_prompt_for_tests([&](HWND, const std::wstring& caption, const std::wstring&) {
    EXPECT_EQ(caption, L"澄隼 Kelvaron");
    ++asked;
    return answer.load();
  });
  w().hostSide().unlockSecurity();
  kvtest::pump_for(200);
  EXPECT_EQ(asked.load(), 0) << "nothing is controlled";

  kelvaron::Connection allow = w().hostSide().engine()->auth_requested.connect(
      [&](kelvaron::AuthRequest r) { w().hostSide().engine()->answer_auth(true, r.fingerprint, 0x7F); });
  kvtest::Controller first;
  ASSERT_TRUE(first.connect(w().hostSide().engine()->listening_port(), "", "", key(0)));
  ASSERT_TRUE(first.hello(0x8, "甲"));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().engine()->state() == kelvaron::kHostServing; }, kvtest::kSlowMs));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().widgets().settingsPage->controlled; }, 10000));

  answer = kelvaron::kWindowsPasswordWrong;
  w().hostSide().unlockSecurity();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return has_toast(w(), L"密码错误"); }, kvtest::kSlowMs));
  EXPECT_TRUE(w().widgets().settingsPage->controlled);

  answer = kelvaron::kWindowsPasswordNoPassword;
  w().hostSide().unlockSecurity();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return w().hostSide().presencePrompt() != nullptr; }, kvtest::kSlowMs));
  DialogWindow* presence = w().hostSide().presencePrompt();
  EXPECT_EQ(presence->spec.okText, L"解锁");
  EXPECT_FALSE(presence->primaryButton->enabled);
  ASSERT_TRUE(kvtest::pump_until([&] { return presence->primaryButton->enabled; }, 20000)) << "armed after 1200 ms";
  // From now on the account is known to have no password: straight to the dialog.
  const int before = asked.load();
  w().hostSide().unlockSecurity();
  EXPECT_EQ(asked.load(), before);
  presence->close();
  kvtest::pump();

  w().hostSide().setAccountWithoutPassword(false);
  answer = kelvaron::kWindowsPasswordVerified;
  w().hostSide().unlockSecurity();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return has_toast(w(), L"已解锁安全设置"); }, kvtest::kSlowMs));
  EXPECT_TRUE(w().hostSide().securityIsUnlocked());
  EXPECT_FALSE(w().widgets().settingsPage->controlled);

  // A voice call rings on the panel, named after the served controller.
  w().hostSide().askVoiceCall(L"");
  EXPECT_TRUE(w().hostSide().panel()->voiceRinging);
  EXPECT_TRUE(IsWindowVisible(w().hostSide().panel()->hwnd));
  EXPECT_EQ(w().hostSide().panel()->voiceTitle->tooltip, L"来自 甲，接听后双方麦克风将打开");
  allow.disconnect();
  kelvaron::set_windows_password_prompt_for_tests(nullptr);
}

}  // namespace
