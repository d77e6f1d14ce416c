// Port forwarding messages (PacketType::Tunnel): subtypes, close reasons,
// limits and builders shared by both ends. `a` is the channel id, chosen by
// the controller and never 0. Free functions without state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/link/Packet.h"

namespace kelvaron {

enum class TunnelSub : uint32_t {
  Open = 0,    // controller -> host; payload: the target text, 1..300 bytes
  Opened = 1,  // host -> controller
  Data = 2,    // both; 1..32768 bytes read from the sender's socket
  Ack = 3,     // both; b: bytes written to the local socket since the previous ack
  Close = 4,   // both; b: the reason
};

enum class TunnelCloseReason : uint32_t {
  Eof = 0,          // orderly end of the sender's socket: half-close
  Refused = 1,      // the target refused the connection
  Unreachable = 2,  // time-out, no usable address, other socket error
  NotAllowed = 3,   // no permission, an unreadable target, or one outside the allowed set
  TooMany = 4,      // the host holds 16 connections already
  Failed = 5,       // socket error, window overrun, duplicate id, no answer in time
};

constexpr size_t kTunnelMaxTarget = 300;
constexpr size_t kTunnelMaxData = 32768;

Packet make_tunnel_open(uint32_t id, const std::string& target);
Packet make_tunnel_opened(uint32_t id);
Packet make_tunnel_data(uint32_t id, const uint8_t* data, size_t length);
Packet make_tunnel_ack(uint32_t id, uint32_t count);
Packet make_tunnel_close(uint32_t id, TunnelCloseReason reason);
Packet make_tunnel_close(uint32_t id, uint32_t reason);

}  // namespace kelvaron
