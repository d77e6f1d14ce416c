// The three input slots: copying or converting a picture into a slot's
// texture, submission, output collection (at once, or on the collector thread
// waiting for each slot's completion event) and the teardown that drains and
// frees everything.
#include <cstring>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "media/gpu/TextureDesc.h"
#include "media/nvenc/NvencBackend.h"

namespace kelvaron::nvenc {
namespace {

void warn_status(const char* step, NVENCSTATUS status) { LOG_WARN("NVENC %s %d", step, static_cast<int>(status)); }

// The function is looked up at run time because older Windows releases lack it; there the thread
// simply stays unnamed.
void name_this_thread(const wchar_t* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(GetCurrentThread(), name);
}

}  // namespace

// Gives each slot a texture, its registration with the encoder, a bitstream buffer and, in
// asynchronous mode, an event. Every handle is stored in its slot as soon as it exists, so after a
// failure halfway the caller's teardown() can free what was made.
bool NvencBackend::allocate_slots() {
  for (NvencSlot& slot : slots_) {
    // Render target binding lets the converter draw into the texture when a picture needs scaling
    // or another format.
    D3D11_TEXTURE2D_DESC desc = texture_desc(width_, height_, DXGI_FORMAT_B8G8R8A8_UNORM,
                                             D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
    slot.texture.reset();
    if (FAILED(device_->CreateTexture2D(&desc, nullptr, slot.texture.put())) || !slot.texture) return false;

    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = kRegisterResourceVersion;
    reg.resourceType = kResourceTypeDirectX;
    reg.width = width_;
    reg.height = height_;
    reg.pitch = 0;
    reg.subResourceIndex = 0;
    reg.resourceToRegister = slot.texture.get();
    reg.bufferFormat = kBufferFormatArgb;  // B, G, R, A in memory, as the texture
    reg.bufferUsage = kBufferUsageInputImage;
    if (!api_.nvEncRegisterResource) return false;
    if (const NVENCSTATUS status = api_.nvEncRegisterResource(encoder_, &reg); status != kSuccess) {
      warn_status("Register", status);
      return false;
    }
    slot.registered = reg.registeredResource;

    NV_ENC_CREATE_BITSTREAM_BUFFER buffer{};
    buffer.version = kCreateBitstreamVersion;
    if (!api_.nvEncCreateBitstreamBuffer) return false;
    if (const NVENCSTATUS status = api_.nvEncCreateBitstreamBuffer(encoder_, &buffer); status != kSuccess) {
      warn_status("Bitstream", status);
      return false;
    }
    slot.bitstream = buffer.bitstreamBuffer;

    if (async_) {
      // An auto-reset event that starts unsignalled: one successful wait uses up one completion,
      // so a slot's next picture needs a signal of its own.
      slot.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (!slot.event) return false;
      NV_ENC_EVENT_PARAMS event{};
      event.version = kEventParamsVersion;
      event.completionEvent = slot.event;
      if (const NVENCSTATUS status = api_.nvEncRegisterAsyncEvent(encoder_, &event); status != kSuccess) {
        warn_status("RegisterEvent", status);
        // Closed and cleared here so that teardown() does not unregister an event the encoder
        // never accepted.
        CloseHandle(slot.event);
        slot.event = nullptr;
        return false;
      }
    }
  }
  return true;
}

// Gives the slot whose turn it is, or -1 while that slot is in flight, even if another is free.
// The slot is not reserved: next_slot_ moves on only after a successful submission, so two threads
// encoding at once would get the same one.
int NvencBackend::next_free_slot() {
  std::lock_guard<std::mutex> lock(slot_mutex_);
  // Never skipped: the rotation waits for the oldest picture.
  return slots_[next_slot_].in_flight ? -1 : next_slot_;
}

// Takes a picture from memory. kEncodeBusy means the next slot is still in use and the picture was
// not taken. The dirty region is ignored; the whole picture is uploaded.
int NvencBackend::encode(const uint8_t* bgra, int32_t stride, std::vector<uint8_t>* out, const DirtyRegion*) {
  if (!encoder_ || !bgra || !out || broken_.load()) return kEncodeError;
  out->clear();
  // A row needs four bytes per pixel, so a width of 1920 needs a stride of at least 7680. The
  // 64-bit product keeps a large width from wrapping round and passing.
  if (stride < 0 || static_cast<uint64_t>(stride) < static_cast<uint64_t>(width_) * 4) return kEncodeError;
  const int i = next_free_slot();
  if (i < 0) return kEncodeBusy;
  // Direct3D has taken the bytes when this returns, so the caller may reuse its buffer at once.
  context_->UpdateSubresource(slots_[i].texture.get(), 0, nullptr, bgra, static_cast<UINT>(stride), 0);
  return submit(i, out);
}

// The size arguments are ignored in favour of the texture's own description, which decides between
// a copy and a conversion.
int NvencBackend::encode_texture(ID3D11Texture2D* texture, uint32_t, uint32_t, std::vector<uint8_t>* out,
                                 const DirtyRegion*) {
  if (!encoder_ || !texture || !out || broken_.load()) return kEncodeError;
  out->clear();
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  const int i = next_free_slot();
  if (i < 0) return kEncodeBusy;
  NvencSlot& slot = slots_[i];
  // CopyResource needs equal sizes and compatible formats. Anything else, such as a 2560x1440
  // texture for a 1920x1080 session, goes through the slot's converter.
  if (desc.Width == width_ && desc.Height == height_ && desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM) {
    context_->CopyResource(slot.texture.get(), texture);
  } else if (!slot.converter.blt(device_.get(), texture, 0, desc.Width, desc.Height, slot.texture.get(), width_,
                                 height_, 0)) {
    return kEncodeError;
  }
  return submit(i, out);
}

// The caller holds encoder_mutex_. Clearing the handle makes a second call do nothing, and tells
// collect() that there is no picture to fetch.
void NvencBackend::unmap_locked(NvencSlot& slot) {
  if (slot.mapped && api_.nvEncUnmapInputResource) api_.nvEncUnmapInputResource(encoder_, slot.mapped);
  slot.mapped = nullptr;
}

// Encodes the picture already placed in the slot's texture. Asynchronous mode queues the slot for
// the collector; synchronous mode waits and fills out before returning.
int NvencBackend::submit(int i, std::vector<uint8_t>* out) {
  NvencSlot& slot = slots_[i];
  // The request is taken in one step and put back if mapping or encoding fails, so a failed
  // picture does not swallow it. One arriving meanwhile stays set for the next picture.
  const bool key = key_pending_.exchange(false);
  NVENCSTATUS status = kSuccess;
  {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    auto watched = watch_.begin("MapInputResource / EncodePicture");
    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = kMapInputVersion;
    map.registeredResource = slot.registered;
    // Mapping hands the texture to the encoder, so the copy or conversion into it has to be issued
    // first, and the texture is left alone until it is unmapped.
    status = api_.nvEncMapInputResource(encoder_, &map);
    if (status != kSuccess) {
      watched.finish();
      warn_status("Map", status);
      if (key) key_pending_.store(true);
      return kEncodeError;
    }
    slot.mapped = map.mappedResource;
    auto params = std::make_unique<NV_ENC_PIC_PARAMS>();
    params->version = kPicParamsVersion;
    params->inputWidth = width_;
    params->inputHeight = height_;
    params->inputBuffer = slot.mapped;
    params->bufferFmt = map.mappedBufferFmt;
    params->outputBitstream = slot.bitstream;
    params->completionEvent = async_ ? slot.event : nullptr;
    params->pictureStruct = kPicStructFrame;
    // The parameter sets go out with each forced IDR picture, so a decoder can start or recover
    // from that picture alone.
    params->encodePicFlags = key ? (kPicFlagForceIdr | kPicFlagOutputSpsPps) : 0;
    // A signal left from an earlier picture would end the collector's wait too soon. Resetting
    // after the encode call instead could wipe out the new completion.
    if (async_) ResetEvent(slot.event);
    status = api_.nvEncEncodePicture(encoder_, params.get());
    if (status != kSuccess) unmap_locked(slot);
  }
  if (status != kSuccess) {
    if (key) key_pending_.store(true);
    // No output came, yet nothing broke, so the caller is told to try again. The slot index has
    // not moved, so the next picture goes into the same slot.
    if (status == kErrNeedMoreInput) return kEncodeBusy;
    LOG_WARN("NVENC EncodePicture %d", static_cast<int>(status));
    return kEncodeError;
  }
  // Written before the slot is queued under slot_mutex_, so the collector sees the right time when
  // it works out the latency.
  slot.submitted = now_ms();
  if (async_) {
    {
      std::lock_guard<std::mutex> lock(slot_mutex_);
      next_slot_ = (i + 1) % kSlotCount;
      slot.in_flight = true;
      pending_.push_back(i);
    }
    slot_cv_.notify_one();
    // Here kEncodeDone means accepted: out stays empty and the bytes go to the output callback.
    return kEncodeDone;  // the collector delivers the picture
  }
  {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    next_slot_ = (i + 1) % kSlotCount;
  }
  uint32_t latency = 0;
  return (collect(i, out, &latency, nullptr) && !out->empty()) ? kEncodeDone : kEncodeError;
}

// Fetches the finished bytes of one slot, then unmaps and frees it, whether or not the fetch
// worked. The exception is a busy lock with lock_busy given: the slot is left as it is, so the
// call can be repeated.
bool NvencBackend::collect(int i, std::vector<uint8_t>* out, uint32_t* latency, bool* lock_busy) {
  NvencSlot& slot = slots_[i];
  if (lock_busy) *lock_busy = false;
  bool result = false;
  {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    if (slot.mapped) {
      auto watched = watch_.begin(async_ ? "LockBitstream" : "LockBitstream (waiting for the frame)");
      NV_ENC_LOCK_BITSTREAM locked{};
      locked.version = kLockBitstreamVersion;
      locked.outputBitstream = slot.bitstream;
      // In asynchronous mode the event has normally announced the picture, so this need not block.
      // In synchronous mode the call itself waits for the encoder.
      locked.doNotWait = async_ ? 1 : 0;
      const NVENCSTATUS status = api_.nvEncLockBitstream(encoder_, &locked);
      // teardown() passes no lock_busy, so there a busy lock counts as a failure and the slot is
      // still released.
      if (status == kErrLockBusy && lock_busy) {
        *lock_busy = true;  // still encoding: the slot stays mapped and in flight
        return false;
      }
      if (status != kSuccess) {
        watched.finish();
        warn_status("Lock", status);
      } else {
        if (locked.bitstreamSizeInBytes <= kMaxFrameBytes && locked.bitstreamBufferPtr) {
          if (out) {
            const auto* bytes = static_cast<const uint8_t*>(locked.bitstreamBufferPtr);
            // Copied before the unlock below, after which the encoder's pointer is no longer
            // valid.
            out->insert(out->end(), bytes, bytes + locked.bitstreamSizeInBytes);
          }
          result = true;
        }
        api_.nvEncUnlockBitstream(encoder_, slot.bitstream);
      }
      unmap_locked(slot);
    }
  }
  if (latency) *latency = static_cast<uint32_t>(now_ms() - slot.submitted);
  // Taken only after encoder_mutex_ is released, so the two mutexes are not nested. The slot is
  // marked free last, because encode() may refill it from that moment.
  std::lock_guard<std::mutex> lock(slot_mutex_);
  slot.in_flight = false;
  return result;
}

// The collector thread takes slots in the order they were submitted, so pictures leave in that
// order. A failed, empty or timed-out slot delivers nothing and asks for a key picture instead.
void NvencBackend::collect_loop() {
  name_this_thread(L"Kelvaron NVENC collect");
  while (running_.load()) {
    int i = 0;
    {
      std::unique_lock<std::mutex> lock(slot_mutex_);
      slot_cv_.wait(lock, [&] { return !pending_.empty() || !running_.load(); });
      if (!running_.load()) return;
      i = pending_.front();  // stays queued until handled
    }
    NvencSlot& slot = slots_[i];
    int64_t waited = 0;
    bool timed_out = false;
    // The wait is cut into pieces of kEventPollMs so that a stop request is noticed within one
    // piece rather than after the whole timeout.
    while (running_.load()) {
      if (WaitForSingleObject(slot.event, static_cast<DWORD>(kEventPollMs)) == WAIT_OBJECT_0) break;
      waited += kEventPollMs;
      if (waited >= kSlotTimeoutMs) {
        timed_out = true;
        break;
      }
    }
    if (!running_.load()) return;
    std::vector<uint8_t> data;
    uint32_t latency = 0;
    bool ok = false;
    if (!timed_out) {
      bool busy = false;
      // The event can fire while the bitstream still reports busy. Each retry adds 1 ms to the
      // time already waited, so both waits share one limit. A busy collect() appends nothing, so
      // data does not hold bytes twice.
      for (;;) {
        ok = collect(i, &data, &latency, &busy);
        if (!busy) break;
        if (!running_.load()) return;
        if (waited >= kSlotTimeoutMs) {
          timed_out = true;
          break;
        }
        Sleep(1);
        waited += 1;
      }
    }
    if (timed_out) {
      // Every encode call fails from now on, so the pipeline reopens; marked
      // before the slot is freed, so that no picture slips into it meanwhile.
      broken_.store(true);
      {
        std::lock_guard<std::mutex> lock(encoder_mutex_);
        unmap_locked(slot);
      }
      {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        slot.in_flight = false;
      }
    }
    {
      std::lock_guard<std::mutex> lock(slot_mutex_);
      // Once the slot was freed, encode() may have queued it again: with 0, 1, 2 waiting, the
      // queue can now read 0, 1, 2, 0. Only the front entry, the one just handled, is removed.
      if (!pending_.empty() && pending_.front() == i) pending_.pop_front();
    }
    if (ok && !data.empty()) {
      EncodedFrame frame;
      frame.data = std::move(data);
      frame.width = width_;
      frame.height = height_;
      frame.codec = static_cast<FrameCodec>(codec_);
      frame.is_444 = is_444_;
      frame.hardware = true;
      frames_.fetch_add(1);
      latency_sum_.fetch_add(latency);
      EncodedOutput output;
      {
        // The callback is copied under the lock and called outside it, so it may call set_output()
        // without deadlock.
        std::lock_guard<std::mutex> lock(output_mutex_);
        output = output_;
      }
      if (output) output(std::move(frame));
    } else {
      key_pending_.store(true);  // the next picture repairs the gap
    }
    // Said once the slot is free and the repair is due, so that whoever reads
    // the line finds the state it describes.
    if (timed_out) {
      LOG_WARN("NVENC slot %d never completed in %lld ms, dropping it", i, static_cast<long long>(waited));
    }
  }
}

// Stops the collector, drains queued pictures, frees the session's objects and then the session,
// and last the Direct3D side. It must not run on the collector thread, for instance from the
// output callback, because a thread cannot join itself.
void NvencBackend::teardown() {
  {
    // The flag changes under the mutex of the collector's wait. Otherwise the change could fall
    // between its check and its sleep, and the wake-up would be missed.
    std::lock_guard<std::mutex> lock(slot_mutex_);
    running_.store(false);
  }
  slot_cv_.notify_all();
  if (collector_.joinable()) collector_.join();
  broken_.store(false);
  if (encoder_) {
    std::deque<int> queued;
    {
      std::lock_guard<std::mutex> lock(slot_mutex_);
      queued.swap(pending_);
    }
    for (int i : queued) {
      // Each picture still queued gets up to kCloseDrainMs to finish. Its bytes are then thrown
      // away, but collecting it unmaps the input before the resource is unregistered.
      if (async_ && slots_[i].event) WaitForSingleObject(slots_[i].event, kCloseDrainMs);
      std::vector<uint8_t> discarded;
      uint32_t latency = 0;
      collect(i, &discarded, &latency, nullptr);
    }
    if (api_.nvEncDestroyEncoder) {
      std::lock_guard<std::mutex> lock(encoder_mutex_);
      auto watched = watch_.begin("DestroyEncoder");
      // Every object of the session is freed before the session itself.
      for (NvencSlot& slot : slots_) {
        unmap_locked(slot);
        if (slot.registered && api_.nvEncUnregisterResource) api_.nvEncUnregisterResource(encoder_, slot.registered);
        if (slot.bitstream && api_.nvEncDestroyBitstreamBuffer)
          api_.nvEncDestroyBitstreamBuffer(encoder_, slot.bitstream);
        if (async_ && slot.event && api_.nvEncUnregisterAsyncEvent) {
          NV_ENC_EVENT_PARAMS event{};
          event.version = kEventParamsVersion;
          event.completionEvent = slot.event;
          api_.nvEncUnregisterAsyncEvent(encoder_, &event);
        }
      }
      api_.nvEncDestroyEncoder(encoder_);
    }
  }
  // Runs without a session too. Events are closed and textures released only now, after the
  // encoder has let go of them.
  for (NvencSlot& slot : slots_) {
    if (slot.event) CloseHandle(slot.event);
    slot.event = nullptr;
    slot.converter.reset();
    slot.texture.reset();
    slot.registered = nullptr;
    slot.mapped = nullptr;
    slot.bitstream = nullptr;
    slot.submitted = 0;
    slot.in_flight = false;
  }
  encoder_ = nullptr;
  async_ = false;
  next_slot_ = 0;
  initialised_ = false;
}

}  // namespace kelvaron::nvenc
