// A toolkit window whose root a test fills with scrolling widgets, plus real
// wheel input and the wheel setting of the prefix (set for real and restored;
// prefix-wide, so these tests hold the desktop lock).
#pragma once

#include <functional>

#include "support/UiWindowTest.h"
#include "ui/draw/Animation.h"
#include "ui/draw/Theme.h"

namespace kvtest {

// A root that lays out its children at the bounds the test gave them.
class Panel : public ProbeWidget {
 public:
  using ProbeWidget::ProbeWidget;
  void Layout(const ui::LayoutContext& c) override {
    for (auto& child : children) child->Layout(c);
  }
};

struct ListsWindow {
  CallLog log;
  Panel* root = nullptr;
  std::unique_ptr<TestWindow> w;

  // build fills the root; it runs inside window creation.
  bool Open(const std::function<void(Panel&)>& build, int width = 800, int height = 600) {
    w = std::make_unique<TestWindow>([this, build](ui::Host&) {
      auto r = std::make_unique<Panel>("root", &log);
      root = r.get();
      build(*r);
      return r;
    });
    mouse_to(1, 1);  // off the window: no hover from an earlier test's pointer
    ui::WindowOptions o;
    o.width = width;
    o.height = height;
    return w->Open(o);
  }
  // New contents for the same window: the root's children go, build adds
  // others and they are laid out at once. The cases of a table each get
  // fresh widgets this way, without a window (and a drawing device) each.
  void Refill(const std::function<void(Panel&)>& build) {
    mouse_to(1, 1);
    root->ClearChildren();
    log.Clear();
    build(*root);
    host().layoutDirty = true;
    host().UpdateLayout();
    root->Invalidate();
    pump();
  }
  ui::Host& host() { return *w->host; }
  float scale() const { return w->scale; }
  POINT Screen(float x, float y) const {
    POINT p{static_cast<LONG>(std::lround(x * w->scale)), static_cast<LONG>(std::lround(y * w->scale))};
    ClientToScreen(w->hwnd, &p);
    return p;
  }
  // A left click at a point in window DIPs.
  void Click(float x, float y) {
    const POINT p = Screen(x, y);
    click(p.x, p.y);
  }
  // Wheel notches with the pointer at a point in window DIPs; positive turns
  // away from the user (up).
  void Wheel(float x, float y, int notches) {
    const POINT p = Screen(x, y);
    mouse_to(p.x, p.y);
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = MOUSEEVENTF_WHEEL;
    in.mi.mouseData = static_cast<DWORD>(notches * WHEEL_DELTA);
    SendInput(1, &in, sizeof(in));
    pump();
  }
  void Frame() { SendMessageW(w->hwnd, WM_TIMER, ui::kAnimationTimerId, 0); }
};

// Sets the wheel's lines per notch for its lifetime.
class WheelLines {
 public:
  explicit WheelLines(UINT lines) {
    SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &old_, 0);
    SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, lines, nullptr, SPIF_SENDCHANGE);
  }
  ~WheelLines() { SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, old_, nullptr, SPIF_SENDCHANGE); }
  WheelLines(const WheelLines&) = delete;
  WheelLines& operator=(const WheelLines&) = delete;

 private:
  UINT old_ = 3;
};

// The rows of a pixel column that differ from the background by more than
// the tolerance: [first, last], or {-1, -1}.
inline std::pair<int, int> inked_rows(const Pixels& px, int x, int y0, int y1, uint32_t background, int tolerance = 24) {
  int first = -1;
  int last = -1;
  for (int y = y0; y < y1 && y < static_cast<int>(px.height); ++y) {
    if (rgb_distance(px.at(x, y), background) > tolerance) {
      if (first < 0) first = y;
      last = y;
    }
  }
  return {first, last};
}

}  // namespace kvtest
