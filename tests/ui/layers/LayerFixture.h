// A toolkit window with a root holding a few probe widgets, for the layer
// tests: "field" (focusable), "button" (wants the mouse), "panel" with a
// focusable "inner" field; the root logs keys and characters.
#pragma once

#include "support/UiWindowTest.h"
#include "ui/draw/Animation.h"
#include "ui/layers/Dialog.h"
#include "ui/layers/Menu.h"
#include "ui/layers/ToastStack.h"
#include "ui/layers/Tooltip.h"

namespace kvtest {

// Owns the window and the log for one test. The widget pointers are non-owning views into the tree
// that the window holds, so a test that destroys a widget must null its pointer. The log is
// declared before the window and is therefore destroyed after it, because the probes keep its
// address.
struct LayerWindow {
  CallLog log;
  ProbeWidget* root = nullptr;
  ProbeWidget* field = nullptr;
  ProbeWidget* button = nullptr;
  ProbeWidget* panel = nullptr;
  ProbeWidget* inner = nullptr;
  std::unique_ptr<TestWindow> w;

  // Builds the tree inside the window's factory callback, which captures this object, so the
  // fixture must stay at one address while the window lives. The pointers are null until this has
  // run.
  bool Open(int width = 800, int height = 600) {
    w = std::make_unique<TestWindow>([this](ui::Host&) {
      auto r = std::make_unique<ProbeWidget>("root", &log);
      root = r.get();
      field = Child(root, "field", {20, 20, 220, 50});
      field->focusable = true;
      field->wantsMouse = true;
      button = Child(root, "button", {20, 400, 320, 434});
      button->wantsMouse = true;
      panel = Child(root, "panel", {300, 20, 600, 200});
      inner = Child(panel, "inner", {10, 10, 200, 40});
      inner->focusable = true;
      return r;
    });
    ui::WindowOptions o;
    o.width = width;
    o.height = height;
    return w->Open(o);
  }
  ProbeWidget* Child(ProbeWidget* parent, const std::string& name, ui::Rect bounds) {
    auto p = std::make_unique<ProbeWidget>(name, &log);
    p->bounds = bounds;
    return parent->Add(std::move(p));
  }
  ui::Host& host() { return *w->host; }
  // SendMessageW returns after the window procedure has handled the timer message, so a test can
  // check the result on its next line without waiting.
  void Tick() { SendMessageW(w->hwnd, WM_TIMER, ui::kDueTimerId, 0); }
  void Frame() { SendMessageW(w->hwnd, WM_TIMER, ui::kAnimationTimerId, 0); }
  // Compares addresses and does not dereference the argument, so it can be asked about a layer
  // that has already been reaped.
  bool Holds(const ui::Overlay* o) const {
    for (const auto& l : w->host->layers)
      if (l.get() == o) return true;
    return false;
  }
  // Turns DIPs of the client area into physical screen pixels, as real mouse input needs. At scale
  // 1.5 the point (100, 417) becomes client pixel (150, 625), the fraction being cut off.
  POINT Screen(float x, float y) const {
    POINT p{static_cast<LONG>(x * w->scale), static_cast<LONG>(y * w->scale)};
    ClientToScreen(w->hwnd, &p);
    return p;
  }
};

// Each row's action appends "action:" and its name to the log. The name is widened byte by byte,
// so it must be plain ASCII.
inline std::vector<ui::MenuItem> Rows(CallLog* log, std::initializer_list<const char*> names) {
  std::vector<ui::MenuItem> items;
  for (const char* n : names) {
    std::string name = n;
    items.emplace_back(std::wstring(name.begin(), name.end()), false, [log, name] { log->Add("action:" + name); });
  }
  return items;
}

}  // namespace kvtest
