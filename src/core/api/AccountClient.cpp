/*
 * Builds the JSON bodies of account requests, sends them and reduces an answer to one
 * AccountReply. The functions that return a reply end in parse_account_reply, which works from the
 * HTTP status and the body; status 0 stands for no answer. Checks made before sending use the same
 * path by passing in a status of their own, so callers handle local and server failures alike.
 * post_logout is the exception and only logs.
 */
#include "core/api/AccountClient.h"

#include <windows.h>

#include <nlohmann/json.hpp>

#include "core/api/AccountSession.h"
#include "core/api/AccountText.h"
#include "core/api/ApiBase.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/net/DeviceCodeClient.h"

namespace kelvaron {
namespace {

constexpr DWORD kComputerNameChars = 256;

// On success size is the length without the terminator. A failed call, an empty name or a length
// that does not fit the buffer gives an empty string.
std::string computer_name(COMPUTER_NAME_FORMAT format) {
  wchar_t buffer[kComputerNameChars] = {};
  DWORD size = kComputerNameChars;
  if (!GetComputerNameExW(format, buffer, &size) || size == 0 || size >= kComputerNameChars) return {};
  return wide_to_utf8(std::wstring(buffer, size));
}

std::string trim_code(const std::string& code) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = code.size();
  while (b < e && blank(code[b])) ++b;
  while (e > b && blank(code[e - 1])) --e;
  return code.substr(b, e - b);
}

}  // namespace

// Read in both directions: from the server's word to the error in parse_account_reply, and back in
// account_error_word. The bound must match the entries, since a slot without an initialiser would
// hold a null word, which the string comparison cannot take.
const AccountErrorWord account_error_words[19] = {
    {kAccountInvalidEmail, "invalid_email"},
    {kAccountWeakPassword, "weak_password"},
    {kAccountEmailTaken, "email_taken"},
    {kAccountNoAccount, "no_account"},
    {kAccountBadCode, "bad_code"},
    {kAccountTooFrequent, "too_frequent"},
    {kAccountRateLimited, "rate_limited"},
    {kAccountBadCredentials, "bad_credentials"},
    {kAccountLocked, "locked"},
    {kAccountDisabled, "account_disabled"},
    {kAccountMailUnavailable, "mail_unavailable"},
    {kAccountMailFailed, "mail_failed"},
    {kAccountUnauthorized, "unauthorized"},
    {kAccountInvalidNickname, "invalid_nickname"},
    {kAccountWrongPassword, "wrong_password"},
    {kAccountIsAdmin, "is_admin"},
    {kAccountDeviceMismatch, "device_mismatch"},
    {kAccountDeviceBanned, "device_banned"},
    {kAccountResetDisabled, "reset_disabled"},
};

// The four errors in the switch have no entry in the table, as no server word leads to them.
const char* account_error_word(int error) {
  switch (error) {
    case kAccountOk: return "none";
    case kAccountUnreachable: return "unreachable";
    case kAccountServer: return "server";
    case kAccountUnsupported: return "unsupported";
    default: break;
  }
  for (const AccountErrorWord& w : account_error_words) {
    if (w.error == error) return w.word;
  }
  return "?";
}

AccountReply parse_account_reply(uint32_t status, const std::string& body) {
  AccountReply reply;
  if (status == 0) {
    reply.error = kAccountUnreachable;
    return reply;
  }
  const nlohmann::json doc = parse_api_reply(body);
  if (status < 200 || status >= 300) {
    if (doc.is_object()) {
      const std::string code = api_text(doc, "code");
      for (const AccountErrorWord& w : account_error_words) {
        if (code == w.word) reply.error = w.error;
      }
      reply.retry_after = static_cast<int>(api_count(doc, "retry_after", kAccountMaxRetryAfter));
    }
    // Without a known word in the body the status decides. A 429 with "too_frequent" keeps that
    // finer error, while a bare 429 becomes kAccountRateLimited, and a status such as 500 becomes
    // kAccountServer.
    if (reply.error == kAccountOk) {
      reply.error = status == 401 ? kAccountUnauthorized : status == 429 ? kAccountRateLimited : kAccountServer;
    }
    return reply;
  }
  // Must come before the object check, because a 204 has no body and would otherwise be reported
  // as a server error.
  if (status == 204) return reply;
  if (!doc.is_object()) {
    reply.error = kAccountServer;
    return reply;
  }
  reply.cooldown = static_cast<int>(api_count(doc, "cooldown", kAccountMaxCooldown));
  reply.removed = static_cast<int>(api_count(doc, "removed", kAccountMaxRemoved));
  const auto user_it = doc.find("user");
  // The account fields may sit in a "user" object or at the top level. The reference points into
  // doc and is valid only as long as doc is.
  const nlohmann::json& user = user_it != doc.end() && user_it->is_object() ? *user_it : doc;
  std::string email;
  if (is_valid_email(api_text(user, "email"), &email)) reply.email = email;
  reply.admin = api_flag(user, "admin");
  // Tells a reply that leaves the nickname out from one that carries an empty nickname.
  reply.has_nickname = user.contains("nickname");
  reply.nickname = clean_display_text(api_text(user, "nickname"));
  // A reply with a token is accepted only when the token is well formed and a valid email came
  // with it; otherwise the account fields are emptied again. Replies without a token, such as one
  // holding only a cooldown, skip this check.
  if (doc.contains("token")) {
    reply.token = api_text(doc, "token");
    if (!is_account_token(reply.token) || reply.email.empty()) {
      // Never a half-filled sign-in.
      reply.error = kAccountServer;
      reply.email.clear();
      reply.nickname.clear();
      reply.token.clear();
      reply.admin = false;
      reply.has_nickname = false;
    }
  }
  return reply;
}

std::string encode_device_name(const std::string& name) {
  // At most 64 characters: a character begins at every byte that does not
  // continue a UTF-8 sequence.
  size_t end = 0;
  size_t chars = 0;
  while (end < name.size()) {
    if ((static_cast<unsigned char>(name[end]) & 0xC0) != 0x80) {
      // Stops at the first byte of the character after the limit, so the continuation bytes of the
      // last kept character are included and no sequence is cut in half.
      if (chars == kDeviceNameChars) break;
      ++chars;
    }
    ++end;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // Every other byte is escaped by itself, high half first: "é" is C3 A9 in UTF-8 and becomes
      // "%C3%A9", a space becomes "%20". The result is plain ASCII without spaces or line breaks,
      // as a header line needs.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string device_header_value() {
  std::string name = computer_name(ComputerNameDnsHostname);
  if (name.empty()) name = computer_name(ComputerNameNetBIOS);
  return encode_device_name(name);
}

AccountReply account_post(const std::string& api_base, const std::string& path, const std::string& body,
                          const std::string& header_line, HttpCancel* cancel) {
  if (api_base.empty()) return parse_account_reply(0, std::string());
  std::string reply;
  const uint32_t status =
      api_call("POST", api_base + path, &body, std::string(), header_line, kAccountReplyBytes, &reply, cancel);
  return parse_account_reply(status, reply);
}

AccountReply account_post_with_device(const std::string& api_base, const std::string& path, const std::string& body,
                                      HttpCancel* cancel) {
  const std::string device = device_header_value();
  // When neither computer name can be read the header is left out instead of being sent empty.
  return account_post(api_base, path, body, device.empty() ? std::string() : "X-KV-Device: " + device, cancel);
}

AccountReply fetch_me(const std::string& api_base, const std::string& token, HttpCancel* cancel) {
  // A malformed token is answered as a 401 without any request. This check comes first, so it
  // gives kAccountUnauthorized even when api_base is empty.
  if (!is_account_token(token)) return parse_account_reply(401, std::string());
  if (api_base.empty()) return parse_account_reply(0, std::string());
  std::string reply;
  const uint32_t status =
      http_request(false, api_base + "/api/v1/auth/me", nullptr, token, kApiCallTimeoutMs, &reply, cancel);
  return parse_account_reply(status, reply);
}

void post_logout(const std::string& api_base, const std::string& token, HttpCancel* cancel) {
  if (api_base.empty() || !is_account_token(token)) return;
  std::string reply;
  const uint32_t status =
      http_request(true, api_base + "/api/v1/auth/logout", nullptr, token, kApiCallTimeoutMs, &reply, cancel);
  // A 401 also counts as signed out, since the server no longer accepts the token. Any other
  // result, including 0 for no answer, is only logged, and the caller learns nothing of it.
  if (status != 204 && status != 401) {
    LOG_INFO("account: sign-out not confirmed by the server (http %u)", status);
  }
}

std::string code_request_body(const std::string& email, AccountCodePurpose purpose) {
  nlohmann::json body = nlohmann::json::object();
  body["email"] = email;
  body["purpose"] = purpose == AccountCodePurpose::reset ? "reset" : "register";
  return api_body(body);
}

std::string login_body(const std::string& email, const std::string& password) {
  nlohmann::json body = nlohmann::json::object();
  body["email"] = email;
  body["password"] = password;
  return api_body(body);
}

std::string credentials_body(const std::string& email, const std::string& code, const std::string& password) {
  nlohmann::json body = nlohmann::json::object();
  // Only the code is trimmed, at its ends and not inside, as blanks easily come along when it is
  // pasted. Blanks in a password can be part of it and are sent unchanged.
  body["code"] = trim_code(code);
  body["email"] = email;
  body["password"] = password;
  return api_body(body);
}

}  // namespace kelvaron
