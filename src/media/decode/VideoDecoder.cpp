/*
 * Turns compressed pictures of codec 1 (H.264), 2 (HEVC) or 3 (VP9) into a D3D11 texture slice, an
 * NV12 memory copy or BGRA bytes. decode() hands codec 3 straight to vpx_; for the others it
 * reopens whenever the size or codec changes. HEVC tries the native D3D11 decoder first and
 * otherwise shares the Media Foundation path with H.264, where samples go into a transform and
 * drain_output() takes pictures out. The result lives in member state that the next decode() or
 * close() drops, so it must be used before either. close() is also the common way out of a
 * half-finished open().
 */
#include "media/decode/VideoDecoder.h"

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>

#include <libyuv/convert_argb.h>

#include <atomic>
#include <cstring>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/convert/ColourConvert.h"
#include "media/mf/MfRuntime.h"

namespace kelvaron {
namespace {

// CLSID_CMSH264DecoderMFT (declared by MinGW but in no import library) and
// CLSID_CMSH265DecoderMFT (not declared).
const CLSID kH264DecoderClsid = {0x62ce7e72, 0x4c71, 0x4d20, {0xb1, 0x5d, 0x45, 0x28, 0x31, 0xa8, 0x7d, 0x9d}};
const CLSID kHevcDecoderClsid = {0x420a51a3, 0xd605, 0x430c, {0xb4, 0xfc, 0x45, 0x27, 0x4f, 0xa6, 0xc5, 0x62}};
const GUID kLowLatency = {STATIC_CODECAPI_AVLowLatencyMode};

// INT64_MIN means "not warned yet". rate_ok() tests for it before subtracting, because now -
// INT64_MIN would overflow.
std::atomic<int64_t> vp9_warned_at{INT64_MIN};
std::atomic<int64_t> input_warned_at{INT64_MIN};

// One line per kDecoderWarnIntervalMs across the process.
bool rate_ok(std::atomic<int64_t>* last) {
  const int64_t now = now_ms();
  int64_t seen = last->load();
  if (seen != INT64_MIN && now - seen < kDecoderWarnIntervalMs) return false;
  // When two threads pass the interval test together, the exchange succeeds for one of them, so
  // one line is logged. The limit is per counter: a VP9 warning does not silence an input warning.
  return last->compare_exchange_strong(seen, now);
}

// Copies rows * pitch * 3/2 bytes starting at the first luma row.
bool take_nv12(const BYTE* first, uint64_t length, uint32_t width, uint32_t height, uint32_t pitch,
               std::vector<uint8_t>* bytes, uint32_t* stride) {
  // NV12 is a full-height luma plane followed by a half-height chroma plane of the same pitch. For
  // height 1080 and pitch 2048 that is 1080 * 2048 * 3 / 2 = 3317760 bytes; the 64-bit product
  // cannot wrap.
  const uint64_t need = uint64_t{height} * pitch * 3 / 2;
  if (!first || pitch < width || length == 0 || length < need) return false;
  bytes->assign(first, first + need);
  *stride = pitch;
  return true;
}

}  // namespace

// Tries the known decoder class first, then asks Media Foundation for a registered HEVC to NV12
// decoder. The caller owns the returned reference: open() adopts it, hevc_mft_available() releases
// it. Null means neither way gave a transform.
IMFTransform* create_hevc_mft() {
  IMFTransform* transform = nullptr;
  if (SUCCEEDED(CoCreateInstance(kHevcDecoderClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                 reinterpret_cast<void**>(&transform))) &&
      transform)
    return transform;
  MfFunctions& f = mf_functions();
  if (!f.enum_ex) return nullptr;
  MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_HEVC};
  MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_NV12};
  IMFActivate** activates = nullptr;
  UINT32 count = 0;
  // Synchronous transforms only, since decode() and drain_output() call ProcessInput and
  // ProcessOutput directly and handle no transform events.
  if (FAILED(f.enum_ex(MFT_CATEGORY_VIDEO_DECODER, MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER, &input,
                       &output, &activates, &count)))
    return nullptr;
  for (UINT32 i = 0; i < count; ++i) {
    // The list is sorted by preference, so only its first entry is activated. Every entry still
    // holds a reference that must be released, and the array itself is freed separately.
    if (i == 0 && FAILED(activates[i]->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(&transform))))
      transform = nullptr;
    activates[i]->Release();
  }
  CoTaskMemFree(activates);
  return transform;
}

// Probes by really creating the transform. It is released before mf_release(), so no Media
// Foundation object outlives the reference taken here.
bool hevc_mft_available() {
  if (!mf_library_loaded() || !mf_acquire()) return false;
  IMFTransform* transform = create_hevc_mft();
  const bool ok = transform != nullptr;
  if (transform) transform->Release();
  mf_release();
  return ok;
}

// Tries the buffer interfaces from the most to the least informative: IMF2DBuffer2 gives pitch and
// bounds, IMF2DBuffer the pitch alone, a plain lock only a length. Each successful lock is paired
// with its unlock on success and on failure, and the bytes are copied out before it.
bool copy_nv12(IMFMediaBuffer* buffer, uint32_t width, uint32_t height, uint32_t stride_hint,
               std::vector<uint8_t>* bytes, uint32_t* stride) {
  if (!buffer || !bytes || !stride || width < 2 || height < 2) return false;
  ComPtr<IMF2DBuffer2> two2;
  if (SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer2, two2.put_void())) && two2) {
    BYTE* first = nullptr;
    BYTE* start = nullptr;
    LONG pitch = 0;
    DWORD length = 0;
    if (FAILED(two2->Lock2DSize(MF2DBuffer_LockFlags_Read, &first, &pitch, &start, &length))) return false;
    // Only top-down pictures: with a negative pitch the chroma plane's place is unknown.
    const uint64_t from_first = (first >= start && length >= static_cast<DWORD>(first - start))
                                    ? length - static_cast<uint64_t>(first - start)
                                    : 0;
    const bool ok = pitch > 0 && take_nv12(first, from_first, width, height, static_cast<uint32_t>(pitch), bytes, stride);
    two2->Unlock2D();
    return ok;
  }
  ComPtr<IMF2DBuffer> two;
  if (SUCCEEDED(buffer->QueryInterface(IID_IMF2DBuffer, two.put_void())) && two) {
    BYTE* first = nullptr;
    LONG pitch = 0;
    if (FAILED(two->Lock2D(&first, &pitch))) return false;
    // Lock2D reports no size, so the length comes from the buffer. It starts at 0, which
    // take_nv12() refuses.
    DWORD length = 0;
    buffer->GetCurrentLength(&length);
    const bool ok = pitch > 0 && take_nv12(first, length, width, height, static_cast<uint32_t>(pitch), bytes, stride);
    two->Unlock2D();
    return ok;
  }
  BYTE* data = nullptr;
  DWORD length = 0;
  if (FAILED(buffer->Lock(&data, nullptr, &length))) return false;
  uint32_t pitch = stride_hint;
  // The hint is used only if it covers the width and the buffer can hold such a picture. Otherwise
  // the pitch is derived from the length: with height 720, 1382400 bytes and a hint of 1920,
  // 2073600 bytes would be needed, so the guess is 1382400 * 2 / 2160 = 1280. Raising the guess to
  // the width does not admit a short buffer, as take_nv12() checks the length again.
  if (pitch < width || uint64_t{length} < uint64_t{height} * pitch * 3 / 2) {
    const uint64_t guess = (uint64_t{length} * 2 / (uint64_t{height} * 3)) & ~uint64_t{1};
    pitch = static_cast<uint32_t>(std::max<uint64_t>(width, std::min<uint64_t>(guess, UINT32_MAX)));
  }
  const bool ok = take_nv12(data, length, width, height, pitch, bytes, stride);
  buffer->Unlock();
  return ok;
}

VideoDecoder::VideoDecoder() : native_decoder_(std::make_unique<HevcD3D11Decoder>()), vpx_(make_vpx_codec()) {}

VideoDecoder::~VideoDecoder() {
  close();
  if (vpx_) vpx_->close();
  vpx_.reset();
  nv12_.clear();
  device_.reset();
  native_decoder_->detach();
}

// Closes before the device is replaced, so nothing stays open on the old one. Clearing
// native_refused_ gives the native decoder a new chance; the next decode() reopens.
void VideoDecoder::set_device(ID3D11Device* device) {
  close();
  device_ = ComPtr<ID3D11Device>::share(device);
  native_refused_ = false;
}

void VideoDecoder::set_software_only(bool on) {
  if (on == software_only_) return;
  software_only_ = on;
  close();
}

// May be called in any state, including halfway through open(). The Media Foundation objects go
// before mf_release(), and holds_mf_ keeps that call balanced, since the native path does not
// acquire. native_refused_ is deliberately left alone: decode() sets it just before open(), which
// begins with close().
void VideoDecoder::close() {
  native_decoder_->detach();
  native_ = false;
  transform_.reset();
  manager_.reset();
  held_sample_.reset();
  held_texture_.reset();
  picture_texture_ = nullptr;
  gpu_output_ = false;
  nv12_.clear();
  nv12_valid_ = false;
  open_ = false;
  if (holds_mf_) {
    holds_mf_ = false;
    mf_release();
  }
}

bool VideoDecoder::open(uint32_t w, uint32_t h, uint32_t codec) {
  close();
  if (codec != 1 && codec != 2) return false;
  // The native decoder needs a device with the HEVC Main profile for NV12, and must not have been
  // refused on this device. If any condition fails, control goes on to Media Foundation below.
  if (codec == 2 && device_ && !software_only_ && !native_refused_ &&
      decoder_profile_supported(device_.get(), kHevcMainProfile, DXGI_FORMAT_NV12, layer_) &&
      native_decoder_->attach(device_.get())) {
    native_ = true;
    gpu_output_ = true;
    open_ = true;
    // The open size is what decode() compares with the next request; the output size is what the
    // decoder really delivers and may change later without causing a reopen.
    open_width_ = output_width_ = w;
    open_height_ = output_height_ = h;
    output_stride_ = w;
    open_codec_ = codec;
    next_sample_time_ = 0;
    return true;
  }
  if (!mf_acquire()) return false;
  // Set at once, so that close() on each failure below gives the reference back.
  holds_mf_ = true;
  if (codec == 1) {
    CoCreateInstance(kH264DecoderClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform, transform_.put_void());
  } else {
    transform_ = ComPtr<IMFTransform>::adopt(create_hevc_mft());
  }
  if (!transform_) {
    close();
    return false;
  }
  ComPtr<IMFAttributes> attributes;
  // Low latency is requested both as an attribute and as a codec value. Neither result is checked,
  // so a transform that refuses it is still used.
  if (SUCCEEDED(transform_->GetAttributes(attributes.put())) && attributes) attributes->SetUINT32(kLowLatency, 1);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  set_codec_value(transform_.get(), kLowLatency, &v);

  bool gpu = false;
  MfFunctions& f = mf_functions();
  // The device manager is offered before the media types are set. If any step fails, gpu stays
  // false and decoding goes on with memory buffers.
  if (!software_only_ && device_ && f.create_dxgi_device_manager) {
    UINT token = 0;
    ComPtr<IMFDXGIDeviceManager> manager;
    if (SUCCEEDED(f.create_dxgi_device_manager(&token, manager.put())) && manager &&
        SUCCEEDED(manager->ResetDevice(device_.get(), token)) &&
        SUCCEEDED(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager.get())))) {
      manager_ = manager;
      reset_token_ = token;
      gpu = true;
    }
  }

  ComPtr<IMFMediaType> input;
  if (FAILED(f.create_media_type(input.put()))) {
    close();
    return false;
  }
  input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  input->SetGUID(MF_MT_SUBTYPE, codec == 1 ? MFVideoFormat_H264 : MFVideoFormat_HEVC);
  MFSetAttributeSize(input.get(), MF_MT_FRAME_SIZE, w, h);
  MFSetAttributeRatio(input.get(), MF_MT_FRAME_RATE, 30, 1);
  // The input type is set first because a decoder's output types depend on it.
  if (FAILED(transform_->SetInputType(0, input.get(), 0))) {
    close();
    return false;
  }
  output_width_ = w;
  output_height_ = h;
  output_stride_ = w;
  ComPtr<IMFMediaType> output;
  bool output_set = false;
  if (SUCCEEDED(f.create_media_type(output.put()))) {
    output->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    output->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    MFSetAttributeSize(output.get(), MF_MT_FRAME_SIZE, w, h);
    MFSetAttributeRatio(output.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    output->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    output->SetUINT32(MF_MT_DEFAULT_STRIDE, w);
    output_set = SUCCEEDED(transform_->SetOutputType(0, output.get(), 0));
  }
  // If the transform refuses the type built here, one of its own NV12 types is taken, which may
  // also change the output size.
  if (!output_set && !pick_nv12_output()) {
    close();
    return false;
  }
  transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
  transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  gpu_output_ = gpu;
  open_ = true;
  open_width_ = w;
  open_height_ = h;
  open_codec_ = codec;
  next_sample_time_ = 0;
  LOG_INFO("%s decoder %ux%u %s", codec == 2 ? "H265" : "H264", w, h, gpu ? "GPU(DXVA)" : "CPU");
  return true;
}

// Takes the first NV12 type the transform both offers and accepts, and adopts its size. The loop
// ends when the index runs past the list and GetOutputAvailableType() fails. Also used by
// drain_output() after a stream change, when a 1080-line stream may come back as 1088 lines.
bool VideoDecoder::pick_nv12_output() {
  for (DWORD i = 0;; ++i) {
    ComPtr<IMFMediaType> type;
    if (FAILED(transform_->GetOutputAvailableType(0, i, type.put())) || !type) return false;
    GUID subtype{};
    if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_NV12) continue;
    if (FAILED(transform_->SetOutputType(0, type.get(), 0))) continue;
    UINT32 w = 0, h = 0;
    if (FAILED(MFGetAttributeSize(type.get(), MF_MT_FRAME_SIZE, &w, &h)) || w < 2 || h < 2) return false;
    output_width_ = w & ~1u;
    output_height_ = h & ~1u;
    UINT32 stride = 0;
    // With no stride in the type the previous value stays. That is tolerable because copy_nv12()
    // treats it as a hint.
    if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) && stride != 0) output_stride_ = stride;
    return true;
  }
}

// True means a picture is ready in one of three places: picture_texture_ with picture_slice_,
// nv12_ with nv12_valid_ set, or bgra. False is not necessarily an error, as a transform may just
// need more input first.
bool VideoDecoder::decode(const uint8_t* bytes, uint64_t count, uint32_t width, uint32_t height, uint32_t codec,
                          std::vector<uint8_t>* bgra, uint32_t* stride) {
  if (!bytes || count == 0 || !bgra) return false;
  picture_texture_ = nullptr;
  held_sample_.reset();
  held_texture_.reset();
  nv12_valid_ = false;
  vp9_mode_ = codec == 3;
  // NV12 shares one chroma pair among 2x2 pixels, so sizes are rounded down to even: 1365x767
  // becomes 1364x766.
  const uint32_t w = width & ~1u;
  const uint32_t h = height & ~1u;

  if (codec == 3) {
    uint32_t dw = 0, dh = 0, s = 0;
    if (!vpx_->decode(bytes, count, bgra, &s, &dw, &dh)) return false;
    if (dw == w && dh == h) {
      if (stride) *stride = s;
      return true;
    }
    if (rate_ok(&vp9_warned_at))
      LOG_WARN("vp9 frame %ux%u does not match header %ux%u, dropped", dw, dh, width, height);
    bgra->clear();
    return false;
  }
  if (codec != 1 && codec != 2) return false;
  if (!open_ || w != open_width_ || h != open_height_ || codec != open_codec_) {
    if (!open(w, h, codec)) return false;
  }

  if (native_) {
    ID3D11Texture2D* texture = nullptr;
    uint32_t slice = 0, pw = 0, ph = 0;
    if (native_decoder_->decode(bytes, count, &texture, &slice, &pw, &ph)) {
      picture_texture_ = texture;
      picture_slice_ = slice;
      output_width_ = pw;
      output_height_ = ph;
      nv12_valid_ = false;
      return true;
    }
    // An ordinary failure costs only this picture. A 4:4:4 stream does not fall back either,
    // because the Media Foundation path asks for NV12, which is 4:2:0. After a fallback the same
    // bytes continue below, and native_refused_ holds until set_device().
    if (!native_decoder_->needs_fallback() || native_decoder_->stream_is_444()) return false;
    LOG_WARN("native HEVC decoder unusable, falling back to Media Foundation");
    native_refused_ = true;
    if (!open(w, h, codec)) return false;
  }

  ComPtr<IMFSample> sample =
      ComPtr<IMFSample>::adopt(make_memory_sample(bytes, count, next_sample_time_, kDecoderSampleDuration));
  // Times are synthetic: 0, then one duration more per input since open(). The step is taken even
  // if no sample could be made.
  next_sample_time_ += kDecoderSampleDuration;
  if (!sample) return false;
  HRESULT hr = transform_->ProcessInput(0, sample.get(), 0);
  bool drained = false;
  // The transform is full: take a picture out, then offer the same sample once more.
  if (hr == MF_E_NOTACCEPTING) {
    drained = drain_output(bgra, stride);
    // drain_output() may have closed the decoder after a stream change, in which case transform_
    // is already null.
    if (!open_) return false;
    hr = transform_->ProcessInput(0, sample.get(), 0);
  }
  // A picture drained to make room stays the result when this input gives none.
  if (SUCCEEDED(hr) || hr == MF_E_NOTACCEPTING) return drain_output(bgra, stride) || drained;
  if (rate_ok(&input_warned_at))
    LOG_WARN("decoder ProcessInput 0x%08lx %ux%u", static_cast<unsigned long>(hr), w, h);
  return false;
}

// Stops at the first picture rather than emptying the transform; further output waits for a later
// call. The loop repeats only after a stream change or a sample that gave no picture.
bool VideoDecoder::drain_output(std::vector<uint8_t>* bgra, uint32_t* stride) {
  MFT_OUTPUT_STREAM_INFO info{};
  transform_->GetOutputStreamInfo(0, &info);
  bool provides = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
  bool result = false;
  for (;;) {
    ComPtr<IMFSample> sample;
    const uint32_t default_size = output_width_ * output_height_ * 3 / 2 + kDecoderOutputSlack;
    const HRESULT hr = process_output(transform_.get(), 0, &info, default_size, sample.put());
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return result;
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      if (pick_nv12_output()) {
        // The new type can change the buffer size and who provides the samples, so both are read
        // again.
        transform_->GetOutputStreamInfo(0, &info);
        provides = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
        continue;
      }
      LOG_WARN("decoder stream change: no NV12 output type available, reopening");
      // With open_ now false, the next decode() builds a new decoder.
      close();
      return result;
    }
    if (FAILED(hr) || !sample) return result;

    bool picture = false;
    ComPtr<IMFMediaBuffer> buffer;
    if (SUCCEEDED(sample->GetBufferByIndex(0, buffer.put())) && buffer) {
      // Decided per sample: a transform may take the device manager and
      // still hand out memory buffers.
      ComPtr<IMFDXGIBuffer> dxgi;
      ComPtr<ID3D11Texture2D> texture;
      UINT subresource = 0;
      if (SUCCEEDED(buffer->QueryInterface(IID_IMFDXGIBuffer, dxgi.put_void())) && dxgi &&
          SUCCEEDED(dxgi->GetResource(IID_ID3D11Texture2D, texture.put_void())) && texture &&
          SUCCEEDED(dxgi->GetSubresourceIndex(&subresource))) {
        // Keeps a reference so that the raw picture_texture_ stays valid. The subresource index
        // matters because decoders often return slices of one texture array.
        held_texture_ = texture;
        picture_texture_ = texture.get();
        picture_slice_ = subresource;
        nv12_valid_ = false;
        picture = true;
      } else {
        ComPtr<IMFMediaBuffer> contiguous;
        IMFMediaBuffer* source = buffer.get();
        DWORD buffers = 0;
        if (SUCCEEDED(sample->GetBufferCount(&buffers)) && buffers > 1 &&
            SUCCEEDED(sample->ConvertToContiguousBuffer(contiguous.put())) && contiguous)
          source = contiguous.get();
        // When the sizes match, the result stays as NV12 and bgra is left untouched; the
        // conversion below runs only when they differ.
        if (copy_nv12(source, output_width_, output_height_, output_stride_, &nv12_, &nv12_stride_)) {
          nv12_valid_ = true;
          picture = true;
          if (output_width_ != open_width_ || output_height_ != open_height_) {
            // The decoder's picture is larger than the stream's (aligned
            // heights): convert, then cut to the stream's size.
            const uint32_t ow = output_width_ & ~1u;
            bgra->resize(size_t{ow} * 4 * output_height_);
            libyuv::NV12ToARGBMatrix(nv12_.data(), static_cast<int>(nv12_stride_),
                                     nv12_.data() + size_t{nv12_stride_} * output_height_,
                                     static_cast<int>(nv12_stride_), bgra->data(), static_cast<int>(ow * 4),
                                     &libyuv::kYuvF709Constants, static_cast<int>(ow),
                                     static_cast<int>(output_height_));
            uint32_t cropped = ow * 4;
            // For example, a 1920x1088 picture is cut to 1920x1080. The minimums keep the cut
            // inside the picture if the decoder's is the smaller one.
            crop_bgra(ow, output_height_, ow * 4, bgra, std::min(open_width_, ow),
                      std::min(open_height_, output_height_), &cropped);
            if (stride) *stride = cropped;
            nv12_valid_ = false;
          }
        }
      }
    }
    // A sample owned by the transform is held until the next decode() or close(), so that its
    // texture is not reused for another picture while the caller reads it.
    if (provides && picture) held_sample_ = sample;
    if (picture) {
      result = true;
      return result;
    }
  }
}

}  // namespace kelvaron
