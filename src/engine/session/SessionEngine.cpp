// The engine object: construction, the thread control and the pieces of
// connect data the interface hands over.
#include "engine/session/SessionEngine.h"

#include <algorithm>
#include <cctype>

#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Random.h"
#include "core/base/Text.h"
#include "core/link/LinkPort.h"
#include "core/signal/UiThreadCheck.h"
#include "media/audio/AudioCapture.h"
#include "media/decode/DecodeCaps.h"
#include "engine/session/EngineClock.h"

namespace kelvaron {
namespace {

// A one-time code leaves no copy behind in freed memory.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

// Relay-only works the other way round from the other switches: it leaves out kHelloPathUpgrades
// instead of adding a bit.
uint32_t hello_capabilities(uint32_t decoder_caps, bool files_only, bool view_only, bool relay_only) {
  uint32_t caps = decoder_caps | kHelloFixedCaps;
  if (files_only) caps |= kHelloFilesOnly;
  if (view_only) caps |= kHelloViewOnly;
  if (!relay_only) caps |= kHelloPathUpgrades;
  return caps;
}

// Compares two fingerprints of 64 hex digits regardless of case. Two empty strings do not match,
// so a missing fingerprint never equals another missing one.
bool same_fingerprint(const std::string& a, const std::string& b) {
  constexpr size_t kDigits = 64;
  if (a.size() != kDigits || b.size() != kDigits) return false;
  for (size_t i = 0; i < kDigits; ++i) {
    // The character functions are undefined for negative values, which a plain char can hold, so
    // the cast comes first.
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (!std::isxdigit(x) || !std::isxdigit(y) || std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

const char* codec_name(uint32_t codec) {
  switch (codec) {
    case 1: return "H264";
    case 2: return "H265";
    case 3: return "VP9";
    default: return "RAW";
  }
}

SessionEngine::SessionEngine()
    : decoder_(std::make_unique<VideoDecoder>()),
      presenter_(D3D11Presenter::create()),
      mic_sender_(kCaptureMicrophone, 1) {
  // Connected before the first start can happen, so no delivery of Idle is missed in the count of
  // ends.
  end_.watch_idles(state_changed, Idle);
  // When control, input and files all run over UDP and the host's UDP port
  // keeps answering unreachable, the link drops itself.
  link_->set_drop_on_udp_loss(true);
  link_->set_arrival_clock(engine_now);
  tunnels_ = std::make_unique<TunnelEnds>(link_port(*link_));
  terminals_ = std::make_unique<TermClient>([this](Packet&& message) { link_->send(std::move(message)); });
  remote_fs_.set_user_impersonation(system_agent_impersonation());
  remote_fs_.on_listing = [this](const FsListResult& result) { remote_listing.notify(result); };
  remote_fs_.on_folder_result = [this](uint32_t id, bool ok) { remote_folder_made.notify(id, ok); };
  remote_fs_.on_change_result = [this](uint32_t id, bool ok) { remote_op_done.notify(id, ok); };
  clipboard_.files_placed = [this](int count, uint64_t bytes) { clipboard_files_ready.notify(count, bytes); };
  voice_player_.set_role(kPlayerVoice);
  print_link_ = link_.get();
}

SessionEngine::~SessionEngine() {
  stop();
  // stop leaves the thread joinable in one case only: when it is called on the engine thread
  // itself, which cannot join itself.
  if (thread_.joinable()) {
    // An owner that did not stop the engine first: nothing safe is left.
    LOG_ERROR("session engine destroyed with its thread still registered");
    std::terminate();
  }
  mic_sender_.start(nullptr, false, 0);
  media_player_.stop();
  voice_player_.stop();
  remote_fs_.stop();
  release_views();
  presenter_->release();
  decoder_->close();
  link_->stop_pending();
  link_->close();
}

// Ends the previous run, takes over the data meant for this start, resets the per-session state
// and only then creates the thread. The order matters: stop goes through cancel, which sets
// cancel_requested_ and clears running_, so both flags have to be set again after it and before
// run can read them.
void SessionEngine::start(const std::wstring& target, const std::wstring& password, bool use_accepted_identity,
                          bool use_confirmed_identity) {
  assert_ui_thread();
  stop();
  remote_fs_.allow(false, false);
  bool accept = false;
  bool confirm = false;
  {
    std::lock_guard<std::mutex> lock(engine_mutex);
    target_code_ = wide_to_utf8(target);
    connect_password_ = wide_to_utf8(password);
    // A pending identity is used only if the caller asks for it, but it is cleared either way. An
    // acceptance given for one start therefore cannot carry over to a later one.
    accepted_identity_ = use_accepted_identity ? accepted_identity_pending_ : std::string();
    accepted_identity_pending_.clear();
    confirmed_identity_ = use_confirmed_identity ? confirmed_identity_pending_ : std::string();
    confirmed_identity_pending_.clear();
    address_hint_ = std::move(address_hint_pending_);
    // A moved-from string may hold anything, so it is cleared explicitly; otherwise an old hint
    // could reach the next start.
    address_hint_pending_.clear();
    // A connect-back code takes precedence over the password argument, and its address over the
    // invite's hint. Both are cleared below and so serve a single start.
    if (!connect_back_code_.empty()) {
      wipe(connect_password_);
      connect_password_ = connect_back_code_;
    }
    if (!connect_back_address_.empty()) address_hint_ = connect_back_address_;
    wipe(connect_back_code_);
    connect_back_address_.clear();
    // Asking for a stored identity when none is pending counts as not asking.
    accept = use_accepted_identity && !accepted_identity_.empty();
    confirm = use_confirmed_identity && !confirmed_identity_.empty();
    session_nonce_ = random_u32();
  }
  accept_new_identity_ = accept;
  first_identity_confirmed_ = confirm;
  // Counted before the thread exists, so the Idle that ends this start finds ends below starts and
  // is counted.
  ++end_.starts;
  end_.handshake_failure = 0;
  end_.end_code = 0;
  host_features_ = 0;
  host_caps_ = 0;
  host_permissions_ = kPermissionBits;
  host_admitted_ = false;
  opt_quality_ = -1;
  opt_frame_rate_ = -1;
  opt_custom_mbps_ = -1;
  chosen_display_ = -1;
  opt_colour_ = -1;
  privacy_screen_ = false;
  input_lock_ = false;
  lock_after_wanted_ = false;
  host_mute_wanted_ = false;
  camera_watched_ = false;
  reboot_wait_ = false;
  cancel_requested_ = false;
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

// Asks the engine to end and does not wait for it. Outside Connected it also shuts the socket
// down, so that a blocked socket call returns; a Connected session keeps its socket here and has
// only the flags to go by.
void SessionEngine::cancel() {
  cancel_requested_ = true;
  running_ = false;
  if (state_.load() == Connected) return;
  link_->shut_down_socket();
}

void SessionEngine::stop() {
  cancel();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;
  // While session_ending is set the thread is let go instead of joined, so returning from stop
  // does not mean that run has finished. In the other case the join guarantees it.
  if (session_ending.load()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

// Both values wait for the next start. The fingerprint counts only if that start asks for the
// confirmed identity; the address is used regardless, unless a connect-back address replaces it.
void SessionEngine::set_invite_hint(const std::string& fingerprint, const std::string& address) {
  assert_ui_thread();
  std::lock_guard<std::mutex> lock(engine_mutex);
  confirmed_identity_pending_ = fingerprint;
  address_hint_pending_ = address;
}

// A second call before the next start replaces the first. With an empty code, start keeps the
// password it was given.
void SessionEngine::set_connect_back(const std::string& code, const std::string& address) {
  assert_ui_thread();
  std::lock_guard<std::mutex> lock(engine_mutex);
  wipe(connect_back_code_);
  connect_back_code_ = code;
  connect_back_address_ = address;
}

std::vector<TransferRow> SessionEngine::transfer_rows() {
  uint64_t version = 0;
  std::vector<TransferRow> rows;
  files_.rows(&version, &rows);
  return rows;
}

// Works from the present hardware_decoding_ on each call; no result is stored here that could go
// out of date.
uint32_t SessionEngine::decoder_capabilities() const { return announced_decode_caps(hardware_decoding_); }

}  // namespace kelvaron
