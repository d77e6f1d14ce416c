// A session pane on a real, unstarted or running, session engine inside a
// plain top-level window, with the application clock and the pane's timers
// under the test's control, and a record of every banner and stage the pane
// announced.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/session/SessionPane.h"
#include "app/shell/AppClock.h"
#include "engine/session/SessionEngine.h"
#include "support/SessionHost.h"

namespace panetest {

// The application clock at a time the test moves. Every UiTimer start is
// recorded; with `jump` set the clock moves on by the requested delay and the
// timer fires at once, else the timer waits ten minutes (that is, never
// within a test).
class PaneClock : public kelvaron::AppClock {
 public:
  PaneClock();
  ~PaneClock() override;
  PaneClock(const PaneClock&) = delete;
  PaneClock& operator=(const PaneClock&) = delete;
  int64_t now() override { return t.load(); }
  void advance(int64_t ms) { t += ms; }
  // The delays asked for so far; cleared by take.
  std::vector<uint32_t> take();

  std::atomic<int64_t> t{1000000};
  std::atomic<bool> jump{false};

 private:
  std::mutex mutex_;
  std::vector<uint32_t> requested_;
};

// A top-level window for the pane's view and dialogs.
class OwnerWindow {
 public:
  OwnerWindow();
  ~OwnerWindow();
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  HWND hwnd() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

// A pane as a session window holds it: its banner and stage callbacks
// recorded. The engine is the test's.
struct PaneRig {
  explicit PaneRig(kelvaron::SessionEngine& engine);
  ~PaneRig();
  // The texts the banner line showed, in order (empty when it cleared).
  std::vector<std::wstring> banners;
  std::vector<int> stages;  // the stage at every onStageChanged
  OwnerWindow owner;
  std::unique_ptr<kelvaron::SessionPane> pane;
};

// The options a session opens with by default.
kelvaron::SessionOptions default_options();

std::wstring w(const char* utf8);
// The values of the Control messages of one kind the scripted host received.
std::vector<uint32_t> host_controls(kvtest::SessionHost& host, int kind);
// Whether `texts` holds `text`.
bool has(const std::vector<std::wstring>& texts, const std::wstring& text);

}  // namespace panetest
