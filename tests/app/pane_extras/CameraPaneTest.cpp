// Viewing the host's camera from a pane on the in-process host: the ask and
// its withdrawal on the wire, the window's pages for each answer, the notes
// only for a camera that never came, pictures decoded and drawn between
// black bars by the picture window's paint routine, and bad pictures left out.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/host/CameraWindow.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/kit/TitleBar.h"
#include "app/pane/PaneSession.h"
#include "app/pane_extras/ExtrasTesting.h"
#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "media/jpeg/Jpeg.h"
#include "support/LogCapture.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using panetest::w;

namespace {

constexpr uint32_t kAskKind = static_cast<uint32_t>(ControlKind::CameraAsk);

// Makes a single-colour JPEG from BGRA pixels. The result is empty when encoding fails, so a
// caller that needs a real picture has to check for that.
std::string jpeg_of(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r) {
  // Widening the first factor makes the whole product size_t instead of 32-bit arithmetic.
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = 0xFF;
  }
  std::vector<uint8_t> out;
  if (!jpeg_encode(pixels.data(), width, height, 0.9f, &out)) return {};
  return std::string(out.begin(), out.end());
}

// A PNG signature and header: never a camera picture.
std::string png_bytes() {
  static const uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0,    0,   2,   0,   0,    0,    1,    0,    8, 6, 0, 0,  0,   0,   0,   0};
  // The length is passed explicitly because the data contains zero bytes, where a plain C string
  // would end.
  return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

// The size travels in the packet's own fields beside the JPEG bytes, and nothing here checks that
// the two agree.
Packet camera_packet(const std::string& jpeg, uint32_t width, uint32_t height) {
  Packet p;
  p.type = static_cast<uint32_t>(PacketType::Camera);
  p.a = width;
  p.b = height;
  p.payload.assign(jpeg.begin(), jpeg.end());
  return p;
}

bool camera_answer(panetest::LiveSession& s, uint32_t code) {
  return extrastest::answer(s, s.engine.camera_answer, ControlKind::CameraAnswer, code);
}

// What the paint routine draws into a 32-bit DIB of that size.
struct Canvas {
  // Selecting the bitmap into the memory DC sends GDI drawing straight into the pixels behind
  // bits, which the test then reads without copying.
  Canvas(int width, int height) : w(width), h(height) {
    const BITMAPINFO info = top_down_bgra_info(width, height);
    dc = CreateCompatibleDC(nullptr);
    bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
    old = SelectObject(dc, bitmap);
  }
  ~Canvas() {
    // A bitmap must not be deleted while it is selected into a DC, so the old object goes back
    // first.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
  }
  // Rows are counted from the top and 32-bit pixels need no row padding, so y * w + x finds the
  // pixel. The mask drops the unused high byte and leaves 0xRRGGBB.
  uint32_t at(int x, int y) const { return bits[static_cast<size_t>(y) * w + x] & 0xFFFFFF; }
  int w, h;
  HDC dc;
  HBITMAP bitmap;
  HGDIOBJ old;
  // This memory belongs to the bitmap and is gone once the bitmap is deleted.
  uint32_t* bits = nullptr;
};

// JPEG is lossy, so each channel may differ by up to 6: 0x56A030 still matches 0x50A030, 0x57A030
// does not.
bool near_colour(uint32_t pixel, uint32_t rgb) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((pixel >> shift) & 0xFF);
    const int b = static_cast<int>((rgb >> shift) & 0xFF);
    if (std::abs(a - b) > 6) return false;
  }
  return true;
}

// One window goes through a whole life here: asked, allowed, live, stopped by the host, refused in
// several ways and closed while asking. The steps build on each other, since the frame count, the
// note and the log counts carry over from one to the next.
TEST(CameraPane, AskAnswersAndPicturesFollowTheHost) {
  kvtest::LogCapture log;
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(kHostFeatureCamera));
  SessionPane& pane = *s.rig->pane;
  pane.describeCamera();
  EXPECT_TRUE(log.wait_for("camera: window=0 shown=0 on=0 live=0 frames=0 size=0x0"));

  pane.openCamera();
  pane.openCamera();
  ASSERT_TRUE(s.host.wait_control(kAskKind));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(s.host.control_values(kAskKind), std::vector<uint32_t>{1}) << "a second open only shows the window";
  ASSERT_TRUE(pane.cameraWindow);
  CameraWindow& cw = *pane.cameraWindow;
  EXPECT_TRUE(IsWindowVisible(cw.hwnd));
  wchar_t title[128] = {};
  GetWindowTextW(cw.hwnd, title, 128);
  EXPECT_EQ(std::wstring(title), w("local host 的摄像头"));
  EXPECT_EQ(cw.stage->titleText->text, w("等待对方允许"));
  EXPECT_EQ(cw.stage->hintText->text, w("剩余 30 秒"));
  EXPECT_EQ(cw.stage->closeButton->text, w("取消"));
  EXPECT_EQ(cw.titleBar->statusLabel->text, w("等待允许…"));
  // The fake clock leaves 999 ms of the 30 s, which is rounded up to 1 second. The next 999 ms
  // bring the wait to exactly 30 s, and the countdown gives way to a waiting text.
  s.clock.advance(29001);
  cw.stage->tickCountdown();
  EXPECT_EQ(cw.stage->hintText->text, w("剩余 1 秒"));
  s.clock.advance(999);
  cw.stage->tickCountdown();
  EXPECT_EQ(cw.stage->hintText->text, w("等待答复…"));

  ASSERT_TRUE(camera_answer(s, 1));
  EXPECT_TRUE(pane.cameraLive);
  EXPECT_EQ(cw.stage->titleText->text, w("对方已允许，正在加载…"));
  EXPECT_EQ(cw.titleBar->statusLabel->text, w("查看中"));
  ASSERT_TRUE(s.host.send(camera_packet(jpeg_of(640, 360, 0x20, 0x40, 0xC0), 640, 360)));
  // The window takes the new size only after the picture has been handled, so the test pumps until
  // the width changes before it looks at anything else.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return cw.width == 640; }));
  EXPECT_EQ(cw.height, 360u);
  EXPECT_EQ(cw.titleBar->statusLabel->text, w("查看中 · 640×360"));
  // Page 1 holds the picture and page 0 the text stage, to which the window returns when the
  // camera stops.
  EXPECT_EQ(cw.pages->selected, 1);
  EXPECT_TRUE(IsWindowVisible(cw.picture));

  // Pictures that are not JPEGs of at most 1920 a side leave the last one.
  const std::string good = jpeg_of(640, 360, 0x20, 0x40, 0xC0);
  // In order: nothing, three stray bytes, a JPEG cut to a third of its length, another image
  // format, and a valid JPEG one pixel too wide.
  for (const std::string& bad : {std::string(), std::string("\x01\x02\x03", 3), good.substr(0, good.size() / 3),
                                 png_bytes(), jpeg_of(1921, 8, 0, 0, 0)}) {
    // Calling setFrame directly skips the wire, so only the window's own checks stand between
    // these bytes and the screen.
    cw.setFrame(bad);
    ASSERT_TRUE(kvtest::drain_ui());
    EXPECT_EQ(cw.width, 640u);
    EXPECT_EQ(cw.height, 360u);
  }
  pane.describeCamera();
  // The frame count includes rejected pictures: one sent by the host plus the five bad ones makes
  // 6, while the size stays that of the last good one.
  EXPECT_TRUE(log.wait_for("camera: window=1 shown=1 on=1 live=1 frames=6 size=640x360"));

  // The host stops the camera: no note, the window says so.
  ASSERT_TRUE(camera_answer(s, 0));
  EXPECT_FALSE(pane.cameraOn);
  EXPECT_EQ(cw.stage->titleText->text, w("对方已关闭摄像头"));
  EXPECT_TRUE(cw.stage->retryButton->visible);
  EXPECT_EQ(cw.pages->selected, 0);
  EXPECT_FALSE(IsWindowVisible(cw.picture));
  EXPECT_EQ(cw.titleBar->statusLabel->text, w("已结束"));
  // The camera had already been live, so its end is told in the window alone.
  EXPECT_TRUE(pane.note.text.empty());

  // Refusals and failures of a camera that never came are noted.
  struct Ending {
    uint32_t code;
    const char* title;
    const char* note;
  };
  // Code 9 stands for an answer the pane has no text of its own for: it reads like a closed
  // camera, but is noted because no picture came.
  for (const Ending e : {Ending{2, "对方已拒绝", "无法查看对方摄像头：对方已拒绝"},
                         Ending{3, "对方电脑无摄像头", "无法查看对方摄像头：对方电脑无摄像头"},
                         Ending{4, "对方摄像头无法打开", "无法查看对方摄像头：对方摄像头无法打开"},
                         Ending{9, "对方已关闭摄像头", "无法查看对方摄像头：对方已关闭摄像头"}}) {
    // Each round has to ask again first, since an answer counts only while a request is open.
    cw.stage->retryButton->onClick();
    ASSERT_TRUE(pane.cameraOn);
    ASSERT_TRUE(camera_answer(s, e.code));
    EXPECT_EQ(cw.stage->titleText->text, w(e.title));
    EXPECT_EQ(pane.note.text, w(e.note));
    EXPECT_EQ(pane.note.kind, kNoteWarning);
  }
  // A refusal after 28 s of waiting reads as no answer.
  pane.openCamera();
  // 29 s is past the 28 s limit, so code 2 now reads as no response. In the loop above the clock
  // stood still and the same code read as a refusal.
  s.clock.advance(29000);
  ASSERT_TRUE(camera_answer(s, 2));
  EXPECT_EQ(cw.stage->titleText->text, w("对方无响应"));

  // Closing while asking withdraws the ask; a late answer is ignored.
  pane.openCamera();
  cw.OnCloseRequested();
  EXPECT_FALSE(IsWindowVisible(cw.hwnd));
  // The withdrawal uses the same control kind as the ask, with value 0, so the last value sent
  // tells whether a request is still open.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return s.host.control_values(kAskKind).back() == 0; }));
  ASSERT_TRUE(camera_answer(s, 1));
  EXPECT_FALSE(pane.cameraLive);
  // The single entry comes from the first, accepted answer; the late one leaves no trace in the
  // log either.
  EXPECT_EQ(log.count("camera: the host answered 1"), 1u);
}

TEST(CameraPane, ALostSessionEndsTheWindowWithoutRetryUntilItRunsAgain) {
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(kHostFeatureCamera));
  SessionPane& pane = *s.rig->pane;
  pane.openCamera();
  ASSERT_TRUE(camera_answer(s, 1));
  CameraWindow& cw = *pane.cameraWindow;
  s.host.close();
  // The lost connection has to be noticed by the session before the window ends, hence the long
  // limit.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return cw.state == kCameraEnded; }, 60000));
  EXPECT_EQ(cw.stage->titleText->text, w("会话已断开"));
  EXPECT_EQ(cw.stage->detailText->text, w("重连后需重新请求"));
  EXPECT_FALSE(cw.stage->retryButton->visible);
  // The loss of the session may leave a note of its own; only the camera's failure note is ruled
  // out.
  EXPECT_TRUE(pane.note.text.empty() || pane.note.text.find(w("无法查看对方摄像头")) == std::wstring::npos);
  // Back to running: the retry shows.
  s.engine.state_changed.notify(SessionEngine::Connected);
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_TRUE(cw.stage->retryButton->visible);
  // Asking without a running session ends an open window instead.
  s.engine.set_state_for_tests(SessionEngine::Idle);
  pane.openCamera();
  EXPECT_EQ(cw.stage->titleText->text, w("会话已断开"));
}

// The host announces its features without the camera's bit, so the pane explains this in a note
// and neither opens a window nor sends a request.
TEST(CameraPane, AnOldHostIsNotAsked) {
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0x1));
  s.rig->pane->openCamera();
  EXPECT_EQ(s.rig->pane->note.text, w("对方版本过低，不支持查看摄像头"));
  EXPECT_FALSE(s.rig->pane->cameraWindow);
  // Queued UI work runs first; otherwise an ask still waiting there would be missed and the empty
  // list would prove nothing.
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_TRUE(s.host.control_values(kAskKind).empty());
}

TEST(CameraPicture, PaintLetterboxesBetweenBlackBarsAndScalesBothWays) {
  kvtest::use_ui_dispatcher();
  // WIC encodes and decodes the pictures, as on the session window's thread.
  struct Com {
    // Declared before the window, this object is destroyed after it, so COM outlasts whatever the
    // window holds.
    Com() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~Com() { CoUninitialize(); }
  } com;
  CameraWindow cw;
  ASSERT_TRUE(cw.createPicture(nullptr, L"camera"));
  // There is no session to answer an ask, so the live state is set by hand.
  cw.state = kCameraLive;
  const std::string jpeg = jpeg_of(640, 480, 0x30, 0xA0, 0x50);
  ASSERT_FALSE(jpeg.empty());
  cw.setFrame(jpeg);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return cw.width == 640; }));
  // The height limits the fit: 640 * 500 / 480 gives 666 after truncation, and the left bar is
  // (1000 - 666) / 2 = 167 wide.
  EXPECT_EQ(camera_picture_rect(1000, 500, 640, 480).left, 167);
  const RECT r = camera_picture_rect(1000, 500, 640, 480);
  EXPECT_EQ(r.right - r.left, 666);
  EXPECT_EQ(r.bottom - r.top, 500);
  const RECT small = camera_picture_rect(10, 10, 640, 480);
  EXPECT_EQ(small.right - small.left, 10);
  // The width limits this one: 10 * 480 / 640 is 7.5, cut to 7.
  EXPECT_EQ(small.bottom - small.top, 7);
  const RECT up = camera_picture_rect(1280, 960, 320, 240);
  EXPECT_EQ(up.right - up.left, 1280) << "small pictures are enlarged";

  Canvas canvas(1000, 500);
  cw.paintPicture(canvas.dc, RECT{0, 0, 1000, 500});
  // GDI may batch its drawing, so it must be flushed before the bitmap's memory is read directly.
  GdiFlush();
  // The picture covers columns 167 to 832, so 166 and 833 are the bar pixels right beside it. The
  // colour checks below stay one column inside each edge, at 168 and 831.
  EXPECT_EQ(canvas.at(166, 250), 0u);
  EXPECT_EQ(canvas.at(833, 250), 0u);
  EXPECT_EQ(canvas.at(0, 0), 0u);
  EXPECT_TRUE(near_colour(canvas.at(168, 250), 0x50A030)) << std::hex << canvas.at(168, 250);
  // The picture fills the full height, so even the top row shows its colour and not a bar.
  EXPECT_TRUE(near_colour(canvas.at(500, 0), 0x50A030));
  EXPECT_TRUE(near_colour(canvas.at(831, 499), 0x50A030));

  // The picture window paints the same in process.
  cw.present();
  SetWindowPos(cw.picture, nullptr, 0, 0, 1000, 500, SWP_NOZORDER | SWP_NOACTIVATE);
  HDC windowDc = GetDC(cw.picture);
  RECT client{};
  GetClientRect(cw.picture, &client);
  cw.paintPicture(windowDc, client);
  // A failed GetPixel returns all bits set, which the mask turns into white, so it cannot pass for
  // a black bar.
  EXPECT_EQ(GetPixel(windowDc, 100, 250) & 0xFFFFFF, 0u);
  const COLORREF inside = GetPixel(windowDc, 300, 250);
  // A COLORREF keeps red in its lowest byte, so the channels are put back into 0xRRGGBB order
  // before comparing.
  EXPECT_TRUE(near_colour((GetRValue(inside) << 16) | (GetGValue(inside) << 8) | GetBValue(inside), 0x50A030))
      << std::hex << inside;
  ReleaseDC(cw.picture, windowDc);
}

}  // namespace
