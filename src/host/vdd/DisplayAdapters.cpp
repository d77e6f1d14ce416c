/*
 * Lists the display adapters present on the computer through SetupAPI and picks out a virtual
 * display that is not our own. list_display_adapters reads each device's properties and child
 * devices into a plain record, with classify_adapter setting the ownership flags, and
 * foreign_virtual_display then works on that finished list alone. A property that cannot be read
 * leaves its field at the default instead of dropping the adapter.
 */
#include "host/vdd/DisplayAdapters.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cwctype>

#include "host/vdd/VddIds.h"

namespace kelvaron {

namespace {

constexpr GUID kDisplayClass = {0x4D36E968, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr DWORD kMaxPropertyBytes = 8192;
constexpr uint32_t kMaxChildren = 64;

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// Splits strings that each end in a null, with an empty one closing the list. For "ab\0c\0\0" the
// reads start at 0 and 3, and the null at 5 ends the loop. The buffer must hold a null after its
// last string, which registry_property sees to.
std::vector<std::wstring> split_multi(const std::vector<wchar_t>& buffer) {
  std::vector<std::wstring> out;
  size_t i = 0;
  while (i < buffer.size() && buffer[i] != 0) {
    std::wstring item(&buffer[i]);
    i += item.size() + 1;
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<wchar_t> registry_property(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property) {
  // Windows is offered 8192 bytes, or 4096 units, of a buffer of 4098, so the last two stay zero
  // and end even a value stored without terminators.
  std::vector<wchar_t> buffer(kMaxPropertyBytes / sizeof(wchar_t) + 2, 0);
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, data, property, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                         kMaxPropertyBytes, nullptr)) {
    return {};
  }
  return buffer;
}

uint32_t count_monitors(DEVINST parent) {
  uint32_t count = 0;
  DEVINST child = 0;
  if (CM_Get_Child(&child, parent, 0) != CR_SUCCESS) return 0;
  // Only direct children are counted, and the walk over siblings stops after 64 of them.
  for (uint32_t i = 0; i < kMaxChildren; ++i) {
    wchar_t cls[64] = {};
    ULONG size = sizeof(cls);
    if (CM_Get_DevNode_Registry_PropertyW(child, CM_DRP_CLASS, nullptr, cls, &size, 0) == CR_SUCCESS &&
        lower(cls) == L"monitor") {
      ++count;
    }
    DEVINST next = 0;
    if (CM_Get_Sibling(&next, child, 0) != CR_SUCCESS) break;
    child = next;
  }
  return count;
}

}  // namespace

bool any_contains(const std::vector<std::wstring>& list, const std::wstring& wanted) {
  const std::wstring needle = lower(wanted);
  for (const std::wstring& item : list) {
    if (lower(item).find(needle) != std::wstring::npos) return true;
  }
  return false;
}

void classify_adapter(DisplayAdapter* adapter, const std::vector<std::wstring>& hardware_ids) {
  // rfind at position 0 tests the start only; the prefix is lower case, so the identifier has to
  // be lowered first.
  adapter->ours = lower(adapter->instance_id).rfind(kVddOwnInstancePrefix, 0) == 0;
  adapter->same_driver = !adapter->ours && any_contains(hardware_ids, kVddHardwareId);
}

// The result points into the caller's vector and holds only while that vector is unchanged.
const DisplayAdapter* foreign_virtual_display(const std::vector<DisplayAdapter>& adapters) {
  for (const DisplayAdapter& adapter : adapters) {
    if (!adapter.ours && adapter.indirect && (adapter.monitors > 0 || adapter.same_driver)) return &adapter;
  }
  return nullptr;
}

std::vector<DisplayAdapter> list_display_adapters() {
  std::vector<DisplayAdapter> out;
  HDEVINFO set = SetupDiGetClassDevsW(&kDisplayClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVINFO_DATA data{sizeof(data)};
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &data); ++index) {
    DisplayAdapter adapter;
    wchar_t id[MAX_DEVICE_ID_LEN] = {};
    if (SetupDiGetDeviceInstanceIdW(set, &data, id, MAX_DEVICE_ID_LEN, nullptr)) adapter.instance_id = id;
    std::vector<wchar_t> name = registry_property(set, &data, SPDRP_FRIENDLYNAME);
    if (name.empty() || name[0] == 0) name = registry_property(set, &data, SPDRP_DEVICEDESC);
    if (!name.empty()) adapter.name = name.data();
    adapter.indirect = any_contains(split_multi(registry_property(set, &data, SPDRP_UPPERFILTERS)), L"IndirectKmd");
    classify_adapter(&adapter, split_multi(registry_property(set, &data, SPDRP_HARDWAREID)));
    adapter.monitors = count_monitors(data.DevInst);
    out.push_back(std::move(adapter));
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

}  // namespace kelvaron
