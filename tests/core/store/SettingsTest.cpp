/*
 * Saves and loads settings.json in a profile of its own and checks the values, the stored JSON and
 * the log. Loading brings numbers into range, cleans texts, understands older keys and decrypts
 * secrets; saving applies the number rules again and stores secrets only in protected form. The
 * outcome of a load matters to the next save: after a file that exists but could not be read,
 * save_settings refuses to write. That memory is shared by the process, so the fixture resets it
 * around each test. Failing encryption is produced by swapping the DPAPI calls.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/Dpapi.h"
#include "core/store/Settings.h"
#include "StoreFiles.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using Json = nlohmann::json;

namespace {

// 24 base32 characters of 5 bits each make 120 bits.
const char kTotpKey[] = "JBSWY3DPEHPK3PXPJBSWY3DP";  // 15 bytes

// Has the signature of CryptProtectData and fails like a system call would, with FALSE and an
// error code.
BOOL WINAPI failing_protect(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
// Only protecting fails. Decryption stays real, so stored secrets can still be read while new ones
// cannot be written.
const DpapiCalls kProtectFails{&failing_protect, &CryptUnprotectData};

// log_ is declared before profile_, so it is built first and destroyed last and still captures
// lines logged while the profile goes away.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_settings_state_for_tests(); }
  void TearDown() override {
    // A test that stops at a failed ASSERT may leave the failing calls in place, so they are taken
    // out here as well.
    set_dpapi_calls_for_tests(nullptr);
    reset_settings_state_for_tests();
  }

  std::wstring path() const { return profile_ / L"settings.json"; }
  // The ASSERT ends only this helper, not the test that called it; the test goes on and is marked
  // as failed.
  void write(const std::string& text) const { ASSERT_TRUE(kvtest::write_file(path(), text)); }
  Json stored() const { return kvtest::read_json(path()); }
  static std::string protect(const std::string& plain) {
    std::string enc;
    EXPECT_TRUE(dpapi_protect(plain, &enc));
    return enc;
  }

  kvtest::LogCapture log_;
  kvtest::ProfileScope profile_;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndSaveWritesEveryPlainMember) {
  // Starting from 7 shows that the load really sets the value to 0 instead of leaving it alone.
  uint8_t unreadable = 7;
  const Settings s = load_settings(&unreadable);
  EXPECT_EQ(unreadable, 0);
  EXPECT_EQ(s.port, 19000);
  EXPECT_EQ(s.confirm_all, 0);
  EXPECT_EQ(s.perms, 127);
  EXPECT_EQ(s.relay_server, kBuiltinRelayText);
  EXPECT_EQ(s.relay, 1);

  ASSERT_EQ(save_settings(s), kSettingsSaved);
  const Json doc = stored();
  ASSERT_TRUE(doc.is_object());
  // The count covers settings without any secret, so it has to change whenever a plain setting is
  // added or removed.
  EXPECT_EQ(doc.size(), 60u);
  // An empty secret has no member at all, and the older keys are read but not written.
  for (const char* absent : {"password_enc", "totp_enc", "proxy_pass_enc", "password", "proxy_pass", "unattended"})
    EXPECT_FALSE(doc.contains(absent)) << absent;
  EXPECT_EQ(doc["relay_builtin"], 1);
  EXPECT_EQ(doc["relay_server"], "") << "the built-in relay is written as empty text";
  EXPECT_EQ(s.relay_attest_key, kBuiltinRelayAttestKey);
  EXPECT_EQ(doc["relay_attest_key"], "") << "so is the built-in relays' key";
  EXPECT_EQ(doc["port"], 19000);
  // Two-space indent, keys in byte order.
  const std::string text = kvtest::read_file(path());
  // These 21 characters cover the brace, the line break, the indent and the first key with its
  // quotes.
  EXPECT_EQ(text.substr(0, 21), "{\n  \"allow_list_only\"");
  EXPECT_EQ(log_.text(), "") << "a missing file is not worth a line";
}

// A damaged file is treated differently from one that cannot be opened. Its content is saved in a
// copy, so saving may go on, and until then confirmation is forced on because the user's real
// choice is lost.
TEST_F(SettingsTest, DamagedFileIsCopiedAsideAndReadsAsDefaultsWithConfirmationOn) {
  for (const std::string damaged : {"[]", "{\"port\": 20000, \"confirm_all\"", "not json at all"}) {
    SCOPED_TRACE(damaged);
    // The copy is made once per process, so without this reset the second and third texts would
    // not be copied.
    reset_settings_state_for_tests();
    write(damaged);
    uint8_t unreadable = 7;
    const Settings s = load_settings(&unreadable);
    EXPECT_EQ(unreadable, 0) << "saving stays allowed: the content is kept in the copy";
    EXPECT_EQ(s.port, 19000);
    EXPECT_EQ(s.confirm_all, 1) << "a damaged file must not switch security off";
    EXPECT_EQ(kvtest::read_file(path() + L".bad"), damaged);

    // The loaded record has confirm_all set to 1 and is saved as it is, yet the next load gives 0.
    // The saver has to know that the value was forced and must not write it as a choice.
    ASSERT_EQ(save_settings(s), kSettingsSaved);
    EXPECT_TRUE(stored().is_object());
    EXPECT_EQ(kvtest::read_file(path() + L".bad"), damaged) << "the copy stays";
    EXPECT_EQ(load_settings().confirm_all, 0) << "the forced confirmation was never the user's choice";
  }
  const std::string log = log_.text();
  EXPECT_NE(log.find("settings.json unreadable, using defaults"), std::string::npos);
  EXPECT_NE(log.find("settings.json kept as settings.json.bad"), std::string::npos);
}

// The first copy is the one worth keeping, so a second damaged file must not replace it.
// Confirmation is still forced on for the second one.
TEST_F(SettingsTest, SecondDamagedFileInOneProcessIsNotCopiedAgain) {
  write("[1]");
  load_settings();
  write("[2]");
  EXPECT_EQ(load_settings().confirm_all, 1);
  EXPECT_EQ(kvtest::read_file(path() + L".bad"), "[1]");
}

// Here the content exists but is unknown to the program. Writing defaults would wipe it out, so
// saving is suspended until a load succeeds.
TEST_F(SettingsTest, FileHeldByAnotherProcessIsNeverOverwritten) {
  const std::string original = "{\"port\": 20000, \"confirm_all\": 0, \"quality\": 3}";
  write(original);
  {
    kvtest::HeldFile held(path());
    ASSERT_TRUE(held.held());
    uint8_t unreadable = 0;
    const Settings s = load_settings(&unreadable);
    EXPECT_EQ(unreadable, 1);
    EXPECT_EQ(s.port, 19000);
    EXPECT_EQ(s.confirm_all, 1);
    EXPECT_EQ(save_settings(s), kSettingsUnreadable);
    // A fresh record is refused too: the suspension belongs to the process and not to the record
    // that came from the failed load.
    EXPECT_EQ(save_settings(Settings{}), kSettingsUnreadable);
    ASSERT_TRUE(held.release());
  }
  EXPECT_EQ(kvtest::read_file(path()), original) << "byte for byte";
  EXPECT_FALSE(kvtest::file_exists(path() + L".bad"));
  uint8_t unreadable = 1;
  // This successful load is what lifts the suspension.
  Settings s = load_settings(&unreadable);
  EXPECT_EQ(unreadable, 0);
  EXPECT_EQ(s.port, 20000);
  s.quality = 4;
  EXPECT_EQ(save_settings(s), kSettingsSaved) << "a readable file lifts the suspension";
  EXPECT_EQ(stored()["quality"], 4);

  const std::string log = log_.text();
  EXPECT_NE(log.find("settings.json exists but cannot be read; saving is suspended"), std::string::npos);
  EXPECT_NE(log.find("settings.json still unreadable, refusing to overwrite it with defaults"), std::string::npos);
}

// After one good read the settings are remembered, so a locked file no longer means defaults and
// forced confirmation, and the load does not report it as unreadable. Saving is still refused,
// because the file may have changed in the meantime.
TEST_F(SettingsTest, FileHeldAfterAnEarlierReadGivesTheRememberedSettings) {
  const std::string original = "{\"port\": 20000, \"hotkeys\": \"cad=F9\"}";
  write(original);
  ASSERT_EQ(load_settings().port, 20000);
  {
    kvtest::HeldFile held(path());
    ASSERT_TRUE(held.held());
    uint8_t unreadable = 1;
    const Settings s = load_settings(&unreadable);
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(s.port, 20000);
    EXPECT_EQ(s.hotkeys, "cad=F9");
    EXPECT_EQ(s.confirm_all, 0);
    EXPECT_EQ(save_settings(s), kSettingsUnreadable);
    ASSERT_TRUE(held.release());
  }
  EXPECT_EQ(kvtest::read_file(path()), original);
}

// The lambda captures nothing and so converts to a plain function pointer. Widening to int64_t
// lets members of different integer types share one table.
#define FIELD(name) [](const Settings& s) { return static_cast<int64_t>(s.name); }

// Out-of-range numbers are settled in one of several ways. Some are clamped (quality 9 becomes 4,
// -3 becomes 0), some fall back to a fixed value (fps 75 becomes 0), idle_disconnect 15 moves to
// the permitted 10, and perms keeps its low seven bits, so 131 = 128 + 3 becomes 3. Text is not
// taken as a number even if it holds digits, but true counts as 1 and 443.9 is cut to 443.
TEST_F(SettingsTest, ReadingBringsEveryValueIntoRange) {
  struct Case {
    const char* members;  // inside the braces
    int64_t (*field)(const Settings&);
    int64_t expected;
  } cases[] = {
      {"\"port\": 19001", FIELD(port), 19000},
      {"\"port\": \"19000\"", FIELD(port), 19000},
      {"\"port\": \"443\"", FIELD(port), 19000},
      {"\"port\": 0", FIELD(port), 19000},
      {"\"port\": 65536", FIELD(port), 19000},
      {"\"port\": 65535", FIELD(port), 65535},
      {"\"port\": 443.9", FIELD(port), 443},
      {"\"quality\": 9", FIELD(quality), 4},
      {"\"quality\": -3", FIELD(quality), 0},
      {"\"quality\": true", FIELD(quality), 1},
      {"\"fps\": 75", FIELD(fps), 0},
      {"\"fps\": 144", FIELD(fps), 144},
      {"\"fps\": 360", FIELD(fps), 360},
      {"\"color\": true", FIELD(color), 1},
      {"\"color\": 2", FIELD(color), 0},
      {"\"custom_mbps\": 0", FIELD(custom_mbps), 1},
      {"\"custom_mbps\": 900", FIELD(custom_mbps), 500},
      {"\"audio\": 5", FIELD(audio), 1},
      {"\"audio\": \"1\"", FIELD(audio), 0},
      {"\"keep_awake\": null", FIELD(keep_awake), 1},
      {"\"keep_awake\": false", FIELD(keep_awake), 0},
      {"\"clipboard\": 4", FIELD(clipboard), 1},
      {"\"clipboard\": 0", FIELD(clipboard), 0},
      {"\"code_length\": 7", FIELD(code_length), 6},
      {"\"code_length\": 10", FIELD(code_length), 10},
      {"\"code_rotate\": 6", FIELD(code_rotate), 0},
      {"\"code_rotate\": 5", FIELD(code_rotate), 5},
      {"\"trust_days\": 14", FIELD(trust_days), 90},
      {"\"trust_days\": 0", FIELD(trust_days), 0},
      {"\"perms\": 255", FIELD(perms), 127},
      {"\"perms\": 131", FIELD(perms), 3},
      {"\"idle_disconnect\": 15", FIELD(idle_disconnect), 10},
      {"\"idle_disconnect\": \"60\"", FIELD(idle_disconnect), 0},
      {"\"idle_disconnect\": 60", FIELD(idle_disconnect), 60},
      {"\"host_fps_max\": 45", FIELD(host_fps_max), 0},
      {"\"host_fps_max\": 120", FIELD(host_fps_max), 120},
      {"\"rate_cap_mbps\": 3", FIELD(rate_cap_mbps), 0},
      {"\"rate_cap_mbps\": 100", FIELD(rate_cap_mbps), 100},
      {"\"renderer\": 2", FIELD(renderer), 0},
      {"\"session_open\": 3", FIELD(session_open), 0},
      {"\"tab_label\": 2", FIELD(tab_label), 2},
      {"\"relay_via\": -1", FIELD(relay_via), 0},
      {"\"proxy_type\": 3", FIELD(proxy_type), 0},
      {"\"proxy_port\": 70000", FIELD(proxy_port), 0},
      {"\"proxy_port\": 8080", FIELD(proxy_port), 8080},
      {"\"auth_mode\": 3", FIELD(auth_mode), 0},
      {"\"auth_mode\": 1", FIELD(auth_mode), 1},
      // Legacy and presence rules.
      {"\"unattended\": 1", FIELD(unattended), 1},
      {"\"nocode_policy\": 2, \"unattended\": 1", FIELD(unattended), 0},
      {"\"nocode_policy\": \"1\", \"unattended\": 1", FIELD(unattended), 0},
      {"\"nocode_policy\": 1", FIELD(unattended), 1},
      {"\"relay\": 0", FIELD(relay), 1},
      {"\"relay\": 0, \"relay_builtin\": null", FIELD(relay), 0},
      {"\"password\": \"legacy pass\"", FIELD(auth_mode), 2},
      {"\"password\": \"legacy pass\", \"auth_mode\": 0", FIELD(auth_mode), 0},
      {"\"password\": \"\"", FIELD(auth_mode), 0},
      {"\"totp\": 0, \"totp_enc\": \"x\"", FIELD(totp_key_unreadable), 0},
  };
  // The last rows depend on which keys are present. The older "unattended" counts only if
  // "nocode_policy" is missing, even if that holds an unusable value. "relay": 0 is respected only
  // next to "relay_builtin", for which null is enough. An older plain password without "auth_mode"
  // selects mode 2, but an empty one does not.
  for (const Case& c : cases) {
    write(std::string("{") + c.members + "}");
    EXPECT_EQ(c.field(load_settings()), c.expected) << c.members;
  }
}

// Control characters are removed, and the length limits differ in effect. A key map is cut to 1024
// characters, while a folder name or microphone id that is too long is emptied, since a shortened
// one would name something else. The proxy password keeps its outer spaces, which may belong to
// it. The fixed password is cut to 32 characters after cleaning: "pss" and 29 more.
TEST_F(SettingsTest, ReadingCleansTexts) {
  struct Case {
    // Held as JSON so that a row can also carry a member of the wrong type, such as a number for
    // relay_server. dump() takes care of escaping.
    Json members;
    std::string (*field)(const Settings&);
    std::string expected;
  } cases[] = {
      {{{"record_dir", " \tD:\\rec\x01ord  "}}, [](const Settings& s) { return s.record_dir; }, "D:\\record"},
      {{{"record_dir", std::string(781, 'r')}}, [](const Settings& s) { return s.record_dir; }, ""},
      {{{"hotkeys", "cad=F9\x7f\xe4\xbd\xa0;"}}, [](const Settings& s) { return s.hotkeys; }, "cad=F9;"},
      {{{"key_map", std::string(1100, 'x')}}, [](const Settings& s) { return s.key_map; }, std::string(1024, 'x')},
      {{{"mic_device", "{0.0.1}.{ab}"}}, [](const Settings& s) { return s.mic_device; }, "{0.0.1}.{ab}"},
      {{{"mic_device", "Mic Array"}}, [](const Settings& s) { return s.mic_device; }, ""},
      {{{"mic_device", std::string(129, 'm')}}, [](const Settings& s) { return s.mic_device; }, ""},
      {{{"relay_server", " tcp://192.0.2.7:443/ "}}, [](const Settings& s) { return s.relay_server; }, "192.0.2.7:443"},
      {{{"relay_server", "relay.example.org:7 443"}}, [](const Settings& s) { return s.relay_server; },
       "relay.example.org:7443"},
      {{{"relay_server", "host:99999"}}, [](const Settings& s) { return s.relay_server; }, kBuiltinRelayText},
      {{{"relay_server", 5}}, [](const Settings& s) { return s.relay_server; }, kBuiltinRelayText},
      {{{"relay_server", "a:1, b ,a:1,,[::1]:9"}}, [](const Settings& s) { return s.relay_server; }, "a:1,b,[::1]:9"},
      {{{"relay_attest_key", " " + std::string(64, 'A') + std::string(64, '7') + " "}},
       [](const Settings& s) { return s.relay_attest_key; }, std::string(64, 'a') + std::string(64, '7')},
      {{{"relay_attest_key", std::string(126, 'a')}}, [](const Settings& s) { return s.relay_attest_key; },
       kBuiltinRelayAttestKey},
      {{{"relay_attest_key", std::string(127, 'a') + "g"}}, [](const Settings& s) { return s.relay_attest_key; },
       kBuiltinRelayAttestKey},
      {{{"proxy_host", "  pro\x01xy.lan  "}}, [](const Settings& s) { return s.proxy_host; }, "proxy.lan"},
      {{{"proxy_user", std::string(300, 'u')}}, [](const Settings& s) { return s.proxy_user; }, std::string(255, 'u')},
      {{{"proxy_pass", " legacy\x7fpw "}}, [](const Settings& s) { return s.proxy_pass; }, " legacypw "},
      {{{"password", "p\xc3\xa4ss" + std::string(40, 'w')}}, [](const Settings& s) { return s.password; },
       "pss" + std::string(29, 'w')},
  };
  for (const Case& c : cases) {
    write(c.members.dump());
    EXPECT_EQ(c.field(load_settings()), c.expected) << c.members.dump();
  }
}

// Starts from a file with older keys and then puts bad numbers straight into the record. The saver
// must therefore apply the number rules itself and cannot count on the loader having done so.
TEST_F(SettingsTest, SavingNormalisesAndReplacesLegacyKeys) {
  write(R"({"unattended": 1, "password": "legacy1234", "proxy_pass": "proxy-legacy", "relay": 0})");
  Settings s = load_settings();
  EXPECT_EQ(s.unattended, 1);
  EXPECT_EQ(s.password, "legacy1234");
  EXPECT_EQ(s.auth_mode, 2);
  s.quality = 9;
  s.port = 19001;
  s.custom_mbps = 0;
  s.idle_disconnect = 15;
  s.perms = 0xFFF;
  s.relay_server = kBuiltinRelayText;
  ASSERT_EQ(save_settings(s), kSettingsSaved);

  const Json doc = stored();
  // The older "unattended" is carried on under this key, with the same meaning when read back.
  EXPECT_EQ(doc["nocode_policy"], 1);
  EXPECT_EQ(doc["quality"], 4);
  EXPECT_EQ(doc["port"], 19000);
  EXPECT_EQ(doc["custom_mbps"], 1);
  EXPECT_EQ(doc["idle_disconnect"], 10);
  EXPECT_EQ(doc["perms"], 127);
  // The file said 0, but without "relay_builtin" beside it that was read as 1, and this is now
  // written out.
  EXPECT_EQ(doc["relay"], 1);
  EXPECT_EQ(doc["relay_builtin"], 1);
  EXPECT_EQ(doc["auth_mode"], 2);
  for (const char* legacy : {"unattended", "password", "proxy_pass"}) EXPECT_FALSE(doc.contains(legacy)) << legacy;
  std::string plain;
  // The protected text cannot be compared directly, so it is decrypted to show that the older
  // plain password was moved and not lost.
  ASSERT_TRUE(dpapi_unprotect(doc["password_enc"].get<std::string>(), &plain));
  EXPECT_EQ(plain, "legacy1234");
  ASSERT_TRUE(dpapi_unprotect(doc["proxy_pass_enc"].get<std::string>(), &plain));
  EXPECT_EQ(plain, "proxy-legacy");
}

TEST_F(SettingsTest, SecretsAreStoredOnlyProtected) {
  Settings s;
  s.password = "Fixed-Pass-2024";
  s.proxy_pass = "Proxy-Secret-77";
  s.totp = 1;
  s.totp_key = kTotpKey;
  ASSERT_EQ(save_settings(s), kSettingsSaved);
  // Searches the raw file instead of single members, so a secret written under an unexpected key
  // would be found too.
  const std::string text = kvtest::read_file(path());
  for (const char* secret : {"Fixed-Pass-2024", "Proxy-Secret-77", kTotpKey})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  const Settings back = load_settings();
  EXPECT_EQ(back.password, s.password);
  EXPECT_EQ(back.proxy_pass, s.proxy_pass);
  EXPECT_EQ(back.totp_key, kTotpKey);
  EXPECT_EQ(totp_state(back), TotpState::Ready);

  // The secrets were decrypted on load and their unreadable markers are off. Empty text then means
  // the user removed them, and the stored members must go.
  Settings cleared = back;
  cleared.proxy_pass.clear();
  cleared.password.clear();
  ASSERT_EQ(save_settings(cleared), kSettingsSaved);
  EXPECT_FALSE(stored().contains("proxy_pass_enc"));
  EXPECT_FALSE(stored().contains("password_enc"));
  // The record still holds the key here; switching the factor off is enough to drop it from the
  // file.
  cleared.totp = 0;
  ASSERT_EQ(save_settings(cleared), kSettingsSaved);
  EXPECT_FALSE(stored().contains("totp_enc")) << "the key is kept only while the factor is on";
}

// Members that this program does not know are taken over from the file on saving, with nested
// content intact, so settings written by another build are not lost.
TEST_F(SettingsTest, UnknownMembersSurviveASave) {
  write(R"({"port": 20000, "zz_future": {"list": [1, 2, "three"]}, "beta_mode": "on", "password": "legacy1234"})");
  Settings s = load_settings();
  s.quality = 3;
  ASSERT_EQ(save_settings(s), kSettingsSaved);
  const Json doc = stored();
  EXPECT_EQ(doc["zz_future"], Json::parse(R"({"list": [1, 2, "three"]})"));
  EXPECT_EQ(doc["beta_mode"], "on");
  EXPECT_EQ(doc["port"], 20000);
  EXPECT_EQ(doc["quality"], 3);
  EXPECT_FALSE(doc.contains("password")) << "a known legacy key is not carried over";
  // The 60 plain members, the two unknown ones and password_enc, which now holds the older plain
  // password.
  EXPECT_EQ(doc.size(), 63u);
}

// Secrets stored by another Windows user (or damaged) cannot be decrypted.
TEST_F(SettingsTest, UndecryptableSecretsAreKeptAndDoNotWeakenAccess) {
  // The three stored texts get different endings, so a mix-up between the members would show.
  const std::string foreign = "AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAAforeignblob==";
  Json doc = {{"password_enc", foreign}, {"proxy_pass_enc", foreign + "p"}, {"totp", 1}, {"totp_enc", foreign + "t"},
              {"quality", 2}};
  write(doc.dump());
  // The file has no auth_mode. The loader has to choose 2 from the mere presence of a password it
  // cannot decrypt.
  Settings s = load_settings();
  EXPECT_EQ(s.password, "");
  EXPECT_TRUE(s.password_unreadable);
  EXPECT_EQ(s.auth_mode, 2) << "a host with an unreadable fixed password must not start accepting the temporary code";
  EXPECT_EQ(s.proxy_pass, "");
  EXPECT_TRUE(s.proxy_pass_unreadable);
  EXPECT_EQ(s.totp, 1);
  EXPECT_TRUE(s.totp_key_unreadable);
  EXPECT_EQ(totp_state(s), TotpState::Unavailable);

  // An unrelated change is saved while the secrets in the record are empty. The unreadable markers
  // tell the saver to keep the stored texts, which the right Windows user may still be able to
  // decrypt.
  s.quality = 3;
  ASSERT_EQ(save_settings(s), kSettingsSaved);
  Json after = stored();
  EXPECT_EQ(after["password_enc"], foreign);
  EXPECT_EQ(after["proxy_pass_enc"], foreign + "p");
  EXPECT_EQ(after["totp_enc"], foreign + "t");
  EXPECT_EQ(after["auth_mode"], 2);
  EXPECT_EQ(after["quality"], 3);

  // A new secret replaces the unreadable one; clearing the marker drops it.
  s = load_settings();
  s.password = "NewPass-1234";
  // Empty text without the marker means "no password", so the stored one is dropped this time.
  s.proxy_pass_unreadable = false;
  ASSERT_EQ(save_settings(s), kSettingsSaved);
  after = stored();
  EXPECT_FALSE(after.contains("proxy_pass_enc"));
  EXPECT_EQ(load_settings().password, "NewPass-1234");

  const std::string log = log_.text();
  EXPECT_NE(log.find("stored password could not be decrypted (different user?)"), std::string::npos);
  EXPECT_NE(log.find("proxy password could not be decrypted"), std::string::npos);
  EXPECT_NE(log.find("two-factor key could not be read"), std::string::npos);
}

// With the factor on, a missing or unusable key must not count as "off", or sign-in would go on
// without the second step. Case, blanks, dashes and padding in the key are ignored. Its length
// after decoding matters: 16 characters give 10 bytes and are accepted, 15 give 9 and are not. The
// digit 1 is not part of base32.
TEST_F(SettingsTest, SecondFactorWithoutUsableKeyIsUnavailable) {
  struct Case {
    int totp;
    std::string key;
    TotpState expected;
  } cases[] = {
      {0, "", TotpState::Off},
      {0, kTotpKey, TotpState::Off},
      {1, kTotpKey, TotpState::Ready},
      {1, "jbsw y3dp-ehpk 3pxp=", TotpState::Ready},
      {1, "", TotpState::Unavailable},
      {1, "JBSWY3DPEHPK3PX", TotpState::Unavailable},  // 9 bytes
      {1, "JBSWY3DPEHPK3PXP1", TotpState::Unavailable},
  };
  for (const Case& c : cases) {
    Settings s;
    s.totp = c.totp;
    s.totp_key = c.key;
    EXPECT_EQ(totp_state(s), c.expected) << c.totp << " " << c.key;
  }
  // An empty stored key with the factor on reads as unavailable too.
  write(R"({"totp": 1})");
  // Unavailable and unreadable are different things: the first is about using the factor, the
  // second about a stored key that has to be preserved.
  const Settings s = load_settings();
  EXPECT_EQ(totp_state(s), TotpState::Unavailable);
  EXPECT_FALSE(s.totp_key_unreadable) << "nothing is stored that could be lost";
}

// A secret that cannot be protected must neither be written in plain form nor cost the user the
// old one. The save goes through for the rest and reports the secret separately.
TEST_F(SettingsTest, FailedProtectionIsReportedAndKeepsTheStoredSecret) {
  Settings original;
  original.password = "OldPass-1234";
  original.proxy_pass = "old-proxy";
  original.totp = 1;
  original.totp_key = kTotpKey;
  ASSERT_EQ(save_settings(original), kSettingsSaved);
  // Keeps the protected texts for comparison. DPAPI gives a different result each time it protects
  // the same text, so equal texts later mean the stored ones were carried over.
  const Json before = stored();

  struct Case {
    const char* key;
    void (*change)(Settings*);
    const char* warning;
  } cases[] = {
      {"password_enc", [](Settings* s) { s->password = "NewPass-5678"; }, "DPAPI unavailable, access password NOT saved"},
      {"proxy_pass_enc", [](Settings* s) { s->proxy_pass = "new-proxy"; }, "DPAPI unavailable, proxy password NOT saved"},
      {"totp_enc", [](Settings* s) { s->totp_key = "GEZDGNBVGY3TQOJQGEZDGNBV"; }, "DPAPI unavailable, two-factor key NOT saved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Only the changed secret is new; the others are the stored ones again.
    Settings s = load_settings();
    // Empty text plus the marker makes the saver keep what is stored for both passwords. The
    // two-factor key needs no marker here: while the factor is on, an empty key leaves the stored
    // one in place.
    s.password.clear();
    s.proxy_pass.clear();
    s.password_unreadable = s.proxy_pass_unreadable = true;
    s.totp_key.clear();
    c.change(&s);
    s.quality = 4;
    // Swapped in for the save alone, and taken out before anything is checked.
    set_dpapi_calls_for_tests(&kProtectFails);
    EXPECT_EQ(save_settings(s), kSettingsSecretNotSaved);
    set_dpapi_calls_for_tests(nullptr);
    const Json after = stored();
    EXPECT_EQ(after["quality"], 4) << "the other settings are saved";
    for (const char* key : {"password_enc", "proxy_pass_enc", "totp_enc"}) EXPECT_EQ(after[key], before[key]) << key;
    // The log keeps growing over the rounds, but each warning names its own secret, so an earlier
    // round cannot satisfy a later check.
    EXPECT_NE(log_.text().find(c.warning), std::string::npos);
  }
  const Settings back = load_settings();
  EXPECT_EQ(back.password, "OldPass-1234");
  EXPECT_EQ(back.proxy_pass, "old-proxy");
  EXPECT_EQ(back.totp_key, kTotpKey);
}

// Settings are first written to a .tmp file beside the real one. A folder of that name makes this
// step fail, and since the real file has not been touched by then, it keeps its content.
TEST_F(SettingsTest, WriteFailureIsReportedAndLeavesTheFile) {
  const std::string original = R"({"port": 20000})";
  write(original);
  ASSERT_TRUE(CreateDirectoryW((path() + L".tmp").c_str(), nullptr));
  Settings s = load_settings();
  s.port = 21000;
  EXPECT_EQ(save_settings(s), kSettingsWriteFailed);
  EXPECT_EQ(kvtest::read_file(path()), original);
  RemoveDirectoryW((path() + L".tmp").c_str());
}

// Relay entries lose their scheme, blanks and trailing slashes. Invalid ones and repeats are
// dropped, and the rest keep their order.
TEST(SettingsHelpers, RelayListsClipTextsAndPasswords) {
  EXPECT_EQ(parse_relay_list(" tcp://192.0.2.7:443/ "), "192.0.2.7:443");
  EXPECT_EQ(parse_relay_list("ws://relay.example.org///"), "relay.example.org");
  EXPECT_EQ(parse_relay_list("a b"), "ab");
  EXPECT_EQ(parse_relay_list("[::1]"), "[::1]");
  EXPECT_EQ(parse_relay_list("host:0"), "");
  EXPECT_EQ(parse_relay_list(""), "");
  // Nine valid entries go in and the first eight come out.
  EXPECT_EQ(parse_relay_list("1:1,2:2,3:3,4:4,5:5,6:6,7:7,8:8,9:9"), "1:1,2:2,3:3,4:4,5:5,6:6,7:7,8:8");
  EXPECT_EQ(parse_relay_list(",,"), "");
  EXPECT_EQ(split_relay_list("x:1,bad:port,x:1,tcp://y"), (std::vector<std::string>{"x:1", "y"}));

  // The last argument asks for outer blanks to be removed. Without it they stay and use up the
  // limit, so three characters of "  abc" are two blanks and the "a".
  EXPECT_EQ(clip_text("  a\tb\x7f" "c  ", 100, true), "abc");
  EXPECT_EQ(clip_text("  abc", 3, false), "  a");
  // Cut only between whole characters; bytes that start none are dropped.
  EXPECT_EQ(clip_text("\xe4\xbd\xa0", 2, false), "");
  // The text has 2 + 3 + 3 = 8 bytes. With 7 allowed the second character does not fit whole, so
  // the result ends after 5 bytes.
  EXPECT_EQ(clip_text("ab\xe4\xbd\xa0\xe5\xa5\xbd", 7, false), "ab\xe4\xbd\xa0");
  EXPECT_EQ(clip_text(std::string(254, 'p') + "\xc3\xa9", 255, false), std::string(254, 'p'));
  // The lone continuation byte and the character broken off before "b" both disappear, while the
  // complete four-byte one stays.
  EXPECT_EQ(clip_text("a\x80\xe4\xbd" "b\xf0\x9f\x98\x80", 100, false), "ab\xf0\x9f\x98\x80");
  EXPECT_EQ(clip_text("   ", 10, true), "");

  // The input holds a real line break after the "r"; it is removed from the middle of the path as
  // well as the blanks from its ends.
  EXPECT_EQ(normalize_record_dir("\t C:\\r\nec "), "C:\\rec");
  EXPECT_EQ(normalize_record_dir(std::string(780, 'a')), std::string(780, 'a'));
  EXPECT_EQ(normalize_record_dir(std::string(781, 'a')), "");

  // Empty text means that no password is set and is accepted. Eight characters are the minimum and
  // must mix letters and digits, but a password of twelve letters passes without a digit.
  EXPECT_EQ(password_strength(""), kPasswordOk);
  EXPECT_EQ(password_strength("1234567"), kPasswordTooShort);
  EXPECT_EQ(password_strength("abcdefgh"), kPasswordNeedsLettersAndDigits);
  EXPECT_EQ(password_strength("12345678"), kPasswordNeedsLettersAndDigits);
  EXPECT_EQ(password_strength("abcdefg1"), kPasswordOk);
  EXPECT_EQ(password_strength("abcdefghijkl"), kPasswordOk);
}

}  // namespace
