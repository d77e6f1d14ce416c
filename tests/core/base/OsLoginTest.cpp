#include <gtest/gtest.h>

#define SECURITY_WIN32
#include <secext.h>

#include <vector>

#include "core/base/OsLogin.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

class SystemAgentFlag {
 public:
  explicit SystemAgentFlag(bool value) : old_(is_system_agent.exchange(value)) {}
  ~SystemAgentFlag() { is_system_agent.store(old_); }

 private:
  bool old_;
};

struct LogonCall {
  std::wstring domain;
  std::wstring user;
  std::wstring password;
};

// A check whose console user is HOST\someone and whose logon answers `answer`.
PasswordCheckSystem fake_system(DWORD answer, std::vector<LogonCall>* calls) {
  PasswordCheckSystem system;
  system.find_console_user = [](std::wstring* domain, std::wstring* user) {
    *domain = L"HOST";
    *user = L"someone";
    return true;
  };
  system.logon = [answer, calls](const std::wstring& domain, const std::wstring& user, const std::wstring& password) {
    calls->push_back({domain, user, password});
    return answer;
  };
  return system;
}

}  // namespace

TEST(OsLogin, OwnUserIsTheSamNameSplitAtTheBackslash) {
  wchar_t sam[512];
  ULONG size = 512;
  ASSERT_TRUE(GetUserNameExW(NameSamCompatible, sam, &size));
  std::wstring domain;
  std::wstring user;
  ASSERT_TRUE(own_user_name(&domain, &user));
  EXPECT_FALSE(user.empty());
  EXPECT_EQ(domain + L"\\" + user, sam);

  SystemAgentFlag agent(false);
  std::wstring console_domain;
  std::wstring console_name;
  ASSERT_TRUE(console_user(&console_domain, &console_name));
  EXPECT_EQ(console_domain, domain);
  EXPECT_EQ(console_name, user);
  EXPECT_EQ(console_user_name(), std::wstring(sam));
}

TEST(OsLogin, SystemAgentAsksForTheConsoleSessionsUser) {
  std::wstring own_domain;
  std::wstring own;
  ASSERT_TRUE(own_user_name(&own_domain, &own));
  SystemAgentFlag agent(true);
  std::wstring domain;
  std::wstring user;
  // Wine's console session 1 belongs to the desktop user, who runs the tests.
  ASSERT_TRUE(console_user(&domain, &user));
  EXPECT_EQ(user, own);
  EXPECT_EQ(CompareStringOrdinal(domain.c_str(), -1, own_domain.c_str(), -1, TRUE), CSTR_EQUAL);
  EXPECT_EQ(console_user_name(), domain + L"\\" + user);
}

TEST(CheckWindowsPassword, MapsLogonAnswersAndLogsRefusals) {
  const struct {
    DWORD answer;
    uint32_t result;
  } cases[] = {
      {0, kPasswordAccepted},
      {ERROR_LOGON_FAILURE, kPasswordRejected},
      {ERROR_ACCOUNT_RESTRICTION, kPasswordRestricted},
      {ERROR_LOGON_TYPE_NOT_GRANTED, kPasswordRestricted},
      {ERROR_ACCOUNT_DISABLED, kPasswordRejected},
      {ERROR_PASSWORD_EXPIRED, kPasswordRejected},
  };
  for (const auto& c : cases) {
    kvtest::LogCapture log;
    std::vector<LogonCall> calls;
    EXPECT_EQ(check_windows_password(L"pa\u00DFwort", fake_system(c.answer, &calls)), c.result) << c.answer;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].domain, L"HOST");
    EXPECT_EQ(calls[0].user, L"someone");
    EXPECT_EQ(calls[0].password, L"pa\u00DFwort");
    const std::string warning = "[WRN] OsLogin.cpp";
    const std::string line = "os login: the Windows password was not accepted (" + std::to_string(c.answer) + ")";
    if (c.answer == 0) {
      EXPECT_EQ(log.count("os login:"), 0u);
    } else {
      EXPECT_EQ(log.count(line), 1u) << log.text();
      EXPECT_EQ(log.count(warning), 1u) << log.text();
    }
  }
}

TEST(CheckWindowsPassword, EmptyPasswordOrNoConsoleUserTriesNoLogon) {
  std::vector<LogonCall> calls;
  EXPECT_EQ(check_windows_password(std::wstring(), fake_system(0, &calls)), kPasswordRejected);
  PasswordCheckSystem nobody = fake_system(0, &calls);
  nobody.find_console_user = [](std::wstring*, std::wstring*) { return false; };
  EXPECT_EQ(check_windows_password(L"secret", nobody), kPasswordNoConsoleUser);
  EXPECT_TRUE(calls.empty());
}

// Wine's LogonUserW accepts every password and returns a token that is not
// one; the real check must not take that for an accepted password.
TEST(CheckWindowsPassword, RealLogonRefusesAWrongPassword) {
  kvtest::LogCapture log;
  EXPECT_EQ(check_windows_password(L"surely not the password \u2603"), kPasswordRejected);
  EXPECT_EQ(log.count("os login: the Windows password was not accepted ("), 1u);
}

TEST(CheckWindowsPassword, SystemAgentChecksTheConsoleSessionsUser) {
  SystemAgentFlag agent(true);
  std::vector<LogonCall> calls;
  PasswordCheckSystem system = fake_system(0, &calls);
  system.find_console_user = console_user;
  // Wine always has a console user; with one the stand-in logon is reached.
  EXPECT_EQ(check_windows_password(L"x", system), kPasswordAccepted);
  ASSERT_EQ(calls.size(), 1u);
  std::wstring own;
  ASSERT_TRUE(own_user_name(nullptr, &own));
  EXPECT_EQ(calls[0].user, own);
}

#if defined(KELVARON_TEST_BUILD)
// The test password switch, in fresh processes: read once at the first check,
// compared byte for byte in UTF-8, and no logon (or refusal line) happens.
TEST(CheckWindowsPassword, TestSwitchReplacesTheLogonAndIsReadOnce) {
  kvtest::TempDir dir;
  const std::wstring results = dir / L"results.txt";
  const std::wstring child = kvtest::exe_dir() + L"\\oslogin_child.exe";
  struct Run {
    std::optional<std::wstring> value;
    std::wstring steps;
    std::string expected;
  } runs[] = {
      // Set: compared with the password; a later change is not seen.
      {L"sesame", L"sesame Sesame \"\" +KELVARON_OSLOGIN_TEST_PASSWORD=other other sesame",
       "0 0\n1 0\n1 0\n1 0\n0 0\n"},
      // Unset at the first check: the logon decides, also after it is set.
      {std::nullopt, L"abc +KELVARON_OSLOGIN_TEST_PASSWORD=abc abc", "1 1\n1 2\n"},
      // Set before the first check, though after start-up: it counts.
      {std::nullopt, L"+KELVARON_OSLOGIN_TEST_PASSWORD=late late", "0 0\n"},
      // Empty counts as unset.
      {std::wstring(), L"abc", "1 1\n"},
  };
  for (const Run& run : runs) {
    kvtest::TempDir app_data;  // where the child logs
    kvtest::EnvOverride app_data_env(L"LOCALAPPDATA", app_data.path());
    kvtest::EnvOverride env(L"KELVARON_OSLOGIN_TEST_PASSWORD", run.value);
    const auto code = kvtest::run_process(L"\"" + child + L"\" \"" + results + L"\" " + run.steps);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    EXPECT_EQ(kvtest::read_file(results), run.expected) << wide_to_utf8(run.steps);
    const bool logons = run.expected.find(" 0\n") == std::string::npos;
    std::string logged;
    WIN32_FIND_DATAW data;
    const std::wstring logs = app_data.path() + L"\\Kelvaron\\logs";
    HANDLE find = FindFirstFileW((logs + L"\\*.log").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do logged += kvtest::read_file(logs + L"\\" + data.cFileName);
      while (FindNextFileW(find, &data));
      FindClose(find);
    }
    EXPECT_EQ(logged.find("os login:") != std::string::npos, logons) << logged;
  }
}
#endif
