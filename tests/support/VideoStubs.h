// Stand-in implementations of the Direct3D 11 video interfaces: every method
// answers E_NOTIMPL (or nothing) until a test's fake overrides it. Generated
// from the method lists of the platform header; edit the fakes, not these.
#pragma once

#include <d3d11.h>

#include "support/ComStub.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kvtest {

// The ID3D11DeviceChild methods every video object carries.
template <class Iface, const IID& kIid>
class DeviceChildStub : public ComStub<Iface, kIid> {
 public:
  // Writes nothing, so the caller's pointer keeps the value it had; start it at null. A fake that
  // overrides this hands out a counted reference, as Direct3D getters do.
  void STDMETHODCALLTYPE GetDevice(ID3D11Device**) override {}
  // Neither the size nor the buffer is written, so the usual first call that asks for the size
  // learns nothing from it.
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
  // Nothing is stored, so data set here cannot be read back through GetPrivateData.
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
  // The object is not retained: no AddRef is made, and the caller's reference count stays as it
  // was.
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
};

// Describes what a video processor can do. Code under test often queries it before creating a
// processor, so a fake has to override the queries on that path or the path ends at the first
// failure.
class StubD3D11VideoProcessorEnumerator : public DeviceChildStub<ID3D11VideoProcessorEnumerator, IID_ID3D11VideoProcessorEnumerator> {
 public:
  // The description given when the enumerator was created is not kept here; a fake that needs it
  // must store it.
  HRESULT STDMETHODCALLTYPE GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC *pContentDesc) override { return E_NOTIMPL; }
  // pFlags is left as it was, so check the result before the flags: unsupported and not answered
  // are different outcomes.
  HRESULT STDMETHODCALLTYPE CheckVideoProcessorFormat(DXGI_FORMAT Format, UINT *pFlags) override { return E_NOTIMPL; }
  // The structure stays unfilled, including the counts that bound the index arguments of the
  // queries below.
  HRESULT STDMETHODCALLTYPE GetVideoProcessorCaps(D3D11_VIDEO_PROCESSOR_CAPS *pCaps) override { return E_NOTIMPL; }
  // TypeIndex is not looked at; index 0 and an index out of range get the same failure.
  HRESULT STDMETHODCALLTYPE GetVideoProcessorRateConversionCaps(UINT TypeIndex, D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS *pCaps) override { return E_NOTIMPL; }
  // Takes two indexes, the conversion type and then the rate within that type; neither is checked.
  HRESULT STDMETHODCALLTYPE GetVideoProcessorCustomRate(UINT TypeIndex, UINT CustomRateIndex, D3D11_VIDEO_PROCESSOR_CUSTOM_RATE *pRate) override { return E_NOTIMPL; }
  // No minimum, maximum or default is written, so a filter level cannot be derived from pRange
  // after this call.
  HRESULT STDMETHODCALLTYPE GetVideoProcessorFilterRange(D3D11_VIDEO_PROCESSOR_FILTER Filter, D3D11_VIDEO_PROCESSOR_FILTER_RANGE *pRange) override { return E_NOTIMPL; }
};

// Both methods return void, so a caller gets no sign that nothing was filled in. An unmodified
// instance serves where code just passes the processor along as a handle.
class StubD3D11VideoProcessor : public DeviceChildStub<ID3D11VideoProcessor, IID_ID3D11VideoProcessor> {
 public:
  // pDesc keeps its earlier contents; a caller that did not clear it reads whatever was there.
  void STDMETHODCALLTYPE GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC *pDesc) override { }
  // As above, pCaps is untouched, and no result reports it.
  void STDMETHODCALLTYPE GetRateConversionCaps(D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS *pCaps) override { }
};

// An input view that refers to no texture. It can be placed in a stream's pInputSurface and
// recognised by its address in a fake blit.
class StubD3D11VideoProcessorInputView : public DeviceChildStub<ID3D11VideoProcessorInputView, IID_ID3D11VideoProcessorInputView> {
 public:
  // No resource is handed out and no reference added, so a caller that releases the result must
  // have set its pointer to null beforehand.
  void STDMETHODCALLTYPE GetResource(ID3D11Resource **ppResource) override { }
  // Leaves pDesc alone, so the array slice and format in it are still the caller's own values.
  void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC *pDesc) override { }
};

// The target side of a blit, a separate type from the input view because the interfaces differ.
// Like that view, it holds no resource of its own.
class StubD3D11VideoProcessorOutputView : public DeviceChildStub<ID3D11VideoProcessorOutputView, IID_ID3D11VideoProcessorOutputView> {
 public:
  // ppResource is not set to null either; a fake that tracks its texture overrides this and adds a
  // reference.
  void STDMETHODCALLTYPE GetResource(ID3D11Resource **ppResource) override { }
  void STDMETHODCALLTYPE GetDesc(D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC *pDesc) override { }
};

// Derives from ComStub directly, since ID3D11VideoDevice is not a device child. It is the factory
// for the other objects, so a fake device usually overrides the creation calls and returns the
// fakes made from the stubs above.
class StubD3D11VideoDevice : public ComStub<ID3D11VideoDevice, IID_ID3D11VideoDevice> {
 public:
  // Fails without writing ppDecoder, so the caller must not use or release that pointer unless it
  // set it to null.
  HRESULT STDMETHODCALLTYPE CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC *pVideoDesc, const D3D11_VIDEO_DECODER_CONFIG *pConfig, ID3D11VideoDecoder **ppDecoder) override { return E_NOTIMPL; }
  // Takes the enumerator, so code under test reaches this only after it has obtained one.
  // RateConversionIndex is ignored.
  HRESULT STDMETHODCALLTYPE CreateVideoProcessor(ID3D11VideoProcessorEnumerator *pEnum, UINT RateConversionIndex, ID3D11VideoProcessor **ppVideoProcessor) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateAuthenticatedChannel(D3D11_AUTHENTICATED_CHANNEL_TYPE ChannelType, ID3D11AuthenticatedChannel **ppAuthenticatedChannel) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateCryptoSession(const GUID *pCryptoType, const GUID *pDecoderProfile, const GUID *pKeyExchangeType, ID3D11CryptoSession **ppCryptoSession) override { return E_NOTIMPL; }
  // pDesc and the resource are not checked, so a wrong texture gets the same failure as a right
  // one.
  HRESULT STDMETHODCALLTYPE CreateVideoDecoderOutputView(ID3D11Resource *pResource, const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC *pDesc, ID3D11VideoDecoderOutputView **ppVDOVView) override { return E_NOTIMPL; }
  // Needs both the texture and the enumerator in real use; a fake can record pResource here to
  // learn which frame goes into a blit.
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorInputView(ID3D11Resource *pResource, ID3D11VideoProcessorEnumerator *pEnum, const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC *pDesc, ID3D11VideoProcessorInputView **ppVPIView) override { return E_NOTIMPL; }
  // The counterpart for the blit's target; overriding one view call leaves the other failing.
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorOutputView(ID3D11Resource *pResource, ID3D11VideoProcessorEnumerator *pEnum, const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC *pDesc, ID3D11VideoProcessorOutputView **ppVPOView) override { return E_NOTIMPL; }
  // The processor and both of its views take an enumerator, so while this fails, code that follows
  // that order stops here and overrides of the later calls are not reached.
  HRESULT STDMETHODCALLTYPE CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC *pDesc, ID3D11VideoProcessorEnumerator **ppEnum) override { return E_NOTIMPL; }
  // The empty braces give 0, so a loop over the profiles runs zero times and decoder support looks
  // absent rather than broken.
  UINT STDMETHODCALLTYPE GetVideoDecoderProfileCount() override { return {}; }
  // Fails for any Index, which agrees with the count of 0 above; override the two together.
  HRESULT STDMETHODCALLTYPE GetVideoDecoderProfile(UINT Index, GUID *pDecoderProfile) override { return E_NOTIMPL; }
  // pSupported is not set to FALSE, so the result has to be tested before the flag.
  HRESULT STDMETHODCALLTYPE CheckVideoDecoderFormat(const GUID *pDecoderProfile, DXGI_FORMAT Format, WINBOOL *pSupported) override { return E_NOTIMPL; }
  // pCount is not written; using it as a loop bound without testing the result would read the
  // caller's old value.
  HRESULT STDMETHODCALLTYPE GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC *pDesc, UINT *pCount) override { return E_NOTIMPL; }
  // Index is unchecked and pConfig unfilled; a fake needs this and the count above to agree.
  HRESULT STDMETHODCALLTYPE GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC *pDesc, UINT Index, D3D11_VIDEO_DECODER_CONFIG *pConfig) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetContentProtectionCaps(const GUID *pCryptoType, const GUID *pDecoderProfile, D3D11_VIDEO_CONTENT_PROTECTION_CAPS *pCaps) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CheckCryptoKeyExchange(const GUID *pCryptoType, const GUID *pDecoderProfile, UINT Index, GUID *pKeyExchangeType) override { return E_NOTIMPL; }
  // Repeated here because the interface declares its own private data methods and DeviceChildStub
  // is not a base of this class. As there, nothing is stored.
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void *pData) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown *pData) override { return E_NOTIMPL; }
};

// Accepts state calls and forgets them: the setters keep nothing and the getters write nothing, so
// a value set cannot be read back. A fake that checks how a conversion was set up must record the
// setters it cares about and override VideoProcessorBlt.
class StubD3D11VideoContext : public DeviceChildStub<ID3D11VideoContext, IID_ID3D11VideoContext> {
 public:
  // Neither the size nor the buffer address is written, so there is no memory to fill after this
  // failure.
  HRESULT STDMETHODCALLTYPE GetDecoderBuffer(ID3D11VideoDecoder *decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type, UINT *buffer_size, void **buffer) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReleaseDecoderBuffer(ID3D11VideoDecoder *decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type) override { return E_NOTIMPL; }
  // Opens a frame in real use, with DecoderEndFrame closing it; this class does not check that the
  // two calls pair up.
  HRESULT STDMETHODCALLTYPE DecoderBeginFrame(ID3D11VideoDecoder *decoder, ID3D11VideoDecoderOutputView *view, UINT key_size, const void *key) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DecoderEndFrame(ID3D11VideoDecoder *decoder) override { return E_NOTIMPL; }
  // buffer_desc points to buffers_count entries; a fake that inspects them must stay within that
  // count.
  HRESULT STDMETHODCALLTYPE SubmitDecoderBuffers(ID3D11VideoDecoder *decoder, UINT buffers_count, const D3D11_VIDEO_DECODER_BUFFER_DESC *buffer_desc) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DecoderExtension(ID3D11VideoDecoder *decoder, const D3D11_VIDEO_DECODER_EXTENSION *extension) override { return E_NOTIMPL; }
  // The rectangle counts just when `enable` is set, so a recording fake should keep both values.
  // It must copy the rectangle too, since the pointer belongs to the caller.
  void STDMETHODCALLTYPE VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor *processor, WINBOOL enable, const RECT *rect) override { }
  // D3D11_VIDEO_COLOR is a union and y_cb_cr tells which member is meant, so the colour cannot be
  // read without the flag.
  void STDMETHODCALLTYPE VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor *processor, WINBOOL y_cb_cr, const D3D11_VIDEO_COLOR *color) override { }
  void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor *processor, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE *color_space) override { }
  // stream_idx has a meaning only for the fill mode that takes its alpha from a source stream.
  void STDMETHODCALLTYPE VideoProcessorSetOutputAlphaFillMode(ID3D11VideoProcessor *processor, D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE alpha_fill_mode, UINT stream_idx) override { }
  void STDMETHODCALLTYPE VideoProcessorSetOutputConstriction(ID3D11VideoProcessor *processor, WINBOOL enable, SIZE size) override { }
  void STDMETHODCALLTYPE VideoProcessorSetOutputStereoMode(ID3D11VideoProcessor *processor, WINBOOL enable) override { }
  // Unlike the plain setters around it, this one reports a result, so a caller can see that the
  // extension was refused.
  HRESULT STDMETHODCALLTYPE VideoProcessorSetOutputExtension(ID3D11VideoProcessor *processor, const GUID *guid, UINT data_size, void *data) override { return E_NOTIMPL; }
  // Neither output is written, even after the matching setter was called.
  void STDMETHODCALLTYPE VideoProcessorGetOutputTargetRect(ID3D11VideoProcessor *processor, WINBOOL *enabled, RECT *rect) override { }
  void STDMETHODCALLTYPE VideoProcessorGetOutputBackgroundColor(ID3D11VideoProcessor *processor, WINBOOL *y_cb_cr, D3D11_VIDEO_COLOR *color) override { }
  void STDMETHODCALLTYPE VideoProcessorGetOutputColorSpace(ID3D11VideoProcessor *processor, D3D11_VIDEO_PROCESSOR_COLOR_SPACE *color_space) override { }
  void STDMETHODCALLTYPE VideoProcessorGetOutputAlphaFillMode(ID3D11VideoProcessor *processor, D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE *alpha_fill_mode, UINT *stream_idx) override { }
  void STDMETHODCALLTYPE VideoProcessorGetOutputConstriction(ID3D11VideoProcessor *processor, WINBOOL *enabled, SIZE *size) override { }
  void STDMETHODCALLTYPE VideoProcessorGetOutputStereoMode(ID3D11VideoProcessor *processor, WINBOOL *enabled) override { }
  HRESULT STDMETHODCALLTYPE VideoProcessorGetOutputExtension(ID3D11VideoProcessor *processor, const GUID *guid, UINT data_size, void *data) override { return E_NOTIMPL; }
  // The per-stream setters start here: stream_idx selects the input, so a fake that records them
  // needs one entry per stream, not one per processor.
  void STDMETHODCALLTYPE VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor *processor, UINT stream_idx, D3D11_VIDEO_FRAME_FORMAT format) override { }
  void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor *processor, UINT stream_idx, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE *color_space) override { }
  // custom_rate is a pointer that matters just for the custom rate mode; check it for null before
  // reading it.
  void STDMETHODCALLTYPE VideoProcessorSetStreamOutputRate(ID3D11VideoProcessor *processor, UINT stream_idx, D3D11_VIDEO_PROCESSOR_OUTPUT_RATE rate, WINBOOL repeat, const DXGI_RATIONAL *custom_rate) override { }
  // Selects the part of the input to read, while the next method selects where it lands in the
  // output; swapping the two would still compile, as their signatures match.
  void STDMETHODCALLTYPE VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL enable, const RECT *rect) override { }
  void STDMETHODCALLTYPE VideoProcessorSetStreamDestRect(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL enable, const RECT *rect) override { }
  void STDMETHODCALLTYPE VideoProcessorSetStreamAlpha(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL enable, float alpha) override { }
  // entries holds entry_count values owned by the caller, so a fake that keeps them must copy
  // them.
  void STDMETHODCALLTYPE VideoProcessorSetStreamPalette(ID3D11VideoProcessor *processor, UINT stream_idx, UINT entry_count, const UINT *entries) override { }
  void STDMETHODCALLTYPE VideoProcessorSetStreamPixelAspectRatio(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL enable, const DXGI_RATIONAL *src_aspect_ratio, const DXGI_RATIONAL *dst_aspect_ratio) override { }
  void STDMETHODCALLTYPE VideoProcessorSetStreamLumaKey(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL enable, float lower, float upper) override { }
  void STDMETHODCALLTYPE VideoProcessorSetStreamStereoFormat(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL enable, D3D11_VIDEO_PROCESSOR_STEREO_FORMAT format, WINBOOL left_view_frame0, WINBOOL base_view_frame0, D3D11_VIDEO_PROCESSOR_STEREO_FLIP_MODE flip_mode, int mono_offset) override { }
  void STDMETHODCALLTYPE VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL enable) override { }
  void STDMETHODCALLTYPE VideoProcessorSetStreamFilter(ID3D11VideoProcessor *processor, UINT stream_idx, D3D11_VIDEO_PROCESSOR_FILTER filter, WINBOOL enable, int level) override { }
  // Returns an error like the output extension call, so code that treats extensions as optional
  // takes its fallback path.
  HRESULT STDMETHODCALLTYPE VideoProcessorSetStreamExtension(ID3D11VideoProcessor *processor, UINT stream_idx, const GUID *guid, UINT data_size, void *data) override { return E_NOTIMPL; }
  // The per-stream getters start here; each leaves its output arguments as the caller had them.
  void STDMETHODCALLTYPE VideoProcessorGetStreamFrameFormat(ID3D11VideoProcessor *processor, UINT stream_idx, D3D11_VIDEO_FRAME_FORMAT *format) override { }
  void STDMETHODCALLTYPE VideoProcessorGetStreamColorSpace(ID3D11VideoProcessor *processor, UINT stream_idx, D3D11_VIDEO_PROCESSOR_COLOR_SPACE *color_space) override { }
  void STDMETHODCALLTYPE VideoProcessorGetStreamOutputRate(ID3D11VideoProcessor *processor, UINT stream_idx, D3D11_VIDEO_PROCESSOR_OUTPUT_RATE *rate, WINBOOL *repeat, DXGI_RATIONAL *custom_rate) override { }
  void STDMETHODCALLTYPE VideoProcessorGetStreamSourceRect(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL *enabled, RECT *rect) override { }
  void STDMETHODCALLTYPE VideoProcessorGetStreamDestRect(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL *enabled, RECT *rect) override { }
  void STDMETHODCALLTYPE VideoProcessorGetStreamAlpha(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL *enabled, float *alpha) override { }
  // The caller's buffer of entry_count values is not cleared.
  void STDMETHODCALLTYPE VideoProcessorGetStreamPalette(ID3D11VideoProcessor *processor, UINT stream_idx, UINT entry_count, UINT *entries) override { }
  void STDMETHODCALLTYPE VideoProcessorGetStreamPixelAspectRatio(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL *enabled, DXGI_RATIONAL *src_aspect_ratio, DXGI_RATIONAL *dst_aspect_ratio) override { }
  void STDMETHODCALLTYPE VideoProcessorGetStreamLumaKey(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL *enabled, float *lower, float *upper) override { }
  void STDMETHODCALLTYPE VideoProcessorGetStreamStereoFormat(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL *enabled, D3D11_VIDEO_PROCESSOR_STEREO_FORMAT *format, WINBOOL *left_view_frame0, WINBOOL *base_view_frame0, D3D11_VIDEO_PROCESSOR_STEREO_FLIP_MODE *flip_mode, int *mono_offset) override { }
  void STDMETHODCALLTYPE VideoProcessorGetStreamAutoProcessingMode(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL *enabled) override { }
  void STDMETHODCALLTYPE VideoProcessorGetStreamFilter(ID3D11VideoProcessor *processor, UINT stream_idx, D3D11_VIDEO_PROCESSOR_FILTER filter, WINBOOL *enabled, int *level) override { }
  HRESULT STDMETHODCALLTYPE VideoProcessorGetStreamExtension(ID3D11VideoProcessor *processor, UINT stream_idx, const GUID *guid, UINT data_size, void *data) override { return E_NOTIMPL; }
  // Draws nothing and reports failure, so a conversion ends here unless a fake overrides it.
  // streams points to stream_count entries, and the views in them are borrowed for the call.
  HRESULT STDMETHODCALLTYPE VideoProcessorBlt(ID3D11VideoProcessor *processor, ID3D11VideoProcessorOutputView *view, UINT frame_idx, UINT stream_count, const D3D11_VIDEO_PROCESSOR_STREAM *streams) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NegotiateCryptoSessionKeyExchange(ID3D11CryptoSession *session, UINT data_size, void *data) override { return E_NOTIMPL; }
  // Returns void, so the destination texture stays unchanged and the caller is not told.
  void STDMETHODCALLTYPE EncryptionBlt(ID3D11CryptoSession *session, ID3D11Texture2D *src_surface, ID3D11Texture2D *dst_surface, UINT iv_size, void *iv) override { }
  void STDMETHODCALLTYPE DecryptionBlt(ID3D11CryptoSession *session, ID3D11Texture2D *src_surface, ID3D11Texture2D *dst_surface, D3D11_ENCRYPTED_BLOCK_INFO *block_info, UINT key_size, const void *key, UINT iv_size, void *iv) override { }
  void STDMETHODCALLTYPE StartSessionKeyRefresh(ID3D11CryptoSession *session, UINT random_number_size, void *random_number) override { }
  void STDMETHODCALLTYPE FinishSessionKeyRefresh(ID3D11CryptoSession *session) override { }
  // `key` is left unwritten; its contents mean nothing after this failure.
  HRESULT STDMETHODCALLTYPE GetEncryptionBltKey(ID3D11CryptoSession *session, UINT key_size, void *key) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NegotiateAuthenticatedChannelKeyExchange(ID3D11AuthenticatedChannel *channel, UINT data_size, void *data) override { return E_NOTIMPL; }
  // The output buffer stays untouched, so its fields are valid just when a fake has filled them.
  HRESULT STDMETHODCALLTYPE QueryAuthenticatedChannel(ID3D11AuthenticatedChannel *channel, UINT input_size, const void *input, UINT output_size, void *output) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConfigureAuthenticatedChannel(ID3D11AuthenticatedChannel *channel, UINT input_size, const void *input, D3D11_AUTHENTICATED_CONFIGURE_OUTPUT *output) override { return E_NOTIMPL; }
  // Where an override stands in the class does not matter: the interface fixes its vtable slot,
  // and `override` makes a mismatched signature a compile error.
  void STDMETHODCALLTYPE VideoProcessorSetStreamRotation(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL enable, D3D11_VIDEO_PROCESSOR_ROTATION rotation) override { }
  // Leaves both outputs alone, so the rotation set above is not reported back.
  void STDMETHODCALLTYPE VideoProcessorGetStreamRotation(ID3D11VideoProcessor *processor, UINT stream_idx, WINBOOL *enable, D3D11_VIDEO_PROCESSOR_ROTATION *rotation) override { }
};

}  // namespace kvtest

#pragma GCC diagnostic pop
