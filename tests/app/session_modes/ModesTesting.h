// A session window whose tabs are live sessions: each a real engine that an
// in-process host on loopback admitted and sends pictures to, its tab opened
// under the host's address as the device code (so its saved place is kept
// under "127.0.0.1:<port>"). The keys the host received are read back.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "engine/session/SessionEngine.h"
#include "support/SessionTestSupport.h"

namespace modestest {

struct KeyMessage {
  uint32_t key = 0;
  bool down = false;
  bool operator==(const KeyMessage&) const = default;
};

struct Live {
  kvtest::LocalHost host;
  kelvaron::SessionEngine engine;
  kelvaron::SessionPane* pane = nullptr;
  std::wstring code;  // the address dialled
  // The key messages the host received so far.
  std::vector<KeyMessage> keys();
};

// The device key the window keeps a session's place under.
std::string place_key(const Live& live);

struct ModesRig {
  ModesRig();
  ~ModesRig();
  // A session opened as a tab of `into` (the rig's window by default) and
  // admitted; with `picture` its host sends a 1920 x 1080 picture and the
  // call returns once the pane shows it. Null when a step failed.
  Live* add(bool picture = true, kelvaron::RemoteWindow* into = nullptr);
  // Sends the session's host one more picture.
  void sendPicture(Live& live);
  // Pumps until the window is the foreground window, then gives it the X
  // keyboard focus for the keys the tests press through xdotool.
  bool toFront(kelvaron::RemoteWindow& w);

  kvtest::ControllerSetup controller;
  std::vector<std::vector<uint8_t>> frames;
  // The sessions outlive the windows, whose panes hold their engines.
  std::vector<std::unique_ptr<Live>> sessions;
  kelvaron::RemoteWindow window;
  // A second window, made, opened and marked detached as the main window
  // does for a split; null until `detachedWindow` is first called.
  kelvaron::RemoteWindow* detachedWindow();
  std::unique_ptr<kelvaron::RemoteWindow> second;
  bool ok = false;
};

// A window with one tab whose engine is never started (no network fixture
// needed): what the window does before a session's first picture shows.
struct QuietTab {
  explicit QuietTab(const std::wstring& code);
  kelvaron::SessionEngine engine;
  kelvaron::RemoteWindow window;
  kelvaron::SessionPane* pane = nullptr;
  bool ok = false;
};

}  // namespace modestest
