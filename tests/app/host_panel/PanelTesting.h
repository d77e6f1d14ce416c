// The host panel alone in the test process: a built, shown panel, a clock the
// test moves, and the screen points of its widgets for real clicks.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "app/host/HostPanel.h"
#include "app/shell/AppClock.h"
#include "support/UiWindowTest.h"
#include "ui/widget/Widget.h"

namespace kvtest {

// Atomic: a test may hand it to host engines, whose threads read it too.
class PanelClock : public kelvaron::AppClock {
 public:
  int64_t now() override { return ms.load(); }
  int64_t wall() override { return 1'700'000'000'000 + ms.load(); }
  std::atomic<int64_t> ms{5'000'000};
};

class PanelFixture {
 public:
  PanelFixture() { kelvaron::set_app_clock_for_tests(&clock); }
  ~PanelFixture() {
    panel.reset();
    kelvaron::set_app_clock_for_tests(nullptr);
  }

  // Creates and presents the panel; false when it has no window.
  bool open() {
    panel = std::make_unique<kelvaron::HostPanel>();
    if (!panel->create()) return false;
    panel->present();
    pump();
    return IsWindowVisible(panel->hwnd) != FALSE;
  }

  // One tick of the panel's second timer, as Windows would deliver it.
  void tick() {
    SendMessageW(panel->hwnd, WM_TIMER, kelvaron::kPanelTickTimer, 0);
    pump();
  }

  // The screen point at the centre of a widget, after the layout settled.
  POINT centre(const ui::Widget* w) {
    pump();
    const ui::Rect r = w->AbsoluteRect();
    POINT p{static_cast<LONG>((r.left + r.right) / 2 * panel->scale),
            static_cast<LONG>((r.top + r.bottom) / 2 * panel->scale)};
    ClientToScreen(panel->hwnd, &p);
    return p;
  }

  bool has(const std::string& part) const { return panel->describe().find(part) != std::string::npos; }

  PanelClock clock;
  std::unique_ptr<kelvaron::HostPanel> panel;
};

}  // namespace kvtest
