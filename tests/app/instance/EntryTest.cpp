// The built program under Xvfb: run modes, the first instance of a profile
// and what second launches of it do, told by exit codes and the profiles'
// logs. One instance of profile "p" serves every case of the suite.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "InstanceTesting.h"
#include "app/main/MainWindow.h"
#include "app/shell/Prefs.h"
#include "app/shell/PipeOwner.h"
#include "app/shell/SingleInstance.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiWindowTest.h"

namespace {

std::wstring program() { return L"\"" + kvtest::exe_dir() + L"\\kelvaron.exe\""; }

// The log of a profile's processes (of today, for the default profile's daily files).
std::string profile_log(const std::wstring& profile) {
  const std::wstring base = profile.empty() ? L"Kelvaron" : L"Kelvaron-" + profile;
  std::wstring stem = base;
  if (kelvaron::is_daily_log_base(base)) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t date[16];
    swprintf(date, 16, L"-%04u-%02u-%02u", t.wYear, t.wMonth, t.wDay);
    stem += date;
  }
  return kvtest::read_file(kelvaron::log_root_dir() + L"\\logs\\" + stem + L".log");
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool wait_log(const std::wstring& profile, const std::string& needle, size_t at_least = 1) {
  return kvtest::pump_until([&] { return count(profile_log(profile), needle) >= at_least; }, 60000);
}

HWND wait_window(const kvtest::ChildProcess& child, const wchar_t* class_name) {
  HWND found = nullptr;
  kvtest::pump_until([&] { return (found = kvtest::window_of(child.pid(), class_name)) != nullptr; }, 60000);
  return found;
}

// Closes a running instance by its main window: it ends with 0. Its profile
// has the close action "quit" (keep_hosts_off), as closing otherwise hides
// the window to its tray icon.
std::optional<DWORD> close_instance(kvtest::ChildProcess& child) {
  HWND main = kvtest::window_of(child.pid(), kelvaron::kMainWindowClass);
  if (!main) return std::nullopt;
  PostMessageW(main, WM_CLOSE, 0, 0);
  return child.wait(60000);
}

// Ends the service's agent, whose main window always closes to the tray, as
// Windows ending the session does: it ends with 0.
std::optional<DWORD> end_agent_session(kvtest::ChildProcess& child) {
  HWND main = kvtest::window_of(child.pid(), kelvaron::kMainWindowClass);
  if (!main) return std::nullopt;
  PostMessageW(main, WM_ENDSESSION, TRUE, 0);
  return child.wait(60000);
}

std::wstring hkcu_text(const std::wstring& key, const wchar_t* name) {
  wchar_t buffer[1024] = {};
  DWORD bytes = sizeof buffer - sizeof(wchar_t);
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  return buffer;
}

std::optional<DWORD> launch(const std::wstring& arguments) {
  return kvtest::run_process(program() + L" " + arguments, 90000);
}

// The profiles whose main window opens here keep their host off (the entry's
// tests hold neither the host's ports nor a relay of their own) and quit when
// their window is closed.
void keep_hosts_off() {
  const std::wstring previous = kelvaron::pref_root;
  for (const wchar_t* profile : {L"", L"p", L"q", L"s", L"u"}) {
    kelvaron::pref_root = kelvaron::pref_root_for(profile);
    kelvaron::pref_set_bool("host/listen", false);
    kelvaron::pref_set_text("window/close_action", L"quit");
  }
  kelvaron::pref_root = previous;
}

class Entry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keep_hosts_off();
    log_ = new kvtest::LogCapture;
    no_consent_ = new kvtest::EnvOverride(L"KELVARON_NO_LEGAL_PROMPT", L"1");
    no_probe_ = new kvtest::EnvOverride(L"KELVARON_NO_CAPS_PROBE", L"1");
    p_ = new kvtest::ChildProcess;
    // An unparsable --wait-pid does not hold the start.
    ASSERT_TRUE(p_->start(program() + L" --profile p --wait-pid x"));
    ASSERT_NE(wait_window(*p_, kelvaron::kMainWindowClass), nullptr);
    // The window shows before the entry hands it the pipe's commands; a second
    // launch retries until it is taken, after which "p" takes every command.
    ASSERT_EQ(launch(L"--profile p"), std::optional<DWORD>(0));
    ASSERT_TRUE(wait_log(L"p", "main window: raised for a second launch"));
  }
  static void TearDownTestSuite() {
    if (p_) {
      EXPECT_EQ(close_instance(*p_), std::optional<DWORD>(0));
    }
    delete p_;
    delete no_probe_;
    delete no_consent_;
    delete log_;
  }

  static kvtest::LogCapture* log_;
  static kvtest::EnvOverride* no_consent_;
  static kvtest::EnvOverride* no_probe_;
  static kvtest::ChildProcess* p_;
};

kvtest::LogCapture* Entry::log_ = nullptr;
kvtest::EnvOverride* Entry::no_consent_ = nullptr;
kvtest::EnvOverride* Entry::no_probe_ = nullptr;
kvtest::ChildProcess* Entry::p_ = nullptr;

constexpr char kRaised[] = "main window: raised for a second launch";

// The running instance serves its pipe in this session under this user; a
// client that connects and closes raises it. Such a client waits for no
// receipt and cannot try again, so the window takes its raise however busy
// it is.
TEST_F(Entry, PipeIsNamedForTheSessionAndOwnedByTheUser) {
  const size_t before = profile_log(L"p").size();
  const size_t raised = count(profile_log(L"p"), kRaised);
  DWORD error = 0;
  kelvaron::UniqueHandle pipe = kelvaron::open_pipe_until(
      L"\\\\.\\pipe\\Kelvaron.SingleInstance.p.1", GENERIC_READ | GENERIC_WRITE, GetTickCount64() + 10000, &error);
  ASSERT_TRUE(pipe.valid()) << error;
  EXPECT_TRUE(kelvaron::pipe_server_is_ours(pipe.get()));
  pipe.reset();
  EXPECT_TRUE(wait_log(L"p", kRaised, raised + 1));
  EXPECT_EQ(count(profile_log(L"p").substr(before), "single-instance pipe: 'raise'"), 0u)
      << "the raise was dropped or refused";
}

// Second launches: a plain one (and a bare --probe-caps, which is no probe)
// raises the running window; --tray alone contacts nobody; a connect hands
// over without its password reaching any log; all end with 0.
TEST_F(Entry, SecondLaunchesHandOverAndEnd) {
  const size_t raised = count(profile_log(L"p"), kRaised);
  EXPECT_EQ(launch(L"--profile p --tray"), std::optional<DWORD>(0));
  EXPECT_EQ(launch(L"--profile p"), std::optional<DWORD>(0));
  ASSERT_TRUE(wait_log(L"p", kRaised, raised + 1));
  EXPECT_EQ(count(profile_log(L"p"), kRaised), raised + 1);  // the tray launch raised nothing before it

  EXPECT_EQ(launch(L"--profile p --probe-caps"), std::optional<DWORD>(0));
  EXPECT_TRUE(wait_log(L"p", kRaised, raised + 2));

  // The running window takes the connect it was handed; signed out, it
  // holds it until the user signs in.
  const char kHeld[] = "connect: 123 456 789 is held until the user signs in";
  const size_t connects = count(profile_log(L"p"), kHeld);
  EXPECT_EQ(launch(L"--profile p --connect 123456789 --code Xq7pw9 --view-only"), std::optional<DWORD>(0));
  EXPECT_TRUE(wait_log(L"p", kHeld, connects + 1));
  EXPECT_EQ(profile_log(L"p").find("Xq7pw9"), std::string::npos);
  EXPECT_EQ(log_->text().find("Xq7pw9"), std::string::npos);
}

// Switches a link smuggles in after a quote run no mode: the launch is a link
// launch that hands a connect to the running instance.
TEST_F(Entry, LinkLaunchRunsNoMode) {
  const char kConnect[] = "link: asked to connect to 123456789 (link), waiting for the user";
  const size_t connects = count(profile_log(L"p"), kConnect);
  EXPECT_EQ(launch(L"--profile p \"kelvaron://connect/123456789\" --uninstall --quiet"), std::optional<DWORD>(0));
  EXPECT_EQ(launch(L"--profile p \"kelvaron://connect/123456789\" --setup password"), std::optional<DWORD>(0));
  EXPECT_TRUE(wait_log(L"p", kConnect, connects + 2));
  EXPECT_EQ(count(profile_log(L"p"), "link launch: 2 other argument(s) ignored"), 2u);
  EXPECT_EQ(count(profile_log(L"p"), "setup:"), 0u);
}

// Wake without an adapter address on record ends with 3.
TEST_F(Entry, WakeWithoutAnAddressEndsWith3) {
  EXPECT_EQ(launch(L"--profile w --wake 123456789"), std::optional<DWORD>(3));
}

// --wait-pid holds the start until that process has ended.
TEST_F(Entry, WaitPidHoldsTheStartUntilThePredecessorEnds) {
  kvtest::TempDir dir;
  const std::wstring ready = L"kvtest-ready-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring release = L"kvtest-release-" + std::to_wstring(GetCurrentProcessId());
  HANDLE ready_event = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
  HANDLE release_event = CreateEventW(nullptr, TRUE, FALSE, release.c_str());
  kvtest::ChildProcess holder;
  ASSERT_TRUE(holder.start(L"\"" + kvtest::exe_dir() + L"\\hold_file.exe\" " + (dir / L"held") + L" " + ready + L" " +
                           release));
  ASSERT_EQ(WaitForSingleObject(ready_event, 30000), WAIT_OBJECT_0);
  kvtest::ChildProcess waiter;
  ASSERT_TRUE(waiter.start(program() + L" --profile q --wait-pid " + std::to_wstring(holder.pid())));
  const auto started = [] {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Kelvaron.SingleInstance.q");
    if (mutex) CloseHandle(mutex);
    return mutex != nullptr;
  };
  // Three seconds in which the waiter must not start (a quiet window), then
  // the predecessor ends and the start follows.
  EXPECT_FALSE(kvtest::pump_until(started, 3000));
  SetEvent(release_event);
  EXPECT_EQ(holder.wait(30000), std::optional<DWORD>(0));
  ASSERT_NE(wait_window(waiter, kelvaron::kMainWindowClass), nullptr);
  EXPECT_EQ(close_instance(waiter), std::optional<DWORD>(0));
  CloseHandle(ready_event);
  CloseHandle(release_event);
}

// No pipe instance can be created: the start ends with 2.
TEST_F(Entry, PipeUnavailableEndsWith2) {
  kvtest::EnvOverride fail(L"KELVARON_TEST_PIPE_CREATE_ERROR", L"5");
  EXPECT_EQ(launch(L"--profile f"), std::optional<DWORD>(2));
  const std::string text = profile_log(L"f");
  EXPECT_EQ(count(text, "single-instance pipe unavailable (5)"), 1u);
  EXPECT_EQ(count(text, "single-instance pipe unavailable"), 2u);
}

// The mutex is held and a pipe of that name is served by SYSTEM: the second
// launch writes it nothing, tells the user that the program already runs and
// ends with 2 once the dialog is closed with Enter.
TEST_F(Entry, AForeignPipeGetsNoByteAndTheUserIsTold) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Kelvaron.SingleInstance.s");
  ASSERT_NE(mutex, nullptr);
  HANDLE foreign = kvtest::stage_foreign_pipe(L"\\\\.\\pipe\\Kelvaron.SingleInstance.s.1");
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  kvtest::ChildProcess second;
  ASSERT_TRUE(second.start(program() + L" --profile s --connect 123456789 --code Xq7pw9"));
  HWND dialog = wait_window(second, L"KelvaronDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(kvtest::window_title(dialog), L"澄隼已在运行");
  kvtest::press_in(dialog, VK_RETURN);
  EXPECT_EQ(second.wait(60000), std::optional<DWORD>(2));
  EXPECT_EQ(kvtest::bytes_left_in(foreign), 0u);
  CloseHandle(foreign);
  CloseHandle(mutex);
  EXPECT_EQ(count(profile_log(L"s"), "another instance holds the single-instance mutex but its pipe is unreachable"),
            1u);
}

// Declining the consent (closing its dialog) ends the start with 0 before
// any main window, and stores nothing.
TEST_F(Entry, DecliningTheConsentEndsWith0) {
  kvtest::EnvOverride ask(L"KELVARON_NO_LEGAL_PROMPT", std::nullopt);
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Kelvaron\\Kelvaron-c");
  kvtest::ChildProcess first;
  ASSERT_TRUE(first.start(program() + L" --profile c"));
  HWND dialog = wait_window(first, L"KelvaronDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(kvtest::window_title(dialog), L"用户协议与隐私政策");
  EXPECT_EQ(kvtest::window_of(first.pid(), kelvaron::kMainWindowClass), nullptr);
  kvtest::press_in(dialog, VK_ESCAPE);
  EXPECT_EQ(first.wait(60000), std::optional<DWORD>(0));
  EXPECT_EQ(hkcu_text(L"Software\\Kelvaron\\Kelvaron-c\\legal", L"accepted_version"), L"<missing>");
  EXPECT_EQ(count(profile_log(L"c"), "main window"), 0u);
}

// The default profile registers the link protocol (here under a test scheme)
// and a second start writes nothing; the service's agent never registers,
// and a named profile leaves the real scheme alone.
TEST_F(Entry, DefaultProfileRegistersTheLinkProtocolOnce) {
  kvtest::EnvOverride scheme(L"KELVARON_URL_REG_KEY", L"kvtest");
  const std::wstring key = L"Software\\Classes\\kvtest";
  const std::wstring command_key = key + L"\\shell\\open\\command";
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  const std::wstring command = L"\"" + kvtest::exe_dir() + L"\\kelvaron.exe\" \"%1\"";
  FILETIME written{};
  for (int start = 0; start < 2; ++start) {
    kvtest::ChildProcess instance;
    ASSERT_TRUE(instance.start(program()));
    ASSERT_NE(wait_window(instance, kelvaron::kMainWindowClass), nullptr);
    EXPECT_EQ(close_instance(instance), std::optional<DWORD>(0));
    if (start == 0) written = kvtest::key_last_write(command_key);
  }
  EXPECT_EQ(hkcu_text(key, nullptr), L"URL:Kelvaron");
  EXPECT_EQ(hkcu_text(key, L"URL Protocol"), L"");
  EXPECT_EQ(hkcu_text(command_key, nullptr), command);
  FILETIME now = kvtest::key_last_write(command_key);
  EXPECT_EQ(CompareFileTime(&now, &written), 0);
  EXPECT_EQ(count(profile_log(L""), "url protocol: kvtest:// links now open this program"), 1u);

  kvtest::ChildProcess agent;
  ASSERT_TRUE(agent.start(program() + L" --from-service --profile u"));
  ASSERT_NE(wait_window(agent, kelvaron::kMainWindowClass), nullptr);
  EXPECT_EQ(end_agent_session(agent), std::optional<DWORD>(0));
  EXPECT_EQ(hkcu_text(command_key, nullptr), command);
  now = kvtest::key_last_write(command_key);
  EXPECT_EQ(CompareFileTime(&now, &written), 0);
  EXPECT_EQ(count(profile_log(L"u"), "url protocol"), 0u);
  EXPECT_EQ(hkcu_text(L"Software\\Classes\\kelvaron\\shell\\open\\command", nullptr), L"<missing>");
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

}  // namespace
