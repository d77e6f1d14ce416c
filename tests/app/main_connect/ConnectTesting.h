// The real main window as a controller: in a profile and a preference root of
// the test's own, signed in against the server API fixture, its relay the
// test's relay fixture (which its own host registers with), LAN discovery
// silent. Hosts are the scripted session host registered at that relay under
// device codes of the test's choice.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/kit/TextView.h"
#include "app/main/MainWindow.h"
#include "app/pages/RemotePage.h"
#include "app/session/RemoteWindow.h"
#include "app/session/SessionPane.h"
#include "app/shell/Prefs.h"
#include "core/base/Text.h"
#include "core/relay/RelayDial.h"
#include "engine/host/HostEngine.h"
#include "engine/session/SessionEngine.h"
#include "support/ApiServer.h"
#include "support/FakeRelay.h"
#include "support/PrefRootScope.h"
#include "support/ProfileScope.h"
#include "support/QuietTaskTable.h"
#include "support/SessionHost.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"
#include "support/WideHandshake.h"

namespace kvtest {

// The session host's type number of Control messages.
constexpr uint32_t kControlMessage = 6;

class ConnectWindow {
 public:
  explicit ConnectWindow(const nlohmann::json& relayOpts = nlohmann::json::object())
      : relay(relayOpts),
        api_env_(L"KELVARON_API", kelvaron::utf8_to_wide(api.base())),
        token_env_(L"KELVARON_TEST_ACCOUNT_TOKEN", L"test-token"),
        attest_(L"KELVARON_RELAY_ATTEST_PUB", kelvaron::utf8_to_wide(fixture_attest_key())),
        no_tunnel_(L"KELVARON_RELAY_WS", L"off") {
    kelvaron::set_relay_443_first_until(0);
  }
  ~ConnectWindow() {
    window.reset();
    MSG quit{};
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }

  // Opens the window (started with `launch`) and waits until its host knows
  // its own device code.
  bool open(const kelvaron::LaunchOptions& launch = kelvaron::LaunchOptions{}) {
    if (!relay.ok()) return false;
    const nlohmann::json settings{{"relay", 1}, {"relay_server", relay.text()}, {"hide_wallpaper", 0}};
    if (!write_file(profile / L"settings.json", settings.dump())) return false;
    kelvaron::pref_set_bool("host/listen", true);
    use_ui_dispatcher();
    window = std::make_unique<kelvaron::MainWindow>(launch);
    kelvaron::MainWindow& w = *window;
    return w.Open() && pump_ui_until([&] { return !w.hostSide().deviceCode().empty(); }, 60000);
  }

  // A scripted host registered at the relay under `code`.
  std::unique_ptr<SessionHost> host(const std::string& code, const std::string& script = "hello;state",
                                    const std::string& password = "", int sessions = 1) {
    SessionHostOptions o;
    o.key_file = keys / kelvaron::utf8_to_wide(code + ".key");
    o.relay = relay.text();
    o.device = code;
    o.script = script;
    o.password = password;
    o.require_password = !password.empty();
    o.sessions = sessions;
    o.handshake_ms = kHandshakeStepMs;
    auto made = std::make_unique<SessionHost>(o);
    if (!made->ok()) return nullptr;
    if (!relay.wait_for([&](FakeRelay& r) { return r.state()["regs"].contains(code); })) return nullptr;
    return made;
  }

  std::wstring status() const { return window->widgets().remotePage->statusText->text; }
  kelvaron::SessionEngine* engine(size_t i) const {
    return i < window->sessions().engines().size() ? window->sessions().engines()[i].get() : nullptr;
  }
  // Pumps until the engine's state is `state` (it was delivered to the UI).
  bool wait_state(kelvaron::SessionEngine* e, int state, DWORD timeout_ms = 60000) {
    return pump_ui_until([&] { return e && e->state() == state; }, timeout_ms);
  }

  ProfileScope profile;
  PrefRootScope prefs;
  TempDir keys;
  ApiServer api;
  FakeRelay relay;
  std::unique_ptr<kelvaron::MainWindow> window;

 private:
  EnvOverride api_env_;
  EnvOverride token_env_;
  EnvOverride attest_;
  EnvOverride no_tunnel_;
  QuietTaskTable tasks_;
  // No test here is about how long a handshake step may take.
  WideHandshake wide_;
};

// Handshakes the host saw succeed.
inline size_t handshakes(SessionHost& host) {
  size_t n = 0;
  for (const nlohmann::json& line : host.lines()) {
    if (line.value("event", std::string()) == "handshake" && line.value("ok", false)) ++n;
  }
  return n;
}

}  // namespace kvtest
