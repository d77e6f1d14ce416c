// The virtual display a controller can ask the host for: an indirect display
// driver (installed on first use, VddPackage) drives a monitor for as long as
// this object holds the software device that gets the driver.
//
// add and remove run on the accessories' switch worker, one switch at a time;
// the object is shared with that worker and removes the display when the last
// holder lets it go.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/vdd/DisplayAdapters.h"

namespace kelvaron {

// Failure codes of add.
constexpr int kVddUnsupported = 1;
constexpr int kVddPackageMissing = 2;
constexpr int kVddNotElevated = 3;
constexpr int kVddInstallFailed = 4;
constexpr int kVddDeviceFailed = 5;
constexpr int kVddNoDisplay = 6;
constexpr int kVddForeignDisplay = 7;

constexpr uint32_t kVddCallbackWaitMs = 15000;
constexpr uint32_t kVddDisplayWaitMs = 15000;
constexpr uint32_t kVddExtendAfterMs = 3000;
constexpr uint32_t kVddPassMs = 250;
constexpr uint32_t kVddInstallerWaitMs = 90000;

struct VddMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hz = 0;
};

// The largest mode that fits w x h; if none fits, the smallest; ties to the
// rate nearest 60 Hz, then to the earlier mode. -1 when there is none.
int pick_mode(const std::vector<VddMode>& modes, uint32_t w, uint32_t h);

// A display adapter of EnumDisplayDevicesW with its first monitor.
struct DisplayDeviceEntry {
  std::wstring adapter;     // \\.\DISPLAYn
  std::wstring monitor_id;  // the first monitor's device identifier
  bool attached = false;    // DISPLAY_DEVICE_ATTACHED_TO_DESKTOP
};

// Handle of a software device (HSWDEVICE).
using SoftwareDevice = void*;
// Called once by the system when the device was created (or failed).
using DeviceCreated = std::function<void(HRESULT result)>;

struct VddSystem {
  std::function<bool()> supported;                                // vdd_supported
  std::function<bool()> dry_run;                                  // vdd_dry_run
  std::function<std::vector<DisplayAdapter>()> adapters;          // list_display_adapters
  std::function<int()> ensure_driver;                             // 0, or a failure code
  // SwDeviceCreate of our device; the callback may come on any thread, also
  // after the wait has ended. Empty: the software-device functions are missing.
  std::function<HRESULT(DeviceCreated done, SoftwareDevice* device)> create_device;
  std::function<void(SoftwareDevice device)> close_device;
  std::function<std::vector<DisplayDeviceEntry>()> display_devices;
  std::function<long()> extend_desktop;                           // SetDisplayConfig(SDC_APPLY | SDC_TOPOLOGY_EXTEND)
  std::function<std::vector<VddMode>(const std::wstring& adapter)> modes;
  std::function<long(const std::wstring& adapter, const VddMode& mode)> set_mode;
  std::function<int64_t()> now_ms;
  std::function<void(uint32_t ms)> sleep_ms;
  // Waits for the event; false on time-out.
  std::function<bool(HANDLE event, uint32_t ms)> wait_event;
};
VddSystem real_vdd_system();

// Windows 10 build 19041 or later, and SwDeviceCreate there to call.
bool vdd_supported();
// KELVARON_VDD_DRY is "1" (read once per process).
bool vdd_dry_run();
// Whether the host may offer the virtual display at all: dry run, or
// supported with the package in the store or beside the program.
bool vdd_available();

class VirtualDisplay {
 public:
  explicit VirtualDisplay(VddSystem system = real_vdd_system());
  ~VirtualDisplay() { remove(); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // mode: 0 for the driver's default, else width << 16 | height.
  bool add(uint32_t mode);
  void remove();

  bool on() const { return on_; }
  int error() const { return error_; }
  const std::wstring& detail() const { return detail_; }

 private:
  bool create_device();
  bool wait_for_display(uint32_t mode);
  void set_display_mode(const std::wstring& adapter, uint32_t mode);

  VddSystem system_;
  SoftwareDevice device_ = nullptr;
  int error_ = 0;
  std::wstring detail_;
  bool on_ = false;
};

}  // namespace kelvaron
