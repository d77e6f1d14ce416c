/*
 * Gives the bar's tests a real session window with two kinds of tabs. connect() starts a scripted
 * host and an engine and returns once the pane shows the session, while quiet() opens a pane on an
 * engine that stays unstarted. The rig owns hosts and engines for its whole life, and its
 * destructor stops them and drains the UI queue while the window still exists.
 */
#include "app/session_bar/BarTesting.h"

#include "app/pane/PaneTesting.h"
#include "core/base/Text.h"
#include "support/HostHarness.h"
#include "support/UiLoop.h"
#include "ui/widget/Host.h"

using namespace kelvaron;

namespace bartest {

BarRig::BarRig() {
  kvtest::use_ui_dispatcher();
  ok = window.Open();
}

BarRig::~BarRig() {
  for (auto& h : hosts) h->engine.stop();
  for (auto& e : engines) e->stop();
  kvtest::drain_ui();
}

HostTab* BarRig::connect(const std::string& name, uint16_t port) {
  auto tab = std::make_unique<HostTab>();
  HostTab* t = tab.get();
  // Stored before any step can fail, so the destructor stops this engine too. The tab itself does
  // not move when the vector grows, so `t` stays valid.
  hosts.push_back(std::move(tab));
  // Caps: display follow and lock (22); features: chat (0).
  t->host = std::make_unique<kvtest::SessionHost>(kvtest::SessionHostOptions{
      .key_file = t->dir / L"host.key", .port = port, .script = "hello:3:" + name + ":4194304;state;ctl:37:1"});
  if (!t->host->ok()) return nullptr;
  const std::wstring address = utf8_to_wide(t->host->address());
  t->pane = window.openSession(&t->engine, nullptr, panetest::default_options(), address);
  if (!t->pane) return nullptr;
  t->engine.start(address, L"", false, false);
  // The engine's admission and the pane's own state and peer name may not arrive together, so all
  // three are awaited.
  if (!kvtest::pump_ui_until([&] {
        return t->engine.host_admitted() && t->pane->engineState == SessionEngine::Connected &&
               !t->pane->peerName.empty();
      }, kvtest::kSlowMs)) {
    return nullptr;
  }
  return t;
}

SessionPane* BarRig::quiet(const std::wstring& code, const std::wstring& label) {
  engines.push_back(std::make_unique<SessionEngine>());
  SessionPane* pane = window.openSession(engines.back().get(), nullptr, panetest::default_options(), code);
  if (pane && !label.empty()) {
    // No Hello arrives on an unstarted engine, so the name is set by hand and announced through
    // the pane's callback.
    pane->peerName = label;
    fire_callback(pane->onTitleChanged);
  }
  kvtest::drain_ui();
  return pane;
}

bool BarRig::toFront() {
  window.activate();
  return kvtest::pump_ui_until([&] { return GetForegroundWindow() == window.hwnd; });
}

void BarRig::resize(int width, int height) {
  SetWindowPos(window.hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  window.host->UpdateLayout();
  kvtest::drain_ui();
}

RECT screen_rect(const ui::Window& window, const ui::Widget* widget) {
  const ui::Rect r = widget->AbsoluteRect();
  // Each edge is scaled and rounded by itself, so widgets that touch still share an edge in
  // pixels: 10 at scale 1.25 is 12.5 and becomes 13 for both.
  POINT a{static_cast<LONG>(std::lround(r.left * window.scale)), static_cast<LONG>(std::lround(r.top * window.scale))};
  POINT b{static_cast<LONG>(std::lround(r.right * window.scale)),
          static_cast<LONG>(std::lround(r.bottom * window.scale))};
  ClientToScreen(window.hwnd, &a);
  ClientToScreen(window.hwnd, &b);
  return RECT{a.x, a.y, b.x, b.y};
}

}  // namespace bartest
