/*
 * Lists the active microphones, keeps the chosen one for the whole process and opens it. The
 * choice is a string under a mutex plus a counter that goes up on each change, so a thread can
 * notice a new choice without the lock. open_chosen_microphone() copies the ID, checks that
 * endpoint through open_capture_endpoint() and falls back to the system default.
 */
#include "media/audio/AudioDevices.h"

#include <propsys.h>

#include <atomic>
#include <mutex>

#include "core/base/Log.h"
#include "core/base/Text.h"

using Microsoft::WRL::ComPtr;

namespace kelvaron {

namespace {

std::mutex choice_mutex;
std::wstring chosen_id;  // under choice_mutex
std::atomic<uint32_t> generation{0};

// PKEY_Device_FriendlyName; MinGW declares it but its import libraries do not
// define it.
const PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

ComPtr<IMMDeviceEnumerator> make_enumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                   reinterpret_cast<void**>(enumerator.GetAddressOf()));
  return enumerator;
}

}  // namespace

std::vector<CaptureDevice> list_capture_devices() {
  std::vector<CaptureDevice> out;
  ComPtr<IMMDeviceEnumerator> enumerator = make_enumerator();
  if (!enumerator) return out;
  ComPtr<IMMDeviceCollection> collection;
  if (FAILED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.GetAddressOf()))) return out;
  UINT count = 0;
  if (FAILED(collection->GetCount(&count))) return out;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    // A device that cannot be read or has no ID is skipped, since it could not be chosen later;
    // one without a name stays in the list.
    if (FAILED(collection->Item(i, device.GetAddressOf()))) continue;
    LPWSTR id = nullptr;
    if (FAILED(device->GetId(&id)) || id == nullptr) continue;
    CaptureDevice entry;
    entry.id = id;
    CoTaskMemFree(id);
    ComPtr<IPropertyStore> store;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, store.GetAddressOf()))) {
      PROPVARIANT value;
      PropVariantInit(&value);
      if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
        entry.name = value.pwszVal;
      // Frees the string, which entry.name has copied by now.
      PropVariantClear(&value);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<MicrophoneEntry> microphone_names() {
  std::vector<MicrophoneEntry> out;
  for (const CaptureDevice& device : list_capture_devices()) out.push_back({wide_to_utf8(device.id), device.name});
  return out;
}

void set_microphone(const std::string& id) {
  const std::wstring wide = utf8_to_wide(id);
  std::lock_guard<std::mutex> lock(choice_mutex);
  // Picking the same ID again leaves the counter alone, so nobody watching it sees a change. The
  // counter rises after the ID is stored, under the same lock: whoever sees the new number and
  // then calls chosen_microphone() gets this ID or a later one.
  if (wide != chosen_id) {
    chosen_id = wide;
    generation.fetch_add(1);
  }
}

uint32_t microphone_generation() { return generation.load(); }

std::wstring chosen_microphone() {
  std::lock_guard<std::mutex> lock(choice_mutex);
  return chosen_id;
}

ComPtr<IMMDevice> open_capture_endpoint(IMMDeviceEnumerator* enumerator, const std::wstring& id) {
  if (enumerator == nullptr || id.empty()) return nullptr;
  ComPtr<IMMDevice> device;
  if (FAILED(enumerator->GetDevice(id.c_str(), device.GetAddressOf())) || !device) return nullptr;
  // A stored ID can still resolve after the device was unplugged or disabled, hence the state
  // check; the data flow check below turns away playback endpoints.
  DWORD state = 0;
  if (FAILED(device->GetState(&state)) || state != DEVICE_STATE_ACTIVE) return nullptr;
  ComPtr<IMMEndpoint> endpoint;
  if (FAILED(device.As(&endpoint))) return nullptr;
  EDataFlow flow = eRender;
  if (FAILED(endpoint->GetDataFlow(&flow)) || flow != eCapture) return nullptr;
  return device;
}

ComPtr<IMMDevice> open_chosen_microphone(IMMDeviceEnumerator* enumerator) {
  if (enumerator == nullptr) return nullptr;
  const std::wstring id = chosen_microphone();
  if (!id.empty()) {
    if (ComPtr<IMMDevice> device = open_capture_endpoint(enumerator, id)) {
      LOG_INFO("audio mic: the one picked in settings");
      return device;
    }
    LOG_INFO("audio mic: the one picked in settings is not available, using the system default");
  } else {
    LOG_INFO("audio mic: system default");
  }
  ComPtr<IMMDevice> device;
  HRESULT hr = enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.GetAddressOf());
  // The console role failed, so the communications role gets a turn; hr then holds its result,
  // which the warning below prints.
  if (FAILED(hr) || !device) hr = enumerator->GetDefaultAudioEndpoint(eCapture, eCommunications, device.ReleaseAndGetAddressOf());
  if (FAILED(hr) || !device) {
    LOG_WARN("audio mic endpoint 0x%08lx", static_cast<unsigned long>(hr));
    return nullptr;
  }
  return device;
}

}  // namespace kelvaron
