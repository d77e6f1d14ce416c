/*
 * Builds a window with two sessions and plays an engine's progress by raising its signals in the
 * order of a real session. Each helper drains the UI before it returns, so a test can check the
 * panes at once. A test has to check ok first, since a and b stay null when the window does not
 * open.
 */
#include "app/session_window/WindowTesting.h"

#include <cmath>

#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/widget/Host.h"

using namespace kelvaron;

namespace wintest {

TwoTabs::TwoTabs() {
  kvtest::use_ui_dispatcher();
  ok = window.Open();
  if (!ok) return;
  window.openSession(&engineA, nullptr, panetest::default_options(), L"111111111");
  window.openSession(&engineB, nullptr, panetest::default_options(), L"222222222");
  a = window.paneOf(&engineA);
  b = window.paneOf(&engineB);
  ok = a && b && kvtest::drain_ui();
}

TwoTabs::~TwoTabs() {
  // Runs before the members are destroyed, so whatever the stops post is handled while window and
  // engines still exist.
  engineA.stop();
  engineB.stop();
  kvtest::drain_ui();
}

bool TwoTabs::toFront() {
  window.activate();
  return kvtest::pump_ui_until([&] { return GetForegroundWindow() == window.hwnd; });
}

RECT TwoTabs::viewRect(const SessionPane* pane) const {
  RECT r{};
  GetWindowRect(pane->view->window, &r);
  return r;
}

void TwoTabs::click(const ui::Widget* widget) { kvtest::click_widget(window, widget); }

void show_picture(SessionEngine& engine) {
  engine.count_start_for_tests();
  engine.state_changed.notify(SessionEngine::Connecting);
  engine.state_changed.notify(SessionEngine::Connected);
  engine.admitted.notify();
  engine.picture_size.notify(1280, 720);
  kvtest::drain_ui();
}

void start_connecting(SessionEngine& engine) {
  engine.count_start_for_tests();
  engine.state_changed.notify(SessionEngine::Connecting);
  kvtest::drain_ui();
}

void end_session(SessionEngine& engine, int kind, const std::wstring& text) {
  engine.count_start_for_tests();
  engine.state_changed.notify(SessionEngine::Connecting);
  engine.state_changed.notify(SessionEngine::Connected);
  // Set ahead of the Idle and ended signals, so that their listeners already find the code.
  engine.set_end_code_for_tests(kind);
  engine.state_changed.notify(SessionEngine::Idle);
  engine.ended.notify(text);
  kvtest::drain_ui();
}

}  // namespace wintest
