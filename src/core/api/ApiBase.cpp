/*
 * Works out which server API to talk to, which token goes with a call, and how requests are sent,
 * signed and read back. The base comes from api_endpoint; is_loopback_api decides both whether a
 * plain http override may stand and whether the test token may be used. A signed request takes key
 * and time from report_identity, signs a text built from them and sends the same values along.
 * Replies pass through parse_api_reply first, and the member readers treat its null value like a
 * missing member, so bad JSON needs no path of its own.
 */
#include "core/api/ApiBase.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/api/AccountSession.h"
#include "core/base/Endpoint.h"
#include "core/base/Hex.h"
#include "core/base/Log.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "core/net/DeviceCodeClient.h"

namespace kelvaron {
namespace {

// Each flag is set with exchange(true), which returns the old value, so of several threads
// arriving together one logs the note and the others skip it.
std::atomic<bool> g_test_token_warned{false};
std::atomic<bool> g_override_noted{false};
std::atomic<bool> g_override_refused{false};

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The authority of "scheme://authority/...", empty when the text has no scheme.
std::string authority_of(const std::string& base) {
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return {};
  const size_t from = scheme_end + 3;
  const size_t to = base.find_first_of("/?#", from);
  return base.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The base for a log line, without any user information (a password may
// hide there).
std::string base_for_log(const std::string& base) {
  const std::string authority = authority_of(base);
  const size_t at = authority.rfind('@');
  if (at == std::string::npos) return base;
  const size_t scheme_end = base.find("://");
  return base.substr(0, scheme_end + 3) + "…@" + base.substr(scheme_end + 3 + at + 1);
}

bool is_dotted_loopback_quad(const std::string& host) {
  int parts = 0;
  int first = -1;
  size_t pos = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    while (pos < host.size() && host[pos] >= '0' && host[pos] <= '9') {
      // The value stops growing once it reaches 1000, so a long run of digits cannot overflow the
      // int and still fails the 255 test below.
      if (value < 1000) value = value * 10 + (host[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (pos == host.size()) break;
    if (host[pos] != '.' || parts == 4) return false;
    ++pos;
  }
  return parts == 4 && first == 127;
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void reset_api_notes_for_tests() {
  g_test_token_warned = false;
  g_override_noted = false;
  g_override_refused = false;
}
#endif

std::string trim_api_base(const std::string& base) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0, e = base.size();
  while (b < e && blank(base[b])) ++b;
  while (e > b && blank(base[e - 1])) --e;
  return base.substr(b, e - b);
}

bool is_loopback_api(const std::string& base) {
  if (!starts_with(base, "http://") && !starts_with(base, "https://")) return false;
  const std::string authority = authority_of(base);
  if (authority.find('@') != std::string::npos) return false;
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    // Only a port may follow the closing bracket: "[::1]:8080" goes on, "[::1]x" is refused.
    if (close + 1 < authority.size() && authority[close + 1] != ':') return false;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host == "localhost" || host == "[::1]" || is_dotted_loopback_quad(host);
}

std::string api_endpoint(const std::string& relay_setting) {
  const std::string first = relay_setting.substr(0, relay_setting.find(','));
  const std::string override_base = get_env("KELVARON_API");
  if (!override_base.empty()) {
    // Passwords, tickets and ticket checks go to this base: over plain http
    // only when it never leaves this computer.
    if (starts_with(override_base, "https://") || is_loopback_api(override_base)) {
      if (!g_override_noted.exchange(true)) {
        LOG_INFO("api: KELVARON_API is in force, the server API is %s", base_for_log(override_base).c_str());
      }
      return override_base;
    }
    if (!g_override_refused.exchange(true)) {
      LOG_WARN("KELVARON_API ignored: a server API over plain http is used only on this machine's loopback");
    }
  }
  Endpoint endpoint;
  ResolveError error = ResolveError::None;
  if (!parse_host_port(first, &endpoint, &error, kApiRelayDefaultPort)) return {};
  if (endpoint.host.find(':') != std::string::npos) return "https://[" + endpoint.host + "]";
  return "https://" + endpoint.host;
}

std::string test_account_token(const std::string& api_base) {
  std::string token = get_env("KELVARON_TEST_ACCOUNT_TOKEN");
  if (token.empty()) return {};
  if (is_loopback_api(api_base)) return token;
  if (!g_test_token_warned.exchange(true)) {
    LOG_WARN("KELVARON_TEST_ACCOUNT_TOKEN ignored: the business API is not on this machine's loopback");
  }
  return {};
}

std::string account_bearer_token(const std::string& api_base) {
  std::string token = test_account_token(api_base);
  if (!token.empty()) return token;
  return load_account_session().token;
}

uint32_t api_call(const std::string& method, const std::string& url, const std::string* body,
                  const std::string& token, const std::string& header_line, size_t reply_limit, std::string* reply,
                  HttpCancel* cancel) {
  if (!reply) return 0;
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") return 0;
  // A CR or LF here would end the line and begin another header, so such text stops the request
  // before anything is sent.
  for (unsigned char c : header_line) {
    if (c < 32 || c > 126) return 0;
  }
  std::wstring headers;
  if (!header_line.empty()) headers = utf8_to_wide(header_line) + L"\r\n";
  reply->clear();
  const HttpSink sink = reply_sink(reply, reply_limit, now_ms(), kApiCallGiveUpMs);
  return http_send(utf8_to_wide(method).c_str(), url, body, cancel, sink, nullptr, token, kApiCallTimeoutMs, headers);
}

nlohmann::json parse_api_reply(const std::string& body) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, which is no object
  // and so becomes null below.
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object()) return nlohmann::json();
  return reply;
}

std::string api_text(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return {};
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

uint64_t api_count(const nlohmann::json& reply, const char* key, uint64_t cap) {
  if (!reply.is_object()) return 0;
  const auto it = reply.find(key);
  if (it == reply.end()) return 0;
  uint64_t value = 0;
  // The unsigned test must come first, because is_number_integer is also true for unsigned values,
  // and those above INT64_MAX would turn negative when read as int64_t. With a cap of 3600, 7200
  // gives 3600, while -5, 1.5 and "7" give 0.
  if (it->is_number_unsigned()) {
    value = it->get<uint64_t>();
  } else if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v < 0) return 0;
    value = static_cast<uint64_t>(v);
  } else {
    return 0;
  }
  return value > cap ? cap : value;
}

bool api_flag(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return false;
  const auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// "error" is consulted only when "code" is missing or empty; a "code" with other characters, such
// as "E42", yields "" without a second try.
std::string api_error_word(const nlohmann::json& reply) {
  std::string word = api_text(reply, "code");
  if (word.empty()) word = api_text(reply, "error");
  if (word.empty() || word.size() > kApiErrorWordChars) return {};
  for (char c : word) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return {};
  }
  return word;
}

std::string api_body(const nlohmann::json& body) {
  // The replace handler matters: by default dump throws on text that is not valid UTF-8.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_device_code(const std::string& code) {
  if (code.size() != 9) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Either pointer may be null, so a caller can use this purely to ask whether a key exists. The
// time is rounded down: 5999 ms gives 5.
bool report_identity(std::string* pubkey, int64_t* ts) {
  const IdentityKey& key = identity_key();
  if (!key.has_key()) return false;
  if (pubkey) *pubkey = to_hex(key.public_key().data(), key.public_key().size());
  if (ts) *ts = wall_ms() / 1000;
  return true;
}

bool sign_hex(const std::string& text, std::string* sig) {
  uint8_t signature[kIdentitySignatureBytes];
  if (!identity_sign(identity_key(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), signature)) {
    return false;
  }
  if (sig) *sig = to_hex(signature, sizeof signature);
  return true;
}

bool sign_request(const std::string& code, const SignedText& text, nlohmann::json* body) {
  std::string pubkey;
  int64_t ts = 0;
  std::string sig;
  // Key and time are read once, and the same values go into the signed text and the body; a second
  // reading of the clock could differ by a second and break the signature. The body is written
  // only after signing has succeeded.
  if (!report_identity(&pubkey, &ts) || pubkey.empty() || !sign_hex(text(pubkey, ts), &sig)) return false;
  (*body)["pubkey"] = pubkey;
  (*body)["code"] = code;
  (*body)["ts"] = ts;
  (*body)["sig"] = sig;
  return true;
}

std::string reply_excerpt(const std::string& reply, size_t limit) {
  return sanitize_text(reply.substr(0, limit), limit);
}

}  // namespace kelvaron
