// A session window for the bar's tests: tabs on scripted hosts (each its own
// key file, Hello name and port) that connect for real, and tabs on engines
// that never start, whose signals the test raises as the engine thread's
// would arrive (the session window tests' helpers).
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "app/session/RemoteWindow.h"
#include "core/base/Text.h"
#include "app/session/SessionPane.h"
#include "engine/session/SessionEngine.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/TestSupport.h"

namespace bartest {

// The UTF-8 text as the interface shows it.
inline std::wstring w(const char* utf8) { return kelvaron::utf8_to_wide(utf8); }

struct HostTab {
  kvtest::TempDir dir;
  std::unique_ptr<kvtest::SessionHost> host;
  kelvaron::SessionEngine engine;
  kelvaron::SessionPane* pane = nullptr;
};

struct BarRig {
  BarRig();
  ~BarRig();
  // A tab to a scripted host saying `name` in its Hello, on `port` (0: a
  // free one), connected and admitted; null when a step failed.
  HostTab* connect(const std::string& name, uint16_t port = 0);
  // A tab whose engine never starts; the window stays as it is.
  kelvaron::SessionPane* quiet(const std::wstring& code, const std::wstring& label = L"");
  // Pumps until the window is the foreground window.
  bool toFront();
  // The window's outer size set in pixels (its position kept).
  void resize(int width, int height);

  kvtest::ControllerSetup controller;
  // The engines outlive the window, whose panes hold them.
  std::vector<std::unique_ptr<HostTab>> hosts;
  std::vector<std::unique_ptr<kelvaron::SessionEngine>> engines;
  kelvaron::RemoteWindow window;
  bool ok = false;
};

// The rectangle of a widget of a window in screen pixels.
RECT screen_rect(const ui::Window& window, const ui::Widget* widget);

}  // namespace bartest
