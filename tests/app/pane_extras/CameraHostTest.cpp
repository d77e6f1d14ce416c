// This computer's camera for a served controller (the scripted link peer)
// in the real main window: no camera answers 3 at once; with the fake camera
// the panel asks the person here, refuses the controller's own injected
// click on "允许", sends pictures after a local one, and every end of the
// session stops the camera so that the next controller never sees it.
// KELVARON_FAKE_CAMERA is read once per process: those cases run in the
// child of VirtualDisplayTest.cpp.
#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include "app/host/HostPanel.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/kit/ControllerInput.h"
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
    w().hostEngine->reload_settings();
    allow = w().hostEngine->auth_requested.connect(
        [this](kelvaron::AuthRequest r) { w().hostEngine->answer_auth(true, r.fingerprint, 0x7F); });
  }
  void TearDown() override {
    allow.disconnect();
    main.window.reset();
  }
  MainWindow& w() { return *main.window; }
  bool admit(kvtest::Controller& c, const std::string& name) {
    return c.connect(w().hostEngine->listening_port()) && c.hello(0x8, name) &&
           kvtest::pump_until([&] { return w().hostEngine->state() == kelvaron::kHostServing && w().hostPanel &&
                                           w().hostPanel->built() && IsWindowVisible(w().hostPanel->hwnd); },
                              kvtest::kSlowMs);
  }
  // The value of the first camera answer from event `from` on; -1 for none.
  int64_t answer(kvtest::Controller& c, size_t from) {
    const json m = c.message(6, kCameraAnswer, kvtest::kSlowMs, from);
    return m.empty() ? -1 : m.value("value", -1);
  }
  POINT centre(const ui::Widget* widget) {
    kvtest::pump();
    kelvaron::HostPanel& p = *w().hostPanel;
    const ui::Rect r = widget->AbsoluteRect();
    POINT at{static_cast<LONG>((r.left + r.right) / 2 * p.scale), static_cast<LONG>((r.top + r.bottom) / 2 * p.scale)};
    ClientToScreen(p.hwnd, &at);
    return at;
  }
  bool panel_has(const std::string& part) { return w().hostPanel->describe().find(part) != std::string::npos; }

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
  EXPECT_TRUE(log.wait_for("camera: the controller asks to see it, but this computer has none"));
  EXPECT_FALSE(w().hostPanel->cameraAsking);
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
  kelvaron::HostPanel& panel = *w().hostPanel;
  {
    kvtest::Controller c;
    ASSERT_TRUE(admit(c, "camera test"));
    ASSERT_TRUE(c.control(kCameraAsk, 1));
    ASSERT_TRUE(log.wait_for("camera: the controller asks to see it, waiting for the person at this computer"));
    EXPECT_TRUE(panel.cameraAsking);
    EXPECT_EQ(panel.cameraCountdownText->text, L"30 秒");
    ASSERT_TRUE(c.control(kCameraAsk, 1));
    ASSERT_TRUE(kvtest::pump_until([&] { return panel_has("camera=armed"); }, kvtest::kSlowMs));
    EXPECT_EQ(log.count("camera: the controller asks to see it, waiting"), 1u) << "a second ask is ignored";

    // The controller's own click on "允许" is refused; the request stays.
    kvtest::click_with_extra(centre(panel.cameraAllowButton), kelvaron::kInputMarker);
    ASSERT_TRUE(log.wait_for("host panel: refused to allow the camera: the click came from the controller"));
    EXPECT_EQ(panel.noteText->text, L"允许查看摄像头需由本机用户操作");
    EXPECT_TRUE(panel.cameraAsking);
    const size_t from = c.process.events().size();
    kvtest::click_with_extra(centre(panel.cameraAllowButton), 0);
    EXPECT_EQ(answer(c, from), 1);
    EXPECT_FALSE(c.message(kCameraPicture, -1, kvtest::kSlowMs, from).empty());
    ASSERT_TRUE(kvtest::pump_until([&] { return panel_has("camera=live"); }, kvtest::kSlowMs));

    // "关闭摄像头" may come from either side: declining is never refused.
    const size_t beforeStop = c.process.events().size();
    kvtest::click_with_extra(centre(panel.cameraStopButton), kelvaron::kInputMarker);
    EXPECT_EQ(answer(c, beforeStop), 0);
    EXPECT_TRUE(log.wait_for("camera: off, "));

    // Allowed again, then the controller vanishes mid-view.
    ASSERT_TRUE(c.control(kCameraAsk, 1));
    ASSERT_TRUE(kvtest::pump_until([&] { return panel_has("camera=armed"); }, kvtest::kSlowMs));
    const size_t again = c.process.events().size();
    w().appCommand(L"panel:camera-allow");
    EXPECT_EQ(answer(c, again), 1);
    c.process.send({{"cmd", "exit"}});
    ASSERT_TRUE(kvtest::pump_until([&] { return w().hostEngine->state() != kelvaron::kHostServing; },
                                   kvtest::kSlowMs));
    EXPECT_TRUE(log.wait_for("camera: off, ", 2));
    EXPECT_FALSE(w().cameraRunning);
  }
  kvtest::Controller next;
  ASSERT_TRUE(admit(next, "next controller"));
  kvtest::pump_for(1500);
  EXPECT_TRUE(next.message(kCameraPicture, -1, 100).empty()) << "no picture reaches the next controller";
  EXPECT_TRUE(panel_has("camera=off"));
  // A request left pending by one controller does not answer into the next session.
  ASSERT_TRUE(next.control(kCameraAsk, 1));
  ASSERT_TRUE(kvtest::pump_until([&] { return panel.cameraAsking; }, kvtest::kSlowMs));
  next.process.send({{"cmd", "exit"}});
  ASSERT_TRUE(kvtest::pump_until([&] { return !panel.cameraAsking; }, kvtest::kSlowMs));
}

}  // namespace
