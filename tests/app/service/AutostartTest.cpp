// Start with Windows against an honest stand-in for schtasks.exe (its task
// table is a file) and the real Run value of the prefix's user.
#include "app/shell/Autostart.h"

#include <sddl.h>

#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

SecurityDescriptor safe_descriptor(const std::wstring&) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &sd,
                                                       nullptr);
  return SecurityDescriptor(sd);
}

// Gives nullopt when the value is missing or does not fit the buffer. RRF_NOEXPAND returns an
// expandable string as stored, with its %names% intact.
std::optional<std::wstring> run_value(DWORD* type = nullptr) {
  wchar_t buffer[2048] = {};
  DWORD size = sizeof(buffer);
  DWORD kind = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName, RRF_RT_ANY | RRF_NOEXPAND, &kind, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type) *type = kind;
  return std::wstring(buffer);
}

// The assertion returns from this helper alone; a failed write marks the test failed, but the
// calling test runs on.
void put_run_value(DWORD type, const void* data, DWORD bytes) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName, type, data, bytes), ERROR_SUCCESS);
}

void put_run_text(DWORD type, const std::wstring& text) {
  // The byte count includes the terminating null, so an empty text still stores 2 bytes.
  put_run_value(type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName);
    // The override is built here because its value is a path inside dir_; being declared after
    // dir_, it is also destroyed first.
    table_env_.emplace(L"KELVARON_TEST_SCHTASKS_TABLE", table());
    hooks(true, true);
  }
  void TearDown() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName);
    set_autostart_hooks_for_tests({});
  }
  // Replaces the whole hook set, so a second call in one test leaves nothing of the first.
  void hooks(bool elevated, bool safe) {
    AutostartTestHooks h;
    h.schtasks_path = kvtest::exe_dir() + L"\\fake_schtasks.exe";
    h.elevated = elevated;
    if (safe) h.descriptors = safe_descriptor;
    set_autostart_hooks_for_tests(h);
  }
  std::wstring table() const { return dir_ / L"tasks.txt"; }
  std::string tasks() const { return kvtest::read_file(table()); }
  std::wstring quoted_program() const { return L"\"" + module_path() + L"\""; }

  kvtest::TempDir dir_;
  std::optional<kvtest::EnvOverride> table_env_;
};

TEST_F(Autostart, ElevatedWithASafeLocationMakesTheTaskAndRemovesTheRunValue) {
  // An old value is planted first, so that its absence below proves a removal.
  put_run_text(REG_SZ, L"\"C:\\old\\kelvaron.exe\" --tray");
  set_autostart(true);
  const std::string table = tasks();
  EXPECT_EQ(table.rfind("Kelvaron Autostart\t", 0), 0u) << table;
  // The program's quotes are escaped inside the /TR pair: C:\k.exe would appear as /TR
  // "\"C:\k.exe\" --tray".
  EXPECT_NE(table.find("/Create /F /RL HIGHEST /SC ONLOGON /TN \"Kelvaron Autostart\" /TR \"\\\"" +
                       wide_to_utf8(module_path()) + "\\\" --tray\""),
            std::string::npos)
      << table;
  EXPECT_FALSE(run_value().has_value());
  EXPECT_TRUE(autostart_enabled());

  // From a normal process the Run value is written and the task stays.
  hooks(false, true);
  set_autostart(true);
  EXPECT_EQ(run_value(), quoted_program() + L" --tray");
  EXPECT_TRUE(autostart_task_exists());

  // The hooks still say not elevated, yet turning autostart off has to clear both the task and the
  // Run value.
  set_autostart(false);
  EXPECT_FALSE(autostart_task_exists());
  EXPECT_FALSE(run_value().has_value());
  EXPECT_FALSE(autostart_enabled());
}

TEST_F(Autostart, AReplaceableProgramOrAFailingToolFallsBackToTheRunValue) {
  kvtest::LogCapture log;
  hooks(true, false);  // Wine's own descriptor lets Everyone in
  set_autostart(true);
  EXPECT_NE(log.text().find("autostart task not created: " + wide_to_utf8(module_path()) + " is writable by "),
            std::string::npos)
      << log.text();
  EXPECT_EQ(tasks(), "");
  EXPECT_EQ(run_value(), quoted_program() + L" --tray");

  // Without this the value written by the first half would satisfy the last check.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName);
  hooks(true, true);
  // The folder does not exist, so the tool cannot write its table and fails with code 3.
  kvtest::EnvOverride unwritable(L"KELVARON_TEST_SCHTASKS_TABLE", dir_ / L"missing\\tasks.txt");
  set_autostart(true);
  EXPECT_EQ(log.count("schtasks create failed rc=3"), 1u) << log.text();
  EXPECT_EQ(run_value(), quoted_program() + L" --tray");
}

TEST_F(Autostart, AToolThatHangsPastItsWaitIsEndedAndCountsAsFailed) {
  kvtest::LogCapture log;
  AutostartTestHooks h;
  h.schtasks_path = kvtest::exe_dir() + L"\\fake_schtasks.exe";
  h.elevated = true;
  h.descriptors = safe_descriptor;
  h.schtasks_wait_ms = 300;
  // The tool is ended only once it hangs: Wine keeps the console host of a
  // console process ended during its start, holding the test's output open.
  HANDLE hanging = CreateEventW(nullptr, TRUE, FALSE, L"KelvaronTestSchtasksHanging");
  ASSERT_NE(hanging, nullptr);
  // The handle is used during set_autostart, so it must stay open until that call returns.
  h.before_ending_tool = [hanging] { EXPECT_EQ(WaitForSingleObject(hanging, 60000), WAIT_OBJECT_0); };
  set_autostart_hooks_for_tests(h);
  kvtest::EnvOverride hang(L"KELVARON_TEST_SCHTASKS_HANG", L"1");
  set_autostart(true);
  // STILL_ACTIVE (259) is what Windows reports as the exit code of a process that has not ended.
  EXPECT_EQ(log.count("schtasks create failed rc=" + std::to_string(STILL_ACTIVE)), 1u) << log.text();
  CloseHandle(hanging);
  EXPECT_EQ(tasks(), "");
  EXPECT_EQ(run_value(), quoted_program() + L" --tray");
}

TEST_F(Autostart, OnlyAPlainNonEmptyRunValueCountsAsEnabled) {
  struct Case {
    const char* what;
    DWORD type;
    std::wstring text;
    bool enabled;
  };
  // The last text is 600 characters plus the null, 1202 bytes, which passes the 1040 limit; the
  // expandable one is refused for its type, not its text.
  const Case cases[] = {
      {"plain", REG_SZ, L"\"C:\\k.exe\" --tray", true},
      {"empty", REG_SZ, L"", false},
      {"expandable", REG_EXPAND_SZ, L"\"%ProgramFiles%\\k.exe\" --tray", false},
      {"over 1040 bytes", REG_SZ, std::wstring(600, L'x'), false},
  };
  for (const Case& c : cases) {
    put_run_text(c.type, c.text);
    EXPECT_EQ(autostart_enabled(), c.enabled) << c.what;
  }
  const DWORD number = 1;
  put_run_value(REG_DWORD, &number, sizeof(number));
  EXPECT_FALSE(autostart_enabled());
}

TEST(AutostartTaskCommand, QuotesTheProgramWithEscapedQuotesInsideOnePair) {
  EXPECT_EQ(autostart_task_command(L"C:\\P F\\k.exe", L"--tray"), L"\"\\\"C:\\P F\\k.exe\\\" --tray\"");
  // Empty arguments leave no trailing space after the program's closing quote.
  EXPECT_EQ(autostart_task_command(L"C:\\k.exe", L""), L"\"\\\"C:\\k.exe\\\"\"");
}

}  // namespace
}  // namespace kelvaron
