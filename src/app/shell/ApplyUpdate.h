// The last step of an update, run by the new program file itself from where
// it was downloaded, so that the old file is no longer in use when it is
// overwritten:
//   --apply-update "<target>" <pid> [restart arguments...]
//     waits for the old interface process, copies itself over the target
//     (asking for elevation when the file is protected) and starts it;
//   --apply-service-update "<target>"
//     run by the service's updater as LocalSystem: stops the service, ends
//     every process still running the old file, keeps a backup, copies itself
//     over the target and starts the service again, rolling back when the new
//     version does not start.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/UniqueHandle.h"

namespace kelvaron {

constexpr int kApplyCopyTries = 20;
constexpr DWORD kApplyCopyPauseMs = 500;
constexpr DWORD kApplyWaitOldProcessMs = 30000;
constexpr DWORD kServiceUpdateStopWaitMs = 30000;
constexpr DWORD kServiceUpdateStopPollMs = 200;
constexpr DWORD kServiceUpdateReplaceBudgetMs = 15000;
constexpr DWORD kServiceUpdateReplacePauseMs = 300;
constexpr DWORD kServiceUpdateEndWaitMs = 3000;

// Where the update steps meet the system; tests replace members.
struct ApplySystem {
  std::function<std::wstring()> own_path;  // module_path
  std::function<bool()> elevated;          // is_elevated
  std::function<bool()> local_system;      // is_local_system
  std::function<void(DWORD ms)> sleep;     // Sleep
  std::function<int64_t()> clock;          // now_ms
  std::function<UniqueHandle(const std::wstring& path)> pin;  // pin_running_image
};
ApplySystem real_apply_system();

// The restart arguments as one command-line tail that CommandLineToArgvW
// splits back into exactly `arguments`; empty for none.
std::wstring join_restart_arguments(const std::vector<std::wstring>::const_iterator& first,
                                    const std::vector<std::wstring>::const_iterator& last);

// -1 when "--apply-update" is absent, otherwise the exit code.
int apply_update(const std::vector<std::wstring>& args);
int apply_update(const std::vector<std::wstring>& args, const ApplySystem& system);

int apply_service_update(const std::wstring& target);
int apply_service_update(const std::wstring& target, const ApplySystem& system);

// The file at `path`, opened so that nobody can change it, when it is the
// very file this process runs from; none otherwise.
UniqueHandle pin_running_image(const std::wstring& path);

}  // namespace kelvaron
