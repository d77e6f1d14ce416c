/*
 * Lists the host's displays and picks a frame rate. enum_displays gets raw records from
 * system_displays, which asks DXGI, falls back to GDI when that yields nothing, and caches the
 * result under a text key describing the layout. Numbering, shrinking and splitting then work on
 * the caller's own copy, so the cache keeps the raw records and a changed test setting takes
 * effect at the next call. The remaining functions turn a finished list into text or message
 * entries.
 */
#include "media/capture/Displays.h"

#include <dxgi1_2.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/base/Text.h"

namespace kelvaron {

std::atomic<bool> virtual_display_dry_run{false};

namespace {

// Holds one COM reference and releases it at scope end. put() hands out the bare address without
// releasing what is there, so each holder is filled once; the loops below declare a new one per
// round.
template <typename T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

// KELVARON_FAKE_DISPLAYS, read at every listing (a test may set it for the
// hosts it runs in its own process): "2" splits the one display into two
// halves; "small" keeps only its top-left kSmallDisplay corner, for test hosts
// whose pictures nobody looks at (the encoder then has little to do).
enum class FakeDisplays { None, Two, Small };

FakeDisplays fake_displays() {
  const std::string value = get_env("KELVARON_FAKE_DISPLAYS");
  if (value == "2") return FakeDisplays::Two;
  if (value == "small") return FakeDisplays::Small;
  return FakeDisplays::None;
}

constexpr int32_t kSmallDisplayWidth = 320;
constexpr int32_t kSmallDisplayHeight = 240;

void shrink_to_small(std::vector<DisplayRecord>& list) {
  for (DisplayRecord& r : list) {
    r.width = std::min(r.width, kSmallDisplayWidth);
    r.height = std::min(r.height, kSmallDisplayHeight);
  }
}

// Description and device id of the monitor attached to a display device.
void monitor_of(const std::wstring& device, std::string* name, std::wstring* device_id) {
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof dd;
  // When no monitor is found, both outputs keep what the caller put in them.
  if (EnumDisplayDevicesW(device.c_str(), 0, &dd, 0)) {
    if (name) *name = wide_to_utf8(dd.DeviceString);
    if (device_id) *device_id = dd.DeviceID;
  }
}

// The monitor of the virtual display driver.
constexpr wchar_t kVirtualMonitorId[] = L"MTT1337";

std::vector<DisplayRecord> from_dxgi() {
  std::vector<DisplayRecord> list;
  Com<IDXGIFactory1> factory;
  // An empty list is the failure signal: system_displays then turns to GDI.
  if (FAILED(CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void**>(factory.put())))) return list;
  for (UINT a = 0;; ++a) {
    Com<IDXGIAdapter1> adapter;
    if (factory->EnumAdapters1(a, adapter.put()) == DXGI_ERROR_NOT_FOUND) break;
    DXGI_ADAPTER_DESC1 adesc{};
    adapter->GetDesc1(&adesc);
    for (UINT o = 0;; ++o) {
      Com<IDXGIOutput> output;
      if (adapter->EnumOutputs(o, output.put()) == DXGI_ERROR_NOT_FOUND) break;
      DXGI_OUTPUT_DESC desc{};
      // Skipped outputs still advance `o`, so r.output remains the index that EnumOutputs expects,
      // while ids count only the listed displays.
      if (FAILED(output->GetDesc(&desc)) || !desc.AttachedToDesktop) continue;
      DisplayRecord r;
      // A provisional id; number_displays replaces it.
      r.id = static_cast<uint32_t>(list.size());
      r.left = desc.DesktopCoordinates.left;
      r.top = desc.DesktopCoordinates.top;
      r.width = desc.DesktopCoordinates.right - desc.DesktopCoordinates.left;
      r.height = desc.DesktopCoordinates.bottom - desc.DesktopCoordinates.top;
      r.adapter = a;
      r.output = o;
      r.device_name = desc.DeviceName;
      r.adapter_name = adesc.Description;
      std::wstring device_id;
      monitor_of(r.device_name, &r.name, &device_id);
      MONITORINFO info{};
      info.cbSize = sizeof info;
      if (desc.Monitor && GetMonitorInfoW(desc.Monitor, &info) && (info.dwFlags & MONITORINFOF_PRIMARY))
        r.flags |= kDisplayFlagPrimary;
      // The device id holds more than the model, hence the substring search.
      if (device_id.find(kVirtualMonitorId) != std::wstring::npos) r.flags |= kDisplayFlagVirtual;
      if (r.width > 0 && r.height > 0) list.push_back(std::move(r));
    }
  }
  return list;
}

// Appends one monitor to the vector passed through `param`. A monitor that cannot be read is
// skipped, and returning TRUE keeps the enumeration going. Adapter and output stay 0 here, and the
// virtual flag is not set because the device id is not requested.
BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  auto* list = reinterpret_cast<std::vector<DisplayRecord>*>(param);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  DisplayRecord r;
  r.id = static_cast<uint32_t>(list->size());
  r.left = info.rcMonitor.left;
  r.top = info.rcMonitor.top;
  r.width = info.rcMonitor.right - info.rcMonitor.left;
  r.height = info.rcMonitor.bottom - info.rcMonitor.top;
  if (info.dwFlags & MONITORINFOF_PRIMARY) r.flags |= kDisplayFlagPrimary;
  r.device_name = info.szDevice;
  monitor_of(r.device_name, &r.name, nullptr);
  list->push_back(std::move(r));
  return TRUE;
}

// The value of \\.\DISPLAY followed by 1 to 4 digits, else 0.
uint32_t display_number(const std::wstring& name) {
  static const std::wstring prefix = L"\\\\.\\DISPLAY";
  // The length limit also keeps the value at 9999 or less, so the sum below cannot overflow.
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 4 || name.compare(0, prefix.size(), prefix))
    return 0;
  uint32_t value = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < L'0' || name[i] > L'9') return 0;
    value = value * 10 + static_cast<uint32_t>(name[i] - L'0');
  }
  return value;
}

}  // namespace

// Works in two passes, so that a display with a number in its name gets it before the others take
// free ids. Device names DISPLAY2, DISPLAY2 and one without a number get 2, 101 and 102.
void number_displays(std::vector<DisplayRecord>& list) {
  std::set<uint32_t> taken;
  std::vector<DisplayRecord*> rest;
  for (DisplayRecord& r : list) {
    const uint32_t n = display_number(r.device_name);
    if (n != 0 && taken.insert(n).second) {
      r.id = n;
    } else {
      rest.push_back(&r);
    }
  }
  for (DisplayRecord* r : rest) {
    // A device name can itself hold 101 or more, so the ids already taken are checked here too.
    uint32_t id = kFirstUnnumberedDisplayId;
    while (taken.count(id)) ++id;
    r->id = id;
    taken.insert(id);
  }
  for (DisplayRecord& r : list) r.flags |= kDisplayFlagNumbered;
  // Sorting has to come last: `rest` points into the list, and moving records earlier would give
  // ids to the wrong ones.
  std::stable_sort(list.begin(), list.end(),
                   [](const DisplayRecord& a, const DisplayRecord& b) { return a.id < b.id; });
}

void split_single_display(std::vector<DisplayRecord>& list, bool mark_virtual) {
  // Any other count, or a display too narrow, leaves the list unchanged.
  if (list.size() != 1 || list[0].width < 4) return;
  DisplayRecord second = list[0];
  // An odd width gives the extra pixel to the right half: 1921 becomes 960 and 961.
  const int32_t half = list[0].width / 2;
  list[0].width = half;
  second.id = list[0].id + 1;
  second.left = list[0].left + half;
  second.width -= half;
  second.flags &= ~kDisplayFlagPrimary;
  if (mark_virtual) second.flags |= kDisplayFlagVirtual;
  list.push_back(std::move(second));
}

namespace {

// Adds one monitor's place and flags to the key, for example \\.\DISPLAY1@0,0,1920,1080/1; for a
// primary display. The numbers are edges, not a size.
BOOL CALLBACK add_monitor_to_key(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  auto* key = reinterpret_cast<std::wstring*>(param);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& r = info.rcMonitor;
  *key += std::wstring(info.szDevice) + L"@" + std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L"," +
          std::to_wstring(r.right) + L"," + std::to_wstring(r.bottom) + L"/" + std::to_wstring(info.dwFlags) + L";";
  return TRUE;
}

// What Windows tells of its display devices, their monitors and the
// monitors' places, from calls that cost next to nothing. Opening DXGI's
// adapters costs much more (under Wine's software renderer a few hundred
// milliseconds of the host's frame loop), so the list is taken from DXGI
// again only when this changes.
std::wstring display_layout_key() {
  std::wstring key;
  // The state flags are part of the key, so attaching or detaching a device changes it even if the
  // names stay the same.
  for (DWORD i = 0;; ++i) {
    DISPLAY_DEVICEW adapter{};
    adapter.cb = sizeof adapter;
    if (!EnumDisplayDevicesW(nullptr, i, &adapter, 0)) break;
    key += std::wstring(adapter.DeviceName) + L"|" + adapter.DeviceString + L"|" + std::to_wstring(adapter.StateFlags);
    DISPLAY_DEVICEW monitor{};
    monitor.cb = sizeof monitor;
    if (EnumDisplayDevicesW(adapter.DeviceName, 0, &monitor, 0)) key += std::wstring(L"|") + monitor.DeviceID;
    key += L";";
  }
  EnumDisplayMonitors(nullptr, nullptr, add_monitor_to_key, reinterpret_cast<LPARAM>(&key));
  return key;
}

// The last listing, with the key it was taken under. The mutex guards all the other fields, and
// `list` holds the records before numbering.
struct ListedDisplays {
  std::mutex mutex;
  std::wstring key;
  std::vector<DisplayRecord> list;
  bool from_dxgi = false;
  uint64_t dxgi_listings = 0;
};

ListedDisplays& listed_displays() {
  static ListedDisplays listed;
  return listed;
}

// The displays as DXGI lists them (false: DXGI listed none, and the list is
// GDI's), listed again only when the layout changed.
bool system_displays(std::vector<DisplayRecord>* out) {
  ListedDisplays& listed = listed_displays();
  // The key is read before the displays are listed. If the layout changes in between, the stored
  // key is the older one, the next call sees a difference and lists again; read afterwards, it
  // could tie a stale list to the new layout.
  std::wstring key = display_layout_key();
  {
    // The lock ends with this block, so the slow listing below does not hold up other threads. Two
    // threads may then list at the same time, and the later one to finish sets the cache.
    std::lock_guard<std::mutex> lock(listed.mutex);
    // An empty key says nothing about the layout, so it never counts as a match.
    if (!key.empty() && key == listed.key) {
      *out = listed.list;
      return listed.from_dxgi;
    }
  }
  std::vector<DisplayRecord> list = from_dxgi();
  const bool dxgi = !list.empty();
  if (!dxgi) EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list));
  std::lock_guard<std::mutex> lock(listed.mutex);
  ++listed.dxgi_listings;
  listed.key = std::move(key);
  listed.list = list;
  listed.from_dxgi = dxgi;
  *out = std::move(list);
  return dxgi;
}

}  // namespace

uint64_t display_listings_for_tests() {
  ListedDisplays& listed = listed_displays();
  std::lock_guard<std::mutex> lock(listed.mutex);
  return listed.dxgi_listings;
}

std::vector<DisplayRecord> enum_displays() {
  std::vector<DisplayRecord> list;
  const bool dxgi = system_displays(&list);
  const FakeDisplays fake = fake_displays();
  // A GDI list is numbered and can be shrunk, but it is never split, not even for the dry run.
  if (!dxgi) {
    number_displays(list);
    if (fake == FakeDisplays::Small) shrink_to_small(list);
    return list;
  }
  // Numbering has to precede the split. Both halves carry the same device name, so numbering them
  // afterwards would give the second 101 instead of the first one's id plus 1.
  number_displays(list);
  if (fake == FakeDisplays::Small) shrink_to_small(list);
  // Read once, so that the decision to split and the virtual mark agree even if another thread
  // changes the flag meanwhile.
  const bool dry_run = virtual_display_dry_run.load();
  if (fake == FakeDisplays::Two || dry_run) split_single_display(list, dry_run);
  return list;
}

std::string displays_text(const std::vector<DisplayRecord>& list) {
  std::string text;
  for (const DisplayRecord& r : list) {
    text += wide_to_utf8(r.device_name) + "@" + std::to_string(r.left) + "," + std::to_string(r.top) + ":" +
            std::to_string(r.width) + "x" + std::to_string(r.height);
    if (r.flags & kDisplayFlagPrimary) text += "*";
    text += ";";
  }
  return text;
}

std::vector<DisplayEntry> display_list(const std::vector<DisplayRecord>& list) {
  std::vector<DisplayEntry> out;
  for (const DisplayRecord& r : list) {
    DisplayEntry e;
    e.id = r.id;
    e.x = r.left;
    e.y = r.top;
    e.width = r.width;
    e.height = r.height;
    e.flags = r.flags;
    e.name = r.name;
    out.push_back(std::move(e));
  }
  return out;
}

// A listed setting is returned whatever the display can do, so 240 stands even on a 60 Hz display.
// Otherwise the refresh rate decides: 75 stays 75, 165 becomes 144, and -1 becomes 60.
uint32_t frame_rate_for_setting(uint32_t setting, int refresh_hz) {
  switch (setting) {
    case 30: case 60: case 90: case 144: case 240: case 360:
      return setting;
    default:
      break;
  }
  if (refresh_hz < 24) return 60;
  if (refresh_hz > 144) return 144;
  return static_cast<uint32_t>(refresh_hz);
}

uint32_t display_frame_rate(uint32_t setting) {
  // Stays -1 when the mode cannot be read. Windows may also report 0 or 1 for the hardware's
  // default rate; both fall below 24 and so give 60.
  int refresh = -1;
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  if (EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode)) refresh = static_cast<int>(mode.dmDisplayFrequency);
  return frame_rate_for_setting(setting, refresh);
}

}  // namespace kelvaron
