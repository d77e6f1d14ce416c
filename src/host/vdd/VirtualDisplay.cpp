/*
 * Puts an extra monitor on the desktop by creating a software device, and takes it away by closing
 * that device. Adding checks for support and for another virtual display, has the driver made
 * ready, creates the device, then polls until its monitor is attached and chooses a mode for it. A
 * step that fails leaves its code in error_ and on_ false. The device handle is kept from a
 * successful creation until remove, which also cleans up when the monitor does not appear.
 */
#include "host/vdd/VirtualDisplay.h"

#include <atomic>
#include <cstdlib>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "host/vdd/VddIds.h"
#include "media/capture/Displays.h"

namespace kelvaron {

namespace {

// Shared by add and the creation callback, which can still come after the
// wait has ended: whoever drops the last reference closes the event.
struct Completion {
  HANDLE event = nullptr;
  std::atomic<HRESULT> result{E_FAIL};
  // One reference for create_device and one for the callback.
  std::atomic<int> references{2};
};

// fetch_sub returns the count before the subtraction, so the caller that sees 1 is the last
// holder. Neither side may touch the completion after its own drop.
void drop(Completion* completion) {
  if (completion->references.fetch_sub(1) == 1) {
    CloseHandle(completion->event);
    delete completion;
  }
}

// Widened before multiplying, since the product of two 32-bit sizes can overflow 32 bits.
uint64_t area(const VddMode& m) { return uint64_t{m.width} * m.height; }
// The larger value comes first because the subtraction is unsigned: 144 gives 84 and 59 gives 1.
uint32_t distance_to_60(const VddMode& m) { return m.hz > 60 ? m.hz - 60 : 60 - m.hz; }

}  // namespace

// One pass that keeps the best index so far. For 1920x1080 and the modes 2560x1440@60,
// 1280x720@60, 1920x1080@144, 1920x1080@60, the best moves from 0 to 1 (it fits), to 2 (larger),
// to 3 (same area, distance 0 against 84). Only a strictly better mode replaces the best, so full
// ties keep the earlier one.
int pick_mode(const std::vector<VddMode>& modes, uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return -1;
  int best = -1;
  for (size_t i = 0; i < modes.size(); ++i) {
    const VddMode& m = modes[i];
    if (m.width == 0 || m.height == 0) continue;
    if (best < 0) {
      best = static_cast<int>(i);
      continue;
    }
    const VddMode& b = modes[static_cast<size_t>(best)];
    const bool fits = m.width <= w && m.height <= h;
    const bool best_fits = b.width <= w && b.height <= h;
    bool better = false;
    if (fits && !best_fits) {
      better = true;
    } else if (fits == best_fits) {
      if (area(m) != area(b)) better = fits ? area(m) > area(b) : area(m) < area(b);
      else better = distance_to_60(m) < distance_to_60(b);
    }
    if (better) best = static_cast<int>(i);
  }
  return best;
}

VirtualDisplay::VirtualDisplay(VddSystem system) : system_(std::move(system)) {}

bool VirtualDisplay::add(uint32_t mode) {
  error_ = 0;
  detail_.clear();
  if (on_) return true;
  if (system_.dry_run()) {
    virtual_display_dry_run.store(true);
    on_ = true;
    LOG_INFO("virtual display: enabled (dry run: no driver, no device; wanted %ux%u)", mode >> 16, mode & 0xFFFF);
    return true;
  }
  if (!system_.supported()) {
    error_ = kVddUnsupported;
    return false;
  }
  const std::vector<DisplayAdapter> adapters = system_.adapters();
  if (const DisplayAdapter* other = foreign_virtual_display(adapters)) {
    detail_ = other->name.empty() ? other->instance_id : other->name;
    error_ = kVddForeignDisplay;
    LOG_WARN("virtual display: not added, \"%s\" is providing a display on this computer",
             wide_to_utf8(detail_).c_str());
    return false;
  }
  LOG_INFO("virtual display: no other indirect display is in use");
  if (get_env("KELVARON_VDD_GUARD_ONLY") == "1") {
    error_ = kVddDeviceFailed;
    LOG_INFO("virtual display: stopping after the check (KELVARON_VDD_GUARD_ONLY)");
    return false;
  }
  const int driver = system_.ensure_driver();
  if (driver != 0) {
    error_ = driver;
    return false;
  }
  if (!create_device()) return false;
  // From here device_ is held, so a failure has to go through remove to close it.
  if (!wait_for_display(mode)) {
    remove();
    error_ = kVddNoDisplay;
    return false;
  }
  on_ = true;
  LOG_INFO("virtual display: enabled");
  return true;
}

bool VirtualDisplay::create_device() {
  if (!system_.create_device) {
    error_ = kVddUnsupported;
    return false;
  }
  auto* completion = new Completion;
  completion->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!completion->event) {
    delete completion;
    error_ = kVddDeviceFailed;
    LOG_WARN("virtual display: SwDeviceCreate 0x%08lx", static_cast<unsigned long>(HRESULT_FROM_WIN32(GetLastError())));
    return false;
  }
  SoftwareDevice device = nullptr;
  const HRESULT hr = system_.create_device(
      [completion](HRESULT result) {
        completion->result.store(result);
        SetEvent(completion->event);
        drop(completion);
      },
      &device);
  if (FAILED(hr) || !device) {
    // The callback never comes for a call that failed.
    drop(completion);
    drop(completion);
    error_ = kVddDeviceFailed;
    LOG_WARN("virtual display: SwDeviceCreate 0x%08lx", static_cast<unsigned long>(hr));
    return false;
  }
  const bool signalled = system_.wait_event(completion->event, kVddCallbackWaitMs);
  // After a time-out a late result is ignored and counts as a failure, so the device is closed
  // below.
  const HRESULT result = signalled ? completion->result.load() : E_FAIL;
  drop(completion);
  if (SUCCEEDED(result)) {
    device_ = device;
    return true;
  }
  system_.close_device(device);
  error_ = kVddDeviceFailed;
  LOG_WARN("virtual display: device not created 0x%08lx%s", static_cast<unsigned long>(result),
           signalled ? "" : " (callback timed out)");
  return false;
}

// Looks at the displays about every 250 ms. A monitor that is present but still off the desktop
// after 3000 ms gets one request to extend; at 15000 ms the wait ends. The displays are checked
// before the time limit, so the last pass still counts.
bool VirtualDisplay::wait_for_display(uint32_t mode) {
  const int64_t start = system_.now_ms();
  bool extend_asked = false;
  for (;;) {
    const int64_t elapsed = system_.now_ms() - start;
    for (const DisplayDeviceEntry& entry : system_.display_devices()) {
      if (entry.monitor_id.find(kVddMonitorId) == std::wstring::npos) continue;
      if (entry.attached) {
        LOG_INFO("virtual display: %s is on the desktop after %lu ms", wide_to_utf8(entry.adapter).c_str(),
                 static_cast<unsigned long>(elapsed));
        set_display_mode(entry.adapter, mode);
        return true;
      }
      if (!extend_asked && elapsed >= kVddExtendAfterMs) {
        extend_asked = true;
        const long result = system_.extend_desktop();
        LOG_INFO("virtual display: %s was not part of the desktop, asked the system to extend -> %ld",
                 wide_to_utf8(entry.adapter).c_str(), result);
      }
      break;
    }
    if (elapsed > static_cast<int64_t>(kVddDisplayWaitMs) - 1) break;
    system_.sleep_ms(kVddPassMs);
  }
  LOG_WARN("virtual display: the display did not appear within %lu ms", static_cast<unsigned long>(kVddDisplayWaitMs));
  return false;
}

// The size is packed as width in the high 16 bits and height in the low: 1920x1080 is 0x07800438.
// Values below 0x10000 have no width and leave the driver's default. A refused mode is only
// logged; the display still counts as added.
void VirtualDisplay::set_display_mode(const std::wstring& adapter, uint32_t mode) {
  if (mode < 0x10000) return;
  const uint32_t w = mode >> 16;
  const uint32_t h = mode & 0xFFFF;
  const std::vector<VddMode> modes = system_.modes(adapter);
  const int chosen = pick_mode(modes, w, h);
  if (chosen < 0) return;
  const VddMode& m = modes[static_cast<size_t>(chosen)];
  const long result = system_.set_mode(adapter, m);
  LOG_INFO("virtual display: mode %ux%u@%u asked for %ux%u -> %ld", m.width, m.height, m.hz, w, h, result);
}

// Can be called repeatedly, and the destructor does so too: clearing device_ prevents a second
// close. error_ is left alone.
void VirtualDisplay::remove() {
  if (device_) {
    system_.close_device(device_);
    device_ = nullptr;
    LOG_INFO("virtual display: device closed");
  }
  if (on_ && system_.dry_run()) {
    virtual_display_dry_run.store(false);
    LOG_INFO("virtual display: removed (dry run)");
  }
  on_ = false;
}

}  // namespace kelvaron
