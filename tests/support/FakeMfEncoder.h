// Stand-ins for Media Foundation encoder transforms, driven through the real
// platform (samples, attributes, events, the DXGI device manager stay real):
// a transform that is synchronous (the software encoder) or asynchronous
// with an event queue (hardware encoders), the activation objects a hardware
// listing returns, the listing itself (the table's MFTEnumEx and MFTEnum2
// entries) and a COM class registration for the software encoder's class.
// Each fake follows a script and records what it is told and every sample.
//
// Threads: the test's thread and the encoder calls on it.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/FakeTransform.h"

namespace kvtest {

struct MfSampleRecord {
  std::vector<uint8_t> bytes;       // the buffer's bytes (memory buffers)
  bool dxgi = false;                // the buffer is a DXGI surface buffer
  int64_t time = 0;
  int64_t duration = 0;
  std::vector<uint8_t> dirty_blob;  // the dirty-rectangle attribute, empty when absent
  DWORD stream = 0;
};

struct EncoderScript {
  // Script.
  bool async = true;                 // events and the asynchronous protocol
  bool d3d11_aware = true;
  std::set<uint32_t> refused_rates;  // output types at these frame rates are refused
  std::set<uint32_t> refused_profiles;
  HRESULT dirty_rects_answer = S_FALSE;  // IsSupported for the dirty-rectangle property
  bool need_input_events = true;     // asynchronous: asks for input
  int extra_need_inputs = 0;         // asks for input this many more times when nothing else is queued
  int inputs_before_output = 1;      // output starts with the n-th input
  bool stream_ids = false;           // GetStreamIDs answers 0x10 and 0x20, else E_NOTIMPL
  HRESULT process_input_result = S_OK;
  HRESULT activate_result = S_OK;
  std::vector<uint8_t> output_bytes{0, 0, 0, 1, 0x65, 0x88};
  std::wstring friendly_name = L"Fake Encoder";

  // Record.
  std::vector<MfSampleRecord> samples;
  std::vector<uint32_t> rates_told;     // frame rate of every output type offered
  std::vector<uint32_t> profiles_told;
  std::vector<uint32_t> bitrates_told;  // MF_MT_AVG_BITRATE of every output type offered
  std::vector<std::pair<GUID, uint32_t>> codec_values;  // every codec property set, in order
  std::vector<std::string> messages;    // "begin", "start", "eos", "manager", "no manager", ...
  int activations = 0;
  int shutdowns = 0;
  int alive = 0;                        // transforms not yet destroyed
  int outputs = 0;                      // samples handed out

  // The last value set for a codec property, or -1.
  int64_t codec_value(const GUID& property) const;
  int count_codec_value(const GUID& property) const;
};

class FakeEncoderTransform : public IMFTransform, public CodecApiDefaults, public IMFMediaEventGenerator {
 public:
  explicit FakeEncoderTransform(std::shared_ptr<EncoderScript> script);
  virtual ~FakeEncoderTransform();

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override;

  // IMFTransform
  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD* inputs, DWORD, DWORD* outputs) override;
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override;
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** out) override;
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType*, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType* type, DWORD) override;
  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                          DWORD* status) override;

  // ICodecAPI: the rest answers as CodecApiDefaults does.
  HRESULT WINAPI IsSupported(const GUID* api) override;
  HRESULT WINAPI SetValue(const GUID* api, VARIANT* value) override;

  // IMFMediaEventGenerator: only GetEvent without waiting is offered.
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override;
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) override {
    return E_NOTIMPL;
  }

  IMFAttributes* attributes() const { return attributes_; }

 private:
  std::shared_ptr<EncoderScript> script_;
  std::atomic<ULONG> refs_{1};
  IMFAttributes* attributes_ = nullptr;
  std::deque<MediaEventType> events_;
  int inputs_ = 0;
  int ready_ = 0;  // outputs waiting
};

// An activation object of a hardware listing: its attributes are real, the
// transform it makes is a FakeEncoderTransform following its own script.
class FakeActivate : public IMFActivate {
 public:
  explicit FakeActivate(std::shared_ptr<EncoderScript> script);
  virtual ~FakeActivate();
  std::shared_ptr<EncoderScript> script;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE ActivateObject(REFIID iid, void** out) override;
  HRESULT STDMETHODCALLTYPE ShutdownObject() override;
  HRESULT STDMETHODCALLTYPE DetachObject() override { return E_NOTIMPL; }

#define KV_FORWARD(name, params, args) \
  HRESULT STDMETHODCALLTYPE name params override { return inner_->name args; }
  KV_FORWARD(GetItem, (REFGUID k, PROPVARIANT* v), (k, v))
  KV_FORWARD(GetItemType, (REFGUID k, MF_ATTRIBUTE_TYPE* t), (k, t))
  KV_FORWARD(CompareItem, (REFGUID k, REFPROPVARIANT v, WINBOOL* r), (k, v, r))
  KV_FORWARD(Compare, (IMFAttributes* o, MF_ATTRIBUTES_MATCH_TYPE m, WINBOOL* r), (o, m, r))
  KV_FORWARD(GetUINT32, (REFGUID k, UINT32* v), (k, v))
  KV_FORWARD(GetUINT64, (REFGUID k, UINT64* v), (k, v))
  KV_FORWARD(GetDouble, (REFGUID k, double* v), (k, v))
  KV_FORWARD(GetGUID, (REFGUID k, GUID* v), (k, v))
  KV_FORWARD(GetStringLength, (REFGUID k, UINT32* n), (k, n))
  KV_FORWARD(GetString, (REFGUID k, LPWSTR v, UINT32 n, UINT32* l), (k, v, n, l))
  KV_FORWARD(GetAllocatedString, (REFGUID k, LPWSTR* v, UINT32* l), (k, v, l))
  KV_FORWARD(GetBlobSize, (REFGUID k, UINT32* n), (k, n))
  KV_FORWARD(GetBlob, (REFGUID k, UINT8* b, UINT32 n, UINT32* s), (k, b, n, s))
  KV_FORWARD(GetAllocatedBlob, (REFGUID k, UINT8** b, UINT32* n), (k, b, n))
  KV_FORWARD(GetUnknown, (REFGUID k, REFIID i, LPVOID* p), (k, i, p))
  KV_FORWARD(SetItem, (REFGUID k, REFPROPVARIANT v), (k, v))
  KV_FORWARD(DeleteItem, (REFGUID k), (k))
  KV_FORWARD(DeleteAllItems, (), ())
  KV_FORWARD(SetUINT32, (REFGUID k, UINT32 v), (k, v))
  KV_FORWARD(SetUINT64, (REFGUID k, UINT64 v), (k, v))
  KV_FORWARD(SetDouble, (REFGUID k, double v), (k, v))
  KV_FORWARD(SetGUID, (REFGUID k, REFGUID v), (k, v))
  KV_FORWARD(SetString, (REFGUID k, LPCWSTR v), (k, v))
  KV_FORWARD(SetBlob, (REFGUID k, const UINT8* b, UINT32 n), (k, b, n))
  KV_FORWARD(SetUnknown, (REFGUID k, IUnknown* u), (k, u))
  KV_FORWARD(LockStore, (), ())
  KV_FORWARD(UnlockStore, (), ())
  KV_FORWARD(GetCount, (UINT32* n), (n))
  KV_FORWARD(GetItemByIndex, (UINT32 i, GUID* k, PROPVARIANT* v), (i, k, v))
  KV_FORWARD(CopyAllItems, (IMFAttributes* d), (d))
#undef KV_FORWARD

 private:
  std::atomic<ULONG> refs_{1};
  IMFAttributes* inner_ = nullptr;
  FakeEncoderTransform* transform_ = nullptr;  // made by ActivateObject, kept until shut down
};

// Replaces the hardware listing (MFTEnumEx and MFTEnum2 of the late-bound
// table) for its lifetime: both answer with the activation objects added.
class HardwareListing {
 public:
  explicit HardwareListing(bool with_enum2 = false);
  ~HardwareListing();
  // Adds a candidate (listed in the order added) and returns its script.
  std::shared_ptr<EncoderScript> add(std::shared_ptr<EncoderScript> script = std::make_shared<EncoderScript>());

  int calls = 0;        // listings asked for
  int enum2_calls = 0;  // of them through MFTEnum2
  std::vector<UINT32> flags;
  std::vector<GUID> subtypes;    // requested output subtype
  std::vector<LUID> adapters;    // MFTEnum2's adapter filter

  std::vector<FakeActivate*> candidates;  // owned references
};

// Registers the software encoder's class for its lifetime; CoCreateInstance
// then makes synchronous FakeEncoderTransforms following `script`.
class SoftwareEncoderClass {
 public:
  explicit SoftwareEncoderClass(std::shared_ptr<EncoderScript> script);
  ~SoftwareEncoderClass();
  bool ok() const { return cookie_ != 0; }
  std::shared_ptr<EncoderScript> script;
  int created = 0;

 private:
  DWORD cookie_ = 0;
  IClassFactory* factory_ = nullptr;
};

}  // namespace kvtest
