// What the virtual display meets of the system: the version and the
// software-device functions, the driver installation (here or in the elevated
// setup process), the display devices, their modes and the desktop topology.
#include <windows.h>
#include <shellapi.h>

#include <mutex>

#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "core/shell/Launch.h"
#include "host/vdd/VddIds.h"
#include "host/vdd/VddPackage.h"
#include "host/vdd/VirtualDisplay.h"

namespace kelvaron {

namespace {

// The least of the software-device API that this program calls (cfgmgr32).
struct SwCreateInfo {
  ULONG cbSize;
  PCWSTR pszInstanceId;
  // Both identifier lists are multi-strings: each identifier ends with a null, and one more null
  // ends the list.
  PCWSTR pszzHardwareIds;
  PCWSTR pszzCompatibleIds;
  const GUID* pContainerId;
  ULONG CapabilityFlags;
  PCWSTR pszDeviceDescription;
  PCWSTR pszDeviceLocation;
  const SECURITY_DESCRIPTOR* pSecurityDescriptor;
};
constexpr ULONG kSwRemovable = 0x1;
constexpr ULONG kSwSilentInstall = 0x2;
constexpr ULONG kSwDriverRequired = 0x8;
using SwCallback = VOID(WINAPI*)(void* device, HRESULT result, PVOID context, PCWSTR instance);
using SwDeviceCreateFn = HRESULT(WINAPI*)(PCWSTR, PCWSTR, const SwCreateInfo*, ULONG, const void*, SwCallback, PVOID,
                                          void**);
using SwDeviceCloseFn = VOID(WINAPI*)(void*);
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

#ifndef SDC_APPLY
constexpr UINT32 SDC_APPLY = 0x80;
constexpr UINT32 SDC_TOPOLOGY_EXTEND = 0x4;
#endif

struct SwFunctions {
  SwDeviceCreateFn create = nullptr;
  SwDeviceCloseFn close = nullptr;
};

// Looks both functions up on the first call and keeps them for the life of the process; the module
// is not released, so the pointers stay valid. A pointer is null when the library or the export is
// absent, so callers test it before use.
const SwFunctions& sw_functions() {
  static std::once_flag once;
  static SwFunctions functions;
  std::call_once(once, [] {
    // Searching System32 alone keeps a cfgmgr32.dll in the program's folder or the working
    // directory from being loaded instead.
    HMODULE module = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return;
    functions.create = reinterpret_cast<SwDeviceCreateFn>(reinterpret_cast<void*>(GetProcAddress(module, "SwDeviceCreate")));
    functions.close = reinterpret_cast<SwDeviceCloseFn>(reinterpret_cast<void*>(GetProcAddress(module, "SwDeviceClose")));
  });
  return functions;
}

// Owns the heap copy of the callback that create_software_device passed as context: runs it, then
// frees it. This relies on the system calling once for each successful create.
VOID WINAPI device_created(void*, HRESULT result, PVOID context, PCWSTR) {
  auto* done = static_cast<DeviceCreated*>(context);
  (*done)(result);
  delete done;
}

HRESULT create_software_device(DeviceCreated done, SoftwareDevice* device) {
  const SwFunctions& sw = sw_functions();
  if (!sw.create) return E_NOTIMPL;
  // The written null and the one the compiler adds make the double null that ends a list of one
  // identifier.
  static const wchar_t kIds[] = L"MttVDD\0";
  SwCreateInfo info{};
  info.cbSize = sizeof(info);
  info.pszInstanceId = kVddInstance;
  info.pszzHardwareIds = kIds;
  info.pszzCompatibleIds = kIds;
  info.CapabilityFlags = kSwRemovable | kSwSilentInstall | kSwDriverRequired;
  info.pszDeviceDescription = kVddDescription;
  // The callback can run after this function has returned, so it must live on the heap and not in
  // this frame.
  auto* context = new DeviceCreated(std::move(done));
  const HRESULT hr = sw.create(kVddEnumerator, kVddParent, &info, 0, nullptr, device_created, context, device);
  if (FAILED(hr)) delete context;  // the callback never comes for a failed call
  return hr;
}

// Returns 0 when the driver is there or was installed, else a failure code. The package files must
// be found and verified before either route is taken: installing here when already elevated, or
// starting this program again with the runas verb and waiting for it.
int ensure_driver() {
  if (package_installed()) return 0;
  VddPaths paths;
  if (!locate_package({}, &paths) || !verify_package(paths)) return kVddPackageMissing;
  if (is_elevated()) {
    const int code = install_driver();
    if (code == 0) return 0;
    LOG_WARN("virtual display: driver not installed: %s", vdd_install_reason(code));
    return kVddInstallFailed;
  }
  const std::wstring program = module_path();
  SHELLEXECUTEINFOW execute{sizeof(execute)};
  // Asks for the process handle; without it there is nothing to wait on and no exit code to read.
  execute.fMask = SEE_MASK_NOCLOSEPROCESS;
  execute.lpVerb = L"runas";
  execute.lpFile = program.c_str();
  execute.lpParameters = L"--setup vdd";
  execute.nShow = SW_HIDE;
  // The program's own driver set-up, hidden, with a fixed command line.
  if (!launch_shell(&execute, "the virtual display set-up step", LaunchRule::OwnHelper) || !execute.hProcess) {
    return kVddNotElevated;
  }
  UniqueHandle process(execute.hProcess);
  const bool ended = WaitForSingleObject(process.get(), kVddInstallerWaitMs) == WAIT_OBJECT_0;
  // Stays 1 when the wait times out, so the log line below does not show a misleading 0.
  DWORD code = 1;
  if (ended) GetExitCodeProcess(process.get(), &code);
  // An exit code of 0 is not enough: the package must also be found installed now.
  if (ended && code == 0 && package_installed()) return 0;
  LOG_WARN("virtual display: the elevated installer %s (exit %lu)", ended ? "failed" : "did not finish in time", code);
  return kVddInstallFailed;
}

std::vector<DisplayDeviceEntry> display_devices() {
  std::vector<DisplayDeviceEntry> out;
  for (DWORD i = 0;; ++i) {
    DISPLAY_DEVICEW adapter{sizeof(adapter)};
    if (!EnumDisplayDevicesW(nullptr, i, &adapter, 0)) break;
    DisplayDeviceEntry entry;
    entry.adapter = adapter.DeviceName;
    entry.attached = (adapter.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0;
    DISPLAY_DEVICEW monitor{sizeof(monitor)};
    // An adapter without a monitor stays in the list with an empty monitor_id.
    if (EnumDisplayDevicesW(adapter.DeviceName, 0, &monitor, 0)) entry.monitor_id = monitor.DeviceID;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<VddMode> display_modes(const std::wstring& adapter) {
  std::vector<VddMode> out;
  for (DWORD i = 0;; ++i) {
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsExW(adapter.c_str(), i, &mode, 0)) break;
    out.push_back({mode.dmPelsWidth, mode.dmPelsHeight, mode.dmDisplayFrequency});
  }
  return out;
}

// Windows changes only the values named in dmFields. Flags of 0 apply the mode for now without
// storing it in the registry. The result is a DISP_CHANGE code, 0 for success.
long apply_mode(const std::wstring& adapter, const VddMode& m) {
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  mode.dmPelsWidth = m.width;
  mode.dmPelsHeight = m.height;
  mode.dmDisplayFrequency = m.hz;
  return ChangeDisplaySettingsExW(adapter.c_str(), &mode, nullptr, 0, nullptr);
}

}  // namespace

// RtlGetVersion is asked because GetVersionEx can report an older system to a program whose
// manifest does not name the current one. Build 19041 of version 10 passes and 19040 does not;
// Windows 11 also reports major version 10 and passes by its build number.
bool vdd_supported() {
  OSVERSIONINFOW version{sizeof(version)};
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (!get || get(&version) != 0) return false;
  const bool recent = version.dwMajorVersion > 10 || (version.dwMajorVersion == 10 && version.dwBuildNumber > 19040);
  return recent && sw_functions().create != nullptr;
}

bool vdd_dry_run() {
  static std::once_flag once;
  static bool dry = false;
  std::call_once(once, [] { dry = get_env("KELVARON_VDD_DRY") == "1"; });
  return dry;
}

// Only looks for the package; ensure_driver verifies it later, so add can still fail with
// kVddPackageMissing after a true here.
bool vdd_available() {
  if (vdd_dry_run()) return true;
  if (!vdd_supported()) return false;
  VddPaths paths;
  return package_installed() || locate_package({}, &paths);
}

VddSystem real_vdd_system() {
  VddSystem system;
  system.supported = vdd_supported;
  system.dry_run = vdd_dry_run;
  system.adapters = list_display_adapters;
  system.ensure_driver = ensure_driver;
  // Left empty when the function is missing, which VirtualDisplay::create_device tests and reports
  // as kVddUnsupported.
  if (sw_functions().create) {
    system.create_device = create_software_device;
  }
  system.close_device = [](SoftwareDevice device) {
    if (sw_functions().close) sw_functions().close(device);
  };
  system.display_devices = display_devices;
  system.extend_desktop = [] { return static_cast<long>(SetDisplayConfig(0, nullptr, 0, nullptr, SDC_APPLY | SDC_TOPOLOGY_EXTEND)); };
  system.modes = display_modes;
  system.set_mode = apply_mode;
  // Counts from system start, so setting the clock does not disturb the waits measured with it.
  system.now_ms = [] { return static_cast<int64_t>(GetTickCount64()); };
  system.sleep_ms = [](uint32_t ms) { Sleep(ms); };
  system.wait_event = [](HANDLE event, uint32_t ms) { return WaitForSingleObject(event, ms) == WAIT_OBJECT_0; };
  return system;
}

}  // namespace kelvaron
