/*
 * Opens a Core Audio playback device and exposes its mute switch as an EndpointVolume.
 * open_endpoint_volume enters COM, finds the device, activates its volume interface and hands both
 * to a RealEndpoint. Any failure on the way gives null, with COM left again.
 */
#include "host/speaker/EndpointVolume.h"

#include <windows.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include "core/base/Log.h"

namespace kelvaron {

namespace {

using Microsoft::WRL::ComPtr;

// Keeps COM entered on the opening thread for the endpoint's lifetime.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    // S_FALSE, meaning COM was already entered on this thread, also succeeds and needs its
    // matching CoUninitialize. A failure such as RPC_E_CHANGED_MODE must not be given one.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

class RealEndpoint : public EndpointVolume {
 public:
  RealEndpoint(std::unique_ptr<ComScope> com, ComPtr<IAudioEndpointVolume> volume, std::wstring id)
      : com_(std::move(com)), volume_(std::move(volume)), id_(std::move(id)) {}
  ~RealEndpoint() override { volume_.Reset(); }

  std::wstring id() const override { return id_; }
  bool get_mute(bool* muted) override {
    BOOL value = FALSE;
    if (FAILED(volume_->GetMute(&value))) return false;
    *muted = value != FALSE;
    return true;
  }
  bool set_mute(bool mute) override { return SUCCEEDED(volume_->SetMute(mute ? TRUE : FALSE, nullptr)); }

 private:
  // Declared first and so destroyed last: the volume interface has to be released before COM is
  // left.
  std::unique_ptr<ComScope> com_;
  ComPtr<IAudioEndpointVolume> volume_;
  std::wstring id_;
};

}  // namespace

std::unique_ptr<EndpointVolume> open_endpoint_volume(const std::wstring& id) {
  // Comes before the COM pointers so that an early return releases them before COM is left.
  auto com = std::make_unique<ComScope>();
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator)))) {
    return nullptr;
  }
  ComPtr<IMMDevice> device;
  const HRESULT hr = id.empty() ? enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device)
                                : enumerator->GetDevice(id.c_str(), &device);
  if (FAILED(hr) || !device) return nullptr;
  // For an empty request this becomes the real id of the default device, so a caller can reopen
  // the same device later even if the default has changed. If GetId fails, the requested id stays,
  // possibly empty.
  std::wstring device_id = id;
  LPWSTR text = nullptr;
  if (SUCCEEDED(device->GetId(&text)) && text) {
    device_id = text;
    CoTaskMemFree(text);
  }
  ComPtr<IAudioEndpointVolume> volume;
  if (FAILED(device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(volume.GetAddressOf())))) {
    return nullptr;
  }
  return std::make_unique<RealEndpoint>(std::move(com), std::move(volume), device_id);
}

}  // namespace kelvaron
