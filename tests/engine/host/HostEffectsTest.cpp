// The desktop effects of a served session between two processes: the host
// test program wires HostAccessories, the wallpaper hider and keep-awake as
// the main window does, and the scripted controller sends the control kinds.
// Everything is given back when the session ends, and after a killed host at
// its next start.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "core/base/Text.h"
#include "host/input/InputInjector.h"
#include "support/HostHarness.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

namespace kvtest {
namespace {

using nlohmann::json;

// Message type that answer() filters on; the kind passed next to it picks one control message
// among those of this type.
constexpr uint32_t kControl = 6;

// Connects only if the controller has no connection yet, so a test can hand in one that is already
// connected. The steps depend on each other: the hello makes the host raise signal 8, only then is
// the request answered with allow, and state 3 shows that the session is being served. A failed
// ASSERT returns from this helper alone, not from the calling test.
void admit(HostProgram& host, Controller& controller) {
  if (!controller.connected_ok()) {
    ASSERT_TRUE(controller.connect(host.port));
  }
  // Taken before the hello, so signals left from an earlier session of the same host cannot
  // satisfy the two waits below.
  const size_t from = host.process.event_count();
  ASSERT_TRUE(controller.hello(0x8, "controller"));
  ASSERT_FALSE(host.signal(8, nullptr, kSlowMs, from).empty());
  host.command({{"cmd", "answer"}, {"allow", true}});
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs, from).empty());
}

// The controller ends the session, and the host's return to state 1 is awaited. Effects undone
// after that state change still need a wait of their own.
void end_session(HostProgram& host, Controller& controller) {
  const size_t from = host.process.event_count();
  controller.control(15, 0);
  ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 1); }, kSlowMs, from).empty());
}

// Sends one command and returns the first matching event recorded after it, so an older reply to
// the same question is not taken for the new one. The result is empty if none arrives in time.
// `cmd` is written last and wins over a key of that name in `extra`.
json ask(HostProgram& host, const std::string& cmd, const std::string& event, const json& extra = json::object()) {
  const size_t from = host.process.event_count();
  json c = extra;
  c["cmd"] = cmd;
  host.command(c);
  return host.process.wait_for(event, kSlowMs, from);
}

// The value of the first Control `kind` the controller received from `from` on.
int64_t answer(Controller& controller, uint32_t kind, size_t from) {
  // -1 stands for no message or one without a value; it differs from the answers the tests expect,
  // which are 0, 1 and 2.
  const json m = controller.message(kControl, kind, kSlowMs, from);
  return m.empty() ? -1 : m.value("value", int64_t{-1});
}

// A second run of the host program on the same data folder, up to "ready":
// what it repairs at start has happened by then.
void start_again(HostProgram& host, ScriptedProcess* again) {
  // The program takes a profile name, not a path: only the part after the last backslash is
  // passed, so a folder ending in \data\p1 gives p1.
  const std::wstring dir = host.profile_dir();
  const std::wstring name = dir.substr(dir.find_last_of(L'\\') + 1);
  ASSERT_TRUE(again->start(L"\"" + exe_dir() + L"\\host_program.exe\" --profile " + name));
  ASSERT_FALSE(again->wait_for("ready", kSlowMs).empty());
}

// Members are destroyed in reverse order: the controller goes first, then the host, and the
// environment and screen overrides stay in place until both are gone.
class HostEffects : public ::testing::Test {
 protected:
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  SmallScreen small_screen_;  // no test here looks at the host's picture
  HostProgram host;
  Controller controller;
};

TEST_F(HostEffects, KeepsAwakeWhileServingOnly) {
  ASSERT_TRUE(host.start());
  admit(host, controller);
  const json serving = ask(host, "awake", "awake");
  // Requests made with ES_CONTINUOUS last until the next such call, so the flag alone, as expected
  // after the session, cancels the system and display requests.
  EXPECT_EQ(serving.value("flags", 0u), ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
  end_session(host, controller);
  const json after = ask(host, "awake", "awake");
  EXPECT_EQ(after.value("flags", 0u), ES_CONTINUOUS);
}

TEST_F(HostEffects, SpeakerMuteIsUndoneAfterTheSessionAndAfterAKilledHost) {
  TempDir dir;
  const std::wstring speaker = dir / L"speaker";
  ASSERT_TRUE(write_file(speaker, "0"));
  // Set before the host starts, because a child process gets its copy of the environment at
  // creation. The file then plays the speaker: "1" is muted, "0" is not.
  EnvOverride fake(L"KELVARON_TEST_SPEAKER", speaker);
  const std::wstring marker = host.profile_dir() + L"\\speaker_muted";
  ASSERT_TRUE(host.start());
  admit(host, controller);

  size_t from = controller.process.event_count();
  controller.control(45, 1);
  EXPECT_EQ(answer(controller, 46, from), 1);
  EXPECT_EQ(read_file(speaker), "1");
  // The marker holds the device name as UTF-16: 14 characters of two bytes make 28. The length is
  // given explicitly because the string would otherwise end at the first zero byte.
  EXPECT_EQ(read_file(marker), std::string("{\0t\0e\0s\0t\0-\0s\0p\0e\0a\0k\0e\0r\0}\0", 28));
  // Moved forward before each request; from the old position answer() would find the earlier reply
  // of 1 again.
  from = controller.process.event_count();
  controller.control(45, 0);
  EXPECT_EQ(answer(controller, 46, from), 0);
  EXPECT_EQ(read_file(speaker), "0");
  EXPECT_FALSE(file_exists(marker));

  from = controller.process.event_count();
  controller.control(45, 1);
  EXPECT_EQ(answer(controller, 46, from), 1);
  host.process.kill();  // muted, and nobody to unmute
  EXPECT_EQ(read_file(speaker), "1");
  ASSERT_TRUE(file_exists(marker));
  ScriptedProcess again;
  start_again(host, &again);
  EXPECT_EQ(read_file(speaker), "0");
  EXPECT_FALSE(file_exists(marker));
  EXPECT_TRUE(again.wait_log("speaker unmuted", kSlowMs));
}

TEST_F(HostEffects, WallpaperIsHiddenWhileServingAndBackAfterAKilledHost) {
  TempDir dir;
  const std::wstring picture = dir / L"desk.bmp";
  {
    // A 1 x 1 bitmap as the user's wallpaper, stored for every process.
    BITMAPFILEHEADER file{0x4D42, 0, 0, 0, sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)};
    BITMAPINFOHEADER info{sizeof(BITMAPINFOHEADER), 1, 1, 1, 24, 0, 0, 0, 0, 0, 0};
    std::string bytes(reinterpret_cast<const char*>(&file), sizeof(file));
    // One 24-bit pixel takes 3 bytes, and bitmap rows are padded to a multiple of 4, hence four
    // bytes of pixel data after the 14 + 40 bytes of headers.
    bytes += std::string(reinterpret_cast<const char*>(&info), sizeof(info)) + std::string(4, '\x30');
    ASSERT_TRUE(write_file(picture, bytes));
    std::wstring copy = picture;
    ASSERT_TRUE(SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, copy.data(), SPIF_UPDATEINIFILE | SPIF_SENDCHANGE));
  }
  // A destructor, so that a failed ASSERT further down also takes the test picture off the desktop
  // before the test returns.
  struct Reset {
    ~Reset() {
      wchar_t empty[1] = {0};
      SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, empty, SPIF_UPDATEINIFILE);
    }
  } reset;
  const std::wstring marker = host.profile_dir() + L"\\wallpaper_hidden";
  host.settings({{"hide_wallpaper", 1}});
  ASSERT_TRUE(host.start());
  EXPECT_EQ(ask(host, "wallpaper", "wallpaper").value("path", std::string("?")), kelvaron::wide_to_utf8(picture));
  admit(host, controller);
  ASSERT_TRUE(host.process.wait_log("wallpaper hidden while being controlled", kSlowMs));
  // The fallback "?" keeps a reply without a path from passing as the empty path of a hidden
  // wallpaper.
  EXPECT_EQ(ask(host, "wallpaper", "wallpaper").value("path", std::string("?")), "");
  EXPECT_TRUE(file_exists(marker));
  end_session(host, controller);
  ASSERT_TRUE(host.process.wait_log("wallpaper restored", kSlowMs));
  EXPECT_EQ(ask(host, "wallpaper", "wallpaper").value("path", std::string("?")), kelvaron::wide_to_utf8(picture));
  EXPECT_FALSE(file_exists(marker));

  std::unique_ptr<Controller> second = connect_when_let_in(host.port);
  ASSERT_TRUE(second);
  admit(host, *second);
  // The marker was gone after the first session, so its return proves that the second one has
  // hidden the wallpaper. The kill must not come earlier, or there would be nothing to repair.
  ASSERT_TRUE(pump_ui_until([&] { return file_exists(marker); }, kSlowMs));
  host.process.kill();
  ScriptedProcess again;
  start_again(host, &again);
  EXPECT_FALSE(file_exists(marker));
  EXPECT_TRUE(again.wait_log("wallpaper restored", kSlowMs));
  EXPECT_FALSE(again.has_log("failed"));
}

TEST_F(HostEffects, VirtualDisplayDryRunComesAndGoesWithTheSession) {
  EnvOverride dry(L"KELVARON_VDD_DRY", L"1");
  host.settings({{"virtual_display", 1}});
  ASSERT_TRUE(host.start());
  admit(host, controller);
  EXPECT_EQ(ask(host, "display_count", "displays").value("virtual", -1), 0);
  size_t from = controller.process.event_count();
  controller.control(12, 1);
  EXPECT_EQ(answer(controller, 50, from), 1);
  EXPECT_EQ(ask(host, "display_count", "displays").value("virtual", -1), 1);
  from = controller.process.event_count();
  controller.control(12, 0);
  EXPECT_EQ(answer(controller, 50, from), 0);
  EXPECT_EQ(ask(host, "display_count", "displays").value("virtual", -1), 0);

  from = controller.process.event_count();
  // The size travels in one value, 1280 in the upper 16 bits and 720 in the lower: 1280 * 65536 +
  // 720 = 83886800.
  controller.control(12, (1280u << 16) | 720u);
  EXPECT_EQ(answer(controller, 50, from), 1);
  // The second removal: the end of the session's, after the one of the step
  // before.
  const auto removals = [&] {
    size_t n = 0;
    for (const std::string& line : host.process.logs()) n += line.find("virtual display: removed (dry run)") != std::string::npos;
    return n;
  };
  end_session(host, controller);
  ASSERT_TRUE(pump_ui_until([&] { return removals() >= 2; }, kSlowMs));
  EXPECT_EQ(ask(host, "display_count", "displays").value("virtual", -1), 0);
}

TEST_F(HostEffects, VirtualDisplayIsRefusedWhereNotOffered) {
  ASSERT_TRUE(host.start());  // the setting is off
  admit(host, controller);
  const size_t from = controller.process.event_count();
  controller.control(12, 1);
  EXPECT_EQ(answer(controller, 50, from), 2);
  // Checked after the refusal has arrived, when the host has already dealt with the request.
  EXPECT_FALSE(host.fired(32));
}

TEST_F(HostEffects, PrivacyScreenUnderWineWarnsAndLeavesNothing) {
  if (!running_under_wine()) GTEST_SKIP() << "a real system may support capture exclusion";
  ASSERT_TRUE(host.start());
  admit(host, controller);
  const size_t from = host.process.event_count();
  controller.control(9, 1);
  const json notice = host.process.wait_for("notice", kSlowMs, from);
  EXPECT_EQ(notice.value("kind", std::string()), "warning");
  EXPECT_EQ(notice.value("text", std::string()), "本机系统不支持隐私屏（需要 Windows 10 2004 及以上）");
  // FindWindowW searches the top-level windows of other processes too, so this covers the host's.
  EXPECT_EQ(FindWindowW(L"KelvaronPrivacy", nullptr), nullptr);
  EXPECT_TRUE(host.process.wait_log("input lock off", kSlowMs));
}

// The host's Ctrl+Alt+Del under Wine: six injected keys with the origin mark,
// seen by a low-level hook in this process, and the host lives on.
std::vector<KBDLLHOOKSTRUCT>* g_keys = nullptr;
// Windows calls a low-level hook on the thread that installed it, while that thread handles
// messages. The test body and this function therefore share g_keys without a lock.
LRESULT CALLBACK see_keys(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && g_keys) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    if (k->dwExtraInfo == kelvaron::kInputMarker) {
      g_keys->push_back(*k);
      // A nonzero result swallows the key, so the injected combination does not reach the rest of
      // the desktop; unmarked keys are passed on.
      return 1;
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST_F(HostEffects, CtrlAltDelUnderWineSendsTheKeysAndTheHostLives) {
  if (!running_under_wine()) GTEST_SKIP() << "only Wine's SendSAS ends the calling process";
  use_ui_dispatcher();
  ASSERT_TRUE(host.start());
  admit(host, controller);
  std::vector<KBDLLHOOKSTRUCT> keys;
  g_keys = &keys;
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, see_keys, GetModuleHandleW(nullptr), 0);
  ASSERT_NE(hook, nullptr);
  controller.control(1, 0);
  // Pumping is what lets the hook run at all; a plain sleep here would collect no keys. Six are
  // three presses and three releases.
  EXPECT_TRUE(pump_ui_until([&] { return keys.size() >= 6; }, kSlowMs));
  UnhookWindowsHookEx(hook);
  // Cleared after unhooking and before `keys` goes out of scope, so the global never points to a
  // dead vector.
  g_keys = nullptr;
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_FALSE(ask(host, "awake", "awake").empty());  // still answering
  EXPECT_TRUE(host.process.running());
}

}  // namespace
}  // namespace kvtest
