// The logon road end to end: the pane's password reaches the host test
// program (a real host engine as the service's agent on a logon screen,
// its SendInput calls recorded), which types it and Enter and answers; no
// log line of either process holds the password or its length.
#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/pane/PaneTesting.h"
#include "core/base/Text.h"
#include "support/ChildProcess.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"
#include "support/WideHandshake.h"

using namespace kelvaron;
using nlohmann::json;
using panetest::w;

namespace {

// The text the recorded key-downs type: Unicode records and Enter (the
// password here has no letters the host would type by their keys).
std::u16string typed(kvtest::ScriptedProcess& host, size_t from) {
  std::u16string out;
  const std::vector<json> events = host.events();
  for (size_t i = from; i < events.size(); ++i) {
    if (events[i].value("event", std::string()) != "input") continue;
    for (const json& k : events[i]["keys"]) {
      const int vk = k.value("vk", -1);
      const int flags = k.value("flags", 0);
      if (vk < 0 || (flags & KEYEVENTF_KEYUP)) continue;
      if (flags & KEYEVENTF_UNICODE) out += static_cast<char16_t>(k.value("scan", 0));
      else if (vk == VK_RETURN || ((flags & KEYEVENTF_SCANCODE) && k.value("scan", 0) == 0x1C)) out += u'\n';
    }
  }
  return out;
}

TEST(PaneLogonRoad, TheHostTypesThePasswordAndEnterAndNoLogHoldsIt) {
  kvtest::ControllerSetup setup;
  kvtest::LogCapture log;
  kvtest::WideHandshake wide;
  kvtest::HostProgram host;
  {
    kvtest::SmallScreen small;
    ASSERT_TRUE(host.start("allow", 0, json{{"cmd", "record_input"}}));
  }
  // A program named LogonUI.exe in this session, and input on the secure desktop.
  kvtest::TempDir dir;
  ASSERT_TRUE(CopyFileW((kvtest::exe_dir() + L"\\hold_file.exe").c_str(), (dir / L"LogonUI.exe").c_str(), FALSE));
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"kv_pane_logonui_ready");
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"kv_pane_logonui_release");
  kvtest::ChildProcess logonUi;
  ASSERT_TRUE(logonUi.start(L"\"" + (dir / L"LogonUI.exe") + L"\" \"" + (dir / L"held.bin") +
                            L"\" kv_pane_logonui_ready kv_pane_logonui_release"));
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  host.command({{"cmd", "input_desktop"}, {"name", "Winlogon"}});
  host.command({{"cmd", "system_agent"}, {"on", true}});

  {
    panetest::PaneClock clock;
    clock.jump = true;
    SessionEngine engine;
    panetest::PaneRig rig(engine);
    engine.start(L"127.0.0.1:" + std::to_wstring(host.port), L"", false, false);
    ASSERT_TRUE(kvtest::pump_ui_until(
        [&] { return engine.host_admitted() && (engine.host_features() & 0x4); }, kvtest::kSlowMs));
    const size_t from = host.process.event_count();
    rig.pane->sendLogonPassword(w("星河密码"));
    ASSERT_TRUE(kvtest::pump_ui_until([&] { return panetest::has(rig.banners, w("已输入登录密码")); }, kvtest::kSlowMs));
    const ULONGLONG end = GetTickCount64() + kvtest::kSlowMs;
    while (typed(host.process, from).find(u'\n') == std::u16string::npos && GetTickCount64() < end) Sleep(20);
    EXPECT_EQ(typed(host.process, from), u"星河密码\n");
    engine.stop();
  }
  SetEvent(release);
  logonUi.wait(60000);
  CloseHandle(ready);
  CloseHandle(release);
  std::vector<std::string> lines = host.process.logs();
  std::istringstream own(log.text());
  for (std::string line; std::getline(own, line);) lines.push_back(line);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("星河"), std::string::npos) << line;
    const size_t at = line.find("logon: sent");
    if (at != std::string::npos) {
      EXPECT_EQ(line.find_first_of("0123456789", at), std::string::npos) << line;
    }
  }
}

}  // namespace
