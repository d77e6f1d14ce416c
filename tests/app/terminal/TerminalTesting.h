// A real terminal window under the test desktop, with what its view sends
// collected: the keys and clicks go in through SendInput.
#pragma once

#include <cmath>
#include <memory>
#include <string>

#include "app/session/TerminalView.h"
#include "app/session/TerminalWindow.h"
#include "app/shell/AppClock.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/layers/Dialog.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

namespace termtest {

class TerminalWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::use_ui_dispatcher();
    window = std::make_unique<kelvaron::TerminalWindow>();
    ASSERT_TRUE(window->create(nullptr, L"办公室电脑"));
    window->view->onInput = [this](const std::string& bytes) { sent += bytes; };
    window->onResize = [this](int cols, int rows) {
      resizes.push_back(cols);
      resizes.push_back(rows);
    };
    window->onClose = [this] { ++closes; };
    window->reset(0);
    window->present();
    ASSERT_TRUE(kvtest::pump_until([&] { return GetForegroundWindow() == window->hwnd && window->view->focused; }));
    kvtest::pump();
  }
  void TearDown() override {
    for (WORD vk : {VK_SHIFT, VK_CONTROL, VK_MENU}) kvtest::key_up(vk);
    window.reset();
    kvtest::pump();
    kelvaron::set_app_clock_for_tests(nullptr);
  }

  kelvaron::TerminalView& view() { return *window->view; }
  ui::Host& host() { return *window->host; }
  // The screen point of a local point of the view.
  POINT screenOf(float x, float y) {
    const ui::Rect r = view().AbsoluteRect();
    POINT p{static_cast<LONG>(std::lround((r.left + x) * window->scale)),
            static_cast<LONG>(std::lround((r.top + y) * window->scale))};
    ClientToScreen(window->hwnd, &p);
    return p;
  }
  POINT cellCentre(int col, int row) {
    return screenOf(view().cellLeft(col) + view().cellWidth / 2, view().rowTop(row) + view().lineHeight / 2);
  }
  ui::Dialog* dialog() {
    for (auto it = host().layers.rbegin(); it != host().layers.rend(); ++it) {
      if (auto* d = dynamic_cast<ui::Dialog*>(it->get()); d && !d->closed) return d;
    }
    return nullptr;
  }
  std::wstring lastToast() {
    return host().toastStack && !host().toastStack->toasts.empty() ? host().toastStack->toasts.back().text : L"";
  }
  // Presses the keys in order and releases them in reverse, then pumps.
  void chord(std::initializer_list<WORD> keys) {
    for (WORD k : keys) kvtest::key_down(k);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) kvtest::key_up(*it);
    kvtest::pump();
  }
  // The text of a screen row, trailing blanks removed.
  std::string rowText(int row) {
    std::string out = view().model().selection_text(0, row, view().model().cols() - 1, row);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  std::unique_ptr<kelvaron::TerminalWindow> window;
  std::string sent;
  std::vector<int> resizes;
  int closes = 0;
};

}  // namespace termtest
