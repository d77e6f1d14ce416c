// Helpers of the controller session engine tests: a clock that jumps instead
// of sleeping, a recorder of everything the engine publishes, and the set-up
// of a signed-in controller with the API test server.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kvtest {

// The engine clock as now_ms plus an offset: each pause of the attempt loop
// is recorded and moves the offset at once, and the test may move it too.
// Installed for its lifetime.
class JumpClock : public kelvaron::EngineClock {
 public:
  JumpClock();
  ~JumpClock() override;
  int64_t now() override;
  void pause(int64_t ms, const std::atomic<bool>& running) override;

  void advance(int64_t ms) { offset_ += ms; }
  // From now on the clock moves only by advance and the engine's pauses.
  void stop_time();
  std::vector<int64_t> pauses();

 private:
  std::atomic<int64_t> offset_{0};
  std::atomic<int64_t> stopped_at_{0};  // 0: running
  std::mutex mutex_;
  std::vector<int64_t> pauses_;
};

// Moves `clock` on a status period at a time until the engine logged `n`
// more of its once-a-second status lines ("hud fps="): it made `n` passes,
// each with a second of its time gone by.
bool more_passes(JumpClock& clock, const LogCapture& lines, size_t n);
// Such passes until `line` was logged `count` times in all, at most `limit`.
bool passes_until(JumpClock& clock, const LogCapture& lines, const std::string& line, size_t count, int limit = 30);

// Everything an engine publishes, recorded on the UI thread. Construct it on
// the UI thread (the test's), before start.
class EngineLog {
 public:
  explicit EngineLog(kelvaron::SessionEngine& engine);

  std::vector<int> states;
  std::vector<std::wstring> statuses;
  std::vector<std::wstring> ended;
  std::vector<std::pair<std::wstring, std::wstring>> first_seen;
  std::vector<std::pair<std::wstring, std::wstring>> changed;
  int summaries = 0;
  int reconnects = -1;  // of the last summary
  std::vector<std::wstring> host_names;

  // Pumps the UI thread until the latest start has finished, joins the
  // engine thread and runs every task it posted (the end text and the
  // summary follow the end state).
  bool wait_finished(int timeout_ms = 60000);
  // Pumps until the engine state was published as Connected.
  bool wait_connected(int timeout_ms = 60000);
  bool saw_status(const std::wstring& text) const;

 private:
  kelvaron::SessionEngine& engine_;
  std::vector<kelvaron::Connection> connections_;
};

// A signed-in controller: the settings of the current data folder use the
// given relay (none: the relay is off), the API test server is the server
// API and a test account token is in force. The session tests keep one data
// folder per executable, since the trust store, the history and the device
// preferences are process-wide objects bound to the folder they first see.
class ControllerSetup {
 public:
  explicit ControllerSetup(const std::string& relay = "", nlohmann::json api_opts = nlohmann::json::object());

  ApiServer api;
  // Ticket requests that reached the server so far.
  size_t ticket_requests();

 private:
  EnvOverride api_env_;
  EnvOverride token_env_;
};

// A host in this test process: a real host Link on 127.0.0.1 that takes the
// engine's connection, answers its Pings and keeps everything it receives;
// the test sends whatever it wants the engine to see. The identity is this
// process's own, so the engine trusts it as a host on this machine.
class LocalHost {
 public:
  LocalHost();
  ~LocalHost();
  LocalHost(const LocalHost&) = delete;
  LocalHost& operator=(const LocalHost&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Serves the next connection on a thread of its own; wait_connected says
  // when its handshake succeeded.
  void serve();
  bool wait_connected(int timeout_ms = 30000);
  // The Hello (version 3, this name and capability bits) and one HostState.
  void admit(uint32_t caps = 0, const std::string& name = "local host");
  bool send(kelvaron::Packet&& message);
  void close();
  kelvaron::Link& link() { return link_; }

  std::vector<kelvaron::Packet> received();
  // Control messages of this kind received so far.
  std::vector<uint32_t> control_values(uint32_t kind);
  bool wait_control(uint32_t kind, size_t count = 1, int timeout_ms = 30000);
  bool wait_type(uint32_t type, size_t count = 1, int timeout_ms = 30000);

 private:
  void collect();

  kelvaron::Link link_;
  uint16_t port_ = 0;
  std::thread server_;
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::vector<kelvaron::Packet> received_;  // under mutex_
};

// A plain top-level window made on the calling (UI) thread for the engine to
// present into; destroyed with the object.
class SessionWindow {
 public:
  SessionWindow(int x, int y, int width, int height);
  ~SessionWindow();
  HWND hwnd() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

// The colour of one screen pixel as {B, G, R}, read with BitBlt.
std::array<uint8_t, 3> screen_pixel(int x, int y);

// VP9 pictures of colour bars: the first a key frame, the rest inter frames
// of a slowly changing picture.
std::vector<std::vector<uint8_t>> vp9_bars(int width, int height, int count);
kelvaron::Packet video_packet(uint32_t codec, uint32_t width, uint32_t height, const std::vector<uint8_t>& payload,
                              bool is_444 = false);

// A test environment that keeps one data folder (a profile of its own) for
// the whole executable; each session test executable registers it once.
::testing::Environment* one_profile_per_executable();

// A valid ticket text (43 characters) whose last characters name it.
std::string ticket_text(char tag);

}  // namespace kvtest
