// The request layer of the account: the reply record every account request
// yields, the outcome codes with the server's error words, the one reply
// reader, the header naming this computer, and the requests that need no
// sign-in or concern the sign-in itself (verification code, sign-in,
// register, password reset, checking a saved sign-in, signing out).
//
// Passwords, codes and addresses travel as the caller gives them, inside
// the JSON body of the request; nothing here logs them. Every request blocks
// its calling thread (the account worker or the sign-out thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

class HttpCancel;

enum AccountError : int {
  kAccountOk = 0,
  kAccountUnreachable = 1,
  kAccountServer = 2,
  kAccountInvalidEmail = 3,
  kAccountWeakPassword = 4,
  kAccountEmailTaken = 5,
  kAccountNoAccount = 6,
  kAccountBadCode = 7,
  kAccountTooFrequent = 8,
  kAccountRateLimited = 9,
  kAccountBadCredentials = 10,
  kAccountLocked = 11,
  kAccountDisabled = 12,
  kAccountMailUnavailable = 13,
  kAccountMailFailed = 14,
  kAccountUnauthorized = 15,
  kAccountInvalidNickname = 16,
  kAccountWrongPassword = 17,
  kAccountIsAdmin = 18,
  kAccountDeviceMismatch = 19,
  kAccountDeviceBanned = 20,
  kAccountUnsupported = 21,
  kAccountResetDisabled = 22,
};

struct AccountErrorWord {
  int error;
  const char* word;
};
// The 19 words a server may send in "code", with their values.
extern const AccountErrorWord account_error_words[19];

// The word of an outcome for log lines: "none", "unreachable", "server",
// "unsupported" or the server's word; "?" for a value without one.
const char* account_error_word(int error);

enum class AccountCodePurpose : int { register_account = 0, reset = 1 };

constexpr int32_t kAccountMaxRetryAfter = 86400;
constexpr int32_t kAccountMaxCooldown = 3600;
constexpr int32_t kAccountMaxRemoved = 1000000;
constexpr size_t kAccountMaxListEntries = 100;
constexpr size_t kAccountReplyBytes = 4096;
constexpr size_t kAccountListReplyBytes = 65536;
constexpr size_t kDeviceNameChars = 64;

struct AccountLogin {
  int64_t id = 0;
  std::string label;
  std::string ip;
  int64_t created_at = 0;
  int64_t last_used_at = 0;
  bool current = false;
};

struct AccountDevice {
  std::string code;
  std::string name;
  bool online = false;
  int64_t last_seen_at = 0;
  bool current = false;
};

struct AccountReply {
  int error = kAccountOk;
  int retry_after = 0;
  int cooldown = 0;
  std::string email;
  std::string nickname;
  std::string token;
  bool admin = false;
  bool has_nickname = false;
  std::vector<AccountLogin> logins;
  std::vector<AccountDevice> devices;
  int removed = 0;
};

AccountReply parse_account_reply(uint32_t status, const std::string& body);

// "X-KV-Device" value: this computer's DNS host name (or NetBIOS name),
// at most 64 characters, percent-encoded; empty when it cannot be read.
std::string device_header_value();
// The encoding above of a UTF-8 name.
std::string encode_device_name(const std::string& name);

AccountReply account_post(const std::string& api_base, const std::string& path, const std::string& body,
                          const std::string& header_line, HttpCancel* cancel);
AccountReply account_post_with_device(const std::string& api_base, const std::string& path, const std::string& body,
                                      HttpCancel* cancel);
AccountReply fetch_me(const std::string& api_base, const std::string& token, HttpCancel* cancel);
// Logs when the server did not confirm; nothing else depends on the outcome.
void post_logout(const std::string& api_base, const std::string& token, HttpCancel* cancel);

std::string code_request_body(const std::string& email, AccountCodePurpose purpose);
std::string login_body(const std::string& email, const std::string& password);
std::string credentials_body(const std::string& email, const std::string& code, const std::string& password);

}  // namespace kelvaron
