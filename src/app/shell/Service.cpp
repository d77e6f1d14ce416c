/*
 * Manages the service through the service control manager and keeps no state between calls.
 * Installing checks who can write to the program's location, then creates the service or rewrites
 * and stops an existing one, and finally starts it. The command line stored here is the one the
 * service process later searches for its mode switch. Both reconfiguring and uninstalling use the
 * same bounded wait for a stop. Failures are mostly logged where they occur, and callers get just
 * a bool.
 */
#include "app/shell/Service.h"

#include <sddl.h>
#include <shellapi.h>

#include "app/shell/ServiceHandle.h"
#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"

namespace kelvaron {

const wchar_t kServiceDescription[] =
    L"澄隼 Kelvaron unattended host: stays reachable before logon / on the lock screen and runs the UI agent in the "
    L"active user session. 澄隼 Kelvaron 无人值守被控服务：登录前/锁屏时保持在线，并在当前用户会话里运行界面代理。";

namespace {

constexpr wchar_t kPolicyKey[] = L"Software\\Kelvaron";

// The error code comes in as an argument, so it is read before the logging can change the thread's
// last error.
void warn_failed(const wchar_t* call, DWORD error) { LOG_WARN("service: %ls failed (%lu)", call, error); }

// Needs a handle with SERVICE_QUERY_STATUS; `state` is left untouched when the query fails.
bool query_state(SC_HANDLE service, DWORD* state) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return false;
  *state = status.dwCurrentState;
  return true;
}

#if defined(KELVARON_TEST_BUILD)
// Wine gives every file the same descriptor, one that lets Everyone in, so
// the real service tests install with a descriptor only the system and the
// administrators may change.
SecurityDescriptor safe_descriptor_for_tests(const std::wstring&) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYG:SYD:(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                            &sd, nullptr)) {
    return {};
  }
  return SecurityDescriptor(sd);
}
#endif

}  // namespace

std::wstring service_command_line(const std::wstring& program, bool system_host) {
  std::wstring line = L"\"" + program + L"\" --run-service";
  if (system_host) line += L" --system-host";
  return line;
}

// The empty check matters because CommandLineToArgvW answers an empty string with the path of the
// running program. The search starts at index 1, so for "C:\--system-host\Kelvaron.exe"
// --run-service the name --system-host is not found. The comparison is case-sensitive.
bool has_whole_argument(const wchar_t* command_line, const wchar_t* name) {
  if (!command_line || !*command_line) return false;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(command_line, &argc);
  if (!argv) return false;
  bool found = false;
  for (int i = 1; i < argc && !found; ++i) found = wcscmp(argv[i], name) == 0;
  // The array and its strings are one block, so a single LocalFree releases everything.
  LocalFree(argv);
  return found;
}

bool install_service(bool system_host) {
#if defined(KELVARON_TEST_BUILD)
  if (get_env("KELVARON_TEST_SAFE_LOCATION") == "1") return install_service(system_host, safe_descriptor_for_tests);
#endif
  return install_service(system_host, file_security);
}

// The location check comes before the service manager is opened, so a refusal leaves an existing
// service as it was. Success means that the start was accepted or the service was already running;
// it does not wait for SERVICE_RUNNING, unlike start_service_and_wait.
bool install_service(bool system_host, const DescriptorSource& source) {
  std::wstring who;
  if (location_writable_by_others(&who, source)) {
    LOG_ERROR("service: refusing to install from a location writable by %ls: move Kelvaron to Program Files first",
              who.c_str());
    return false;
  }
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    warn_failed(L"OpenSCManager", GetLastError());
    return false;
  }
  const std::wstring command = service_command_line(module_path(), system_host);
  // A null account name makes the service run as LocalSystem. Whoever can change the program file
  // therefore decides what runs under that account, which is why the location is checked first.
  ServiceHandle service(CreateServiceW(manager.get(), kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD error = GetLastError();
    // Only an existing service leads on to reconfiguring; every other error ends the installation.
    if (error != ERROR_SERVICE_EXISTS) {
      warn_failed(L"CreateService", error);
      return false;
    }
    service.reset(OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
    if (!service) {
      warn_failed(L"OpenService", GetLastError());
      return false;
    }
    // SERVICE_NO_CHANGE and the null pointers keep the stored values. The start type is set again,
    // so a service that had been disabled becomes automatic. A running process does not notice the
    // new command line, hence the stop that follows.
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, command.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      warn_failed(L"ChangeServiceConfig", GetLastError());
      return false;
    }
    // The old command line keeps running when the old service does not
    // stop; reporting success then would leave the old mode in place.
    if (!stop_service_and_wait(service.get())) {
      LOG_WARN("service: stop before reconfigure did not complete in time");
      return false;
    }
  }
  // Set for new and existing services alike. The result is ignored because the service works
  // without a description.
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kServiceDescription)};
  ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
  if (!StartServiceW(service.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    warn_failed(L"StartService", GetLastError());
    return false;
  }
  LOG_INFO("service installed and started");
  return true;
}

bool uninstall_service() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    warn_failed(L"OpenSCManager", GetLastError());
    return false;
  }
  ServiceHandle service(OpenServiceW(manager.get(), kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return true;
    warn_failed(L"OpenService", error);
    return false;
  }
  // A service that is still running can be deleted too: Windows marks it and removes it once it
  // has stopped and its open handles are closed. ERROR_SERVICE_MARKED_FOR_DELETE below therefore
  // counts as success.
  if (!stop_service_and_wait(service.get())) LOG_WARN("service: did not stop in time, deleting anyway");
  if (!DeleteService(service.get())) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_MARKED_FOR_DELETE) {
      warn_failed(L"DeleteService", error);
      return false;
    }
  }
  LOG_INFO("service uninstalled");
  return true;
}

// The handle needs SERVICE_STOP and SERVICE_QUERY_STATUS. With the default budget of 10000 ms and
// a poll every 100 ms the state is read up to 100 times after the stop request. Only the sleeps
// are counted, so the real wait can be slightly longer.
bool stop_service_and_wait(SC_HANDLE service) {
  DWORD budget = kServiceStopWaitMs;
#if defined(KELVARON_TEST_BUILD)
  // A service that never stops would cost the test the whole wait.
  if (const int ms = atoi(get_env("KELVARON_TEST_STOP_WAIT_MS").c_str()); ms > 0) budget = static_cast<DWORD>(ms);
#endif
  DWORD state = 0;
  if (!query_state(service, &state)) return false;
  if (state == SERVICE_STOPPED) return true;
  if (state != SERVICE_STOP_PENDING) {
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return false;
  }
  for (DWORD waited = 0; waited < budget; waited += kServiceStopPollMs) {
    Sleep(kServiceStopPollMs);
    if (!query_state(service, &state)) return false;
    if (state == SERVICE_STOPPED) return true;
  }
  return false;
}

// SERVICE_STOPPED after an accepted start means that the service has already ended again, so the
// wait gives up at once. A pending start is polled every 200 ms for about 20 seconds, measured by
// the clock.
bool start_service_and_wait(SC_HANDLE service) {
  if (!StartServiceW(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) return false;
  const int64_t started = now_ms();
  for (;;) {
    DWORD state = 0;
    if (!query_state(service, &state) || state == SERVICE_STOPPED) return false;
    if (state == SERVICE_RUNNING) return true;
    if (now_ms() - started >= kServiceStartWaitMs) return false;
    Sleep(kServiceStartPollMs);
  }
}

// A missing value, or one that is not a REG_DWORD, gives false, which leaves automatic updates on.
bool service_policy_no_auto_update() {
  DWORD value = 0;
  DWORD size = sizeof(value);
  return RegGetValueW(HKEY_LOCAL_MACHINE, kPolicyKey, L"NoAutoUpdate", RRF_RT_REG_DWORD, nullptr, &value, &size) ==
             ERROR_SUCCESS &&
         value != 0;
}

}  // namespace kelvaron
