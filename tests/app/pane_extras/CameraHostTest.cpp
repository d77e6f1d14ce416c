// This computer's camera for a served controller (the scripted link peer)
// in the real main window: no camera answers 3 at once; with the fake camera
// the panel asks the person here, refuses the controller's own injected
// click on "允许", sends pictures after a local one, and every end of the
// session stops the camera so that the next controller never sees it.
// KELVARON_FAKE_CAMERA is read once per process: those cases run in the
// child of VirtualDisplayTest.cpp.
#include <gtest/gtest.h>

#include <windows.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "app/host/HostPanel.h"
#include "app/kit/Buttons.h"
#include "app/kit/ControllerInput.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextView.h"
#include "app/main/ListeningMainWindow.h"
#include "app/main/MainWindow.h"
#include "core/base/Text.h"
#include "engine/host/HostEngine.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/UiWindowTest.h"

namespace {

using kelvaron::MainWindow;
using nlohmann::json;

constexpr uint32_t kCameraAsk = 47;
constexpr uint32_t kCameraAnswer = 48;
constexpr uint32_t kCameraPicture = 24;

class CameraHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kelvaron::get_env("KELVARON_FAKE_CAMERA") == "1" && !child) GTEST_SKIP() << "the child has the fake camera";
    ASSERT_TRUE(main.open());
    ASSERT_TRUE(kvtest::write_file(main.profile / L"settings.json",
                                   json{{"relay", 0}, {"hide_wallpaper", 0}, {"perms", 0x7F}}.dump()));
    w().hostSide().engine()->reload_settings();
    allow = w().hostSide().engine()->auth_requested.connect(
        [this](kelvaron::AuthRequest r) { w().hostSide().engine()->answer_auth(true, r.fingerprint, 0x7F); });
  }
  void TearDown() override {
    allow.disconnect();
    main.window.reset();
  }
  MainWindow& w() { return *main.window; }
  bool admit(kvtest::Controller& c, const std::string& name) {
    const bool served =
        c.connect(w().hostSide().engine()->listening_port()) && c.hello(0x8, name) &&
        kvtest::pump_until([&] { return w().hostSide().engine()->state() == kelvaron::kHostServing && w().hostSide().panel() &&
                                        w().hostSide().panel()->built() && IsWindowVisible(w().hostSide().panel()->hwnd); },
                           kvtest::kSlowMs);
    // The test answered the access question itself: its corner dialog goes,
    // so that the panel's buttons take the clicks.
    if (w().hostSide().authPrompt()) w().hostSide().releaseAuthPrompt()->close();
    kvtest::pump();
    return served;
  }
  // A click where the panel shows the widget, with the marker of the
  // controller's injected input or none.
  void click(const ui::Widget* widget, ULONG_PTR extra) {
    const POINT at = centre(widget);
    EXPECT_EQ(GetAncestor(WindowFromPoint(at), GA_ROOT), w().hostSide().panel()->hwnd) << "the panel is under the pointer";
    kvtest::click_with_extra(at, extra);
  }
  // The first message of `type` (and `kind`) from event `from` on, while the
  // window's thread runs: the host's answers come from its UI thread.
  json message(kvtest::Controller& c, uint32_t type, int64_t kind, size_t from, DWORD timeout = kvtest::kSlowMs) {
    json m;
    kvtest::pump_until([&] { return !(m = c.message(type, kind, 0, from)).empty(); }, timeout);
    return m;
  }
  // The value of the first camera answer from event `from` on; -1 for none.
  int64_t answer(kvtest::Controller& c, size_t from) {
    const json m = message(c, 6, kCameraAnswer, from);
    return m.empty() ? -1 : m.value("value", -1);
  }
  bool logged(const kvtest::LogCapture& log, const std::string& text, size_t count = 1) {
    return kvtest::pump_until([&] { return log.count(text) >= count; }, kvtest::kSlowMs);
  }
  POINT centre(const ui::Widget* widget) {
    kvtest::pump();
    kelvaron::HostPanel& p = *w().hostSide().panel();
    const ui::Rect r = widget->AbsoluteRect();
    POINT at{static_cast<LONG>((r.left + r.right) / 2 * p.scale), static_cast<LONG>((r.top + r.bottom) / 2 * p.scale)};
    ClientToScreen(p.hwnd, &at);
    return at;
  }
  bool panel_has(const std::string& part) { return w().hostSide().panel()->describe().find(part) != std::string::npos; }

  bool child = false;
  kvtest::EnvOverride noLock{L"KELVARON_NO_LOCK", L"1"};
  kvtest::ListeningMainWindow main;
  kelvaron::Connection allow;
};

TEST_F(CameraHost, WithoutACameraTheAnswerIsThreeAndThePanelStaysQuiet) {
  kvtest::LogCapture log;
  kvtest::Controller c;
  ASSERT_TRUE(admit(c, "camera test"));
  ASSERT_TRUE(c.control(kCameraAsk, 1));
  EXPECT_EQ(answer(c, 0), 3);
  EXPECT_TRUE(logged(log, "camera: the controller asks to see it, but this computer has none"));
  EXPECT_FALSE(w().hostSide().panel()->cameraAsking);
}

// The fake camera's cases, run by the child only.
class ExtrasChildCamera : public CameraHost {
 protected:
  void SetUp() override {
    if (kelvaron::get_env("KELVARON_FAKE_CAMERA") != "1") GTEST_SKIP() << "runs as a child with the fake camera";
    child = true;
    CameraHost::SetUp();
  }
};

TEST_F(ExtrasChildCamera, OnlyALocalClickAllowsAndTheNextControllerSeesNothing) {
  kvtest::LogCapture log;
  kelvaron::HostPanel& panel = *w().hostSide().panel();
  {
    kvtest::Controller c;
    ASSERT_TRUE(admit(c, "camera test"));
    ASSERT_TRUE(c.control(kCameraAsk, 1));
    ASSERT_TRUE(logged(log, "camera: the controller asks to see it, waiting for the person at this computer"));
    EXPECT_TRUE(panel.cameraAsking);
    // The countdown starts at 30 s; the panel's real one-second tick may
    // have taken a second or two off by now.
    EXPECT_GE(panel.cameraCountdown, 25);
    EXPECT_LE(panel.cameraCountdown, 30);
    EXPECT_EQ(panel.cameraCountdownText->text, std::to_wstring(panel.cameraCountdown) + L" 秒");
    ASSERT_TRUE(c.control(kCameraAsk, 1));
    ASSERT_TRUE(kvtest::pump_until([&] { return panel_has("camera=armed"); }, kvtest::kSlowMs));
    EXPECT_EQ(log.count("camera: the controller asks to see it, waiting"), 1u) << "a second ask is ignored";

    // The controller's own click on "允许" is refused; the request stays.
    click(panel.cameraAllowButton, kelvaron::kInputMarker);
    ASSERT_TRUE(logged(log, "host panel: refused to allow the camera: the click came from the controller"));
    EXPECT_EQ(panel.noteText->text, L"允许查看摄像头需由本机用户操作");
    EXPECT_TRUE(panel.cameraAsking);
    const size_t from = c.process.events().size();
    click(panel.cameraAllowButton, 0);
    EXPECT_EQ(answer(c, from), 1);
    EXPECT_FALSE(message(c, kCameraPicture, -1, from).empty());
    ASSERT_TRUE(kvtest::pump_until([&] { return panel_has("camera=live"); }, kvtest::kSlowMs));

    // "关闭摄像头" may come from either side: declining is never refused.
    const size_t beforeStop = c.process.events().size();
    click(panel.cameraStopButton, kelvaron::kInputMarker);
    EXPECT_EQ(answer(c, beforeStop), 0);
    EXPECT_TRUE(logged(log, "camera: off, "));

    // Allowed again, then the controller vanishes mid-view.
    ASSERT_TRUE(c.control(kCameraAsk, 1));
    ASSERT_TRUE(kvtest::pump_until([&] { return panel_has("camera=armed"); }, kvtest::kSlowMs));
    const size_t again = c.process.events().size();
    w().appCommand(L"panel:camera-allow");
    EXPECT_EQ(answer(c, again), 1);
    c.process.send({{"cmd", "exit"}});
    ASSERT_TRUE(kvtest::pump_until([&] { return w().hostSide().engine()->state() != kelvaron::kHostServing; },
                                   kvtest::kSlowMs));
    EXPECT_TRUE(logged(log, "camera: off, ", 2));
    EXPECT_FALSE(w().hostSide().cameraCapturing());
  }
  kvtest::Controller next;
  ASSERT_TRUE(admit(next, "next controller"));
  kvtest::pump_for(1500);
  // A ping answered after that wait has come behind everything the host sent before it.
  const size_t pinged = next.process.event_count();
  ASSERT_TRUE(next.control(7, 0x5A5A));
  ASSERT_FALSE(next.process
                   .wait_event([](const nlohmann::json& e) { return kvtest::control_is(e, 8, 0x5A5A); },
                               kvtest::kSlowMs, pinged)
                   .empty())
      << "the host never answered the ping";
  EXPECT_TRUE(next.message(kCameraPicture, -1, 0).empty()) << "no picture reaches the next controller";
  EXPECT_TRUE(panel_has("camera=off"));
  // A request left pending by one controller does not answer into the next session.
  ASSERT_TRUE(next.control(kCameraAsk, 1));
  ASSERT_TRUE(kvtest::pump_until([&] { return panel.cameraAsking; }, kvtest::kSlowMs));
  next.process.send({{"cmd", "exit"}});
  ASSERT_TRUE(kvtest::pump_until([&] { return !panel.cameraAsking; }, kvtest::kSlowMs));
}

}  // namespace
