// A session window holding one live session: on the host test program (its
// settings, such as the permissions it grants, are the test's), on the
// scripted host (what the controller sends is read back) or on the
// in-process host link (which sends pictures).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/pane/PaneTesting.h"
#include "app/session/ControlCenter.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "engine/session/SessionEngine.h"
#include "support/HostHarness.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/WideHandshake.h"

namespace cctest {

// The popup's window exists and is visible.
inline bool shown(const ui::Window* w) { return w && w->hwnd && IsWindowVisible(w->hwnd); }

// Opens the window and hands it the engine's session for `address`.
struct LiveWindow {
  LiveWindow();
  ~LiveWindow();
  // The window shows the session once the host admitted it and announced
  // its features.
  bool connect(const std::string& address, uint32_t features);
  // Opens the control center on tab `tab` and waits until it is shown.
  kelvaron::ControlCenter* openControlCenter(int tab);

  panetest::PaneClock clock;
  kelvaron::SessionEngine engine;
  kelvaron::RemoteWindow window;
  kelvaron::SessionPane* pane = nullptr;
};

// The host test program granting `perms`; nobody looks at its picture.
struct ProgramSession {
  explicit ProgramSession(int perms);
  bool start();
  kvtest::SmallScreen small;
  kvtest::ControllerSetup setup;
  kvtest::WideHandshake wide;
  kvtest::HostProgram host;
  LiveWindow live;
};

// The scripted host announcing every feature the security card needs.
struct ScriptedSession {
  ScriptedSession();
  bool start();
  kvtest::ControllerSetup setup;
  kvtest::TempDir dir;
  kvtest::SessionHost host;
  LiveWindow live;
};

// The in-process host sending VP9 colour bars of this size.
struct PictureSession {
  bool start(int width, int height);
  kvtest::ControllerSetup setup;
  kvtest::LocalHost host;
  LiveWindow live;
};

}  // namespace cctest
