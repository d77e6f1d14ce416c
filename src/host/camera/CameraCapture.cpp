/*
 * Delivers BGRA pictures from a camera, or a generated pattern, to a callback on a thread of its
 * own. start launches run, which picks one of the two sources and loops until stop_ is set; stop
 * sets that flag and joins the thread. The device path opens the first camera through a source
 * reader that converts to RGB32, and camera_rows turns each locked buffer into tight top-down rows
 * before the callback sees it. Failures are reported through the status callback and end the
 * capture thread.
 */
#include "host/camera/CameraCapture.h"

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/base/Text.h"
#include "media/gpu/ComPtr.h"
#include "media/mf/MfRuntime.h"

namespace kelvaron {
namespace {

// Device enumeration and the source reader live outside mfplat.dll; bound
// late like the rest of Media Foundation.
struct CaptureFunctions {
  HRESULT(WINAPI* create_attributes)(IMFAttributes**, UINT32) = nullptr;
  HRESULT(WINAPI* enum_device_sources)(IMFAttributes*, IMFActivate***, UINT32*) = nullptr;
  HRESULT(WINAPI* create_reader)(IMFMediaSource*, IMFAttributes*, IMFSourceReader**) = nullptr;
};

// Binds once per process, on first use. The modules are not freed, so the pointers stay valid; a
// missing DLL or export leaves its slot null, which callers must check before calling.
const CaptureFunctions& capture_functions() {
  static const CaptureFunctions functions = [] {
    CaptureFunctions f;
    auto bind = [](const wchar_t* dll, const char* name, auto* slot) {
      HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (module) *slot = reinterpret_cast<std::remove_reference_t<decltype(*slot)>>(
                      reinterpret_cast<void*>(GetProcAddress(module, name)));
    };
    bind(L"mfplat.dll", "MFCreateAttributes", &f.create_attributes);
    bind(L"mf.dll", "MFEnumDeviceSources", &f.enum_device_sources);
    bind(L"mfreadwrite.dll", "MFCreateSourceReaderFromMediaSource", &f.create_reader);
    return f;
  }();
  return functions;
}

constexpr DWORD kFirstVideoStream = static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM);
constexpr ULONG kMfVersion = 0x20070;

bool read_format(IMFSourceReader* reader, uint32_t* width, uint32_t* height, int32_t* stride) {
  ComPtr<IMFMediaType> type;
  if (FAILED(reader->GetCurrentMediaType(kFirstVideoStream, type.put()))) return false;
  UINT64 size = 0;
  // The attribute packs both sides into 64 bits, width in the high half: 640 x 360 is
  // 0x0000028000000168.
  if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) return false;
  *width = static_cast<uint32_t>(size >> 32);
  *height = static_cast<uint32_t>(size & 0xFFFFFFFF);
  if (*width == 0 || *height == 0) return false;
  // The attribute is typed unsigned but carries a signed stride, hence the cast back, which keeps
  // a bottom-up picture negative. Without the attribute, rows are taken as tight and top-down.
  UINT32 s = 0;
  *stride = SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &s)) ? static_cast<int32_t>(s)
                                                                : static_cast<int32_t>(*width * 4);
  return true;
}

}  // namespace

bool is_fake_camera() {
  static const bool fake = get_env("KELVARON_FAKE_CAMERA") == "1";
  return fake;
}

IMFActivate* first_camera() {
  const CaptureFunctions& f = capture_functions();
  if (!f.create_attributes || !f.enum_device_sources) return nullptr;
  ComPtr<IMFAttributes> attributes;
  if (FAILED(f.create_attributes(attributes.put(), 1)) ||
      FAILED(attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID)))
    return nullptr;
  IMFActivate** devices = nullptr;
  UINT32 count = 0;
  if (FAILED(f.enum_device_sources(attributes.get(), &devices, &count))) return nullptr;
  IMFActivate* first = nullptr;
  // Each entry comes with a reference of its own. The first passes to the caller and the others
  // are released here; the array itself is separate task memory. With no camera, count is 0 and
  // the result is null.
  for (UINT32 i = 0; i < count; ++i) {
    if (i == 0)
      first = devices[i];
    else
      devices[i]->Release();
  }
  CoTaskMemFree(devices);
  return first;
}

bool camera_rows(const uint8_t* data, uint64_t length, uint32_t width, uint32_t height, int32_t stride,
                 std::vector<uint8_t>* tight, const uint8_t** pixels) {
  if (!data || !tight || !pixels || width == 0 || height == 0) return false;
  const uint64_t row = uint64_t{width} * 4;
  // Widened to 64 bits before negating, because the lowest 32-bit value has no positive
  // counterpart.
  const uint64_t pitch = stride < 0 ? static_cast<uint64_t>(-int64_t{stride}) : static_cast<uint64_t>(stride);
  // The last row needs no padding after it. For 640 x 360 with a stride of 2688, a row is 2560
  // bytes and the buffer must hold 359 x 2688 + 2560 = 967552.
  if (pitch < row || length < (uint64_t{height} - 1) * pitch + row) return false;
  // Tight top-down input is not copied: the result points into the caller's buffer and is valid
  // only as long as that is. Otherwise it points into `tight`.
  if (stride > 0 && pitch == row) {
    *pixels = data;
    return true;
  }
  // Padded rows are packed; a bottom-up picture (negative stride: the buffer
  // starts with its bottom row) is turned top-down.
  tight->resize(row * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t source_row = stride < 0 ? height - 1 - y : y;
    std::memcpy(tight->data() + row * y, data + pitch * source_row, row);
  }
  *pixels = tight->data();
  return true;
}

void draw_test_pattern(uint32_t index, std::vector<uint8_t>* bgra) {
  const uint32_t w = kTestPatternWidth, h = kTestPatternHeight;
  bgra->resize(size_t{w} * h * 4);
  // The bar moves 16 pixels per picture and starts over after 40 pictures, as 40 x 16 = 640.
  const uint32_t bar = (index * kTestPatternStep) % w;
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t i = 0; i < w; ++i) {
      uint8_t* p = bgra->data() + (size_t{r} * w + i) * 4;
      // Adding w first keeps the unsigned subtraction from wrapping. With bar at 624, columns 624
      // to 639 give 0 to 15 and columns 0 to 7 give 16 to 23, so the bar continues at the left
      // edge.
      const bool white = (i + w - bar) % w < kTestPatternBar;
      p[0] = white ? 255 : static_cast<uint8_t>(i * 255 / w);
      p[1] = white ? 255 : static_cast<uint8_t>(r * 255 / h);
      p[2] = white ? 255 : 96;
      p[3] = 255;
    }
}

void CameraCapture::start(CameraPictureCallback on_picture, CameraStatusCallback on_status) {
  // The old thread must be joined before the callbacks it uses are replaced, and assigning to a
  // std::thread that is still joinable would terminate the process.
  stop();
  stop_ = false;
  on_picture_ = std::move(on_picture);
  on_status_ = std::move(on_status);
  thread_ = std::thread([this] { run(); });
}

void CameraCapture::stop() {
  stop_ = true;
  // After the join no callback can run any more. The wait lasts until the current read or callback
  // returns.
  if (thread_.joinable()) thread_.join();
}

void CameraCapture::status(const char* text, HRESULT hr) {
  char line[kCameraStatusChars + 1];
  // Longer texts are cut to kCameraStatusChars. The line lives on the stack, so the callback must
  // copy whatever it wants to keep.
  snprintf(line, sizeof line, "%s (0x%08lx)", text, static_cast<unsigned long>(hr));
  if (on_status_) on_status_(line);
}

void CameraCapture::run() {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (is_fake_camera())
    run_pattern();
  else
    run_device();
  // Only a successful initialisation, S_FALSE included, may be balanced by CoUninitialize.
  if (SUCCEEDED(com)) CoUninitialize();
}

void CameraCapture::run_pattern() {
  std::vector<uint8_t> picture;
  for (uint32_t index = 0; !stop_; ++index) {
    draw_test_pattern(index, &picture);
    if (on_picture_) on_picture_(picture.data(), kTestPatternWidth, kTestPatternHeight);
    // About 100 ms between pictures, slept in short slices so that stop does not wait for the
    // whole pause.
    for (int i = 0; i < 10 && !stop_; ++i) Sleep(10);
  }
}

void CameraCapture::run_device() {
  MfFunctions& mf = mf_functions();
  // Once startup has succeeded, each way out of this method has to call shutdown.
  if (!mf_library_loaded() || FAILED(mf.startup(kMfVersion, 0))) {
    status("Media Foundation", E_FAIL);
    return;
  }
  const CaptureFunctions& f = capture_functions();
  ComPtr<IMFMediaSource> source;
  ComPtr<IMFSourceReader> reader;
  uint32_t width = 0, height = 0;
  int32_t stride = 0;
  HRESULT hr = S_OK;
  {
    // This scope releases the activation object and the setup attributes before the read loop.
    // adopt takes over the reference that first_camera hands out.
    ComPtr<IMFActivate> device = ComPtr<IMFActivate>::adopt(first_camera());
    if (!device) {
      status("cannot open the camera", MF_E_NOT_FOUND);
      mf.shutdown();
      return;
    }
    ComPtr<IMFAttributes> attributes;
    ComPtr<IMFMediaType> type;
    hr = device->ActivateObject(IID_IMFMediaSource, source.put_void());
    // From here on the first failure sticks in hr, skips the remaining steps and is the code
    // reported below.
    if (SUCCEEDED(hr)) hr = f.create_attributes && f.create_reader ? S_OK : E_NOINTERFACE;
    if (SUCCEEDED(hr)) hr = f.create_attributes(attributes.put(), 1);
    // Lets the reader convert the camera's native format, often YUV, to the RGB32 requested below.
    if (SUCCEEDED(hr)) hr = attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
    if (SUCCEEDED(hr)) hr = f.create_reader(source.get(), attributes.get(), reader.put());
    if (SUCCEEDED(hr)) hr = mf.create_media_type(type.put());
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    if (SUCCEEDED(hr)) hr = reader->SetCurrentMediaType(kFirstVideoStream, nullptr, type.get());
    if (SUCCEEDED(hr) && !read_format(reader.get(), &width, &height, &stride)) hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) {
    status("cannot open the camera", hr);
  } else {
    std::vector<uint8_t> tight;
    while (!stop_) {
      DWORD flags = 0;
      ComPtr<IMFSample> sample;
      hr = reader->ReadSample(kFirstVideoStream, 0, nullptr, &flags, nullptr, sample.put());
      // End of stream comes as a flag with a successful hr, so both have to be tested.
      if (FAILED(hr) || (flags & (MF_SOURCE_READERF_ERROR | MF_SOURCE_READERF_ENDOFSTREAM))) {
        status("the camera stopped", hr);
        break;
      }
      // Size and stride can change in mid-stream; rows cut with the old values would be wrong.
      if (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) {
        if (!read_format(reader.get(), &width, &height, &stride)) {
          status("the camera changed format", E_UNEXPECTED);
          break;
        }
      }
      // A read can succeed without a sample, for instance at a gap in the stream.
      if (!sample) continue;
      ComPtr<IMFMediaBuffer> buffer;
      if (FAILED(sample->ConvertToContiguousBuffer(buffer.put()))) continue;
      BYTE* data = nullptr;
      DWORD length = 0;
      if (FAILED(buffer->Lock(&data, nullptr, &length))) continue;
      const uint8_t* pixels = nullptr;
      if (camera_rows(data, length, width, height, stride, &tight, &pixels) && on_picture_)
        on_picture_(pixels, width, height);
      // Unlocked only after the callback, since `pixels` may point straight into this buffer.
      buffer->Unlock();
    }
  }
  // The reader lets go of the source first, then the source is shut down and released, and Media
  // Foundation itself goes last.
  reader.reset();
  if (source) source->Shutdown();
  source.reset();
  mf.shutdown();
}

}  // namespace kelvaron
