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
//   SessionEnginePackets.cpp   dispatch of what the host sends, control kinds
//   SessionEngineVideo.cpp     video intake
//   SessionEngineViews.cpp     presenter and extra views
//   SessionEngineTick.cpp      heads-up figures, frame-rate cap, link watch
//   SessionEngineOps.cpp       session options and operations
//   SessionEngineCommands.cpp  what the session window asks of the host
//   SessionEngineInput.cpp     input sending, lock keys, pointer-at, the lag guard
//   SessionEngineTcp.cpp       path upgrades: relay ticket, TCP punch, resuming on a punched socket
//   SessionEnginePrint.cpp     remote printing
//   ConnectPass, EndTexts, EngineClock, SessionEndState, DisplayNames, FpsGovernor: their own files;
//   KeyGrab, CursorConfine and LanScan serve the session window and the device list.
//
// Threads:
// - The UI thread constructs and destroys the engine and calls start, cancel,
//   stop, the setters and the commands; it reads what the engine thread
//   publishes through the accessors (state(), host_admitted(), ...; atomics
//   underneath) and, once state_changed has delivered 0, the end state
//   (end_code(), host_end_reason(), ...). The methods for the UI thread
//   alone check it in test builds (assert_ui_thread).
// - The engine thread (one per start) runs run() and everything it calls.
//   Members without a note belong to it.
// - Input senders (send_mouse_move, send_key, type_text, ...) run on the UI
//   thread, send_key also on the key grab's hook thread (KeyGrab); the
//   held-key list has its own mutex, the rest are atomics.
// - The route race's two threads run the local and the server route; they
//   report only through the race.
// - The link's handshake calls the verdict function on the engine thread.
// - `engine_mutex` guards the connect data, `views_mutex_` the view requests,
//   `drops_mutex_` the pending drops; signals are notified from either thread
//   and delivered on the UI thread in emission order.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/lan/TcpPunch.h"
#include "core/link/Link.h"
#include "core/print/PrintIn.h"
#include "core/transfer/FileBridge.h"
#include "core/tunnel/TunnelEnds.h"
#include "engine/audio/AudioSender.h"
#include "engine/clip/ClipboardSync.h"
#include "engine/fs/FsRemote.h"
#include "engine/p2p/P2pNegotiator.h"
#include "engine/record/StreamRecorder.h"
#include "engine/session/ConnectPass.h"
#include "engine/session/DisplayNames.h"
#include "engine/session/FpsGovernor.h"
#include "engine/session/SessionEndState.h"
#include "engine/session/SessionTypes.h"
#include "core/signal/Signal.h"
#include "engine/term/TermClient.h"
#include "media/audio/AudioPlayer.h"
#include "media/decode/VideoDecoder.h"
#include "media/present/D3D11Presenter.h"

namespace kelvaron {

struct RelayPairing;

// ---- Session loop.
constexpr int64_t kPeerSilenceMs = 12000;   // a host unheard this long is dropped
constexpr int64_t kPingEveryMs = 400;
constexpr int kSessionWaitMs = 8;
constexpr int64_t kDropPauseMs = 500;
constexpr int64_t kFirstBackoffMs = 500;
constexpr int64_t kMaxBackoffMs = 4000;
constexpr int64_t kReconnectWindowMs = 25000;
constexpr int64_t kRebootWindowMs = 300000;
constexpr int64_t kVisibilityCheckMs = 50;
constexpr int kRepaintBurst = 4;
constexpr int64_t kRepaintLogMs = 1000;
constexpr int64_t kPresenterRetryMs = 1000;
constexpr int64_t kPointAtMinMs = 33;
constexpr uint32_t kNoPointAt = 0xFFFFFFFF;
// ---- Input.
constexpr int64_t kLagHoldAfterMs = 1200;    // lag of 800 ms or more this long holds input
constexpr int64_t kLagReleaseAfterMs = 1000; // lag of 400 ms or less this long releases it
constexpr uint32_t kHighLagMs = 800;
constexpr uint32_t kLowLagMs = 400;
constexpr int64_t kMaxLagAgeMs = 600000;
// ---- Operations.
constexpr int64_t kDropAnswerMs = 3000;
// ---- Path upgrades.
constexpr size_t kRelayTicketMessageBytes = 18;  // u16 port, big-endian, then the 16-byte token
constexpr int64_t kRelayAttemptMs = 6000;
constexpr size_t kMaxPunchCandidates = 8;
constexpr size_t kMaxPunchText = 512;
// ---- Wrong-password tracker.
constexpr int64_t kWrongPasswordMemoryMs = 3600000;
constexpr int64_t kLockoutFirstMs = 5000;
constexpr int64_t kLockoutMaxMs = 600000;
constexpr int kLockoutAfterWrong = 3;
// ---- What the host sends.
constexpr size_t kHostNameBytes = 48;
constexpr size_t kMaxBatchPictures = 8;      // more in one turn: a key frame is asked for instead
constexpr int64_t kCameraSpacingMs = 50;     // at most 20 camera pictures a second
constexpr int64_t kCameraCreditMs = 100;
constexpr int kChatLimit = 8;
constexpr int64_t kChatWindowMs = 5000;
constexpr size_t kCursorHeaderBytes = 16;
constexpr uint32_t kPermissionBits = 0x7f;
// ---- Video intake.
constexpr int64_t kGeometrySettleMs = 300;
constexpr int64_t kRefreshSpacingMs = 500;
constexpr int64_t kKeyWaitMs = 1500;
constexpr int kKeyFailuresBeforeRefusal = 3;
constexpr uint32_t kMaxVideoSide = 16384;
// ---- Heads-up figures.
constexpr int64_t kHudPeriodMs = 1000;
constexpr int64_t kLinkStallMs = 3000;
constexpr uint32_t kOutOfSightFps = 10;
constexpr uint32_t kDefaultRefreshHz = 60;
// ---- Presenter and views.
constexpr int64_t kViewRemovalWaitMs = 300;
constexpr float kMaxSharpening = 4.0f;
constexpr int64_t kMaxLatencySampleMs = 999;

// The Hello's fixed announcements and the path-upgrade bits.
constexpr uint32_t kHelloFixedCaps = 0x5807B90;
constexpr uint32_t kHelloViewOnly = 0x40000;
constexpr uint32_t kHelloPathUpgrades = 0x2100400;

// Host capability bits (its Hello's `sub`).
constexpr uint32_t kHostCapMicrophone = 0x10;
constexpr uint32_t kHostCapDirectUdp = 0x400;
constexpr uint32_t kHostCapSenderOption = 0x1000;
constexpr uint32_t kHostCapRichClipboard = 0x4000;
constexpr uint32_t kHostCapDropTarget = 0x8000;
constexpr uint32_t kHostCapVoiceRings = 0x10000;
constexpr uint32_t kHostCapUdpStream = 0x100000;
constexpr uint32_t kHostCapTypeText = 0x400000;
constexpr uint32_t kHostCapTcpPunch = 0x2000000;
constexpr uint32_t kHostCapAdaptResolution = 0x20000000;
// Host feature bits (its kind 37).
constexpr uint32_t kHostFeatureChat = 0x1;
constexpr uint32_t kHostFeatureRecordingNotice = 0x8;
constexpr uint32_t kHostFeaturePointAt = 0x10;
constexpr uint32_t kHostFeatureReverse = 0x20;
constexpr uint32_t kHostFeatureLockAfter = 0x40;
constexpr uint32_t kHostFeatureMute = 0x80;
constexpr uint32_t kHostFeatureTerminal = 0x100;
constexpr uint32_t kHostFeatureCamera = 0x200;
// Session permission bits (kind 23).
constexpr uint32_t kPermissionInput = 0x01;
constexpr uint32_t kPermissionFiles = 0x02;
constexpr uint32_t kPermissionClipboard = 0x04;

// The capability word of the controller's Hello.
uint32_t hello_capabilities(uint32_t decoder_caps, bool files_only, bool view_only, bool relay_only);

// Fingerprints as the checks compare them: both exactly 64 hexadecimal
// digits and equal in any letter case.
bool same_fingerprint(const std::string& a, const std::string& b);
// The whole fingerprint in groups of four characters, for log lines.
std::string fingerprint_groups(const std::string& fingerprint);

// The round trip a Pong tells: now's low 32 bits less the Ping's value, in
// unsigned arithmetic, at most 60000 ms.
uint32_t pong_round_trip(int64_t now, uint32_t value);
// After a Pong: when the oldest Ping still unanswered went out, 0 for none.
int64_t oldest_unanswered_ping(int64_t last_ping_at, int64_t now, uint32_t rtt);

// The TcpPunch message's text: one "host:port" line per distinct address,
// IPv6 hosts in brackets, at most 8 lines and 512 bytes.
std::string tcp_punch_candidates(const std::vector<Endpoint>& addresses);

// KELVARON_NO_KEYWAIT, read once per process: pictures are never held
// back waiting for a key frame.
bool no_key_wait_switch();

// "H264", "H265", "VP9", or "RAW" for anything else.
const char* codec_name(uint32_t codec);

class SessionEngine {
 public:
  enum State : int { Idle = 0, Connecting = 1, Connected = 2, Reconnecting = 3 };

  SessionEngine();
  // The owner calls stop first; a thread still registered here is fatal.
  ~SessionEngine();
  SessionEngine(const SessionEngine&) = delete;
  SessionEngine& operator=(const SessionEngine&) = delete;

  // ---- Signals (delivered on the UI thread), in this order.
  Signal<int> state_changed;
  Signal<std::wstring> status_text;
  Signal<std::wstring> host_name;
  Signal<int, int> first_frame;
  Signal<int, int> picture_size;
  Signal<std::vector<DisplayItem>> displays;
  Signal<uint32_t> resolution_answer;
  Signal<std::wstring> chat_received;
  Signal<uint32_t> reboot_answer;
  Signal<uint32_t> logon_answer;
  Signal<bool, std::wstring> recording_changed;
  Signal<bool> host_recording;
  Signal<uint32_t> reverse_answer;
  Signal<uint32_t> camera_answer;
  Signal<std::string> camera_frame;
  Signal<uint32_t> host_mute_answer;
  Signal<uint32_t> virtual_display_answer;
  Signal<> features_received;
  Signal<> admitted;
  Signal<SessionHud> hud;
  Signal<bool> pointer_shown;
  Signal<CursorImage> cursor_image;
  Signal<std::wstring, int> transfer_status;
  Signal<std::vector<TransferRow>> transfer_rows_changed;
  Signal<int, uint64_t> clipboard_files_ready;
  Signal<FsListing> remote_listing;
  Signal<uint32_t, bool> remote_folder_made;
  Signal<uint32_t, bool> remote_op_done;
  Signal<int> capture_state;
  Signal<int> idle_warning;
  Signal<int, bool> two_factor_asked;
  Signal<int, bool> os_password_asked;
  Signal<int> voice_state;
  Signal<FrameShot> snapshot;
  Signal<bool, int> input_hold_changed;
  Signal<bool> link_unstable;
  Signal<int, std::wstring> files_queued;
  Signal<uint32_t> permissions;
  Signal<std::string> host_facts;
  Signal<std::wstring> ended;
  Signal<uint32_t, std::wstring> forward_notice;
  Signal<int, bool> guest_state;
  Signal<std::wstring, std::wstring> identity_changed;     // peer key, short fingerprint
  Signal<std::wstring, std::wstring> identity_first_seen;  // peer key, short fingerprint
  // connected ms, bytes received, frames per second, reconnects
  Signal<uint32_t, uint64_t, int, int> session_summary;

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
  // Reverse connections (SessionEngineReverse.cpp), UI thread. The host this
  // session pinned (empty before the link came up), and the invitation to
  // control this device in turn: sent only while the link is up, the host
  // admitted the session and it offers reverse control; false otherwise.
  std::string pinned_host_fingerprint();
  bool send_reverse_invite(const std::string& code, const std::string& device_code, const std::string& address);
  // Before start, on the invited computer: the invitation's one-time code and
  // its address (empty when it carries none). The next start proves the code
  // in place of its password, tries the address first and forgets the pair;
  // two empty texts withdraw a pair that was not used.
  void set_connect_back(const std::string& code, const std::string& address);
  // The file-transfer list as rows; any time.
  std::vector<TransferRow> transfer_rows();
  // The file-transfer window's requests (SessionEngineFiles.cpp), UI
  // thread: the host's file system (request ids, 0 while the link is down)
  // and the tasks of the file bridge.
  uint32_t list_remote(const std::wstring& folder);
  uint32_t pull_remote(const std::wstring& path, const std::wstring& local_folder, uint32_t policy);
  uint32_t make_remote_folder(const std::wstring& path);
  uint32_t rename_remote(const std::wstring& path, const std::wstring& new_name);
  uint32_t remove_remote(const std::wstring& path);
  void cancel_transfer(uint64_t id);
  void pause_transfer(uint64_t id, bool paused);
  void pause_all_transfers(bool paused);
  void cancel_all_transfers();
  void clear_finished_transfers();
  // Whether the host may browse and fetch this computer's files: off for
  // every new session until the user allows it.
  bool peer_may_browse() const;
  void set_peer_may_browse(bool on);

  // ---- Presenter and views (UI thread).
  void set_session_window(HWND window) { session_window_ = window; }
  void request_repaint() { repaint_requested_ = true; }
  // The remote view's drawing area changed.
  void request_resize(int width, int height);
  void set_view_transform(float zoom, float pan_x, float pan_y);
  void set_view_region(float x, float y, float width, float height);
  void set_sharpening(float factor);
  // Returns once the engine thread let go of every removed view's window (or
  // 300 ms passed): the caller may destroy those windows then.
  void set_extra_views(std::vector<ExtraView> views);
  // The drawing area of one extra view changed (nothing for a window not in
  // the list).
  void set_extra_view_size(HWND window, int width, int height);

  // ---- What the engine thread publishes, read by the interface at any time.
  // The State of the run.
  int state() const { return state_.load(); }
  // Between start and the end of the run (cleared by cancel and stop).
  bool running() const { return running_.load(); }
  // The host's feature word (kind 37), capability word (its Hello's `sub`)
  // and the permission bits it grants this session (kind 23).
  uint32_t host_features() const { return host_features_.load(); }
  uint32_t host_caps() const { return host_caps_.load(); }
  uint32_t host_permissions() const { return host_permissions_.load(); }
  // The host admitted this controller on the current link.
  bool host_admitted() const { return host_admitted_.load(); }
  // The current link came through the relay server.
  bool via_relay() const { return via_relay_.load(); }

  // ---- How the latest start ended (SessionEndState): final once
  // state_changed has delivered 0 and ends() has caught up with starts().
  int end_code() const { return end_.end_code.load(); }
  // The link's result of the last failed handshake.
  int handshake_failure() const { return end_.handshake_failure.load(); }
  // The end code of the last failed connect attempt.
  int failure_code() const { return end_.failure_code; }
  // The reason in the host's EndSession, 0 when the host sent none.
  uint32_t host_end_reason() const { return end_.host_end_reason; }
  // Starts and delivered ends, counted on the UI thread.
  uint32_t starts() const { return end_.starts; }
  uint32_t ends() const { return end_.ends; }

  // ---- What the session window asks (SessionEngineCommands.cpp), UI thread.
  // A request that reaches the host goes out only while the link is up and
  // the host admitted this controller; those returning bool say whether it
  // went. The choices are kept either way and sent again at admission.
  // The picture: a quality preset, a frame rate, a bitrate of its own (Mbps)
  // and the colour (1: 4:4:4, 0: normal).
  bool set_quality(int preset);
  bool set_frame_rate(int fps);
  bool set_custom_bitrate(int mbps);
  bool set_colour(int colour);
  // The stream's limits: a cap in Mbps (0 none) and a fixed frame rate; sent
  // only when they change.
  void set_bitrate_cap(int mbps);
  void set_fixed_fps(bool on);
  // How pictures are shown here; taken as the next picture is presented or
  // the next session starts.
  void set_render_options(bool vsync, bool lag_guard, bool hardware_decoding, bool software_rendering);
  // Before a new session in the same tab: the host switches off, the colour unset.
  void forget_host_switches();
  // The host's switches for this session.
  bool set_privacy_screen(bool on);
  bool set_input_lock(bool on);
  bool set_host_sound(bool on);
  // Sent only when the host has the feature.
  void set_lock_after_end(bool on);
  void set_host_mute(bool on);
  // A display the host listed, kAllDisplaysShown for all.
  bool choose_display(int index);
  // View only releases the keys held on the host; control again mirrors the lock keys.
  void set_view_only(bool on);
  // Only the interface's own computer sends files in a file-transfer session.
  void set_files_only(bool on) { files_only_ = on; }
  // The clipboard directions of an active tab; mark_clipboard_seen makes
  // what is on the clipboard now count as sent.
  void set_clipboard_directions(bool send, bool receive);
  void mark_clipboard_seen() { clip_mark_seen_ = true; }
  void set_draw_remote_pointer(bool on) { draw_remote_pointer_ = on; }
  // The voice call: wanted asks the host for it or hangs up; paused while the tab is hidden.
  void set_voice_wanted(bool wanted);
  void set_voice_paused(bool paused) { voice_paused_ = paused; }
  // One picture of the view (the pane's snapshot kind), delivered on `snapshot`.
  void request_snapshot(uint32_t kind) { snapshot_request_ = kind + 1; }
  // The host's operations: lock its screen, Ctrl+Alt+Del, a new key frame
  // (claimed as claim_key_frame_request does), a restart, remote printing
  // on or off, a virtual display (the local screen size, 1 any, 0 remove).
  bool lock_host_screen();
  bool send_secure_attention();
  bool request_refresh();
  bool request_reboot();
  bool request_print(bool on);
  bool request_virtual_display(uint32_t value);
  // A chat message (cleaned UTF-8), while the link is up and the host chats.
  bool send_chat(const std::string& text);
  // The Windows password for the host's logon screen (1 to 256 bytes of UTF-8).
  bool send_logon_password(const std::string& utf8);
  // Tells the host this computer records the session or stopped: the start
  // while admitted, the stop whenever the link is up. Only to a host that
  // asked to hear of it.
  bool announce_recording(bool on);
  // The link's state and ends, for the interface.
  bool link_connected() const;
  std::string peer_fingerprint() const;
  std::string local_address() const;
  // What the interface and its tests read of the choices above.
  bool view_only() const { return view_only_.load(); }
  bool files_only() const { return files_only_.load(); }
  bool draw_remote_pointer() const { return draw_remote_pointer_.load(); }
  bool clip_send() const { return clip_send_.load(); }
  bool clip_receive() const { return clip_receive_.load(); }
  bool clipboard_seen_pending() const { return clip_mark_seen_.load(); }
  bool host_sound() const { return host_sound_.load(); }
  bool voice_paused() const { return voice_paused_.load(); }
  bool lock_after_wanted() const { return lock_after_wanted_.load(); }
  bool privacy_screen() const { return privacy_screen_.load(); }
  bool input_lock() const { return input_lock_.load(); }
  int chosen_display() const { return chosen_display_.load(); }
  bool all_displays() const { return all_displays_.load(); }
  int rate_cap_mbps() const { return rate_cap_mbps_.load(); }
  uint32_t pending_snapshot() const { return snapshot_request_.load(); }
  bool reboot_wait() const { return reboot_wait_.load(); }

  // ---- Input (SessionEngineInput.cpp). UI thread; nothing is sent unless
  // the link is connected, the host admitted this controller and the session
  // is not view only.
  // An absolute pointer position, 0.0 to 1.0 over the picture.
  void send_mouse_move(float x, float y, uint32_t buttons, int32_t wheel, int32_t horizontal_wheel);
  // Relative motion in the view's raw units.
  void send_mouse_input(float dx, float dy, uint32_t buttons, int32_t wheel, int32_t horizontal_wheel);
  // Also on the key grab's hook thread, which sends the keys it takes.
  void send_key(uint32_t virtual_key, bool down, uint8_t extended, uint8_t scan_code);
  // Sends a key-up for every key still down on the host. Any thread.
  void release_keys();
  // Mirrors the local Caps, Num and Scroll Lock states to the host.
  void sync_lock_keys();
  // Where the user points, for the host's pointer-at overlay.
  void point_at(float x, float y);
  // The user's answer to the host's second-factor question; sent only while
  // the link is up and the host has not admitted the session yet.
  void answer_two_factor(uint32_t code);
  // The Windows password (1 to 256 bytes) the host asked for; the text is
  // wiped once sent or refused.
  void answer_os_password(std::string text);
  // The user shows the host where the pointer is; forget_point_at drops the
  // position when the pointer leaves the view.
  void set_point_at_shown(bool on) { point_at_on_ = on; }
  bool point_at_shown() const { return point_at_on_.load(); }
  void forget_point_at() { pointer_at_ = kNoPointAt; }
  uint32_t pointer_at() const { return pointer_at_.load(); }
  // The lag guard holds input back.
  bool input_held() const { return input_held_.load(); }

  // ---- Session options and operations (SessionEngineOps.cpp).
  void request_voice();
  void ask_camera(bool watch);
  // UI thread: files to a folder on the host (empty: its default folder).
  void send_files(const std::vector<std::wstring>& paths, const std::wstring& folder, uint32_t options);
  // UI thread: files dropped at a point of the picture (0.0 to 1.0; negative
  // or not finite: no point). The host is asked for the folder under it.
  void drop_files(const std::vector<std::wstring>& paths, float x, float y);
  // UI thread: the text typed on the host; the characters sent, 0 for none.
  // `folded_length`, when given, receives the length of the text with its
  // line ends and control characters folded as they are sent.
  size_t type_text(const std::wstring& text, size_t* folded_length = nullptr);
  // UI thread: the local screen size (width << 16 | height) the host adapts
  // its resolution to; 0 restores the host's own.
  void adapt_resolution(uint32_t size);
  void set_display_follow(bool on);
  std::vector<ForwardInfo> forwards();
  // UI thread: a local port forwarded to a target on the host's side
  // (TunnelEnds::forward: the port, or 0 with the error), and its end.
  uint16_t forward(uint16_t local_port, const std::string& target, std::string* error);
  bool stop_forward(uint16_t local_port);
  // UI thread: claims a key-frame request when none went out in the last
  // kRefreshSpacingMs (engine clock); false when one did.
  bool claim_key_frame_request();
  // The local recording of the picture (UI thread; the recorder has its own
  // lock). The engine stops it itself when the session ends.
  bool start_recording(const std::wstring& folder, const std::wstring& base_name, std::string* error);
  void stop_recording() { recorder_.stop(); }
  RecordingStatus recording_status() { return recorder_.status(); }
  // The session's remote terminals: the pane opens, feeds and closes them
  // (UI thread) and takes their signals.
  TermClient& terminals() { return *terminals_; }

  // ---- Remote printing (SessionEnginePrint.cpp).
  // A verified job: job id, file path, document name (cleaned). The session
  // pane prints it and answers with answer_print.
  Signal<uint32_t, std::wstring, std::wstring> print_received;
  Signal<uint32_t> print_answer;  // the host's answer to a print request
  Signal<uint32_t> type_text_answer;  // typed text the host did not type: 1 keys refused, 2 too much waiting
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


#if defined(KELVARON_TEST_BUILD)
  // The session's link, for tests that look at its buffers.
  Link& link_for_tests() { return *link_; }
  // A start counted and an end code set, as a page under test needs them
  // without running the engine.
  void count_start_for_tests() { ++end_.starts; }
  void set_end_code_for_tests(int code) { end_.end_code = code; }
  // What the host told, as a page under test needs it without a host.
  void set_state_for_tests(int state) { state_ = state; }
  void set_host_features_for_tests(uint32_t features) { host_features_ = features; }
  void set_host_caps_for_tests(uint32_t caps) { host_caps_ = caps; }
  // Choices kept for the next admission without sending them now.
  void set_quality_memory_for_tests(int quality) { opt_quality_ = quality; }
  void set_view_only_for_tests(bool on) { view_only_ = on; }
  // The clipboard's "seen" mark taken back, as the engine thread does.
  void forget_clipboard_seen_for_tests() { clip_mark_seen_ = false; }
  // While held, each turn of the session loop only collects what arrived;
  // the first turn after the release dispatches it all as one batch.
  void hold_turns_for_tests(bool hold) { hold_turns_ = hold; }
  size_t held_messages_for_tests() const { return held_count_.load(); }
  size_t held_videos_for_tests() const { return held_videos_.load(); }
  size_t held_pongs_for_tests() const { return held_pongs_.load(); }
  // The refresh rate of the session window's monitor, in place of the real
  // display settings (0: the real ones).
  void set_refresh_hz_for_tests(uint32_t hz) { refresh_hz_for_tests_ = hz; }
  // The presenter reports a lost device once.
  void lose_device_for_tests() { device_lost_for_tests_ = true; }
  uint32_t fps_cap_for_tests() const { return governor_.cap; }
  // The version of the view requests the engine thread last applied.
  uint32_t views_applied_for_tests() const { return views_applied_.load(); }
  size_t attached_views_for_tests() const { return attached_count_.load(); }
  // Pictures shown since start.
  uint64_t frames_presented_for_tests() const { return frames_presented_.load(); }
  // Only while the engine thread is not running (before start): one turn
  // that brings one picture from an admitted host, on the caller's thread.
  // The presenter is attached to the session window first (the session
  // state reset with it); the picture is taken in and, when decoded, shown.
  // Returns whether it reached the window.
  bool video_turn_for_tests(const Packet& picture);
#endif

 private:
  // ---- Engine thread body (SessionEngineRun.cpp).
  void run();
  void attempt_loop(std::wstring* end_text, int* end_code, bool* ever_connected, int* reconnects);
  void serve();
  void serve_turn(int64_t now);
  void set_state(int state);
  void link_teardown();
  void wind_down();
  // After the session loop: an EndSession still in the receive queue.
  void scan_leftovers();
  void write_history(bool stopped_by_user, bool ever_connected, const std::wstring& end_text, int reconnects);
  void check_visibility(int64_t now);
  void repaint_step(int64_t now);
  void admitted_step(int64_t now);
  void transfer_step();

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

  // ---- What the host sends (SessionEnginePackets.cpp).
  void reset_session_state(int64_t now);
  void dispatch();
  void handle(const Packet& p, size_t index, size_t video_count, size_t last_camera, bool* decoded,
              bool* pointer_moved, bool* stop);
  void on_hello(const Packet& p);
  void on_host_state(const Packet& p);
  void on_cursor(const Packet& p);
  void on_chat(const Packet& p);
  void on_camera(const Packet& p, int64_t now);
  void on_host_facts(const Packet& p);
  void on_control(const Packet& p);
  void on_pong(uint32_t value);
  void on_features(uint32_t value);

  // ---- Video intake (SessionEngineVideo.cpp).
  bool on_video(const Packet& p);
  void video_chain_broken(const char* reason, int64_t now);
  void ask_refresh(int64_t now);

  // ---- Presenter and views (SessionEngineViews.cpp).
  bool ensure_presenter();
  void sync_views();
  void present();
#if defined(KELVARON_TEST_BUILD)
  void run_present_hook(const LARGE_INTEGER& presented_counter);
#endif
  bool present_to(D3D11Presenter& target, int width_limit, int height_limit);
  void release_views();
  bool presenter_device_lost();

  // ---- Heads-up figures (SessionEngineTick.cpp).
  void heads_up_tick(int64_t now);
  void apply_fps_cap(uint32_t cap, const SessionHud* record);
  void link_watch_tick(int64_t now);
  // How long the host has been unheard on the engine clock (0 before it was
  // heard at all): the link stamps receipts with its own clock, so the engine
  // notes when it first sees each new stamp.
  int64_t host_silence(int64_t now);
  uint32_t refresh_rate() const;

  // ---- Options (SessionEngineOps.cpp).
  void send_session_options();
  void operations_tick();
  void on_drop_target(const Packet& p);
  void expire_drops(int64_t now);

  // ---- Path upgrades (SessionEngineTcp.cpp).
  void reset_path_upgrades();
  void on_tcp_punch(const Packet& p);
  void on_relay_ticket(const Packet& p);
  void tcp_punch_tick();
  void udp_relay_tick();
  bool udp_direct() const;
  bool resume_on_punched_socket(SOCKET socket, const std::string& password);
  void close_punched_socket();

  // ---- Input upkeep (SessionEngineInput.cpp).
  void lag_guard_tick(int64_t now);
  void point_at_step(int64_t now);
  void reset_input_hold();
  bool input_allowed() const;

  // ---- The end of the latest start (its threads: SessionEndState.h). First
  // of the members, it goes after every other one but the signals.
  SessionEndState end_;

  // ---- What the engine thread publishes (the accessors above).
  std::atomic<int> state_{Idle};
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_requested_{false};
  std::atomic<uint32_t> host_features_{0};
  std::atomic<uint32_t> host_permissions_{kPermissionBits};
  std::atomic<bool> host_admitted_{false};
  std::atomic<uint32_t> host_caps_{0};
  std::atomic<bool> via_relay_{false};
  std::atomic<int> video_width_{0};
  std::atomic<int> video_height_{0};

  // ---- The interface's choices, written on the UI thread through the
  // commands above, read by the engine thread.
  std::atomic<bool> view_only_{false};
  std::atomic<bool> files_only_{false};
  std::atomic<bool> draw_remote_pointer_{false};
  std::atomic<bool> clip_receive_{false};
  std::atomic<bool> clip_send_{false};
  std::atomic<bool> host_sound_{true};
  std::atomic<bool> voice_wanted_{false};
  std::atomic<bool> voice_live_{false};
  std::atomic<bool> voice_paused_{false};
  std::atomic<bool> camera_watched_{false};
  std::atomic<bool> lock_after_wanted_{false};
  std::atomic<bool> host_mute_wanted_{false};
  std::atomic<bool> reboot_wait_{false};   // the host agreed to reboot: reconnecting waits longer
  std::atomic<bool> vsync_{false};
  std::atomic<bool> hardware_decoding_wanted_{true};
  std::atomic<bool> software_rendering_wanted_{false};
  // Option memories, -1 unset (the host keeps its default).
  std::atomic<int> opt_quality_{-1};
  std::atomic<int> opt_frame_rate_{-1};
  std::atomic<int> opt_custom_mbps_{-1};
  std::atomic<int> opt_colour_{-1};
  std::atomic<int> chosen_display_{-1};  // a display id, -2 all, -1 none
  std::atomic<bool> all_displays_{false};
  std::atomic<bool> privacy_screen_{false};
  std::atomic<bool> input_lock_{false};
  std::atomic<bool> display_follow_{false};
  std::atomic<uint32_t> adapt_size_{0};
  std::atomic<int> rate_cap_mbps_{0};
  std::atomic<bool> fixed_fps_{false};
  std::atomic<bool> lag_guard_{false};
  // 0 none, else the pane's snapshot kind + 1.
  std::atomic<uint32_t> snapshot_request_{0};
  // Set when the pane turns clipboard sending on: what is on the clipboard
  // now counts as seen, only later copies go out.
  std::atomic<bool> clip_mark_seen_{false};

  std::atomic<bool> input_held_{false};
  std::atomic<bool> point_at_on_{false};
  std::atomic<uint32_t> pointer_at_{kNoPointAt};

  // The session's link. The engine thread opens and closes it; features send
  // on it from any thread.
  const std::shared_ptr<Link> link_ = std::make_shared<Link>();
  // Sends a control message while the link is up and the host admitted this controller.
  bool send_control(ControlKind kind, uint32_t value);

  // ---- Connect data, under engine_mutex.
  std::mutex engine_mutex;
  std::string target_code_;
  std::string connect_password_;
  std::string accepted_identity_pending_, accepted_identity_;
  std::string confirmed_identity_pending_, confirmed_identity_;
  std::string address_hint_pending_, address_hint_;
  std::string connect_back_code_, connect_back_address_;  // for the next start
  std::string seen_fingerprint_;
  uint32_t session_nonce_ = 0;
  std::atomic<bool> accept_new_identity_{false};
  std::atomic<bool> first_identity_confirmed_{false};

  // ---- Connect road state.
  std::string peer_key_;
  bool relay_only_ = false;
  std::string server_route_target_;  // kept across starts
  std::string relay_endpoint_;
  bool vouch_mismatch_ = false;
  std::string host_fingerprint_;  // written under engine_mutex
  bool host_is_local_ = false;
  std::string local_address_;
  std::string host_device_name_;

  // ---- Run and history.
  bool hardware_decoding_ = true;
  bool software_rendering_ = false;
  int64_t connected_since_ = 0;
  int64_t history_started_ = 0;  // wall clock
  std::string history_target_;
  int64_t duration_ms_ = 0;
  std::atomic<uint64_t> frames_presented_{0};  // read by tests off the engine thread
  uint64_t bytes_received_ = 0;  // video payload bytes of the start
  bool input_hold_reset_pending_ = false;

  // ---- Session loop.
  int64_t last_ping_at_ = 0;
  int64_t first_ping_at_ = 0;
  uint32_t rtt_ms_ = 0;
  std::atomic<HWND> session_window_{nullptr};
  std::atomic<bool> repaint_requested_{false};
  int repaint_count_ = 0;
  int64_t next_repaint_at_ = 0;
  int64_t repaint_burst_at_ = 0;
  int64_t last_repaint_at_ = 0;
  int64_t last_repaint_log_at_ = 0;
  int64_t last_no_frame_log_at_ = 0;
  int64_t visibility_check_at_ = INT64_MIN / 2;
  bool out_of_sight_ = false;
  int64_t presenter_retry_at_ = 0;
  std::atomic<int> resize_width_{0};
  std::atomic<int> resize_height_{0};
  std::mutex transform_mutex_;
  bool transform_pending_ = false;  // under transform_mutex_
  float zoom_ = 0, pan_x_ = 0, pan_y_ = 0;  // under transform_mutex_
  uint64_t rows_version_ = 0;
  FileStatus transfer_status_record_;
  uint32_t last_point_at_sent_ = kNoPointAt;
  int64_t last_point_at_time_ = 0;

  // ---- Input. The atomics are shared by the UI thread and the engine thread.
  struct HeldKey {
    uint32_t key = 0;
    uint32_t scan = 0;
    uint8_t extended = 0;
  };
  std::mutex held_keys_mutex_;
  std::vector<HeldKey> held_keys_;  // under held_keys_mutex_
  std::atomic<bool> buttons_suppressed_{false};
  std::atomic<uint32_t> last_buttons_{0};
  std::atomic<bool> last_relative_{false};
  std::atomic<float> last_x_{0};
  std::atomic<float> last_y_{0};
  std::atomic<uint32_t> lock_keys_{0};  // bit 31 once known
  bool lag_hold_ = false;
  int64_t high_lag_since_ = 0;
  int64_t low_lag_since_ = 0;

  // ---- Dispatch.
  std::vector<Packet> inbox_;  // the batch of the current turn
  bool hello_seen_ = false;
  bool pointer_visible_ = false;
  int64_t camera_next_at_ = 0;
  uint32_t camera_dropped_ = 0;
  int chat_count_ = 0;
  int64_t chat_window_start_ = 0;
  int64_t admitted_at_ = 0;
  bool cursor_logged_ = false;

  // ---- Video intake.
  uint32_t video_codec_ = 1;
  bool codec_known_ = false;
  bool host_hw_encoder_ = false;
  bool stream_444_ = false;
  int pending_width_ = 0;
  int pending_height_ = 0;
  uint32_t pending_codec_ = 0;
  int64_t pending_since_ = 0;
  std::atomic<int64_t> last_refresh_at_{0};  // also claimed by the UI thread
  bool key_wait_ = true;
  int64_t key_wait_since_ = 0;
  uint32_t key_wait_skipped_ = 0;
  int64_t last_video_at_ = 0;
  uint32_t frames_dropped_ = 0;
  uint32_t decode_failures_ = 0;
  std::array<uint8_t, 8> key_failures_{};
  uint32_t refused_streams_ = 0;
  uint32_t decoded_width_ = 0;
  uint32_t decoded_height_ = 0;
  uint32_t decoded_stride_ = 0;
  std::vector<uint8_t> decoded_bgra_;

  // ---- Presenter and views.
  struct AttachedView {
    ExtraView request;
    std::unique_ptr<D3D11Presenter> presenter;
  };
  std::mutex views_mutex_;
  std::vector<ExtraView> requested_views_;          // under views_mutex_
  std::array<float, 4> view_region_{0, 0, 1, 1};    // under views_mutex_
  float sharpening_ = 0;                            // under views_mutex_
  std::atomic<uint32_t> views_version_{0};
  std::atomic<uint32_t> views_applied_{0};
  std::vector<AttachedView> attached_views_;
  std::atomic<bool> presenter_attached_{false};
  HWND attached_window_ = nullptr;
  bool software_rendering_applied_ = false;
  std::atomic<bool> resize_pending_{false};
  uint32_t present_failures_ = 0;
  int last_picture_width_ = -1;
  int last_picture_height_ = -1;
  bool ever_presented_ = false;
  bool presented_this_link_ = false;

  // ---- Heads-up figures.
  int64_t hud_period_start_ = 0;
  uint32_t period_frames_ = 0;
  uint32_t latency_sum_ = 0;
  uint32_t vsync_wait_sum_ = 0;
  FpsGovernor governor_;
  uint32_t last_fps_cap_sent_ = 0;
  bool link_stalled_ = false;
  int64_t heard_stamp_ = 0;  // the link's last_receive_ms as last seen
  int64_t heard_at_ = 0;     // engine time when it was seen to change
  uint64_t link_bytes_mark_ = 0;  // the link's received bytes at the period's start

  // ---- Path upgrades.
  std::unique_ptr<TcpPunch> punch_;
  bool punch_announced_ = false;
  bool host_tcp_known_ = false;
  Endpoint host_tcp_address_;
  SOCKET punched_socket_ = 0;  // a punched connection kept for the next connect attempt
  bool relay_ticket_ = false;
  uint16_t relay_port_ = 0;
  std::array<uint8_t, 16> relay_token_{};
  int64_t relay_deadline_ = 0;
  bool proxy_used_ = false;
  bool no_tcp_punch_ = false;  // KELVARON_NO_TCP_PUNCH=1, read as each session starts

  // ---- Pending drops.
  struct PendingDrop {
    std::vector<std::wstring> paths;
    int64_t deadline = 0;
  };
  std::mutex drops_mutex_;
  std::map<uint32_t, PendingDrop> pending_drops_;  // under drops_mutex_
  uint32_t next_drop_id_ = 0;                      // under drops_mutex_

  // ---- Owned parts. Destroyed in reverse: the presenter is released before
  // it goes, the decoder closed, the link after both.
  std::unique_ptr<VideoDecoder> decoder_;
  std::unique_ptr<D3D11Presenter> presenter_;
  // In the service's agent the desktop user's file work and what the peer
  // asks of this computer run as the console user.
  FileBridge files_{false, controller_file_bridge_env()};
  FsRemote remote_fs_;
  AudioPlayer media_player_;
  AudioPlayer voice_player_;
  AudioSender mic_sender_;
  ClipboardSync clipboard_;
  P2pNegotiator p2p_;
  StreamRecorder recorder_;
  std::unique_ptr<TunnelEnds> tunnels_;
  std::unique_ptr<TermClient> terminals_;

  // ---- Printing.
  std::atomic<Link*> print_link_{nullptr};
  std::atomic<bool> established_{false};
  std::atomic<bool> print_enabled_{false};
  std::unique_ptr<PrintIn> print_in_;

#if defined(KELVARON_TEST_BUILD)
  std::atomic<bool> hold_turns_{false};
  std::atomic<size_t> held_count_{0};
  std::atomic<size_t> held_videos_{0};
  std::atomic<size_t> held_pongs_{0};
  std::vector<Packet> held_;
  std::atomic<uint32_t> refresh_hz_for_tests_{0};
  std::atomic<bool> device_lost_for_tests_{false};
#endif
  std::atomic<size_t> attached_count_{0};  // attached_views_.size(), for readers off the engine thread

  // ---- The engine thread.
  std::thread thread_;
};

// Where received print jobs are written: the data folder's "print-in".
std::wstring print_in_folder();

}  // namespace kelvaron
