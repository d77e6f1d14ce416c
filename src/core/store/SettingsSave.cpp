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

namespace kelvaron {

using namespace settings_detail;

namespace {

using Json = nlohmann::json;

constexpr int kWriteAttempts = 3;
constexpr DWORD kWriteRetryPauseMs = 60;

int one_of(int value, std::initializer_list<int> accepted, int otherwise) {
  for (int a : accepted)
    if (value == a) return value;
  return otherwise;
}

int flag(int value) { return value != 0 ? 1 : 0; }

// The stored protected text of a secret, as a string member of `stored`.
std::string stored_secret(const Json& stored, const char* key) { return json_get_string(stored, key, ""); }

void put_members(const Settings& s, Json* doc) {
  Json& o = *doc;
  o["port"] = s.port == 0 || s.port == 19001 ? 19000 : static_cast<int>(s.port);
  o["quality"] = std::clamp(s.quality, 0, 4);
  o["fps"] = one_of(s.fps, {0, 30, 60, 90, 144, 240, 360}, 0);
  o["color"] = s.color == 1 ? 1 : 0;
  o["custom_mbps"] = std::clamp(s.custom_mbps, 1, 500);
  o["audio"] = flag(s.audio);
  o["autostart"] = flag(s.autostart);
  o["nocode_policy"] = s.unattended != 0 ? 1 : 0;
  o["clipboard"] = one_of(s.clipboard, {0, 1, 2, 3}, 1);
  o["elevate"] = flag(s.elevate);
  o["relay"] = flag(s.relay);
  o["relay_builtin"] = 1;
  o["wan_direct"] = flag(s.wan_direct);
  o["tunnel_lan"] = flag(s.tunnel_lan);
  o["code_length"] = one_of(s.code_length, {6, 8, 10}, 6);
  o["code_letters"] = flag(s.code_letters);
  o["code_rotate"] = one_of(s.code_rotate, {0, 1, 2, 3, 4, 5}, 0);
  o["trust_days"] = one_of(s.trust_days, {0, 7, 30, 90}, 90);
  o["trust_confirm"] = flag(s.trust_confirm);
  o["perms"] = s.perms & 0x7F;
  o["keep_awake"] = flag(s.keep_awake);
  o["auto_record"] = flag(s.auto_record);
  o["record_dir"] = normalize_record_dir(s.record_dir);
  o["hotkeys"] = printable_ascii(s.hotkeys, kMaxRuleTextChars);
  o["key_ignore"] = printable_ascii(s.key_ignore, kMaxRuleTextChars);
  o["key_map"] = printable_ascii(s.key_map, kMaxRuleTextChars);
  o["screen_on"] = flag(s.screen_on);
  o["lock_after"] = flag(s.lock_after);
  o["lock_privacy_break"] = flag(s.lock_privacy_break);
  o["auth_mode"] = one_of(s.auth_mode, {1, 2}, 0);
  o["confirm_all"] = s.confirm_all_forced ? 0 : flag(s.confirm_all);
  o["notify_sound"] = flag(s.notify_sound);
  o["allow_list_only"] = flag(s.allow_list_only);
  o["multi_session"] = flag(s.multi_session);
  o["clip_rich"] = flag(s.clip_rich);
  o["virtual_display"] = flag(s.virtual_display);
  o["idle_disconnect"] = one_of(s.idle_disconnect, {0, 5, 10, 30, 60}, 10);
  o["lan_discovery"] = flag(s.lan_discovery);
  o["hide_wallpaper"] = flag(s.hide_wallpaper);
  o["host_fps_max"] = one_of(s.host_fps_max, {0, 30, 60, 120}, 0);
  o["rate_cap_mbps"] = one_of(s.rate_cap_mbps, {0, 2, 5, 10, 20, 50, 100}, 0);
  o["fixed_fps"] = flag(s.fixed_fps);
  o["vsync"] = flag(s.vsync);
  o["lag_guard"] = flag(s.lag_guard);
  o["confine_mouse"] = flag(s.confine_mouse);
  o["hw_encode"] = flag(s.hw_encode);
  o["hw_decode"] = flag(s.hw_decode);
  o["renderer"] = one_of(s.renderer, {1}, 0);
  o["session_open"] = one_of(s.session_open, {1, 2}, 0);
  o["tab_label"] = one_of(s.tab_label, {1, 2}, 0);
  o["relay_via"] = one_of(s.relay_via, {1, 2}, 0);
  o["mic_device"] = clean_mic_device(s.mic_device);
  o["totp"] = flag(s.totp);
  o["os_login"] = flag(s.os_login);
  const std::string relays = parse_relay_list(s.relay_server);
  o["relay_server"] = relays == kBuiltinRelayText ? std::string() : relays;
  const std::string attest = parse_relay_attest_key(s.relay_attest_key);
  o["relay_attest_key"] = attest == kBuiltinRelayAttestKey ? std::string() : attest;
  o["proxy_type"] = one_of(s.proxy_type, {0, 1, 2}, 0);
  o["proxy_host"] = clip_text(s.proxy_host, kMaxProxyHostBytes, true);
  o["proxy_port"] = s.proxy_port >= 1 && s.proxy_port <= 65535 ? s.proxy_port : 0;
  o["proxy_user"] = clip_text(s.proxy_user, kMaxProxyUserBytes, true);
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
