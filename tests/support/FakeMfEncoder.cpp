/*
 * Simulates encoders behind the Media Foundation interfaces, driven by a shared EncoderScript that
 * holds both the answers to give and the record of calls. HardwareListing swaps the enumeration
 * entries of the runtime's function table for fakes, whose FakeActivate objects build a
 * FakeEncoderTransform; SoftwareEncoderClass offers the same transform through a COM class
 * factory. In the transform, ProcessInput records a sample and raises a ready count, ProcessOutput
 * spends it, and GetEvent delivers queued events. The active listing and the saved table entries
 * are single file-wide slots, so listings must not overlap.
 */
#include "support/FakeMfEncoder.h"

#include <codecapi.h>

#include <cstring>

#include "media/mf/MfRuntime.h"
#include "support/ComStub.h"

namespace kvtest {
namespace {

using CreateMediaEvent = HRESULT(WINAPI*)(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*, IMFMediaEvent**);

// The address is looked up once and kept. GetModuleHandleW does not load the library, so
// mf_library_loaded has to come first, or a null would stay for the rest of the run.
CreateMediaEvent create_media_event() {
  kelvaron::mf_library_loaded();
  static const auto f = reinterpret_cast<CreateMediaEvent>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"mfplat.dll"), "MFCreateMediaEvent")));
  return f;
}

// Returns a store whose one reference belongs to the caller, or null if it cannot be made; the
// users here check for null.
IMFAttributes* new_attributes() {
  kelvaron::mf_library_loaded();
  IMFAttributes* attributes = nullptr;
  if (!kelvaron::mf_functions().create_attributes ||
      FAILED(kelvaron::mf_functions().create_attributes(&attributes, 4)))
    return nullptr;
  return attributes;
}

const CLSID kSoftwareH264Encoder = {0x6ca50344, 0x051a, 0x4ded, {0x97, 0x79, 0xa4, 0x33, 0x05, 0x16, 0x5e, 0x35}};

}  // namespace

// The last recorded value wins: 3 and then 7 for one property gives 7. SetValue records unsigned
// 32-bit values, so -1 can only mean that the property was not set.
int64_t EncoderScript::codec_value(const GUID& property) const {
  int64_t value = -1;
  for (const auto& [guid, v] : codec_values) {
    if (guid == property) value = v;
  }
  return value;
}

int EncoderScript::count_codec_value(const GUID& property) const {
  int n = 0;
  for (const auto& entry : codec_values) n += entry.first == property ? 1 : 0;
  return n;
}

// The two flags are copied into the attributes here, so a later change to the script does not
// alter them, while the methods read script_->async afresh. The alive count drops again in the
// destructor, which lets a test notice a leaked transform.
FakeEncoderTransform::FakeEncoderTransform(std::shared_ptr<EncoderScript> script) : script_(std::move(script)) {
  ++script_->alive;
  attributes_ = new_attributes();
  if (attributes_) {
    attributes_->SetUINT32(MF_SA_D3D11_AWARE, script_->d3d11_aware ? 1 : 0);
    attributes_->SetUINT32(MF_TRANSFORM_ASYNC, script_->async ? 1 : 0);
  }
}

FakeEncoderTransform::~FakeEncoderTransform() {
  if (attributes_) attributes_->Release();
  --script_->alive;
}

// The event generator is offered only when the script is async; a synchronous encoder answers
// E_NOINTERFACE for it.
HRESULT FakeEncoderTransform::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IMFTransform) {
    *out = static_cast<IMFTransform*>(this);
  } else if (iid == IID_ICodecAPI) {
    *out = static_cast<ICodecAPI*>(this);
  } else if (iid == IID_IMFMediaEventGenerator && script_->async) {
    *out = static_cast<IMFMediaEventGenerator*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG FakeEncoderTransform::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT FakeEncoderTransform::GetStreamIDs(DWORD, DWORD* inputs, DWORD, DWORD* outputs) {
  // By the Media Foundation contract, E_NOTIMPL means that stream ids count up from 0. Otherwise
  // they are 16 and 32, so a caller that assumes stream 0 shows in the recorded stream number.
  if (!script_->stream_ids) return E_NOTIMPL;
  if (inputs) *inputs = 0x10;
  if (outputs) *outputs = 0x20;
  return S_OK;
}

HRESULT FakeEncoderTransform::GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) {
  // Zeroed flags say that the transform does not provide its own samples, which matches
  // ProcessOutput refusing a null pSample.
  if (!info) return E_POINTER;
  *info = MFT_OUTPUT_STREAM_INFO{};
  return S_OK;
}

HRESULT FakeEncoderTransform::GetAttributes(IMFAttributes** out) {
  if (!out) return E_POINTER;
  *out = attributes_;
  if (!attributes_) return E_NOTIMPL;
  attributes_->AddRef();
  return S_OK;
}

HRESULT FakeEncoderTransform::SetOutputType(DWORD, IMFMediaType* type, DWORD) {
  UINT64 rate = 0;
  UINT32 profile = 0, bitrate = 0;
  if (type) {
    type->GetUINT64(MF_MT_FRAME_RATE, &rate);
    type->GetUINT32(MF_MT_MPEG2_PROFILE, &profile);
    type->GetUINT32(MF_MT_AVG_BITRATE, &bitrate);
  }
  // MF_MT_FRAME_RATE packs the numerator in the upper 32 bits and the denominator in the lower.
  // Only the numerator is kept: 60/1 gives 60, and 30000/1001 gives 30000.
  const uint32_t fps = static_cast<uint32_t>(rate >> 32);
  // Recorded before the refusal test, so rejected attempts are listed too. The three lists grow
  // together, and a null type adds a 0 to each.
  script_->rates_told.push_back(fps);
  script_->profiles_told.push_back(profile);
  script_->bitrates_told.push_back(bitrate);
  if (script_->refused_rates.count(fps) || script_->refused_profiles.count(profile)) return MF_E_INVALIDMEDIATYPE;
  return S_OK;
}

HRESULT FakeEncoderTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
  switch (message) {
    case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
      script_->messages.push_back("begin");
      break;
    case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
      script_->messages.push_back("start");
      // An async encoder may be fed only after asking for input, so this event starts the
      // exchange; ProcessInput queues the later ones.
      if (script_->async && script_->need_input_events) events_.push_back(METransformNeedInput);
      break;
    case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
      script_->messages.push_back("eos");
      break;
    case MFT_MESSAGE_SET_D3D_MANAGER:
      script_->messages.push_back(param ? "manager" : "no manager");
      break;
    default:
      script_->messages.push_back("other");
  }
  return S_OK;
}

HRESULT FakeEncoderTransform::ProcessInput(DWORD stream, IMFSample* sample, DWORD) {
  if (!sample) return E_POINTER;
  MfSampleRecord record;
  record.stream = stream;
  sample->GetSampleTime(&record.time);
  sample->GetSampleDuration(&record.duration);
  UINT32 blob = 0;
  // A sample without the dirty rectangle attribute, or with an empty one, leaves dirty_blob empty.
  if (SUCCEEDED(sample->GetBlobSize(kelvaron::kMfSampleDirtyRects, &blob)) && blob) {
    record.dirty_blob.resize(blob);
    sample->GetBlob(kelvaron::kMfSampleDirtyRects, record.dirty_blob.data(), blob, nullptr);
  }
  IMFMediaBuffer* buffer = nullptr;
  if (SUCCEEDED(sample->GetBufferByIndex(0, &buffer)) && buffer) {
    IMFDXGIBuffer* dxgi = nullptr;
    // A texture-backed buffer is only noted as such, leaving bytes empty; a memory buffer has its
    // content copied while it is locked.
    if (SUCCEEDED(buffer->QueryInterface(IID_IMFDXGIBuffer, reinterpret_cast<void**>(&dxgi))) && dxgi) {
      record.dxgi = true;
      dxgi->Release();
    } else {
      BYTE* data = nullptr;
      DWORD length = 0;
      if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
        record.bytes.assign(data, data + length);
        buffer->Unlock();
      }
    }
    buffer->Release();
  }
  script_->samples.push_back(std::move(record));
  // The sample is already recorded at this point, but a scripted failure neither counts as an
  // input nor queues an event.
  if (FAILED(script_->process_input_result)) return script_->process_input_result;
  // With inputs_before_output at 3, the first two accepted inputs yield nothing, and the third and
  // each later one make one output ready.
  if (++inputs_ >= script_->inputs_before_output) {
    ++ready_;
    if (script_->async) events_.push_back(METransformHaveOutput);
  }
  // Queued after any METransformHaveOutput, so the caller hears of the output before the next
  // request for input.
  if (script_->async && script_->need_input_events) events_.push_back(METransformNeedInput);
  return S_OK;
}

HRESULT FakeEncoderTransform::ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) {
  if (count != 1 || !buffers) return E_INVALIDARG;
  if (status) *status = 0;
  if (ready_ == 0) return MF_E_TRANSFORM_NEED_MORE_INPUT;
  if (!buffers[0].pSample) return E_INVALIDARG;
  IMFMediaBuffer* buffer = nullptr;
  if (FAILED(buffers[0].pSample->GetBufferByIndex(0, &buffer)) || !buffer) return E_FAIL;
  BYTE* data = nullptr;
  DWORD max = 0;
  HRESULT hr = buffer->Lock(&data, &max, nullptr);
  if (SUCCEEDED(hr)) {
    // Output that does not fit is cut: 10 scripted bytes into a buffer of 4 write 4, and the rest
    // is dropped.
    const DWORD n = std::min<DWORD>(max, static_cast<DWORD>(script_->output_bytes.size()));
    memcpy(data, script_->output_bytes.data(), n);
    buffer->Unlock();
    buffer->SetCurrentLength(n);
    // Spent only once the buffer was locked and filled, so after a failed Lock the output is still
    // pending for another try.
    --ready_;
    ++script_->outputs;
  }
  buffer->Release();
  return hr;
}

HRESULT FakeEncoderTransform::IsSupported(const GUID* api) {
  // Only the dirty rectangle property has a scripted answer; others are reported as supported.
  if (api && *api == kelvaron::kCodecDirtyRects) return script_->dirty_rects_answer;
  return S_OK;
}

HRESULT FakeEncoderTransform::SetValue(const GUID* api, VARIANT* value) {
  // A value of another variant type, such as VT_BOOL, is refused and not recorded.
  if (!api || !value || value->vt != VT_UI4) return E_INVALIDARG;
  script_->codec_values.emplace_back(*api, value->ulVal);
  return S_OK;
}

HRESULT FakeEncoderTransform::GetEvent(DWORD, IMFMediaEvent** event) {
  if (!event) return E_POINTER;
  *event = nullptr;
  // Extra requests are made up one at a time, and only when the queue has run dry. With
  // extra_need_inputs at 2 and nothing queued, two calls deliver an event and the third reports
  // none. The flags are ignored, so the call never waits for an event.
  if (events_.empty() && script_->extra_need_inputs > 0) {
    --script_->extra_need_inputs;
    events_.push_back(METransformNeedInput);
  }
  if (events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
  const CreateMediaEvent create = create_media_event();
  if (!create) return E_FAIL;
  const MediaEventType type = events_.front();
  // Removed before the event object is made, so a failing create still uses up the entry.
  events_.pop_front();
  return create(type, GUID_NULL, S_OK, nullptr, event);
}

FakeActivate::FakeActivate(std::shared_ptr<EncoderScript> s) : script(std::move(s)), inner_(new_attributes()) {
  if (inner_) inner_->SetString(MFT_FRIENDLY_NAME_Attribute, script->friendly_name.c_str());
}

FakeActivate::~FakeActivate() {
  if (transform_) transform_->Release();
  if (inner_) inner_->Release();
}

HRESULT FakeActivate::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IMFAttributes || iid == IID_IMFActivate) {
    *out = static_cast<IMFActivate*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG FakeActivate::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// The transform is made on the first success and kept, so repeated activation returns the same
// object until ShutdownObject drops it. Failed attempts are counted as well.
HRESULT FakeActivate::ActivateObject(REFIID iid, void** out) {
  ++script->activations;
  if (FAILED(script->activate_result)) return script->activate_result;
  if (!transform_) transform_ = new FakeEncoderTransform(script);
  return transform_->QueryInterface(iid, out);
}

HRESULT FakeActivate::ShutdownObject() {
  ++script->shutdowns;
  if (transform_) transform_->Release();
  transform_ = nullptr;
  return S_OK;
}

namespace {

// The enumeration fakes are plain function pointers with no context argument, so they find their
// listing through this.
HardwareListing* active_listing = nullptr;

HRESULT hand_out(HardwareListing* listing, IMFActivate*** activates, UINT32* count) {
  *activates = nullptr;
  *count = 0;
  if (listing->candidates.empty()) return S_OK;
  // Follows the contract of the real enumeration: the caller releases each entry and frees the
  // array with CoTaskMemFree. No candidates means success with a null array and a count of 0.
  auto** list = static_cast<IMFActivate**>(CoTaskMemAlloc(sizeof(IMFActivate*) * listing->candidates.size()));
  if (!list) return E_OUTOFMEMORY;
  for (size_t i = 0; i < listing->candidates.size(); ++i) {
    list[i] = listing->candidates[i];
    list[i]->AddRef();
  }
  *activates = list;
  *count = static_cast<UINT32>(listing->candidates.size());
  return S_OK;
}

HRESULT WINAPI fake_enum_ex(GUID, UINT32 flags, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO* output,
                            IMFActivate*** activates, UINT32* count) {
  HardwareListing* listing = active_listing;
  if (!listing || !activates || !count) return E_UNEXPECTED;
  ++listing->calls;
  listing->flags.push_back(flags);
  listing->subtypes.push_back(output ? output->guidSubtype : GUID_NULL);
  return hand_out(listing, activates, count);
}

HRESULT WINAPI fake_enum2(GUID, UINT32 flags, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO* output,
                          IMFAttributes* attributes, IMFActivate*** activates, UINT32* count) {
  HardwareListing* listing = active_listing;
  if (!listing || !activates || !count) return E_UNEXPECTED;
  ++listing->calls;
  ++listing->enum2_calls;
  listing->flags.push_back(flags);
  listing->subtypes.push_back(output ? output->guidSubtype : GUID_NULL);
  LUID luid{};
  UINT32 size = 0;
  // Without the adapter attribute the LUID stays zero and is still recorded, so adapters gains one
  // entry per call.
  if (attributes) attributes->GetBlob(kelvaron::kMftEnumAdapterLuid, reinterpret_cast<UINT8*>(&luid), sizeof luid, &size);
  listing->adapters.push_back(luid);
  return hand_out(listing, activates, count);
}

struct SavedListing {
  decltype(kelvaron::MfFunctions::enum_ex) enum_ex = nullptr;
  decltype(kelvaron::MfFunctions::enum2) enum2 = nullptr;
} saved;

}  // namespace

HardwareListing::HardwareListing(bool with_enum2) {
  kelvaron::MfFunctions& f = kelvaron::mf_functions();
  saved.enum_ex = f.enum_ex;
  saved.enum2 = f.enum2;
  f.enum_ex = fake_enum_ex;
  // A null entry stands for a system that lacks MFTEnum2, which makes the caller use enum_ex.
  f.enum2 = with_enum2 ? fake_enum2 : nullptr;
  active_listing = this;
}

HardwareListing::~HardwareListing() {
  kelvaron::MfFunctions& f = kelvaron::mf_functions();
  // The real functions go back before the candidates are released, so no enumeration can reach a
  // listing that is going away.
  f.enum_ex = saved.enum_ex;
  f.enum2 = saved.enum2;
  active_listing = nullptr;
  for (FakeActivate* a : candidates) a->Release();
}

// The listing keeps the activation object's first reference. Enumeration returns candidates in the
// order they were added.
std::shared_ptr<EncoderScript> HardwareListing::add(std::shared_ptr<EncoderScript> script) {
  candidates.push_back(new FakeActivate(script));
  return script;
}

namespace {

// Keeps a plain pointer to its owner, which must outlive each CreateInstance call.
class EncoderFactory : public ComStub<IClassFactory, IID_IClassFactory> {
 public:
  explicit EncoderFactory(SoftwareEncoderClass* owner) : owner_(owner) {}
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    ++owner_->created;
    auto* transform = new FakeEncoderTransform(owner_->script);
    const HRESULT hr = transform->QueryInterface(iid, out);
    // Drops the reference from new. The one QueryInterface added keeps the transform alive for the
    // caller; if the interface was refused, this destroys it.
    transform->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  SoftwareEncoderClass* owner_;
};

}  // namespace

SoftwareEncoderClass::SoftwareEncoderClass(std::shared_ptr<EncoderScript> s) : script(std::move(s)) {
  // Changes the caller's shared script, and must precede the first transform, which copies the
  // flag into its attributes.
  script->async = false;
  factory_ = new EncoderFactory(this);
  // Once registered, creating this class in the process reaches the fake factory. On failure
  // cookie_ is 0, and the destructor skips the revocation.
  if (FAILED(CoRegisterClassObject(kSoftwareH264Encoder, factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                   &cookie_)))
    cookie_ = 0;
}

SoftwareEncoderClass::~SoftwareEncoderClass() {
  // Revoked first, so COM stops handing out the factory, which points back to this object, before
  // the last reference held here goes.
  if (cookie_) CoRevokeClassObject(cookie_);
  factory_->Release();
}

}  // namespace kvtest
