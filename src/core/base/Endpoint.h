// A host and port, and why a connect attempt did not reach its device.
#pragma once

#include <cstdint>
#include <string>

namespace kelvaron {

struct Endpoint {
  std::string host;
  uint16_t port = 0;
};

enum class ResolveError : uint32_t {
  None = 0,
  NoCode = 1,               // no device code entered
  BadAddress = 2,           // not an address, or an address with a malformed port part
  BadPort = 3,              // port outside 1..65535 or not a number
  BadCode = 4,              // not nine digits
  SearchFailed = 5,         // the search for the device failed
  Cancelled = 6,            // the caller's cancel flag was set
  NotFound = 7,             // the device was not found
  RelayAddressInvalid = 8,  // no relay, or the relay text does not parse
  RelayUnreachable = 9,     // no connection to the relay was made
  RelaySendFailed = 10,     // sending the request failed
  RelayNoReply = 11,        // no answer line in time, or the connection failed while waiting
  PeerOffline = 12,         // "ERR offline"
  PeerTimeout = 13,         // "ERR timeout"
  RateLimited = 14,         // "ERR ratelimit"
  RelayBusy = 15,           // "ERR busy"
  RelayRefused = 16,        // any other answer
};

}  // namespace kelvaron
