// Who is served and how: the serving facts published at authorisation, the
// route the controller's traffic takes (re-checked every pass), the server's
// session-report heartbeat (which may carry an administrator's end order)
// and the clipboard file transfers that finished. Serving thread.
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

// The numbers are RouteKind values as route_kind returns them, so a change to that enum has to be
// made here too.
const char* route_name(int route) {
  switch (route) {
    case 0: return "loopback";
    case 1: return "lan";
    case 2: return "internet";
    case 3: return "relay";
    case 4: return "relay+udp";
    case 5: return "p2p";
    case 6: return "relay-udp";
    default: return "?";
  }
}

// The order of the tests decides. UDP being up is part of two answers, so the relay's own UDP path
// is tested first, and plain udp_up counts after the peer-to-peer test has failed.
int HostEngine::route_kind() const {
  if (!relayed_route_) {
    if (peer_local_.load()) return static_cast<int>(RouteKind::Loopback);
    return static_cast<int>(is_lan_address(route_) ? RouteKind::Lan : RouteKind::Internet);
  }
  if (link_->udp_up() && link_->via_udp_relay()) return static_cast<int>(RouteKind::UdpRelay);
  // Both ends must have switched; with one end alone the traffic still counts as relayed.
  if (link_->switched() && link_->peer_switched()) return static_cast<int>(RouteKind::P2p);
  if (link_->udp_up()) return static_cast<int>(RouteKind::RelayUdp);
  return static_cast<int>(RouteKind::Relay);
}

void HostEngine::publish_serving_facts(bool resumed) {
  const std::string address = link_->peer_label();
  // Set before route_kind is called, since that reads it to choose between direct and relayed
  // routes.
  relayed_route_ = address == "relay";
  route_kind_ = route_kind();
  ServingFacts facts;
  facts.peer_name = utf8_to_wide(peer_name_);
  // On a relayed link the label is just the word "relay", so no address is published.
  if (!relayed_route_) facts.peer_address = utf8_to_wide(address);
  if (!peer_fp_.empty()) facts.short_fp = utf8_to_wide(short_fingerprint(peer_fp_));
  facts.admitted_as = admitted_as_;
  facts.route = route_kind_;
  facts.resumed = resumed;
  LOG_INFO("serving: route=%s admitted=%s resumed=%d", route_name(route_kind_), admitted_as_.c_str(), resumed ? 1 : 0);
  serving_facts.notify(facts);
}

std::string HostEngine::report_path() const {
  // Before admission relayed_route_ may not be set for this session, so the link's label is asked
  // instead. Afterwards Relay and UdpRelay report as relay and the other routes as direct.
  if (decision_.admitted) {
    const int route = route_kind();
    return route == static_cast<int>(RouteKind::Relay) || route == static_cast<int>(RouteKind::UdpRelay) ? "relay"
                                                                                                        : "direct";
  }
  return link_->peer_label() == "relay" ? "relay" : "direct";
}

void HostEngine::facts_tick() {
  const int64_t now = now_ms();
  // Runs before the admission test below, so reports also go out while factors are pending. An end
  // order already taken stops further polls.
  if (report_.id > 0 && !report_.kicked && now >= report_.next_poll) {
    if (report_.poll(now, report_path(), static_cast<int64_t>(record_.bytes))) {
      LOG_INFO("session report: an administrator ended this session");
      end_pending_ = true;
      // The link is not closed here; the deadline leaves kRefusalMs after the last message is
      // queued.
      refusal_deadline_ = clock() + kRefusalMs;
      forget_peer_identity();
      decision_.hello_seen = false;
      link_->send_last(make_control(ControlKind::EndSession, kEndAdminEnded));
      status_text.notify(L"连接已被管理员断开");
      // Leaves at once, so no route change or clipboard event is published after the end notice.
      return;
    }
  }
  if (!decision_.admitted) return;
  const int route = route_kind();
  // Listeners hear of the route when it changes. route_only tells them that the other fields are
  // unset and must not replace those from publish_serving_facts.
  if (route != route_kind_) {
    route_kind_ = route;
    LOG_INFO("serving: route=%s", route_name(route));
    ServingFacts facts;
    facts.route = route;
    facts.route_only = true;
    serving_facts.notify(facts);
  }
  std::vector<ClipFileEvent> events;
  // Collects what finished since the last pass, then notifies one event at a time.
  clipboard_.take_file_events(&events);
  for (const ClipFileEvent& e : events) {
    LOG_INFO("serving: clipboard file %s (%llu bytes)", e.taken ? "taken by the controller" : "pasted here",
             static_cast<unsigned long long>(e.bytes));
    clip_file_event.notify(e);
  }
}

}  // namespace kelvaron
