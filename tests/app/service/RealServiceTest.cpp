// The real service under Wine's service manager: the test build of the
// program is copied to a folder on C: and installed with --install-service.
// Under Wine services run as the desktop user in session 1, and every file
// carries a descriptor that lets Everyone in; the installing child gets a
// safe one through the test build's switch.
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <future>
#include <regex>

#include "app/shell/Prefs.h"
#include "app/shell/Service.h"
#include "support/ChildProcess.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

constexpr wchar_t kFolder[] = L"C:\\KelvaronServiceTest";
constexpr wchar_t kTrickyFolder[] = L"C:\\KelvaronServiceTest\\--system-host";

std::wstring program() { return std::wstring(kFolder) + L"\\kelvaron.exe"; }
std::wstring tricky_program() { return std::wstring(kTrickyFolder) + L"\\kelvaron.exe"; }

// The text of the daily logs `base`-YYYY-MM-DD.log in `folder`, oldest first.
std::string daily_log_text(const std::wstring& folder, const std::wstring& base) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW((folder + L"\\" + base + L"-2*.log").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return {};
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::wstring& name : names) text += kvtest::read_file(folder + L"\\" + name);
  return text;
}

// The service logs into the data folder of the account it runs as: under
// Wine, the desktop user's.
std::wstring service_log_folder() {
  PWSTR folder = nullptr;
  std::wstring path;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) {
    path = std::wstring(folder) + L"\\Kelvaron\\logs";
  }
  CoTaskMemFree(folder);
  return path;
}

std::string service_log() { return daily_log_text(service_log_folder(), L"Kelvaron-service"); }

// The text the service logged after `from` bytes.
std::string service_log_since(size_t from) {
  const std::string all = service_log();
  return all.size() > from ? all.substr(from) : std::string();
}

size_t service_log_size() { return service_log().size(); }

std::string wait_for_log(size_t from, const std::string& needle, int timeout_ms = 30000) {
  const int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    const std::string text = service_log_since(from);
    if (text.find(needle) != std::string::npos || now_ms() > deadline) return text;
    Sleep(100);
  }
}

// The pid of the first "agent launched" line after `from` in `mode`.
DWORD launched_pid(const std::string& text, const char* mode) {
  const std::regex line(std::string("service: agent launched in session 1 \\(pid ([0-9]+), ") + mode + "\\)");
  std::smatch match;
  if (!std::regex_search(text, match, line)) return 0;
  return static_cast<DWORD>(std::stoul(match[1].str()));
}

struct CountedText {  // the system's UNICODE_STRING
  USHORT length;
  USHORT maximum;
  UINT64 buffer;
};

using QueryInformationProcess = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// A process's command line, read from its process parameters (Wine 8 does
// not answer the direct query for it).
std::wstring command_line_of(HANDLE process) {
  static const auto query = reinterpret_cast<QueryInformationProcess>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  UINT64 basic[6] = {};  // PROCESS_BASIC_INFORMATION: the PEB's address is the second field
  ULONG size = 0;
  if (!query || query(process, 0, basic, sizeof(basic), &size) != 0) return {};
  UINT64 parameters = 0;
  CountedText line{};
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, reinterpret_cast<void*>(basic[1] + 0x20), &parameters, sizeof(parameters), &read) ||
      !ReadProcessMemory(process, reinterpret_cast<void*>(parameters + 0x70), &line, sizeof(line), &read)) {
    return {};
  }
  std::wstring text(line.length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, reinterpret_cast<void*>(line.buffer), text.data(), line.length, &read)) return {};
  return text;
}

// The command line of an agent the service has just launched: until the new
// process has its parameters in place (a loaded machine takes a while) the
// read finds nothing.
std::wstring launched_command_line(HANDLE process) {
  std::wstring line;
  for (int i = 0; i < 200 && (line = command_line_of(process)).empty(); ++i) Sleep(50);
  return line;
}

// Every process running one of the test's copies, with its parent and
// command line: who still held the program file when a replace failed.
std::string processes_running_copies() {
  std::string listed;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return listed;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  const std::wstring prefix = std::wstring(kFolder) + L"\\";
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
    if (!process) continue;
    wchar_t image[1024];
    DWORD size = 1024;
    if (QueryFullProcessImageNameW(process, 0, image, &size) && _wcsnicmp(image, prefix.c_str(), prefix.size()) == 0) {
      listed += "pid " + std::to_string(entry.th32ProcessID) + " (parent " + std::to_string(entry.th32ParentProcessID) +
                "): " + wide_to_utf8(command_line_of(process)) + "\n";
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return listed;
}

struct ServiceFacts {
  bool exists = false;
  DWORD state = 0;
  DWORD type = 0;
  DWORD start = 0;
  std::wstring binary, display, description;
};

ServiceFacts service_facts() {
  ServiceFacts facts;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return facts;
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (service) {
    facts.exists = true;
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status)) facts.state = status.dwCurrentState;
    std::vector<unsigned char> buffer(8192);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
      facts.type = config->dwServiceType;
      facts.start = config->dwStartType;
      facts.binary = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
      facts.display = config->lpDisplayName ? config->lpDisplayName : L"";
    }
    auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
    if (QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer.data(), static_cast<DWORD>(buffer.size()),
                             &needed) &&
        description->lpDescription) {
      facts.description = description->lpDescription;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return facts;
}

bool wait_for_state(DWORD state, int timeout_ms = 20000) {
  const int64_t deadline = now_ms() + timeout_ms;
  while (service_facts().state != state) {
    if (now_ms() > deadline) return false;
    Sleep(100);
  }
  return true;
}

bool stop_service() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
  const bool stopped = service && stop_service_and_wait(service);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return stopped;
}

// The text the installing program logged after `from` bytes (it logs as
// the desktop user, beside the service).
std::string program_log_since(size_t from) {
  const std::string all = daily_log_text(service_log_folder(), L"Kelvaron");
  return all.size() > from ? all.substr(from) : std::string();
}

// Wine's service manager now and then fails to start the service's process on
// a loaded machine: StartService answers ERROR_INTERNAL_ERROR and the program
// never ran. Only that install is run again, up to three times in all, and
// says so; any other failure (a service that crashed or was slow to reach its
// dispatcher, a stop or a reconfigure that failed) is the install's answer.
std::optional<DWORD> run_program(const std::wstring& exe, const std::wstring& arguments, bool safe = true) {
  kvtest::EnvOverride safe_location(L"KELVARON_TEST_SAFE_LOCATION",
                                    safe ? std::optional<std::wstring>(L"1") : std::nullopt);
  const bool installs = arguments.rfind(L"--install-service", 0) == 0;
  std::optional<DWORD> code;
  for (int attempt = 1;; ++attempt) {
    const size_t program_from = daily_log_text(service_log_folder(), L"Kelvaron").size();
    const size_t service_from = service_log_size();
    code = kvtest::run_process(L"\"" + exe + L"\" " + arguments, 60000);
    if (!installs || code != DWORD{1} || attempt == 3) break;
    const ServiceFacts facts = service_facts();
    const bool never_ran = service_log_since(service_from).empty();
    const std::string said = program_log_since(program_from);
    if (!facts.exists || facts.state != SERVICE_STOPPED || !never_ran ||
        said.find("service: StartService failed (1359)") == std::string::npos) {
      break;
    }
    fprintf(stderr, "kelvaron-retry: Wine's service manager did not start the service (StartService 1359, "
                    "the service never ran); installing once more\n");
  }
  return code;
}

class RealService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The agents open the default profile's main window: its host stays off,
    // so nothing listens on the host's ports or leaves this machine.
    const std::wstring previous = kelvaron::pref_root;
    kelvaron::pref_root = kelvaron::pref_root_for(L"");
    kelvaron::pref_set_bool("host/listen", false);
    kelvaron::pref_root = previous;
    CreateDirectoryW(kFolder, nullptr);
    CreateDirectoryW(kTrickyFolder, nullptr);
    const std::wstring built = kvtest::exe_dir() + L"\\kelvaron.exe";
    ASSERT_TRUE(CopyFileW(built.c_str(), program().c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(built.c_str(), tricky_program().c_str(), FALSE));
    uninstall_service();
  }
  static void TearDownTestSuite() {
    uninstall_service();
    end_agents();
    kvtest::remove_tree(kFolder);
  }
  void TearDown() override {
    uninstall_service();
    end_agents();
  }

  // Keeps the agent open, so that its end can be seen after its pid is gone.
  static HANDLE hold_agent(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process) agents().push_back(process);
    return process;
  }
  // Ends the agents held and every other process started from the test's
  // copies (agents of a service that an update step restarted).
  static void end_agents() {
    for (HANDLE process : agents()) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
    agents().clear();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    const std::wstring prefix = std::wstring(kFolder) + L"\\";
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                   entry.th32ProcessID);
      if (!process) continue;
      wchar_t image[1024];
      DWORD size = 1024;
      if (QueryFullProcessImageNameW(process, 0, image, &size) && _wcsnicmp(image, prefix.c_str(), prefix.size()) == 0) {
        TerminateProcess(process, 0);
        WaitForSingleObject(process, 5000);
      }
      CloseHandle(process);
    }
    CloseHandle(snapshot);
  }
  static std::vector<HANDLE>& agents() {
    static std::vector<HANDLE> held;
    return held;
  }
};

TEST_F(RealService, InstallsRunsTheAgentReconfiguresToSystemHostAndUninstalls) {
  size_t from = service_log_size();
  ASSERT_EQ(run_program(program(), L"--install-service"), DWORD{0});
  ServiceFacts facts = service_facts();
  EXPECT_EQ(facts.type & SERVICE_WIN32_OWN_PROCESS, DWORD{SERVICE_WIN32_OWN_PROCESS});
  EXPECT_EQ(facts.start, DWORD{SERVICE_AUTO_START});
  EXPECT_EQ(facts.binary, L"\"" + program() + L"\" --run-service");
  EXPECT_EQ(facts.display, L"澄隼 Kelvaron");
  EXPECT_EQ(facts.description, kServiceDescription);
  EXPECT_TRUE(wait_for_state(SERVICE_RUNNING));

  std::string log = wait_for_log(from, ", user)");
  EXPECT_NE(log.find("service: running (session 0), tracking active console session"), std::string::npos) << log;
  const DWORD user_agent = launched_pid(log, "user");
  ASSERT_NE(user_agent, 0u) << log;
  HANDLE user_process = hold_agent(user_agent);
  ASSERT_NE(user_process, nullptr);
  const std::wstring user_line = launched_command_line(user_process);
  EXPECT_TRUE(user_line.ends_with(L"--tray --from-service")) << wide_to_utf8(user_line);

  // A user-mode agent outlives the service's stop; ended here, the agent of
  // the reconfigured service has the desktop to itself.
  ASSERT_TRUE(stop_service());
  EXPECT_EQ(WaitForSingleObject(user_process, 0), DWORD{WAIT_TIMEOUT});
  end_agents();

  from = service_log_size();
  ASSERT_EQ(run_program(program(), L"--install-service --system-host"), DWORD{0});
  EXPECT_EQ(service_facts().binary, L"\"" + program() + L"\" --run-service --system-host");
  log = wait_for_log(from, ", SYSTEM)");
  const DWORD system_agent = launched_pid(log, "SYSTEM");
  ASSERT_NE(system_agent, 0u) << log;
  HANDLE system_process = hold_agent(system_agent);
  ASSERT_NE(system_process, nullptr);
  const std::wstring system_line = launched_command_line(system_process);
  EXPECT_TRUE(system_line.ends_with(L"--tray --from-service --system-host")) << wide_to_utf8(system_line);

  from = service_log_size();
  EXPECT_EQ(run_program(program(), L"--uninstall-service"), DWORD{0});
  EXPECT_FALSE(service_facts().exists);
  EXPECT_EQ(WaitForSingleObject(system_process, 10000), DWORD{WAIT_OBJECT_0});
  EXPECT_NE(wait_for_log(from, "service: terminating previous SYSTEM agent").find("terminating previous SYSTEM agent"),
            std::string::npos);
  EXPECT_EQ(run_program(program(), L"--uninstall-service"), DWORD{0});
}

TEST_F(RealService, RefusesWinesOwnDescriptorAndAShellStart) {
  kvtest::TempDir logs;
  kvtest::EnvOverride data(L"LOCALAPPDATA", logs.path());
  EXPECT_EQ(run_program(program(), L"--install-service", false), DWORD{1});
  EXPECT_FALSE(service_facts().exists);
  EXPECT_EQ(run_program(program(), L"--run-service"), DWORD{1});
  const std::string install_log = daily_log_text(logs / L"Kelvaron\\logs", L"Kelvaron");
  EXPECT_NE(install_log.find("service: refusing to install from a location writable by "), std::string::npos)
      << install_log;
  const std::string service_log = daily_log_text(logs / L"Kelvaron\\logs", L"Kelvaron-service");
  EXPECT_NE(service_log.find("StartServiceCtrlDispatcher failed (1063) - not launched by SCM?"), std::string::npos)
      << service_log;
}

// A service of that name that takes the stop control and never stops.
class StubbornService {
 public:
  StubbornService() {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    const std::wstring binary = L"\"" + kvtest::exe_dir() + L"\\stubborn_service.exe\"";
    service_ = CreateServiceW(manager_, kServiceName, L"stubborn", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    started_ = service_ && StartServiceW(service_, 0, nullptr) && wait_for_state(SERVICE_RUNNING);
  }
  ~StubbornService() {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (service_ && QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                         sizeof(status), &needed) &&
        status.dwProcessId != 0) {
      if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status.dwProcessId)) {
        TerminateProcess(process, 0);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
      }
    }
    if (service_) {
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (manager_) CloseServiceHandle(manager_);
  }
  bool started() const { return started_; }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  bool started_ = false;
};

TEST_F(RealService, AnOldServiceThatDoesNotStopFailsTheReconfigure) {
  StubbornService stubborn;
  ASSERT_TRUE(stubborn.started());
  kvtest::TempDir logs;
  kvtest::EnvOverride data(L"LOCALAPPDATA", logs.path());
  kvtest::EnvOverride wait(L"KELVARON_TEST_STOP_WAIT_MS", L"300");
  EXPECT_EQ(run_program(program(), L"--install-service"), DWORD{1});
  const std::string log = daily_log_text(logs / L"Kelvaron\\logs", L"Kelvaron");
  EXPECT_NE(log.find("service: stop before reconfigure did not complete in time"), std::string::npos) << log;
  EXPECT_EQ(log.find("service installed and started"), std::string::npos) << log;
}

// One started service for two facts: the switch counts only as a whole
// argument, and the machine policy keeps the updater from starting.
TEST_F(RealService, AFolderNamedLikeTheSwitchInstallsUserModeAndThePolicyTurnsTheUpdaterOff) {
  const DWORD one = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Kelvaron", L"NoAutoUpdate", REG_DWORD, &one, sizeof(one)),
            ERROR_SUCCESS);
  const size_t from = service_log_size();
  const std::optional<DWORD> installed = run_program(tricky_program(), L"--install-service");
  // The policy is read after the first launch, so its line comes last.
  const std::string log = wait_for_log(from, "turned off by policy");
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Kelvaron", L"NoAutoUpdate");
  ASSERT_EQ(installed, DWORD{0});
  const DWORD agent = launched_pid(log, "user");
  EXPECT_NE(agent, 0u) << log;
  if (agent != 0) hold_agent(agent);
  EXPECT_EQ(log.find("SYSTEM"), std::string::npos);
  EXPECT_NE(log.find("service: automatic update is turned off by policy"), std::string::npos) << log;
}

TEST_F(RealService, RunModesRefuseMissingArguments) {
  EXPECT_EQ(run_program(program(), L"--apply-service-update"), DWORD{1});
  EXPECT_EQ(run_program(program(), L"--apply-update C:\\KelvaronServiceTest\\t.exe"), DWORD{1});
}

// A service update from a downloaded copy of the program, as the service's
// updater starts it (the test build's switch stands in for LocalSystem).
class ServiceUpdateStep : public RealService {
 protected:
  void SetUp() override {
    CreateDirectoryW(download_dir_.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW((kvtest::exe_dir() + L"\\kelvaron.exe").c_str(), fresh_.c_str(), FALSE));
    // The installed copy differs from the new one by a trailer, so that a
    // restored old file can be told apart.
    const std::string bytes = kvtest::read_file(program());
    ASSERT_TRUE(kvtest::write_file(program(), bytes.substr(0, kvtest::file_size(fresh_)) + "OLD VERSION"));
    old_size_ = kvtest::file_size(program());
  }
  void TearDown() override {
    RealService::TearDown();
    RemoveDirectoryW(backup_.c_str());
    DeleteFileW(backup_.c_str());
    CopyFileW(fresh_.c_str(), program().c_str(), FALSE);
  }
  std::optional<DWORD> apply() {
    kvtest::EnvOverride data(L"LOCALAPPDATA", logs_.path());
    kvtest::EnvOverride system(L"KELVARON_TEST_LOCAL_SYSTEM", L"1");
    return kvtest::run_process(L"\"" + fresh_ + L"\" --apply-service-update \"" + program() + L"\"", 90000);
  }
  std::string update_log() const { return daily_log_text(logs_ / L"Kelvaron\\logs", L"Kelvaron-service-update"); }
  void install_and_wait() {
    ASSERT_EQ(run_program(program(), L"--install-service"), DWORD{0});
    ASSERT_TRUE(wait_for_state(SERVICE_RUNNING));
  }

  kvtest::TempDir logs_;
  const std::wstring download_dir_ = std::wstring(kFolder) + L"\\download";
  const std::wstring fresh_ = download_dir_ + L"\\Kelvaron-1.0.1.exe";
  const std::wstring backup_ = program() + L".old";
  int64_t old_size_ = 0;
};

// A process that starts from the old file while the others are being ended
// (the interface's codec probe, started by an agent just before it was ended)
// is ended too: the test's own copy starts after the first sweep and keeps
// running while a read handle of the test holds the replace back.
TEST_F(ServiceUpdateStep, EndsTheOldFilesProcessesReplacesItAndStartsTheServiceAgain) {
  install_and_wait();
  kvtest::EnvOverride hang(L"KELVARON_PROBE_HANG", L"1");
  const std::wstring probe_command = L"\"" + program() + L"\" --probe-caps \"" + (logs_ / L"caps.json") + L"\"";
  kvtest::ChildProcess probe;
  ASSERT_TRUE(probe.start(probe_command));
  kelvaron::UniqueHandle hold(CreateFileW(program().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                          nullptr));
  ASSERT_TRUE(hold);
  kvtest::EnvOverride budget(L"KELVARON_APPLY_WAIT_MS", L"45000");
  auto applied = std::async(std::launch::async, [&] { return apply(); });
  const std::string ended = "service update: ending pid " + std::to_string(probe.pid()) + " (still running the old file)";
  const int64_t deadline = now_ms() + 60000;
  while (update_log().find(ended) == std::string::npos && now_ms() < deadline) Sleep(50);
  kvtest::ChildProcess late;
  ASSERT_TRUE(late.start(probe_command));
  hold.reset();
  EXPECT_EQ(applied.get(), DWORD{0});
  const std::string log = update_log();
  EXPECT_NE(log.find(ended), std::string::npos) << log;
  EXPECT_NE(log.find("service update: ending pid " + std::to_string(late.pid()) + " (still running the old file)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("service update: program file replaced, service restarted"), std::string::npos)
      << log << "still running the test's copies:\n"
      << processes_running_copies();
  EXPECT_TRUE(probe.wait(0).has_value());
  EXPECT_TRUE(late.wait(0).has_value());
  EXPECT_EQ(kvtest::file_size(program()), kvtest::file_size(fresh_));
  EXPECT_FALSE(kvtest::file_exists(backup_));
  EXPECT_EQ(service_facts().state, DWORD{SERVICE_RUNNING});
}

TEST_F(ServiceUpdateStep, AVersionThatDoesNotStartIsRolledBack) {
  install_and_wait();
  {
    // The service's command line no longer reaches the control dispatcher.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_CHANGE_CONFIG);
    const std::wstring broken = L"\"" + program() + L"\" --setup none";
    EXPECT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, broken.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }
  EXPECT_EQ(apply(), DWORD{5});
  EXPECT_NE(update_log().find("service update: the service does not start with the new version, putting the old one back"),
            std::string::npos);
  EXPECT_EQ(kvtest::file_size(program()), old_size_);
  EXPECT_FALSE(kvtest::file_exists(backup_));
}

TEST_F(ServiceUpdateStep, WithoutRoomForTheBackupNothingChangesAndTheServiceRunsAgain) {
  install_and_wait();
  ASSERT_TRUE(CreateDirectoryW(backup_.c_str(), nullptr));
  EXPECT_EQ(apply(), DWORD{4});
  EXPECT_EQ(kvtest::file_size(program()), old_size_);
  EXPECT_TRUE(wait_for_state(SERVICE_RUNNING));
}

}  // namespace
}  // namespace kelvaron
