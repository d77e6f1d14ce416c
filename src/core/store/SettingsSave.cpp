// Writing settings.json.
#include <nlohmann/json.hpp>

#include "core/base/Base32.h"
#include "core/base/DataDir.h"
#include "core/base/Dpapi.h"
#include "core/base/FsUtil.h"
#include "core/base/JsonGet.h"
#include "core/base/Log.h"
#include "core/store/Settings.h"
#include "core/store/SettingsInternal.h"
#include "core/store/SettingsTable.h"

namespace kelvaron {

using namespace settings_detail;

namespace {

using Json = nlohmann::json;

constexpr int kWriteAttempts = 3;
constexpr DWORD kWriteRetryPauseMs = 60;

// The stored protected text of a secret, as a string member of `stored`.
std::string stored_secret(const Json& stored, const char* key) { return json_get_string(stored, key, ""); }

// The table's rows, then those written by hand; save_settings puts the secrets.
void put_members(const Settings& s, Json* doc) {
  Json& o = *doc;
  for (const SettingField& field : setting_fields()) {
    if (field.rule.kind == SettingKind::ByHand) continue;
    if (const auto number = std::get_if<int32_t Settings::*>(&field.member)) {
      o[field.key] = settle_number(field.rule, s.**number);
    } else if (const auto text = std::get_if<std::string Settings::*>(&field.member)) {
      const std::string value = settle_text(field.rule, s.**text);
      o[field.key] = value == field.text_default ? std::string() : value;
    }
  }
  o["port"] = s.port == 0 || s.port == 19001 ? 19000 : static_cast<int>(s.port);
  o["nocode_policy"] = s.unattended != 0 ? 1 : 0;
  o["relay_builtin"] = 1;
  // A confirmation that a damaged file forced on was never the user's choice.
  if (s.confirm_all_forced) o["confirm_all"] = 0;
  const std::string attest = parse_relay_attest_key(s.relay_attest_key);
  o["relay_attest_key"] = attest == kBuiltinRelayAttestKey ? std::string() : attest;
}

// Puts one secret under `key`: the new value protected, or, when there is no
// new value to store, the stored one unchanged. Returns false when the new
// value could not be protected (the stored one was kept instead).
bool put_secret(Json* doc, const Json& stored, const char* key, const std::string& plain, bool keep_stored,
                const char* failure_warning) {
  std::string enc;
  bool protected_ok = true;
  if (!plain.empty()) {
    if (!dpapi_protect(plain, &enc) || enc.empty()) {
      if (failure_warning != nullptr) LOG_WARN("%s", failure_warning);
      protected_ok = false;
      enc = stored_secret(stored, key);
    }
  } else if (keep_stored) {
    enc = stored_secret(stored, key);
  }
  if (!enc.empty()) (*doc)[key] = enc;
  return protected_ok;
}

bool write_settings_text(const std::string& text) {
  const std::wstring path = settings_path();
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt > 0) Sleep(kWriteRetryPauseMs);
    if (atomic_replace(path, text)) {
      note_settings_text(text);
      return true;
    }
  }
  return false;
}

}  // namespace

int save_settings(const Settings& s, uint8_t* failed_secrets) {
  if (failed_secrets != nullptr) *failed_secrets = 0;
  if (g_unreadable.load()) {
    LOG_WARN("settings.json still unreadable, refusing to overwrite it with defaults");
    return kSettingsUnreadable;
  }
  if (g_damaged_uncopied.load()) {
    LOG_WARN("settings.json is damaged and has no copy beside it, refusing to overwrite it");
    return kSettingsUnreadable;
  }
  if (s.stand_in) {
    LOG_WARN("settings: not saving the defaults that stood in for an unreadable settings.json");
    return kSettingsUnreadable;
  }
  const Json stored = stored_settings_object();
  // Members written by an older or newer build survive the rewrite; every key
  // this build knows (the legacy plain secrets included) is written afresh or
  // left out on purpose.
  Json doc = Json::object();
  for (auto it = stored.begin(); it != stored.end(); ++it)
    if (!is_known_key(it.key())) doc[it.key()] = it.value();
  put_members(s, &doc);

  uint8_t failed = 0;
  if (!put_secret(&doc, stored, "proxy_pass_enc", clip_text(s.proxy_pass, kMaxProxyPassBytes, false),
                  s.proxy_pass_unreadable, "DPAPI unavailable, proxy password NOT saved")) {
    failed |= kSecretProxyPass;
  }
  if (s.totp) {
    if (is_valid_totp_key(s.totp_key)) {
      if (!put_secret(&doc, stored, "totp_enc", s.totp_key, false, "DPAPI unavailable, two-factor key NOT saved")) {
        failed |= kSecretTotpKey;
      }
    } else {
      // No usable key in memory (unread, or not set yet): whatever is stored stays.
      put_secret(&doc, stored, "totp_enc", std::string(), true, nullptr);
    }
  }
  if (!put_secret(&doc, stored, "password_enc", printable_ascii(s.password, kMaxPasswordChars),
                  s.password_unreadable, "DPAPI unavailable, access password NOT saved")) {
    failed |= kSecretPassword;
  }

  const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
  if (!write_settings_text(text)) return kSettingsWriteFailed;
  if (failed_secrets != nullptr) *failed_secrets = failed;
  return failed == 0 ? kSettingsSaved : kSettingsSecretNotSaved;
}

}  // namespace kelvaron
