// The remote view in a plain top-level window of 1000 x 1000 pixels, alone
// (ViewRig) or with a real session engine admitted by an in-process host on
// loopback (ViewSession), whose received pointer and key messages the tests
// read back.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/session/RemoteView.h"
#include "engine/session/SessionEngine.h"
#include "support/HangGuard.h"
#include "support/SessionTestSupport.h"

namespace viewtest {

constexpr int kLeft = 100;
constexpr int kTop = 40;
constexpr int kSide = 1000;

// A top-level window that counts the close requests it gets (and stays).
class ParentWindow {
 public:
  ParentWindow(int x, int y, int width, int height, const wchar_t* class_name = L"KvViewParent");
  ~ParentWindow();
  ParentWindow(const ParentWindow&) = delete;
  ParentWindow& operator=(const ParentWindow&) = delete;
  HWND hwnd() const { return hwnd_; }
  int closes = 0;

 private:
  HWND hwnd_ = nullptr;
};

// Brings the window to the front and gives `focus` the keyboard focus.
bool bring_to_front(HWND window, HWND focus);

// A view filling its parent, showing a picture of this size; its engine is
// never started.
struct ViewRig {
  ViewRig(int frame_width, int frame_height);
  ~ViewRig() { view.destroy(); }
  ParentWindow parent{kLeft, kTop, kSide, kSide};
  kelvaron::SessionEngine engine;
  kelvaron::RemoteView view;
};

struct PointerMessage {
  bool relative = false;
  float x = 0, y = 0;
  uint32_t buttons = 0;
  int32_t wheel = 0;
};

struct KeyMessage {
  uint32_t key = 0;
  bool down = false;
  uint32_t flags = 0;  // bit 0 extended, bit 1 scan code present, bits 16-23 the scan code
  bool operator==(const KeyMessage&) const = default;
};

// The key rules of the settings, in force from the next key.
void use_key_rules(const std::string& hotkeys, const std::string& ignore, const std::string& key_map);

// A view in front with the keyboard focus, its engine in a session with an
// admitted host; the picture is 1920 x 1080 until the test says otherwise.
// `software`: the session's software-rendering setting, which presents
// through GDI: Wine shows a Direct3D swap chain of a child window off the
// screen's device context, where the tests read pixels.
struct ViewSession {
  explicit ViewSession(bool software = false);
  ~ViewSession();
  std::vector<PointerMessage> pointers();
  std::vector<KeyMessage> keys();

  // Armed by the destructor and gone after the last member: a test that
  // failed mid-session must not leave the program waiting for CTest's
  // time-out when closing the session hangs.
  std::unique_ptr<kvtest::HangGuard> closing;
  kvtest::ControllerSetup controller;
  kvtest::LocalHost host;
  ParentWindow parent{kLeft, kTop, kSide, kSide};
  kelvaron::SessionEngine engine;
  kvtest::EngineLog log{engine};
  kelvaron::RemoteView view;
  std::vector<kelvaron::Connection> connections;
  bool ok = false;
};

// Real input: a key with its scan code and extended flag, and wheel notches.
void send_key(WORD vk, WORD scan, bool extended, bool down);
void send_wheel(int delta);

}  // namespace viewtest
