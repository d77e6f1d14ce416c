/*
 * Asks a relay for a UDP port with two tickets and packs a ticket for sending. A job does this on
 * its own thread: it sends the request over a fresh connection, checks the one-line answer,
 * resolves the relay's address and publishes the outcome through the done flag. Cancelling is
 * passed down to the waits, so dropping the job ends its thread.
 */
#include "core/relay/UdpRelay.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "core/base/Endpoint.h"
#include "core/base/Hex.h"
#include "core/net/Net.h"
#include "core/relay/RelayClient.h"
#include "core/relay/RelayDial.h"
#include "core/relay/RelayIo.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

bool parse_ticket(const std::string& word, std::array<uint8_t, 16>* out) {
  std::vector<uint8_t> bytes;
  // 32 hex digits make the 16 bytes of a ticket; the output is written only once the whole word
  // has decoded.
  if (word.size() != 32 || !from_hex(word, &bytes) || bytes.size() != out->size()) return false;
  std::memcpy(out->data(), bytes.data(), out->size());
  return true;
}

}  // namespace

UdpRelayJob::~UdpRelayJob() {
  // The flag must come before the join, or the join would wait for the full network timeouts.
  cancel.store(true);
  if (thread.joinable()) thread.join();
}

bool parse_udp_relay_answer(const std::string& answer, UdpRelayTickets* tickets) {
  std::istringstream in(answer);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  if (words.size() != 4 || words[0] != "UDP") return false;
  const std::string& port_text = words[1];
  // Five digits reach at most 99999, so the sum below cannot overflow; 65536 passes the digit loop
  // and is refused by the range check.
  if (port_text.empty() || port_text.size() > 5) return false;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return false;
  // Filled locally so that a refused answer leaves the caller's tickets untouched.
  UdpRelayTickets parsed;
  parsed.port = static_cast<uint16_t>(port);
  if (!parse_ticket(words[2], &parsed.host_ticket) || !parse_ticket(words[3], &parsed.controller_ticket)) return false;
  if (parsed.host_ticket == parsed.controller_ticket) return false;
  if (tickets) *tickets = parsed;
  return true;
}

bool ask_udp_relay(const std::string& relay_text, const std::string& token, UdpRelayJob* job,
                   UdpRelayTickets* tickets, std::string* error) {
  Endpoint relay;
  ResolveError parse_error = ResolveError::None;
  if (token.empty() || !parse_host_port(relay_text, &relay, &parse_error, kRelayPort)) {
    *error = "no relay session";
    return false;
  }
  const SOCKET s = relay_dial(relay, &job->cancel, nullptr);
  if (s == 0) {
    *error = "cannot reach the relay";
    return false;
  }
  // Stays empty after a failed send, a timeout or a cancel; the parser refuses an empty line, and
  // the error becomes "no answer".
  std::string line;
  if (send_line(s, "UDPRELAY " + token) &&
      wait_readable_while(s, kUdpRelayAnswerWaitMs, kRelayWaitStepMs, &job->cancel) == 1) {
    char buffer[kRelayLineBytes];
    const int n = recv_line_cancellable(s, buffer, sizeof buffer, kUdpRelayAnswerWaitMs, &job->cancel);
    if (n >= 0) line.assign(buffer, static_cast<size_t>(n));
  }
  close_socket(s);
  if (parse_udp_relay_answer(line, tickets)) return true;
  *error = line.empty() ? std::string("no answer") : line.substr(0, kUdpRelayErrorChars);
  return false;
}

std::unique_ptr<UdpRelayJob> start_udp_relay_job(const std::string& relay_text, const std::string& token) {
  auto job = std::make_unique<UdpRelayJob>();
  // The plain pointer stays valid in the thread: returning the unique_ptr does not move the job
  // itself, and its destructor joins before the fields go.
  UdpRelayJob* j = job.get();
  j->thread = std::thread([j, relay_text, token] {
    UdpRelayTickets tickets;
    std::string error;
    if (ask_udp_relay(relay_text, token, j, &tickets, &error)) {
      Endpoint relay;
      ResolveError parse_error = ResolveError::None;
      std::string address;
      // The owner may drop the job at any time: a slow name server must not
      // hold it in the join.
      if (parse_host_port(relay_text, &relay, &parse_error, kRelayPort)) {
        address = resolve_ipv4_while(relay.host, &j->cancel);
      }
      j->tickets = tickets;
      j->relay_address = address;
      if (!address.empty()) {
        j->ok = true;
      } else {
        error = j->cancel.load() ? "cancelled" : "cannot resolve the relay";
      }
    }
    j->error = error;
    // Set last, after all results, because the owner reads them without a lock once it sees this
    // flag.
    j->done.store(true);
  });
  return job;
}

Packet make_udp_relay_ticket(uint16_t port, const std::array<uint8_t, 16>& ticket) {
  Packet p;
  p.type = static_cast<uint32_t>(PacketType::UdpRelayTicket);
  p.payload.reserve(18);
  // Port 5000 is 0x1388 and goes out as 0x13, 0x88; with the 16 ticket bytes that makes 18.
  p.payload.push_back(static_cast<uint8_t>(port >> 8));
  p.payload.push_back(static_cast<uint8_t>(port & 0xFF));
  p.payload.insert(p.payload.end(), ticket.begin(), ticket.end());
  return p;
}

}  // namespace kelvaron
