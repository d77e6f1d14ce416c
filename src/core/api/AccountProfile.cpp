#include "core/api/AccountProfile.h"

#include <nlohmann/json.hpp>

#include "core/api/AccountSession.h"
#include "core/api/AccountText.h"
#include "core/api/ApiBase.h"
#include "core/base/Hash.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

// For outcomes settled on this side; the other fields keep their defaults, so no half-read data
// travels with the error.
AccountReply with_error(int error) {
  AccountReply reply;
  reply.error = error;
  return reply;
}

// Gives 0 for a text that does not parse and for a moment at or before 1970-01-01T00:00:00Z, so 0
// in a list entry means that no usable time is known.
int64_t timestamp_member(const nlohmann::json& element, const char* key) {
  int64_t seconds = 0;
  if (!parse_utc_timestamp(api_text(element, key), &seconds) || seconds <= 0) return 0;
  return seconds;
}


}  // namespace

// Calls `reader` once on whichever path is taken, so a refusal made here reaches the caller in the
// same form as a server reply. `body` is null for requests that send none.
AccountReply profile_request(const std::string& method, const std::string& api_base, const std::string& path,
                             const std::string& token, const std::string* body, HttpCancel* cancel,
                             const AccountReader& reader, size_t reply_limit) {
  // An empty or malformed token is never sent; the reader sees a 401 with an empty body instead.
  if (!is_account_token(token)) return reader(401, std::string());
  if (api_base.empty()) return reader(0, std::string());
  std::string reply;
  const uint32_t status = api_call(method, api_base + path, body, token, std::string(), reply_limit, &reply, cancel);
  return reader(status, reply);
}

AccountReply parse_profile_reply(uint32_t status, const std::string& body) {
  AccountReply reply = parse_account_reply(status, body);
  // Only the general server error is rewritten, so a 404 or 405 for which parse_account_reply
  // found a more specific error keeps it.
  if (reply.error == kAccountServer && (status == 404 || status == 405)) reply.error = kAccountUnsupported;
  return reply;
}

// `list` stays untouched unless the result is true. The body is parsed a second time here because
// AccountReply has no field for the raw array.
bool parse_list_reply(uint32_t status, const std::string& body, const char* name, AccountReply* out,
                      nlohmann::json* list) {
  *out = parse_profile_reply(status, body);
  if (out->error != kAccountOk) return false;
  const nlohmann::json doc = parse_api_reply(body);
  const auto it = doc.is_object() ? doc.find(name) : doc.end();
  // A good status is not enough: a body that is no object, or a member that is missing or no
  // array, turns into kAccountServer below, so callers can tell it from an empty list.
  if (doc.is_object() && it != doc.end() && it->is_array()) {
    *list = *it;
    return true;
  }
  *out = with_error(kAccountServer);
  return false;
}

int64_t json_login_id(const nlohmann::json& element) {
  if (!element.is_object()) return 0;
  const auto it = element.find("id");
  if (it == element.end()) return 0;
  // Must come before the signed test, because is_number_integer is true for unsigned values as
  // well. The JSON parser stores non-negative integers as unsigned, so 42 is read here, while
  // 9223372036854775808, one above INT64_MAX, gives 0 instead of wrapping to a negative id.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v) : 0;
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v > 0 ? v : 0;
  }
  // Fractions and strings such as "42" are refused rather than converted.
  return 0;
}

AccountReply parse_logins_reply(uint32_t status, const std::string& body) {
  AccountReply reply;
  nlohmann::json list;
  if (!parse_list_reply(status, body, "sessions", &reply, &list)) return reply;
  for (const nlohmann::json& element : list) {
    // The limit counts accepted entries, so skipped ones do not use up any of the 100 places.
    if (reply.logins.size() >= kAccountMaxListEntries) break;
    if (!element.is_object()) continue;
    AccountLogin login;
    login.id = json_login_id(element);
    // Without a usable id the entry could not be signed out later, since sign_out_one_request
    // refuses 0.
    if (login.id == 0) continue;
    login.label = clean_display_text(api_text(element, "label"));
    login.ip = clean_display_text(api_text(element, "ip"));
    login.created_at = timestamp_member(element, "created_at");
    login.last_used_at = timestamp_member(element, "last_used_at");
    login.current = api_flag(element, "current");
    reply.logins.push_back(std::move(login));
  }
  return reply;
}

AccountReply parse_devices_reply(uint32_t status, const std::string& body) {
  AccountReply reply;
  nlohmann::json list;
  if (!parse_list_reply(status, body, "devices", &reply, &list)) return reply;
  for (const nlohmann::json& element : list) {
    if (reply.devices.size() >= kAccountMaxListEntries) break;
    AccountDevice device;
    device.code = api_text(element, "code");
    // The code is checked but not cleaned: an entry either keeps it exactly as sent or is dropped
    // whole.
    if (!is_device_code(device.code)) continue;
    device.name = clean_display_text(api_text(element, "name"));
    device.online = api_flag(element, "online");
    device.current = api_flag(element, "current");
    device.last_seen_at = timestamp_member(element, "last_seen_at");
    reply.devices.push_back(std::move(device));
  }
  return reply;
}

// Treats signing out a sign-in that no longer exists as success, so repeating the request does no
// harm. A 405, or a 404 whose body is not a JSON object, keeps its error.
AccountReply parse_sign_out_one_reply(uint32_t status, const std::string& body) {
  AccountReply reply = parse_profile_reply(status, body);
  // A 404 naming no error in a JSON object: the sign-in is already gone.
  if (status == 404 && reply.error == kAccountUnsupported && parse_api_reply(body).is_object()) return AccountReply();
  return reply;
}

AccountReply set_nickname_request(const std::string& api_base, const std::string& token, const std::string& nickname,
                                  HttpCancel* cancel) {
  std::string cleaned;
  size_t chars = 0;
  // check_nickname counts without a cap, so an overlong nickname is refused here and not silently
  // cut. A blank one passes with 0 characters and is sent as an empty string.
  if (!check_nickname(nickname, &cleaned, &chars) || chars > kMaxNicknameChars) {
    return with_error(kAccountInvalidNickname);
  }
  const std::string body = api_body({{"nickname", cleaned}});
  return profile_request("PUT", api_base, "/api/v1/auth/profile", token, &body, cancel, parse_profile_reply,
                         kAccountReplyBytes);
}

AccountReply change_password_request(const std::string& api_base, const std::string& token,
                                     const std::string& old_password, const std::string& new_password,
                                     HttpCancel* cancel) {
  // Both passwords go out unchanged; no length or strength rule is applied before the call.
  const std::string body = api_body({{"new", new_password}, {"old", old_password}});
  return profile_request("POST", api_base, "/api/v1/auth/password", token, &body, cancel, parse_profile_reply,
                         kAccountReplyBytes);
}

// Concerns the server's side only; the sign-in saved in account.json is not touched here.
AccountReply delete_account_request(const std::string& api_base, const std::string& token,
                                    const std::string& password, HttpCancel* cancel) {
  const std::string body = api_body({{"password", password}});
  return profile_request("POST", api_base, "/api/v1/auth/delete", token, &body, cancel, parse_profile_reply,
                         kAccountReplyBytes);
}

AccountReply list_logins_request(const std::string& api_base, const std::string& token, HttpCancel* cancel) {
  return profile_request("GET", api_base, "/api/v1/auth/sessions", token, nullptr, cancel, parse_logins_reply,
                         kAccountListReplyBytes);
}

// Shares its path with list_logins_request; only the HTTP method tells listing from signing out.
AccountReply sign_out_others_request(const std::string& api_base, const std::string& token, HttpCancel* cancel) {
  return profile_request("DELETE", api_base, "/api/v1/auth/sessions", token, nullptr, cancel, parse_profile_reply,
                         kAccountReplyBytes);
}

AccountReply sign_out_one_request(const std::string& api_base, const std::string& token, int64_t id,
                                  HttpCancel* cancel) {
  // Keeps 0, the "no usable id" value of json_login_id, and negative numbers out of the path.
  if (id <= 0) return parse_account_reply(400, std::string());
  return profile_request("DELETE", api_base, "/api/v1/auth/sessions/" + std::to_string(id), token, nullptr, cancel,
                         parse_sign_out_one_reply, kAccountReplyBytes);
}

AccountReply list_devices_request(const std::string& api_base, const std::string& token, HttpCancel* cancel) {
  return profile_request("GET", api_base, "/api/v1/auth/devices", token, nullptr, cancel, parse_devices_reply,
                         kAccountListReplyBytes);
}

// These exact bytes are signed, so changing the order, a separator or the missing final newline
// changes the signature. The token enters only as its hash, which ties the signature to this
// sign-in without spelling the token out.
std::string account_device_text(const std::string& pubkey, const std::string& device_code, int64_t ts,
                                const std::string& token) {
  return std::string(kTagAccountDevice) + pubkey + "\n" + device_code + "\n" + std::to_string(ts) + "\n" +
         sha256_hex(token.data(), token.size());
}

AccountReply add_device_request(const std::string& api_base, const std::string& token, const std::string& device_code,
                                HttpCancel* cancel) {
  // The same first two refusals as in profile_request, made before anything is signed.
  if (!is_account_token(token)) return parse_account_reply(401, std::string());
  if (api_base.empty()) return parse_account_reply(0, std::string());
  if (!is_device_code(device_code)) return parse_account_reply(400, std::string());
  nlohmann::json body = nlohmann::json::object();
  // The public key and the time are supplied by sign_request, so the text can only be built inside
  // this callback.
  const bool signed_ok = sign_request(device_code, [&](const std::string& pubkey, int64_t ts) {
    return account_device_text(pubkey, device_code, ts, token);
  }, &body);
  // Nothing is sent without a signature; the caller sees the same error value as for a device
  // mismatch.
  if (!signed_ok) {
    LOG_WARN("account: no usable identity key, this device cannot be added to the account");
    return with_error(kAccountDeviceMismatch);
  }
  const std::string text = api_body(body);
  std::string reply;
  const uint32_t status = api_call("POST", api_base + "/api/v1/auth/device", &text, token, std::string(),
                                   kAccountReplyBytes, &reply, cancel);
  return parse_profile_reply(status, reply);
}

std::string account_display_name(const AccountSession& session) {
  if (!session.nickname.empty()) return session.nickname;
  // Without an "@", find gives npos and substr returns the whole text; "name@host" gives "name",
  // and a signed-out session gives an empty string.
  return session.email.substr(0, session.email.find('@'));
}

}  // namespace kelvaron
