// Saved settings taken into a running or idle host engine, and the paced
// sending of messages that may be skipped when the link is busy.
#include "core/base/Log.h"
#include "core/net/Proxy.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

void HostEngine::reload_settings() {
  assert_ui_thread();
  const Settings settings = load_settings();
  apply_settings(settings);
  if (!running_.load() || guest_) {
    publish_identity();
    return;
  }
  // Answering any source and announcing are for the moments the user asks
  // for them; new settings end both.
  if (lan_) {
    lan_->set_answer_any_source(false);
    lan_->set_announce(false);
  }
  publish_identity();

  const std::string relay =
      settings.relay != 0 && !settings.relay_server.empty() ? settings.relay_server : std::string();
  if (relay != relay_text_ || proxy_describe(proxy_from_settings(settings)) != proxy_text_) start_relay(settings);

  const uint16_t wanted = launch_port_ != 0 ? launch_port_ : settings.port;
  const uint16_t current = bound_port_.load();
  LOG_INFO("host: settings reloaded (port %u wanted, %u in use, state %d)", static_cast<unsigned>(wanted),
           static_cast<unsigned>(current), state_.load());
  if (wanted == current) {
    pending_port_ = 0;
    return;
  }
  if (state_.load() == kHostListening) {
    LOG_INFO("host: port %u wanted, listening again", static_cast<unsigned>(wanted));
    stop();
    start();
    return;
  }
  // A controller is being asked about or served: the port changes after it.
  pending_port_ = wanted;
  LOG_INFO("host: port %u takes effect after this session", static_cast<unsigned>(wanted));
  port_pending.notify(wanted);
}

bool HostEngine::send_if_room(const Packet& message, size_t limit) {
  if (state_.load() != kHostServing || link_->queued() > limit) return false;
  Packet copy = message;
  return link_->send(std::move(copy));
}

}  // namespace kelvaron
