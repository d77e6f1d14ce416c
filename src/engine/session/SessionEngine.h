// kelvaron::SessionEngine, the controlling side of one remote session. The
// main window makes one engine per session tab, connects its signals and
// calls start with the host's device code (or address) and password. start
// launches the engine thread, which walks the connect road (a connect ticket,
// a race of the LAN against the relay server, the host identity check),
// serves the session, reconnects after a drop and publishes the outcome: the
// state, the end code with its text, a history record and a summary.
//
// The engine is split by concern over several files:
//   SessionEngine.cpp          construction, start, cancel, stop
//   SessionEngineRun.cpp       the engine thread: attempt loop and session loop
//   SessionEngineConnect.cpp   the connect road
//   SessionEngineIdentity.cpp  host identity check, failure texts, session opening
//   SessionEnginePrint.cpp     remote printing
//   ConnectPass, EndTexts, EngineClock, SessionEndState: their own files.
//
// Threads:
// - The UI thread constructs and destroys the engine and calls start, cancel,
//   stop and the setters; it reads the atomics and, once state_changed has
//   delivered 0, the end state.
// - The engine thread (one per start) runs run() and everything it calls.
//   Members without a note belong to it.
// - The route race's two threads run the local and the server route; they
//   report only through the race.
// - The link's handshake calls the verdict function on the engine thread.
// - `engine_mutex` guards the connect data; signals are notified from either
//   thread and delivered on the UI thread in emission order.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/link/Link.h"
#include "core/print/PrintIn.h"
#include "core/tunnel/TunnelEnds.h"
#include "engine/audio/AudioSender.h"
#include "engine/p2p/P2pNegotiator.h"
#include "engine/session/ConnectPass.h"
#include "engine/session/SessionEndState.h"
#include "engine/signal/Signal.h"
#include "engine/term/TermClient.h"
#include "media/audio/AudioPlayer.h"

namespace kelvaron {

struct RelayPairing;

// The controller's session loop gives up on a host it has not heard for this long.
constexpr int64_t kPeerSilenceMs = 12000;
constexpr int64_t kPingEveryMs = 400;
constexpr int kSessionWaitMs = 8;
constexpr int64_t kDropPauseMs = 500;
constexpr int64_t kFirstBackoffMs = 500;
constexpr int64_t kMaxBackoffMs = 4000;
constexpr int64_t kReconnectWindowMs = 25000;
constexpr int64_t kRebootWindowMs = 300000;
// Wrong-password tracker: records older than this are dropped.
constexpr int64_t kWrongPasswordMemoryMs = 3600000;
constexpr int64_t kLockoutFirstMs = 5000;
constexpr int64_t kLockoutMaxMs = 600000;
constexpr int kLockoutAfterWrong = 3;
constexpr size_t kHostNameBytes = 48;

// The answer the link's handshake asks of the host's fingerprint.
// (PeerVerdict: 0 no objection, 1 trusted, 2 refuse, 3 probe.)

// The Hello's fixed announcements and the path-upgrade bits.
constexpr uint32_t kHelloFixedCaps = 0x5807B90;
constexpr uint32_t kHelloFilesOnly = 0x80000;
constexpr uint32_t kHelloViewOnly = 0x40000;
constexpr uint32_t kHelloPathUpgrades = 0x2100400;

// The capability word of the controller's Hello.
uint32_t hello_capabilities(uint32_t decoder_caps, bool files_only, bool view_only, bool relay_only);

// Fingerprints as the checks compare them: both exactly 64 hexadecimal
// digits and equal in any letter case.
bool same_fingerprint(const std::string& a, const std::string& b);
// The whole fingerprint in groups of four characters, for log lines.
std::string fingerprint_groups(const std::string& fingerprint);

class SessionEngine : public SessionEndState {
 public:
  enum State : int { Idle = 0, Connecting = 1, Connected = 2, Reconnecting = 3 };

  SessionEngine();
  // The owner calls stop first; a thread still registered here is fatal.
  ~SessionEngine();
  SessionEngine(const SessionEngine&) = delete;
  SessionEngine& operator=(const SessionEngine&) = delete;

  // ---- Signals (delivered on the UI thread).
  Signal<int> state_changed;
  Signal<std::wstring> status_text;
  Signal<std::wstring> host_name;
  Signal<std::wstring> ended;
  Signal<std::wstring, std::wstring> identity_changed;     // peer key, short fingerprint
  Signal<std::wstring, std::wstring> identity_first_seen;  // peer key, short fingerprint
  // connected ms, bytes received, frames per second, reconnects
  Signal<uint32_t, uint64_t, int, int> session_summary;
  Signal<uint32_t> camera_answer;
  Signal<bool, int> input_hold_changed;

  // ---- Thread control (UI thread).
  // Stops a previous run, stores the connect data and starts the engine thread.
  void start(const std::wstring& target, const std::wstring& password, bool use_accepted_identity,
             bool use_confirmed_identity);
  // Any thread: asks the run to end; breaks a connect or handshake in progress.
  void cancel();
  // cancel, then joins the engine thread (detaches it while Windows ends the
  // user's session); on the engine thread itself it only cancels.
  void stop();
  // Before start, when connecting back to a host that invited this device.
  void set_invite_hint(const std::string& fingerprint, const std::string& address);

  // ---- Read by the interface at any time.
  std::atomic<int> engine_state{Idle};
  std::atomic<bool> running{false};
  std::atomic<bool> cancel_requested{false};
  std::atomic<uint32_t> host_features{0};
  std::atomic<uint32_t> host_permissions{127};
  std::atomic<bool> host_admitted{false};
  std::atomic<uint32_t> host_caps{0};
  std::atomic<bool> via_relay{false};
  // The session's mode, set by the interface before start.
  std::atomic<bool> view_only{false};
  std::atomic<bool> files_only{false};
  // The host agreed to reboot: reconnecting waits longer for it.
  std::atomic<bool> reboot_wait{false};
  std::atomic<bool> camera_watched{false};

  // ---- Remote printing (SessionEnginePrint.cpp).
  // A verified job: job id, file path, document name (cleaned). The session
  // pane prints it and answers with answer_print.
  Signal<uint32_t, std::wstring, std::wstring> print_received;
  Signal<uint32_t> print_answer;  // the host's answer to a print request
  // The link printing answers on: the session's own, or a test's.
  void set_link(Link* link) { print_link_ = link; }
  void set_established(bool on) { established_ = on; }
  void set_print_enabled(bool on) { print_enabled_ = on; }
  bool print_enabled() const { return print_enabled_; }
  // Session start: printing off, any job in progress dropped.
  void reset_print();
  // Every Print message of the session (subtypes 1 to 3); engine thread.
  void on_print(Link& link, const Packet& packet);
  // The pane's answer for a job; UI thread.
  void answer_print(uint32_t job_id, uint32_t code);

  // The session's link. The engine thread opens and closes it; features send
  // on it from any thread.
  Link link;

#if defined(KELVARON_TEST_BUILD)
  const std::string& peer_key_for_tests() const { return peer_key_; }
#endif

 private:
  // ---- Engine thread body (SessionEngineRun.cpp).
  void run();
  // The attempt loop of one start; fills the end text and code.
  void attempt_loop(std::wstring* end_text, int* end_code, bool* ever_connected, int* reconnects);
  void serve();
  void set_state(int state);
  void link_teardown();
  // After the session loop: an EndSession still in the receive queue.
  void scan_leftovers();
  void write_history(bool stopped_by_user, bool ever_connected, const std::wstring& end_text, int reconnects);

  // ---- What the host sends (SessionEnginePackets.cpp).
  void reset_session_state();
  void dispatch();
  void on_hello(const Packet& p);
  void on_control(const Packet& p);
  void on_pong(uint32_t value);

  // ---- Connect road (SessionEngineConnect.cpp).
  bool attempt_connect(std::wstring* error_text, bool* fatal);

  // ---- Identity check and opening (SessionEngineIdentity.cpp).
  // Decides the check for this attempt and installs the verdict; returns
  // whether an expected fingerprint applies.
  bool prepare_identity_check(bool server_route, const RelayPairing& pairing, const std::string& local_host,
                              const std::string& password, const std::vector<std::string>& relays,
                              const std::string& code, bool server_possible);
  void install_peer_verdict(const std::string& accepted, const std::string& confirmed, bool first_confirmed,
                            const std::string& expected, bool server_route);
  void explain_failure(bool via_server, std::wstring* error_text, bool* fatal);
  void on_connected(bool via_server);
  // The decoder's part of the Hello's capability word.
  uint32_t decoder_capabilities() const;

  // ---- Connect data, under engine_mutex.
  std::mutex engine_mutex;
  std::string target_code_;
  std::string connect_password_;
  std::string accepted_identity_pending_, accepted_identity_;
  std::string confirmed_identity_pending_, confirmed_identity_;
  std::string address_hint_pending_, address_hint_;
  std::string seen_fingerprint_;
  uint32_t session_nonce_ = 0;
  std::atomic<bool> accept_new_identity_{false};
  std::atomic<bool> first_identity_confirmed_{false};

  // ---- Connect road state (engine thread).
  std::string peer_key_;
  bool relay_only_ = false;
  std::string server_route_target_;  // kept across starts
  std::string relay_endpoint_;
  bool vouch_mismatch_ = false;
  std::string host_fingerprint_;
  bool host_is_local_ = false;
  std::string local_address_;
  std::string host_device_name_;

  // ---- Session loop state (engine thread).
  int64_t last_ping_at_ = 0;
  int64_t first_ping_at_ = 0;
  uint32_t rtt_ms_ = 0;
  int64_t connected_since_ = 0;
  int64_t history_started_ = 0;  // wall clock
  std::string history_target_;
  int64_t duration_ms_ = 0;
  uint64_t frames_presented_ = 0;
  uint64_t bytes_received_ = 0;
  bool input_hold_reset_pending_ = false;
  std::vector<Packet> inbox_;  // the batch of the current turn
  bool hello_seen_ = false;

  // ---- Owned feature parts.
  std::unique_ptr<TunnelEnds> tunnels_;
  std::unique_ptr<TermClient> terminals_;
  P2pNegotiator p2p_;
  AudioPlayer media_player_;
  AudioPlayer voice_player_;
  AudioSender mic_sender_;

  // ---- Printing.
  std::atomic<Link*> print_link_{nullptr};
  std::atomic<bool> established_{false};
  std::atomic<bool> print_enabled_{false};
  std::unique_ptr<PrintIn> print_in_;

  // ---- The engine thread.
  std::thread thread_;
};

// Where received print jobs are written: the data folder's "print-in".
std::wstring print_in_folder();

}  // namespace kelvaron
