/*
 * Scripts relay instances that live in a separate fixture, sending one JSON line per request over
 * a new loopback connection and reading one JSON line back. The control port and the host are
 * looked up in the fixture's relay.txt. A FakeRelay gets an id and its ports when built and puts
 * that id into its later requests. RegistrarProbe and TestEnv sit on the registrar's side: the
 * probe collects callbacks under its mutex, and the environment supplies the clock, the pauses and
 * the socket waits. The waiting helpers all poll through eventually().
 */
#include "support/FakeRelay.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "core/net/Net.h"
#include "core/base/Text.h"
#include "support/NetTestSupport.h"

namespace kvtest {
namespace {

// How long a virtual-time wait really looks at the socket: long enough for
// the fixture to answer a PING on a loaded machine before ten virtual
// seconds have gone by.
constexpr int kRealLookMs = 40;

// A "name=value" line of the fixture's relay.txt, or "".
std::string relay_fact(const std::string& name) {
  const NetServers& servers = net_servers();
  if (!servers.ok) return std::string();
  std::istringstream in(read_file(servers.dir + L"\\relay.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // Matching at position 0 with the "=" included keeps a name from hitting a longer one: "relay"
    // does not match "relay_host=...". The first matching line wins.
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return std::string();
}

uint16_t control_port() {
  // Looked up on the first call and kept for the life of the process. A missing file or name gives
  // 0, which is kept too, so relay_control() then answers with its "not running" error each time.
  static const uint16_t port = static_cast<uint16_t>(std::atoi(relay_fact("relay_control").c_str()));
  return port;
}

}  // namespace

nlohmann::json relay_control(const nlohmann::json& request) {
  const uint16_t port = control_port();
  if (port == 0) return {{"error", "the relay fixture is not running (relay.txt missing)"}};
  SOCKET s = connect_loopback(port);
  if (s == 0) return {{"error", "cannot reach the relay fixture"}};
  send_all(s, request.dump() + "\n");
  const std::string reply = recv_until(s, "\n", 15000);
  closesocket(s);
  // The false turns parse exceptions off: an empty or cut-off reply comes back as a discarded
  // value and becomes an error object for the caller to look at.
  const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) return {{"error", "no answer from the relay fixture"}};
  return parsed;
}

std::string relay_host() {
  static const std::string host = [] {
    const std::string h = relay_fact("relay_host");
    return h.empty() ? std::string("127.0.0.1") : h;
  }();
  return host;
}

FakeRelay::FakeRelay(const nlohmann::json& opts) {
  const nlohmann::json reply = relay_control({{"cmd", "new"}, {"opts", opts}});
  // An error reply has no "id". The failure is not fatal to the test, so the object lives on with
  // id_ 0: ok() is false and the destructor sends no "close".
  if (!reply.contains("id")) {
    ADD_FAILURE() << "relay fixture: " << reply.dump();
    return;
  }
  id_ = reply["id"].get<int>();
  port_ = reply["port"].get<uint16_t>();
  ws_port_ = reply["ws_port"].get<uint16_t>();
}

FakeRelay::~FakeRelay() {
  if (id_) relay_control({{"cmd", "close"}, {"id", id_}});
}

void FakeRelay::set(const nlohmann::json& opts) { relay_control({{"cmd", "set"}, {"id", id_}, {"opts", opts}}); }

nlohmann::json FakeRelay::log() {
  const nlohmann::json reply = relay_control({{"cmd", "log"}, {"id", id_}});
  // A failed request reads as an empty log, so the counts built on it are 0.
  return reply.contains("log") ? reply["log"] : nlohmann::json::array();
}

std::vector<std::string> FakeRelay::received() {
  std::vector<std::string> lines;
  for (const auto& e : log()) {
    // In a log entry "d" is the kind and "l" the text: "<" marks a line the relay received, "*"
    // with "accept" a new connection.
    if (e["d"] == "<") lines.push_back(e["l"].get<std::string>());
  }
  return lines;
}

size_t FakeRelay::count_received(const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : received()) n += line.rfind(prefix, 0) == 0;
  return n;
}

size_t FakeRelay::accepted() {
  size_t n = 0;
  for (const auto& e : log()) n += e["d"] == "*" && e["l"] == "accept";
  return n;
}

bool FakeRelay::push(const std::string& device, const std::string& line) {
  // An error reply from relay_control() carries no "ok", so it counts as false here and in drop().
  return relay_control({{"cmd", "push"}, {"id", id_}, {"device", device}, {"line", line}}).value("ok", false);
}

bool FakeRelay::drop(const std::string& device) {
  return relay_control({{"cmd", "drop"}, {"id", id_}, {"device", device}}).value("ok", false);
}

nlohmann::json FakeRelay::state() { return relay_control({{"cmd", "state"}, {"id", id_}}); }

bool FakeRelay::wait_for(const std::function<bool(FakeRelay&)>& done) {
  return eventually([&] { return done(*this); });
}

std::string fixture_attest_key() {
  static const std::string key = relay_control({{"cmd", "info"}}).value("attest_pub", "");
  return key;
}

uint16_t net_socks_port() { return net_servers().socks; }

uint16_t net_http_proxy_port() { return net_servers().tinyproxy; }

kelvaron::RelayRegistrar::SocketCallback RegistrarProbe::socket_callback() {
  return [this](SOCKET s) {
    std::optional<kelvaron::JoinRecord> record;
    // Taken before the mutex is locked: the mutex is not recursive, and holding it across a call
    // into the registrar would block a callback that arrives meanwhile.
    if (take && registrar) record = registrar->take_join(s);
    std::lock_guard<std::mutex> lock(mutex);
    sockets.push_back(s);
    // The socket is kept even without a record, so sockets and records can differ in length and
    // must not be paired by index.
    if (record) records.push_back(*record);
  };
}

kelvaron::RelayRegistrar::StateCallback RegistrarProbe::state_callback() {
  return [this](kelvaron::RelayState state, const std::string& relay) {
    std::lock_guard<std::mutex> lock(mutex);
    states.emplace_back(state, relay);
  };
}

size_t RegistrarProbe::count(kelvaron::RelayState s) {
  std::lock_guard<std::mutex> lock(mutex);
  size_t n = 0;
  for (const auto& entry : states) n += entry.first == s;
  return n;
}

size_t RegistrarProbe::socket_count() {
  std::lock_guard<std::mutex> lock(mutex);
  return sockets.size();
}

bool RegistrarProbe::wait_state(kelvaron::RelayState s, size_t times) {
  // Counts the whole history, not the current state: a state reported before this call already
  // counts towards `times`.
  return eventually([&] { return count(s) >= times; });
}

bool RegistrarProbe::wait_sockets(size_t n) {
  return eventually([&] { return socket_count() >= n; });
}

RegistrarProbe::~RegistrarProbe() {
  // Reads the list without the mutex, so the registrar must have stopped calling back by now.
  for (SOCKET s : sockets) kelvaron::close_socket(s);
}

TestEnv::TestEnv(bool virtual_time, bool with_identity)
    : virtual_time_(virtual_time), with_identity_(with_identity) {}

int64_t TestEnv::now() {
  if (!virtual_time_) return kelvaron::now_ms();
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void TestEnv::pause(int64_t ms, const std::atomic<bool>& stop) {
  {
    // The inner block frees the mutex before the real pause, so that now() and pauses() do not
    // block for its length.
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.push_back(ms);
    if (virtual_time_) now_ += ms;
  }
  if (!virtual_time_) kelvaron::RegistrarEnv::pause(ms, stop);
}

int TestEnv::wait_readable(SOCKET s, int ms) {
  if (!virtual_time_) return kelvaron::wait_readable(s, ms);
  const int rc = kelvaron::wait_readable(s, kRealLookMs);
  // Data or an error is returned at once and leaves the virtual clock where it is.
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> lock(mutex_);
  // Landing exactly on the barrier is allowed, passing it is not. From 1000000 with a barrier at
  // 1025000 and waits of 10000, two empty waits reach 1020000; the third would give 1030000, so
  // the clock stays and parked_ is set.
  if (now_ + ms > barrier_) {
    parked_ = true;
  } else {
    now_ += ms;
  }
  return 0;
}

const kelvaron::IdentityKey& TestEnv::identity() {
  static const kelvaron::IdentityKey none;
  return with_identity_ ? test_identity() : none;
}

std::vector<std::string> TestEnv::local_addresses() { return addresses; }

bool TestEnv::watch_addresses() { return true; }

// Reading clears the flag, so a change is reported once, and two fired before a check are reported
// as one.
bool TestEnv::addresses_changed() { return changed_.exchange(false); }

void TestEnv::unwatch_addresses() {}

std::vector<int64_t> TestEnv::pauses() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pauses_;
}

void TestEnv::set_barrier(int64_t t) {
  std::lock_guard<std::mutex> lock(mutex_);
  barrier_ = t;
  // Cleared together with the new barrier, so that wait_parked() cannot be satisfied by a stop at
  // the previous one.
  parked_ = false;
}

bool TestEnv::wait_parked() {
  return eventually([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_;
  });
}

const std::string& test_device_id() {
  static const std::string id = "314159265";
  return id;
}

const kelvaron::IdentityKey& test_identity() {
  static const std::unique_ptr<kelvaron::IdentityKey> key = kelvaron::IdentityKey::generate();
  return *key;
}

bool eventually(const std::function<bool()>& done, int timeout_ms) {
  // Uses the real clock even when TestEnv's is virtual. The condition is tested before the
  // deadline, so it runs at least once, even with a timeout of 0.
  const int64_t end = kelvaron::now_ms() + timeout_ms;
  for (;;) {
    if (done()) return true;
    if (kelvaron::now_ms() > end) return false;
    Sleep(10);
  }
}

}  // namespace kvtest
