// The indirect display driver's package: locating it beside the program,
// checking it against the pinned digests, trusting its publisher, adding it
// to the driver store with pnputil, and recording in the registry exactly what
// was added, so that removal undoes only that.
//
// Installation runs in the elevated setup process ("--setup vdd") or on the
// accessories' switch worker of an elevated host; removal in the setup process
// ("--setup vdd-off"). Stateless between calls.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kelvaron {

// Results of install_driver and uninstall_driver.
constexpr int kVddInstallOk = 0;
constexpr int kVddInstallNeedsAdmin = 1;
constexpr int kVddInstallBadPackage = 2;
constexpr int kVddInstallUntrusted = 3;
constexpr int kVddInstallPnputil = 4;

constexpr wchar_t kVddRegistryKey[] = L"Software\\Kelvaron\\Vdd";  // HKLM, 64-bit view
constexpr wchar_t kVddPackageValue[] = L"Package";
constexpr wchar_t kVddTrustedValue[] = L"Trusted";
constexpr DWORD kVddMaxValueBytes = 254;
constexpr int64_t kVddMaxFileBytes = 4LL << 20;
constexpr uint32_t kPnputilWaitMs = 60000;

struct VddPaths {
  std::wstring folder, inf, catalog, library;
};

struct VddPins {
  std::string inf, catalog, library;  // SHA-256, lower-case hex
  std::wstring publisher;             // the catalog signer's simple display name
};
VddPins shipped_vdd_pins();

struct VddPackageSystem {
  std::wstring package_folder;  // empty: "idd" beside the program
  std::wstring system_folder;   // empty: GetSystemDirectoryW (pnputil, DriverStore)
  std::wstring windows_folder;  // empty: GetWindowsDirectoryW (INF)
  std::wstring registry_key = kVddRegistryKey;
  VddPins pins = shipped_vdd_pins();
  std::function<bool()> elevated;  // empty: is_elevated
  // Waits for the pnputil process; false on time-out.
  std::function<bool(HANDLE process, uint32_t ms)> wait_process;
};

// The folder of the running program (before the last "\" or "/", "." when
// there is none) plus "\idd".
std::wstring default_vdd_folder();

bool locate_package(const std::wstring& folder, VddPaths* out);
bool verify_package(const VddPaths& paths, const VddPins& pins = shipped_vdd_pins());
bool package_installed(const VddPackageSystem& system = {});
std::wstring find_published_inf(const std::wstring& inf_folder);

// Adds the catalog's signer to the machine's trusted publishers. `thumbprint`
// gets its SHA-1 as 40 lower-case hex digits, or stays empty when it was
// trusted already.
bool trust_publisher(const std::wstring& catalog, const std::wstring& publisher, std::wstring* thumbprint);
void untrust_publisher(const std::wstring& thumbprint);

bool run_pnputil(const std::wstring& arguments, DWORD* exit_code, const VddPackageSystem& system = {});

int install_driver(const VddPackageSystem& system = {});
int uninstall_driver(const VddPackageSystem& system = {});

// The reason text of an install_driver result.
const char* vdd_install_reason(int code);

// The setup items "vdd" and "vdd-off": 0, 8 when administrator rights were
// missing, else 9.
int run_vdd_setup_item(const std::wstring& item, const VddPackageSystem& system = {});

}  // namespace kelvaron
