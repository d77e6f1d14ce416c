/*
 * Loads the Media Foundation platform library at run time and supplies the helpers that encoder
 * backends build on. The function table is filled once, on first use, while mf_acquire and
 * mf_release count the users and start or shut down the platform at the first and last of them.
 * Around that sit helpers that make samples, fetch output and set codec properties.
 * configure_encoder_types joins several of these to bring a transform from activation to
 * streaming.
 */
#include "media/mf/MfRuntime.h"

#include <codecapi.h>
#include <strmif.h>

#include <cstring>
#include <mutex>
#include <utility>

namespace kelvaron {

// Property keys for ICodecAPI, passed through set_codec_value.
const GUID kCodecRateControlMode = {STATIC_CODECAPI_AVEncCommonRateControlMode};
const GUID kCodecMeanBitRate = {STATIC_CODECAPI_AVEncCommonMeanBitRate};
const GUID kCodecMaxBitRate = {STATIC_CODECAPI_AVEncCommonMaxBitRate};
const GUID kCodecGopSize = {STATIC_CODECAPI_AVEncMPVGOPSize};
const GUID kCodecBPictureCount = {STATIC_CODECAPI_AVEncMPVDefaultBPictureCount};
const GUID kCodecDirtyRects = {0x8acb8fdd, 0x5e0c, 0x4c66, {0x87, 0x29, 0xb8, 0xf6, 0x29, 0xab, 0x04, 0xfb}};
const GUID kCodecForceKeyFrame = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};
const GUID kMfSampleDirtyRects = {0x9ba70225, 0xb342, 0x4e97, {0x91, 0x26, 0x0b, 0x56, 0x6a, 0xb7, 0xea, 0x7e}};
// The key under which an MFTEnum2 filter carries the adapter's LUID as a blob.
const GUID kMftEnumAdapterLuid = {0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};

namespace {

constexpr ULONG kMfVersion = 0x20070;
constexpr DWORD kMfStartupLite = 0x1;
constexpr uint32_t kLowDelayVbr = 4;

// Held across the startup and shutdown calls too, so that one thread cannot start the platform
// while another is shutting it down.
std::mutex count_mutex;
int32_t startup_count = 0;  // under count_mutex

// An export the system lacks leaves the slot null, so the slot itself tells whether the function
// exists.
template <typename T>
void bind(HMODULE module, const char* name, T* slot) {
  *slot = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

MfFunctions& table() {
  static MfFunctions functions;
  return functions;
}

// The static initialiser runs once, even with several threads calling, and a failure is
// remembered, not retried. The search is limited to the system directory. The module is never
// freed once loaded, which keeps the pointers valid.
bool load_once() {
  static const bool loaded = [] {
    HMODULE module = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return false;
    MfFunctions& f = table();
    bind(module, "MFStartup", &f.startup);
    bind(module, "MFShutdown", &f.shutdown);
    bind(module, "MFCreateMemoryBuffer", &f.create_memory_buffer);
    bind(module, "MFCreateSample", &f.create_sample);
    bind(module, "MFCreateMediaType", &f.create_media_type);
    // These five are required; without one of them the table goes back to its initial state, so no
    // half-filled set is used.
    if (!f.startup || !f.shutdown || !f.create_memory_buffer || !f.create_sample || !f.create_media_type) {
      f = MfFunctions{};
      return false;
    }
    // These are optional and may stay null, so callers test each one before use.
    bind(module, "MFTEnumEx", &f.enum_ex);
    bind(module, "MFTEnum2", &f.enum2);
    bind(module, "MFCreateAttributes", &f.create_attributes);
    bind(module, "MFCreateDXGIDeviceManager", &f.create_dxgi_device_manager);
    bind(module, "MFCreateDXGISurfaceBuffer", &f.create_dxgi_surface_buffer);
    return true;
  }();
  return loaded;
}

// Releases the held interface at the end of the scope. put does not release an earlier pointer, so
// use it only while p is null; to pass ownership on, exchange p for null.
template <typename T>
struct Releaser {
  T* p = nullptr;
  ~Releaser() {
    if (p) p->Release();
  }
  T** put() { return &p; }
};

}  // namespace

bool mf_library_loaded() { return load_once(); }

// Loads the library but does not start the platform; that takes mf_acquire. The table is returned
// even when loading failed.
MfFunctions& mf_functions() {
  load_once();
  return table();
}

// Each success needs one mf_release. Two acquires take the count from 0 to 1, which starts the
// platform, and then to 2; the releases bring it to 1 and to 0, which shuts it down. A failed
// startup leaves 0, so a later call tries again.
bool mf_acquire() {
  if (!mf_library_loaded()) return false;
  std::lock_guard<std::mutex> lock(count_mutex);
  if (startup_count > 0) {
    ++startup_count;
    return true;
  }
  if (FAILED(table().startup(kMfVersion, kMfStartupLite))) return false;
  startup_count = 1;
  return true;
}

void mf_release() {
  if (!mf_library_loaded()) return;
  std::lock_guard<std::mutex> lock(count_mutex);
  // A surplus release is ignored, so the count cannot go negative.
  if (startup_count <= 0) return;
  if (--startup_count == 0) table().shutdown();
}

int32_t mf_startup_count() {
  std::lock_guard<std::mutex> lock(count_mutex);
  return startup_count;
}

// Copies the bytes into a new sample that the caller owns. Null bytes are accepted only with size
// 0, and sizes beyond 32 bits are refused because the buffer length is a DWORD. Time and duration
// are in 100 ns units.
IMFSample* make_memory_sample(const uint8_t* bytes, uint64_t size, int64_t time, int64_t duration) {
  if (!mf_library_loaded() || (!bytes && size) || size > 0xFFFFFFFFull) return nullptr;
  Releaser<IMFMediaBuffer> buffer;
  if (FAILED(table().create_memory_buffer(static_cast<DWORD>(size), buffer.put()))) return nullptr;
  BYTE* data = nullptr;
  if (FAILED(buffer.p->Lock(&data, nullptr, nullptr))) return nullptr;
  if (size) std::memcpy(data, bytes, static_cast<size_t>(size));
  buffer.p->Unlock();
  // A new buffer has a current length of 0, and readers would find it empty without this.
  if (FAILED(buffer.p->SetCurrentLength(static_cast<DWORD>(size)))) return nullptr;
  Releaser<IMFSample> sample;
  if (FAILED(table().create_sample(sample.put()))) return nullptr;
  if (FAILED(sample.p->AddBuffer(buffer.p))) return nullptr;
  sample.p->SetSampleTime(time);
  sample.p->SetSampleDuration(duration);
  return std::exchange(sample.p, nullptr);
}

// Fetches one output sample. On success the caller owns what is in out; a sample already there is
// released first, so out must point to null or to an owned sample.
HRESULT process_output(IMFTransform* transform, DWORD stream_id, const MFT_OUTPUT_STREAM_INFO* info,
                       uint32_t default_size, IMFSample** out) {
  if (!transform || !out) return E_POINTER;
  if (*out) {
    (*out)->Release();
    *out = nullptr;
  }
  const DWORD flags = info ? info->dwFlags : 0;
  Releaser<IMFSample> own;
  // A transform that does not provide samples needs one from us, sized by cbSize or, if that is 0,
  // by default_size.
  if (!(flags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES)) {
    if (!mf_library_loaded()) return E_FAIL;
    const DWORD size = (info && info->cbSize) ? info->cbSize : default_size;
    Releaser<IMFMediaBuffer> buffer;
    HRESULT hr = table().create_memory_buffer(size, buffer.put());
    if (FAILED(hr)) return hr;
    hr = table().create_sample(own.put());
    if (FAILED(hr)) return hr;
    hr = own.p->AddBuffer(buffer.p);
    if (FAILED(hr)) return hr;
  }
  MFT_OUTPUT_DATA_BUFFER data{};
  data.dwStreamID = stream_id;
  data.pSample = own.p;
  DWORD status = 0;
  const HRESULT hr = transform->ProcessOutput(0, 1, &data, &status);
  // The caller of ProcessOutput has to release any event collection it returns, on failure too.
  if (data.pEvents) data.pEvents->Release();
  if (SUCCEEDED(hr)) {
    // If our sample came back, ownership moves out of own; otherwise the transform's sample is
    // handed over and own still releases ours, if any.
    if (data.pSample == own.p) {
      *out = std::exchange(own.p, nullptr);
    } else {
      *out = data.pSample;  // the transform's own
    }
  } else if (data.pSample && data.pSample != own.p) {
    data.pSample->Release();
  }
  return hr;
}

// Adds to what out already holds, joining the sample's buffers first. False also covers an empty
// sample.
bool append_sample_bytes(IMFSample* sample, std::vector<uint8_t>* out) {
  if (!sample || !out) return false;
  Releaser<IMFMediaBuffer> buffer;
  if (FAILED(sample->ConvertToContiguousBuffer(buffer.put())) || !buffer.p) return false;
  BYTE* data = nullptr;
  DWORD length = 0;
  if (FAILED(buffer.p->Lock(&data, nullptr, &length))) return false;
  // The copy has to come before Unlock, as data is valid only while the buffer is locked.
  if (length) out->insert(out->end(), data, data + length);
  buffer.p->Unlock();
  return length > 0;
}

// Releases the entries and then the array, which the enumeration allocated with the COM task
// allocator. Null entries are skipped.
void free_activates(IMFActivate** activates, UINT32 count) {
  if (!activates) return;
  for (UINT32 i = 0; i < count; ++i) {
    if (activates[i]) activates[i]->Release();
  }
  CoTaskMemFree(activates);
}

// Takes over the value: once both pointers are given, it is cleared on success and failure alike,
// so the caller must not use it afterwards.
bool set_codec_value(IUnknown* object, const GUID& property, VARIANT* value) {
  if (!object || !value) return false;
  Releaser<ICodecAPI> codec;
  if (FAILED(object->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(codec.put()))) || !codec.p) {
    VariantClear(value);
    return false;
  }
  const HRESULT hr = codec.p->SetValue(&property, value);
  VariantClear(value);
  return SUCCEEDED(hr);
}

bool set_codec_u32(IUnknown* object, const GUID& property, uint32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return set_codec_value(object, property, &v);
}

bool enable_dirty_rects(IMFTransform* transform) {
  if (!transform) return false;
  Releaser<ICodecAPI> codec;
  if (FAILED(transform->QueryInterface(IID_ICodecAPI, reinterpret_cast<void**>(codec.put()))) || !codec.p)
    return false;
  // Compared with S_OK itself, because S_FALSE would pass a SUCCEEDED test.
  if (codec.p->IsSupported(&kCodecDirtyRects) != S_OK) return false;
  return set_codec_u32(transform, kCodecDirtyRects, 1);
}

// Labels the video as BT.709 with full range, 0 to 255. The NV12 conversion has to match, or
// decoders show shifted colours.
void set_colour_attributes(IMFMediaType* type) {
  if (!type) return;
  type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709);
  type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_0_255);
  type->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709);
  type->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709);
}

// Three times the mean: 5,000,000 gives 15,000,000. The limit keeps the product within 32 bits, as
// 700,000,000 gives 2,100,000,000.
uint32_t mf_max_bitrate(uint32_t bitrate) {
  if (bitrate > 700000000u) return kMfMaxBitrate;
  return bitrate * 3;
}

namespace {

// Builds the 64-bit pairs of media types: 1920 by 1080 becomes 0x0000078000000438. The cast comes
// before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t pack(uint32_t high, uint32_t low) { return (static_cast<uint64_t>(high) << 32) | low; }

void set_video_basics(IMFMediaType* type, const GUID& subtype, uint32_t width, uint32_t height, uint32_t fps) {
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT64(MF_MT_FRAME_SIZE, pack(width, height));
  type->SetUINT64(MF_MT_FRAME_RATE, pack(fps, 1));
  type->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pack(1, 1));
  type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
}

}  // namespace

// The output type is set before the input type, as encoders expect. A refused type returns false
// before streaming begins, so the caller can try again with another profile.
bool configure_encoder_types(IMFTransform* transform, const GUID& subtype, uint32_t width, uint32_t height,
                             uint32_t bitrate, uint32_t fps, uint32_t profile) {
  if (!transform || !mf_library_loaded()) return false;
  {
    Releaser<IMFAttributes> attributes;
    if (SUCCEEDED(transform->GetAttributes(attributes.put())) && attributes.p)
      attributes.p->SetUINT32(MF_LOW_LATENCY, 1);
  }
  const uint32_t max_bitrate = mf_max_bitrate(bitrate);
  // Results are ignored here, so an encoder without one of these properties is still used.
  set_codec_u32(transform, kCodecRateControlMode, kLowDelayVbr);
  set_codec_u32(transform, kCodecMeanBitRate, bitrate);
  set_codec_u32(transform, kCodecMaxBitRate, max_bitrate);
  set_codec_u32(transform, kCodecGopSize, 0);
  // Without B pictures no picture has to wait for a later one, which keeps the delay low.
  set_codec_u32(transform, kCodecBPictureCount, 0);

  {
    Releaser<IMFMediaType> output;
    if (FAILED(table().create_media_type(output.put()))) return false;
    set_video_basics(output.p, subtype, width, height, fps);
    output.p->SetUINT32(MF_MT_AVG_BITRATE, bitrate);
    output.p->SetUINT32(MF_MT_MPEG2_PROFILE, profile);
    set_colour_attributes(output.p);
    if (FAILED(transform->SetOutputType(0, output.p, 0))) return false;
  }
  {
    Releaser<IMFMediaType> input;
    if (FAILED(table().create_media_type(input.put()))) return false;
    set_video_basics(input.p, MFVideoFormat_NV12, width, height, fps);
    input.p->SetUINT32(MF_MT_DEFAULT_STRIDE, width);
    set_colour_attributes(input.p);
    if (FAILED(transform->SetInputType(0, input.p, 0))) return false;
  }
  // Some transforms reset the rates when their types change.
  set_codec_u32(transform, kCodecMeanBitRate, bitrate);
  set_codec_u32(transform, kCodecMaxBitRate, max_bitrate);
  // Sent last, once both types stand; an asynchronous transform asks for input only after the
  // start of stream.
  transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  return true;
}

}  // namespace kelvaron
