// The account requests that need a valid sign-in: nickname, password,
// deleting the account, the account's sign-ins and devices, and adding this
// device to the account with a request signed by the device identity. All
// carry the bearer token, block the calling thread (the account worker) and
// keep no state. 404 and 405 mark a server without this API (unsupported).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/api/AccountClient.h"

namespace kelvaron {

struct AccountSession;

using AccountReader = std::function<AccountReply(uint32_t status, const std::string& body)>;

AccountReply profile_request(const std::string& method, const std::string& api_base, const std::string& path,
                             const std::string& token, const std::string* body, HttpCancel* cancel,
                             const AccountReader& reader, size_t reply_limit);

AccountReply parse_profile_reply(uint32_t status, const std::string& body);
// True, with the named array in `list`, when the reply holds it; otherwise
// `out` holds the error reply (2 when the list is missing).
bool parse_list_reply(uint32_t status, const std::string& body, const char* name, AccountReply* out,
                      nlohmann::json* list);
AccountReply parse_logins_reply(uint32_t status, const std::string& body);
AccountReply parse_devices_reply(uint32_t status, const std::string& body);
AccountReply parse_sign_out_one_reply(uint32_t status, const std::string& body);
// "id" when it is a non-negative integer below 2^63, else 0.
int64_t json_login_id(const nlohmann::json& element);

AccountReply set_nickname_request(const std::string& api_base, const std::string& token, const std::string& nickname,
                                  HttpCancel* cancel);
AccountReply change_password_request(const std::string& api_base, const std::string& token,
                                     const std::string& old_password, const std::string& new_password,
                                     HttpCancel* cancel);
AccountReply delete_account_request(const std::string& api_base, const std::string& token,
                                    const std::string& password, HttpCancel* cancel);
AccountReply list_logins_request(const std::string& api_base, const std::string& token, HttpCancel* cancel);
AccountReply sign_out_others_request(const std::string& api_base, const std::string& token, HttpCancel* cancel);
AccountReply sign_out_one_request(const std::string& api_base, const std::string& token, int64_t id,
                                  HttpCancel* cancel);
AccountReply list_devices_request(const std::string& api_base, const std::string& token, HttpCancel* cancel);
AccountReply add_device_request(const std::string& api_base, const std::string& token, const std::string& device_code,
                                HttpCancel* cancel);

// The tag line, pubkey, code, ts and the SHA-256 of the token in hex.
std::string account_device_text(const std::string& pubkey, const std::string& device_code, int64_t ts,
                                const std::string& token);

// The nickname, else the e-mail address up to its "@".
std::string account_display_name(const AccountSession& session);

}  // namespace kelvaron
