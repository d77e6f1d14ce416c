/*
 * Starts session_host.exe as a child process with a command line built from the options, then
 * learns what the child did from out.jsonl in the object's own temporary directory. Queries go
 * through lines(), which reads and parses the whole file again, so nothing is cached and the waits
 * are polls over growing output. The constructor blocks until the child has reported itself ready,
 * and takes the port and fingerprint from that report. A step that fails there returns early and
 * leaves ok() false.
 */
#include "support/SessionHost.h"

#include <sstream>

#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "support/LinkTestSupport.h"

namespace kvtest {

namespace {

// Keeps a value with spaces, such as a path, together as one argument.
std::wstring quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

}  // namespace

SessionHost::SessionHost(const SessionHostOptions& o) {
  std::wstring cmd = quoted(exe_dir() + L"\\session_host.exe") + L" --key-file " + quoted(o.key_file);
  if (o.port) cmd += L" --port " + std::to_wstring(o.port);
  if (!o.password.empty()) cmd += L" --password " + quoted(kelvaron::utf8_to_wide(o.password));
  if (o.require_password) cmd += L" --require-password";
  if (!o.script.empty()) cmd += L" --script " + quoted(kelvaron::utf8_to_wide(o.script));
  cmd += L" --sessions " + std::to_wstring(o.sessions);
  if (!o.cuts.empty()) cmd += L" --cuts " + kelvaron::utf8_to_wide(o.cuts);
  if (!o.relay.empty())
    cmd += L" --relay " + kelvaron::utf8_to_wide(o.relay) + L" --device " + kelvaron::utf8_to_wide(o.device);
  if (!o.register_key.empty()) cmd += L" --register-key " + quoted(o.register_key);
  if (o.handshake_ms > 0) cmd += L" --handshake-ms " + std::to_wstring(o.handshake_ms);
  if (!process_.start(cmd, dir_ / L"out.jsonl")) return;
  if (!wait_event("ready")) return;
  for (const auto& line : lines()) {
    if (line.value("event", "") != "ready") continue;
    // A missing field gives 0 here or an empty fingerprint below, and either one keeps ok_ false.
    port_ = line.value("port", 0);
    fingerprint_ = line.value("fingerprint", "");
  }
  // With a relay, listening is not enough. port_ and fingerprint_ are already set when this wait
  // fails, so callers must go by ok().
  if (!o.relay.empty() && !wait_event("registered")) return;
  ok_ = port_ != 0 && !fingerprint_.empty();
}

SessionHost::~SessionHost() = default;

std::vector<nlohmann::json> SessionHost::lines() {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(dir_ / L"out.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // A line still being written has no end yet and does not parse.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    // Parsing runs with exceptions off, so a bad line comes back as a discarded value and is
    // skipped.
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> SessionHost::messages() {
  std::vector<nlohmann::json> out;
  for (auto& line : lines())
    if (line.value("event", "") == "message") out.push_back(std::move(line));
  return out;
}

bool SessionHost::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& done, int timeout_ms) {
  return wait_until([&] { return done(lines()); }, timeout_ms);
}

bool SessionHost::wait_event(const std::string& event, int timeout_ms) {
  return wait_for(
      [&](const std::vector<nlohmann::json>& all) {
        for (const auto& l : all)
          if (l.value("event", "") == event) return true;
        return false;
      },
      timeout_ms);
}

bool SessionHost::wait_message(uint32_t type, int64_t kind, int timeout_ms) {
  return wait_for(
      [&](const std::vector<nlohmann::json>& all) {
        for (const auto& l : all) {
          if (l.value("event", "") != "message" || l.value("type", 0u) != type) continue;
          // A negative kind accepts every message of the type. A line without a kind counts as -1,
          // so it does not satisfy a wait for kind 2.
          if (kind < 0 || l.value("kind", -1) == kind) return true;
        }
        return false;
      },
      timeout_ms);
}

nlohmann::json SessionHost::last_message(uint32_t type, int64_t kind) {
  nlohmann::json found;
  // Later matches overwrite earlier ones, which leaves the last. Moving out is fine because
  // messages() returned a fresh vector.
  for (auto& m : messages())
    if (m.value("type", 0u) == type && (kind < 0 || m.value("kind", -1) == kind)) found = std::move(m);
  return found;
}

bool SessionHost::wait_exit(int timeout_ms) { return process_.wait(static_cast<DWORD>(timeout_ms)).has_value(); }

std::string key_file_fingerprint(const std::wstring& path) {
  const auto key = kelvaron::IdentityKey::load_or_create(path);
  return key && key->has_key() ? key->fingerprint() : std::string();
}

}  // namespace kvtest
