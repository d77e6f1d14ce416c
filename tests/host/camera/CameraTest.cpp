/*
 * Feeds pictures to the camera share by hand and inspects the packets that come out, then checks
 * the row copying and the test pattern on their own. The hand-fed tests call start() to install
 * the sender and stop() to end the capture, so that afterwards only the test thread calls
 * on_picture(). Where a picture must not fall to the rate limit, reset_rate() comes first. Some
 * tests replace the encoder to control the JPEG size. The last test runs a child process with the
 * fake camera and parses what it prints.
 */
#include <gtest/gtest.h>
#include <mfidl.h>
#include <objbase.h>

#include <chrono>
#include <mutex>
#include <sstream>

#include "core/base/Text.h"
#include "host/camera/CameraShare.h"
#include "media/jpeg/Jpeg.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using namespace kvtest;

namespace {

// Declared first in a test, so it is destroyed last and COM stays initialised until the share has
// been torn down.
struct ComScope {
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
};

// Stands in for the link. sender() captures this, so a Sent has to be declared before the share
// that uses it.
struct Sent {
  std::mutex mutex;
  std::vector<Packet> packets;
  CameraShare::Sender sender() {
    return [this](Packet&& p) {
      // The share may call the sender from its capture thread as well as from the test thread.
      std::lock_guard<std::mutex> lock(mutex);
      packets.push_back(std::move(p));
      return true;
    };
  }
};

// Four bytes a pixel, with a gradient in the first two that repeats after 256 columns or rows.
// size_t{w} keeps the size calculation out of 32-bit arithmetic.
std::vector<uint8_t> picture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> p(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = p.data() + (size_t{y} * w + x) * 4;
      px[0] = static_cast<uint8_t>(x), px[1] = static_cast<uint8_t>(y), px[2] = 200, px[3] = 255;
    }
  return p;
}

}  // namespace

TEST(CameraShare, LargePicturesAreHalvedUntilTheyFit) {
  ComScope com;
  Sent sent;
  CameraShare share;
  share.start(sent.sender());  // the capture finds no camera and ends on its own
  share.stop();
  struct Case {
    // Both sides are halved together, as often as needed: 100 x 4000 becomes 50 x 2000 and then 25
    // x 1000, so the height alone can force it. 640 x 480 already fits and goes out unchanged.
    uint32_t w, h, sent_w, sent_h;
  } cases[] = {{1920, 1080, 960, 540}, {1280, 720, 640, 360}, {640, 480, 640, 480}, {100, 4000, 25, 1000}};
  for (const Case& c : cases) {
    // Without this the next case could arrive less than 100 ms after the last one and be dropped
    // by the rate limit.
    share.reset_rate();
    const std::vector<uint8_t> p = picture(c.w, c.h);
    share.on_picture(p.data(), c.w, c.h);
    ASSERT_FALSE(sent.packets.empty());
    const Packet& packet = sent.packets.back();
    EXPECT_EQ(packet.type, static_cast<uint32_t>(PacketType::Camera));
    EXPECT_EQ(packet.a, c.sent_w);
    EXPECT_EQ(packet.b, c.sent_h);
    EXPECT_EQ(packet.sub, 0u);
    std::vector<uint8_t> back;
    uint32_t w = 0, h = 0;
    // The size inside the JPEG must agree with the one in the packet header, so the payload is
    // decoded and not just measured.
    ASSERT_TRUE(jpeg_decode(packet.payload.data(), packet.payload.size(), &back, &w, &h));
    EXPECT_EQ(w, c.sent_w);
    EXPECT_EQ(h, c.sent_h);
  }
  EXPECT_EQ(share.pictures_sent(), 4u);
}

TEST(CameraShare, OversizedJpegTriesLowerQualityThenDrops) {
  ComScope com;
  Sent sent;
  CameraShare share;
  std::vector<float> qualities;
  size_t big = 600 * 1024, small = 400 * 1024;
  // Makes the size depend on quality alone: 600 KiB above 0.5, otherwise small. small is captured
  // by reference, so changing it later changes the encoder's answer.
  share.set_encoder([&](const uint8_t*, uint32_t, uint32_t, float quality, std::vector<uint8_t>* out) {
    qualities.push_back(quality);
    out->assign(quality > 0.5f ? big : small, 0x55);
    return true;
  });
  share.start(sent.sender());
  share.stop();
  const std::vector<uint8_t> p = picture(64, 48);
  share.reset_rate();
  share.on_picture(p.data(), 64, 48);
  ASSERT_EQ(sent.packets.size(), 1u);
  EXPECT_EQ(sent.packets[0].payload.size(), 400u * 1024);
  // 600 KiB at quality 0.6 is over the 512 KiB limit, so the same picture is encoded again at 0.3,
  // and those 400 KiB are sent.
  EXPECT_EQ(qualities, (std::vector<float>{0.6f, 0.3f}));
  // One KiB over the limit, so the lower quality does not help either and the picture is given up.
  small = 513 * 1024;
  share.reset_rate();
  share.on_picture(p.data(), 64, 48);
  EXPECT_EQ(sent.packets.size(), 1u) << "still above 512 KiB: not sent";
  EXPECT_EQ(share.pictures_sent(), 1u);
}

// However fast pictures come, at most one per 100 ms leaves: the bound is
// taken from the time the burst really took.
TEST(CameraShare, AtMostTenPicturesASecond) {
  ComScope com;
  Sent sent;
  CameraShare share;
  share.set_encoder([](const uint8_t*, uint32_t, uint32_t, float, std::vector<uint8_t>* out) {
    out->assign(100, 1);
    return true;
  });
  share.start(sent.sender());
  share.stop();
  const std::vector<uint8_t> p = picture(64, 48);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) {
    share.on_picture(p.data(), 64, 48);
    Sleep(5);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(sent.packets.size(), 1u);
  // The first picture leaves at once, hence the + 1: a burst of 320 ms allows 320 / 100 + 1 = 4
  // pictures, at about 0, 100, 200 and 300 ms.
  EXPECT_LE(static_cast<int64_t>(sent.packets.size()), ms / 100 + 1);
}

TEST(CameraShare, WithoutACameraTheShareEndsNotLive) {
  ComScope com;
  use_ui_dispatcher();
  LogCapture log;
  Sent sent;
  CameraShare share;
  std::vector<bool> live;
  Connection connection = share.live.connect([&](bool on) { live.push_back(on); });
  share.start(sent.sender());
  // live is heard on this thread through the UI dispatcher, so the loop has to be pumped for it to
  // arrive.
  EXPECT_TRUE(pump_ui_until([&] { return !live.empty(); }));
  share.stop();
  EXPECT_EQ(live, std::vector<bool>{false});
  EXPECT_EQ(log.count("camera: cannot open the camera (0xc00d36d5)"), 1u);
  EXPECT_EQ(share.pictures_sent(), 0u);
  IMFActivate* camera = first_camera();
  EXPECT_EQ(camera, nullptr) << "Wine lists no capture device";
  if (camera) camera->Release();
}

TEST(CameraRows, PaddedAndBottomUpRowsAreMadeTight) {
  const uint32_t w = 3, h = 4;
  const int32_t pitch = 16;  // 12 bytes of pixels and 4 of padding
  // The pixel values written below reach at most 3 * 16 + 11 = 59, so a padding byte (0xEE) copied
  // by mistake would be noticed.
  std::vector<uint8_t> buffer(pitch * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t i = 0; i < w * 4; ++i) buffer[y * pitch + i] = static_cast<uint8_t>(y * 16 + i);
  std::vector<uint8_t> tight;
  const uint8_t* pixels = nullptr;
  ASSERT_TRUE(camera_rows(buffer.data(), buffer.size(), w, h, pitch, &tight, &pixels));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t i = 0; i < w * 4; ++i) ASSERT_EQ(pixels[y * 12 + i], y * 16 + i) << "padded row " << y;
  // Bottom-up: the buffer's first row is the picture's last.
  ASSERT_TRUE(camera_rows(buffer.data(), buffer.size(), w, h, -pitch, &tight, &pixels));
  // A negative pitch still goes with a pointer to the start of the memory, not to the top row.
  // Picture row 0 therefore comes from buffer row 3 and starts with 48.
  for (uint32_t y = 0; y < h; ++y) ASSERT_EQ(pixels[y * 12], (h - 1 - y) * 16) << "bottom-up row " << y;
  // The last row needs only its pixels, not its padding.
  EXPECT_TRUE(camera_rows(buffer.data(), 3 * pitch + 12, w, h, pitch, &tight, &pixels));
  // The least that holds the picture is 3 * 16 + 12 = 60 bytes; with 59 the last pixel is
  // incomplete.
  EXPECT_FALSE(camera_rows(buffer.data(), 3 * pitch + 11, w, h, pitch, &tight, &pixels));
  EXPECT_FALSE(camera_rows(buffer.data(), buffer.size(), w, h, 11, &tight, &pixels)) << "stride shorter than a row";
  std::vector<uint8_t> exact(w * 4 * h, 7);
  ASSERT_TRUE(camera_rows(exact.data(), exact.size(), w, h, w * 4, &tight, &pixels));
  // Nothing is copied in this case: pixels points into the caller's buffer and is valid only as
  // long as that buffer is.
  EXPECT_EQ(pixels, exact.data()) << "tight rows are passed as they are";
}

TEST(CameraPattern, WhiteBarMovesSixteenColumns) {
  std::vector<uint8_t> p;
  // Index 39 puts the bar at column 624, where its 24 columns run over the right edge to column 7;
  // index 40 starts again at column 0.
  for (uint32_t index : {0u, 1u, 39u, 40u}) {
    draw_test_pattern(index, &p);
    ASSERT_EQ(p.size(), 640u * 360 * 4);
    const uint32_t bar = index * 16 % 640;
    const uint8_t* row = p.data() + 180 * 640 * 4;
    EXPECT_EQ(row[bar * 4], 255) << index;
    // The third byte tells bar from background, 255 against a constant 96. Columns bar to bar + 23
    // are white, and the neighbours on both sides are not.
    EXPECT_EQ(row[((bar + 23) % 640) * 4 + 2], 255) << index;
    EXPECT_EQ(row[((bar + 24) % 640) * 4 + 2], 96) << index;
    EXPECT_EQ(row[((bar + 639) % 640) * 4 + 2], 96) << index;
  }
  draw_test_pattern(1, &p);
  const uint8_t* px = p.data() + (size_t{100} * 640 + 320) * 4;
  // At index 1 the bar covers columns 16 to 39, so column 320 shows the plain gradient: 127 across
  // and 70 down.
  EXPECT_EQ(px[0], 320 * 255 / 640);
  EXPECT_EQ(px[1], 100 * 255 / 360);
  EXPECT_EQ(px[3], 255);
}

// The switch is read once per process, so a child shares the fake camera.
TEST(CameraShare, FakeCameraSendsTheMovingPattern) {
  TempDir dir;
  // The child inherits the environment, so both overrides must be in place before it starts.
  EnvOverride fake(L"KELVARON_FAKE_CAMERA", L"1");
  EnvOverride logs(L"LOCALAPPDATA", dir.path());
  const std::wstring out = dir / L"out.txt";
  std::optional<DWORD> code;
  {
    ChildProcess child;
    ASSERT_TRUE(child.start(L"\"" + exe_dir() + L"\\camera_child.exe\" 2500", out));
    code = child.wait(120000);
  }
  ASSERT_EQ(code, std::optional<DWORD>(0));
  std::istringstream lines(read_file(out));
  std::string word;
  std::vector<int> bars;
  int sent = -1, first_lines = -1;
  // Reads word by word and skips words it does not know, so other output of the child does no
  // harm.
  while (lines >> word) {
    if (word == "packet") {
      unsigned w, h, bytes;
      std::string start;
      int bar;
      lines >> w >> h >> bytes >> start >> bar;
      EXPECT_EQ(w, 640u);
      EXPECT_EQ(h, 360u);
      EXPECT_LE(bytes, 524288u);
      // A JPEG stream begins with the bytes FF D8.
      EXPECT_EQ(start, "ffd8");
      bars.push_back(bar);
    } else if (word == "sent") {
      lines >> sent;
    } else if (word == "first-frame-lines") {
      lines >> first_lines;
    }
  }
  ASSERT_GE(bars.size(), 3u) << "about ten a second for 2.5 s";
  // The same bound as for the burst above: 2500 / 100 + 1.
  EXPECT_LE(bars.size(), 26u);
  EXPECT_EQ(sent, static_cast<int>(bars.size()));
  EXPECT_EQ(first_lines, 1);
  for (size_t i = 0; i < bars.size(); ++i) {
    EXPECT_EQ(bars[i] % 16, 0) << i;
    if (i > 0) {
      EXPECT_NE(bars[i], bars[i - 1]) << "the bar moves between pictures";
    }
  }
}
