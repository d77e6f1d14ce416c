// Two processes (the link_peer fixture) run the handshake over loopback and
// exchange one session message each way: the cases of a table are connections
// between the same two processes, and the identity kept in a key file is
// checked across fresh ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/base/Text.h"
#include "support/ChildProcess.h"
#include "support/HostHarness.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

struct PeerRun {
  nlohmann::json host;
  nlohmann::json client;
};

std::vector<nlohmann::json> lines_of(const std::wstring& path) {
  std::vector<nlohmann::json> lines;
  const std::string text = kvtest::read_file(path);
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) lines.push_back(nlohmann::json::parse(text.substr(at, end - at), nullptr, false));
    at = end + 1;
  }
  return lines;
}

// The two peer processes, with their options; each prints one line per
// connection, and `connections` are expected.
std::vector<PeerRun> run_peer_processes(const std::wstring& host_args, const std::wstring& client_args,
                                        size_t connections) {
  kvtest::TempDir dir;
  // Each step of the handshake waits as long as the test hosts do: on a
  // loaded machine a host's password checks (two derivations for every
  // password it holds) took longer than the client's 2.5 s.
  const std::wstring exe = L"\"" + kvtest::exe_dir() + L"\\link_peer.exe\" --handshake-ms " +
                           std::to_wstring(kvtest::kHandshakeStepMs);
  kvtest::ChildProcess host;
  EXPECT_TRUE(host.start(exe + L" --listen 0 --port-file \"" + (dir / L"port") + L"\" " + host_args,
                         dir / L"host.out"));
  std::string port;
  for (int i = 0; i < 400 && port.empty(); ++i) {
    port = kvtest::read_file(dir / L"port");
    if (port.empty()) Sleep(50);
  }
  EXPECT_FALSE(port.empty()) << "the host peer did not listen";
  kvtest::ChildProcess client;
  EXPECT_TRUE(client.start(exe + L" --connect 127.0.0.1:" + utf8_to_wide(port) + L" " + client_args,
                           dir / L"client.out"));
  // A safety net for a loaded machine: each connection takes well under a second.
  EXPECT_EQ(client.wait(120000), 0u);
  EXPECT_EQ(host.wait(120000), 0u);
  const std::vector<nlohmann::json> hosts = lines_of(dir / L"host.out"), clients = lines_of(dir / L"client.out");
  EXPECT_EQ(hosts.size(), connections);
  EXPECT_EQ(clients.size(), connections);
  std::vector<PeerRun> runs;
  for (size_t i = 0; i < connections; ++i)
    runs.push_back({i < hosts.size() ? hosts[i] : nlohmann::json(), i < clients.size() ? clients[i] : nlohmann::json()});
  return runs;
}

PeerRun run_peers(const std::wstring& host_args, const std::wstring& client_args) {
  return run_peer_processes(host_args, client_args, 1)[0];
}

// Each case is one connection between the same two peer processes, with
// options of its own (single words) on either side.
struct PeerCase {
  std::wstring host, client;
};

std::vector<PeerRun> run_peers(const std::vector<PeerCase>& cases) {
  kvtest::TempDir dir;
  std::string host_lines, client_lines;
  for (const PeerCase& c : cases) {
    host_lines += wide_to_utf8(c.host) + "\n";
    client_lines += wide_to_utf8(c.client) + "\n";
  }
  EXPECT_TRUE(kvtest::write_file(dir / L"host.each", host_lines));
  EXPECT_TRUE(kvtest::write_file(dir / L"client.each", client_lines));
  return run_peer_processes(L"--each \"" + (dir / L"host.each") + L"\"", L"--each \"" + (dir / L"client.each") + L"\"",
                            cases.size());
}

TEST(LinkPeerProcess, SealedLinksCarryAMessageEachWay) {
  struct Case {
    const wchar_t* what;
    std::wstring host, client;
    bool bound;
    int index;
    bool trusted;
  } cases[] = {
      {L"no password", L"", L"", false, -1, false},
      {L"password", L"--password pw1", L"--password pw1", true, 0, false},
      {L"second password", L"--password pw1 --second pw2", L"--password pw2", true, 1, false},
      {L"reverse code", L"--reverse 123456", L"--password 123456", true, 2, false},
      {L"trusted without password", L"--password pw1 --require-password --verdict trusted", L"", false, -1, true},
  };
  std::vector<PeerCase> runs_of;
  for (const Case& c : cases) runs_of.push_back({c.host, c.client});
  const std::vector<PeerRun> runs = run_peers(runs_of);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    const PeerRun& run = runs[i];
    ASSERT_TRUE(run.host.is_object() && run.client.is_object()) << c.what;
    EXPECT_EQ(run.host["code"], 0) << c.what;
    EXPECT_EQ(run.client["code"], 0) << c.what;
    EXPECT_EQ(run.host["fingerprint"], run.client["own_fingerprint"]) << c.what;
    EXPECT_EQ(run.client["fingerprint"], run.host["own_fingerprint"]) << c.what;
    EXPECT_EQ(run.host["bound"], c.bound) << c.what;
    EXPECT_EQ(run.client["bound"], c.bound) << c.what;
    EXPECT_EQ(run.host["password_index"], c.index) << c.what;
    EXPECT_EQ(run.host["trusted"], c.trusted) << c.what;
    EXPECT_EQ(run.host["received"], "from client") << c.what;
    EXPECT_EQ(run.client["received"], "from host") << c.what;
  }
}

TEST(LinkPeerProcess, FailedHandshakesReportTheirCodes) {
  struct Case {
    const wchar_t* what;
    std::wstring host, client;
    int host_code, client_code;
  } cases[] = {
      {L"wrong password", L"--password right", L"--password wrong", 3, 3},
      {L"password required", L"--password pw1 --require-password", L"", 4, 4},
      {L"host refuses the controller", L"--verdict refuse", L"", 6, 6},
      {L"probe", L"--password pw1", L"--probe --password pw1", 1, 7},
  };
  std::vector<PeerCase> runs_of;
  for (const Case& c : cases) runs_of.push_back({c.host, c.client});
  runs_of.push_back({L"", L"--probe"});
  const std::vector<PeerRun> runs = run_peers(runs_of);
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    const Case& c = cases[i];
    const PeerRun& run = runs[i];
    ASSERT_TRUE(run.host.is_object() && run.client.is_object()) << c.what;
    EXPECT_EQ(run.host["code"], c.host_code) << c.what;
    EXPECT_EQ(run.client["code"], c.client_code) << c.what;
    EXPECT_FALSE(run.host.contains("received")) << c.what;
  }
  // A probe learns the host's identity without proving anything.
  ASSERT_EQ(runs.size(), runs_of.size());
  EXPECT_EQ(runs.back().client["fingerprint"], runs.back().host["own_fingerprint"]);
}

TEST(LinkPeerProcess, HostIdentityFromItsKeyFileIsStableAcrossRuns) {
  kvtest::TempDir keys;
  const std::wstring host = L"--key-file \"" + (keys / L"identity.key") + L"\"";
  const PeerRun first = run_peers(host, L"");
  const PeerRun second = run_peers(host, L"");
  ASSERT_EQ(first.client["code"], 0);
  EXPECT_EQ(second.client["fingerprint"], first.client["fingerprint"]);
  EXPECT_NE(second.host["fingerprint"], first.host["fingerprint"]);  // the clients' keys were temporary
}

}  // namespace
