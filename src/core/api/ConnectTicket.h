// Connect tickets and server sessions, the four requests under
// /api/v1/connect/: a signed-in controller asks for a ticket before it dials
// a host and hands it over as the link's first message; the host asks the
// server to verify it before it admits the controller, then reports the
// server session with heartbeats (through which the server may ask for the
// session to end) and one end report.
//
// Every function blocks its calling thread and keeps no state between calls.
// request_connect_ticket with a cancel flag runs the request on one worker
// thread of its own and joins it before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/link/Packet.h"

namespace kelvaron {

class HttpCancel;

constexpr size_t kTicketChars = 43;
constexpr int32_t kTicketMaxExpiresSec = 3600;
constexpr int32_t kTicketDefaultExpiresSec = 120;
constexpr int32_t kTicketMaxRetryAfterSec = 86400;
constexpr int kConnectTimeoutMs = 5000;
constexpr int64_t kConnectGiveUpMs = 20000;
constexpr size_t kConnectReplyBytes = 4096;
constexpr size_t kHeartbeatMaxItems = 16;
constexpr int64_t kTicketCancelPollMs = 20;

enum class TicketStatus : int32_t {
  ok = 0,
  not_signed_in = 1,
  unauthorized = 2,
  account_disabled = 3,
  rate_limited = 4,
  unreachable = 5,
  server = 6,
};
const char* ticket_status_word(TicketStatus status);

struct TicketReply {
  TicketStatus status = TicketStatus::unreachable;
  std::string ticket;      // 43 base64url characters when ok
  int32_t expires_in = 0;  // seconds, when ok
  int32_t retry_after = 0; // seconds, after a refusal
};

enum class VerifyStatus : int32_t {
  accepted = 0,
  ticket_refused = 1,
  device_refused = 2,
  unreachable = 3,
};
const char* verify_status_word(VerifyStatus status);

struct VerifyReply {
  VerifyStatus status = VerifyStatus::unreachable;
  std::string error;     // the server's error word or a local reason
  std::string nickname;  // of the controller's account, cleaned
  uint64_t session_id = 0;
  // The mode the ticket was asked for ("control", "view", "files"); empty
  // from a server that does not say.
  std::string mode;
};

struct HeartbeatItem {
  int64_t id = 0;
  std::string path;
  int64_t bytes = 0;
};

// Ticket: 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_ticket_text(const std::string& text);

// Controller side.
TicketReply request_connect_ticket(const std::string& api_base, const std::string& token, const std::string& target,
                                   const std::string& controller_fp, const std::string& own_code,
                                   const std::string& mode, const std::atomic<bool>* cancel_flag);
std::string ticket_request_body(const std::string& target, const std::string& controller_fp,
                                const std::string& own_code, const std::string& mode);
TicketReply parse_ticket_reply(uint32_t status, const std::string& body);
Packet make_connect_ticket(const std::string& ticket);

// Host side.
VerifyReply verify_connect_ticket(const std::string& api_base, const std::string& own_code, const std::string& ticket,
                                  const std::string& controller_fp, HttpCancel* cancel);
std::string verify_signed_text(const std::string& pubkey, const std::string& code, const std::string& ticket,
                               const std::string& controller_fp, int64_t ts);
VerifyReply parse_verify_reply(uint32_t status, const std::string& body);

// 200 when the server took the heartbeat (`kick` then holds the ids it wants
// ended), otherwise the status, or 0 when nothing was sent or a 200 reply
// was malformed.
uint32_t send_session_heartbeat(const std::string& api_base, const std::string& own_code,
                                const std::vector<HeartbeatItem>& items, std::vector<uint64_t>* kick);
std::string heartbeat_signed_text(const std::string& pubkey, const std::string& code,
                                  const std::vector<HeartbeatItem>& items, int64_t ts);
bool parse_heartbeat_reply(const std::string& body, std::vector<uint64_t>* kick);

// The HTTP status (204: recorded), or 0 when nothing was sent.
uint32_t send_session_end(const std::string& api_base, const std::string& own_code, int64_t id, int32_t reason,
                          const std::string& path, int64_t bytes);
std::string end_signed_text(const std::string& pubkey, const std::string& code, int64_t id, int64_t ts);

// "direct" or "relay" when the text is exactly that, else "".
std::string path_word(const std::string& path);
// "normal" (0), "kicked" (1) or "error".
const char* end_reason_word(int32_t reason);

}  // namespace kelvaron
