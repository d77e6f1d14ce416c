// Two processes (the link_peer fixture) run the handshake over loopback and
// exchange one session message each way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/Text.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

struct PeerRun {
  nlohmann::json host;
  nlohmann::json client;
};

nlohmann::json first_line(const std::wstring& path) {
  const std::string text = kvtest::read_file(path);
  return nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
}

PeerRun run_peers(const std::wstring& host_args, const std::wstring& client_args) {
  kvtest::TempDir dir;
  const std::wstring exe = L"\"" + kvtest::exe_dir() + L"\\link_peer.exe\"";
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
  EXPECT_EQ(client.wait(60000), 0u);
  EXPECT_EQ(host.wait(60000), 0u);
  return {first_line(dir / L"host.out"), first_line(dir / L"client.out")};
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
  for (const Case& c : cases) {
    const PeerRun run = run_peers(c.host, c.client);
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
  for (const Case& c : cases) {
    const PeerRun run = run_peers(c.host, c.client);
    ASSERT_TRUE(run.host.is_object() && run.client.is_object()) << c.what;
    EXPECT_EQ(run.host["code"], c.host_code) << c.what;
    EXPECT_EQ(run.client["code"], c.client_code) << c.what;
    EXPECT_FALSE(run.host.contains("received")) << c.what;
  }
  // A probe learns the host's identity without proving anything.
  const PeerRun probe = run_peers(L"", L"--probe");
  EXPECT_EQ(probe.client["fingerprint"], probe.host["own_fingerprint"]);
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
