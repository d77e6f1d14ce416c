/*
 * Brings up one live session in a real session window and reports with a bool how far it got. The
 * program and scripted fixtures check their host and then share one connect path: open the window,
 * make the pane, start the engine, wait for the host. The picture fixture takes those steps
 * itself, because it has to admit the connection halfway and then send a frame. Waits pump window
 * messages rather than sleep, so window and pane can react meanwhile.
 */
#include "app/control_center/CcTesting.h"

#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "support/MediaTestSupport.h"
#include "support/HostHarness.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace cctest {

namespace {

// Hello caps: type text, display follow and lock (22), resolution matching (29).
constexpr uint32_t kScriptCaps = 0x20400000;
// Chat, restart, logon typing, show local cursor, reverse control, lock
// after the session, host mute, terminal.
constexpr uint32_t kScriptFeatures = 0x1F7;

}  // namespace

LiveWindow::LiveWindow() { kvtest::use_ui_dispatcher(); }

LiveWindow::~LiveWindow() {
  // Members are destroyed after this body, so the engine stops and the queued UI work runs out
  // while window and pane still exist.
  engine.stop();
  kvtest::drain_ui();
}

bool LiveWindow::connect(const std::string& address, uint32_t features) {
  if (!window.Open()) return false;
  pane = window.openSession(&engine, nullptr, panetest::default_options(), L"123456789");
  if (!pane) return false;
  engine.start(utf8_to_wide(address), L"", false, false);
  return kvtest::pump_ui_until(
      [&] {
        // The mask asks for at least these bits: a host announcing 0x1F7 satisfies a request for
        // 0x100.
        return engine.host_admitted() && pane->engineState == SessionEngine::Connected &&
               (engine.host_features() & features) == features;
      },
      kvtest::kSlowMs);
}

ControlCenter* LiveWindow::openControlCenter(int tab) {
  window.activate();
  window.toggleControlCenter();
  ControlCenter* cc = window.controlCenter.get();
  if (!cc || !cc->hwnd) return nullptr;
  cc->selectTab(tab);
  if (!kvtest::pump_ui_until([&] { return IsWindowVisible(cc->hwnd) && GetForegroundWindow() == cc->hwnd; })) {
    return nullptr;
  }
  return cc;
}

ProgramSession::ProgramSession(int perms) { host.settings({{"relay", 0}, {"perms", perms}}); }

bool ProgramSession::start() {
  // The host program runs a terminal (feature bit 8).
  return host.start("allow") && live.connect("127.0.0.1:" + std::to_string(host.port), 0x100);
}

// The header declares dir before host, so the key path exists when host is built. The script holds
// decimal numbers: 0x1F7 goes in as 503.
ScriptedSession::ScriptedSession()
    : host({.key_file = dir / L"host.key",
            .script = "hello:3:scripted host:" + std::to_string(kScriptCaps) + ";state;ctl:37:" +
                      std::to_string(kScriptFeatures) + ";ctl:23:127"}) {}

bool ScriptedSession::start() { return host.ok() && live.connect(host.address(), kScriptFeatures); }

bool PictureSession::start(int width, int height) {
  host.serve();
  if (!live.window.Open()) return false;
  live.pane = live.window.openSession(&live.engine, nullptr, panetest::default_options(), L"123456789");
  live.engine.start(utf8_to_wide(host.address()), L"", false, false);
  if (!host.wait_connected()) return false;
  host.admit();
  if (!kvtest::pump_ui_until([&] { return live.pane->engineState == SessionEngine::Connected; })) return false;
  const auto frames = kvtest::vp9_bars(width, height, 1);
  // Guards frames[0] below.
  if (frames.empty()) return false;
  host.send(kvtest::video_packet(3, static_cast<uint32_t>(width), static_cast<uint32_t>(height), frames[0]));
  return kvtest::pump_ui_until([&] { return live.pane->view && live.pane->view->pictureShown; }, kvtest::kSlowMs);
}

}  // namespace cctest
