// The Windows service "KelvaronHost": installing, reconfiguring and removing
// it with the service control manager, and the waits for its stop and start.
// The service process itself (its main function, control handler and the
// agent it keeps) lives in ServiceMain and ServiceAgent.
//
// Any thread; every call opens and closes its own manager handles.
#pragma once

#include <windows.h>

#include <string>

#include "core/shell/Privilege.h"

namespace kelvaron {

constexpr wchar_t kServiceName[] = L"KelvaronHost";
constexpr wchar_t kServiceDisplayName[] = L"澄隼 Kelvaron";
extern const wchar_t kServiceDescription[];

constexpr DWORD kServiceStopWaitMs = 10000;
constexpr DWORD kServiceStopPollMs = 100;
constexpr DWORD kServiceStartWaitMs = 20000;
constexpr DWORD kServiceStartPollMs = 200;

// "<program>" --run-service, with --system-host for a system-host service.
std::wstring service_command_line(const std::wstring& program, bool system_host);

// Whether `command_line` holds `name` as one whole argument after the program
// path (a folder named like the switch does not count).
bool has_whole_argument(const wchar_t* command_line, const wchar_t* name);

// Installs the service, or reconfigures an existing one, and starts it. Refused
// when ordinary accounts could replace the program file or its folder.
bool install_service(bool system_host);
// The descriptor source used for that check (tests give a safe one).
bool install_service(bool system_host, const DescriptorSource& source);

// Stops and deletes the service; true also when it does not exist.
bool uninstall_service();

// Sends stop unless already stopping and waits up to kServiceStopWaitMs.
bool stop_service_and_wait(SC_HANDLE service);
// Starts the service (already running counts) and waits for it to run.
bool start_service_and_wait(SC_HANDLE service);

// The machine policy HKLM "Software\Kelvaron" "NoAutoUpdate" is set and not 0.
bool service_policy_no_auto_update();

}  // namespace kelvaron
