// The host identity check on direct connections: a first contact is shown to
// the user before the password goes out, a changed identity is refused until
// the user accepts exactly the one shown.
#include <gtest/gtest.h>

#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "core/store/TrustStore.h"
#include "engine/session/SessionEngine.h"
#include "support/LinkTestSupport.h"
#include "support/SessionHost.h"
#include "support/SessionTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

std::string pinned(const std::string& key) {
  std::string fp;
  TrustStore::instance().pinned_fingerprint(key, &fp);
  return fp;
}

TEST(SessionIdentity, FirstContactOnTheLanIsShownThenConfirmedAndPinned) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  kvtest::TempDir dir;
  kvtest::SessionHost host(
      {.key_file = dir / L"host.key", .password = "pw", .require_password = true, .script = "await:1"});
  ASSERT_TRUE(host.ok());
  const std::string key = host.address();

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  engine.start(utf8_to_wide(key), L"pw", false, false);
  ASSERT_TRUE(log.wait_finished());
  EXPECT_EQ(engine.end_code(), 20);
  EXPECT_EQ(engine.handshake_failure(), 7);
  EXPECT_EQ(log.ended, (std::vector<std::wstring>{L"首次连接，请核对对方设备指纹"}));
  ASSERT_EQ(log.first_seen.size(), 1u);
  EXPECT_EQ(log.first_seen[0].first, utf8_to_wide(key));
  EXPECT_EQ(log.first_seen[0].second, utf8_to_wide(short_fingerprint(host.fingerprint())));
  EXPECT_EQ(pinned(key), "");
  // The probe stopped before the password: the host saw no password proof.
  ASSERT_TRUE(host.wait_event("handshake"));
  EXPECT_FALSE(host.lines().back().value("ok", true));

  engine.start(utf8_to_wide(key), L"pw", false, true);
  ASSERT_TRUE(log.wait_connected());
  EXPECT_EQ(pinned(key), host.fingerprint());
  engine.stop();
  ASSERT_TRUE(log.wait_finished());
}

TEST(SessionIdentity, AChangedIdentityIsRefusedUntilAcceptedAndAThirdOneAgain) {
  kvtest::use_ui_dispatcher();
  kvtest::ControllerSetup controller;
  kvtest::TempDir dir;
  const uint16_t port = kvtest::free_port();
  const std::string key = "127.0.0.1:" + std::to_string(port);
  const std::string old_fp(64, 'c');
  TrustStore::instance().note_host(key, old_fp, "");

  SessionEngine engine;
  kvtest::EngineLog log(engine);
  {  // Host A where C was pinned.
    kvtest::SessionHost host({.key_file = dir / L"a.key", .port = port, .password = "pw"});
    ASSERT_TRUE(host.ok());
    engine.start(utf8_to_wide(key), L"pw", false, false);
    ASSERT_TRUE(log.wait_finished());
    EXPECT_EQ(log.ended.back(), L"对方设备指纹已变化");
    EXPECT_EQ(engine.end_code(), 20);
    ASSERT_EQ(log.changed.size(), 1u);
    EXPECT_EQ(log.changed[0].first, utf8_to_wide(key));
    EXPECT_EQ(log.changed[0].second, utf8_to_wide(short_fingerprint(host.fingerprint())));
    EXPECT_EQ(pinned(key), old_fp);
  }
  // The user accepted A, but B answers on that address now.
  kvtest::SessionHost host({.key_file = dir / L"b.key", .port = port, .password = "pw", .script = "await:1"});
  ASSERT_TRUE(host.ok());
  engine.start(utf8_to_wide(key), L"pw", true, false);
  ASSERT_TRUE(log.wait_finished());
  EXPECT_EQ(log.ended.back(), L"对方设备指纹已变化");
  ASSERT_EQ(log.changed.size(), 2u);
  EXPECT_EQ(log.changed[1].second, utf8_to_wide(short_fingerprint(host.fingerprint())));
  EXPECT_EQ(pinned(key), old_fp);

  // Accepting B, the one just shown, connects and pins it.
  engine.start(utf8_to_wide(key), L"pw", true, false);
  ASSERT_TRUE(log.wait_connected());
  EXPECT_EQ(pinned(key), host.fingerprint());
  engine.stop();
  ASSERT_TRUE(log.wait_finished());
}

}  // namespace
