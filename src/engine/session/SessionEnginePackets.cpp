// Everything the host sends: the dispatch of each turn's batch by message
// type, and the control kinds.
#include "core/base/Log.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"
#include "core/store/TrustStore.h"
#include "engine/session/EndTexts.h"
#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

void SessionEngine::reset_session_state() {
  hello_seen_ = false;
}

void SessionEngine::dispatch() {
  for (Packet& p : inbox_) std::vector<uint8_t>().swap(p.payload);
  link.drain(&inbox_);
  if (inbox_.empty()) return;
  for (const Packet& p : inbox_) {
    switch (static_cast<PacketType>(p.type)) {
      case PacketType::Hello:
        on_hello(p);
        if (session_over) return;
        break;
      case PacketType::Control:
        on_control(p);
        if (session_over) return;
        break;
      case PacketType::Tunnel:
        if (host_admitted.load()) tunnels_->on_answer(p);
        break;
      case PacketType::Terminal:
        if (host_admitted.load()) terminals_->on_packet(p);
        break;
      case PacketType::Print:
        if (host_admitted.load()) on_print(link, p);
        break;
      default:
        break;
    }
  }
}

void SessionEngine::on_hello(const Packet& p) {
  if (p.a <= 2) {
    LOG_WARN("host hello version %u is too old for this build, leaving", p.a);
    local_end_text = L"对方版本过低，请对方升级";
    session_over = true;
    local_end_code = kEndVersion;
    status_text.notify(local_end_text);
    link.send_last(make_control(ControlKind::EndSession, 0));
    return;
  }
  if (hello_seen_) return;
  hello_seen_ = true;
  host_caps = p.sub;
  const std::string name =
      sanitize_text(std::string(p.payload.begin(), p.payload.end()), kHostNameBytes);
  if (!name.empty() && name != host_device_name_) {
    host_device_name_ = name;
    host_name.notify(utf8_to_wide(name));
    if (!host_fingerprint_.empty()) TrustStore::instance().note_host(peer_key_, host_fingerprint_, name);
  }
}

void SessionEngine::on_control(const Packet& p) {
  uint32_t kind = 0;
  uint32_t value = 0;
  if (!read_control(p, &kind, &value)) return;
  switch (static_cast<ControlKind>(kind)) {
    case ControlKind::Ping:
      link.send(make_control(ControlKind::Pong, value));
      break;
    case ControlKind::Pong:
      on_pong(value);
      break;
    case ControlKind::EndSession:
      host_end_reason = value;
      session_over = true;
      link.close();
      break;
    default:
      break;
  }
}

void SessionEngine::on_pong(uint32_t value) {
  const int64_t now = engine_now();
  uint32_t rtt = static_cast<uint32_t>(now) - value;
  if (rtt > kMaxRttMs) rtt = kMaxRttMs;
  rtt_ms_ = rtt;
  link.set_rtt_ms(rtt);
  // When the answered Ping left; Pings go out every 400 ms, so the next one
  // still out is the one sent right after it.
  const int64_t sent = now - rtt;
  first_ping_at_ = last_ping_at_ > sent ? std::min(last_ping_at_, sent + kPingEveryMs) : 0;
}

}  // namespace kelvaron
