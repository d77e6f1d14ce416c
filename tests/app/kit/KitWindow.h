// One real toolkit window per test suite, shared by its cases: each case
// clears the root and places the widgets it needs at fixed bounds; the root
// lays every child out in the bounds it was given.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/UiWindowTest.h"
#include "ui/draw/Animation.h"
#include "ui/draw/Theme.h"
#include "ui/layers/Dialog.h"
#include "ui/layers/Menu.h"
#include "ui/layers/ToastStack.h"

namespace kittest {

// The widgets of type T under `w`, in tree order.
template <typename T>
void collect(const ui::Widget* w, std::vector<const T*>* out) {
  if (const T* t = dynamic_cast<const T*>(w)) out->push_back(t);
  for (const auto& child : w->children) collect(child.get(), out);
}

// A menu's labels, "-" for a separator; the item with a label, or null.
inline std::vector<std::wstring> itemTexts(const std::vector<ui::MenuItem>& items) {
  std::vector<std::wstring> out;
  for (const auto& item : items) out.push_back(item.separator ? L"-" : item.text);
  return out;
}
inline const ui::MenuItem* findItem(const std::vector<ui::MenuItem>& items, const std::wstring& text) {
  for (const auto& item : items) {
    if (item.text == text) return &item;
  }
  return nullptr;
}

// Types the text as Unicode key events into the focused widget.
inline void typeText(const std::wstring& text) {
  std::vector<INPUT> in;
  for (wchar_t c : text) {
    for (int up = 0; up < 2; ++up) {
      INPUT i{};
      i.type = INPUT_KEYBOARD;
      i.ki.wScan = c;
      i.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
      in.push_back(i);
    }
  }
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  kvtest::pump();
}

class PlacedRoot : public ui::Widget {
 public:
  void Layout(const ui::LayoutContext& c) override {
    for (const auto& child : children) child->Layout(c);
  }
};

class KitWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kelvaron::light_theme = 0;
    theme::markStale();
    window_ = new kvtest::TestWindow([](ui::Host&) {
      auto r = std::make_unique<PlacedRoot>();
      root_ = r.get();
      return r;
    });
    ui::WindowOptions o;
    o.width = 640;
    o.height = 420;
    opened_ = window_->Open(o);
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
    root_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(opened_);
    host().SetFocus(nullptr, ui::FocusByProgram);
    root_->ClearChildren();
    window_->BringToFront();
    kvtest::pump();
  }
  void TearDown() override {
    ui::clearTestClock();
    if (kelvaron::light_theme) {
      kelvaron::light_theme = 0;
      theme::markStale();
    }
  }

  // Cancels every dialog, closes every popup and drops the toasts.
  static void DismissLayers() {
    while (!host().layers.empty()) {
      if (auto* d = dynamic_cast<ui::Dialog*>(host().layers.back().get())) {
        d->Close(false);
      } else {
        host().DismissPopups();
      }
      kvtest::pump_until([] { return host().layers.empty() || host().layers.back()->closing; }, 5000);
      host().ReapClosedLayers();
    }
    if (host().toastStack) host().toastStack->toasts.clear();
  }
  // Appends the widget at the bounds and lays the window out.
  template <typename T>
  T* Place(std::unique_ptr<T> widget, ui::Rect bounds) {
    T* raw = root_->Add(std::move(widget));
    raw->bounds = bounds;
    host().layoutDirty = true;
    host().UpdateLayout();
    return raw;
  }
  void Relayout() {
    host().layoutDirty = true;
    host().UpdateLayout();
  }
  // The screen point of a window DIP point.
  POINT Screen(float x, float y) const {
    POINT p{static_cast<LONG>(std::lround(x * window_->scale)), static_cast<LONG>(std::lround(y * window_->scale))};
    ClientToScreen(window_->hwnd, &p);
    return p;
  }
  void ClickAt(float x, float y, int button = 0) {
    const POINT p = Screen(x, y);
    kvtest::click(p.x, p.y, button);
    kvtest::pump();
  }
  // The window's pixels; the pixel of a window DIP point.
  kvtest::Pixels Shot() { return kvtest::snapshot(*window_); }
  uint32_t At(const kvtest::Pixels& px, float x, float y) const {
    return px.at(static_cast<int>(std::floor(x * window_->scale)), static_cast<int>(std::floor(y * window_->scale)));
  }
  static ui::Host& host() { return *window_->host; }
  static kvtest::TestWindow& window() { return *window_; }
  static ui::Widget& root() { return *root_; }

 private:
  static inline kvtest::TestWindow* window_ = nullptr;
  static inline PlacedRoot* root_ = nullptr;
  static inline bool opened_ = false;
};

}  // namespace kittest
