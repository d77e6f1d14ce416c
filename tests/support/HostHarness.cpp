#include "support/HostHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/base/DataDir.h"
#include "core/base/Dpapi.h"
#include "core/base/Hex.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "support/FakeRelay.h"
#include "support/LinkTestSupport.h"

namespace kvtest {

HostProgram::HostProgram() : profile_name_(kelvaron::profile_name()) {
  const std::unique_ptr<kelvaron::IdentityKey> key =
      kelvaron::IdentityKey::load_or_create(profile_.dir() + L"\\identity.key");
  identity = kelvaron::to_hex(key->public_key().data(), key->public_key().size());
  server = std::make_unique<ApiServer>(nlohmann::json{{"keys", nlohmann::json::array({identity})}});
  // Nothing beyond loopback: the built-in relay only where a test puts one.
  settings_["relay"] = 0;
  settings_["relay_builtin"] = 1;  // marks "relay" as meant
  // The wallpaper belongs to the whole Wine prefix: hosts of tests running
  // side by side would hide and restore it under each other. Only the
  // wallpaper test turns hiding on.
  settings_["hide_wallpaper"] = 0;
}

namespace {

// The last `most` lines of a program's log, each marked with `who`, for a
// failed test.
void print_log_tail(const char* who, const std::vector<std::string>& lines, size_t most) {
  const size_t first = lines.size() > most ? lines.size() - most : 0;
  printf("---- %s log (%zu lines, last %zu)\n", who, lines.size(), lines.size() - first);
  for (size_t i = first; i < lines.size(); ++i) printf("%s| %s\n", who, lines[i].c_str());
  fflush(stdout);
}

}  // namespace

HostProgram::~HostProgram() {
  if (::testing::Test::HasFailure()) print_log_tail("host", process.logs(), 150);
}

void HostProgram::settings(const nlohmann::json& values) { settings_.update(values); }

bool HostProgram::save_settings(const nlohmann::json& values) {
  settings_.update(values);
  // The running host may have the file open for reading (it takes no
  // sharing), so a write can fail for a moment, as the settings page would
  // see it fail.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (write_file(profile_.dir() + L"\\settings.json", settings_.dump())) return true;
    Sleep(50);
  }
  return false;
}

bool HostProgram::start(const std::string& answer, uint16_t wanted_port, const nlohmann::json& before) {
  write_file(profile_.dir() + L"\\settings.json", settings_.dump());
  std::wstring cmd = L"\"" + exe_dir() + L"\\host_program.exe\" --profile " + profile_name_ + L" --answer " +
                     kelvaron::utf8_to_wide(answer);
  if (!port_from_settings) cmd += L" --port " + std::to_wstring(wanted_port != 0 ? wanted_port : free_port());
  cmd += L" --handshake-ms " + std::to_wstring(kHandshakeStepMs);
  if (!extra_args.empty()) cmd += L" " + extra_args;
  const auto launch = [&] {
    EnvOverride api(L"KELVARON_API", kelvaron::utf8_to_wide(api_base.empty() ? server->base() : api_base));
    return launcher.empty() ? process.start(cmd) : process.start_unix(launcher, cmd);
  };
  // Wine on a loaded machine has been seen to refuse a process start once in
  // a full run; the host program itself never ran then, so a second try
  // changes nothing the test looks at.
  bool launched = launch();
  if (!launched) {
    Sleep(1000);
    launched = launch();
  }
  if (!launched) {
    fprintf(stderr, "host_program did not launch\n");
    return false;
  }
  // What the program got to, for a start that does not finish.
  const auto stuck = [&](const char* waited) {
    const long code = process.running() ? -1 : process.wait_exit(0);
    fprintf(stderr, "host_program: no \"%s\" after %d ms (%s, exit code %ld, %zu events, %zu log lines)\n", waited,
            kSlowMs, process.running() ? "still running" : "ended", code, process.event_count(),
            process.logs().size());
    return false;
  };
  // Under load Wine has been seen to end a fresh process in its DLL
  // initialisation (STATUS_DLL_INIT_FAILED) before it ran a line of the
  // program; that start is tried once more, anything later counts.
  const auto wait_ready = [&] {
    const ULONGLONG deadline = GetTickCount64() + kSlowMs;
    while (GetTickCount64() < deadline) {
      if (!process.wait_for("ready", 200).empty()) return true;
      if (!process.running()) return !process.wait_for("ready", 500).empty();
    }
    return false;
  };
  bool ready = wait_ready();
  if (!ready && !process.running() && process.wait_exit(0) == static_cast<long>(STATUS_DLL_INIT_FAILED) &&
      process.event_count() == 0 && process.logs().empty()) {
    fprintf(stderr, "kelvaron-retry: host_program ended in its DLL initialisation; starting it once more\n");
    process.reset();
    ready = launch() && wait_ready();
  }
  if (!ready) return stuck("ready");
  if (before.is_object()) process.send(before);
  process.send({{"cmd", "start"}});
  const nlohmann::json started = process.wait_for("started", kSlowMs);
  if (started.empty()) return stuck("started");
  port = started.value("port", 0);
  return port != 0;
}

bool HostProgram::log_caught_up() {
  static std::atomic<int> marks{0};
  const std::string text = "mark-" + std::to_string(++marks);
  return command({{"cmd", "log_mark"}, {"text", text}}) && process.wait_log("test mark " + text, kSlowMs);
}

nlohmann::json HostProgram::signal(int number, const std::function<bool(const nlohmann::json&)>& match,
                                   int timeout_ms, size_t from) {
  return process.wait_event(
      [&](const nlohmann::json& e) {
        return e.contains("signal") && e["signal"] == number && (!match || match(e["args"]));
      },
      timeout_ms, from);
}

nlohmann::json HostProgram::guest_signal(int number, const std::function<bool(const nlohmann::json&)>& match,
                                         int timeout_ms, size_t from) {
  return process.wait_event(
      [&](const nlohmann::json& e) {
        return e.contains("guest_signal") && e["guest_signal"] == number && (!match || match(e["args"]));
      },
      timeout_ms, from);
}

std::string HostProgram::device_code() {
  std::string last;
  for (const nlohmann::json& e : process.events())
    if (e.contains("signal") && e["signal"] == 1) last = e["args"][0].get<std::string>();
  std::string digits;
  for (char c : last)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

bool HostProgram::fired(int number, size_t from) {
  const std::vector<nlohmann::json> all = process.events();
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].contains("signal") && all[i]["signal"] == number) return true;
  return false;
}

size_t HostProgram::count(int number) {
  size_t n = 0;
  for (const nlohmann::json& e : process.events())
    if (e.contains("signal") && e["signal"] == number) ++n;
  return n;
}

std::string HostProgram::password() {
  std::string last;
  for (const nlohmann::json& e : process.events())
    if (e.contains("signal") && e["signal"] == 1) last = e["args"][1].get<std::string>();
  return last;
}

std::string HostProgram::protect(const std::string& secret) {
  std::string out;
  kelvaron::dpapi_protect(secret, &out);
  return out;
}

nlohmann::json HostProgram::history() {
  const std::string text = read_file(profile_.dir() + L"\\history.json");
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::json::array();
  if (parsed.is_object() && parsed.contains("sessions")) return parsed["sessions"];
  return parsed;
}

bool Controller::connect(uint16_t port, const std::string& from, const std::string& password,
                         const std::wstring& key_file) {
  std::wstring cmd = L"\"" + exe_dir() + L"\\link_peer.exe\" --session --connect " +
                     kelvaron::utf8_to_wide(host_address) + L":" + std::to_wstring(port);
  if (!from.empty()) cmd += L" --from " + kelvaron::utf8_to_wide(from);
  if (!password.empty()) cmd += L" --password " + kelvaron::utf8_to_wide(password);
  if (!key_file.empty()) cmd += L" --key-file \"" + key_file + L"\"";
  if (await_host_ms > 0) cmd += L" --await-host " + std::to_wstring(await_host_ms);
  if (attempts > 1) cmd += L" --attempts " + std::to_wstring(attempts);
  cmd += L" --handshake-ms " + std::to_wstring(kHandshakeStepMs);
  if (!process.start(cmd)) return false;
  // Attempts after the first come a quarter second apart, each refused at once
  // or let in; the last one may take as long as a single connect.
  const int retries_ms = attempts > 1 ? kSlowMs + 250 * (attempts - 1) : 0;
  connected_ = process.wait_for("connected", kSlowMs + await_host_ms + retries_ms);
  connected_ok_ = connected_.value("ok", false);
  if (const int refusals = connected_.value("refusals", 0); refusals > 0) {
    fprintf(stderr, "kelvaron-retry: controller: the host closed %d connection(s) at once (its refusal after a "
                    "session's end) before %s\n", refusals, connected_ok_ ? "it let one in" : "the controller gave up");
  }
  // What the controller saw goes with the failure: its result code tells a
  // refused connection from a handshake the host ended.
  if (!connected_ok_) fprintf(stderr, "controller: no link to port %u: %s\n", port, connected_.dump().c_str());
  return connected_ok_;
}

Controller::~Controller() {
  if (::testing::Test::HasFailure()) print_log_tail("controller", process.logs(), 60);
}

bool Controller::connect_relay(const std::string& relay, const std::string& device, const std::string& password,
                               const std::wstring& key_file) {
  std::wstring cmd = L"\"" + exe_dir() + L"\\link_peer.exe\" --session --relay " + kelvaron::utf8_to_wide(relay) +
                     L" --device " + kelvaron::utf8_to_wide(device);
  if (!password.empty()) cmd += L" --password " + kelvaron::utf8_to_wide(password);
  if (!key_file.empty()) cmd += L" --key-file \"" + key_file + L"\"";
  if (await_host_ms > 0) cmd += L" --await-host " + std::to_wstring(await_host_ms);
  cmd += L" --handshake-ms " + std::to_wstring(kHandshakeStepMs);
  EnvOverride attest(L"KELVARON_RELAY_ATTEST_PUB", kelvaron::utf8_to_wide(fixture_attest_key()));
  if (!process.start(cmd)) return false;
  connected_ = process.wait_for("connected", kSlowMs + await_host_ms);
  connected_ok_ = connected_.value("ok", false);
  return connected_ok_;
}

bool Controller::pointer(float x, float y, uint32_t buttons) {
  std::vector<uint8_t> p;
  auto put32 = [&p](uint32_t v) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  uint32_t bits = 0;
  std::memcpy(&bits, &x, 4);
  put32(bits);
  std::memcpy(&bits, &y, 4);
  put32(bits);
  put32(buttons);
  put32(0);
  return process.send({{"cmd", "send"}, {"type", 3}, {"hex", kelvaron::to_hex(p.data(), p.size())}});
}

bool Controller::hello(uint32_t flags, const std::string& name, uint32_t resume, uint32_t version,
                       const std::string& ticket) {
  if (ticket != "-" && !send_ticket(ticket)) return false;
  return process.send({{"cmd", "hello"}, {"flags", flags}, {"name", name}, {"resume", resume}, {"version", version}});
}

bool Controller::send_ticket(const std::string& ticket) {
  return process.send({{"cmd", "send"}, {"type", 26}, {"text", ticket}});
}

nlohmann::json Controller::message(uint32_t type, int64_t kind, int timeout_ms, size_t from) {
  return process.wait_event(
      [&](const nlohmann::json& e) {
        if (e.value("event", std::string()) != "message" || e.value("type", 0u) != type) return false;
        return kind < 0 || e.value("kind", -1) == kind;
      },
      timeout_ms, from);
}

bool Controller::closed(int timeout_ms) { return !process.wait_for("closed", timeout_ms).empty(); }

kelvaron::Packet Controller::packet_of(const nlohmann::json& event) const {
  kelvaron::Packet p;
  p.type = event.value("type", 0u);
  p.a = event.value("a", 0u);
  p.b = event.value("b", 0u);
  p.sub = event.value("sub", 0u);
  if (event.contains("hex")) kelvaron::from_hex(event["hex"].get<std::string>(), &p.payload);
  return p;
}

std::unique_ptr<Controller> connect_when_let_in(uint16_t port, const std::wstring& key_file,
                                                const std::string& password) {
  // One controller process tries again itself, rather than a process started
  // for every closed connection.
  auto controller = std::make_unique<Controller>();
  controller->attempts = 60;
  if (controller->connect(port, "", password, key_file)) return controller;
  return nullptr;
}

}  // namespace kvtest
