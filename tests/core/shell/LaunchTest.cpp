#include "core/shell/Launch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace kelvaron {
namespace {

// Stands in for the system: notes which way each start went.
struct Recorder {
  bool agent = false;
  bool signed_in = true;
  std::vector<std::string> calls;
  LaunchSystem system;

  Recorder() {
    system.system_agent = [this] { return agent; };
    system.shell_execute = [this](SHELLEXECUTEINFOW*) {
      calls.push_back("shell");
      return TRUE;
    };
    system.create_process = [this](const wchar_t*, wchar_t*, DWORD, const wchar_t*, STARTUPINFOW*,
                                   PROCESS_INFORMATION*) {
      calls.push_back("process");
      return TRUE;
    };
    system.console_user_token = [this] {
      HANDLE token = nullptr;
      if (!signed_in || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return UniqueHandle();
      return UniqueHandle(token);
    };
    system.create_process_as_user = [this](HANDLE token, const wchar_t*, wchar_t*, DWORD, const wchar_t*,
                                           STARTUPINFOW*, PROCESS_INFORMATION*) {
      calls.push_back(token ? "as user" : "as nobody");
      return TRUE;
    };
    set_launch_system_for_tests(&system);
  }
  ~Recorder() { set_launch_system_for_tests(nullptr); }
};

// Each kind of start in and out of the service's agent: out of it every one
// runs as asked; in it only the program's own hidden helpers run with the
// process's rights, a process that may run as the console user does so (and
// not while nobody is signed in), and everything else is refused with a log
// line and the access-denied error.
TEST(Launch, TheSystemAgentStartsNothingWithItsOwnRightsForTheUser) {
  enum class Api { Shell, Process, Allowed };
  const struct {
    const char* what;
    bool agent;
    bool signed_in;
    Api api;
    LaunchRule rule;
    const char* went;  // "" when refused
  } cases[] = {
      {"shell open outside the agent", false, true, Api::Shell, LaunchRule::Refuse, "shell"},
      {"process outside the agent", false, true, Api::Process, LaunchRule::Refuse, "process"},
      {"user's process outside the agent", false, true, Api::Process, LaunchRule::ConsoleUser, "process"},
      {"file manager outside the agent", false, true, Api::Allowed, LaunchRule::Refuse, "allowed"},
      {"shell open in the agent", true, true, Api::Shell, LaunchRule::Refuse, ""},
      {"shell open for the user in the agent", true, true, Api::Shell, LaunchRule::ConsoleUser, ""},
      {"own hidden helper by the shell in the agent", true, true, Api::Shell, LaunchRule::OwnHelper, "shell"},
      {"process in the agent", true, true, Api::Process, LaunchRule::Refuse, ""},
      {"user's process in the agent", true, true, Api::Process, LaunchRule::ConsoleUser, "as user"},
      {"user's process in the agent, nobody signed in", true, false, Api::Process, LaunchRule::ConsoleUser, ""},
      {"own hidden helper in the agent", true, false, Api::Process, LaunchRule::OwnHelper, "process"},
      {"file manager in the agent", true, true, Api::Allowed, LaunchRule::Refuse, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder recorder;
    recorder.agent = c.agent;
    recorder.signed_in = c.signed_in;
    kvtest::LogCapture log;
    SetLastError(0);
    bool started = false;
    if (c.api == Api::Shell) {
      SHELLEXECUTEINFOW info{};
      info.cbSize = sizeof info;
      started = launch_shell(&info, "the thing", c.rule);
    } else if (c.api == Api::Process) {
      std::wstring command = L"\"x.exe\" --y";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      started = launch_process(nullptr, command, 0, &startup, &info, "the thing", c.rule);
    } else {
      started = launch_allowed("the thing");
      if (started) recorder.calls.push_back("allowed");
    }
    const std::string went = c.went;
    EXPECT_EQ(started, !went.empty());
    EXPECT_EQ(recorder.calls, went.empty() ? std::vector<std::string>{} : std::vector<std::string>{went});
    if (went.empty()) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
      EXPECT_EQ(log.count("launch: the thing refused in the system agent"), 1u);
    } else {
      EXPECT_EQ(log.count("refused"), 0u);
    }
  }
}

}  // namespace
}  // namespace kelvaron
