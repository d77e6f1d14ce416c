// The NVENC session: the runtime library, opening (device, codec choice,
// preset and configuration, initialisation), reconfiguration and closing.
#include <mutex>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/nvenc/NvencBackend.h"

namespace kelvaron::nvenc {
namespace {

// The same bit as kFlagBitrateCap. Both open_codec() and reconfigure() test flags_ against it, so
// a session keeps its cap when the bitrate changes later.
constexpr uint32_t kCapBitrateLimit = kFlagBitrateCap;

// The runtime library is loaded once, from the system folder only, and kept.
PNvEncodeAPICreateInstance create_instance() {
  // The static initialiser runs once, even with several threads calling. A failed load is
  // remembered too: the null result stays for the life of the process, and each later open gives
  // up at the same check. The module is not freed, because the returned pointer leads into it.
  static const PNvEncodeAPICreateInstance function = [] {
    HMODULE module = LoadLibraryExW(L"nvEncodeAPI64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return PNvEncodeAPICreateInstance{};
    return reinterpret_cast<PNvEncodeAPICreateInstance>(
        reinterpret_cast<void*>(GetProcAddress(module, "NvEncodeAPICreateInstance")));
  }();
  return function;
}

// Read once, so a change to the variable after the first open has no effect. Only the exact value
// "1" turns the collector thread on.
bool async_switch() {
  static const bool on = get_env("KELVARON_NVENC_ASYNC") == "1";
  return on;
}

void warn_status(const char* step, NVENCSTATUS status) { LOG_WARN("NVENC %s %d", step, static_cast<int>(status)); }

}  // namespace

NvencBackend::NvencBackend() = default;

// The collector thread has to be joined before the members it uses are destroyed, and destroying a
// joinable std::thread would end the process.
NvencBackend::~NvencBackend() { close(); }

// The collector copies output_ under the same mutex and calls the copy after unlocking, so the
// previous callback may still be running just after this returns.
void NvencBackend::set_output(EncodedOutput output) {
  std::lock_guard<std::mutex> lock(output_mutex_);
  output_ = std::move(output);
}

// Each counter is read and zeroed in one step, so an addition by collect_loop() is not lost
// between the two. The latency is a sum, not an average: three frames of 5 ms give 3 and 15. A
// null pointer skips the report, but that counter is still zeroed.
void NvencBackend::take_counters(uint32_t* frames, uint32_t* latency_ms) {
  const uint32_t f = frames_.exchange(0);
  const uint32_t l = latency_sum_.exchange(0);
  if (frames) *frames = f;
  if (latency_ms) *latency_ms = l;
}

void NvencBackend::set_video_layer(VideoLayer* layer) {
  for (NvencSlot& slot : slots_) slot.converter.set_video_layer(layer);
}

// Any earlier session is closed first. On failure the device and the sizes are dropped as well, so
// the backend ends up as after close().
bool NvencBackend::open(const EncoderConfig& config) {
  close();
  width_ = config.width;
  height_ = config.height;
  bitrate_ = config.bitrate;
  flags_ = config.flags;
  fps_ = config.fps ? config.fps : 60;
  // A device from the caller is shared, so its textures can be copied straight into the slots.
  // Otherwise a hardware device is made here, which suits pictures arriving as bytes.
  if (config.device) {
    device_ = ComPtr<ID3D11Device>::share(config.device);
  } else {
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                 levels, 2, D3D11_SDK_VERSION, device_.put(), nullptr, nullptr))) {
      device_.reset();
      return false;
    }
  }
  device_->GetImmediateContext(context_.put());
  const bool hevc_off = hevc_turned_off();
  bool opened = false;
  // HEVC is tried before H.264. A 4:4:4 request has no second choice: it fails rather than quietly
  // opening a 4:2:0 stream.
  if (!config.is_444) {
    opened = (!hevc_off && open_codec(1, false)) || open_codec(0, false);
  } else {
    opened = !hevc_off && (flags_ & kCapHevc444) && open_codec(1, true);
  }
  if (opened) return true;
  close();
  return false;
}

// Opens one session from start to finish: function table, session, preset, configuration,
// initialisation, slots and, when asynchronous, the collector. Index 1 is HEVC and 0 is H.264. The
// flag checks come before teardown(), so a codec that flags_ does not offer is refused without
// touching anything.
bool NvencBackend::open_codec(int codec_index, bool is_444) {
  const bool hevc = codec_index == 1;
  if (!(flags_ & (hevc ? kCapHevc : kCapH264))) return false;
  if (is_444 && !(hevc && (flags_ & kCapHevc444))) return false;
  teardown();

  const PNvEncodeAPICreateInstance create = create_instance();
  if (!create) return false;  // no NVIDIA driver: silent
  api_ = NV_ENCODE_API_FUNCTION_LIST{};
  api_.version = kFunctionListVersion;
  if (const NVENCSTATUS status = create(&api_); status != kSuccess) {
    warn_status("CreateInstance", status);
    return false;
  }
  if (!api_.nvEncOpenEncodeSessionEx || !api_.nvEncInitializeEncoder) return false;

  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS session{};
  session.version = kOpenSessionVersion;
  session.deviceType = kDeviceTypeDirectX;
  session.device = device_.get();
  session.apiVersion = kApiVersion;
  void* encoder = nullptr;
  if (const NVENCSTATUS status = api_.nvEncOpenEncodeSessionEx(&session, &encoder); status != kSuccess) {
    warn_status("OpenSession", status);
    return false;
  }
  // From here on each failure goes through teardown(), which destroys a session only when encoder_
  // is set.
  encoder_ = encoder;

  const GUID codec_guid = hevc ? kCodecHevc : kCodecH264;
  const GUID preset = nvenc_preset(width_, height_, fps_);
  auto preset_config = std::make_unique<NV_ENC_PRESET_CONFIG>();
  // Asks for the preset with the ultra low latency tuning, or through the older call that takes no
  // tuning. The structure is cleared for each try, so nothing from a failed first call reaches the
  // second. A missing entry point counts as a failed try.
  auto fetch = [&](bool extended) {
    *preset_config = NV_ENC_PRESET_CONFIG{};
    preset_config->version = kPresetConfigVersion;
    preset_config->presetCfg.version = kConfigVersion;
    if (extended)
      return api_.nvEncGetEncodePresetConfigEx &&
             api_.nvEncGetEncodePresetConfigEx(encoder_, codec_guid, preset, kTuningUltraLowLatency,
                                               preset_config.get()) == kSuccess;
    return api_.nvEncGetEncodePresetConfig &&
           api_.nvEncGetEncodePresetConfig(encoder_, codec_guid, preset, preset_config.get()) == kSuccess;
  };
  if (!fetch(true) && !fetch(false)) {
    teardown();
    return false;
  }

  NvencRequest request;
  request.width = width_;
  request.height = height_;
  request.bitrate = bitrate_;
  request.fps = fps_;
  request.codec_index = static_cast<uint8_t>(codec_index);
  request.is_444 = is_444 ? 1 : 0;
  request.over_udp = (flags_ & kFlagUdp) ? 1 : 0;
  request.bitrate_cap = (flags_ & kCapBitrateLimit) ? 1 : 0;
  // The preset is the base and nvenc_config() changes it for this request. The version is set
  // again because the copy has just overwritten it.
  config_ = preset_config->presetCfg;
  config_.version = kConfigVersion;
  nvenc_config(&config_, request);

  init_params_ = NV_ENC_INITIALIZE_PARAMS{};
  init_params_.version = kInitializeVersion;
  init_params_.encodeGUID = codec_guid;
  init_params_.presetGUID = preset;
  init_params_.encodeWidth = width_;
  init_params_.encodeHeight = height_;
  init_params_.darWidth = width_;
  init_params_.darHeight = height_;
  init_params_.frameRateNum = fps_;
  init_params_.frameRateDen = 1;
  // The encoder chooses the picture types itself; submit() only steps in to force an IDR picture.
  init_params_.enablePTD = 1;
  init_params_.tuningInfo = kTuningUltraLowLatency;
  // This points at the member, not at a local, because reconfigure() sends init_params_ again and
  // expects its changes to config_ to travel with it. Moving the object while a session is open
  // would break the pointer.
  init_params_.encodeConfig = &config_;
  async_ = async_switch() && api_.nvEncRegisterAsyncEvent && api_.nvEncUnregisterAsyncEvent;
  init_params_.enableEncodeAsync = async_ ? 1 : 0;

  initialised_ = true;
  NVENCSTATUS status = api_.nvEncInitializeEncoder(encoder_, &init_params_);
  if (status != kSuccess) {
    warn_status("Init", status);
    if (!async_) {
      teardown();
      return false;
    }
    // The same session is initialised again without events. This has to be settled before
    // allocate_slots(), which creates events only when async_ is set.
    LOG_WARN("NVENC async init failed, retrying synchronous");
    async_ = false;
    init_params_.enableEncodeAsync = 0;
    status = api_.nvEncInitializeEncoder(encoder_, &init_params_);
    if (status != kSuccess) {
      warn_status("Init", status);
      teardown();
      return false;
    }
  }
  if (!allocate_slots()) {
    teardown();
    return false;
  }
  // Gives 1 for H.264 and 2 for HEVC, the numbers collect_loop() casts to FrameCodec.
  codec_ = static_cast<uint32_t>(codec_index + 1);
  is_444_ = is_444;
  // The first picture must be a key picture, as a decoder has nothing earlier to build on.
  key_pending_.store(true);
  frames_.store(0);
  latency_sum_.store(0);
  if (async_) {
    // Set before the thread starts, or its loop could see false and end at once. The codec fields
    // above are also set first, since the thread reads them without a lock.
    running_.store(true);
    collector_ = std::thread(&NvencBackend::collect_loop, this);
  }
  LOG_INFO("NVENC %s%s %ux%u @ %u kbps %u fps %s", hevc ? "H265" : "H264", is_444 ? " 4:4:4" : "", width_, height_,
           bitrate_ / 1000, fps_, async_ ? "async" : "sync");
  return true;
}

// Changes the bitrate and frame rate of the running session; zero keeps the present value. With
// 8000000 and 0, only the bitrate changes.
bool NvencBackend::reconfigure(uint32_t bitrate, uint32_t fps) {
  if (!encoder_ || !initialised_ || !api_.nvEncReconfigureEncoder) return false;
  const uint32_t new_fps = fps ? fps : fps_;
  const uint32_t new_bitrate = bitrate ? bitrate : bitrate_;
  nvenc_rate_control(&config_.rcParams, new_bitrate, new_fps, width_, height_, is_444_,
                     (flags_ & kCapBitrateLimit) != 0);
  init_params_.frameRateNum = new_fps;
  init_params_.frameRateDen = 1;
  auto params = std::make_unique<NV_ENC_RECONFIGURE_PARAMS>();
  params->version = kReconfigureVersion;
  params->reInitEncodeParams = init_params_;
  // Neither a reset nor an IDR picture is asked for, so the stream continues without the burst a
  // key picture would cost.
  params->resetEncoder = 0;
  params->forceIDR = 0;
  NVENCSTATUS status;
  {
    // The collector may be locking a bitstream of the same session at this moment, so encoder
    // calls take turns.
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    auto watched = watch_.begin("ReconfigureEncoder");
    status = api_.nvEncReconfigureEncoder(encoder_, params.get());
  }
  if (status != kSuccess) {
    warn_status("Reconfigure", status);
    return false;
  }
  bitrate_ = new_bitrate;
  fps_ = new_fps;
  LOG_INFO("NVENC reconfigure %u kbps %u fps (max QP %u)", bitrate_ / 1000, fps_, config_.rcParams.maxQP.qpInterP);
  return true;
}

// The session goes before the device it was opened on. Calling this twice is harmless, since
// teardown() skips the session when encoder_ is null.
void NvencBackend::close() {
  teardown();
  context_.reset();
  device_.reset();
  width_ = 0;
  height_ = 0;
}

}  // namespace kelvaron::nvenc

namespace kelvaron {
std::unique_ptr<IEncoderBackend> make_nvenc_backend() { return std::make_unique<nvenc::NvencBackend>(); }
}  // namespace kelvaron
