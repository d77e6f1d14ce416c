/*
 * Checks how a device gets its code registered, when the retry loop waits or ends, when
 * registration is needed at all, and how text is read from the registry. One registration is a
 * signed register request followed, once the reply holds a valid code, by a request with facts
 * about the machine. The loop repeats it while the outcome is `kRegisterRetry` and ends when it is
 * done, refused or stopped. The registry tests have their own fixture and need no server.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/api/DeviceRegistration.h"
#include "core/link/Identity.h"
#include "core/net/DeviceCodeClient.h"
#include "core/store/Settings.h"
#include "support/ApiServer.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"

using namespace kelvaron;
using nlohmann::json;

namespace {

class DeviceRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }
  kvtest::ApiServer server_;
  kvtest::ProfileScope profile_;
  kvtest::LogCapture log_;
};

TEST_F(DeviceRegistrationTest, RegistersWithASignedRequestThenSendsTheFactsOnce) {
  // The server hands out a code that differs from the one passed in, so `assigned` can only have
  // come from the reply.
  server_.set({{"assign_code", "555000111"}});
  std::string assigned;
  EXPECT_EQ(register_device_code(server_.base(), "12345678", "Desk \xE7\x94\xB5\xE8\x84\x91", &assigned, nullptr),
            kRegisterDone)
      << log_.text();
  EXPECT_EQ(assigned, "555000111");

  const auto reg = server_.requests("POST /api/v1/devices/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["verdict"], "ok");
  const json body = kvtest::ApiServer::body_of(reg[0]);
  EXPECT_EQ(body["code"], "") << "an eight-digit code is not asked for";
  EXPECT_EQ(body["name"], "Desk \xE7\x94\xB5\xE8\x84\x91");
  EXPECT_EQ(reg[0]["body"].get<std::string>().find("{\"code\":\"\",\"name\":"), 0u) << "compact, in key order";

  // The facts go out under the assigned code, not under the one the caller passed, so the order of
  // the two requests matters.
  const auto info = server_.requests("POST /api/v1/devices/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["verdict"], "ok");
  const json facts = kvtest::ApiServer::body_of(info[0]);
  EXPECT_EQ(facts["code"], "555000111");
  EXPECT_EQ(facts["version"], "1.0.0");
  EXPECT_FALSE(facts["os"].get<std::string>().empty());
  EXPECT_GT(facts["ram_mb"].get<int64_t>(), 0);
  EXPECT_TRUE(facts["cpu"].is_string());

  // With a nine-digit code the server is asked for that code.
  ASSERT_EQ(register_device_code(server_.tls_base(), "123456789", "PC", &assigned, nullptr), kRegisterDone);
  EXPECT_EQ(assigned, "123456789");
  // Index 1 is the second registration of this test; the recorded list still holds the first.
  EXPECT_EQ(kvtest::ApiServer::body_of(server_.requests("POST /api/v1/devices/register")[1])["code"], "123456789");
}

TEST_F(DeviceRegistrationTest, OutcomesByStatus) {
  // Eight replies for the eight outcomes below. A code sent as a number is not accepted even
  // though it has nine digits, nor is one ending in a letter. The last entry drops the connection,
  // which shows up as status 0.
  server_.script("POST /api/v1/devices/register",
                 json::array({{{"status", 404}, {"body", "no such\x01 route\x1B " + std::string(300, 'x')}},
                              {{"status", 429}, {"body", "{}"}},
                              {{"status", 408}, {"body", "{}"}},
                              {{"body", {{"code", 123456789}}}},
                              {{"body", {{"code", "12345678a"}}}},
                              {{"status", 302}, {"body", "moved"}},
                              {{"status", 500}, {"body", "{}"}},
                              {{"drop", true}}}));
  // None of the eight failures gets as far as the facts, so this reply waits for the successful
  // call at the end of the test.
  server_.script("POST /api/v1/devices/info", json{{"status", 200}, {"body", "{}"}});
  std::string assigned;
  // Of these statuses only 404 is final. 408 and 429 are also in the 4xx range but mean "try
  // later", so they must not end the registration.
  const int want[] = {kRegisterRefused, kRegisterRetry, kRegisterRetry, kRegisterRetry,
                      kRegisterRetry,   kRegisterRetry, kRegisterRetry, kRegisterRetry};
  for (int outcome : want) {
    EXPECT_EQ(register_device_code(server_.base(), "123456789", "PC", &assigned, nullptr), outcome);
  }
  EXPECT_TRUE(assigned.empty());
  const std::string text = log_.text();
  // The control bytes 01 and 1B from the reply are taken out, so a server's text cannot put them
  // into the log.
  EXPECT_NE(text.find("device code: server refused (http 404): no such route xxxx"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(201, 'x')), std::string::npos) << "the reply is cut to 200 bytes";
  EXPECT_EQ(log_.count("device code: server unreachable (http 429), will retry"), 1u);
  EXPECT_EQ(log_.count("device code: server unreachable (http 408), will retry"), 1u);
  // The sizes identify the replies: `{"code":123456789}` is 18 bytes, and `{"code":"12345678a"}`
  // is 20 with its quotes and extra digit place.
  EXPECT_EQ(log_.count("device code: unexpected reply (http 200, 18 bytes), will retry"), 1u) << text;
  EXPECT_EQ(log_.count("device code: unexpected reply (http 200, 20 bytes), will retry"), 1u) << text;
  EXPECT_EQ(log_.count("device code: unexpected reply (http 302, 5 bytes), will retry"), 1u) << text;
  EXPECT_EQ(log_.count("device code: server unreachable (http 500), will retry"), 1u);
  EXPECT_EQ(log_.count("device code: server unreachable (http 0), will retry"), 1u);
  EXPECT_TRUE(server_.requests("/api/v1/devices/info").empty());

  // An empty base or a missing output pointer is reported as a retry, not as a refusal.
  EXPECT_EQ(register_device_code("", "123456789", "PC", &assigned, nullptr), kRegisterRetry);
  EXPECT_EQ(register_device_code(server_.base(), "123456789", "PC", nullptr, nullptr), kRegisterRetry);
  // A device-info reply other than 204 is only noted.
  EXPECT_EQ(register_device_code(server_.base(), "123456789", "PC", &assigned, nullptr), kRegisterDone);
  EXPECT_EQ(log_.count("device info: not recorded (http 200)"), 1u);
}

TEST_F(DeviceRegistrationTest, CancelledRegistrationRetriesQuietly) {
  HttpCancel cancel;
  // Cancelled before the call, so no request may go out and no "device code:" line may be logged.
  cancel.cancel();
  std::string assigned;
  EXPECT_EQ(register_device_code(server_.base(), "123456789", "PC", &assigned, &cancel), kRegisterRetry);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(log_.count("device code:"), 0u);
}

TEST_F(DeviceRegistrationTest, LoopBacksOffThenHoldsAtTenMinutes) {
  // `sticky` keeps this reply in force, so one entry serves all eleven rounds.
  server_.script("POST /api/v1/devices/register", json{{"status", 503}, {"body", "{}"}, {"sticky", true}});
  std::vector<int64_t> waits;
  std::atomic<bool> stop{false};
  // The wait is passed in as a function that notes the time and returns at once, so about an hour
  // of waiting is checked without sleeping.
  const int outcome = run_device_registration(server_.base(), "123456789", "PC", nullptr, stop,
                                              [&](int64_t ms, const std::atomic<bool>&) {
                                                waits.push_back(ms);
                                                // Stopping inside the eleventh wait shows that the
                                                // flag is looked at after a wait and before the next
                                                // request: eleven waits, eleven requests.
                                                if (waits.size() == 11) stop = true;
                                              });
  EXPECT_EQ(outcome, kRegisterRetry);
  // The wait doubles from 5000 ms. After 320000 the next step would be 640000, which is held at
  // 600000.
  EXPECT_EQ(waits, (std::vector<int64_t>{5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000, 600000,
                                         600000}));
  EXPECT_EQ(server_.requests("/api/v1/devices/register").size(), 11u);
}

TEST_F(DeviceRegistrationTest, LoopEndsOnARefusalOrAnAssignedCode) {
  // The 500 costs one wait and the 403 ends the loop without another, hence `waited` is 1.
  server_.script("POST /api/v1/devices/register",
                 json::array({{{"status", 500}}, {{"status", 403}, {"body", {{"code", "device_banned"}}}}}));
  std::atomic<bool> stop{false};
  int waited = 0;
  const auto count_waits = [&](int64_t, const std::atomic<bool>&) { ++waited; };
  EXPECT_EQ(run_device_registration(server_.base(), "123456789", "PC", nullptr, stop, count_waits), kRegisterRefused);
  EXPECT_EQ(waited, 1);

  // The server assigns the code in use: device.id marks it confirmed.
  const std::string code = device_code().code;
  // It must have nine digits, since a shorter code is not asked for and the server would assign
  // another.
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(run_device_registration(server_.base(), code, "PC", nullptr, stop, count_waits), kRegisterDone);
  const DeviceCodeFile file = load_device_code();
  EXPECT_TRUE(file.confirmed);
  EXPECT_EQ(file.code, code);

  Settings settings;
  settings.relay = 1;
  settings.relay_server = "relay.example";
  // With the relay on, registration is needed only while the code is unconfirmed and the third
  // field is empty. With `relay` at 0 it is not needed, even for an unconfirmed code.
  EXPECT_FALSE(device_registration_needed(settings, file));
  EXPECT_TRUE(device_registration_needed(settings, DeviceCodeFile{code, false, ""}));
  EXPECT_FALSE(device_registration_needed(settings, DeviceCodeFile{code, false, "111222333"}));
  settings.relay = 0;
  EXPECT_FALSE(device_registration_needed(settings, DeviceCodeFile{code, false, ""}));
}

TEST_F(DeviceRegistrationTest, StoppedLoopEndsItsWaitEarly) {
  server_.script("POST /api/v1/devices/register", json{{"status", 503}, {"sticky", true}});
  std::atomic<bool> stop{false};
  // The flag is set once the first request has arrived, so it falls into the loop's own wait. No
  // wait function is passed here: the real one runs, and its first wait would last 5 s.
  std::thread stopper([&] {
    server_.wait_requests("POST /api/v1/devices/register", 1);
    stop = true;
  });
  EXPECT_EQ(run_device_registration(server_.base(), "123456789", "PC", nullptr, stop), kRegisterRetry);
  stopper.join();
  // A second request would mean that the loop carried on after the stop.
  EXPECT_EQ(server_.requests("/api/v1/devices/register").size(), 1u);
}

// Writes real values under HKEY_LOCAL_MACHINE, which normally needs administrator rights.
class HklmValues : public ::testing::Test {
 protected:
  static constexpr wchar_t kKey[] = L"SOFTWARE\\KelvaronTest\\Registration";
  // Deletes the parent key with all below it, so no value is left for a later test or on the
  // machine.
  void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KelvaronTest"); }
  static void set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    // A fatal assertion in a helper only returns from the helper; the test that called it carries
    // on and is reported as failed.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, name, type, data, size), ERROR_SUCCESS);
  }
  // The size is in bytes and includes the closing null: 255 characters make (255 + 1) * 2 = 512
  // bytes.
  static void set_text(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) {
    set(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
};

TEST_F(HklmValues, OnlyShortTextValuesRead) {
  set_text(L"plain", L"Intel(R) \x4E2D\x6587 CPU");
  // 255 characters is the longest text that reads; one more gives an empty string, not a shortened
  // one.
  set_text(L"longest", std::wstring(255, L'a'));
  set_text(L"too_long", std::wstring(256, L'a'));
  // Text of the expandable type is refused, neither expanded nor returned as it stands.
  set_text(L"expand", L"%SystemRoot%", REG_EXPAND_SZ);
  const DWORD number = 5;
  set(L"number", REG_DWORD, &number, sizeof number);
  set_text(L"empty", L"");
  EXPECT_EQ(read_hklm_text(kKey, L"plain"), "Intel(R) \xE4\xB8\xAD\xE6\x96\x87 CPU");
  EXPECT_EQ(read_hklm_text(kKey, L"longest"), std::string(255, 'a'));
  EXPECT_EQ(read_hklm_text(kKey, L"too_long"), "");
  EXPECT_EQ(read_hklm_text(kKey, L"expand"), "");
  EXPECT_EQ(read_hklm_text(kKey, L"number"), "");
  // An empty value and a missing one read the same, so a caller cannot tell them apart.
  EXPECT_EQ(read_hklm_text(kKey, L"empty"), "");
  EXPECT_EQ(read_hklm_text(kKey, L"missing"), "");
}

}  // namespace
