// The host's logon password: remembered per device with DPAPI and bound to
// the host key that answered, sent without asking only to that key, typed
// into the real dialog otherwise; and the restart request.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "app/kit/Dialog.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "ui/edit/TextBox.h"
#include "app/pane/PaneTesting.h"
#include "app/shell/AppClock.h"
#include "core/base/Base64.h"
#include "core/base/Dpapi.h"
#include "core/base/Text.h"
#include "core/store/DevicePrefs.h"
#include "support/LogCapture.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/controls/Toggles.h"

using namespace kelvaron;
using nlohmann::json;
using panetest::has;
using panetest::w;

namespace {

// Logon typing and restart; type text (bit 22).
constexpr uint32_t kLogonFeatures = 0x6;
constexpr char kDevice[] = "123456789";  // the rig's device code

std::string hello(uint32_t features) {
  return "hello:3:scripted host:4194304;state;ctl:37:" + std::to_string(features) + ";ctl:23:127";
}

// One session of the rig's pane to a scripted host with its own key.
struct Logon {
  explicit Logon(const std::wstring& key, uint32_t features = kLogonFeatures)
      : host({.key_file = dir / key, .script = hello(features)}) {}
  bool start(SessionEngine& engine, SessionPane& pane) {
    if (!host.ok()) return false;
    engine.start(utf8_to_wide(host.address()), L"", false, false);
    return kvtest::pump_ui_until([&] {
      return engine.host_admitted() && engine.host_features() != 0 && pane.engineState == SessionEngine::Connected;
    }, 60000);
  }
  std::vector<int> logons() {
    std::vector<int> sizes;
    for (const json& m : host.messages()) {
      if (m.value("type", 0) == 21) sizes.push_back(m.value("size", 0));
    }
    return sizes;
  }
  kvtest::TempDir dir;
  kvtest::SessionHost host;
};

// Types into the pane's open logon dialog as the user would: the password
// by KEYEVENTF_UNICODE, a click on the remember box, Enter.
void answer_dialog(SessionPane& pane, const std::wstring& password, bool remember) {
  ASSERT_EQ(pane.openQuestions.size(), 1u);
  DialogWindow* d = pane.openQuestions.front();
  SetForegroundWindow(d->hwnd);
  ASSERT_TRUE(kvtest::pump_until([&] { return GetForegroundWindow() == d->hwnd; }));
  d->host->SetFocus(d->fields.front()->textBox, 2);
  kvtest::type_units(password);
  ASSERT_TRUE(kvtest::pump_until([&] { return d->fields.front()->textBox->text == password; }));
  if (remember) {
    const ui::Rect r = d->checkBox->AbsoluteRect();
    POINT p{static_cast<LONG>((r.left + 8) * d->scale), static_cast<LONG>((r.top + r.bottom) / 2 * d->scale)};
    ClientToScreen(d->hwnd, &p);
    kvtest::click(p.x, p.y);
    ASSERT_TRUE(kvtest::pump_until([&] { return d->checkBox->checked; }));
  }
  const ui::Rect b = d->primaryButton->AbsoluteRect();
  POINT ok{static_cast<LONG>((b.left + b.right) / 2 * d->scale), static_cast<LONG>((b.top + b.bottom) / 2 * d->scale)};
  ClientToScreen(d->hwnd, &ok);
  kvtest::click(ok.x, ok.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return pane.openQuestions.empty(); }));
}

BOOL WINAPI refuse_protect(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
BOOL WINAPI another_user(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*) {
  SetLastError(ERROR_INVALID_DATA);
  return FALSE;
}

TEST(PaneLogon, ARememberedPasswordGoesOnlyToTheKeyItWasStoredFor) {
  kvtest::LogCapture log;
  kvtest::ControllerSetup controller;
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  const std::wstring password = L"Sesame-42";
  {
    Logon first(L"a.key");
    ASSERT_TRUE(first.start(engine, pane));
    ASSERT_TRUE(pane.rememberLogonPassword(password));
    const std::string stored = DevicePrefs::instance().get(kDevice, "logon_pw");
    std::string blob;
    ASSERT_TRUE(base64_decode(stored, &blob)) << "base64";
    EXPECT_EQ(blob.find("Sesame"), std::string::npos);
    EXPECT_EQ(stored.find("Sesame"), std::string::npos);
    pane.typeLogonPassword();
    EXPECT_TRUE(pane.openQuestions.empty()) << "no dialog for the same host";
    ASSERT_TRUE(first.host.wait_message(21));
    EXPECT_EQ(first.logons(), std::vector<int>{9});
    EXPECT_EQ(pane.banner.text, w("正在输入登录密码…"));
    engine.stop();
  }
  {
    // The same device code answered by a host with another key.
    Logon impostor(L"b.key");
    ASSERT_TRUE(impostor.start(engine, pane));
    pane.typeLogonPassword();
    EXPECT_EQ(pane.openQuestions.size(), 1u) << "asked again";
    pane.closeQuestions();
    kvtest::drain_ui();
    EXPECT_TRUE(impostor.logons().empty());
    // A password stored before passwords were bound to a key is asked for too.
    ASSERT_TRUE(DevicePrefs::instance().set(kDevice, "logon_fp", ""));
    pane.typeLogonPassword();
    EXPECT_EQ(pane.openQuestions.size(), 1u);
    pane.closeQuestions();
    engine.stop();
  }
  EXPECT_EQ(log.text().find("Sesame"), std::string::npos);
  EXPECT_EQ(log.count("logon: sent the Windows password for the logon screen\n"), 1u) << "no length either";
}

TEST(PaneLogon, ThePasswordTypedInTheDialogIsSentEvenWhenItCannotBeKept) {
  kvtest::LogCapture log;
  kvtest::ControllerSetup controller;
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  Logon session(L"c.key");
  ASSERT_TRUE(session.start(engine, pane));
  pane.forgetLogonPassword();
  // 85 Chinese characters (255 bytes) protect to more than the store keeps,
  // yet fit the logon message.
  const std::wstring kept_not(85, L'\u4E2D');
  pane.typeLogonPassword();
  ASSERT_NO_FATAL_FAILURE(answer_dialog(pane, kept_not, true));
  EXPECT_TRUE(has(rig.banners, w("密码保存失败，本次仍会输入")) ||
              std::any_of(pane.noteQueue.begin(), pane.noteQueue.end(),
                          [](const PaneNote& n) { return n.text == w("密码保存失败，本次仍会输入"); }));
  ASSERT_TRUE(session.host.wait_message(21));
  EXPECT_EQ(session.logons(), std::vector<int>{255});
  EXPECT_TRUE(DevicePrefs::instance().get(kDevice, "logon_pw").empty());
  // 127 of them (381 bytes) are more than the host takes: neither kept nor sent.
  const std::wstring longest(127, L'\u4E2D');
  EXPECT_FALSE(pane.rememberLogonPassword(longest));
  pane.resetBanners();
  pane.sendLogonPassword(longest);
  EXPECT_EQ(pane.banner.text, w("登录密码发送失败"));

  // DPAPI refusing, and a blob another user protected: asked again.
  const DpapiCalls refusing{refuse_protect, CryptUnprotectData};
  set_dpapi_calls_for_tests(&refusing);
  EXPECT_FALSE(pane.rememberLogonPassword(L"pw"));
  set_dpapi_calls_for_tests(nullptr);
  ASSERT_TRUE(pane.rememberLogonPassword(L"pw"));
  const DpapiCalls foreign{CryptProtectData, another_user};
  set_dpapi_calls_for_tests(&foreign);
  std::wstring loaded;
  EXPECT_FALSE(pane.loadLogonPassword(&loaded));
  set_dpapi_calls_for_tests(nullptr);
  ASSERT_TRUE(DevicePrefs::instance().set(kDevice, "logon_pw", "not base64!"));
  EXPECT_FALSE(pane.loadLogonPassword(&loaded));
  EXPECT_EQ(log.text().find(wide_to_utf8(kept_not)), std::string::npos);
  EXPECT_EQ(log.text().find("chars)"), std::string::npos);

  // The restart: "reboot" from view-only fails plainly; asked, it is refused.
  clock.advance(20000);
  pane.setViewOnly(true, false);
  pane.requestReboot();
  EXPECT_EQ(pane.banner.text, w("重启请求发送失败"));
  clock.advance(20000);
  pane.confirmReboot();
  EXPECT_EQ(pane.banner.text, w("仅观看时无法重启对方电脑"));
  EXPECT_TRUE(panetest::host_controls(session.host, 38).empty());
  pane.onRebootAnswer(1);
  EXPECT_TRUE(pane.hostRebooting);
}

}  // namespace
