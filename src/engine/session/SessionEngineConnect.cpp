// The connect road: one attempt to bring the link up to the host. A connect
// ticket first; then a local route (the address typed, the address the host
// handed in an invitation, or LAN discovery) races the server route (pairing
// through a relay), the winner connects with the host identity check in
// place, and a failed direct connection falls back to the server.
#include <thread>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/lan/Discover.h"
#include "core/net/Net.h"
#include "core/relay/ConnectRace.h"
#include "core/relay/RelayClient.h"
#include "core/relay/RelayList.h"
#include "core/store/DevicePrefs.h"
#include "core/store/Settings.h"
#include "engine/session/EndTexts.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// Handed to parse_host_port as the default port for typed addresses and invitation hints.
constexpr uint16_t kHostDefaultPort = 19000;

bool no_lan_switch() {
  // Read once, on the first call; changing the environment variable later has no effect in this
  // process.
  static const bool on = get_env("KELVARON_NO_LAN") == "1";
  return on;
}

// LAN discovery of one device code while a second thread asks the relays for
// the host's LAN addresses, which the discovery then tries too.
bool discover_device_hinted(const std::string& code, const std::vector<std::string>& relays, Endpoint* out,
                            ResolveError* error, const std::atomic<bool>* stop) {
  // box and done live on this stack frame and the thread uses them by reference, so the function
  // must not return before the join.
  HintBox box;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    // The relays are asked without holding box.mutex; the lock is taken just for the copy, so the
    // discovery is not blocked while the answer is awaited.
    const std::vector<std::string> nearby = relay_near(relays, code, &done);
    std::lock_guard<std::mutex> lock(box.mutex);
    for (const std::string& address : nearby) box.hints.push_back(address);
  });
  const bool found = lan_lookup(code, out, error, stop, &box);
  // Set before the join: done is the stop flag given to relay_near, and without it the join could
  // wait for a relay answer that nobody needs any more.
  done = true;
  asker.join();
  return found;
}

}  // namespace

// True means the session is open. On false, error_text and end_.failure_code say why, and fatal is
// true only when the ticket or explain_failure set it.
bool SessionEngine::attempt_connect(std::wstring* error_text, bool* fatal) {
  *fatal = false;
  std::string target;
  std::string password;
  std::string hint;
  {
    // One consistent copy of the three values is taken under the lock; the long network waits
    // below then run without the mutex.
    std::lock_guard<std::mutex> lock(engine_mutex);
    target = target_code_;
    password = connect_password_;
    hint = address_hint_;
  }
  std::string code;
  const bool is_code = normalize_device_code(target, &code);
  if (!is_code) code.clear();
  // Files-only wins over view-only: with both flags set the ticket is asked for "files".
  const char* mode = files_only_.load() ? "files" : view_only_.load() ? "view" : "control";

  ConnectError ticket_error;
  if (!end_.connect_pass.obtain(code, mode, cancel_requested_, &ticket_error)) {
    // Without a ticket this attempt ends here, so a punched socket waiting for it is closed too.
    close_punched_socket();
    *error_text = ticket_error.text;
    end_.failure_code = ticket_error.code;
    *fatal = ticket_error.fatal;
    return false;
  }

  const SOCKET punched = punched_socket_;
  // Taken out of the member before use, so a later attempt cannot pick up the same socket again.
  // Zero means there is none.
  punched_socket_ = 0;
  if (punched != 0) {
    reset_path_upgrades();
    if (resume_on_punched_socket(punched, password)) return true;
    LOG_WARN("tcp punch: no handshake on the direct connection, reconnecting the usual way");
  }

  const Settings settings = load_settings();
  // The setting is kept per device code, so a typed address is never relay-only.
  relay_only_ = is_code && DevicePrefs::instance().get_bool(code, "relay_only") != 0;
  link_->set_relay_only(relay_only_);
  const std::vector<std::string> relays =
      settings.relay ? relay_servers(settings.relay_server) : std::vector<std::string>();
  const bool local_allowed = !no_lan_switch() && !relay_only_;
  // Pairing needs a device code as well as a relay; a typed address has the local route alone.
  const bool server_possible = !relays.empty() && is_code;

  ConnectRace::DirectLookup local;
  if (local_allowed) {
    local = [&](Endpoint* out, ResolveError* error, const std::atomic<bool>* stop) -> bool {
      if (!hint.empty()) {
        ResolveError ignored = ResolveError::None;
        // A hint that does not parse is no failure: its error goes to ignored and the lookup
        // carries on with discovery or the typed address.
        if (parse_host_port(hint, out, &ignored, kHostDefaultPort)) return true;
      }
      if (server_possible) return discover_device_hinted(code, relays, out, error, stop);
      if (is_code) return lan_lookup(code, out, error, stop, nullptr);
      return parse_host_port(target, out, error, kHostDefaultPort);
    };
  }
  ConnectRace::RelayRoute server;
  if (server_possible) {
    server = [&](ResolveError* error, const std::atomic<bool>* stop, RelayPairing* pairing) -> SOCKET {
      return relay_connect_any(relays, code, error, stop, pairing);
    };
  }
  // When this same target last went through the server, the local route gets no head start: run
  // receives 0 instead of kConnectHeadStartMs. A different target gets the normal head start.
  const bool went_server_last = server_possible && server_route_target_ == target;
  const bool has_local = static_cast<bool>(local);
  const auto asking_server = [this, went_server_last, has_local] {
    LOG_INFO("connect: asking the server%s", went_server_last ? " right away (went that way last time)"
                                             : has_local      ? " too (no LAN answer yet)"
                                                              : "");
    // While reconnecting the line keeps saying so: the route is a detail of
    // the attempt.
    if (state_.load() != Reconnecting) status_text.notify(L"正在经服务器中转…");
  };

  ConnectRace race(local, server);
  const RaceResult result = race.run(went_server_last ? 0 : kConnectHeadStartMs, &cancel_requested_, asking_server);
  if (!running_.load() || result.cancelled) {
    *error_text = L"已取消";
    end_.failure_code = kEndUser;
    return false;
  }
  if (result.kind != 0)
    LOG_INFO("connect: %s answered first after %lld ms", result.kind == 1 ? "the LAN" : "the server",
             static_cast<long long>(result.elapsed_ms));
  // Must be set before the identity check, since the pin lookup, the verdict and the
  // wrong-password notes all use this key.
  peer_key_ = is_code ? code : target;
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    seen_fingerprint_.clear();
  }
  // This flag and seen_fingerprint_ are left by the verdict of an earlier attempt. Uncleared,
  // explain_failure could blame an old identity mismatch for a new refusal.
  vouch_mismatch_ = false;

  bool handshake_tried = false;
  bool via_server = false;
  bool connected = false;
  bool expected_applied = false;
  ResolveError server_error = static_cast<ResolveError>(result.relay_error);
  SOCKET server_socket = 0;
  RelayPairing pairing;

  if (result.kind == 1) {
    // Has to come before connect, because the handshake inside it asks for the verdict installed
    // here.
    expected_applied =
        prepare_identity_check(false, RelayPairing{}, result.endpoint.host, password, relays, code, server_possible);
    handshake_tried = true;
    if (link_->connect(result.endpoint.host, result.endpoint.port, &cancel_requested_)) {
      race.drop_relay();
      connected = true;
    } else if (server_possible && running_.load() && link_->last_result() == kHandshakeIo) {
      // The host did not answer on that address: the server may still pair.
      server_socket = race.wait_relay(&cancel_requested_, &server_error, &pairing, asking_server);
      // No server socket either, so the direct failure is the one explained.
      if (server_socket == 0) explain_failure(false, error_text, fatal);
    } else {
      explain_failure(false, error_text, fatal);
    }
  } else if (result.kind == 2) {
    server_socket = result.socket;
    pairing = result.pairing;
  }

  bool hijacked = false;
  if (!connected && server_socket != 0) {
    // Runs again for the server route even after a direct try: the pairing may carry an attested
    // identity, and this replaces the probe flag, password and verdict set for the direct address.
    expected_applied = prepare_identity_check(true, pairing, std::string(), password, relays, code, server_possible);
    handshake_tried = true;
    via_server = true;
    error_text->clear();
    if (link_->connect_over(server_socket, true)) {
      const std::string proved = link_->peer_fingerprint();
      // The handshake succeeded, yet the proved fingerprint must also match the pairing's claim
      // when there is one. On a mismatch the link is closed before on_connected, and the attempt
      // ends as a non-fatal failure.
      if (!pairing.claim.empty() && !same_fingerprint(pairing.claim, proved)) {
        LOG_WARN("relay: claim fingerprint %s != peer %s, dropping hijacked pairing",
                 fingerprint_groups(pairing.claim).c_str(), fingerprint_groups(proved).c_str());
        link_->close();
        hijacked = true;
      } else {
        connected = true;
      }
    } else {
      explain_failure(true, error_text, fatal);
    }
  }

  relay_endpoint_ = via_server ? pairing.relay : (relays.empty() ? std::string() : relays.front());
  // via_server is set once the handshake over the relay was tried, even if it failed, so the next
  // attempt at this target asks the server right away. A direct success clears the memory; a
  // direct failure leaves it unchanged.
  if (via_server) {
    server_route_target_ = target;
  } else if (connected) {
    server_route_target_.clear();
  }

  if (connected) {
    if (expected_applied)
      LOG_INFO("first-host identity %s vouched for by the server, no manual check",
               fingerprint_groups(link_->peer_fingerprint()).c_str());
    on_connected(via_server);
    return true;
  }
  // Stopping during a handshake overrides whatever explain_failure wrote: it reads as the user's
  // cancel and is not fatal.
  if (!running_.load()) {
    *error_text = L"已取消";
    end_.failure_code = kEndUser;
    *fatal = false;
    return false;
  }
  if (hijacked) {
    *error_text = L"连接异常，请重试";
    end_.failure_code = kEndOther;
    *fatal = false;
    return false;
  }
  if (handshake_tried) return false;  // explain_failure said why

  const ResolveError local_error = static_cast<ResolveError>(result.direct_error);
  if (server_possible) {
    // An end code of 0 means the resolve error has none of its own, so kEndNoConnection stands in.
    const int code_of = resolve_error_end_code(server_error);
    end_.failure_code = code_of == 0 ? kEndNoConnection : code_of;
    *error_text = resolve_error_text(server_error);
  } else if (is_code) {
    end_.failure_code = kEndNoConnection;
    *error_text = relay_only_ ? L"无法经服务器连接" : L"未找到该设备";
  } else {
    const int code_of = resolve_error_end_code(local_error);
    end_.failure_code = code_of == 0 ? kEndNoConnection : code_of;
    *error_text = resolve_error_text(local_error);
  }
  // Last resort when the error has no text, so a failed lookup does not end with an empty message.
  if (error_text->empty()) *error_text = L"无法连接对方，请检查地址和网络";
  return false;
}

}  // namespace kelvaron
