/*
 * Every builder goes through tunnel_packet, which puts the subtype, the channel id and one extra
 * number into the packet; open and data then copy their bytes into the payload.
 */
#include "core/tunnel/TunnelProtocol.h"

#include <algorithm>

namespace kelvaron {

namespace {

Packet tunnel_packet(uint32_t id, TunnelSub sub, uint32_t b) {
  return make_packet(PacketType::Tunnel, static_cast<uint32_t>(sub), id, b);
}

}  // namespace

Packet make_tunnel_open(uint32_t id, const std::string& target) {
  Packet p = tunnel_packet(id, TunnelSub::Open, 0);
  // A longer text is cut to its first 300 bytes, with no sign to the caller.
  p.payload.assign(target.begin(), target.begin() + static_cast<ptrdiff_t>(std::min(target.size(), kTunnelMaxTarget)));
  return p;
}

Packet make_tunnel_opened(uint32_t id) { return tunnel_packet(id, TunnelSub::Opened, 0); }

Packet make_tunnel_data(uint32_t id, const uint8_t* data, size_t length) {
  Packet p = tunnel_packet(id, TunnelSub::Data, 0);
  // Of 40000 bytes the last 7232 stay behind, so a caller with more than the limit splits it
  // first.
  p.payload.assign(data, data + std::min(length, kTunnelMaxData));
  return p;
}

Packet make_tunnel_ack(uint32_t id, uint32_t count) { return tunnel_packet(id, TunnelSub::Ack, count); }

Packet make_tunnel_close(uint32_t id, uint32_t reason) { return tunnel_packet(id, TunnelSub::Close, reason); }

Packet make_tunnel_close(uint32_t id, TunnelCloseReason reason) {
  return make_tunnel_close(id, static_cast<uint32_t>(reason));
}

}  // namespace kelvaron
