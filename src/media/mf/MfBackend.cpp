/*
 * Encodes BGRA pictures to H.264 through a Media Foundation transform, either the system's
 * software encoder or a hardware one. open() picks and configures the transform; encode() then
 * converts the picture to NV12, gathers the changed areas and drives the transform by direct calls
 * (software) or by events (hardware). nv12_ always keeps the last converted picture so that a
 * partial update can build on it, while pending_ holds changes the transform has not yet taken. A
 * hardware encoder must first pass a self-test whose verdict is shared by the whole process.
 */
#include "media/mf/MfBackend.h"

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>

#include <algorithm>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/caps/GpuCaps.h"
#include "media/capture/DirtyRects.h"
#include "media/convert/ColourConvert.h"
#include "media/mf/MfRuntime.h"

namespace kelvaron {
namespace {

// CLSID_CMSH264EncoderMFT, the system's software H.264 encoder.
const CLSID kSoftwareH264Encoder = {0x6ca50344, 0x051a, 0x4ded, {0x97, 0x79, 0xa4, 0x33, 0x05, 0x16, 0x5e, 0x35}};

// Without the synchronous and asynchronous software flags, the enumeration lists hardware
// transforms only.
constexpr UINT32 kHardwareEnumFlags = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER;  // 0x44
// The longest that encode_async may hold up the caller for one picture; the self-test below gets
// more time because it includes the encoder's start.
constexpr int64_t kHardwareWaitMs = 150;
constexpr int64_t kSelfTestWaitMs = 800;
constexpr int kMaxOutputPulls = 64;  // samples taken from a synchronous transform per picture
constexpr uint32_t kMaxInputRequests = 8;

// Clears the caller's pointer as well, so releasing the same member twice, as close() does, is
// harmless.
template <typename T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

// 0 means not yet known, 1 passed, -1 failed. One value serves every backend, and open_hardware()
// refuses at once when it is negative.
std::atomic<int32_t>& mf_hw_self_test_state() {
  static std::atomic<int32_t> state{0};
  return state;
}

MfBackend::MfBackend(bool hardware) : hardware_(hardware) {}

MfBackend::~MfBackend() { close(); }

std::unique_ptr<IEncoderBackend> make_mf_backend(bool hardware) { return std::make_unique<MfBackend>(hardware); }

// Any earlier session is closed first, and a failed open is closed too, which is why
// open_hardware() may simply return false half-way. A frame rate of 0 becomes 30, so later
// divisions by fps_ have a non-zero divisor.
bool MfBackend::open(const EncoderConfig& config) {
  close();
  if (config.is_444 || !(config.flags & kCapH264)) return false;
  width_ = config.width;
  height_ = config.height;
  bitrate_ = config.bitrate;
  fps_ = config.fps ? config.fps : 30;
  if (hardware_ ? open_hardware() : open_software()) return true;
  close();
  return false;
}

// Offers the real rate first, then 120 and 60 where they are lower, each with High before Main
// profile. At 144 fps and 600 Mbit/s the tries are 144 fps at 600, 120 fps at 500 and 60 fps at
// 250 Mbit/s. told_fps_ keeps the accepted rate, which later sets sample durations and scales
// bitrates; if all are refused it returns to fps_.
bool MfBackend::choose_rate(IMFTransform* transform) {
  std::vector<uint32_t> rates{fps_};
  if (fps_ > 120) rates.push_back(120);
  if (fps_ > 60) rates.push_back(60);
  for (uint32_t rate : rates) {
    told_fps_ = rate;
    // The same bits per picture at the lower rate; 600 Mbit/s x 144 overflows 32 bits.
    const uint32_t told_bitrate = static_cast<uint32_t>(static_cast<uint64_t>(bitrate_) * rate / fps_);
    if (configure_encoder_types(transform, MFVideoFormat_H264, width_, height_, told_bitrate, rate,
                                eAVEncH264VProfile_High) ||
        configure_encoder_types(transform, MFVideoFormat_H264, width_, height_, told_bitrate, rate,
                                eAVEncH264VProfile_Main))
      return true;
  }
  told_fps_ = fps_;
  return false;
}

std::string MfBackend::rate_note() const {
  if (told_fps_ == fps_) return {};
  return " (told the encoder " + std::to_string(told_fps_) + " fps)";
}

void MfBackend::log_open(const char* kind) const {
  LOG_INFO("H264 %s %ux%u @ %u kbps %u fps%s%s", kind, width_, height_, bitrate_ / 1000, fps_, rate_note().c_str(),
           dirty_rects_ ? " dirty-rects" : "");
}

// On failure the mf_acquire is undone here, because close() only calls mf_release when transform_
// is set.
bool MfBackend::open_software() {
  if (!mf_acquire()) return false;
  IMFTransform* transform = nullptr;
  const HRESULT hr = CoCreateInstance(kSoftwareH264Encoder, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                      reinterpret_cast<void**>(&transform));
  if (FAILED(hr) || !transform || !choose_rate(transform)) {
    release(transform);
    mf_release();
    return false;
  }
  transform_ = transform;  // holds the mf_acquire from here on
  dirty_rects_ = enable_dirty_rects(transform_);
  log_open("Media Foundation (software)");
  return true;
}

// Until transform_ is set, each failure path balances mf_acquire itself. After that, a plain
// return false is enough, since open() calls close().
bool MfBackend::open_hardware() {
  std::atomic<int32_t>& state = mf_hw_self_test_state();
  if (state.load() == 0) {
    // The probe's verdict, when it has one, spares the test.
    if (const auto caps = CapsProbe::peek(); caps && caps->mfhw_h264 != 0) state.store(caps->mfhw_h264 > 0 ? 1 : -1);
  }
  if (state.load() < 0) return false;
  MfFunctions& mf = mf_functions();
  if (!mf.enum_ex || !mf_acquire()) return false;

  MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** list = nullptr;
  UINT32 count = 0;
  if (FAILED(mf.enum_ex(MFT_CATEGORY_VIDEO_ENCODER, kHardwareEnumFlags, nullptr, &output, &list, &count)) ||
      count == 0) {
    free_activates(list, count);
    mf_release();
    return false;
  }
  // The first entry that activates wins. The extra reference keeps its activation object beyond
  // the list, because close() needs it for ShutdownObject.
  for (UINT32 i = 0; i < count && !transform_; ++i) {
    if (!list[i]) continue;
    IMFTransform* transform = nullptr;
    if (SUCCEEDED(list[i]->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(&transform))) && transform) {
      transform_ = transform;  // holds the mf_acquire from here on; close() undoes everything
      activate_ = list[i];
      activate_->AddRef();
    }
  }
  free_activates(list, count);
  if (!transform_) {
    mf_release();
    return false;
  }

  // An asynchronous transform rejects most calls until it is unlocked, so this has to come before
  // the types are set in choose_rate().
  IMFAttributes* attributes = nullptr;
  if (SUCCEEDED(transform_->GetAttributes(&attributes)) && attributes) {
    attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
    attributes->Release();
  }
  // Transforms with fixed stream numbering may leave GetStreamIDs unimplemented; their streams are
  // then numbered from 0.
  if (FAILED(transform_->GetStreamIDs(1, &input_id_, 1, &output_id_))) input_id_ = output_id_ = 0;
  if (!choose_rate(transform_)) return false;
  // The transform announces through events when it wants input or has output, so encode_async
  // cannot work without the generator.
  if (FAILED(transform_->QueryInterface(IID_IMFMediaEventGenerator, reinterpret_cast<void**>(&events_))) ||
      !events_)
    return false;
  key_pending_.store(true);

  if (state.load() == 0) {
    // A picture of black luma: does anything come out at all?
    nv12_.assign(static_cast<size_t>(width_ & ~1u) * (height_ & ~1u) * 3 / 2, 0);
    std::fill(nv12_.begin(), nv12_.begin() + static_cast<size_t>(width_ & ~1u) * (height_ & ~1u), uint8_t{16});
    std::vector<uint8_t> scratch;
    // Only an output within the limit counts as a pass. A timeout and an error both store -1, so
    // later opens in this process fail without repeating the wait.
    state.store(encode_async(&scratch, kSelfTestWaitMs, nullptr) == kEncodeDone ? 1 : -1);
  }
  if (state.load() < 0) {
    LOG_WARN("hardware H264 MFT self-test failed; disabled for this process");
    return false;
  }
  // The test picture used up the key-frame request. Setting it again makes the first real picture
  // a key frame and forces its full conversion, which replaces the test picture in nv12_.
  key_pending_.store(true);
  dirty_rects_ = enable_dirty_rects(transform_);
  log_open("hardware MFT (AMD/Intel)");
  return true;
}

// May be called in any state. A set transform_ stands for one mf_acquire, so mf_release runs
// exactly then, and only after the Media Foundation objects have been let go.
void MfBackend::close() {
  if (transform_) {
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    release(transform_);
    release(events_);
    if (activate_) activate_->ShutdownObject();
    release(activate_);
    mf_release();
  }
  release(events_);
  release(activate_);
  input_requests_ = 0;
  nv12_.clear();
  dirty_rects_ = false;
  sample_time_ = 0;
}

// Zero means "leave as it is" for both values. A different frame rate is refused, because the rate
// was fixed when the types were set. The encoder gets a bitrate scaled to the rate it was told:
// 10,000,000 at 144 fps, told 120, becomes 8,333,333.
bool MfBackend::reconfigure(uint32_t bitrate, uint32_t fps) {
  if (!transform_ || (fps != 0 && fps != fps_)) return false;
  if (bitrate != 0) bitrate_ = bitrate;
  const uint32_t told = static_cast<uint32_t>(static_cast<uint64_t>(bitrate_) * told_fps_ / fps_);
  set_codec_u32(transform_, kCodecMeanBitRate, told);
  set_codec_u32(transform_, kCodecMaxBitRate, mf_max_bitrate(told));
  LOG_INFO("MF reconfigure %u kbps", bitrate_ / 1000);
  return true;
}

// A partial update is valid only over the previous picture of the same size, so a null region or a
// buffer of another size converts everything. Sides are rounded down to even for NV12: 1367x769
// gives a plane of 1366 * 768 = 1,049,088 bytes and 1,573,632 in total.
void MfBackend::convert_frame(const uint8_t* bgra, uint32_t stride, const DirtyRegion* dirty) {
  const size_t plane = static_cast<size_t>(height_ & ~1u) * (width_ & ~1u);
  const size_t size = plane * 3 / 2;
  if (!dirty || nv12_.size() != size) {
    nv12_.resize(size);
    bgra_to_nv12(width_, height_, stride, bgra, 0, height_, nv12_.data());
    return;
  }
  // Only the rows of each rectangle matter, as conversion works on full-width bands. Merging
  // avoids converting shared rows twice: rows 0-10, 8-20, 20-24 and 40-50 become the bands 0-24
  // and 40-50. Spans that are empty after clamping drop out.
  std::vector<std::pair<LONG, LONG>> spans;
  spans.reserve(dirty->rects.size());
  for (const RECT& r : dirty->rects) {
    const LONG top = std::clamp<LONG>(r.top, 0, static_cast<LONG>(height_));
    const LONG bottom = std::clamp<LONG>(r.bottom, 0, static_cast<LONG>(height_));
    if (bottom > top) spans.emplace_back(top, bottom);
  }
  std::sort(spans.begin(), spans.end());
  size_t i = 0;
  while (i < spans.size()) {
    LONG top = spans[i].first;
    LONG end = spans[i].second;
    // Touching or overlapping spans make one band.
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    bgra_to_nv12(width_, height_, stride, bgra, static_cast<uint32_t>(top), static_cast<uint32_t>(end), nv12_.data());
  }
}

// Times are in 100 ns units, so 60 fps gives a duration of 166,666. The clock moves on for each
// sample made, even one the transform never takes, which keeps timestamps rising. The caller owns
// the returned reference.
IMFSample* MfBackend::make_sample(const std::vector<RECT>* rects) {
  const int64_t duration = 10000000 / told_fps_;
  IMFSample* sample = make_memory_sample(nv12_.data(), nv12_.size(), sample_time_, duration);
  if (!sample) return nullptr;
  sample_time_ += duration;
  if (dirty_rects_ && rects && !rects->empty()) {
    // DIRTYRECT_INFO: frame number, count, then left, top, right, bottom per rectangle.
    std::vector<uint8_t> blob(8 + 16 * rects->size());
    // Writes little-endian. With two rectangles the blob has 8 + 32 = 40 bytes, and the second
    // starts at offset 24.
    auto put = [&blob](size_t at, uint32_t v) {
      for (int b = 0; b < 4; ++b) blob[at + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    put(0, rect_frame_++);
    put(4, static_cast<uint32_t>(rects->size()));
    for (size_t k = 0; k < rects->size(); ++k) {
      const RECT& r = (*rects)[k];
      put(8 + 16 * k, static_cast<uint32_t>(r.left));
      put(12 + 16 * k, static_cast<uint32_t>(r.top));
      put(16 + 16 * k, static_cast<uint32_t>(r.right));
      put(20 + 16 * k, static_cast<uint32_t>(r.bottom));
    }
    sample->SetBlob(kMfSampleDirtyRects, blob.data(), static_cast<UINT32>(blob.size()));
  }
  return sample;
}

int MfBackend::encode(const uint8_t* bgra, int32_t stride, std::vector<uint8_t>* out, const DirtyRegion* dirty) {
  if (!transform_ || !bgra || !out) return kEncodeError;
  out->clear();
  // A row shorter than the picture would make the conversion read past it.
  if (stride < 0 || static_cast<uint64_t>(stride) < static_cast<uint64_t>(width_) * 4) return kEncodeError;
  // The key request is only looked at here; it is consumed when the picture is handed over. nv12_
  // needs just this picture's changes, while pending_ also keeps those of pictures that were
  // dropped: if A was dropped, B's hint must cover A and B, since the encoder last saw the picture
  // before A.
  if (!dirty || dirty->whole || key_pending_.load()) {
    convert_frame(bgra, static_cast<uint32_t>(stride), nullptr);
    pending_.whole = true;
    pending_.rects.clear();
  } else {
    convert_frame(bgra, static_cast<uint32_t>(stride), dirty);
    merge_dirty(pending_, *dirty, static_cast<int32_t>(width_), static_cast<int32_t>(height_));
  }
  // A null list means no hint is attached to the sample.
  const std::vector<RECT>* rects = (!pending_.whole && !pending_.rects.empty()) ? &pending_.rects : nullptr;
  return hardware_ ? encode_async(out, kHardwareWaitMs, rects) : encode_sync(out, rects);
}

int MfBackend::encode_sync(std::vector<uint8_t>* out, const std::vector<RECT>* rects) {
  IMFSample* sample = make_sample(rects);
  if (!sample) return kEncodeError;
  // The exchange takes the request in one step, so one made by another thread afterwards survives
  // for the next picture. If the input is refused, the request is put back.
  const bool key = key_pending_.exchange(false);
  if (key) set_codec_u32(transform_, kCodecForceKeyFrame, 1);
  const HRESULT input = transform_->ProcessInput(0, sample, 0);
  sample->Release();
  if (FAILED(input)) {
    if (key) key_pending_.store(true);
    return kEncodeError;
  }
  // The transform has the picture now, so later hints start from it. The error return above leaves
  // pending_ alone for the next attempt.
  pending_.whole = false;
  pending_.rects.clear();

  MFT_OUTPUT_STREAM_INFO info{};
  if (FAILED(transform_->GetOutputStreamInfo(0, &info))) info = MFT_OUTPUT_STREAM_INFO{};
  // One input may yield several samples or none. The loop normally ends when the transform asks
  // for more input; the cap bounds it otherwise.
  for (int pull = 0; pull < kMaxOutputPulls; ++pull) {
    IMFSample* result = nullptr;
    const HRESULT hr = process_output(transform_, 0, &info, kMfDefaultOutputBytes, &result);
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) break;
    if (FAILED(hr)) {
      release(result);
      return kEncodeError;
    }
    append_sample_bytes(result, out);
    release(result);
  }
  // Nothing yet: the transform keeps the picture for later.
  return out->empty() ? kEncodeBusy : kEncodeDone;
}

// Hands over at most one picture and returns after the first output or when the time is up. The
// output may belong to an earlier picture, since the transform can still be working on this one.
int MfBackend::encode_async(std::vector<uint8_t>* out, int64_t limit_ms, const std::vector<RECT>* rects) {
  if (!transform_ || !events_) return kEncodeError;
  IMFSample* sample = make_sample(rects);
  if (!sample) return kEncodeError;
  const int64_t start = now_ms();
  bool given = false;
  bool error = false;
  // Called only against a request from the transform, either one kept from an earlier call or one
  // just received.
  auto give = [&]() -> bool {
    const bool key = key_pending_.exchange(false);
    if (key) set_codec_u32(transform_, kCodecForceKeyFrame, 1);
    if (FAILED(transform_->ProcessInput(input_id_, sample, 0))) {
      if (key) key_pending_.store(true);
      return false;
    }
    given = true;
    return true;
  };
  while (out->empty() && now_ms() - start < limit_ms) {
    // A request that came while an earlier picture was still being encoded.
    if (!given && input_requests_ > 0) {
      // Each kept request allows one input, so it is spent before the hand-over.
      --input_requests_;
      if (!give()) {
        sample->Release();
        return kEncodeError;
      }
      continue;
    }
    IMFMediaEvent* event = nullptr;
    const HRESULT got = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
    // With nothing queued the call returns at once, so the loop sleeps briefly and polls again
    // until the limit.
    if (!event) {
      Sleep(1);
      continue;
    }
    if (FAILED(got)) {
      event->Release();
      error = true;
      break;
    }
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    event->Release();
    if (type == METransformNeedInput) {
      if (given) {
        // One picture per call: the transform asks once per input it can take,
        // so the request is kept for the next picture rather than lost.
        input_requests_ = std::min(input_requests_ + 1, kMaxInputRequests);
        continue;
      }
      if (!give()) {
        sample->Release();
        return kEncodeError;
      }
    } else if (type == METransformHaveOutput) {
      MFT_OUTPUT_STREAM_INFO info{};
      if (FAILED(transform_->GetOutputStreamInfo(output_id_, &info))) info = MFT_OUTPUT_STREAM_INFO{};
      IMFSample* result = nullptr;
      const HRESULT hr = process_output(transform_, output_id_, &info, kMfDefaultOutputBytes, &result);
      // A transform that asks for more input here has simply produced nothing; the loop goes on
      // waiting. Any other failure ends the call.
      if (SUCCEEDED(hr)) {
        append_sample_bytes(result, out);
      } else if (hr != MF_E_TRANSFORM_NEED_MORE_INPUT) {
        error = true;
      }
      release(result);
      if (error) break;
    }
  }
  sample->Release();
  // The changes count as delivered once the input was accepted, whether or not any output came
  // back in time.
  if (given) {
    pending_.whole = false;
    pending_.rects.clear();
  }
  if (error) return kEncodeError;
  // A picture the transform did not ask for in time is dropped; its changes stay pending.
  return out->empty() ? kEncodeBusy : kEncodeDone;
}

}  // namespace kelvaron
