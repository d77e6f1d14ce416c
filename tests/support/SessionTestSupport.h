// Helpers of the controller session engine tests: a clock that jumps instead
// of sleeping, a recorder of everything the engine publishes, and the set-up
// of a signed-in controller with the API test server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"
#include "support/ApiServer.h"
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
  std::vector<int64_t> pauses();

 private:
  std::atomic<int64_t> offset_{0};
  std::mutex mutex_;
  std::vector<int64_t> pauses_;
};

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

// A test environment that keeps one data folder (a profile of its own) for
// the whole executable; each session test executable registers it once.
::testing::Environment* one_profile_per_executable();

// A valid ticket text (43 characters) whose last characters name it.
std::string ticket_text(char tag);

}  // namespace kvtest
