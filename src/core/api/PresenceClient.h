// The signed presence query: which of up to 50 listed device codes the
// server sees online. Blocks its calling thread (the presence monitor's
// worker); keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaron {

class HttpCancel;

constexpr size_t kPresenceMaxCodes = 50;
constexpr size_t kPresenceReplyBytes = 16384;
constexpr int kPresenceTimeoutMs = 8000;
constexpr int64_t kPresenceGiveUpMs = 32000;

// Outcomes of query_presence.
constexpr int kPresenceDone = 0;
constexpr int kPresenceRetry = 1;
constexpr int kPresenceRefused = 2;

// `online` is emptied first and filled on kPresenceDone only.
int query_presence(const std::string& api_base, const std::vector<std::string>& codes,
                   std::vector<std::string>* online, HttpCancel* cancel);

// The tag line, pubkey, ts, then the codes joined by "," (ts in the middle).
std::string presence_signed_text(const std::string& pubkey, int64_t ts, const std::vector<std::string>& codes);
std::string presence_request_body(const std::string& pubkey, const std::vector<std::string>& codes, int64_t ts,
                                  const std::string& sig);
// False unless the reply is an object whose "online" is an array; its text
// elements that normalise to a device code are kept, normalised.
bool parse_presence_reply(const std::string& body, std::vector<std::string>* online);

}  // namespace kelvaron
