/*
 * Asks the server which of the given device codes are online. query_presence normalises the codes,
 * signs them with this device's identity, posts them and hands the reply to parse_presence_reply.
 * The same pubkey, ts and code list must go into both the signed text and the body, since the
 * signature covers exactly those values.
 */
#include "core/api/PresenceClient.h"

#include <nlohmann/json.hpp>

#include "core/api/ApiBase.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/net/DeviceCodeClient.h"

namespace kelvaron {

std::string presence_signed_text(const std::string& pubkey, int64_t ts, const std::vector<std::string>& codes) {
  std::string joined;
  for (const std::string& code : codes) {
    if (!joined.empty()) joined += ",";
    joined += code;
  }
  return std::string(kTagPresence) + pubkey + "\n" + std::to_string(ts) + "\n" + joined;
}

std::string presence_request_body(const std::string& pubkey, const std::vector<std::string>& codes, int64_t ts,
                                  const std::string& sig) {
  nlohmann::json body = nlohmann::json::object();
  body["pubkey"] = pubkey;
  body["codes"] = codes;
  body["ts"] = ts;
  body["sig"] = sig;
  return api_body(body);
}

bool parse_presence_reply(const std::string& body, std::vector<std::string>* online) {
  const nlohmann::json reply = parse_api_reply(body);
  const auto it = reply.is_object() ? reply.find("online") : reply.end();
  if (!reply.is_object() || it == reply.end() || !it->is_array()) return false;
  for (const nlohmann::json& element : *it) {
    std::string code;
    // Elements that are not text or not a device code are skipped without failing the reply.
    // Results are appended, so the caller passes an empty list.
    if (element.is_string() && normalize_device_code(element.get<std::string>(), &code)) online->push_back(code);
  }
  return true;
}

int query_presence(const std::string& api_base, const std::vector<std::string>& codes,
                   std::vector<std::string>* online, HttpCancel* cancel) {
  if (!online) return kPresenceRefused;
  online->clear();
  std::vector<std::string> asked;
  for (const std::string& given : codes) {
    // The limit counts accepted codes only: invalid entries use up no place, and valid ones beyond
    // the fiftieth are silently left out.
    if (asked.size() >= kPresenceMaxCodes) break;
    std::string code;
    if (normalize_device_code(given, &code)) asked.push_back(code);
  }
  // With nothing valid to ask, the answer is an empty list and no request is made.
  if (asked.empty()) return kPresenceDone;
  if (api_base.empty()) return kPresenceRetry;
  std::string pubkey;
  int64_t ts = 0;
  if (!report_identity(&pubkey, &ts)) return kPresenceRefused;
  std::string sig;
  if (!sign_hex(presence_signed_text(pubkey, ts, asked), &sig)) return kPresenceRefused;

  const std::string body = presence_request_body(pubkey, asked, ts, sig);
  std::string reply;
  const HttpSink sink = reply_sink(&reply, kPresenceReplyBytes, now_ms(), kPresenceGiveUpMs);
  const uint32_t status = http_send(L"POST", api_base + "/api/v1/devices/presence", &body, cancel, sink, nullptr,
                                    std::string(), kPresenceTimeoutMs, std::wstring());
  // Parsed into a local list, so `online` stays empty unless the whole reply is accepted.
  std::vector<std::string> found;
  if (status == 200 && parse_presence_reply(reply, &found)) {
    *online = std::move(found);
    return kPresenceDone;
  }
  if (cancel && cancel->cancelled()) return kPresenceRetry;
  // Covers every status except 0, 200, 429 and those from 500 up, which are retried. A 200 gets
  // this far only when its body could not be parsed, and is retried too. Unlike registration, 408
  // and redirects count as refusals here.
  if ((status >= 1 && status <= 199) || (status >= 201 && status <= 428) || (status >= 430 && status <= 499)) {
    LOG_WARN("presence: server refused (http %u): %s", status, reply_excerpt(reply).c_str());
    return kPresenceRefused;
  }
  LOG_INFO("presence: server unreachable (http %u), will retry", status);
  return kPresenceRetry;
}

}  // namespace kelvaron
