// A session window with two tabs on real, never started engines, whose
// signals the test raises on the UI thread as the engine thread's would
// arrive; the application clock and the panes' timers are the test's.
#pragma once

#include <windows.h>

#include <string>

#include "app/pane/PaneTesting.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "engine/session/SessionEngine.h"

namespace wintest {

struct TwoTabs {
  TwoTabs();
  ~TwoTabs();
  // Pumps until the window is the foreground window.
  bool toFront();
  // The view window's rectangle in screen pixels.
  RECT viewRect(const kelvaron::SessionPane* pane) const;
  // Clicks the middle of a widget of the window for real.
  void click(const ui::Widget* widget);

  panetest::PaneClock clock;
  kelvaron::SessionEngine engineA;
  kelvaron::SessionEngine engineB;
  kelvaron::RemoteWindow window;
  kelvaron::SessionPane* a = nullptr;
  kelvaron::SessionPane* b = nullptr;
  bool ok = false;
};

// The engine's session reaches its picture (admitted, 1280 x 720).
void show_picture(kelvaron::SessionEngine& engine);
// The engine's session is connecting.
void start_connecting(kelvaron::SessionEngine& engine);
// The engine's session ended with `kind` (an EndTexts kind) before admission.
void end_session(kelvaron::SessionEngine& engine, int kind, const std::wstring& text);

}  // namespace wintest
