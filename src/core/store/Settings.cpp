#include "core/store/Settings.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/Base32.h"
#include "core/base/DataDir.h"
#include "core/base/Dpapi.h"
#include "core/base/Endpoint.h"
#include "core/base/FsUtil.h"
#include "core/base/Hash.h"
#include "core/base/JsonGet.h"
#include "core/base/Log.h"
#include "core/store/SettingsInternal.h"
#include "core/store/SettingsTable.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace settings_detail {

std::atomic<bool> g_unreadable{false};
std::atomic<bool> g_damaged_uncopied{false};

std::wstring settings_path() { return data_dir() + L"\\settings.json"; }

bool is_known_key(std::string_view key) {
  for (const SettingField& field : setting_fields())
    if (key == field.key) return true;
  for (const char* extra : settings_extra_keys())
    if (key == extra) return true;
  return false;
}

nlohmann::json stored_settings_object() {
  std::string text;
  if (read_file(settings_path(), &text) == kReadOk) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_object()) return doc;
  }
  if (remembered_settings_text(&text)) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_object()) return doc;
  }
  return nlohmann::json::object();
}

std::string printable_ascii(std::string_view text, size_t max_chars) {
  std::string out;
  for (char c : text) {
    if (out.size() == max_chars) break;
    if (c >= 0x20 && c <= 0x7E) out.push_back(c);
  }
  return out;
}

std::string clean_mic_device(std::string_view text) {
  if (text.empty() || text.size() > kMaxMicDeviceChars) return {};
  for (char c : text)
    if (c < 0x21 || c > 0x7E) return {};
  return std::string(text);
}

}  // namespace settings_detail

using namespace settings_detail;

namespace {

// The damaged content this process copied aside (one copy per process):
// its SHA-256, empty before the first copy. Under g_damaged_mutex.
std::mutex g_damaged_mutex;
std::string g_damaged_copied;

// Copies damaged content aside unless this process already made its one copy,
// and says whether a copy of exactly this content exists.
bool keep_damaged_copy(const std::wstring& path, const std::string& text) {
  const std::string digest = sha256_hex(text.data(), text.size());
  std::lock_guard<std::mutex> lock(g_damaged_mutex);
  if (!g_damaged_copied.empty()) {
    if (!digest.empty() && digest == g_damaged_copied) return true;
    LOG_WARN("settings.json is damaged again; settings.json.bad keeps the first damaged copy, saving is suspended");
    return false;
  }
  unsigned long error = 0;
  if (digest.empty() || !copy_aside_as_bad(path, &error)) {
    LOG_WARN("settings.json could not be copied aside (%lu); saving is suspended", error);
    return false;
  }
  g_damaged_copied = digest;
  LOG_WARN("settings.json kept as settings.json.bad");
  return true;
}

using Json = nlohmann::json;

int read_flag(const Json& doc, const char* key, int fallback) { return json_get_int(doc, key, fallback) != 0 ? 1 : 0; }

// Every row of the table but those read by hand below.
void read_table(const Json& doc, Settings* s) {
  for (const SettingField& field : setting_fields()) {
    if (field.rule.kind == SettingKind::ByHand) continue;
    if (const auto number = std::get_if<int32_t Settings::*>(&field.member)) {
      s->**number = settle_number(field.rule, json_get_int(doc, field.key, field.number_default));
    } else if (const auto text = std::get_if<std::string Settings::*>(&field.member)) {
      std::string value = settle_text(field.rule, json_get_string(doc, field.key, ""));
      s->**text = value.empty() ? std::string(field.text_default) : std::move(value);
    }
  }
}

// The stored form of a secret: "<key>_enc" protected, or the legacy plain key
// of an older build. `unreadable` is set when a protected value exists but
// cannot be decrypted.
std::string read_secret(const Json& doc, const char* enc_key, const char* plain_key, const char* warning,
                        bool* unreadable) {
  const std::string enc = json_get_string(doc, enc_key, "");
  if (enc.empty()) return json_get_string(doc, plain_key, "");
  std::string plain;
  if (!dpapi_unprotect(enc, &plain)) {
    LOG_WARN("%s", warning);
    *unreadable = true;
    return {};
  }
  return plain;
}

void read_members(const Json& doc, Settings* s) {
  read_table(doc, s);
  const int port = json_get_int(doc, "port", 19000);
  s->port = static_cast<uint16_t>(port >= 1 && port <= 65535 && port != 19001 ? port : 19000);
  if (doc.contains("nocode_policy"))
    s->unattended = json_get_int(doc, "nocode_policy", 0) == 1 ? 1 : 0;
  else
    s->unattended = read_flag(doc, "unattended", 0);
  // Files from before "relay_builtin" existed wrote "relay": 0 by default;
  // only a file that marks itself as newer is trusted to mean it.
  if (!doc.contains("relay_builtin")) s->relay = 1;

  s->password = printable_ascii(read_secret(doc, "password_enc", "password",
                                            "stored password could not be decrypted (different user?)",
                                            &s->password_unreadable),
                                kMaxPasswordChars);
  // A password that exists but cannot be read still makes this a "fixed
  // password only" host: falling back to "either password" would start
  // admitting the temporary code.
  if (!doc.contains("auth_mode")) s->auth_mode = !s->password.empty() || s->password_unreadable ? 2 : 0;

  if (s->totp) {
    const std::string enc = json_get_string(doc, "totp_enc", "");
    std::string key;
    if (dpapi_unprotect(enc, &key) && is_valid_totp_key(key)) {
      s->totp_key = std::move(key);
    } else {
      LOG_WARN("two-factor key could not be read");
      s->totp_key_unreadable = !enc.empty();
    }
  }
  const std::string attest_text = json_get_string(doc, "relay_attest_key", "");
  s->relay_attest_key = parse_relay_attest_key(attest_text);
  if (s->relay_attest_key.empty()) {
    if (!attest_text.empty()) LOG_WARN("settings: relay_attest_key is not 128 hex digits; the built-in key stays");
    s->relay_attest_key = kBuiltinRelayAttestKey;
  }
  s->proxy_pass = clip_text(read_secret(doc, "proxy_pass_enc", "proxy_pass", "proxy password could not be decrypted",
                                        &s->proxy_pass_unreadable),
                            kMaxProxyPassBytes, false);
}

// One relay entry: scheme, surrounding blanks and trailing "/" removed,
// printable bytes only; empty unless it parses as a relay address.
std::string relay_entry(std::string_view text) {
  constexpr size_t kMaxRelayEntryBytes = 128;
  if (text.size() > 2) {
    const size_t scheme = text.find("://");
    if (scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '/')) text.remove_suffix(1);
  std::string entry;
  for (char c : text) {
    if (entry.size() == kMaxRelayEntryBytes) break;
    if (c >= 0x21 && c <= 0x7E) entry.push_back(c);
  }
  Endpoint endpoint;
  ResolveError error{};
  if (!parse_host_port(entry, &endpoint, &error, kRelayDefaultPort)) return {};
  return entry;
}

}  // namespace

Settings load_settings(uint8_t* unreadable) {
  if (unreadable != nullptr) *unreadable = 0;
  Settings settings;
  const std::wstring path = settings_path();
  std::string text;
  const int result = read_file(path, &text);
  if (result == kReadMissing) {
    g_unreadable.store(false);
    g_damaged_uncopied.store(false);
    note_settings_text("");
    return settings;
  }
  const bool from_file = result == kReadOk;
  if (from_file) {
    g_unreadable.store(false);
  } else {
    if (!g_unreadable.exchange(true)) LOG_WARN("settings.json exists but cannot be read; saving is suspended");
    if (!remembered_settings_text(&text)) {
      settings.confirm_all = 1;
      settings.confirm_all_forced = true;
      settings.stand_in = true;
      if (unreadable != nullptr) *unreadable = 1;
      return settings;
    }
  }

  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    LOG_WARN("settings.json unreadable, using defaults");
    // Only file content can be damaged: the remembered text was valid JSON.
    g_damaged_uncopied.store(!keep_damaged_copy(path, text));
    // Defaults would quietly switch off whatever the user had turned on to
    // protect this computer; until the user decides, every connection needs
    // local confirmation. The choice was not the user's, so it is not saved.
    settings.confirm_all = 1;
    settings.confirm_all_forced = true;
    return settings;
  }
  if (from_file) {
    g_damaged_uncopied.store(false);
    note_settings_text(text);
  }
  read_members(doc, &settings);
  return settings;
}

TotpState totp_state(const Settings& settings) {
  if (!settings.totp) return TotpState::Off;
  return is_valid_totp_key(settings.totp_key) ? TotpState::Ready : TotpState::Unavailable;
}

std::vector<std::string> split_relay_list(std::string_view text) {
  std::vector<std::string> list;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string entry =
        relay_entry(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!entry.empty() && list.size() < kMaxRelays && std::find(list.begin(), list.end(), entry) == list.end())
      list.push_back(entry);
    if (comma == std::string_view::npos) return list;
    start = comma + 1;
  }
}

std::string parse_relay_list(std::string_view text) {
  if (text.find(',') == std::string_view::npos) return relay_entry(text);
  std::string joined;
  for (const std::string& entry : split_relay_list(text)) {
    if (!joined.empty()) joined += ',';
    joined += entry;
  }
  return joined;
}

std::string clip_text(std::string_view text, size_t max_bytes, bool trim) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The length of the sequence starting here; a byte that starts none (a
    // stray continuation, an overlong lead, a sequence cut short) is dropped
    // on its own, so what is kept stays whole characters.
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length > 1) {
      if (i + length > text.size()) length = 0;
      for (size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 0;
      }
    }
    if (length == 0) {
      ++i;
      continue;
    }
    if (length == 1 && (lead < 0x20 || lead == 0x7F)) {
      ++i;
      continue;
    }
    if (out.size() + length > max_bytes) break;
    out.append(text.substr(i, length));
    i += length;
  }
  if (trim) {
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  }
  return out;
}

int password_strength(std::string_view password) {
  if (password.empty()) return kPasswordOk;
  if (password.size() < 8) return kPasswordTooShort;
  if (password.size() >= 12) return kPasswordOk;
  const bool letter = std::any_of(password.begin(), password.end(),
                                  [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  const bool digit = std::any_of(password.begin(), password.end(), [](char c) { return c >= '0' && c <= '9'; });
  return letter && digit ? kPasswordOk : kPasswordNeedsLettersAndDigits;
}

std::string normalize_record_dir(std::string_view folder) {
  constexpr size_t kMaxRecordDirBytes = 780;
  std::string out;
  for (char c : folder)
    if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  return out.size() > kMaxRecordDirBytes ? std::string() : out;
}

std::string parse_relay_attest_key(std::string_view text) {
  constexpr size_t kAttestKeyChars = 128;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() != kAttestKeyChars) return {};
  std::string key(text);
  for (char& c : key) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return key;
}

std::string stored_settings_string(const char* key) { return json_get_string(stored_settings_object(), key, ""); }

#if defined(KELVARON_TEST_BUILD)
void reset_settings_state_for_tests() {
  g_unreadable.store(false);
  g_damaged_uncopied.store(false);
  std::lock_guard<std::mutex> lock(g_damaged_mutex);
  g_damaged_copied.clear();
}
#endif

}  // namespace kelvaron
