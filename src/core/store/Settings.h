// The program and host settings: the record of settings.json in the data
// folder. Reading (core/Settings.cpp) is forgiving: every member is optional
// and every value is brought into its accepted range. Writing
// (core/SettingsSave.cpp) never overwrites a file that exists but cannot be
// read, keeps the members it does not know, and stores the three secrets only
// in DPAPI-protected form under keys ending in "_enc".
//
// There is no shared settings object: every user calls load_settings and gets
// its own copy. Both functions may run on any thread at once; the file is only
// ever replaced whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaron {

// The built-in relay server, also the default of `relay_server`.
inline constexpr const char kBuiltinRelayText[] = "relay.kelvaron.net:7443";
inline constexpr uint16_t kRelayDefaultPort = 7443;
// The public key (X then Y, 128 hex digits) that signs the built-in relays'
// PIN statements, also the default of `relay_attest_key`. A relay server of
// one's own signs with a key of its own, named by that setting.
inline constexpr const char kBuiltinRelayAttestKey[] =
    "0336c5eaa8b7f155246c09989f7840ab6d28a7fae57faa5f58e06e0c82babcd7"
    "c06dc6999c15b99425929d1fc8d7ade44c2e89ba71690d42afc5c0f8accb88e1";

// Flags hold 0 or 1; texts are UTF-8. The fields, their JSON keys, defaults
// and accepted values are the rows of SettingsTable.inc; the field names are
// the keys except `unattended` ("nocode_policy"), `password`
// ("password_enc"), `totp_key` ("totp_enc") and `proxy_pass`
// ("proxy_pass_enc"). Secrets are plain in memory only.
struct Settings {
#define KELVARON_SETTING(type, field, key, fallback, rule, flags) type field = fallback;
#include "core/store/SettingsTable.inc"
#undef KELVARON_SETTING

  // Set by load_settings when a secret is stored but could not be decrypted
  // (another Windows user, a damaged value): the field above is then empty,
  // and save_settings writes the stored value back unchanged as long as the
  // field stays empty and the marker set. Clearing a marker lets the next save
  // drop that stored secret; setting a new secret replaces it.
  bool password_unreadable = false;
  bool totp_key_unreadable = false;
  bool proxy_pass_unreadable = false;

  // Set by load_settings on the defaults it returns for a file it could not
  // read at all (the output flag's case): save_settings refuses such a record
  // even once the file reads again, since it would replace everything stored.
  bool stand_in = false;
  // Set by load_settings when `confirm_all` is on only because the file was
  // damaged or unreadable, not by the user's choice: save_settings then writes
  // the option's default. The settings page clears it when the user sets the
  // option.
  bool confirm_all_forced = false;
};

// Results of save_settings.
constexpr int kSettingsSaved = 0;
// Nothing written: the file exists but cannot be read, its damaged content has
// no copy beside it, or the record stands in for an unreadable file.
constexpr int kSettingsUnreadable = 1;
constexpr int kSettingsSecretNotSaved = 2;  // written, but protecting a secret failed: its stored value was kept
constexpr int kSettingsWriteFailed = 3;

// Bits of save_settings' `failed_secrets`: the secrets that could not be
// protected (their stored values were kept).
constexpr uint8_t kSecretPassword = 0x01;
constexpr uint8_t kSecretProxyPass = 0x02;
constexpr uint8_t kSecretTotpKey = 0x04;

// Never fails; the worst outcome is the default record (with confirm_all on
// when the file could not be used). `unreadable`, when given, is set to 1 only
// when the file exists, cannot be read and no earlier text of it stands in.
//
// A damaged file (not a JSON object) is copied aside as "settings.json.bad"
// the first time this process meets one; saving then replaces it. While the
// damaged content has no copy (the copy failed, or a second, different damage
// in the same process) saving is suspended, so the only copy of the user's
// settings is never overwritten.
Settings load_settings(uint8_t* unreadable = nullptr);

// One of the kSettings* results above. `failed_secrets`, when given, gets the
// kSecret* bits of the secrets that could not be protected (0 unless the
// result is kSettingsSecretNotSaved).
int save_settings(const Settings& settings, uint8_t* failed_secrets = nullptr);

// Whether the second factor with one-time codes can be checked. A host whose
// `totp` is on but whose key is missing or unreadable must not accept any
// code (one made from an empty key would pass) and shows the factor as
// unavailable.
enum class TotpState { Off, Ready, Unavailable };
TotpState totp_state(const Settings& settings);

// A relay text normalised: one entry, or several separated by commas; the
// empty text when nothing valid remains.
std::string parse_relay_list(std::string_view text);

// At most this many relays are kept from a list.
constexpr size_t kMaxRelays = 8;
// The entries of a comma-separated relay text, each normalised as
// parse_relay_list does a single entry; empty results and repeats dropped, at
// most kMaxRelays kept, in their order.
std::vector<std::string> split_relay_list(std::string_view text);

// Bytes below 0x20 and 0x7F and bytes that start no whole UTF-8 character
// removed, cut to at most `max_bytes` without splitting a character, then
// with `trim` blanks removed from both ends.
std::string clip_text(std::string_view text, size_t max_bytes, bool trim);

// Results of password_strength.
constexpr int kPasswordOk = 0;
constexpr int kPasswordTooShort = 1;
constexpr int kPasswordNeedsLettersAndDigits = 2;
int password_strength(std::string_view password);

// Control bytes and surrounding blanks removed; empty when longer than 780 bytes.
std::string normalize_record_dir(std::string_view folder);

// The string value of `key` in the stored settings (the file, or the text this
// process last read or wrote when the file cannot be read); empty when there
// is none.
std::string stored_settings_string(const char* key);

// `text` as a relay attestation key (128 hex digits, blanks around it
// ignored) in lower case; empty when it is not one.
std::string parse_relay_attest_key(std::string_view text);

#if defined(KELVARON_TEST_BUILD)
// Clears the unreadable and damaged-copy states, as in a fresh process.
void reset_settings_state_for_tests();
#endif

}  // namespace kelvaron
