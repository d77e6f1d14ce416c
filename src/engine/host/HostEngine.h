// kelvaron::HostEngine: the controlled side of the system, one object per
// served controller. The main instance listens, answers LAN discovery and
// serves one controller at a time on its worker thread; it takes each
// controller from its handshake through admission to the end of its session,
// sends the picture, the pointer and the host's facts, and drives the
// session features (clipboard, files, remote file system, terminal, port
// forwarding, printing, sound).
//
// Threads:
// - UI thread: construction, start, stop, the requests (request_kick, ...),
//   send_files, answer_auth, destruction. Every signal's slots run there.
//   The methods for the UI thread alone check it in test builds
//   (assert_ui_thread).
// - Worker thread (HostEngineSession.cpp): host_worker, serve_session, tick,
//   the dispatch, admission, the frame step (HostEngineFrame.cpp) and the
//   display checks (HostEngineDisplays.cpp). Everything not named otherwise
//   below belongs to it.
// - Input thread, one per served session (HostEngineInput.cpp): takes the
//   link's input queue and sends the pointer; it reads the geometry under
//   `geometry_mutex_` and the flags that are atomics.
// - Locks: `input_mutex_` (held input), `geometry_mutex_` (video geometry),
//   `identity_mutex_` (identity texts), the link's own. The link's mutex may
//   be taken while `identity_mutex_` is held; no other two are held together.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clip/ClipTypes.h"
#include "core/lan/Discover.h"
#include "core/lan/WakeOnLan.h"
#include "core/link/AttemptThrottle.h"
#include "core/lan/TcpPunch.h"
#include "core/link/Link.h"
#include "core/net/DeviceCodeClient.h"
#include "core/relay/RelayRegistrar.h"
#include "core/relay/UdpRelay.h"
#include "core/store/Settings.h"
#include "core/store/TempCode.h"
#include "core/transfer/FileBridge.h"
#include "engine/audio/AudioSender.h"
#include "engine/clip/ClipboardSync.h"
#include "engine/fs/FsRemote.h"
#include "engine/host/AccessDecision.h"
#include "engine/host/AdmittedMode.h"
#include "host/display/DisplayMode.h"
#include "engine/host/GuestTicket.h"
#include "engine/host/HostTicketCheck.h"
#include "engine/host/HostTypes.h"
#include "engine/host/OsPasswordBudget.h"
#include "engine/p2p/P2pNegotiator.h"
#include "engine/print/HostPrint.h"
#include "engine/record/StreamRecorder.h"
#include "engine/report/SessionReporter.h"
#include "core/signal/Signal.h"
#include "core/signal/UiThread.h"
#include "engine/video/CaptureSupervisor.h"
#include "engine/video/GrabAhead.h"
#include "engine/video/HostEncoderPipeline.h"
#include "host/input/InputInjector.h"
#include "host/input/Typing.h"
#include "host/term/TermServer.h"
#include "core/tunnel/TunnelEnds.h"
#include "media/audio/AudioPlayer.h"
#include "media/capture/CursorCapture.h"
#include "media/capture/Displays.h"
#include "media/capture/DxgiCapture.h"

namespace kelvaron {

constexpr uint16_t kLanDiscoveryPort = 19001;
constexpr int kPortTries = 21;
constexpr int64_t kRefusalMs = 3000;           // new connections are closed after a host-side end
constexpr int64_t kHelloWaitMs = 8000;         // a controller must send its Hello by then
constexpr int64_t kLinkSilenceMs = 8000;       // a connected link must have said something by then
constexpr int64_t kResumeWindowMs = 42000;     // a lost controller may come back without a question
constexpr int64_t kVoiceCarryMs = 30000;
constexpr int64_t kPunchHandOverMs = 4000;
constexpr int64_t kFilterLogEveryMs = 30000;
constexpr int kStopWaitSteps = 30;             // of 10 ms, for a session ended by stop()
constexpr int kWorkerPauseMs = 16;
constexpr int kUnadmittedPauseMs = 20;
constexpr size_t kMaxPendingWorkerHandshakes = 6;
constexpr int64_t kDisplayCheckMs = 2000;
constexpr int64_t kCursorGapMs = 4;
constexpr int64_t kStatsWindowMs = 5000;
constexpr int64_t kIdleWarnLeadMs = 60000;
constexpr int64_t kNoEncoderMs = 9999;
constexpr int64_t kInputDesktopEveryMs = 250;
constexpr int kInputWaitMs = 4;
constexpr size_t kMaxPeerName = 48;  // bytes of the cleaned Hello name
constexpr uint32_t kMaxGrabWaitMs = 200;
constexpr int64_t kReverseCodeMs = 90000;
constexpr int64_t kCodeCheckMs = 5000;
constexpr int64_t kRelayRefusalLogMs = 10000;
constexpr int kFactorTries = 3;
constexpr uint32_t kFactorRetryBit = 0x100;
constexpr uint32_t kHelloCanTwoFactor = 0x800000;
constexpr uint32_t kHelloCanOsPassword = 0x1000000;
constexpr uint32_t kHelloTcpPunch = 0x2000000;
constexpr uint32_t kHelloUdpRelay = 0x4000000;
constexpr int64_t kUdpRelayWaitMs = 6000;
constexpr int64_t kOldLinkSilentMs = 1200;
constexpr int64_t kDisconnectedMemoryMs = 60000;
constexpr size_t kPunchTextBytes = 512;
constexpr uint32_t kGuestStateOwnBit = 0x10000;

// Seconds a controller has for a second factor: KELVARON_FACTOR_WAIT_S (1 to
// 600), else 60; in ms.
int64_t factor_wait_ms();
// "relay-noise", with "|" and the route when there is one.
std::string relay_noise_key(const std::string& route);
// "relay fp=XXXX XXXX XXXX XXXX" (or "relay"), with " (route)" for a relay: route.
std::string relay_peer_label(const std::string& fingerprint, const std::string& route);
// Period of a code_rotate value in ms; 0 for the values without one.
int64_t code_period_ms(int32_t code_rotate);
// Whether a stored temporary code still fits the settings at wall time `now`.
bool temp_code_valid(const TempCode& code, int32_t length, bool letters, int32_t code_rotate, int64_t now);

// The route kind's name as logged and shown; "?" for any other value.
// (declared in HostTypes.h)

// The TcpPunch text for this host's public address: "host:port" lines, an
// IPv6 host in brackets; empty when there is nothing usable.
std::string punch_candidate_text(const std::string& host, uint16_t port);

#if defined(KELVARON_TEST_BUILD)
// The waits of the device-code job between its requests (nullptr restores
// the real one).
void set_device_code_wait_for_tests(std::function<void(int64_t ms, const std::atomic<bool>& stop)> wait);
#endif

// Reverse-connection invitations (type 22).
Packet make_reverse_invite(const ReverseInvite& invite);
bool parse_reverse_invite(const Packet& packet, ReverseInvite* out);

// Where the engine meets the machine in ways the tests stand in for.
struct HostSystem {
  // The admission clock: question deadlines, lockouts, the reverse code's
  // 90 s, the idle time-out, the wait for a Hello, the refusal of new
  // connections after a host-side end, the limit on a session without an
  // encoder and the UDP relay's wait for its path (now_ms).
  std::function<int64_t()> clock;
  // Wall time for temporary codes and one-time code steps (wall_ms).
  std::function<int64_t()> wall_clock;
  // The display list (enum_displays).
  std::function<std::vector<DisplayRecord>()> displays;
  // The network adapters' hardware addresses for HostFacts (adapter_macs).
  std::function<std::vector<MacAddress>()> macs;
  // Whether input reaches every window: this process is elevated or the
  // service's agent under the system account.
  std::function<bool()> privileged;
  // Whether the peer's file work must run as the console user: this process
  // serves a user other than its own (the service's agent under the system
  // account, or any process of LocalSystem). An interactive program of the
  // signed-in user, elevated or not, has that user's rights already and works
  // with its own token.
  std::function<bool()> files_as_console_user;
  // Whether the window under the pointer belongs to a process of a higher
  // integrity level than this one (or one that cannot be asked).
  std::function<bool()> pointer_target_blocked;
  // The name of the desktop that receives input (false when none can be
  // opened); "Default" is the user's desktop, anything else is secure.
  std::function<bool(std::string*)> input_desktop_name;
  // The console user's name (console_user_name) and the check of a Windows
  // password (check_windows_password).
  std::function<std::wstring()> console_user;
  std::function<uint32_t(const std::wstring&)> check_password;
  // The wrong Windows passwords this computer still checks, shared by every
  // session (process_os_password_budget).
  std::shared_ptr<OsPasswordBudget> os_password_budget;
  // Display follow: where the mouse cursor is (GetCursorPos), the monitor at
  // a desktop point (MonitorFromPoint, null when none) and a monitor's
  // desktop rectangle (GetMonitorInfoW).
  std::function<bool(POINT*)> cursor_pos;
  std::function<HMONITOR(POINT)> monitor_at;
  std::function<bool(HMONITOR, RECT*)> monitor_rect;
};
HostSystem default_host_system();

// The largest picture side for quality `quality` and a captured width x
// height (automatic quality picks 1 up to 2304000 pixels, else 2).
uint32_t largest_side_for(int32_t quality, uint32_t width, uint32_t height);
// The picture size the encoder produces for a captured display.
void target_size_for(int32_t quality, uint32_t width, uint32_t height, uint32_t* out_width, uint32_t* out_height);

// The frame-rate cap in effect and the frame rate for one pass.
struct FramePace {
  uint32_t cap = 0;       // 0 none
  uint32_t fps = 0;
  uint32_t interval = 16;  // ms
};
// `pipeline_cap` the encoder pipeline's own cap, `fps_cap` the controller's
// FpsCap, `host_max` the host_fps_max setting, `rate` the rate for the
// frame-rate value (30, 60, ... or the display's).
FramePace frame_pace(uint32_t pipeline_cap, uint32_t fps_cap, uint32_t host_max, uint32_t rate);

// The ports the engine tries from `first`: at most 21, never 19001, never
// above 65535; `last` gets the end of the range for the failure text.
std::vector<uint16_t> listen_ports(uint16_t first, uint16_t* last);

class HostEngine {
 public:
  HostEngine();
  explicit HostEngine(HostSystem system);
  ~HostEngine();
  HostEngine(const HostEngine&) = delete;
  HostEngine& operator=(const HostEngine&) = delete;

  // ---- The 40 signals, in this order.
  Signal<int> state_changed;                                        // 0
  Signal<std::wstring, std::wstring, uint16_t> identity_changed;    // 1
  Signal<uint16_t> port_pending;                                    // 2
  Signal<int> relay_state;                                          // 3
  Signal<std::wstring, std::wstring> controller_authorized;         // 4
  Signal<ServingFacts> serving_facts;                               // 5
  Signal<ClipFileEvent> clip_file_event;                            // 6
  Signal<bool> view_only_changed;                                   // 7
  Signal<AuthRequest> auth_requested;                               // 8
  Signal<uint32_t> permissions_sent;                                // 9
  Signal<> request_over;                                            // 10
  Signal<std::wstring> status_text;                                 // 11
  Signal<std::wstring> chat_received;                               // 12
  Signal<> features_arrived;                                        // 13
  Signal<bool, std::wstring> auto_recording;                        // 14
  Signal<bool> controller_recording;                                // 15
  Signal<> pointer_spot;                                            // 16
  Signal<ReverseInvite, std::wstring, std::string> reverse_invited; // 17
  Signal<std::string> reverse_admitted;                             // 18
  Signal<> reverse_code_changed;                                    // 19
  Signal<std::wstring, uint32_t, uint64_t> session_summary;        // 20
  Signal<bool> session_ended;                                       // 21
  Signal<std::wstring, int> transfer_status;                        // 22
  Signal<std::vector<TransferRow>> transfer_rows;                   // 23
  Signal<FsListing> fs_listing;                                     // 24
  Signal<uint32_t, bool> fs_event;                                  // 25
  Signal<bool> privacy_screen;                                      // 26
  Signal<bool> input_lock;                                          // 27
  Signal<bool> camera_wanted;                                       // 28
  Signal<int> terminals_open;                                       // 29
  Signal<bool> speaker_mute;                                        // 30
  Signal<bool> lock_after_session;                                  // 31
  Signal<uint32_t> virtual_display_request;                         // 32
  Signal<bool> remote_printing;                                     // 33
  Signal<> lock_now;                                                // 34
  Signal<std::wstring> voice_request;                               // 35
  Signal<> voice_missed;                                            // 36
  Signal<bool> voice_connected;                                     // 37
  Signal<std::shared_ptr<GuestTicket>> guest_state;                 // 38
  Signal<> guest_finished;                                          // 39

  // ---- UI thread.
  void start();
  void stop();
  void apply_settings(const Settings& settings);
  // Takes the saved settings in (HostEngineReload.cpp): applies them,
  // republishes the identity, restarts the relay registration when its relay
  // or proxy changed, and moves to a new port: at once while only listening,
  // else it is kept in `pending_port` and announced on signal 2.
  void reload_settings();
  // The port waiting for the session to end; 0 when none. The main window
  // takes it (exchanging it with 0) once the state is back to listening.
  uint16_t take_pending_port() { return pending_port_.exchange(0); }
  uint16_t pending_port() const { return pending_port_.load(); }
  // Sends a copy of `message` while a controller is served and at most
  // `limit` messages wait in the link; true when it was queued. Any thread.
  bool send_if_room(const Packet& message, size_t limit);
  void send_files(const std::vector<std::wstring>& paths, const std::wstring& dest, uint32_t flags);
  // Offers local files on the served controller's clipboard (HostEngineFiles.cpp);
  // the number of items offered, 0 when nobody is served or nothing could be offered.
  size_t offer_clipboard_files(const std::vector<std::wstring>& paths);
  // The file bridge's status record, as the progress displays read it.
  void set_file_status(uint32_t kind, uint32_t tone) { files_.set_status(kind, tone, std::wstring(), 0, 0, 0); }
  FileStatus file_status() const { return files_.status(); }
  // Asks the served controller for its file or folder, received into the
  // local folder (empty: the Desktop) with the same-name policy; the request
  // id, 0 when nobody is served.
  uint32_t pull_files(const std::wstring& remote_path, const std::wstring& local_folder, uint32_t policy);
  // The file-transfer window's requests on the host side (HostEngineFiles.cpp),
  // UI thread: the controller's file system while serving (request ids, 0
  // otherwise) and the tasks of the file bridge.
  uint32_t list_remote(const std::wstring& folder);
  uint32_t make_remote_folder(const std::wstring& path);
  void cancel_transfer(uint64_t id);
  void pause_transfer(uint64_t id, bool paused);
  void pause_all_transfers(bool paused);
  void cancel_all_transfers();
  void clear_finished_transfers();
  std::vector<TransferRow> host_transfer_rows();
  // The served controller's Hello flags and feature word (0 when none).
  uint32_t controller_flags() const { return session_flags_.load(); }
  uint32_t controller_features() const { return controller_features_.load(); }
  // The person's answer to an access request: allowed or not, the request's
  // id (the controller's fingerprint) and the permission bits chosen.
  void answer_auth(bool allowed, const std::wstring& request_id, uint32_t granted);

  // ---- Chat, pointer and voice calls (HostEngineChat.cpp, HostEngineVoice.cpp).
  // A message of the person at the host (UI thread): sent, cleaned, only while
  // a controller that can chat is served; false when nothing was sent.
  bool send_chat(const std::wstring& text);
  // The person at the host answers a ringing call (UI thread); nothing when
  // it no longer rings.
  void answer_voice(bool accept);
  // The host ends or refuses the call itself (UI thread or the engine's).
  void hang_up_voice();
  int voice_state() const { return voice_state_.load(); }
  // The controller's pointer mark as the interface reads it after signal 16;
  // reading it lets the next change fire signal 16 again.
  struct PointerMark {
    bool shown = false;
    int32_t x = 0, y = 0;  // desktop pixel
  };
  PointerMark take_pointer_mark();

  // A new temporary code now (the user asked for one).
  void renew_temp_code();
  // Reverse connections: the one-time code this computer accepts from the
  // peer it invited, for 90 s and one connection.
  void arm_reverse_code(const std::string& code, const std::string& fingerprint);
  void withdraw_reverse_code();
  // The interface's answer to a received invitation (1 accepted, 2 declined,
  // 3 cannot be taken here).
  void answer_reverse(uint32_t answer);
  // The answer to a desktop-effect request (host mute 46, virtual display 50),
  // sent while a controller is served; nothing otherwise. Any thread.
  void answer_control(uint32_t kind, uint32_t value);
  // The same for each request (HostEngineEffects.cpp): the virtual display's
  // state, the host mute's answer, remote printing's setup state.
  void answer_virtual_display(uint32_t value);
  void answer_host_mute(uint32_t value);
  void answer_print_request(uint32_t state);
  // The camera's answer, queued however full the link is; false when nobody
  // is served. Any thread.
  bool answer_camera(uint32_t value);
  // The setting virtual_display is on, the engine is no guest, and the dry
  // run or a usable driver is there. Reads the settings file.
  bool virtual_display_offered() const;

  // A connection a relay joined for a controller; the worker adopts it.
  // `route` is "relay:" + relay server + ":" + the source the relay reported,
  // or empty when it reported none.
  void hand_over_relay_socket(SOCKET socket, const std::string& route);

  // ---- Relay registration and the server jobs (HostEngineRelay.cpp), UI
  // thread. start() runs all three, stop() ends them; a reload of the
  // settings calls start_relay again.
  void start_relay(const Settings& settings);
  void start_relay_list_fetch(const Settings& settings);
  void stop_relay_list_fetch();
  void start_device_code_request(const Settings& settings);
  void stop_device_code_request();

  // ---- Guest sessions (HostGuests.cpp).
  // On a new engine: takes over the ticket's connection and serves it as a
  // guest on a thread of its own (signal 39 when that ends). UI thread.
  bool start_guest(std::shared_ptr<GuestTicket> ticket);
  bool is_guest() const { return guest_; }
  // The interface's view of its guests, written whenever its list changes:
  // free slots (below 0: second sessions off) and the fingerprints guest
  // engines serve. Any thread.
  void set_guest_slots(int slots);
  void set_guest_fingerprints(const std::vector<std::string>& fingerprints);
  // The user disconnected this controller: refused for 60 s (reason 13).
  void note_disconnected(const std::string& fingerprint);
  // Other sessions beside this one; announced to the controller (kind 49).
  void set_other_sessions(int count);

  // Requests the worker's next pass acts on (UI thread): the user
  // disconnects the served controller (`block`: and refuses it for 60 s),
  // ends the session, forgets the peer's identity, or closes its terminals.
  void request_kick(bool block);
  void request_end();
  void request_forget_peer();
  void request_close_terminals();

  // The port given at launch (--port); 0 uses the setting.
  void set_launch_port(uint16_t port) { launch_port_ = port; }
  // Started by the service as the system account's host (--from-service
  // --system-host): drops are not answered with this account's folders.
  void set_system_host(bool on) { system_host_ = on; }
  bool system_host() const { return system_host_.load(); }
  uint16_t listening_port() const { return bound_port_.load(); }
  // What the interface shows beside the password: whether a fixed password
  // is set, the access mode and the temporary code's rotation. Any thread.
  struct AccessFacts {
    bool fixed_set = false;
    int32_t auth_mode = 0;
    int32_t code_rotate = 0;
  };
  AccessFacts access_facts();
  int state() const { return state_.load(); }
  bool running() const { return running_.load(); }

  // The host panel's new permission word for the session (UI thread); the
  // worker applies it on its next pass.
  void change_permissions(uint32_t word);
  uint32_t permissions() const { return perms_.load(); }

  // Remote printing for the served session, as the interface switches it
  // once the virtual printer answered (UI thread): the previous value.
  bool swap_session_printing(bool on);
  bool session_printing() const { return print_.enabled(); }
  // A spooled document for the controller; the file is taken over.
  void queue_print_job(const std::wstring& spool_file, const std::wstring& document) {
    print_.queue_job(spool_file, document);
  }
  // The controller's result for a sent job: (result, document name).
  Signal<uint32_t, std::wstring>& print_results() { return print_.answered; }

  // A camera picture for the controller (the main window's camera sender,
  // any thread): sent only while a session is served whose controller asked
  // for the camera (CameraAsk 1, not withdrawn) and when at most `limit`
  // messages wait in the link's queues.
  bool send_camera_packet(Packet message, size_t limit);

  HostEncoderPipeline& pipeline() { return pipeline_; }
  DxgiCapture& capture() { return capture_; }

 private:
  friend class HostEngineTestAccess;

  // ---- HostEngine.cpp
  bool open_port(uint16_t first);
  bool address_allowed(const std::string& address);
  PeerVerdict trust_verdict(const std::string& fingerprint);
  void set_state(int state);
  int64_t clock() const { return system_.clock(); }
  int64_t wall() const { return system_.wall_clock(); }
  void join_thread(std::thread& thread);

  // ---- HostEngineSession.cpp
  void host_worker();
  void serve_session();
  void serve_admitted_pass();
  bool tick();
  bool check_idle();
  void authorize(bool resumed);
  void end_session(bool remember, uint32_t reason);
  void end_with_text(const std::wstring& text, uint32_t reason);
  void check_elevated_target(bool clicked);
  void finish_session();
  void forget_peer_identity();
  void stop_audio_sender(AudioSender& sender);
  void set_session_permissions(bool resumed);
  void refuse(uint32_t reason);

  // ---- HostEngineRelay.cpp
  void on_relay_incoming(SOCKET socket, RelayRegistrar* registrar);
  void on_relay_state(int generation, RelayState state, const std::string& relay);
  void stop_relay();
  struct ServerJobState;
  void run_relay_list_fetch(std::shared_ptr<ServerJobState> job, std::string api);
  void run_device_code_request(std::shared_ptr<ServerJobState> job, std::string api, std::string code,
                               std::string name);

  // ---- HostEnginePunch.cpp
  void on_tcp_punch(const Packet& packet);
  void tcp_punch_step();
  // Connects the punch to the controller's candidate when it is an address
  // a punch may dial (PunchTarget.h).
  void punch_connect();
  void move_to_punched_tcp();
  void udp_relay_step();
  // The worker's hand-over of a punched connection; true when it adopted one.
  bool punch_handover_step();
  void reset_punch();

  // ---- HostGuests.cpp
  void admit_second_controller();
  void guest_thread();
  void drain_guest_strikes();

  // ---- HostEngineFacts.cpp
  void publish_serving_facts(bool resumed);
  int route_kind() const;
  // The session's route in the server's words: "direct" or "relay".
  std::string report_path() const;
  void facts_tick();

  // ---- HostEngineLockouts.cpp
  void on_handshake_outcome(const std::string& source, int outcome, const std::string& fingerprint, bool proved);
  void count_failure(const std::string& source, const std::string& fingerprint, bool wrong_secret);
  std::string failure_key(const std::string& source, const std::string& fingerprint) const;
  void note_bad_code_window();
  bool adopt_relay_sock(SOCKET socket, bool guest, const std::string& from);
  SOCKET take_relay_socket(std::string* route);
  void forget_relay_noise(const std::string& route);
  void forget_after_authorisation();

  // ---- HostEngineCodes.cpp
  void apply_code_settings(const Settings& settings);  // under identity_mutex_
  void apply_access_passwords();                        // under identity_mutex_
  bool renew_temp_code_locked();                        // under identity_mutex_
  void renew_after_bad_codes();
  void code_tick(int64_t now);
  void renew_after_session();
  void publish_identity();
  void clear_reverse_code();                            // under identity_mutex_
  bool take_reverse_code(const std::string& fingerprint);
  void on_reverse_invite(const Packet& packet);

  // ---- HostEngineFactors.cpp
  bool ask_two_factor();
  void on_two_factor_answer(uint32_t value);
  bool ask_os_password();
  void on_os_password(const Packet& packet);
  // The computer's wrong Windows passwords are used up for now: refuses the
  // session (logged) and says so.
  bool os_password_spent();
  void factor_wrong(int* tries, ControlKind kind, uint32_t reason, const std::wstring& text);
  void factor_timeout_step(int64_t now);

  // ---- HostEnginePackets.cpp
  void on_hello(const Packet& packet);
  void ask_person(int64_t now);

  // ---- HostEngineDispatch.cpp
  void dispatch(const Packet& packet);
  void dispatch_admitted(const Packet& packet);
  void on_drop_target(const Packet& packet);
  // The desktop pixel of fractions of the captured picture, as the pointer
  // is placed.
  POINT captured_pixel(float x, float y) const;
  void update_terminal_count();

  // ---- HostEngineChat.cpp, HostEngineVoice.cpp
  void on_chat(const Packet& packet);
  void on_point_at(uint32_t value);
  void on_voice_request(bool on);
  // The ring time-out, once per tick pass.
  void voice_step();
  // What chat, pointer, voice and display modes leave behind at a session end.
  void end_view_and_calls();

  // ---- HostEngineFollow.cpp
  void display_follow_step(int64_t now);
  void resolution_step();

  // ---- HostEngineControl.cpp
  void on_control(uint32_t kind, uint32_t value);
  void set_view_only(bool on);
  // The session is view only: admitted to watch or for files, or the
  // controller switched itself to view only. Any thread.
  bool view_only_now() const { return admitted_mode() != AdmittedMode::Control || view_only_request_.load(); }
  AdmittedMode admitted_mode() const { return static_cast<AdmittedMode>(admitted_mode_.load()); }
  void codec_refused(uint32_t value);
  void on_features(uint32_t value);

  // ---- HostEnginePermissions.cpp
  void permission_step();
  void apply_file_permission(uint32_t word);

  // ---- HostEngineFrame.cpp
  void frame_step();
  void frame_cpu(const FramePace& pace, const StreamParams& params, uint32_t allowance, int64_t pass_start);
  // Starts the grab of the next pass's picture on the grab thread at `at`.
  void grab_ahead(uint32_t side, const RECT& rect, int64_t at);
  // This pass's picture into cpu_frame_: the one grabbed ahead when it was
  // grabbed for the same size and display, else a grab now.
  bool take_picture(uint32_t side, const RECT& rect);
  // Grabs into `frame`; a whole picture gets the region that changed since
  // `before` (when it is of the same size).
  bool grab_picture(CpuFrame* frame, uint32_t side, const CpuFrame* before);
  void frame_gpu(const FramePace& pace, const StreamParams& params, uint32_t allowance);
  void after_encode(bool refine, int64_t now, int64_t encode_ms, const FramePace& pace);
  void frame_stats(bool gpu, const FramePace& pace, int64_t now);
  bool no_encoder_check();

  // ---- HostEngineDisplays.cpp
  void refresh_displays();
  void send_host_state();
  void update_geometry(uint32_t width, uint32_t height);
  void send_cursor();
  int32_t captured_display() const;

  // ---- HostEngineInput.cpp
  void run_input_thread();
  // Takes the whole input queue, waiting up to `wait_ms` for a first message.
  void process_input_batch(int wait_ms);
  bool input_ok() const;
  void inject_pointer(const Packet& packet);
  void inject_key_message(const Packet& packet);  // under input_mutex_
  void queue_type_text(const Packet& packet);     // under input_mutex_
  void typing_step();
  // Lets go of every button and key held (takes input_mutex_).
  void release_input();
  void drop_typing();

  // ---- HostEngineRestart.cpp
  void reboot_step(int64_t now);
  void load_resume_ticket();  // start(), before the worker runs

  // ---- HostEngineLogon.cpp
  void on_logon(const Packet& packet);
  // The input goes to the secure (Winlogon) desktop: the capture found it,
  // or the input desktop is not the user's. Any thread.
  bool on_secure_desktop() const;

  // ---- HostEngineSessionEnd.cpp
  void recording_step();
  void end_features();
  // The encoder's output, on the worker or the encoder's collector thread.
  void record_frame(FrameCodec codec, uint32_t width, uint32_t height, const uint8_t* bytes, uint64_t length);

  // Relay registration and the server jobs. The relay hand-over mutex
  // `relay_mutex_` guards the waiting socket, its route and session texts and
  // the relay in use; the registrar's own lock may be taken inside it.
  bool reach_started_ = false;                 // UI thread
  std::unique_ptr<RelayRegistrar> registrar_;  // UI thread
  std::atomic<int> relay_generation_{0};
  std::string relay_text_;     // UI thread
  std::string proxy_text_;     // UI thread
  std::string relay_in_use_;   // relay_mutex_
  std::string waiting_token_, waiting_relay_;  // relay_mutex_
  UiPoster poster_;
  // What a server job's thread reads besides its arguments. The thread holds
  // its own reference: a stop at the end of the Windows session or of the
  // program detaches the thread, which may still be in its request. A thread
  // touches the engine only under `mutex` and while `cancel` is clear; a stop
  // sets `cancel` under it, so the engine is never touched after its stop.
  struct ServerJobState {
    std::mutex mutex;
    std::atomic<bool> cancel{false};
    HttpCancel request;
  };
  struct ServerJob {
    std::thread thread;
    std::shared_ptr<ServerJobState> state;
  };
  ServerJob list_job_, code_job_;
  // TCP punch and UDP relay (the serving thread).
  std::unique_ptr<TcpPunch> punch_;
  bool punch_sent_ = false;
  bool punch_peer_known_ = false;
  Endpoint punch_peer_;
  std::atomic<int64_t> punch_deadline_{0};
  std::string session_token_, session_relay_;
  std::unique_ptr<UdpRelayJob> udp_job_;
  int64_t udp_wait_deadline_ = 0;
  bool relayed_route_ = false;
  // Guests: `guest_mutex_` guards the lists the interface writes.
  std::mutex guest_mutex_;
  std::atomic<int> guest_slots_{-1};
  std::vector<std::string> guest_fps_;
  struct Disconnected {
    std::string fingerprint;
    int64_t until = 0;
  };
  std::vector<Disconnected> disconnected_;
  std::shared_ptr<GuestStrikes> strikes_;
  std::shared_ptr<GuestTicket> ticket_held_;  // guest engine: its ticket until the thread runs
  // Serving facts.
  int route_kind_ = 0;
  // 2. Print jobs.
  HostPrint print_;
  // 3. Admission state.
  HostSystem system_;
  AttemptThrottle relayed_throttle_{kRelayedThrottle};
  PeerLabels relay_sources_;     // fingerprint -> relay route, shared with handshake workers
  RecentPeers seen_relay_devices_;
  int64_t last_relay_refusal_log_ = 0;
  HostTicketCheck ticket_;
  ReportedSession report_;
  std::string report_api_;
  std::atomic<bool> totp_on_{false}, os_login_on_{false};
  bool awaiting_code_ = false, awaiting_os_ = false;
  int code_tries_ = 0, os_tries_ = 0;
  int64_t factor_deadline_ = 0;
  uint64_t last_totp_step_ = 0;  // survives sessions: a code is good once
  int64_t voice_carry_deadline_ = 0;
  std::string voice_carry_fp_;
  // 4. The session link, and the batch of the worker's current pass (handed
  // back to the link by the next drain, which opens messages into its buffers).
  std::shared_ptr<Link> link_;
  std::vector<Packet> inbox_;  // worker thread only
  // 5. Capture and its supervisor.
  DxgiCapture capture_;
  CaptureSupervisor supervisor_{capture_};
  // 6. Encoding.
  HostEncoderPipeline pipeline_;
  // 7, 8. Files and the remote file system.
  FileBridge files_;  // after system_: the console user's rights follow system_.files_as_console_user
  FsRemote fs_;
  // 10. Sound.
  AudioSender desktop_sound_;
  AudioSender voice_sound_;
  AudioPlayer voice_player_;
  // 11. The access question and the resume data.
  AccessDecision decision_;
  uint32_t resume_id_ = 0;     // the current session's, from its first Hello
  std::string resume_fp_;
  std::string cached_peer_fp_;
  uint32_t cached_peer_id_ = 0;
  int64_t cached_peer_deadline_ = 0;
  // 12. Clipboard.
  ClipboardSync clipboard_;
  std::atomic<int> clip_mode_{1};
  std::atomic<bool> clip_just_enabled_{false};
  // 13. Frame loop counters and the cursor record.
  struct FrameCounters {
    int64_t next_frame = 0;
    bool new_content = false;
    uint32_t encoded = 0, refined = 0, skip_pace = 0, skip_queue = 0, fresh = 0;
    int64_t encode_ms = 0, wait_ms = 0, grab_ms = 0, work_ms = 0;
    uint32_t refine_credits = 0;
    int64_t next_refine = 0;
    uint32_t burst = 0;
    int64_t last_encoded = 0;
    int64_t stats_start = 0;
    uint64_t stats_bytes = 0;
    bool refresh = false;
  } frames_;
  CpuFrame cpu_frame_;
  // The CPU path's next picture, grabbed while cpu_frame_ encodes; the
  // worker touches ahead_frame_ only between the grab thread's passes.
  CpuFrame ahead_frame_;
  // What changed in pictures the encoder never saw (skipped for the queue),
  // added to the next picture's region.
  DirtyRegion carried_dirty_{{}, false};
  GrabAhead grab_ahead_;  // after the frame: its thread ends first
  struct AheadGrab {
    bool ready = false;  // a grab ran for the next pass
    bool got = false;    // and delivered a picture
    uint32_t side = 0;
    RECT rect{};
    int32_t display = 0;
    int64_t done_at = 0;
    int64_t grab_ms = 0, encode_ms = 0;  // running averages
  } ahead_;
  struct CursorRecord {
    int32_t x = 0, y = 0;
    bool visible = false;
    int64_t sent_at = 0;
    bool any_sent = false;
    bool image_sent = false;
  } cursor_;  // input thread
  CursorCapture cursor_capture_;  // input thread
  // 14. P2P.
  P2pNegotiator p2p_;
  // 15. LAN responder.
  std::unique_ptr<LanResponder> lan_;
  // 16. Relay hand-over.
  std::mutex relay_mutex_;
  SOCKET relay_waiting_ = 0;
  std::string relay_waiting_route_;
  std::string relay_route_;  // of the controller served now
  // 17. Tunnels and terminals.
  TunnelEnds tunnels_;
  TermServer terms_;
  // 18. Threads.
  std::thread worker_;
  std::thread input_thread_;
  std::atomic<bool> input_run_{false};
  // 19. Input: the injector and the typing queue under input_mutex_.
  std::mutex input_mutex_;
  InputInjector injector_;
  TypingSystem typing_system_ = system_typing();
  TypingQueue typing_;
  uint32_t last_buttons_ = 0;  // input thread
  // Why the input thread last said it drops what comes; null once input was
  // allowed again (input thread).
  const char* input_drop_said_ = nullptr;
  // 20. Video geometry.
  mutable std::mutex geometry_mutex_;
  RECT geometry_rect_{};
  uint32_t geometry_rotation_ = 0;
  uint32_t target_width_ = 0, target_height_ = 0;
  // 21. Running and listening state.
  std::atomic<bool> running_{false};
  std::atomic<int> state_{kHostOff};
  std::atomic<bool> view_only_request_{false};  // the controller's own switch, within the mode
  // What the served controller was admitted for (AdmittedMode), set from its
  // Hello before admission; the mode the remembered controller had
  // (cached_peer_*), which a resumed session may not exceed.
  std::atomic<int> admitted_mode_{0};
  AdmittedMode cached_peer_mode_ = AdmittedMode::Control;
  // 22. The request flags (request_kick, ...), taken by the worker's next pass.
  std::atomic<bool> kick_request_{false};
  std::atomic<bool> kick_block_request_{false};
  std::atomic<bool> end_request_{false};
  std::atomic<bool> forget_peer_request_{false};
  std::atomic<bool> close_terminals_request_{false};
  // Other sessions the main window serves beside this one (set_other_sessions).
  std::atomic<int> other_sessions_{0};
  // 23. Applied settings.
  std::atomic<int32_t> quality_{1}, fps_{0}, colour_{0}, custom_mbps_{20};
  std::atomic<bool> audio_{false}, unattended_{false}, confirm_all_{false}, hw_encode_{true};
  std::atomic<int32_t> code_rotate_{0}, host_fps_max_{0}, idle_disconnect_{0};
  std::atomic<uint32_t> default_perms_{kPermAll};
  std::atomic<bool> internet_direct_{false};
  std::atomic<bool> send_host_state_{false}, send_host_facts_{false};
  std::atomic<int32_t> pending_display_{-1};
  int64_t last_display_check_ = 0;
  std::string display_signature_;
  std::atomic<uint32_t> perms_{0};
  std::atomic<uint32_t> remembered_perms_{kPermAll};
  std::atomic<bool> perms_change_pending_{false};
  std::string granted_id_;     // under identity_mutex_
  uint32_t granted_bits_ = 0;  // under identity_mutex_
  std::atomic<bool> guest_state_changed_{false};
  // What the controller's Control messages set (on_control).
  std::atomic<bool> desktop_sound_on_{true};
  std::atomic<bool> display_follow_{false};
  struct FollowTracking {
    bool primed = false;
    int32_t cursor_display = -1, window_display = -1, candidate = -1;
    int64_t candidate_time = 0;
  } follow_;
  std::atomic<uint32_t> requested_screen_{0};
  std::atomic<bool> screen_pending_{false};
  std::atomic<bool> reboot_requested_{false};
  std::atomic<bool> recording_notice_{false};
  std::atomic<bool> print_asked_{false};
  // Tunnels may reach private-network targets besides loopback ("tunnel_lan").
  std::atomic<bool> lan_targets_{false};
  std::atomic<bool> system_host_{false};
  std::atomic<uint32_t> session_flags_{0};
  std::atomic<uint32_t> fps_cap_{0}, bitrate_cap_{0};
  std::atomic<bool> fixed_fps_{false};
  std::atomic<uint32_t> controller_features_{0};
  // voice_state_ and voice_carry_ change together under voice_mutex_; the
  // state alone is read without it.
  std::mutex voice_mutex_;
  std::atomic<int> voice_state_{0};
  std::atomic<bool> voice_carry_{false};
  std::atomic<int64_t> last_activity_{0};
  bool idle_warned_ = false;
  std::atomic<bool> end_pending_{false};
  FileStatus file_status_;
  uint64_t rows_version_ = 0;
  // 24. Display list of the last check.
  std::vector<DisplayRecord> displays_;
  // 25. Identity texts, the access codes and the reverse one-time code.
  std::mutex identity_mutex_;
  std::string device_code_, device_code_display_, computer_name_;
  std::wstring password_text_;
  std::string totp_key_;
  std::string fixed_password_;
  int32_t auth_mode_ = 0;
  bool fixed_unreadable_ = false;  // fixed-only, but the stored password cannot be read
  bool unreadable_warned_ = false;
  bool temp_primary_ = true;
  bool codes_applied_ = false;
  TempCode temp_code_;
  int32_t code_length_ = 6;
  bool code_letters_ = false;
  std::string reverse_code_;
  std::string reverse_fp_;
  int64_t reverse_deadline_ = 0;
  int64_t next_code_check_ = 0;  // worker
  // 26. The session record.
  struct SessionRecord {
    bool open = false;
    int64_t started = 0;       // wall ms
    int64_t authorized_at = 0;  // monotonic ms, 0 never
    uint64_t frames = 0;
    uint64_t bytes = 0;
    std::string address;
    std::string peer_name;
    std::string fingerprint;
  } record_;
  // 27. Address throttle.
  AttemptThrottle address_throttle_{kPerSourceThrottle};
  int64_t last_filter_log_ = 0;
  // 28. The served controller.
  uint16_t launch_port_ = 0;
  std::atomic<uint16_t> bound_port_{0};
  std::atomic<uint16_t> pending_port_{0};
  int64_t refusal_deadline_ = 0;
  std::string peer_name_, route_, peer_fp_, admitted_as_;
  std::atomic<uint32_t> rtt_ms_{0}, loss_permille_{0};
  bool guest_ = false;
  bool vdd_available_ = false;
  std::atomic<bool> peer_local_{false};
  bool capture_started_ = false;
  bool blocked_target_ = false;
  bool hdr_told_ = false;
  bool colour_told_ = false;
  std::atomic<bool> input_allowed_{false};
  int open_terminals_ = 0;
  int64_t serve_started_ = 0;
  int64_t no_encoder_since_ = 0;  // clock() when the passes found no encoder, 0 while there is one
  bool session_failure_counted_ = false;
  // 29. Chat rate window (engine's clock), the pointer mark and the ring.
  int64_t chat_window_start_ = 0;
  int chat_count_ = 0;
  std::atomic<bool> pointer_shown_{false};
  std::atomic<uint64_t> pointer_position_{0};  // x << 32 | y, each a signed 32-bit value
  std::atomic<bool> pointer_pending_{false};   // signal 16 fired, the interface has not read it yet
  int64_t ring_deadline_ = 0;
  int64_t follow_checked_ = 0;  // display follow's last look
  // 30. The display whose mode this engine changed (its destructor restores).
  DisplayMode display_mode_;
  // 31. Restart and its resume ticket (worker).
  int64_t restart_at_ = 0;       // clock() of the planned restart, 0 none
  bool ticket_machine_ = false;  // the pending restart's ticket went to the machine folder
  // 32. Automatic recording (worker) and the camera ask.
  int recording_mode_ = 0;  // 0 not decided this session, 1 record, 2 do not
  std::wstring recording_folder_;
  bool notice_on_ = false;
  int64_t notice_off_at_ = 0;
  StreamRecorder recorder_;  // its own lock
  std::atomic<bool> record_key_wanted_{false};
  // The controller asked for the camera this session; set and cleared under
  // `camera_mutex_`, which send_camera_packet holds while it sends.
  std::mutex camera_mutex_;
  bool camera_asked_ = false;
};

}  // namespace kelvaron
