// Media Foundation helpers shared by the Media Foundation encoders and the
// controller's Media Foundation decoder: the process-wide start-up count, the
// late-bound platform library, sample builders, the output pull of a
// transform, codec property setters and the common encoder set-up.
//
// mfplat.dll is bound late: nothing of it is called before mf_acquire
// succeeded, so a system without Media Foundation only loses those paths.
//
// Threads: mf_acquire and mf_release from any thread (one mutex guards the
// count); the other helpers work on objects their caller owns.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <cstdint>
#include <vector>

namespace kelvaron {

constexpr uint32_t kMfDefaultOutputBytes = 1u << 20;  // output buffer when a transform names no size
constexpr uint32_t kMfMaxBitrate = 2100000000;         // the maximum-bitrate property for rates above 700 Mbit/s

// The functions of mfplat.dll the program calls, bound once.
struct MfFunctions {
  HRESULT(WINAPI* startup)(ULONG version, DWORD flags) = nullptr;
  HRESULT(WINAPI* shutdown)() = nullptr;
  HRESULT(WINAPI* create_memory_buffer)(DWORD max_length, IMFMediaBuffer** buffer) = nullptr;
  HRESULT(WINAPI* create_sample)(IMFSample** sample) = nullptr;
  HRESULT(WINAPI* create_media_type)(IMFMediaType** type) = nullptr;
  // Bound when present; the paths that need them fail without them. enum2
  // (MFTEnum2) is missing before Windows 10 1703.
  HRESULT(WINAPI* enum_ex)(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                           const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates, UINT32* count) = nullptr;
  HRESULT(WINAPI* enum2)(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                         const MFT_REGISTER_TYPE_INFO* output, IMFAttributes* attributes, IMFActivate*** activates,
                         UINT32* count) = nullptr;
  HRESULT(WINAPI* create_attributes)(IMFAttributes** attributes, UINT32 size) = nullptr;
  HRESULT(WINAPI* create_dxgi_device_manager)(UINT* reset_token, IMFDXGIDeviceManager** manager) = nullptr;
  HRESULT(WINAPI* create_dxgi_surface_buffer)(REFIID riid, IUnknown* surface, UINT subresource, BOOL bottom_up,
                                              IMFMediaBuffer** buffer) = nullptr;
};

// Whether the first call managed to load mfplat.dll from the system folder.
bool mf_library_loaded();
// The bound table (every entry null when the library did not load). Tests
// may wrap entries to watch the calls.
MfFunctions& mf_functions();

// Starts Media Foundation on the first acquire; each success is paired with
// one mf_release, and the last release shuts it down.
bool mf_acquire();
void mf_release();
int32_t mf_startup_count();

// A sample of one memory buffer holding a copy of the bytes; null on failure.
IMFSample* make_memory_sample(const uint8_t* bytes, uint64_t size, int64_t time, int64_t duration);

// Pulls one output sample. Gives the transform a buffer of its own only when it
// does not provide samples. `*out` is released first and receives the sample on
// success. Returns ProcessOutput's result (MF_E_TRANSFORM_NEED_MORE_INPUT: nothing pending).
HRESULT process_output(IMFTransform* transform, DWORD stream_id, const MFT_OUTPUT_STREAM_INFO* info,
                       uint32_t default_size, IMFSample** out);

// Appends the sample's bytes; true when there were any.
bool append_sample_bytes(IMFSample* sample, std::vector<uint8_t>* out);

bool set_codec_u32(IUnknown* object, const GUID& property, uint32_t value);
bool set_codec_value(IUnknown* object, const GUID& property, VARIANT* value);
// Switches on the encoder's use of the dirty-rectangle sample attribute, only
// when the transform says it supports it.
bool enable_dirty_rects(IMFTransform* transform);
void set_colour_attributes(IMFMediaType* type);
// The maximum-bitrate property for a mean bitrate.
uint32_t mf_max_bitrate(uint32_t bitrate);

// Codec settings, output type (before the input type, as encoders require),
// NV12 input type, then begin streaming and start of stream.
bool configure_encoder_types(IMFTransform* transform, const GUID& subtype, uint32_t width, uint32_t height,
                             uint32_t bitrate, uint32_t fps, uint32_t profile);

// Frees an activation array from MFTEnumEx or MFTEnum2: releases every entry, then the array.
void free_activates(IMFActivate** activates, UINT32 count);

// Codec property identifiers the encoders use.
extern const GUID kCodecRateControlMode;
extern const GUID kCodecMeanBitRate;
extern const GUID kCodecMaxBitRate;
extern const GUID kCodecGopSize;
extern const GUID kCodecBPictureCount;
extern const GUID kCodecDirtyRects;
extern const GUID kCodecForceKeyFrame;
// Attributes missing from the platform headers.
extern const GUID kMfSampleDirtyRects;  // MFSampleExtension_DirtyRects
extern const GUID kMftEnumAdapterLuid;  // MFT_ENUM_ADAPTER_LUID

}  // namespace kelvaron
