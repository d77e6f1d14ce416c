/*
 * Replaces an installed program file with the running one, in an interface variant and a service
 * variant. The interface variant waits for the old process, retries the copy, and on a denied copy
 * hands the whole job to an elevated run of itself. The service variant must stop the service and
 * end leftover processes before it copies, and keeps a backup until the service has started or
 * been rolled back. Both reach paths, rights, time and sleep through ApplySystem, and report their
 * outcome as an exit code.
 */
#include "app/shell/ApplyUpdate.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <cstdlib>

#include "app/shell/Service.h"
#include "app/shell/ServiceHandle.h"
#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/shell/Launch.h"

namespace kelvaron {

namespace {

// An empty argument needs quotes or it would vanish from the command line. Backslashes alone need
// none, because the Windows splitting rules treat them specially only before a quote.
bool needs_quotes(const std::wstring& argument) {
  return argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}

// Returns 0 for anything that is not a 32-bit decimal number, and callers take 0 as "no process to
// wait for". The limit of ten digits keeps the 64-bit sum from overflowing: "4294967295" is
// accepted, "4294967296" gives 0.
DWORD parse_pid(const std::wstring& text) {
  if (text.empty() || text.size() > 10) return 0;
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
  }
  return value > 0xFFFFFFFFull ? 0 : static_cast<DWORD>(value);
}

bool start_program(const std::wstring& program, const std::wstring& arguments) {
  std::wstring command = L"\"" + program + L"\"";
  if (!arguments.empty()) command += L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!launch_process(program.c_str(), command, 0, &startup, &info, "the updated program")) return false;
  // Closing the handles does not end the program; it runs on independently of this process.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

// Runs this step again elevated for `target`, without waiting for any process.
int apply_elevated(const std::wstring& own, const std::wstring& target, const std::wstring& restart,
                   const ApplySystem& system) {
  // The handle stays open until this function returns, so the file cannot be rewritten, renamed or
  // deleted between the identity check and the elevated start, nor while the elevated step runs.
  UniqueHandle pinned = system.pin(own);
  if (!pinned) {
    LOG_ERROR("update: the file to run elevated is not the verified one any more, update refused");
    return 3;
  }
  if (own.empty()) return 3;
  // The process id is 0 because the caller has already waited for the old process. The restart
  // arguments arrive quoted where needed and are passed on as they are.
  std::wstring parameters = L"--apply-update \"" + target + L"\" 0";
  if (!restart.empty()) parameters += L" " + restart;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // SEE_MASK_NOCLOSEPROCESS is what fills in hProcess, which is needed below to wait and to read
  // the exit code.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = own.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!launch_shell(&info, "the elevated update step") || !info.hProcess) {
    LOG_WARN("relaunch elevated failed %lu", GetLastError());
    return 3;
  }
  UniqueHandle process(info.hProcess);
  WaitForSingleObject(process.get(), INFINITE);
  // The elevated run copies the file and also starts the target, so its exit code becomes the
  // result here and the caller must not start the program again.
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code)) code = 1;
  return static_cast<int>(code);
}

// Ends every other process whose image is `target`.
void end_processes_running(const std::wstring& target) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    // This process must survive to finish the update, even if it was started from the target
    // itself.
    if (entry.th32ProcessID == GetCurrentProcessId()) continue;
    UniqueHandle process(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
    if (!process) continue;
    wchar_t image[MAX_PATH * 4];
    DWORD size = MAX_PATH * 4;
    // The image path is read through the same handle that ends the process, so a process id reused
    // since the list was taken cannot hit the wrong program. Paths are compared in full, ignoring
    // case.
    if (!QueryFullProcessImageNameW(process.get(), 0, image, &size) || _wcsicmp(image, target.c_str()) != 0) continue;
    LOG_INFO("service update: ending pid %lu (still running the old file)", entry.th32ProcessID);
    TerminateProcess(process.get(), 0);
    // TerminateProcess returns before the process is gone, and its image file stays locked until
    // then. The wait is bounded, so one stuck process delays the update by 3 seconds at most per
    // pass.
    WaitForSingleObject(process.get(), kServiceUpdateEndWaitMs);
  }
}

// Stops the service; false (logged) when it does not stop in time.
bool stop_for_update(ServiceHandle& manager, ServiceHandle& service, const ApplySystem& system) {
  DWORD error = 0;
  manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager) service.reset(OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS));
  bool stopped = false;
  if (!manager || !service) {
    error = GetLastError();
  } else {
    SERVICE_STATUS status{};
    const int64_t started = system.clock();
    // The state is read before anything is sent, so a service that is already stopped succeeds at
    // once. The stop request goes out once and its own result is not used; the state read in later
    // rounds decides. With a 200 ms pause and a 30000 ms limit that is about 150 rounds.
    for (bool sent = false;;) {
      if (!QueryServiceStatus(service.get(), &status)) {
        error = GetLastError();
        break;
      }
      if (status.dwCurrentState == SERVICE_STOPPED) {
        stopped = true;
        break;
      }
      if (!sent) {
        ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
        sent = true;
      }
      if (system.clock() - started >= kServiceUpdateStopWaitMs) {
        error = ERROR_SERVICE_REQUEST_TIMEOUT;
        break;
      }
      system.sleep(kServiceUpdateStopPollMs);
    }
  }
  if (!stopped) LOG_WARN("service update: the service did not stop (%lu), nothing changed", error);
  return stopped;
}

}  // namespace

ApplySystem real_apply_system() {
  ApplySystem system;
  system.own_path = [] { return module_path(); };
  system.elevated = [] { return is_elevated(); };
  system.local_system = [] {
#if defined(KELVARON_TEST_BUILD)
    // Under Wine nothing runs as LocalSystem, the service included.
    if (get_env("KELVARON_TEST_LOCAL_SYSTEM") == "1") return true;
#endif
    return is_local_system();
  };
  system.sleep = [](DWORD ms) { Sleep(ms); };
  system.clock = [] { return now_ms(); };
  system.pin = pin_running_image;
  return system;
}

std::wstring join_restart_arguments(const std::vector<std::wstring>::const_iterator& first,
                                    const std::vector<std::wstring>::const_iterator& last) {
  std::wstring joined;
  for (auto it = first; it != last; ++it) {
    if (it != first) joined += L" ";
    joined += needs_quotes(*it) ? quote_argument(*it) : *it;
  }
  return joined;
}

int apply_update(const std::vector<std::wstring>& args) { return apply_update(args, real_apply_system()); }

int apply_update(const std::vector<std::wstring>& args, const ApplySystem& system) {
  size_t at = 0;
  // The search begins at 1 to skip the program name, which lets 0 stand for "not found".
  for (size_t i = 1; i < args.size() && at == 0; ++i) {
    if (args[i] == L"--apply-update") at = i;
  }
  if (at == 0) return -1;
  // Both the target and the process id are required: with only a target after the switch, 3 - 1 -
  // 1 = 1 and the call ends with 1. This also keeps the indexing below within range.
  if (args.size() - at - 1 < 2) return 1;
  const std::wstring& target = args[at + 1];
  const DWORD pid = parse_pid(args[at + 2]);
  const std::wstring restart = join_restart_arguments(args.begin() + static_cast<std::ptrdiff_t>(at + 3), args.end());

  if (pid != 0) {
    UniqueHandle old(OpenProcess(SYNCHRONIZE, FALSE, pid));
    // A timeout is not treated as an error; the copy loop below copes with a file that is still in
    // use.
    if (old) WaitForSingleObject(old.get(), kApplyWaitOldProcessMs);
  }
  const std::wstring own = system.own_path();
  for (int attempt = 1;; ++attempt) {
    if (CopyFileW(own.c_str(), target.c_str(), FALSE)) break;
    const DWORD error = GetLastError();
    // Elevation is tried at the first denied copy, since waiting would not grant rights. A process
    // that is already elevated keeps retrying instead, so it cannot relaunch itself endlessly.
    if (error == ERROR_ACCESS_DENIED && !system.elevated()) return apply_elevated(own, target, restart, system);
    // No pause follows the last try, so 20 tries have 19 pauses of 500 ms, about 9.5 seconds
    // besides the copies.
    if (attempt == kApplyCopyTries) {
      LOG_WARN("update: cannot replace %ls (%lu)", target.c_str(), error);
      return 3;
    }
    system.sleep(kApplyCopyPauseMs);
  }
  // Here 4 means the file was replaced but the program did not start, whereas 3 means it was not
  // replaced.
  return start_program(target, restart) ? 0 : 4;
}

int apply_service_update(const std::wstring& target) { return apply_service_update(target, real_apply_system()); }

// Exit codes: 0 for replaced, 2 for refused, 3 when the service did not stop, 4 when the backup or
// the replacement failed, and 5 when the new version did not start. A dry run still copies files,
// but leaves the service and other processes alone.
int apply_service_update(const std::wstring& target, const ApplySystem& system) {
  const bool dry = get_env("KELVARON_SETUP_DRY") == "1";
  if (!dry && !system.local_system()) {
    LOG_WARN("service update: refused, this step is only run by the system service");
    return 2;
  }
  const std::wstring own = system.own_path();
  const std::wstring backup = target + L".old";
  ServiceHandle manager;
  ServiceHandle service;
  if (!dry) {
    if (!stop_for_update(manager, service, system)) return 3;
    // This comes after the stop so that the service is no longer running to start more processes
    // from the old file.
    end_processes_running(target);
  }
  // Each failure after the stop must call this, or the machine would be left without its service.
  const auto start_again = [&] {
    if (!dry) start_service_and_wait(service.get());
  };
  // Without a backup a new version that does not start could not be rolled
  // back: change nothing.
  if (!CopyFileW(target.c_str(), backup.c_str(), FALSE)) {
    LOG_WARN("service update: cannot keep a backup of the program file (%lu), the old version stays", GetLastError());
    start_again();
    return 4;
  }
  DWORD budget = kServiceUpdateReplaceBudgetMs;
  // An unset, non-numeric or non-positive setting leaves the default budget in place.
  if (const int ms = atoi(get_env("KELVARON_APPLY_WAIT_MS").c_str()); ms > 0) budget = static_cast<DWORD>(ms);
  const int64_t started = system.clock();
  for (;;) {
    if (CopyFileW(own.c_str(), target.c_str(), FALSE)) break;
    // The error is saved at once because later calls may overwrite it. The budget is tested only
    // after a failed copy, so even a tiny budget allows one try.
    const DWORD error = GetLastError();
    if (system.clock() - started >= budget) {
      LOG_WARN("service update: cannot replace the program file (%lu), the old version stays", error);
      start_again();
      DeleteFileW(backup.c_str());
      return 4;
    }
    // A process ended above may have started another one from the old file
    // just before it went (the interface starts its codec probe so), after
    // the list of processes was taken: end those as well.
    if (!dry) end_processes_running(target);
    system.sleep(kServiceUpdateReplacePauseMs);
  }
  if (dry) {
    LOG_INFO("service update: program file replaced%s", " (dry run: the service was not touched)");
    DeleteFileW(backup.c_str());
    return 0;
  }
  if (start_service_and_wait(service.get())) {
    LOG_INFO("service update: program file replaced%s", ", service restarted");
    DeleteFileW(backup.c_str());
    return 0;
  }
  LOG_WARN("service update: the service does not start with the new version, putting the old one back");
  // The old file must be back in place before the service is started again, and the backup is
  // removed only after that.
  CopyFileW(backup.c_str(), target.c_str(), FALSE);
  start_service_and_wait(service.get());
  DeleteFileW(backup.c_str());
  return 5;
}

UniqueHandle pin_running_image(const std::wstring& path) {
  // The file is opened before it is compared, so what was checked is what stays pinned. Sharing
  // only reads blocks writing, renaming and deleting while still allowing the file to be launched.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return {};
  wchar_t mapped[MAX_PATH * 4];
  // An address inside this module leads to the file its code is mapped from. The name comes back
  // as a device path, which the GLOBALROOT prefix below makes usable with CreateFileW.
  if (!GetMappedFileNameW(GetCurrentProcess(), reinterpret_cast<void*>(&pin_running_image), mapped, MAX_PATH * 4)) {
    return {};
  }
  const std::wstring device = std::wstring(L"\\\\?\\GLOBALROOT") + mapped;
  // Asking for attributes only, with full sharing, keeps this second handle from conflicting with
  // the pinned one.
  UniqueHandle image(CreateFileW(device.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
  if (!image) return {};
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!GetFileInformationByHandle(file.get(), &a) || !GetFileInformationByHandle(image.get(), &b)) return {};
  // Volume serial number and file index identify the file itself, so different spellings of one
  // path still match, while a copy with equal contents does not.
  if (a.dwVolumeSerialNumber != b.dwVolumeSerialNumber || a.nFileIndexHigh != b.nFileIndexHigh ||
      a.nFileIndexLow != b.nFileIndexLow) {
    return {};
  }
  // The protection lasts only as long as the caller keeps this handle.
  return file;
}

}  // namespace kelvaron
