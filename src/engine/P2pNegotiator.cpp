/*
 * Converts endpoints between memory and the forms they travel in: an offer text with one candidate
 * per line, and a fixed-size datagram that carries a public address. Writer and parser of the
 * offer share the line limit and both drop duplicates, keeping the first.
 */
#include "engine/P2pNegotiator.h"

#include <algorithm>

#include "core/Log.h"
#include "core/Net.h"
#include "core/Packet.h"
#include "core/Text.h"
#include "core/UdpPath.h"

namespace kelvaron {

namespace {

bool same(const Endpoint& a, const Endpoint& b) { return a.host == b.host && a.port == b.port; }


}  // namespace

std::string build_offer_text(const std::vector<Endpoint>& candidates) {
  std::string text;
  std::vector<Endpoint> written;
  for (const Endpoint& c : candidates) {
    if (written.size() >= kMaxOfferLines) break;
    if (c.port == 0 || c.host.empty()) continue;
    if (std::any_of(written.begin(), written.end(), [&](const Endpoint& w) { return same(w, c); })) continue;
    // Brackets keep the port apart from the colons of an IPv6 host: "::1" with port 5000 becomes
    // "[::1]:5000".
    std::string line = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
    line += ":" + std::to_string(c.port) + "\n";
    // Tested before appending, so the text never ends in half a line.
    if (text.size() + line.size() > kMaxOfferBytes) break;
    text += line;
    written.push_back(c);
  }
  return text;
}

std::vector<Endpoint> parse_peer_candidates(const std::string& text) {
  std::vector<Endpoint> out;
  size_t begin = 0;
  while (begin <= text.size() && out.size() < kMaxOfferLines) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    Endpoint e;
    if (parse_host_port(text.substr(begin, end - begin), &e, nullptr, 0) && e.port != 0 &&
        std::none_of(out.begin(), out.end(), [&](const Endpoint& k) { return same(k, e); })) {
      out.push_back(e);
    }
    // After the last line this lies one past the text size, which ends the loop.
    begin = end + 1;
  }
  return out;
}

bool parse_public_answer(const uint8_t* data, size_t length, Endpoint* out, uint64_t expected_id) {
  if (!out || !data || length != kPublicDatagramBytes) return false;
  if (std::string(reinterpret_cast<const char*>(data), 4) != "KVP1" || data[4] != kPublicKindAnswer) return false;
  // The port comes high byte first: 0x1F, 0x90 gives 8080. The id further down comes low byte
  // first.
  const uint16_t port = static_cast<uint16_t>((data[5] << 8) | data[6]);
  const size_t n = data[7];
  if (port == 0 || n < 1 || n > 16) return false;
  std::string host(reinterpret_cast<const char*>(data + 8), n);
  if (!std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) return false;
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= uint64_t{data[24 + i]} << (8 * i);
  // An id of 0 on either side counts as not given; only two different non-zero ids reject the
  // answer. The output is still untouched here.
  if (expected_id != 0 && id != 0 && id != expected_id) return false;
  out->host = std::move(host);
  out->port = port;
  return true;
}

}  // namespace kelvaron
