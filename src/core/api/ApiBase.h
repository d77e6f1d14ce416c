// What every client of the server API shares: where the API is (the API
// base), the account token sent with calls that need one, the one request
// primitive of the account calls, the signed texts that prove this device's
// identity, and how reply members are read.
//
// Every request blocks its calling thread; clients run them on worker
// threads of their own, never on the UI thread. The functions keep no state
// apart from the once-per-process log notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelvaron {

class HttpCancel;

// The tag lines that open each signed text, one per purpose. The server
// rebuilds each text with the same line.
inline constexpr char kTagDeviceRegister[] = "KELVARON-DEVICE-REGISTER\n";
inline constexpr char kTagConnectVerify[] = "KELVARON-CONNECT-VERIFY\n";
inline constexpr char kTagConnectHeartbeat[] = "KELVARON-CONNECT-HEARTBEAT\n";
inline constexpr char kTagConnectEnd[] = "KELVARON-CONNECT-END\n";
inline constexpr char kTagPresence[] = "KELVARON-PRESENCE\n";
inline constexpr char kTagAccountDevice[] = "KELVARON-ACCOUNT-DEVICE\n";
static_assert(sizeof kTagDeviceRegister - 1 == 25);
static_assert(sizeof kTagConnectVerify - 1 == 24);
static_assert(sizeof kTagConnectHeartbeat - 1 == 27);
static_assert(sizeof kTagConnectEnd - 1 == 21);
static_assert(sizeof kTagPresence - 1 == 18);
static_assert(sizeof kTagAccountDevice - 1 == 24);

// The program's version, as the server API hears it.
inline constexpr char kProgramVersion[] = "1.0.0";

constexpr uint16_t kApiRelayDefaultPort = 7443;
constexpr int kApiCallTimeoutMs = 20000;
constexpr int64_t kApiCallGiveUpMs = 80000;
constexpr size_t kApiErrorWordChars = 40;

// The API base ("https://host", no trailing slash) of the `relay_server`
// setting: its first entry's host, on the default HTTPS port. KELVARON_API
// replaces it when it names an https base or a base on this machine's
// loopback; any other value is ignored with a warning.
std::string api_endpoint(const std::string& relay_setting);

// An API base as a client keeps it: without the blanks, tabs and line ends
// around it.
std::string trim_api_base(const std::string& base);

// The base's host is "localhost", "[::1]" or a dotted quad 127.x.y.z.
bool is_loopback_api(const std::string& base);

// KELVARON_TEST_ACCOUNT_TOKEN when it is set and the base is on loopback;
// otherwise empty, with one warning per process when it was set. The
// controller's connect pass applies the same rule through this function.
std::string test_account_token(const std::string& api_base);

// The test token above, or else the token of the saved sign-in (read afresh).
std::string account_bearer_token(const std::string& api_base);

// One request of the account client: "GET", "POST", "PUT" or "DELETE" (any
// other sends nothing), an optional body, a token (may be empty), one extra
// header line without its line end (bytes 32..126 only, may be empty). The
// reply buffer is emptied first. Returns the HTTP status or 0.
uint32_t api_call(const std::string& method, const std::string& url, const std::string* body,
                  const std::string& token, const std::string& header_line, size_t reply_limit, std::string* reply,
                  HttpCancel* cancel);

// Reply reading. A body that is not a JSON object parses to a null value.
nlohmann::json parse_api_reply(const std::string& body);
// A text member, "" when missing or not a text.
std::string api_text(const nlohmann::json& reply, const char* key);
// A non-negative JSON integer capped at `cap`; 0 for anything else.
uint64_t api_count(const nlohmann::json& reply, const char* key, uint64_t cap);
// True only for the JSON boolean true.
bool api_flag(const nlohmann::json& reply, const char* key);
// "code", or "error" when that is empty; kept only when it is 1 to 40
// characters of a-z and "_".
std::string api_error_word(const nlohmann::json& reply);

// A request body: compact, members in key order, UTF-8 unescaped, invalid
// UTF-8 replaced by U+FFFD.
std::string api_body(const nlohmann::json& body);

// Exactly nine ASCII digits.
bool is_device_code(const std::string& code);

// This device's public key as 128 hex digits and the current time in whole
// seconds; false when the device has no identity key.
bool report_identity(std::string* pubkey, int64_t* ts);
// The identity signature of the text as 128 hex digits; false when signing fails.
bool sign_hex(const std::string& text, std::string* sig);

// What the device signs for a request, from its public key and the time.
using SignedText = std::function<std::string(const std::string& pubkey, int64_t ts)>;
// Sets the members a signed device request carries in `body` (an object):
// "pubkey", "code", "ts", and "sig" over text(pubkey, ts). False, leaving the
// body alone, when the device has no identity key or signing fails.
bool sign_request(const std::string& code, const SignedText& text, nlohmann::json* body);

// At most the first `limit` bytes of a reply for a log line, cleaned.
std::string reply_excerpt(const std::string& reply, size_t limit = 200);

#if defined(KELVARON_TEST_BUILD)
// Forgets the once-per-process notes, so each test sees its own.
void reset_api_notes_for_tests();
#endif

}  // namespace kelvaron
