/*
 * Builds what the pane tests stand on: a clock and timer hook under the test's control, a plain
 * owner window, and a rig that joins a pane to the test's engine and logs its banners and stages.
 * A PaneClock should exist before the rig, so that the pane's first timers already pass through
 * it.
 */
#include "app/pane/PaneTesting.h"

#include <algorithm>

#include "core/base/Text.h"
#include "core/signal/UiTimer.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace panetest {

namespace {

// The session tests keep one data folder for the whole executable: the trust
// store, the history and the settings are process-wide and bound to it.
[[maybe_unused]] ::testing::Environment* const kProfile =
    ::testing::AddGlobalTestEnvironment(kvtest::one_profile_per_executable());

LRESULT CALLBACK owner_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
  // Swallows the close request, which would otherwise destroy the window while hwnd_ still refers
  // to it.
  if (message == WM_CLOSE) return 0;
  return DefWindowProcW(hwnd, message, wp, lp);
}

}  // namespace

PaneClock::PaneClock() {
  set_app_clock_for_tests(this);
  // Notes each requested delay, then replaces it. Normally a timer gets ten minutes and so stays
  // silent during a test; with jump set, a 200 ms request moves the clock by 200 and fires after 1
  // ms.
  set_ui_timer_delay_for_tests([this](uint32_t ms) -> uint32_t {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requested_.push_back(ms);
    }
    if (!jump.load()) return 600000;
    t += ms;
    return 1;
  });
}

PaneClock::~PaneClock() {
  // Both hooks point at this object and must be gone before it is.
  set_ui_timer_delay_for_tests(nullptr);
  set_app_clock_for_tests(nullptr);
}

std::vector<uint32_t> PaneClock::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empties the record, so the next call returns only later requests.
  return std::exchange(requested_, {});
}

OwnerWindow::OwnerWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = owner_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KvPaneOwner";
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
  RegisterClassW(&wc);  // fails harmlessly once registered
  hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"pane owner", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 60, 60, 800,
                          600, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

OwnerWindow::~OwnerWindow() {
  if (hwnd_) DestroyWindow(hwnd_);
}

PaneRig::PaneRig(SessionEngine& engine) {
  kvtest::use_ui_dispatcher();
  pane = std::make_unique<SessionPane>(&engine, owner.hwnd());
  pane->onBannerChanged = [this] { banners.push_back(pane->banner.text); };
  pane->onStageChanged = [this] { stages.push_back(pane->stage); };
  pane->applySettings(default_options(), L"123456789");
  pane->setActive(true);
}

PaneRig::~PaneRig() {
  // Stop the engine, then run what it had already queued for the UI thread while the pane still
  // exists to receive it.
  pane->engine->stop();
  kvtest::drain_ui();
  pane.reset();
}

SessionOptions default_options() {
  SessionOptions o;
  o.quality = 1;
  o.frameRate = 0;
  o.customMbps = 20;
  return o;
}

std::wstring w(const char* utf8) { return utf8_to_wide(utf8); }

std::vector<uint32_t> host_controls(kvtest::SessionHost& host, int kind) {
  std::vector<uint32_t> out;
  for (const nlohmann::json& m : host.messages()) {
    // A message without a kind reads as -1 and matches no real kind; one without a value counts as
    // 0.
    if (m.value("type", 0) == 6 && m.value("kind", -1) == kind) out.push_back(m.value("value", 0u));
  }
  return out;
}

bool has(const std::vector<std::wstring>& texts, const std::wstring& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace panetest
