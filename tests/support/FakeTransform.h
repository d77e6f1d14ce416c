// A Media Foundation transform with ICodecAPI that records what it is told:
// messages, media types, codec properties and the samples it is handed. Its
// output is scripted: it either provides its own samples or fills the one it
// gets with `output_bytes`.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

// Orders GUIDs by their raw bytes so they can key a std::map; the order is total and stable but
// not numeric. On little-endian Windows a first field of 0x00000100 is stored as 00 01 00 00 and
// sorts before 0x00000001, stored as 01 00 00 00. Two GUIDs are the same key exactly when all 16
// bytes match.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// ICodecAPI with every property call but IsSupported and SetValue answered
// as a transform without that property would.
class CodecApiDefaults : public ICodecAPI {
 public:
  // Says yes for every property, even one whose IsSupported answer is a failure, so it tells a
  // caller nothing about support.
  HRESULT WINAPI IsModifiable(const GUID*) override { return S_OK; }
  // Like the other E_NOTIMPL answers here, this leaves the out parameters untouched: a caller must
  // check the result before it reads them.
  HRESULT WINAPI GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT WINAPI RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
  HRESULT WINAPI UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllDefaults() override { return E_NOTIMPL; }
  // A property set this way is refused and leaves no trace, so a caller has to go through
  // SetValue.
  HRESULT WINAPI SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
  HRESULT WINAPI GetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllSettings(IStream*) override { return E_NOTIMPL; }
  HRESULT WINAPI SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }
};

// Both bases bring their own IUnknown, and one override each of QueryInterface, AddRef and Release
// serves the two. Pointers to the two interfaces of one object differ in address, so a conversion
// to IUnknown* has to name the base it goes through. Only the reference count is atomic: a test
// that touches the script or record fields while another thread calls the transform must do its
// own locking.
class FakeTransform : public IMFTransform, public CodecApiDefaults {
 public:
  FakeTransform();
  virtual ~FakeTransform();

  // Script.
  bool has_codec_api = true;
  HRESULT is_supported_answer = S_OK;
  HRESULT set_output_type_result = S_OK;
  HRESULT set_input_type_result = S_OK;
  bool provides_samples = false;
  HRESULT process_output_result = S_OK;
  std::vector<uint8_t> output_bytes{1, 2, 3, 4};
  IMFAttributes* attributes = nullptr;  // returned by GetAttributes when set (owned)

  // Record.
  std::vector<std::string> calls;  // "SetOutputType", "SetInputType", "message 0x...", "SetValue", "IsSupported"
  std::map<GUID, uint32_t, GuidLess> values;
  // Kept beside the map because the map iterates in GuidLess order, which says nothing about which
  // property came first.
  std::vector<GUID> value_order;
  IMFMediaType* output_type = nullptr;  // as set (referenced)
  IMFMediaType* input_type = nullptr;
  int outputs = 0;
  bool last_output_had_sample = false;
  // Good for comparing addresses only: the sample may be gone once its owner has released it.
  IMFSample* last_given_sample = nullptr;  // the sample ProcessOutput received (not referenced)

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  // Returns the new count: the first AddRef on a fresh object gives 2.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override;
  ULONG refs() const { return refs_.load(); }

  // IMFTransform
  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
  // In Media Foundation E_NOTIMPL from this call is an ordinary answer, meaning that stream
  // identifiers run from zero; a caller then uses stream 0.
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  // The structure is not written, so any flags a caller finds in it are the ones it put there.
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** out) override;
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType* type, DWORD) override;
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType* type, DWORD) override;
  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;
  // Takes no input and records nothing; a test that feeds samples needs a derived class that
  // overrides this.
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMFSample*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                          DWORD* status) override;

  // ICodecAPI: the rest answers as CodecApiDefaults does.
  HRESULT WINAPI IsSupported(const GUID* api) override;
  HRESULT WINAPI SetValue(const GUID* api, VARIANT* value) override;

 private:
  // Starts at 1 because the creator holds the first reference and has to release it.
  std::atomic<ULONG> refs_{1};
};

}  // namespace kvtest
