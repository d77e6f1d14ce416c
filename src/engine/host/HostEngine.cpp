// The host engine object: construction with the members' hooks, start and
// stop, the applied settings, the listening port, and the two checks the link
// asks before and during a handshake (address filter, trust verdict).
#include "engine/host/HostEngine.h"

#include <algorithm>
#include <utility>

#include "core/base/Desktop.h"
#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "core/base/OsLogin.h"
#include "core/base/ProcessFlags.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/link/Identity.h"
#include "core/link/IdentityKey.h"
#include "core/net/Net.h"
#include "core/shell/Privilege.h"
#include "core/signal/UiThreadCheck.h"
#include "core/store/TrustStore.h"
#include "host/input/TargetIntegrity.h"

namespace kelvaron {

namespace {

// Fails when the input desktop cannot be opened, leaving *name as it was, and also when the
// desktop yields an empty name. The handle is closed on every path that opened it.
bool system_input_desktop_name(std::string* name) {
  HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!desk) return false;
  *name = desktop_name(desk);
  CloseDesktop(desk);
  return !name->empty();
}

}  // namespace

// The real machine's answers behind each hook of HostSystem. The HostEngine constructor also uses
// them to fill whatever hooks its caller left empty.
HostSystem default_host_system() {
  HostSystem s;
  s.clock = now_ms;
  s.wall_clock = wall_ms;
  s.displays = enum_displays;
  s.macs = adapter_macs;
  s.privileged = [] { return is_elevated() || is_system_agent.load(); };
  // Narrower than privileged above: an elevated process still runs as its own user, so elevation
  // alone does not switch file work to the console user.
  s.files_as_console_user = [] { return is_local_system() || is_system_agent.load(); };
  s.pointer_target_blocked = pointer_target_above_us;
  s.input_desktop_name = system_input_desktop_name;
  s.console_user = console_user_name;
  s.check_password = [](const std::wstring& password) { return check_windows_password(password); };
  s.os_password_budget = process_os_password_budget();
  s.cursor_pos = [](POINT* p) { return GetCursorPos(p) != 0; };
  // A point outside every monitor gives null instead of the nearest one, and monitor_rect below
  // turns null into false.
  s.monitor_at = [](POINT p) { return MonitorFromPoint(p, MONITOR_DEFAULTTONULL); };
  s.monitor_rect = [](HMONITOR monitor, RECT* rect) {
    MONITORINFO info{};
    // GetMonitorInfoW fails unless the structure's size is filled in first.
    info.cbSize = sizeof info;
    if (!monitor || !GetMonitorInfoW(monitor, &info)) return false;
    *rect = info.rcMonitor;
    return true;
  };
  return s;
}

// Quality 0 and negative values choose by pixel count, with 1920x1200 (2304000 pixels) as the
// largest size left at the 8192 limit; anything bigger gets 2560. An explicit 2 gives 2560, 3
// gives 1920, and other values 8192. The product is taken in 64 bits so large sides cannot
// overflow it.
uint32_t largest_side_for(int32_t quality, uint32_t width, uint32_t height) {
  int32_t q = quality;
  if (q == 0) q = static_cast<uint64_t>(width) * height <= 2304000 ? 1 : 2;
  else if (q < 0) q = static_cast<uint64_t>(width) * height <= 2304000 ? 0 : 2;
  return q == 2 ? 2560u : (q == 3 ? 1920u : 8192u);
}

// Shrinks the picture until its longer side fits the limit, keeping the proportions, and never
// enlarges to reach it. At quality 0, 3840x2160 has a limit of 2560 and becomes 2560x1440, while
// 1920x1080 stays as it is. Both sides are then rounded down to even numbers and held at 16 or
// more, so a very narrow picture may lose its exact proportions.
void target_size_for(int32_t quality, uint32_t width, uint32_t height, uint32_t* out_width, uint32_t* out_height) {
  const uint32_t side = largest_side_for(quality, width, height);
  uint64_t w = width, h = height;
  if (w > side || h > side) {
    if (w >= h) {
      // The shorter side is computed first, because it needs the longer side's old value.
      h = h * side / w;
      w = side;
    } else {
      w = w * side / h;
      h = side;
    }
  }
  *out_width = static_cast<uint32_t>(std::max<uint64_t>(w & ~uint64_t{1}, 16));
  *out_height = static_cast<uint32_t>(std::max<uint64_t>(h & ~uint64_t{1}, 16));
}

// The lowest non-zero limit becomes the cap, where 0 means no limit, and the pace is that cap or
// the rate, whichever is lower. With limits 60, 30 and 0 at a rate of 60, cap and fps are both 30
// and the interval is 1000 / 30 = 33 ms. A pace of 0 gets 16 ms, which avoids dividing by zero,
// and the interval never drops below 1 ms.
FramePace frame_pace(uint32_t pipeline_cap, uint32_t fps_cap, uint32_t host_max, uint32_t rate) {
  FramePace pace;
  uint32_t a = pipeline_cap;
  if (fps_cap != 0 && (a == 0 || fps_cap < a)) a = fps_cap;
  const uint32_t c = host_max;
  if (c == 0 || (a != 0 && c >= a)) {
    pace.cap = a;
    pace.fps = (a != 0 && a < rate) ? a : rate;
  } else {
    pace.cap = c;
    pace.fps = std::min(c, rate);
  }
  pace.interval = pace.fps == 0 ? 16u : std::max(1u, 1000u / pace.fps);
  return pace;
}

// Lists the ports to try in order, starting with the preferred one. The sum is made in 32 bits and
// cut at 65535, so a high first port shortens the list instead of wrapping round to low ports. The
// discovery port and 0 are left out, yet *last is the end of the range even when that port was
// skipped.
std::vector<uint16_t> listen_ports(uint16_t first, uint16_t* last) {
  std::vector<uint16_t> ports;
  const uint32_t end = std::min<uint32_t>(static_cast<uint32_t>(first) + kPortTries - 1, 65535);
  for (uint32_t p = first; p <= end; ++p) {
    if (p == kLanDiscoveryPort || p == 0) continue;
    ports.push_back(static_cast<uint16_t>(p));
  }
  if (last) *last = static_cast<uint16_t>(end);
  return ports;
}

HostEngine::HostEngine() : HostEngine(default_host_system()) {}

namespace {

// On a host that serves another user (the service's agent, LocalSystem) the
// peer's file requests and what it pulls run as the console user; the
// engine's files_as_console_user answers which host this is.
UserImpersonation host_impersonation(const std::function<bool()>& privileged) {
  // An empty function keeps the default check, so the seam always starts from
  // default_user_impersonation.
  UserImpersonation seam = default_user_impersonation();
  if (privileged) seam.privileged = privileged;
  return seam;
}

FileBridgeEnv host_file_env(const std::function<bool()>& privileged) {
  FileBridgeEnv env = default_file_bridge_env();
  env.as_user = host_impersonation(privileged);
  if (privileged) env.privileged = privileged;
  return env;
}

}  // namespace

// Fills in missing hooks, then connects the members to each other through callbacks that capture
// this. The file bridge is built before the fallbacks are in place, so its lambda reads
// system_.files_as_console_user when called rather than copying it here.
HostEngine::HostEngine(HostSystem system)
    : system_(std::move(system)),
      link_(std::make_shared<Link>()),
      files_(true, host_file_env([this] { return system_.files_as_console_user(); })),
      desktop_sound_(kCaptureDesktop, 0),
      voice_sound_(kCaptureMicrophone, 1),
      tunnels_(link_port(*link_)),
      terms_(link_port(*link_)) {
  const HostSystem fallback = default_host_system();
  if (!system_.clock) system_.clock = fallback.clock;
  if (!system_.wall_clock) system_.wall_clock = fallback.wall_clock;
  if (!system_.displays) system_.displays = fallback.displays;
  if (!system_.macs) system_.macs = fallback.macs;
  if (!system_.privileged) system_.privileged = fallback.privileged;
  if (!system_.files_as_console_user) system_.files_as_console_user = fallback.files_as_console_user;
  if (!system_.pointer_target_blocked) system_.pointer_target_blocked = fallback.pointer_target_blocked;
  if (!system_.input_desktop_name) system_.input_desktop_name = fallback.input_desktop_name;
  if (!system_.console_user) system_.console_user = fallback.console_user;
  if (!system_.check_password) system_.check_password = fallback.check_password;
  if (!system_.os_password_budget) system_.os_password_budget = fallback.os_password_budget;
  if (!system_.cursor_pos) system_.cursor_pos = fallback.cursor_pos;
  if (!system_.monitor_at) system_.monitor_at = fallback.monitor_at;
  if (!system_.monitor_rect) system_.monitor_rect = fallback.monitor_rect;
  // Copied by value, so this must come after the fallbacks; earlier, the supervisor could be left
  // with an empty function.
  supervisor_.input_desktop_name = system_.input_desktop_name;
  pipeline_.frame_tap = [this](FrameCodec codec, uint32_t width, uint32_t height, const uint8_t* bytes,
                               uint64_t length) { record_frame(codec, width, height, bytes, length); };

  voice_player_.set_role(kPlayerVoice);
  print_.set_link(link_.get());

  // A new capture device or desktop: the encoder starts over with a key frame
  // and the picture size follows the display.
  capture_.on_restart = [this] {
    ahead_.ready = false;  // grabbed from the capture before
    pipeline_.reset();
    if (pipeline_.holder && pipeline_.holder->backend) pipeline_.holder->backend->request_key_frame();
    update_geometry(0, 0);
  };
  capture_.on_available = [this] {
    // After a gap in the capture the encoder is told to start from a picture that decodes without
    // earlier frames. The holder or its backend may not exist yet, hence both checks.
    if (pipeline_.holder && pipeline_.holder->backend) pipeline_.holder->backend->request_key_frame();
  };
  // Input would go to a desktop the controller cannot see any more.
  capture_.on_unavailable = [this] {
    // Input is switched off before release_input runs.
    input_allowed_ = false;
    release_input();
  };
  fs_.set_user_impersonation(host_impersonation([this] { return system_.files_as_console_user(); }));
  fs_.on_listing = [this](const FsListResult& listing) { fs_listing.notify(listing); };
  fs_.on_folder_result = [this](uint32_t id, bool ok) { fs_event.notify(id, ok); };
  fs_.on_change_result = [this](uint32_t id, bool ok) { fs_event.notify(id, ok); };

  const DeviceFacts facts = local_device_facts();
  std::lock_guard<std::mutex> lock(identity_mutex_);
  device_code_ = facts.code;
  device_code_display_ = facts.code_display;
  computer_name_ = facts.name;
}

HostEngine::~HostEngine() {
  // stop returns early while the process exits, and does not join the worker when called on it.
  // The two join_thread calls below deal with what is left and do nothing for a thread already
  // joined or detached.
  stop();
  join_thread(input_thread_);
  join_thread(worker_);
  // The recorder goes before the encoder pipeline: nothing may feed it then.
  pipeline_.reset();
  pipeline_.frame_tap = nullptr;
}

// Joins, except in two cases where the thread is detached instead: a thread cannot join itself
// (std::thread::join would throw), and during process exit or session end a join could hold up the
// shutdown.
void HostEngine::join_thread(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  if (app_quitting.load() || session_ending.load()) {
    thread.detach();
    return;
  }
  thread.join();
}

void HostEngine::set_state(int state) {
  // The exchange makes the comparison and the store one step, so listeners hear of a change once
  // and setting the same state again is silent.
  if (state_.exchange(state) != state) state_changed.notify(state);
}

// Takes over the settings that the engine reads while it runs; start calls it before the port
// opens. Values from the file are not taken on faith: an unknown clipboard mode becomes 1, and the
// default permissions are cut to the known bits.
void HostEngine::apply_settings(const Settings& s) {
  quality_ = s.quality;
  fps_ = s.fps;
  colour_ = s.color;
  custom_mbps_ = s.custom_mbps;
  audio_ = s.audio != 0;
  int mode = s.clipboard;
  if (mode < 0 || mode > 3) mode = 1;
  const int before = clip_mode_.exchange(mode);
  // Raised only on a step from mode 0 or 3 to 1 or 2. Going from 1 to 2, or applying the same
  // settings again, does not raise it.
  if ((before == 0 || before == 3) && (mode == 1 || mode == 2)) clip_just_enabled_.store(true);
  unattended_ = s.unattended == 1;
  code_rotate_ = s.code_rotate;
  confirm_all_ = s.confirm_all != 0;
  host_fps_max_ = s.host_fps_max;
  hw_encode_ = s.hw_encode != 0;
  idle_disconnect_ = s.idle_disconnect;
  default_perms_ = static_cast<uint32_t>(s.perms) & kPermAll;
  clipboard_.rich_enabled = s.clip_rich != 0;
  internet_direct_ = false;
  lan_targets_ = s.tunnel_lan != 0;
  // The second factors follow their settings; with `totp` on and no usable
  // key every password login is refused rather than let through.
  totp_on_ = s.totp != 0;
  os_login_on_ = s.os_login != 0;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    totp_key_ = s.totp_key;
    // A guest engine skips the code settings but still takes the rest.
    if (!guest_) apply_code_settings(s);
  }
  link_->set_require_password(unattended_.load());
}

// Brings the host up on the UI thread: settings, link checks, port, worker, then the ways to be
// found. Does nothing when already running. If no port can be opened it reports the range tried
// and returns with the state off and running_ still false, so start may be called again.
void HostEngine::start() {
  assert_ui_thread();
  if (running_.load()) return;
  Settings settings = load_settings();
  apply_settings(settings);
  // Verdict and address filter are installed before open_port, so no connection can arrive on the
  // new port without them.
  link_->set_peer_verdict([this](const std::string& fp) { return trust_verdict(fp); });
  link_->set_address_filter([this](const std::string& address) { return address_allowed(address); });
  link_->set_answer_pings(true);
  const uint16_t first = launch_port_ != 0 ? launch_port_ : settings.port;
  uint16_t last = 0;
  listen_ports(first, &last);
  if (!open_port(first)) {
    status_text.notify(format_text(L"端口 %1–%2 均被占用，远程控制无法启动",
                                   {std::to_wstring(first), std::to_wstring(last)}));
    set_state(kHostOff);
    return;
  }
  running_ = true;
  release_input();
  decision_.reset(clock());
  cached_peer_fp_.clear();
  cached_peer_id_ = 0;
  cached_peer_deadline_ = 0;
  load_resume_ticket();
  kick_request_ = false;
  {
    std::lock_guard<std::mutex> lock(relay_mutex_);
    // A relay socket left waiting from an earlier run is closed and its field zeroed under the
    // lock, so it is not closed twice.
    if (relay_waiting_) close_socket(std::exchange(relay_waiting_, 0));
  }
  std::string code, name;
  {
    // Copied out so that the lock is not held while the LAN responder starts.
    std::lock_guard<std::mutex> lock(identity_mutex_);
    code = device_code_;
    name = computer_name_;
  }
  lan_ = std::make_unique<LanResponder>();
  lan_->start(code, bound_port_.load(), name);
  // A worker from an earlier run may have ended and still be joinable; assigning a new thread over
  // a joinable one would terminate the process.
  join_thread(worker_);
  worker_ = std::thread([this] { host_worker(); });
  // Tells stop that the relay and the two requests below need to be taken down; stop clears it, so
  // that is done once per start.
  reach_started_ = true;
  start_relay(settings);
  start_relay_list_fetch(settings);
  start_device_code_request(settings);
  std::wstring display, password;
  {
    std::lock_guard<std::mutex> lock(identity_mutex_);
    display = utf8_to_wide(device_code_display_);
    password = password_text_;
  }
  identity_changed.notify(display, password, bound_port_.load());
  set_state(kHostListening);
}

bool HostEngine::open_port(uint16_t first) {
  for (uint16_t port : listen_ports(first, nullptr)) {
    if (link_->listen(port)) {
      // Read back from the link, so the rest of the engine uses the port really in force.
      bound_port_ = link_->listen_port();
      // A port kept for after a session is in force now.
      uint16_t pending = bound_port_.load();
      // Clears the kept port only if it equals the bound one; a different port stays pending. The
      // local copy is needed because a failed exchange writes the current value into it.
      pending_port_.compare_exchange_strong(pending, 0);
      LOG_INFO("host listening on port %u", static_cast<unsigned>(bound_port_.load()));
      return true;
    }
  }
  bound_port_ = 0;
  return false;
}

// Ends the session and takes everything down, in one of three ways. Normally it waits for the
// worker and then tears down. Called on the worker itself, it skips the wait and the join, which
// would block on its own thread. While the process exits it detaches the threads, sets the state
// to off and leaves the rest of the teardown undone.
void HostEngine::stop() {
  const bool on_worker = worker_.joinable() && worker_.get_id() == std::this_thread::get_id();
  const bool exiting = app_quitting.load() || session_ending.load();
  if (!exiting && !on_worker && state_.load() == kHostServing) {
    // Asks for the session to end and gives it up to kStopWaitSteps times 10 ms to leave the
    // serving state, before running_ drops and the link is closed under it. When the time is up,
    // stop carries on regardless.
    end_request_ = true;
    for (int i = 0; i < kStopWaitSteps && state_.load() == kHostServing; ++i) Sleep(10);
  }
  running_ = false;
  if (reach_started_) {
    reach_started_ = false;
    stop_relay_list_fetch();
    stop_device_code_request();
    stop_relay();
    ++relay_generation_;
    relay_state.notify(0);
  }
  if (!on_worker) {
    if (exiting) {
      if (worker_.joinable()) worker_.detach();
      if (input_thread_.joinable()) input_thread_.detach();
      if (state_.load() != kHostOff) set_state(kHostOff);
      return;
    }
    // Joined before the teardown below, so the worker is no longer using the audio senders,
    // pipeline and link when they are stopped.
    if (worker_.joinable()) worker_.join();
  }
  stop_audio_sender(desktop_sound_);
  stop_audio_sender(voice_sound_);
  voice_player_.stop();
  pipeline_.reset();
  link_->stop_pending();
  link_->close();
  link_->unlisten();
  bound_port_ = 0;
  if (lan_) {
    lan_->stop();
    lan_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(relay_mutex_);
    if (relay_waiting_) close_socket(std::exchange(relay_waiting_, 0));
  }
  files_.reset();
  set_state(kHostOff);
}

void HostEngine::request_kick(bool block) {
  assert_ui_thread();
  // Stored before the request flag, so that whoever picks up the request finds the matching block
  // choice.
  kick_block_request_ = block;
  kick_request_ = true;
}

void HostEngine::request_end() {
  assert_ui_thread();
  end_request_ = true;
}

void HostEngine::request_forget_peer() {
  assert_ui_thread();
  forget_peer_request_ = true;
}

void HostEngine::request_close_terminals() {
  assert_ui_thread();
  close_terminals_request_ = true;
}

// Starting a sender with no link and the enabled flag off is how it is stopped.
void HostEngine::stop_audio_sender(AudioSender& sender) { sender.start(nullptr, false, now_ms()); }

// Sends only with a served session, a connected link and at least one path; otherwise nothing is
// queued and the bridge's status is set instead, so the interface still gets an outcome.
void HostEngine::send_files(const std::vector<std::wstring>& paths, const std::wstring& dest, uint32_t flags) {
  assert_ui_thread();
  if (state_.load() == kHostServing && link_->connected() && !paths.empty()) {
    files_.send_paths(link_, paths, dest, 0, flags);
    return;
  }
  files_.set_status(13, 3, std::wstring(), 0, 0, 0);
}

uint32_t HostEngine::pull_files(const std::wstring& remote_path, const std::wstring& local_folder, uint32_t policy) {
  assert_ui_thread();
  // 0 stands for no request made; FsRemote's ids start at 1.
  if (state_.load() != kHostServing) return 0;
  return fs_.pull(files_, remote_path, local_folder, policy);
}

// Local addresses pass unless they are locked out, and others are let through to the same lockout
// check only while internet_direct_ is on. apply_settings turns that off each time it runs.
bool HostEngine::address_allowed(const std::string& address) {
  const int64_t now = clock();
  if (internet_direct_.load() || is_lan_address(address)) {
    const uint32_t wait = address_throttle_.wait_left(address, now);
    if (wait == 0) return true;
    LOG_WARN("refusing %s: locked out for %u ms (repeated bad codes or garbage connections)", address.c_str(), wait);
    return false;
  }
  // Refusals of outside addresses are logged at most once per kFilterLogEveryMs, so a flood of
  // connections cannot fill the log. The refusal itself does not depend on the logging.
  if (last_filter_log_ == 0 || now - last_filter_log_ >= kFilterLogEveryMs) {
    last_filter_log_ = now;
    LOG_WARN("refusing %s: not on the local network (direct connections from the internet are off)",
             address.c_str());
  }
  return false;
}

PeerVerdict HostEngine::trust_verdict(const std::string& fingerprint) {
  if (TrustStore::instance().is_blocked(fingerprint)) {
    LOG_WARN("refusing controller %s: on the block list", short_fingerprint(fingerprint).c_str());
    return PeerVerdict::Refuse;
  }
  // None only means that the block list has no objection; it does not admit the controller.
  return PeerVerdict::None;
}

}  // namespace kelvaron
