// A real chat window under the test desktop, on the application clock the
// test holds, with what it sends and flashes collected.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/host/ChatInput.h"
#include "app/host/ChatView.h"
#include "app/host/ChatWidgets.h"
#include "app/host/ChatWindow.h"
#include "app/shell/AppClock.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/layers/ToastStack.h"
#include "ui/widget/Host.h"

namespace chattest {

// 2026-03-10 09:00 in the pinned zone (UTC+8).
constexpr int64_t kMorning = 1773104400000LL;

// Gives chat tests a real chat window and plays the part of its owner. SetUp installs the clock
// and the flasher before it creates the window, then wires onSend to record each text and, while
// accept is true, add it to the view as a sent message. Tests pass time by changing the clock's
// fields, call show() before sending keys and settle() before reading positions. TearDown destroys
// the window first and then removes the global hooks, two of which point into the fixture.
class HeldClock : public kelvaron::AppClock {
 public:
  int64_t now() override { return nowMs; }
  int64_t wall() override { return wallMs; }
  int64_t nowMs = 1000000;
  int64_t wallMs = kMorning;
};

// Walks depth first, a parent before its children, so results come in tree order; tests that index
// captions() and bubbles() rely on this. It appends to out without clearing it.
template <typename T>
void collect(const ui::Widget* w, std::vector<T*>* out) {
  if (auto* t = dynamic_cast<T*>(const_cast<ui::Widget*>(w))) out->push_back(t);
  for (const auto& child : w->children) collect(child.get(), out);
}

class ChatWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::use_ui_dispatcher();
    kelvaron::set_app_clock_for_tests(&clock);
    kelvaron::set_chat_flasher_for_tests([this](HWND w, DWORD flags) { flashes.push_back({w, flags}); });
    window = std::make_unique<kelvaron::ChatWindow>();
    ASSERT_TRUE(window->create(nullptr, L"与 办公室电脑 聊天", nullptr));
    window->onSend = [this](const std::wstring& text) {
      sentTexts.push_back(text);
      if (!accept) return false;
      view().addMessage(kelvaron::ChatMessage::Sent, text, clock.wallMs, true);
      return true;
    };
    window->setTitle(L"与 办公室电脑 聊天", L"办公室电脑");
  }
  void TearDown() override {
    // A test that stops early with a modifier down would otherwise leave it held for the tests
    // after it.
    for (WORD vk : {VK_SHIFT, VK_CONTROL, VK_MENU}) kvtest::key_up(vk);
    window.reset();
    kvtest::pump();
    kelvaron::set_chat_flasher_for_tests(nullptr);
    kelvaron::set_chat_link_opener_for_tests(nullptr);
    kelvaron::set_app_clock_for_tests(nullptr);
  }
  void show() {
    window->present(true);
    // Injected keys go to the foreground window, so nothing may be typed before this one is in
    // front.
    ASSERT_TRUE(kvtest::pump_until([&] { return GetForegroundWindow() == window->hwnd; }));
    settle();
  }
  void settle() {
    // Messages handled by the pump can change the layout again, hence the second pass.
    window->host->UpdateLayout();
    kvtest::pump();
    window->host->UpdateLayout();
  }

  kelvaron::ChatView& view() { return *window->view; }
  kelvaron::ChatInput& input() { return *window->view->input; }
  ui::Host& host() { return *window->host; }
  std::vector<kelvaron::ChatCaption*> captions() {
    std::vector<kelvaron::ChatCaption*> out;
    collect(view().column, &out);
    return out;
  }
  std::vector<kelvaron::ChatBubble*> bubbles() {
    std::vector<kelvaron::ChatBubble*> out;
    collect(view().column, &out);
    return out;
  }
  std::wstring lastToast() {
    return host().toastStack && !host().toastStack->toasts.empty() ? host().toastStack->toasts.back().text : L"";
  }
  // x and y are layout units from the widget's own top left corner, not absolute ones.
  POINT screenOf(const ui::Widget* w, float x, float y) {
    const ui::Rect r = w->AbsoluteRect();
    POINT p{static_cast<LONG>(std::lround((r.left + x) * window->scale)),
            static_cast<LONG>(std::lround((r.top + y) * window->scale))};
    ClientToScreen(window->hwnd, &p);
    return p;
  }

  HeldClock clock;
  std::unique_ptr<kelvaron::ChatWindow> window;
  std::vector<std::wstring> sentTexts;
  std::vector<std::pair<HWND, DWORD>> flashes;
  bool accept = true;
  int activity = 0;
};

}  // namespace chattest
