/*
 * Brings up the host side of a session in steps that depend on each other: relay, screen window,
 * host program, then its registration at the relay. start() stops at the first step that fails and
 * reports that one, so a later timeout does not hide the cause. After that, tests read the screen
 * window's events through recorded().
 */
#include "support/E2eHost.h"

#include <gtest/gtest.h>

#include "core/base/Text.h"
#include "core/relay/RelayDial.h"

using nlohmann::json;

namespace kvtest {

bool signal_state_is(const json& args, int state) {
  // The checks before args[0] make empty or non-array arguments count as no match.
  return args.is_array() && !args.empty() && args[0] == state;
}

// The overrides are declared ahead of the other members, so they are constructed before the relay,
// host and controller and destroyed after them.
E2eHost::E2eHost()
    : attest_(L"KELVARON_RELAY_ATTEST_PUB", kelvaron::utf8_to_wide(fixture_attest_key())),
      no_tunnel_(L"KELVARON_RELAY_WS", L"off"),
      silent_(L"KELVARON_LAN_SILENT", L"1"),
      controller(relay.text(), json{{"keys", json::array({host.identity})}}) {}

E2eHost::~E2eHost() = default;

std::wstring E2eHost::launcher() { return kelvaron::utf8_to_wide(kelvaron::get_env("KELVARON_E2E_LAUNCHER")); }

bool E2eHost::start(const std::string& answer) {
  kelvaron::set_relay_443_first_until(0);
  if (!relay.ok()) {
    ADD_FAILURE() << "the relay fixture did not start";
    return false;
  }
  if (!screen.start_unix(launcher(), L"\"" + exe_dir() + L"\\input_recorder.exe\" --blocks 1")) {
    ADD_FAILURE() << "the screen window did not start";
    return false;
  }
  screen_ready = screen.wait_for("ready", kSlowMs);
  if (screen_ready.empty()) {
    ADD_FAILURE() << "the screen window never said ready";
    return false;
  }
  host.launcher = launcher();
  host.api_base = controller.api.base();
  host.settings({{"relay", 1}, {"relay_server", relay.text()}});
  if (!host.start(answer)) {
    ADD_FAILURE() << "the host program did not start";
    return false;
  }
  if (host.signal(0, [](const json& a) { return signal_state_is(a, 1); }, kSlowMs).empty()) {
    ADD_FAILURE() << "the host never listened";
    return false;
  }
  code = host.device_code();
  // Checked before the relay wait, which looks the host up by this code and could otherwise only
  // time out.
  if (code.size() != 9u) {
    ADD_FAILURE() << "device code '" << code << "'";
    return false;
  }
  if (!relay.wait_for([&](FakeRelay& r) { return r.state()["regs"].contains(code); })) {
    ADD_FAILURE() << "the host never registered at the relay";
    return false;
  }
  return true;
}

json E2eHost::recorded(const std::string& msg, size_t from, const std::function<bool(const json&)>& also) {
  // An event without "msg" compares as an empty string, and `also` runs only on events whose
  // message already matched.
  return screen.wait_event([&](const json& e) { return e.value("msg", std::string()) == msg && (!also || also(e)); },
                           kSlowMs, from);
}

}  // namespace kvtest
