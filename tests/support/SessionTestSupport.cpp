#include "support/SessionTestSupport.h"

#include <algorithm>

#include "core/base/Text.h"
#include "core/store/Settings.h"
#include "support/ProfileScope.h"
#include "support/UiLoop.h"

namespace kvtest {

JumpClock::JumpClock() { kelvaron::set_engine_clock_for_tests(this); }

JumpClock::~JumpClock() { kelvaron::set_engine_clock_for_tests(nullptr); }

int64_t JumpClock::now() { return kelvaron::now_ms() + offset_.load(); }

void JumpClock::pause(int64_t ms, const std::atomic<bool>& running) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.push_back(ms);
  }
  if (running.load()) offset_ += ms;
  Sleep(1);
}

std::vector<int64_t> JumpClock::pauses() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pauses_;
}

EngineLog::EngineLog(kelvaron::SessionEngine& engine) : engine_(engine) {
  connections_.push_back(engine.state_changed.connect([this](int s) { states.push_back(s); }));
  connections_.push_back(engine.status_text.connect([this](const std::wstring& t) { statuses.push_back(t); }));
  connections_.push_back(engine.ended.connect([this](const std::wstring& t) { ended.push_back(t); }));
  connections_.push_back(engine.identity_first_seen.connect(
      [this](const std::wstring& key, const std::wstring& fp) { first_seen.emplace_back(key, fp); }));
  connections_.push_back(engine.identity_changed.connect(
      [this](const std::wstring& key, const std::wstring& fp) { changed.emplace_back(key, fp); }));
  connections_.push_back(
      engine.session_summary.connect([this](uint32_t, uint64_t, int, int) { ++summaries; }));
  connections_.push_back(engine.host_name.connect([this](const std::wstring& n) { host_names.push_back(n); }));
}

bool EngineLog::wait_finished(int timeout_ms) {
  if (!pump_ui_until([this] { return engine_.ends == engine_.starts && engine_.end_code.load() != 0; },
                     static_cast<DWORD>(timeout_ms)))
    return false;
  engine_.stop();
  return drain_ui();
}

bool EngineLog::wait_connected(int timeout_ms) {
  return pump_ui_until(
      [this] { return std::find(states.begin(), states.end(), kelvaron::SessionEngine::Connected) != states.end(); },
      static_cast<DWORD>(timeout_ms));
}

bool EngineLog::saw_status(const std::wstring& text) const {
  return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
}

ControllerSetup::ControllerSetup(const std::string& relay, nlohmann::json api_opts)
    : api(std::move(api_opts)),
      api_env_(L"KELVARON_API", kelvaron::utf8_to_wide(api.base())),
      token_env_(L"KELVARON_TEST_ACCOUNT_TOKEN", L"test-token") {
  kelvaron::Settings settings = kelvaron::load_settings();
  settings.relay = relay.empty() ? 0 : 1;
  if (!relay.empty()) settings.relay_server = relay;
  kelvaron::save_settings(settings);
}

size_t ControllerSetup::ticket_requests() { return api.requests("POST /api/v1/connect/ticket").size(); }

namespace {

class OneProfile : public ::testing::Environment {
 public:
  void SetUp() override { profile_ = std::make_unique<ProfileScope>(); }
  void TearDown() override { profile_.reset(); }

 private:
  std::unique_ptr<ProfileScope> profile_;
};

}  // namespace

::testing::Environment* one_profile_per_executable() { return new OneProfile; }

std::string ticket_text(char tag) { return std::string(40, 'T') + "-_" + tag; }

}  // namespace kvtest
