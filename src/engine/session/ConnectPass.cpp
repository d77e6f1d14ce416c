/*
 * Gets, keeps and hands out a single connect ticket. obtain returns at once when the held ticket
 * still fits, and otherwise asks the server; a failure empties the pass and fills the error from
 * the reply's status. take leaves the pass empty, so the next obtain has to ask again.
 */
#include "engine/session/ConnectPass.h"

#include "core/api/ApiBase.h"
#include "core/api/ConnectTicket.h"
#include "core/base/Log.h"
#include "core/link/Identity.h"
#include "core/link/IdentityKey.h"
#include "core/store/Settings.h"
#include "engine/session/EndTexts.h"
#include "engine/session/EngineClock.h"

namespace kelvaron {

namespace {

// The error record of a refused request, by the server's status.
ConnectError refusal(int32_t status) {
  switch (status) {
    case 1: return {L"请先登录", kEndAccount, true};
    case 2: return {L"登录已失效，请重新登录", kEndAccount, true};
    case 3: return {L"账号已停用", kEndAccount, true};
    case 4: return {L"连接过于频繁，请稍后重试", kEndTooMany, false};
    case 5:
    case 6: return {L"无法连接服务器，请检查网络", kEndNoConnection, false};
    default: return {L"", kEndOther, true};
  }
}

const char* status_name(int32_t status) {
  // The range check keeps numbers outside 1 to 6 from being cast to a status.
  return status >= 1 && status <= 6 ? ticket_status_word(static_cast<TicketStatus>(status)) : "server";
}

}  // namespace

bool ConnectPass::obtain(const std::string& target, const std::string& mode, const std::atomic<bool>& cancel,
                         ConnectError* error) {
  const std::string api_base = api_endpoint(load_settings().relay_server);
  const std::string token = account_bearer_token(api_base);

  // With expires_at_ at 120000, the ticket is reused while the engine clock is below 90000; from
  // 90000 on a new one is requested.
  if (!ticket_.empty() && target_ == target && token_ == token && mode_ == mode &&
      engine_now() + kTicketReuseMarginMs < expires_at_)
    return true;

  TicketReply reply;
  if (token.empty()) {
    reply.status = TicketStatus::not_signed_in;
  } else if (!identity_key().has_key()) {
    reply.status = TicketStatus::server;
  } else {
    const std::string own_code = load_device_code().code;
    reply = request_connect_ticket(api_base, token, target, identity_key().fingerprint(), own_code, mode, &cancel);
    if (reply.status == TicketStatus::ok) {
      LOG_INFO("connect: got a connect ticket (mode=%s, own device code %s)", mode.c_str(),
               own_code.empty() ? "not sent" : "sent");
      ticket_ = reply.ticket;
      target_ = target;
      token_ = token;
      mode_ = mode;
      // The lifetime is in seconds and counts from the reply's arrival on the local clock;
      // widening before the multiplication avoids 32-bit overflow.
      expires_at_ = engine_now() + (reply.expires_in > 0 ? int64_t{reply.expires_in} * 1000 : kTicketDefaultLifeMs);
      return true;
    }
  }

  clear();
  // Cancellation takes precedence over the refusal's own text. A ticket that did arrive has
  // already returned true above, even if cancel was set meanwhile.
  if (cancel.load()) {
    *error = {L"已取消", kEndUser, true};
    return false;
  }
  const int32_t status = static_cast<int32_t>(reply.status);
  LOG_INFO("connect: no connect ticket (%s), not connecting", status_name(status));
  *error = refusal(status);
  return false;
}

std::string ConnectPass::take() {
  std::string ticket = std::move(ticket_);
  clear();
  return ticket;
}

void ConnectPass::clear() {
  ticket_.clear();
  target_.clear();
  token_.clear();
  mode_.clear();
  expires_at_ = 0;
}

}  // namespace kelvaron
