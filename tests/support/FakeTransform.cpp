/*
 * A transform that does no media work: it logs calls and answers with the results and bytes the
 * test has put into its fields. It counts its own COM references and deletes itself at zero,
 * releasing the types and attributes it holds. ProcessOutput either makes a sample itself or fills
 * the caller's, depending on provides_samples.
 */
#include "support/FakeTransform.h"

#include <cstdio>

#include "media/mf/MfRuntime.h"

namespace kvtest {

FakeTransform::FakeTransform() = default;

FakeTransform::~FakeTransform() {
  if (output_type) output_type->Release();
  if (input_type) input_type->Release();
  if (attributes) attributes->Release();
}

HRESULT FakeTransform::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // IUnknown is answered through the IMFTransform base each time, since COM compares objects by
  // that pointer. Without has_codec_api the object denies ICodecAPI, like a transform that lacks
  // it.
  if (iid == IID_IUnknown || iid == IID_IMFTransform) {
    *out = static_cast<IMFTransform*>(this);
  } else if (iid == IID_ICodecAPI && has_codec_api) {
    *out = static_cast<ICodecAPI*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG FakeTransform::Release() {
  // The count is kept in a local because refs_ is gone after the delete.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT FakeTransform::GetAttributes(IMFAttributes** out) {
  if (!out) return E_POINTER;
  *out = attributes;
  if (!attributes) return E_NOTIMPL;
  attributes->AddRef();
  return S_OK;
}

HRESULT FakeTransform::SetInputType(DWORD, IMFMediaType* type, DWORD) {
  calls.push_back("SetInputType");
  if (FAILED(set_input_type_result)) return set_input_type_result;
  // A scripted refusal has returned by now, so the type accepted earlier stays in place.
  if (input_type) input_type->Release();
  input_type = type;
  if (type) type->AddRef();
  return S_OK;
}

HRESULT FakeTransform::SetOutputType(DWORD, IMFMediaType* type, DWORD) {
  calls.push_back("SetOutputType");
  if (FAILED(set_output_type_result)) return set_output_type_result;
  if (output_type) output_type->Release();
  output_type = type;
  if (type) type->AddRef();
  return S_OK;
}

HRESULT FakeTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) {
  char text[48];
  snprintf(text, sizeof text, "message 0x%x %llu", static_cast<unsigned>(message),
           static_cast<unsigned long long>(param));
  calls.push_back(text);
  return S_OK;
}

HRESULT FakeTransform::ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) {
  // Counted before the arguments are checked, so rejected and failing calls are included.
  ++outputs;
  if (count != 1 || !buffers) return E_INVALIDARG;
  if (status) *status = 0;
  last_given_sample = buffers[0].pSample;
  last_output_had_sample = buffers[0].pSample != nullptr;
  if (FAILED(process_output_result)) return process_output_result;
  if (provides_samples) {
    buffers[0].pSample =
        kelvaron::make_memory_sample(output_bytes.data(), output_bytes.size(), 0, 0);
    return buffers[0].pSample ? S_OK : E_OUTOFMEMORY;
  }
  if (!buffers[0].pSample) return E_INVALIDARG;
  IMFMediaBuffer* buffer = nullptr;
  if (FAILED(buffers[0].pSample->GetBufferByIndex(0, &buffer))) return E_FAIL;
  BYTE* data = nullptr;
  DWORD max = 0;
  HRESULT hr = buffer->Lock(&data, &max, nullptr);
  if (SUCCEEDED(hr)) {
    // Copies no more than the buffer holds: 6 bytes into a buffer of 4 gives 4, and the current
    // length is set to 4.
    const DWORD n = std::min<DWORD>(max, static_cast<DWORD>(output_bytes.size()));
    memcpy(data, output_bytes.data(), n);
    buffer->Unlock();
    buffer->SetCurrentLength(n);
  }
  buffer->Release();
  return hr;
}

HRESULT FakeTransform::IsSupported(const GUID*) {
  calls.push_back("IsSupported");
  return is_supported_answer;
}

HRESULT FakeTransform::SetValue(const GUID* api, VARIANT* value) {
  calls.push_back("SetValue");
  if (!api || !value || value->vt != VT_UI4) return E_INVALIDARG;
  // The order lists each property once, at its first setting, while values keeps the latest: A=1,
  // B=2, A=3 leaves the order A, B and A at 3.
  if (!values.count(*api)) value_order.push_back(*api);
  values[*api] = value->ulVal;
  return S_OK;
}

}  // namespace kvtest
