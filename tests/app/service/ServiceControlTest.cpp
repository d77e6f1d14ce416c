// The service's control handler and the small service facts, in process:
// Wine never sends session changes, so the handler is called directly.
#include <wtsapi32.h>

#include "app/shell/Service.h"
#include "app/shell/ServiceMain.h"

namespace kelvaron {
namespace {

// Calls the service's control handler as a plain function and checks its return code, the events
// it signals and the run's state, then checks command-line matching and a registry policy. The
// handler works on whichever run was last passed to set_current_service_run, so the fixture
// creates the events first and publishes the run after. TearDown withdraws the pointer while run_
// still exists.
class ControlHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run_.create_events());
    set_current_service_run(&run_);
  }
  void TearDown() override { set_current_service_run(nullptr); }
  // A zero timeout polls without blocking. The wait must also use up the signal: the lock case
  // below follows three waking cases with no reset in between.
  bool woken() const { return WaitForSingleObject(run_.wake_event(), 0) == WAIT_OBJECT_0; }

  ServiceRun run_;
};

TEST_F(ControlHandler, LogonUnlockAndConsoleConnectWakeTheLoopOtherSessionEventsDoNot) {
  struct Case {
    DWORD event;
    bool wakes;
  };
  for (const Case& c : {Case{WTS_SESSION_LOGON, true}, Case{WTS_SESSION_UNLOCK, true}, Case{WTS_CONSOLE_CONNECT, true},
                        Case{WTS_SESSION_LOCK, false}, Case{WTS_CONSOLE_DISCONNECT, false},
                        Case{WTS_SESSION_LOGOFF, false}}) {
    EXPECT_EQ(service_control_handler(SERVICE_CONTROL_SESSIONCHANGE, c.event, nullptr, nullptr), DWORD{NO_ERROR});
    EXPECT_EQ(woken(), c.wakes) << c.event;
  }
  EXPECT_FALSE(run_.stopping());
}

TEST_F(ControlHandler, UnknownControlsAreNotImplementedAndStopSetsTheFlagAndTheEvent) {
  for (DWORD control : {DWORD{SERVICE_CONTROL_PAUSE}, DWORD{SERVICE_CONTROL_PARAMCHANGE}, DWORD{200}}) {
    EXPECT_EQ(service_control_handler(control, 0, nullptr, nullptr), DWORD{ERROR_CALL_NOT_IMPLEMENTED}) << control;
  }
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr), DWORD{NO_ERROR});
  // Checked before the stop, so the flag seen afterwards can only come from SERVICE_CONTROL_STOP.
  EXPECT_FALSE(run_.stopping());
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), DWORD{NO_ERROR});
  EXPECT_TRUE(run_.stopping());
  EXPECT_EQ(WaitForSingleObject(run_.stop_event(), 0), DWORD{WAIT_OBJECT_0});
  EXPECT_EQ(run_.state(), DWORD{SERVICE_STOP_PENDING});
}

TEST(ServiceArguments, SystemHostIsAWholeArgumentNotAPartOfThePath) {
  struct Case {
    const wchar_t* line;
    bool system_host;
  };
  // The first token is the program, quoted or not, and never matches, so a line holding only
  // --system-host gives false. A longer word such as --system-hosts does not match either.
  for (const Case& c : {Case{L"\"C:\\--system-host\\k.exe\" --run-service", false},
                        Case{L"\"C:\\a --system-host b\\k.exe\" --run-service", false},
                        Case{L"\"C:\\k.exe\" --run-service --system-host", true},
                        Case{L"C:\\k.exe --system-host", true}, Case{L"C:\\k.exe --system-hosts", false},
                        Case{L"--system-host", false}, Case{L"", false}}) {
    EXPECT_EQ(has_whole_argument(c.line, L"--system-host"), c.system_host) << c.line;
  }
  EXPECT_EQ(service_command_line(L"C:\\P F\\k.exe", false), L"\"C:\\P F\\k.exe\" --run-service");
  EXPECT_EQ(service_command_line(L"C:\\P F\\k.exe", true), L"\"C:\\P F\\k.exe\" --run-service --system-host");
}

TEST(ServicePolicy, NoAutoUpdateCountsOnlyWhenSetAndNotZero) {
  const wchar_t* key = L"Software\\Kelvaron";
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, L"NoAutoUpdate");
  EXPECT_FALSE(service_policy_no_auto_update());
  for (DWORD value : {DWORD{0}, DWORD{1}, DWORD{7}}) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"NoAutoUpdate", REG_DWORD, &value, sizeof(value)),
              ERROR_SUCCESS);
    EXPECT_EQ(service_policy_no_auto_update(), value != 0) << value;
  }
  // With its terminator this string takes 4 bytes, as many as a DWORD, so only the value's type
  // tells them apart. The value left by the loop is 7, which would read as set.
  const wchar_t text[] = L"1";
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, L"NoAutoUpdate", REG_SZ, text, sizeof(text));
  EXPECT_FALSE(service_policy_no_auto_update());
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, L"NoAutoUpdate");
}

}  // namespace
}  // namespace kelvaron
