/*
 * Encodes textures that stay on the GPU with a hardware Media Foundation transform, trying HEVC
 * before H.264. open_codec picks the first Direct3D-aware encoder, ties it to the capture device,
 * sets its types and, if the process has no verdict for the codec yet, has self_test encode black
 * pictures. encode_texture then converts each texture to NV12, wraps it in a timed sample and lets
 * drive_async pass it through the transform's event queue. close undoes a half-finished open as
 * well as a complete one. input_requests_ and sample_time_ carry over from one picture to the
 * next.
 */
#include "media/mf/MfGpuBackend.h"

#include <codecapi.h>
#include <d3d10.h>
#include <dxgi.h>
#include <mfapi.h>
#include <mferror.h>

#include <algorithm>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/caps/GpuCaps.h"
#include "media/gpu/TextureDesc.h"
#include "media/mf/MfRuntime.h"

namespace kelvaron {
namespace {

constexpr UINT32 kHardwareEnumFlags = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER;  // 0x44
// The limit encode_texture gives drive_async; past it, a picture without output counts as busy.
constexpr int64_t kPictureWaitMs = 100;
constexpr int64_t kSelfTestWaitMs = 800;
constexpr int kSelfTestTries = 3;
// Upper bound for input_requests_: at 8, a further request leaves the count at 8.
constexpr uint32_t kMaxInputRequests = 8;

// Turns the enumerated array into owning pointers. free_activates drops the array's own
// references, so each ComPtr has to hold one of its own first. A null array gives an empty result.
std::vector<ComPtr<IMFActivate>> take_activates(IMFActivate** list, UINT32 count) {
  std::vector<ComPtr<IMFActivate>> result;
  for (UINT32 i = 0; list && i < count; ++i) {
    if (list[i]) result.push_back(ComPtr<IMFActivate>::share(list[i]));
  }
  free_activates(list, count);
  return result;
}

// The adapter of the device as a one-entry attribute store for MFTEnum2.
ComPtr<IMFAttributes> adapter_filter(ID3D11Device* device) {
  // Failures here return an empty pointer, which sends list_hardware_encoders on to MFTEnumEx.
  MfFunctions& mf = mf_functions();
  if (!device || !mf.create_attributes) return {};
  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  DXGI_ADAPTER_DESC desc{};
  if (FAILED(device->QueryInterface(IID_IDXGIDevice, dxgi.put_void())) || !dxgi ||
      FAILED(dxgi->GetAdapter(adapter.put())) || !adapter || FAILED(adapter->GetDesc(&desc)))
    return {};
  ComPtr<IMFAttributes> filter;
  if (FAILED(mf.create_attributes(filter.put(), 1)) || !filter) return {};
  if (FAILED(filter->SetBlob(kMftEnumAdapterLuid, reinterpret_cast<const UINT8*>(&desc.AdapterLuid),
                             sizeof desc.AdapterLuid)))
    return {};
  return filter;
}

}  // namespace

// One pair of verdicts serves all backends in the process. Any non-zero codec selects the HEVC
// entry.
std::atomic<int32_t>& mfgpu_self_test_state(int codec) {
  static std::atomic<int32_t> states[2] = {0, 0};
  return states[codec ? 1 : 0];
}

// An MFTEnum2 call that succeeds is final, even when it lists nothing. Only a missing function, no
// adapter filter or a failed call leads on to MFTEnumEx, which is not limited to the adapter.
// Support for Direct3D 11 is not checked here but in open_codec.
std::vector<ComPtr<IMFActivate>> list_hardware_encoders(const GUID& subtype, ID3D11Device* device) {
  MfFunctions& mf = mf_functions();
  const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, subtype};
  if (mf.enum2) {
    // Only the encoders of the capture device's own adapter.
    if (ComPtr<IMFAttributes> filter = adapter_filter(device)) {
      IMFActivate** list = nullptr;
      UINT32 count = 0;
      if (SUCCEEDED(mf.enum2(MFT_CATEGORY_VIDEO_ENCODER, kHardwareEnumFlags, nullptr, &output, filter.get(), &list,
                             &count)))
        return take_activates(list, count);
      free_activates(list, count);
    }
  }
  if (!mf.enum_ex) return {};
  IMFActivate** list = nullptr;
  UINT32 count = 0;
  if (FAILED(mf.enum_ex(MFT_CATEGORY_VIDEO_ENCODER, kHardwareEnumFlags, nullptr, &output, &list, &count))) {
    free_activates(list, count);
    return {};
  }
  return take_activates(list, count);
}

MfGpuBackend::MfGpuBackend() = default;

MfGpuBackend::~MfGpuBackend() { close(); }

std::unique_ptr<IEncoderBackend> make_mfgpu_backend() { return std::make_unique<MfGpuBackend>(); }

// Size and rates are stored first because open_codec and self_test read them from the members, and
// close leaves them alone. If HEVC is turned off, not flagged or fails to open, H.264 gets its
// turn.
bool MfGpuBackend::open(const EncoderConfig& config) {
  close();
  if (!config.device || config.is_444) return false;
  width_ = config.width;
  height_ = config.height;
  bitrate_ = config.bitrate;
  fps_ = config.fps ? config.fps : 60;
  if (!hevc_turned_off() && (config.flags & kCapHevc) && open_codec(config.device, true)) return true;
  if ((config.flags & kCapH264) && open_codec(config.device, false)) return true;
  close();
  return false;
}

// An earlier failed verdict ends the attempt before Media Foundation is started. Later failures
// leave nothing held, so the next codec starts afresh.
bool MfGpuBackend::open_codec(ID3D11Device* device, bool hevc) {
  std::atomic<int32_t>& state = mfgpu_self_test_state(hevc ? 1 : 0);
  // An untested codec can take its verdict from the capability probe, which spares the self-test:
  // above 0 is stored as 1, below 0 as -1, and 0 leaves the decision to self_test.
  if (state.load() == 0) {
    if (const auto caps = CapsProbe::peek()) {
      const int32_t verdict = hevc ? caps->mfgpu_hevc : caps->mfgpu_h264;
      if (verdict != 0) state.store(verdict > 0 ? 1 : -1);
    }
  }
  if (state.load() < 0) return false;
  close();
  if (!mf_acquire()) return false;
  // From here on, close pairs the acquire with one mf_release.
  holds_mf_ = true;
  hevc_ = hevc;
  const char* codec_text = hevc ? "H265" : "H264";

  for (ComPtr<IMFActivate>& candidate : list_hardware_encoders(hevc ? MFVideoFormat_HEVC : MFVideoFormat_H264, device)) {
    ComPtr<IMFTransform> transform;
    if (FAILED(candidate->ActivateObject(IID_IMFTransform, transform.put_void())) || !transform) continue;
    UINT32 aware = 0;
    ComPtr<IMFAttributes> attributes;
    if (SUCCEEDED(transform->GetAttributes(attributes.put())) && attributes)
      attributes->GetUINT32(MF_SA_D3D11_AWARE, &aware);
    // An encoder that cannot take Direct3D 11 textures is of no use here; shutting down its
    // activation object lets go of the transform it made.
    if (!aware) {
      candidate->ShutdownObject();
      continue;
    }
    // An asynchronous transform refuses most calls until it is unlocked, so this comes before the
    // rest of the setup. A non-zero aware shows that attributes was obtained.
    attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
    // The first usable candidate is final: if its setup fails below, no other encoder is tried for
    // this codec.
    transform_ = transform;
    activate_ = candidate;
    wchar_t* friendly = nullptr;
    UINT32 length = 0;
    std::string name(1, '?');
    if (SUCCEEDED(activate_->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &friendly, &length)) && friendly) {
      name = wide_to_utf8(friendly);
      CoTaskMemFree(friendly);
    }
    encoder_name_ = std::move(name);
    break;
  }
  if (!transform_) {
    close();
    return false;
  }

  // The encoder may use the device from its own threads while the session thread works on the
  // immediate context, so Direct3D has to lock its calls.
  ComPtr<ID3D10Multithread> multithread;
  if (SUCCEEDED(device->QueryInterface(IID_ID3D10Multithread, multithread.put_void())) && multithread)
    multithread->SetMultithreadProtected(TRUE);
  MfFunctions& mf = mf_functions();
  // The manager accepts the device only with the token from its creation. The transform gets the
  // manager before its media types are set, so that it can settle on Direct3D input.
  UINT token = 0;
  if (!mf.create_dxgi_device_manager || FAILED(mf.create_dxgi_device_manager(&token, manager_.put())) ||
      !manager_ || FAILED(manager_->ResetDevice(device, token)) ||
      FAILED(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager_.get())))) {
    close();
    return false;
  }
  // H.264 asks for High profile and, if that setup fails, runs the whole setup again with Main.
  // HEVC has a single choice, 8-bit 4:2:0, which matches NV12.
  const bool configured =
      hevc ? configure_encoder_types(transform_.get(), MFVideoFormat_HEVC, width_, height_, bitrate_, fps_,
                                     eAVEncH265VProfile_Main_420_8)
           : (configure_encoder_types(transform_.get(), MFVideoFormat_H264, width_, height_, bitrate_, fps_,
                                      eAVEncH264VProfile_High) ||
              configure_encoder_types(transform_.get(), MFVideoFormat_H264, width_, height_, bitrate_, fps_,
                                      eAVEncH264VProfile_Main));
  if (!configured || FAILED(transform_->QueryInterface(IID_IMFMediaEventGenerator, events_.put_void())) ||
      !events_ || !converter_.init(device, width_, height_)) {
    close();
    return false;
  }
  // A transform with fixed streams may answer E_NOTIMPL, which means that its ids start at 0.
  if (FAILED(transform_->GetStreamIDs(1, &input_id_, 1, &output_id_))) input_id_ = output_id_ = 0;

  key_pending_.store(true);
  if (state.load() == 0) state.store(self_test(device) ? 1 : -1);
  if (state.load() >= 0) {
    // The self-test may have used up the request, so it is made again for the first real picture.
    key_pending_.store(true);
    LOG_INFO("%s hardware MFT on the GPU (%s) %ux%u @ %u kbps %u fps", codec_text, encoder_name_.c_str(), width_,
             height_, bitrate_ / 1000, fps_);
    return true;
  }
  LOG_WARN("%s hardware MFT on the GPU (%s): self-test failed, not used in this process", codec_text,
           encoder_name_.c_str());
  close();
  return false;
}

// May be called repeatedly and after a partial open. The order matters: the transform lets go of
// the device manager before that is released, and Media Foundation itself is released last, after
// the objects made through it.
void MfGpuBackend::close() {
  if (transform_) {
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, 0);
    transform_.reset();
    events_.reset();
  }
  if (activate_) {
    activate_->ShutdownObject();
    activate_.reset();
  }
  converter_.reset();
  manager_.reset();
  if (holds_mf_) mf_release();
  holds_mf_ = false;
  input_requests_ = 0;
  sample_time_ = 0;
}

// Changes the rates of the running transform. A different frame rate is refused, since it is part
// of the media types set at open; 0 for either value keeps the current one. A bitrate of 4,000,000
// gives a mean of 4,000,000 and a maximum of 12,000,000.
bool MfGpuBackend::reconfigure(uint32_t bitrate, uint32_t fps) {
  if (!transform_ || (fps != 0 && fps != fps_)) return false;
  if (bitrate != 0) bitrate_ = bitrate;
  set_codec_u32(transform_.get(), kCodecMeanBitRate, bitrate_);
  set_codec_u32(transform_.get(), kCodecMaxBitRate, mf_max_bitrate(bitrate_));
  LOG_INFO("MF GPU reconfigure %u kbps", bitrate_ / 1000);
  return true;
}

// Wraps the texture itself, without copying its pixels. The caller owns the returned reference;
// both callers adopt it.
IMFSample* MfGpuBackend::wrap_texture(ID3D11Texture2D* nv12) {
  MfFunctions& mf = mf_functions();
  if (!nv12 || !mf.create_dxgi_surface_buffer || !mf.create_sample) return nullptr;
  ComPtr<IMFMediaBuffer> buffer;
  if (FAILED(mf.create_dxgi_surface_buffer(IID_ID3D11Texture2D, nv12, 0, FALSE, buffer.put())) || !buffer)
    return nullptr;
  ComPtr<IMF2DBuffer> two_d;
  if (SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, two_d.put_void())) && two_d) {
    DWORD length = 0;
    if (SUCCEEDED(two_d->GetContiguousLength(&length))) buffer->SetCurrentLength(length);
  }
  ComPtr<IMFSample> sample;
  if (FAILED(mf.create_sample(sample.put())) || !sample || FAILED(sample->AddBuffer(buffer.get()))) return nullptr;
  // Rounded down: 60 fps gives 166666, so samples start at 0, 166666 and 333332. The clock moves
  // on only when a sample was built.
  const int64_t duration = 10000000 / fps_;
  sample->SetSampleTime(sample_time_);
  sample->SetSampleDuration(duration);
  sample_time_ += duration;
  return sample.detach();
}

// Submits at most one picture and waits for encoded bytes. An asynchronous transform takes input
// only after a need-input event and gives output only after a have-output event, so the queue
// decides the order. The result is kEncodeDone once out holds bytes, kEncodeBusy when limit_ms
// passes without them, and kEncodeError on failure. out must be empty on entry, or the loop ends
// at once.
int MfGpuBackend::drive_async(IMFSample* sample, std::vector<uint8_t>* out, int64_t limit_ms) {
  if (!transform_ || !events_) return kEncodeError;
  const int64_t start = now_ms();
  bool given = false;
  // The key request is taken before the input, so one that arrives from another thread meanwhile
  // stays set for the next picture. If the input is refused, the request is put back.
  auto give = [&]() -> bool {
    const bool key = key_pending_.exchange(false);
    if (key) set_codec_u32(transform_.get(), kCodecForceKeyFrame, 1);
    if (FAILED(transform_->ProcessInput(input_id_, sample, 0))) {
      if (key) key_pending_.store(true);
      return false;
    }
    given = true;
    return true;
  };
  for (;;) {
    if (!out->empty()) return kEncodeDone;
    ComPtr<IMFMediaEvent> event;
    if (!given && input_requests_ > 0) {
      // A request that came while an earlier picture was still being encoded.
      --input_requests_;
      if (!give()) return kEncodeError;
      continue;
    }
    // Polling instead of blocking keeps limit_ms in force: with an empty queue the loop sleeps
    // briefly and reaches the time check at its end.
    const HRESULT got = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put());
    if (!event) {
      Sleep(1);
    } else if (FAILED(got)) {
      return kEncodeError;
    } else {
      MediaEventType type = MEUnknown;
      event->GetType(&type);
      if (type == METransformNeedInput) {
        // One picture per call; a later request is kept for the next picture.
        if (given) {
          input_requests_ = std::min(input_requests_ + 1, kMaxInputRequests);
        } else if (!give()) {
          return kEncodeError;
        }
      } else if (type == METransformHaveOutput) {
        MFT_OUTPUT_STREAM_INFO info{};
        // Zeroed info makes process_output allocate a buffer of kMfDefaultOutputBytes itself.
        if (FAILED(transform_->GetOutputStreamInfo(output_id_, &info))) info = MFT_OUTPUT_STREAM_INFO{};
        IMFSample* result = nullptr;
        const HRESULT hr = process_output(transform_.get(), output_id_, &info, kMfDefaultOutputBytes, &result);
        if (SUCCEEDED(hr)) append_sample_bytes(result, out);
        if (result) result->Release();
        // MF_E_TRANSFORM_NEED_MORE_INPUT only means that no bytes are ready yet, so the loop goes
        // on.
        if (FAILED(hr) && hr != MF_E_TRANSFORM_NEED_MORE_INPUT) return kEncodeError;
      }
    }
    if (now_ms() - start >= limit_ms) return out->empty() ? kEncodeBusy : kEncodeDone;
  }
}

int MfGpuBackend::encode_texture(ID3D11Texture2D* texture, uint32_t width, uint32_t height,
                                 std::vector<uint8_t>* out, const DirtyRegion*) {
  if (!transform_ || !texture || !out) return kEncodeError;
  // drive_async takes any bytes in out as its result, so leftovers have to go first.
  out->clear();
  ID3D11Texture2D* nv12 = converter_.convert(texture, width, height);
  if (!nv12) return kEncodeError;
  ComPtr<IMFSample> sample = ComPtr<IMFSample>::adopt(wrap_texture(nv12));
  if (!sample) return kEncodeError;
  return drive_async(sample.get(), out, kPictureWaitMs);
}

// Makes up to three tries of 800 ms, so a silent encoder costs about 2.4 seconds. Any output
// passes. Only a busy result leads to another try, with a new sample and a later time stamp; other
// errors fail at once.
bool MfGpuBackend::self_test(ID3D11Device* device) {
  D3D11_TEXTURE2D_DESC desc =
      texture_desc(width_, height_, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
  std::vector<uint32_t> black(static_cast<size_t>(width_) * height_, 0xFF000000u);  // B, G, R 0; A 255
  D3D11_SUBRESOURCE_DATA initial{black.data(), width_ * 4, 0};
  ComPtr<ID3D11Texture2D> picture;
  if (FAILED(device->CreateTexture2D(&desc, &initial, picture.put())) || !picture) return false;
  for (int attempt = 0; attempt < kSelfTestTries; ++attempt) {
    ID3D11Texture2D* nv12 = converter_.convert(picture.get(), width_, height_);
    if (!nv12) return false;
    ComPtr<IMFSample> sample = ComPtr<IMFSample>::adopt(wrap_texture(nv12));
    if (!sample) return false;
    std::vector<uint8_t> scratch;
    const int result = drive_async(sample.get(), &scratch, kSelfTestWaitMs);
    if (result == kEncodeDone) return true;
    if (result != kEncodeBusy) return false;  // busy: some encoders need a second picture
  }
  return false;
}

}  // namespace kelvaron
