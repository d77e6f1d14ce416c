// Pictures on the clipboard: DIB blocks to BGRA and back, PNG through WIC.
#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <climits>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/base/Log.h"
#include "core/clip/Clipboard.h"
#include "core/clip/ClipboardOpen.h"

namespace kelvaron {
namespace {

using Microsoft::WRL::ComPtr;

constexpr size_t kDibHeaderBytes = 40;
constexpr size_t kDibMaskBytes = 12;  // three colour masks after a 40-byte BI_BITFIELDS header

// Where an accepted block keeps its pixel rows. dib_layout fills it only after the whole block
// passed, so the row copies can use these figures without further bounds checks.
struct DibLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  bool top_down = false;
  uint32_t bits = 0;
  uint64_t offset = 0;  // first pixel row
  uint64_t stride = 0;
  uint64_t needed = 0;  // header, masks and all rows
};

// Every figure in 64 bits, every one checked against the block before use: a
// header may claim any size, a height of INT_MIN has no positive counterpart.
bool dib_layout(const uint8_t* block, size_t size, DibLayout* out) {
  if (!block || size < kDibHeaderBytes) return false;
  const uint32_t header = get_u32(block);
  const int32_t width = static_cast<int32_t>(get_u32(block + 4));
  const int32_t height = static_cast<int32_t>(get_u32(block + 8));
  const uint16_t bits = get_u16(block + 14);
  const uint32_t compression = get_u32(block + 16);
  if (header < kDibHeaderBytes || header > size) return false;
  if (width <= 0 || height == 0 || height == INT32_MIN) return false;
  if (compression != BI_RGB && compression != BI_BITFIELDS) return false;
  if (bits != 24 && bits != 32) return false;
  const uint64_t rows = height < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(height)) : static_cast<uint64_t>(height);
  if (static_cast<uint64_t>(width) * rows > kMaxClipImagePixels) return false;
  DibLayout d;
  d.width = static_cast<uint32_t>(width);
  d.height = static_cast<uint32_t>(rows);
  d.top_down = height < 0;
  d.bits = bits;
  // DIB rows are padded to 4 bytes: 5 pixels of 24 bits take 15 bytes, and (15 + 3) & ~3 gives 16.
  d.stride = (static_cast<uint64_t>(width) * bits / 8 + 3) & ~uint64_t{3};
  // Only a plain 40-byte header is followed by separate masks, which puts the pixels at 52; longer
  // headers hold the masks within their own size.
  d.offset = header + (compression == BI_BITFIELDS && header == kDibHeaderBytes ? kDibMaskBytes : 0);
  d.needed = d.offset + d.stride * rows;
  if (d.needed > size) return false;
  *out = d;
  return true;
}

}  // namespace

bool dib_to_bgra(const uint8_t* block, size_t size, uint32_t* width, uint32_t* height, std::vector<uint8_t>* bgra) {
  DibLayout d;
  if (!width || !height || !bgra || !dib_layout(block, size, &d)) return false;
  const size_t row_out = static_cast<size_t>(d.width) * 4;
  bgra->assign(row_out * d.height, 0);
  for (uint32_t y = 0; y < d.height; ++y) {
    // The output starts with the top row. In a bottom-up block of 3 rows, output row 0 is read
    // from stored row 2.
    const uint32_t source_row = d.top_down ? y : d.height - 1 - y;
    const uint8_t* src = block + d.offset + d.stride * source_row;
    uint8_t* dst = bgra->data() + row_out * y;
    if (d.bits == 32) {
      memcpy(dst, src, row_out);
      bool any_alpha = false;
      for (uint32_t x = 0; x < d.width && !any_alpha; ++x) any_alpha = dst[x * 4 + 3] != 0;
      if (!any_alpha) {
        for (uint32_t x = 0; x < d.width; ++x) dst[x * 4 + 3] = 255;
      }
    } else {
      // 24-bit pixels hold blue, green and red in the output's own order but no alpha, so each is
      // made opaque. The padding after the last pixel is not read.
      for (uint32_t x = 0; x < d.width; ++x) {
        dst[x * 4] = src[x * 3];
        dst[x * 4 + 1] = src[x * 3 + 1];
        dst[x * 4 + 2] = src[x * 3 + 2];
        dst[x * 4 + 3] = 255;
      }
    }
  }
  *width = d.width;
  *height = d.height;
  return true;
}

bool clipboard_get_image_png(std::vector<uint8_t>* out) {
  if (!out) return false;
  out->clear();
  if (!IsClipboardFormatAvailable(CF_DIB) && !IsClipboardFormatAvailable(CF_DIBV5)) return false;
  std::vector<uint8_t> block;
  {
    ClipboardOpen open(nullptr);
    if (!open) return false;
    HANDLE handle = GetClipboardData(CF_DIB);
    if (!handle) handle = GetClipboardData(CF_DIBV5);
    if (!handle) return false;
    GlobalLocked locked(handle);
    if (!locked.data()) return false;
    // Only what the header lays out is copied, after the header was checked
    // against the block's real size.
    DibLayout d;
    const auto* bytes = static_cast<const uint8_t*>(locked.data());
    if (!dib_layout(bytes, locked.size(), &d)) return false;
    // A private copy lets the clipboard close before the slow conversion and encoding, so other
    // programs are not kept waiting. It is exactly d.needed bytes long, which is enough for
    // dib_to_bgra to accept the same header again.
    block.assign(bytes, bytes + d.needed);
  }
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
  if (!dib_to_bgra(block.data(), block.size(), &width, &height, &pixels)) return false;
  // Frees the copy before encoding, so it is not held beside the pixels and the PNG; at the pixel
  // limit a 32-bit block is about 128 MiB.
  block.clear();
  block.shrink_to_fit();
  if (!png_encode_bgra(width, height, pixels, out)) return false;
  if (out->size() > kMaxClipImageBytes) {
    LOG_WARN("clipboard image %ux%u png %zu bytes exceeds limit, not synced", width, height, out->size());
    out->clear();
    return false;
  }
  return true;
}

// Builds the whole DIB before opening the clipboard, so that others are locked out only for the
// hand-over. The input is top row first and needs at least width x height x 4 bytes; anything
// beyond that is ignored.
bool clipboard_set_image(HWND owner, uint32_t width, uint32_t height, const std::vector<uint8_t>& bgra) {
  if (width == 0 || height == 0 || static_cast<uint64_t>(width) * height > kMaxClipImagePixels) return false;
  // Rows of 4-byte pixels already meet the DIB alignment, so no padding is added. At the pixel
  // limit the image is 134217728 bytes, which keeps the casts to LONG and DWORD below in range.
  const size_t row = static_cast<size_t>(width) * 4;
  const size_t image = row * height;
  if (bgra.size() < image) return false;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kDibHeaderBytes + image);
  if (!block) return false;
  {
    GlobalLocked locked(block);
    if (!locked.data()) {
      GlobalFree(block);
      return false;
    }
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = static_cast<LONG>(width);
    header.biHeight = static_cast<LONG>(height);
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(image);
    auto* dst = static_cast<uint8_t*>(locked.data());
    memcpy(dst, &header, sizeof header);
    for (uint32_t y = 0; y < height; ++y) {
      // A positive biHeight means bottom row first, so the last input row is written first.
      memcpy(dst + kDibHeaderBytes + row * y, bgra.data() + row * (height - 1 - y), row);
    }
  }
  ClipboardOpen open(owner);
  if (!open) {
    GlobalFree(block);
    return false;
  }
  // Drops the formats of the previous copy, so that an old text does not stay beside the new
  // picture.
  EmptyClipboard();
  // On success the system owns the block and it must not be freed here; on failure it still
  // belongs to this function.
  if (SetClipboardData(CF_DIB, block)) return true;
  GlobalFree(block);
  return false;
}

static_assert(sizeof(BITMAPINFOHEADER) == kDibHeaderBytes);

// Encodes in memory through WIC, so COM must be initialised on the calling thread; otherwise
// creating the factory fails and the result is false. Once the first checks pass, out is emptied,
// and it is filled only after every step has succeeded.
bool png_encode_bgra(uint32_t width, uint32_t height, const std::vector<uint8_t>& bgra, std::vector<uint8_t>* out) {
  if (!out || width == 0 || height == 0) return false;
  out->clear();
  const uint64_t stride = uint64_t{width} * 4;
  // WritePixels takes 32-bit sizes, so the byte count must fit before it is cast below.
  if (stride * height > UINT32_MAX || bgra.size() < stride * height) return false;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory)))) {
    return false;
  }
  ComPtr<IStream> stream;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return false;
  ComPtr<IWICBitmapEncoder> encoder;
  if (FAILED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder))) return false;
  if (FAILED(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache))) return false;
  ComPtr<IWICBitmapFrameEncode> frame;
  ComPtr<IPropertyBag2> properties;
  if (FAILED(encoder->CreateNewFrame(&frame, &properties))) return false;
  if (FAILED(frame->Initialize(properties.Get()))) return false;
  if (FAILED(frame->SetSize(width, height))) return false;
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  // SetPixelFormat may put the nearest format the encoder supports in place of the one asked for.
  // Anything but BGRA is refused, as WritePixels would take the bytes for another layout.
  if (FAILED(frame->SetPixelFormat(&format)) || format != GUID_WICPixelFormat32bppBGRA) return false;
  if (FAILED(frame->WritePixels(height, static_cast<UINT>(stride), static_cast<UINT>(stride * height),
                                const_cast<BYTE*>(bgra.data())))) {
    return false;
  }
  // The frame has to be committed before the encoder, and both before the stream is read, or the
  // PNG is incomplete.
  if (FAILED(frame->Commit()) || FAILED(encoder->Commit())) return false;
  HGLOBAL memory = nullptr;
  if (FAILED(GetHGlobalFromStream(stream.Get(), &memory)) || !memory) return false;
  STATSTG stat{};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return false;
  // The global block can be larger than what was written to it, so the PNG's length comes from the
  // stream; the block's size would add stray bytes at the end.
  const uint64_t size = stat.cbSize.QuadPart;
  GlobalLocked locked(memory);
  if (!locked.data() || size == 0 || size > locked.size()) return false;
  const auto* bytes = static_cast<const uint8_t*>(locked.data());
  // The stream frees its memory when released, so the bytes are copied out here. locked is
  // declared after stream and therefore unlocks before that happens.
  out->assign(bytes, bytes + size);
  return true;
}

bool png_decode_bgra(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height, std::vector<uint8_t>* bgra) {
  if (!data || size == 0 || size > UINT32_MAX || !width || !height || !bgra) return false;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&factory)))) {
    return false;
  }
  ComPtr<IWICStream> stream;
  if (FAILED(factory->CreateStream(&stream))) return false;
  // The stream reads the caller's bytes in place instead of copying them. That holds because the
  // objects built on it are gone when this function returns.
  if (FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size)))) return false;
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder))) {
    return false;
  }
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, &frame))) return false;
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(&converter))) return false;
  if (FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return false;
  }
  UINT w = 0;
  UINT h = 0;
  if (FAILED(converter->GetSize(&w, &h)) || w == 0 || h == 0) return false;
  // Tested before the buffer is allocated, since a small file can declare huge dimensions. It also
  // keeps w * 4 and the total byte count within 32 bits.
  if (static_cast<uint64_t>(w) * h > kMaxClipImagePixels) return false;
  const UINT stride = w * 4;
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * h);
  if (FAILED(converter->CopyPixels(nullptr, stride, static_cast<UINT>(pixels.size()), pixels.data()))) return false;
  *width = w;
  *height = h;
  *bgra = std::move(pixels);
  return true;
}

}  // namespace kelvaron
