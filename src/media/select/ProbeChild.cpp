// The --probe-caps child: measures what the GPU decodes and which Media
// Foundation encoders open, in a process of its own so that a driver that
// crashes or hangs takes only the child down.
#include "media/select/ProbeChild.h"

#include <windows.h>
#include <d3d11.h>

#include "core/base/FsUtil.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/caps/GpuCaps.h"
#include "media/decode/DecodeCheck.h"
#include "media/gpu/ComPtr.h"
#include "media/mf/MfBackend.h"
#include "media/mf/MfGpuBackend.h"

namespace kelvaron {

GpuCaps probe_child_caps() {
  GpuCaps caps;
  caps.hevc = hevc_decodable();
  caps.hevc444 = caps.hevc && hevc444_hardware_passes();

  EncoderConfig config;
  config.width = 1280;
  config.height = 720;
  config.bitrate = 4000000;
  config.fps = 30;
  config.is_444 = 0;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  ComPtr<ID3D11Device> device;
  if (SUCCEEDED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                  D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels, 2,
                                  D3D11_SDK_VERSION, device.put(), nullptr, nullptr)) &&
      device) {
    config.device = device.get();
    config.flags = kCapHevc;
    caps.mfgpu_hevc = MfGpuBackend().open(config) ? 1 : -1;
    config.flags = kCapH264;
    caps.mfgpu_h264 = MfGpuBackend().open(config) ? 1 : -1;
  } else {
    caps.mfgpu_hevc = -1;
    caps.mfgpu_h264 = -1;
  }
  config.device = nullptr;
  config.flags = kCapH264;
  caps.mfhw_h264 = MfBackend(true).open(config) ? 1 : -1;
  caps.failed = false;
  return caps;
}

int run_probe_child(const std::wstring& output_path) {
  log_base_name = L"Kelvaron-probe";
  install_crash_handlers();  // also prunes old dumps
  // Lets tests see how the parent deals with a child that never answers.
  if (get_env("KELVARON_PROBE_HANG") == "1") {
    for (;;) Sleep(INFINITE);
  }
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const GpuCaps caps = probe_child_caps();
  const bool written = atomic_replace(output_path, caps_to_json(caps, adapter_key()));
  if (SUCCEEDED(com)) CoUninitialize();
  return written ? 0 : 1;
}

}  // namespace kelvaron
