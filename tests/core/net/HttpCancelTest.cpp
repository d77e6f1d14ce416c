// What the HTTPS request helper must never do: close a WinHTTP handle under
// its owner (Wine hands a freed handle value to the next handle at once, so
// the owner could read another request's reply), or send a request body in
// clear text off this computer.
#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include "core/net/DeviceCodeClient.h"
#include "core/store/Settings.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"
#include "support/ProfileScope.h"

using namespace kelvaron;

namespace {

bool handle_open(HINTERNET handle) {
  DWORD value = 0;
  DWORD size = sizeof value;
  return WinHttpQueryOption(handle, WINHTTP_OPTION_CONNECT_TIMEOUT, &value, &size) != FALSE;
}

TEST(HttpCancelHandles, ACancelBetweenCallsLeavesTheHandleToItsOwner) {
  HINTERNET session = WinHttpOpen(L"Kelvaron test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  ASSERT_NE(session, nullptr);
  HttpCancel cancel;
  ASSERT_TRUE(cancel.attach(session));
  cancel.cancel();  // from another thread, while the owner is between two calls
  EXPECT_TRUE(cancel.cancelled());
  EXPECT_TRUE(handle_open(session)) << "the handle was closed under its owner";
  cancel.detach(session);  // the owner ends the request and closes it
  EXPECT_FALSE(handle_open(session));
}

TEST(ClearTextRequests, ABodyNeverGoesOverPlainHttpOffTheMachine) {
  const kvtest::NetServers& servers = kvtest::net_servers();
  ASSERT_TRUE(servers.ok) << servers.error;
  kvtest::ProfileScope profile;
  kvtest::LogCapture log;
  // Through the test proxy, which takes every host name to 127.0.0.1: should
  // the request go out after all, it still stays on this computer.
  Settings settings = load_settings();
  settings.proxy_type = 1;
  settings.proxy_host = "127.0.0.1";
  settings.proxy_port = servers.proxy;
  ASSERT_EQ(save_settings(settings), kSettingsSaved);
  const std::string before = kvtest::plain_http_get(servers.http, "/proxylog");

  std::string reply;
  const std::string remote = "http://api.kelvaron.test:" + std::to_string(servers.http) + "/echo";
  EXPECT_EQ(http_post(remote, R"({"password": "sign-in secret"})", &reply, nullptr), 0u);
  EXPECT_EQ(kvtest::plain_http_get(servers.http, "/proxylog"), before) << "the request reached the proxy";
  EXPECT_EQ(log.count("http: not sending a request body over plain http to api.kelvaron.test, request not sent"), 1u)
      << log.text();
  // A body-less download still goes (the proxy then asks for the login that
  // plain http does not carry); loopback may be spoken to in clear.
  EXPECT_EQ(http_get(remote, 4096, &reply, nullptr), 407u);
  const std::string local = "http://127.0.0.1:" + std::to_string(servers.http) + "/echo";
  EXPECT_EQ(http_post(local, "{}", &reply, nullptr), 200u);
}

}  // namespace
