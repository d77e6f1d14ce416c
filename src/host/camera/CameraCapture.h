// Pictures from the first video capture device through a Media Foundation
// source reader, or a moving test pattern when KELVARON_FAKE_CAMERA is "1".
//
// Threads: start and stop from the owner's thread (never from the capture
// thread); both callbacks run on the capture thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

// Media Foundation's device activation object (mfidl.h): the header is a large
// part of every unit that includes this one, and only the name is used here.
struct IMFActivate;

namespace kelvaron {

constexpr uint32_t kTestPatternWidth = 640;
constexpr uint32_t kTestPatternHeight = 360;
constexpr uint32_t kTestPatternBar = 24;
constexpr uint32_t kTestPatternStep = 16;
constexpr size_t kCameraStatusChars = 95;

using CameraPictureCallback = std::function<void(const uint8_t* bgra, uint32_t width, uint32_t height)>;
using CameraStatusCallback = std::function<void(const char* text)>;

class CameraCapture {
 public:
  ~CameraCapture() { stop(); }
  void start(CameraPictureCallback on_picture, CameraStatusCallback on_status);
  void stop();

 private:
  void run();
  void run_device();
  void run_pattern();
  void status(const char* text, HRESULT hr);

  std::thread thread_;
  std::atomic<bool> stop_{false};
  CameraPictureCallback on_picture_;
  CameraStatusCallback on_status_;
};

// KELVARON_FAKE_CAMERA == "1", read once per process.
bool is_fake_camera();
// The first video capture device's activation object (caller releases), or
// null. Media Foundation must be started.
IMFActivate* first_camera();

// The picture of a camera buffer as tight top-down rows of width x 4 bytes:
// rows of any other stride (padded, or bottom-up when negative) are copied at
// |stride| into `tight`. False when the stride is shorter than a row or the
// buffer shorter than (height - 1) x |stride| + width x 4.
bool camera_rows(const uint8_t* data, uint64_t length, uint32_t width, uint32_t height, int32_t stride,
                 std::vector<uint8_t>* tight, const uint8_t** pixels);

// The test pattern's picture number `index`.
void draw_test_pattern(uint32_t index, std::vector<uint8_t>* bgra);

}  // namespace kelvaron
