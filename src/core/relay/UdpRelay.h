// Asking the relay that carries a session for a UDP relay: one UDP port and
// two tickets, the first for the host's link, the second for the
// controller's, which the host sends in a UdpRelayTicket message.
//
// Threads: a job's thread writes the tickets, address, error text and ok
// flag, then sets done; its owner reads them only after seeing done set. The
// cancel flag is set only by the job's destruction.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/link/Packet.h"

namespace kelvaron {

constexpr int kUdpRelayAnswerWaitMs = 8000;
constexpr size_t kUdpRelayErrorChars = 40;

struct UdpRelayTickets {
  uint16_t port = 0;
  std::array<uint8_t, 16> host_ticket{};
  std::array<uint8_t, 16> controller_ticket{};
};

struct UdpRelayJob {
  UdpRelayJob() = default;
  // Sets the cancel flag and joins the thread; the owner may do so at any
  // time: every step of the job, name lookups included, gives up within
  // about 50 ms of the flag.
  ~UdpRelayJob();
  UdpRelayJob(const UdpRelayJob&) = delete;
  UdpRelayJob& operator=(const UdpRelayJob&) = delete;

  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  bool ok = false;
  UdpRelayTickets tickets;
  std::string relay_address;  // dotted IPv4
  std::string error;
  std::thread thread;
};

std::unique_ptr<UdpRelayJob> start_udp_relay_job(const std::string& relay, const std::string& token);

bool ask_udp_relay(const std::string& relay, const std::string& token, UdpRelayJob* job, UdpRelayTickets* tickets,
                   std::string* error);

// "UDP <port> <32 hex> <32 hex>": exactly four words, a port of 1 to 5
// digits in 1..65535 and two different tickets.
bool parse_udp_relay_answer(const std::string& answer, UdpRelayTickets* tickets);

// A UdpRelayTicket message: the port high byte first, then the ticket.
Packet make_udp_relay_ticket(uint16_t port, const std::array<uint8_t, 16>& ticket);

}  // namespace kelvaron
