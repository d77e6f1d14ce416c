/*
 * Turns BGRA pixels into a JPEG image in memory and back with the Windows Imaging Component.
 * Encoding repacks the picture to padded 24-bit rows, writes it to a memory stream and copies the
 * stream's bytes out. Decoding checks signature, container and dimensions before it allocates
 * pixels, then converts the first frame to BGRA. Both directions fill the caller's outputs only
 * after the last step that can fail.
 */
#include "media/jpeg/Jpeg.h"

#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cstring>

#include "media/gpu/ComPtr.h"

namespace kelvaron {
namespace {

// Returns an empty pointer on failure, for instance when COM is not initialised on this thread;
// both callers then return false.
ComPtr<IWICImagingFactory> make_factory() {
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              factory.put_void())))
    factory.reset();
  return factory;
}

}  // namespace

// The source rows must be packed with no padding. Alpha is skipped, and the row padding stays zero
// from the vector's fill. Width 5 needs 15 bytes: (15 + 3) & ~3 = 16, so one byte is padding.
// `stride` may be null.
std::vector<uint8_t> bgra_to_bgr24(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t* stride) {
  const uint32_t row = (width * 3 + 3) & ~3u;
  std::vector<uint8_t> bgr(size_t{row} * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    // Widening to size_t first keeps the offset from wrapping at 32 bits in 64-bit builds.
    const uint8_t* src = pixels + size_t{y} * width * 4;
    uint8_t* dst = bgr.data() + size_t{y} * row;
    for (uint32_t x = 0; x < width; ++x) {
      dst[x * 3] = src[x * 4];
      dst[x * 3 + 1] = src[x * 4 + 1];
      dst[x * 3 + 2] = src[x * 4 + 2];
    }
  }
  if (stride) *stride = row;
  return bgr;
}

bool jpeg_encode(const uint8_t* pixels, uint32_t width, uint32_t height, float quality, std::vector<uint8_t>* out) {
  if (!pixels || !out || width == 0 || height == 0) return false;
  ComPtr<IWICImagingFactory> factory = make_factory();
  if (!factory) return false;
  ComPtr<IStream> stream;
  // TRUE hands the memory block to the stream, which frees it on its last release. The handle
  // fetched below is therefore only borrowed and must not be freed here.
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()))) return false;
  ComPtr<IWICBitmapEncoder> encoder;
  if (FAILED(factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put())) ||
      FAILED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)))
    return false;
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> bag;
  if (FAILED(encoder->CreateNewFrame(frame.put(), bag.put()))) return false;
  // Options count only if written before the frame's Initialize. The result of Write is not
  // checked, so a refused option does not stop the encode.
  if (bag) {
    PROPBAG2 option{};
    option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R4;
    value.fltVal = std::clamp(quality, kJpegMinQuality, 1.0f);
    bag->Write(1, &option, &value);
  }
  if (FAILED(frame->Initialize(bag.get())) || FAILED(frame->SetSize(width, height))) return false;
  // WIC may replace the requested format with the nearest one it supports. Rows packed as BGR
  // would then be misread, so a substitute counts as failure.
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (FAILED(frame->SetPixelFormat(&format)) || format != GUID_WICPixelFormat24bppBGR) return false;
  uint32_t stride = 0;
  std::vector<uint8_t> bgr = bgra_to_bgr24(pixels, width, height, &stride);
  // The frame has to be committed before the encoder; only then is the file image in the stream
  // complete.
  if (FAILED(frame->WritePixels(height, stride, static_cast<UINT>(bgr.size()), bgr.data())) ||
      FAILED(frame->Commit()) || FAILED(encoder->Commit()))
    return false;
  // The stream knows the exact length. GlobalSize may report a larger, rounded-up block, so it
  // serves only to confirm that the copy stays inside the memory.
  STATSTG stat{};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return false;
  HGLOBAL memory = nullptr;
  if (FAILED(GetHGlobalFromStream(stream.get(), &memory)) || !memory) return false;
  const uint64_t size = stat.cbSize.QuadPart;
  if (GlobalSize(memory) < size) return false;
  const void* bytes = GlobalLock(memory);
  if (!bytes) return false;
  out->assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  GlobalUnlock(memory);
  return true;
}

bool jpeg_decode(const uint8_t* data, uint64_t size, std::vector<uint8_t>* pixels, uint32_t* width,
                 uint32_t* height) {
  // Cheap tests come first: FF D8 is the marker that opens a JPEG, and the size cap keeps the
  // DWORD cast below lossless.
  if (!data || !pixels || !width || !height || size < 4 || size > kJpegMaxBytes || data[0] != 0xFF ||
      data[1] != 0xD8)
    return false;
  ComPtr<IWICImagingFactory> factory = make_factory();
  if (!factory) return false;
  // The stream reads the caller's buffer in place, so `data` must stay valid until the function
  // returns.
  ComPtr<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.put())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size))))
    return false;
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put())))
    return false;
  // WIC picks a decoder from the content, so the two signature bytes alone do not settle which one
  // it was.
  GUID container{};
  if (FAILED(decoder->GetContainerFormat(&container)) || container != GUID_ContainerFormatJpeg) return false;
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.put()))) return false;
  UINT w = 0, h = 0;
  // Bounding the sides before allocating caps the picture at 1920 * 1920 * 4 = 14,745,600 bytes,
  // which also fits the UINT that CopyPixels takes.
  if (FAILED(frame->GetSize(&w, &h)) || w < 1 || h < 1 || w > kJpegMaxSide || h > kJpegMaxSide) return false;
  // A JPEG frame may decode to grey or 24-bit BGR among others; the converter gives one layout for
  // all of them.
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.put())) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return false;
  std::vector<uint8_t> picture(size_t{w} * h * 4);
  if (FAILED(converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(picture.size()), picture.data()))) return false;
  *pixels = std::move(picture);
  *width = w;
  *height = h;
  return true;
}

}  // namespace kelvaron
