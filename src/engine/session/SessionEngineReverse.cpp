// The controller's side of a reverse connection: the invitation that asks
// the host to control this device in turn.
#include <mutex>
#include <string>
#include <utility>

#include <windows.h>

#include "core/base/Log.h"
#include "core/link/Packet.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

// Reads the connected host's fingerprint and sends the reverse invitation, both from the UI
// thread. The fingerprint is copied under engine_mutex, because the engine thread clears it at
// each start.
std::string SessionEngine::pinned_host_fingerprint() {
  assert_ui_thread();
  std::lock_guard<std::mutex> lock(engine_mutex);
  return host_fingerprint_;
}

bool SessionEngine::send_reverse_invite(const std::string& code, const std::string& device_code,
                                        const std::string& address) {
  assert_ui_thread();
  if (!link_->connected() || !host_admitted_.load() || (host_features_.load() & kHostFeatureReverse) == 0) return false;
  Packet invite;
  invite.type = static_cast<uint32_t>(PacketType::ReverseInvite);
  // The three fields are told apart by position: an empty device code still leaves its newline,
  // giving two in a row.
  std::string text = code + "\n" + device_code + "\n" + address;
  invite.payload.assign(text.begin(), text.end());
  // The joined text contains the code, so it is overwritten once the payload has its copy.
  SecureZeroMemory(text.data(), text.size());
  link_->send(std::move(invite));
  LOG_INFO("reverse: asked the host to control this device (%s)", device_code.empty() ? "by address" : "by device code");
  return true;
}

}  // namespace kelvaron
