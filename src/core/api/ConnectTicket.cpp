/*
 * Builds, sends and reads the connect requests of both ends of a link. The controller's
 * request_connect_ticket carries an account token, and its ticket travels to the host in the
 * packet of make_connect_ticket. The host's calls carry no token: each has sign_request sign a
 * text made by its own *_signed_text function, adds the remaining members and posts the body
 * through connect_post. The parse functions turn status and body into a result and do no network
 * work, and their results start as unreachable, so a reply that settles nothing never reads as
 * success.
 */
#include "core/api/ConnectTicket.h"

#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/api/AccountSession.h"
#include "core/api/AccountText.h"
#include "core/api/ApiBase.h"
#include "core/base/Text.h"
#include "core/net/DeviceCodeClient.h"

namespace kelvaron {
namespace {

// What one asynchronous ticket request shares between the requesting thread
// and its worker: the worker writes `status` and `reply` before it sets `done`.
struct TicketShared {
  // The requesting thread calls cancel on this while the worker is inside the request that uses
  // it.
  HttpCancel cancel;
  // The reader must see this true before it touches the two members below, which are plain and
  // have no lock of their own.
  std::atomic<bool> done{false};
  uint32_t status = 0;
  std::string reply;
};

// Works on copies of its texts and fills a local reply, so the shared members are written just
// once, right before the flag that publishes them.
void ticket_worker(std::shared_ptr<TicketShared> shared, std::string url, std::string body, std::string token) {
  std::string reply;
  const uint32_t status = http_request(true, url, &body, token, kConnectTimeoutMs, &reply, &shared->cancel);
  shared->status = status;
  shared->reply = std::move(reply);
  shared->done.store(true);
}

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The connect requests without token: body in, status and reply out.
uint32_t connect_post(const std::string& url, const std::string& body, std::string* reply, HttpCancel* cancel) {
  // The buffer is emptied first, so a failed request leaves no text of an earlier one for the
  // parser. The empty token in the call below is deliberate: these requests identify the device by
  // the signature in the body.
  reply->clear();
  const HttpSink sink = reply_sink(reply, kConnectReplyBytes, now_ms(), kConnectGiveUpMs);
  return http_send(L"POST", url, &body, cancel, sink, nullptr, std::string(), kConnectTimeoutMs, std::wstring());
}

// A byte count for the wire: what cannot be a count is sent as none.
int64_t wire_bytes(int64_t bytes) { return bytes < 0 ? 0 : bytes; }

}  // namespace

// The switch has no default, so a compiler can warn when a new status lacks its word; the "?"
// after it answers for a number outside the enum.
const char* ticket_status_word(TicketStatus status) {
  switch (status) {
    case TicketStatus::ok: return "ok";
    case TicketStatus::not_signed_in: return "not_signed_in";
    case TicketStatus::unauthorized: return "unauthorized";
    case TicketStatus::account_disabled: return "account_disabled";
    case TicketStatus::rate_limited: return "rate_limited";
    case TicketStatus::unreachable: return "unreachable";
    case TicketStatus::server: return "server";
  }
  return "?";
}

const char* verify_status_word(VerifyStatus status) {
  switch (status) {
    case VerifyStatus::accepted: return "accepted";
    case VerifyStatus::ticket_refused: return "ticket refused";
    case VerifyStatus::device_refused: return "this device refused";
    case VerifyStatus::unreachable: return "server unreachable";
  }
  return "?";
}

bool is_ticket_text(const std::string& text) {
  if (text.size() != kTicketChars) return false;
  for (char c : text) {
    if (!is_base64url_char(c)) return false;
  }
  return true;
}

std::string ticket_request_body(const std::string& target, const std::string& controller_fp,
                                const std::string& own_code, const std::string& mode) {
  nlohmann::json body = nlohmann::json::object();
  body["target"] = target;
  body["controller_fp"] = controller_fp;
  // Both optional members are left out rather than sent in a form the server might misread: an own
  // code that is not nine digits, and a mode other than the three known words.
  if (is_device_code(own_code)) body["controller_code"] = own_code;
  if (mode == "control" || mode == "files" || mode == "view") body["mode"] = mode;
  return api_body(body);
}

// Sorts a reply by status and error word together. The order of the tests counts: a 503 whose body
// says "rate_limited" is rate_limited, while a 502 with an HTML page holds no JSON object and
// counts as unreachable. A refusal that matches no test ends as server.
TicketReply parse_ticket_reply(uint32_t status, const std::string& body) {
  TicketReply out;
  if (status == 0) return out;  // unreachable
  const nlohmann::json reply = parse_api_reply(body);
  if (status == 200) {
    const std::string ticket = api_text(reply, "ticket");
    // A 200 alone is not enough: without a well-formed ticket there is nothing to hand to the
    // host, so the result is a server error.
    if (!is_ticket_text(ticket)) {
      out.status = TicketStatus::server;
      return out;
    }
    out.status = TicketStatus::ok;
    out.ticket = ticket;
    const uint64_t expires = api_count(reply, "expires_in", kTicketMaxExpiresSec);
    // A missing, zero or unreadable lifetime becomes 120 seconds, and a longer one was already cut
    // to an hour: 7200 gives 3600. The cap also makes the narrowing to int32_t lossless.
    out.expires_in = expires == 0 ? kTicketDefaultExpiresSec : static_cast<int32_t>(expires);
    return out;
  }
  const std::string word = api_error_word(reply);
  if (status == 401 || word == "unauthorized") {
    out.status = TicketStatus::unauthorized;
  } else if (word == "account_disabled") {
    out.status = TicketStatus::account_disabled;
  } else if (status == 429 || word == "rate_limited") {
    out.status = TicketStatus::rate_limited;
  } else if (status >= 500 && !reply.is_object()) {
    out.status = TicketStatus::unreachable;
    return out;
  } else {
    out.status = TicketStatus::server;
  }
  out.retry_after = static_cast<int32_t>(api_count(reply, "retry_after", kTicketMaxRetryAfterSec));
  return out;
}

TicketReply request_connect_ticket(const std::string& api_base, const std::string& token, const std::string& target,
                                   const std::string& controller_fp, const std::string& own_code,
                                   const std::string& mode, const std::atomic<bool>* cancel_flag) {
  TicketReply out;
  // The order decides what the caller hears: no token means not signed in even when the base is
  // empty too, and a malformed token is reported as unauthorized without a request.
  if (token.empty()) {
    out.status = TicketStatus::not_signed_in;
    return out;
  }
  if (api_base.empty()) return out;  // unreachable
  if (!is_account_token(token)) {
    out.status = TicketStatus::unauthorized;
    return out;
  }
  const std::string url = api_base + "/api/v1/connect/ticket";
  std::string body = ticket_request_body(target, controller_fp, own_code, mode);
  // Without a flag nothing can interrupt the wait, so the request runs on the calling thread and
  // needs no worker.
  if (!cancel_flag) {
    std::string reply;
    const HttpSink sink = reply_sink(&reply, kConnectReplyBytes, now_ms(), kConnectGiveUpMs);
    const uint32_t status = http_send(L"POST", url, &body, nullptr, sink, nullptr, token, kConnectTimeoutMs,
                                      std::wstring());
    return parse_ticket_reply(status, reply);
  }

  auto shared = std::make_shared<TicketShared>();
  std::thread worker(ticket_worker, shared, url, std::move(body), token);
  // Polls both flags every 20 ms. Cancelling does not leave the loop: it asks the request to stop
  // and goes on waiting for done, so the call returns only after the worker has finished. The
  // cancel may be repeated on several rounds until then.
  while (!shared->done.load()) {
    if (cancel_flag->load()) shared->cancel.cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(kTicketCancelPollMs));
  }
  // A joinable std::thread that is destroyed ends the program, so the join must come before every
  // return below.
  worker.join();
  // A cancelled request never reports a ticket, even one that arrived.
  if (cancel_flag->load()) return TicketReply();
  if (shared->status == 0) return out;
  return parse_ticket_reply(shared->status, shared->reply);
}

Packet make_connect_ticket(const std::string& ticket) {
  Packet packet;
  packet.type = static_cast<uint32_t>(PacketType::ConnectTicket);
  // The payload is the bare text, with neither a terminator nor a length of its own.
  packet.payload.assign(ticket.begin(), ticket.end());
  return packet;
}

std::string verify_signed_text(const std::string& pubkey, const std::string& code, const std::string& ticket,
                               const std::string& controller_fp, int64_t ts) {
  // Six lines, the first being the tag, which brings its own line end; the time closes the text
  // without one. Changing the order or a separator makes the server's rebuilt text differ, and the
  // signature fails.
  return std::string(kTagConnectVerify) + pubkey + "\n" + code + "\n" + ticket + "\n" + controller_fp + "\n" +
         std::to_string(ts);
}

// Accepts only a 200 whose "ok" is the boolean true; a 200 without it stays unreachable with an
// empty error. For other statuses the error word decides, and an unlisted one keeps unreachable
// but is still passed on in `error`, so the caller can log it.
VerifyReply parse_verify_reply(uint32_t status, const std::string& body) {
  VerifyReply out;
  if (status == 0) return out;
  const nlohmann::json reply = parse_api_reply(body);
  if (status == 200) {
    if (api_flag(reply, "ok")) {
      out.status = VerifyStatus::accepted;
      const auto account = reply.find("account");
      if (account != reply.end() && account->is_object()) {
        out.nickname = clean_display_text(api_text(*account, "nickname"));
      }
      // The cap is the largest uint64_t, so no id is altered; 0 means the server gave no usable
      // id.
      out.session_id = api_count(reply, "session_id", UINT64_MAX);
      const std::string mode = api_text(reply, "mode");
      if (mode == "control" || mode == "view" || mode == "files") out.mode = mode;
    }
    return out;
  }
  out.error = api_error_word(reply);
  const std::string& w = out.error;
  if (w == "ticket_invalid" || w == "ticket_mismatch" || w == "account_disabled") {
    out.status = VerifyStatus::ticket_refused;
  } else if (w == "bad_signature" || w == "bad_timestamp" || w == "device_unknown" || w == "device_banned") {
    out.status = VerifyStatus::device_refused;
  }
  return out;
}

VerifyReply verify_connect_ticket(const std::string& api_base, const std::string& own_code, const std::string& ticket,
                                  const std::string& controller_fp, HttpCancel* cancel) {
  VerifyReply out;
  if (api_base.empty()) return out;
  // Refusals found on this device reuse device_refused, with a reason of their own in `error`, so
  // the caller handles them like a refusal by the server.
  const auto local_refusal = [&out](const char* why) {
    out.status = VerifyStatus::device_refused;
    out.error = why;
    return out;
  };
  if (!is_device_code(own_code)) return local_refusal("no_device_code");
  // Asked ahead of signing because sign_request returns the same false for a missing key and for a
  // failed signature; this keeps the two reasons apart.
  if (!report_identity(nullptr, nullptr)) return local_refusal("no_identity_key");
  nlohmann::json body = nlohmann::json::object();
  const bool signed_ok = sign_request(own_code, [&](const std::string& pubkey, int64_t ts) {
    return verify_signed_text(pubkey, own_code, ticket, controller_fp, ts);
  }, &body);
  if (!signed_ok) return local_refusal("sign_failed");
  body["ticket"] = ticket;
  body["controller_fp"] = controller_fp;
  std::string reply;
  const uint32_t status = connect_post(api_base + "/api/v1/connect/verify", api_body(body), &reply, cancel);
  return parse_verify_reply(status, reply);
}

// Ids are joined in the order of `items`, the order in which send_session_heartbeat lists the
// sessions, so ids 7 and 12 give the line "7,12". Sorting one of the two alone would make them
// disagree.
std::string heartbeat_signed_text(const std::string& pubkey, const std::string& code,
                                  const std::vector<HeartbeatItem>& items, int64_t ts) {
  std::string ids;
  for (const HeartbeatItem& item : items) {
    if (!ids.empty()) ids += ",";
    ids += std::to_string(item.id);
  }
  return std::string(kTagConnectHeartbeat) + pubkey + "\n" + code + "\n" + ids + "\n" + std::to_string(ts);
}

bool parse_heartbeat_reply(const std::string& body, std::vector<uint64_t>* kick) {
  const nlohmann::json reply = parse_api_reply(body);
  if (!reply.is_object()) return false;
  const auto it = reply.find("kick");
  // No "kick" member means nothing is to end, which is a good reply; a "kick" that is not an array
  // makes the whole reply malformed.
  if (it == reply.end()) return true;
  if (!it->is_array()) return false;
  for (const nlohmann::json& id : *it) {
    // Counts what the vector holds, including ids there before the call, so entries skipped below
    // use up no place. The list [5, 0, -3, "9", 8] adds 5 and 8.
    if (kick->size() >= kHeartbeatMaxItems) break;
    if (id.is_number_unsigned() || (id.is_number_integer() && id.get<int64_t>() > 0)) {
      const uint64_t value = id.get<uint64_t>();
      if (value > 0) kick->push_back(value);
    }
  }
  return true;
}

uint32_t send_session_heartbeat(const std::string& api_base, const std::string& own_code,
                                const std::vector<HeartbeatItem>& items, std::vector<uint64_t>* kick) {
  std::vector<uint64_t> ids;
  // Cleared before any check, so after every failure the caller finds an empty list and not the
  // ids of the last heartbeat.
  if (kick) kick->clear();
  if (api_base.empty() || !is_device_code(own_code) || items.empty() || items.size() > kHeartbeatMaxItems) return 0;
  nlohmann::json body = nlohmann::json::object();
  const bool signed_ok = sign_request(own_code, [&](const std::string& pubkey, int64_t ts) {
    return heartbeat_signed_text(pubkey, own_code, items, ts);
  }, &body);
  if (!signed_ok) return 0;
  nlohmann::json sessions = nlohmann::json::array();
  for (const HeartbeatItem& item : items) {
    // nlohmann reads a braced list of pairs that each begin with a text as an object, so every
    // push adds one object with three members.
    sessions.push_back({{"id", item.id}, {"path", path_word(item.path)}, {"bytes", wire_bytes(item.bytes)}});
  }
  body["sessions"] = std::move(sessions);
  std::string reply;
  const uint32_t status = connect_post(api_base + "/api/v1/connect/heartbeat", api_body(body), &reply, nullptr);
  if (status != 200) return status;
  // Ids are gathered in a local vector and handed over only after the whole reply has parsed.
  if (!parse_heartbeat_reply(reply, &ids)) return 0;
  if (kick) *kick = std::move(ids);
  return status;
}

std::string end_signed_text(const std::string& pubkey, const std::string& code, int64_t id, int64_t ts) {
  return std::string(kTagConnectEnd) + pubkey + "\n" + code + "\n" + std::to_string(id) + "\n" + std::to_string(ts);
}

uint32_t send_session_end(const std::string& api_base, const std::string& own_code, int64_t id, int32_t reason,
                          const std::string& path, int64_t bytes) {
  // Ids here are signed, and 0 stands for no server session, so there is nothing to report for it.
  if (api_base.empty() || !is_device_code(own_code) || id <= 0) return 0;
  nlohmann::json body = nlohmann::json::object();
  const bool signed_ok = sign_request(own_code, [&](const std::string& pubkey, int64_t ts) {
    return end_signed_text(pubkey, own_code, id, ts);
  }, &body);
  if (!signed_ok) return 0;
  body["id"] = id;
  // The number goes out as a word, and any reason besides 0 and 1 is reported as "error".
  body["reason"] = end_reason_word(reason);
  body["path"] = path_word(path);
  body["bytes"] = wire_bytes(bytes);
  std::string reply;
  return connect_post(api_base + "/api/v1/connect/end", api_body(body), &reply, nullptr);
}

std::string path_word(const std::string& path) { return path == "direct" || path == "relay" ? path : std::string(); }

const char* end_reason_word(int32_t reason) {
  switch (reason) {
    case 0: return "normal";
    case 1: return "kicked";
    default: return "error";
  }
}

}  // namespace kelvaron
