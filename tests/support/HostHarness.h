// The two processes of a host session test: the host test program
// (tests/fixtures/host_program.cpp) on a data folder of its own, and
// link_peer.exe as a scripted controller (tests/fixtures/peer/SessionScript.h).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/link/Packet.h"
#include "support/ApiServer.h"
#include "support/ProfileScope.h"
#include "support/ScriptedProcess.h"
#include "support/TestSupport.h"

namespace kvtest {

constexpr int kSlowMs = 60000;
// Each handshake step of the test hosts and controllers may take this long:
// a freshly started program beside a loaded machine's other work can take
// seconds between the relay's pairing and its first handshake bytes. No
// test here is about the handshake's own time-out (the link tests are).
constexpr int kHandshakeStepMs = 15000;
// 43 characters of the base64url alphabet: a well-formed connect ticket.
inline const std::string kGoodTicket = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_";  // safety net for steps that take seconds on a loaded machine

class HostProgram {
 public:
  // The host's identity key is made in its data folder, and an API test
  // server that knows it verifies the connect tickets (KELVARON_API).
  HostProgram();
  // After a failed test, prints the program's log for the record.
  ~HostProgram();
  // Merged into the host's settings.json before it starts ("relay" is off
  // unless a test turns it on).
  void settings(const nlohmann::json& values);
  // Merges `values` and writes settings.json now, as the settings page saves
  // them while the program runs.
  bool save_settings(const nlohmann::json& values);
  // Starts the program and the engine; the port is a free one unless given.
  // Switches the program should see are set with EnvOverride before this.
  // `before`, when given, is one command the program runs before the engine starts.
  bool start(const std::string& answer = "never", uint16_t port = 0, const nlohmann::json& before = nullptr);
  bool command(const nlohmann::json& c) { return process.send(c); }
  // The first firing of signal `number` (from event index `from` on) whose
  // arguments `match` accepts.
  nlohmann::json signal(int number, const std::function<bool(const nlohmann::json&)>& match = nullptr,
                        int timeout_ms = 60000, size_t from = 0);
  // The same for the signals of the guest engines the program runs.
  nlohmann::json guest_signal(int number, const std::function<bool(const nlohmann::json&)>& match = nullptr,
                              int timeout_ms = 60000, size_t from = 0);
  bool fired(int number, size_t from = 0);
  size_t count(int number);
  // The log comes on a pipe of its own, behind the events: true once a mark
  // the program logs now has arrived, and with it every line logged before.
  // A test that looks for a line's absence asks this first.
  bool log_caught_up();
  // The host's history.json records.
  nlohmann::json history();
  const std::wstring& profile_dir() const { return profile_.dir(); }
  const std::wstring& profile_name() const { return profile_name_; }
  // DPAPI-protected base64 of a secret, as settings.json keeps it.
  static std::string protect(const std::string& secret);

  // The profile goes last, after the program has ended.
 private:
  ProfileScope profile_;

 public:
  ScriptedProcess process;
  uint16_t port = 0;
  std::unique_ptr<ApiServer> server;
  std::string identity;  // the host's public key, hex
  // Set before start: more program arguments, and another KELVARON_API than
  // the test server's.
  std::wstring extra_args;
  // Set before start: a Unix script that runs the program elsewhere (another
  // Wine prefix), as ScriptedProcess::start_unix does.
  std::wstring launcher;
  // Set before start: no --port, the settings' "port" is the one.
  bool port_from_settings = false;
  std::string api_base;
  // The device code of the last identity signal, digits only.
  std::string device_code();
  // The access-password text of the last identity signal.
  std::string password();

 private:
  std::wstring profile_name_;
  nlohmann::json settings_ = nlohmann::json::object();
};

class Controller {
 public:
  Controller() = default;
  // A failed test prints the end of the controller's log beside the host's.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  bool connect(uint16_t port, const std::string& from = "", const std::string& password = "",
               const std::wstring& key_file = L"");
  // Through a relay, asking it for the host's device code.
  bool connect_relay(const std::string& relay, const std::string& device, const std::string& password = "",
                     const std::wstring& key_file = L"");
  bool connected_ok() const { return connected_ok_; }
  nlohmann::json connected_event() const { return connected_; }
  // A connect ticket (unless `ticket` is "-") and then the Hello.
  bool hello(uint32_t flags = 0x8, const std::string& name = "controller", uint32_t resume = 0, uint32_t version = 3,
             const std::string& ticket = kGoodTicket);
  bool send_ticket(const std::string& ticket);
  bool control(uint32_t kind, uint32_t value) { return process.send({{"cmd", "control"}, {"kind", kind}, {"value", value}}); }
  // One absolute pointer message at (x, y), 0..1 of the host's screen, with `buttons` held.
  bool pointer(float x, float y, uint32_t buttons);
  // The first message of `type` (and Control `kind`) from event index `from`.
  nlohmann::json message(uint32_t type, int64_t kind = -1, int timeout_ms = 60000, size_t from = 0);
  nlohmann::json end_session(int timeout_ms = 60000) { return message(6, 15, timeout_ms); }
  bool closed(int timeout_ms = 60000);
  kelvaron::Packet packet_of(const nlohmann::json& event) const;

  ScriptedProcess process;
  // Where connect finds the host.
  std::string host_address = "127.0.0.1";
  // Set before connect: how long the controller waits for the host to take
  // its connection before its own handshake and that handshake's time-outs
  // start (0: not at all, as a real controller).
  int await_host_ms = 0;
  // Set before connect: how many connections it makes, a quarter second
  // apart, until the host lets one in.
  int attempts = 1;

 private:
  bool connected_ok_ = false;
  nlohmann::json connected_;
};

// Held by a test that never looks at the host's picture: host programs
// started meanwhile see one small display (the screen's top-left corner), so
// that capturing and encoding cost little while they serve a session.
class SmallScreen {
 public:
  SmallScreen() = default;

 private:
  EnvOverride env_{L"KELVARON_FAKE_DISPLAYS", L"small"};
};

// A controller connected once the host lets it in (after a host-side end
// the host closes new connections for a while); null when it never is.
std::unique_ptr<Controller> connect_when_let_in(uint16_t port, const std::wstring& key_file = L"",
                                                const std::string& password = "");

// Whether a state signal's arguments say `state`.
inline bool state_is(const nlohmann::json& args, int state) {
  return args.is_array() && !args.empty() && args[0] == state;
}

// Whether a controller event is a Control message of `kind` with `value`.
inline bool control_is(const nlohmann::json& e, uint32_t kind, uint32_t value) {
  return e.value("event", std::string()) == "message" && e.value("type", 0u) == 6 &&
         e.value("kind", int64_t{-1}) == static_cast<int64_t>(kind) &&
         e.value("value", int64_t{-1}) == static_cast<int64_t>(value);
}

}  // namespace kvtest
