// The controller's connect ticket holder. Every connect attempt needs a
// ticket from the server API: the controller must be signed in, and the
// server decides per mode and target whether it may connect. The pass asks
// for one, keeps it for the attempts that follow a failed one, maps the
// server's refusals to texts and end codes, and gives the ticket up to the
// session opening, which sends it to the host as the first message.
//
// Owned by the session engine's end state; used on the engine thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kelvaron {

// A ticket is never reused in its last 30 s.
constexpr int64_t kTicketReuseMarginMs = 30000;
// A ticket whose lifetime the server left out is held this long.
constexpr int64_t kTicketDefaultLifeMs = 120000;

// What a failed step of the connect road reports.
struct ConnectError {
  std::wstring text;
  int code = 20;
  bool fatal = true;
};

class ConnectPass {
 public:
  // `target`: the device code asked for (empty for an address); `mode`:
  // "control", "view" or "files". True when a usable ticket is held. A held
  // ticket is reused only for the same target, account token and mode.
  bool obtain(const std::string& target, const std::string& mode, const std::atomic<bool>& cancel,
              ConnectError* error);
  // Moves the ticket out and clears every field: a ticket is sent once.
  std::string take();
  void clear();

  const std::string& ticket() const { return ticket_; }
  int64_t expires_at() const { return expires_at_; }

 private:
  std::string ticket_;
  std::string target_;
  std::string token_;
  std::string mode_;
  int64_t expires_at_ = 0;  // engine clock
};

}  // namespace kelvaron
