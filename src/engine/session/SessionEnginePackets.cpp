// Everything the host sends: each turn's batch judged as a whole and routed
// by message type, the handlers of the small messages, and the control kinds.
// Every payload here is the peer's: each length is checked before it is read.
#include <algorithm>
#include <cstring>

#include "core/base/Log.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"
#include "core/base/UserText.h"
#include "core/lan/WakeOnLan.h"
#include "core/link/LinkQueues.h"
#include "core/store/TrustStore.h"
#include "engine/session/EndTexts.h"
#include "engine/session/EngineClock.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// Copies the bytes because a field inside a payload need not be aligned. The caller has to check
// the length first, here and in read_u32.
uint16_t read_u16(const uint8_t* p) {
  uint16_t v = 0;
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t read_u32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

bool is(const Packet& p, PacketType type) { return p.type == static_cast<uint32_t>(type); }

constexpr uint32_t kDropFolderSub = 8;  // RemoteFs: the host's folder under a drop point

}  // namespace

// Clears what belongs to one link so that nothing carries over to the next. It has to run before
// messages of the new link are handled: hello_seen_, for instance, would make on_hello ignore the
// new host's Hello.
void SessionEngine::reset_session_state(int64_t now) {
  hello_seen_ = false;
  chat_count_ = 0;
  chat_window_start_ = 0;
  presented_this_link_ = false;
  link_stalled_ = false;
  // Video intake.
  last_refresh_at_ = 0;
  pending_width_ = pending_height_ = 0;
  pending_codec_ = 0;
  pending_since_ = 0;
  video_width_ = 0;
  video_height_ = 0;
  video_codec_ = 1;
  codec_known_ = false;
  host_hw_encoder_ = false;
  stream_444_ = false;
  key_failures_.fill(0);
  refused_streams_ = 0;
  frames_dropped_ = 0;
  // Waiting for a key picture is the normal start of a link; the switch turns it off. The wait is
  // timed from now.
  key_wait_ = !no_key_wait_switch();
  key_wait_since_ = now;
  key_wait_skipped_ = 0;
  // Heads-up figures.
  hud_period_start_ = now;
  period_frames_ = 0;
  latency_sum_ = 0;
  vsync_wait_sum_ = 0;
  governor_.reset();
  last_fps_cap_sent_ = 0;
  // Marks the current byte count, so that the next rate figure leaves out what was received before
  // the reset.
  link_bytes_mark_ = link_->bytes_received();
}

// One turn: take the waiting messages, report video losses, count pictures, handle the messages in
// order, then draw at most once. Drawing after the loop means that several decoded pictures in one
// batch cost one present.
void SessionEngine::dispatch() {
  // drain takes the previous batch back: the link opens the next messages
  // into its payload buffers.
#if defined(KELVARON_TEST_BUILD)
  if (hold_turns_.load()) {
    // Emptied because the last batch was already handled; without this its messages would still be
    // there when the hold ends.
    inbox_.clear();
    std::vector<Packet> more;
    link_->drain(&more);
    for (Packet& p : more) held_.push_back(std::move(p));
    held_count_ = held_.size();
    held_videos_ = static_cast<size_t>(std::count_if(
        held_.begin(), held_.end(), [](const Packet& p) { return is(p, PacketType::Video); }));
    held_pongs_ = static_cast<size_t>(
        std::count_if(held_.begin(), held_.end(), [](const Packet& p) { return is_control_kind(p, kControlPong); }));
    return;
  }
  // First turn after a hold: new messages are added behind the held ones and the lot becomes the
  // batch, which keeps the order of arrival.
  if (!held_.empty()) {
    link_->drain(&inbox_);
    for (Packet& p : inbox_) held_.push_back(std::move(p));
    inbox_ = std::move(held_);
    held_.clear();
    held_count_ = 0;
    held_videos_ = 0;
    held_pongs_ = 0;
  } else {
    link_->drain(&inbox_);
  }
#else
  link_->drain(&inbox_);
#endif
  const int64_t now = engine_now();

  // Losses are reported before any message is handled, so the chain is already marked broken when
  // on_video gets this batch's pictures.
  if (link_->take_video_dropped()) video_chain_broken("queue overflow", now);
  if (link_->take_video_loss_events() > 0) video_chain_broken("udp loss", now);

  size_t video_count = 0;
  // The batch size stands for no camera picture, since no index reaches it.
  size_t last_camera = inbox_.size();
  for (size_t i = 0; i < inbox_.size(); ++i) {
    if (is(inbox_[i], PacketType::Video)) ++video_count;
    if (is(inbox_[i], PacketType::Camera)) last_camera = i;
  }
  // The count covers the whole batch: one picture over the limit makes handle drop all of them,
  // not just the surplus.
  if (video_count > kMaxBatchPictures) video_chain_broken("backlog", now);

  bool decoded = false;
  bool pointer_moved = false;
  // Set ahead of the empty-batch return, so that changing the option does not have to wait for a
  // message.
  presenter_->set_draw_cursor(draw_remote_pointer_.load());
  if (inbox_.empty()) return;
  for (size_t i = 0; i < inbox_.size(); ++i) {
    bool stop = false;
    handle(inbox_[i], i, video_count, last_camera, &decoded, &pointer_moved, &stop);
    // The session is over: the rest of the batch is dropped and nothing more is drawn.
    if (stop) return;
  }

  if (decoded) {
    present();
  } else if (pointer_moved && ever_presented_ && draw_remote_pointer_.load() && !out_of_sight_ &&
             presenter_->ready()) {
    // Nothing new was decoded, but the pointer is part of the drawn image, so the last picture is
    // rendered again at its own size.
    presenter_->render(presenter_->picture_width(), presenter_->picture_height());
  }
}

void SessionEngine::handle(const Packet& p, size_t index, size_t video_count, size_t last_camera, bool* decoded,
                           bool* pointer_moved, bool* stop) {
  // Read anew for each message: a HostState in the middle of a batch admits the session, and the
  // messages behind it already count as admitted.
  const bool admitted_now = host_admitted_.load();
  switch (static_cast<PacketType>(p.type)) {
    case PacketType::Hello:
      on_hello(p);
      *stop = end_.session_over;
      break;
    case PacketType::Video:
      if (!admitted_now) break;
      if (video_count > kMaxBatchPictures) {
        ++frames_dropped_;
      } else if (on_video(p)) {
        *decoded = true;
      }
      break;
    case PacketType::Clipboard:
      if (admitted_now) clipboard_.on_remote(link_, p, clip_receive_.load(), clip_receive_.load() || clip_send_.load());
      break;
    case PacketType::Control:
      on_control(p);
      *stop = end_.session_over;
      break;
    case PacketType::File:
      // The clipboard is asked first, and a file packet goes to the file transfer only if the
      // clipboard did not take it.
      if (admitted_now && !clipboard_.on_file_packet(link_, p)) files_.on_packet(link_, p);
      break;
    case PacketType::Audio:
      if (!admitted_now || host_is_local_) break;
      // The second byte of sub tells the streams apart: 0x0100 is voice, any other value there is
      // the host's sound. Voice needs a call that is wanted, live and not paused.
      if (((p.sub >> 8) & 0xff) == 1) {
        if (voice_wanted_.load() && voice_live_.load() && !voice_paused_.load()) voice_player_.play_packet(p);
      } else if (host_sound_.load()) {
        media_player_.play_packet(p);
      }
      break;
    case PacketType::HostState:
      // Not gated on admission, because this message is what brings the admission.
      on_host_state(p);
      break;
    case PacketType::Cursor:
      on_cursor(p);
      *pointer_moved = true;
      break;
    case PacketType::P2pOffer:
      if (admitted_now) p2p_.on_candidates(*link_, std::string(p.payload.begin(), p.payload.end()));
      break;
    case PacketType::RemoteFs:
      if (!admitted_now) break;
      // Order matters: the drop answer is picked out by its sub first, then on_request may claim
      // the packet, and what is left is treated as a reply.
      if (p.sub == kDropFolderSub) {
        on_drop_target(p);
      } else if (!remote_fs_.on_request(link_, files_, p)) {
        remote_fs_.on_reply(files_, p);
      }
      break;
    case PacketType::TcpPunch:
      if (admitted_now) on_tcp_punch(p);
      break;
    case PacketType::UdpRelayTicket:
      // A relay ticket is of use only while the link runs through the relay and UDP is not up yet;
      // its size must match exactly.
      if (admitted_now && via_relay_.load() && !link_->udp_up() && p.payload.size() == kRelayTicketMessageBytes)
        on_relay_ticket(p);
      break;
    case PacketType::HostFacts:
      if (admitted_now) on_host_facts(p);
      break;
    case PacketType::Tunnel:
      if (admitted_now) tunnels_->on_answer(p);
      break;
    case PacketType::Chat:
      if (admitted_now) on_chat(p);
      break;
    case PacketType::Terminal:
      if (admitted_now) terminals_->on_packet(p);
      break;
    case PacketType::Camera:
      // Only the newest camera picture of a batch is shown; older ones would be replaced at once
      // and would use up the allowance in on_camera.
      if (camera_watched_.load() && index == last_camera) on_camera(p, engine_now());
      break;
    case PacketType::Print:
      if (admitted_now) on_print(*link_, p);
      break;
    default:
      break;
  }
}

void SessionEngine::on_hello(const Packet& p) {
  // Version 3 is the lowest accepted. This test comes before the hello_seen_ check, so it applies
  // to a repeated Hello as well.
  if (p.a <= 2) {
    LOG_WARN("host hello version %u is too old for this build, leaving", p.a);
    end_.local_end_text = L"对方版本过低，请对方升级";
    end_.session_over = true;
    end_.local_end_code = kEndVersion;
    status_text.notify(end_.local_end_text);
    link_->send_last(make_control(ControlKind::EndSession, 0));
    return;
  }
  // The first Hello of a link counts; a later one cannot change the capabilities or the name.
  if (hello_seen_) return;
  hello_seen_ = true;
  host_caps_ = p.sub;
  const std::string name = sanitize_text(std::string(p.payload.begin(), p.payload.end()), kHostNameBytes);
  if (!name.empty() && name != host_device_name_) {
    host_device_name_ = name;
    host_name.notify(utf8_to_wide(name));
    // The trust store is keyed by the peer and its fingerprint, so without a fingerprint the name
    // is not recorded.
    if (!host_fingerprint_.empty()) TrustStore::instance().note_host(peer_key_, host_fingerprint_, name);
  }
}

void SessionEngine::on_host_state(const Packet& p) {
  // The first HostState is the admission, and the exchange makes the block below run once while
  // the flag stays set. The flag must be true before send_session_options, which returns
  // otherwise. Admission precedes parsing, so a display list that cannot be read still admits.
  const bool admitting = !host_admitted_.exchange(true);
  if (admitting) {
    admitted_at_ = engine_now();
    p2p_.start(relay_endpoint_, !relay_only_ && (host_caps_.load() & kHostCapDirectUdp), admitted_at_);
    // The UDP stream is enabled only on a link labelled as relayed, with relay-only off and a host
    // that supports it.
    link_->enable_udp_stream(!relay_only_ && (host_caps_.load() & kHostCapUdpStream) && link_->peer_label() == "relay");
    established_ = true;
    send_session_options();
    admitted.notify();
    status_text.notify(L"对方已允许，正在等待画面…");
  }
  std::vector<DisplayEntry> records;
  if (!parse_host_state(p, &records)) return;
  all_displays_ = static_cast<int32_t>(p.sub) == kAllDisplaysShown;
  // Skipped at admission: the user's own choice of display has just been sent, and this first list
  // was made before the host could act on it.
  if (!admitting) {
    // The choice follows the display the host switched to; a choice of all
    // displays stays while following is off.
    for (const DisplayEntry& d : records)
      if ((d.flags & kDisplayShown) && (display_follow_.load() || chosen_display_.load() >= 0))
        chosen_display_ = static_cast<int32_t>(d.id);
  }
  displays.notify(display_items(records));
}

// Header layout: position at 0 and 4, hot spot at 8 and 10, size at 12 and 14, then the pixels at
// four bytes each. In sub, bit 1 announces a shape and bit 0 says the pointer is visible.
void SessionEngine::on_cursor(const Packet& p) {
  if (p.payload.size() < kCursorHeaderBytes) return;
  const uint8_t* d = p.payload.data();
  const uint32_t x = read_u32(d);
  const uint32_t y = read_u32(d + 4);
  const uint16_t hot_x = read_u16(d + 8);
  const uint16_t hot_y = read_u16(d + 10);
  const uint16_t width = read_u16(d + 12);
  const uint16_t height = read_u16(d + 14);
  // Each side is limited before the size is worked out, and the product is formed as size_t. A
  // 32x32 shape needs 4096 bytes after the header. If the test fails the shape is skipped, but
  // position and visibility still apply.
  if ((p.sub & 2) && width >= 1 && width <= kMaxCursorSide && height >= 1 && height <= kMaxCursorSide &&
      p.payload.size() >= kCursorHeaderBytes + size_t{width} * height * 4) {
    const uint8_t* pixels = d + kCursorHeaderBytes;
    presenter_->set_cursor_image(pixels, width, height, hot_x, hot_y);
    CursorImage image;
    image.width = width;
    image.height = height;
    image.hot_x = hot_x;
    image.hot_y = hot_y;
    image.pixels.resize(size_t{width} * height);
    // The presenter gets the pixels as they came, while the listeners get colours multiplied by
    // alpha. Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives (25600 + 127) /
    // 255 = 100.
    for (size_t i = 0; i < image.pixels.size(); ++i) {
      const uint8_t* px = pixels + i * 4;
      const uint32_t a = px[3];
      const uint32_t b = (px[0] * a + 127) / 255;
      const uint32_t g = (px[1] * a + 127) / 255;
      const uint32_t r = (px[2] * a + 127) / 255;
      image.pixels[i] = b | (g << 8) | (r << 16) | (a << 24);
    }
    if (!cursor_logged_) {
      cursor_logged_ = true;
      LOG_INFO("cursor shape %ux%u hot=%u,%u", width, height, hot_x, hot_y);
    }
    cursor_image.notify(std::move(image));
  }
  // The position is sent unsigned but read as signed, so 0xFFFFFFF6 means -10.
  presenter_->set_cursor_position(static_cast<int32_t>(x), static_cast<int32_t>(y));
  if (p.sub & 1) {
    presenter_->set_cursor_ready(true);
    // Listeners are told about changes, not about every pointer message.
    if (!pointer_visible_) {
      pointer_visible_ = true;
      pointer_shown.notify(true);
    }
  } else if (pointer_visible_) {
    pointer_visible_ = false;
    pointer_shown.notify(false);
  }
}

void SessionEngine::on_chat(const Packet& p) {
  if (p.payload.empty() || p.payload.size() > kMaxChatText) return;
  const std::string text = clean_user_text(std::string(p.payload.begin(), p.payload.end()));
  if (text.empty()) return;
  const int64_t now = engine_now();
  // The window opens with its first message and is not extended by later ones. 0 means no window
  // yet, so a clock reading of 0 is stored as 1, and a clock that went backwards opens a new
  // window. Messages that are empty after cleaning never get this far and use up nothing.
  if (chat_window_start_ == 0 || now - chat_window_start_ >= kChatWindowMs || now < chat_window_start_) {
    chat_window_start_ = now == 0 ? 1 : now;
    chat_count_ = 0;
  }
  if (chat_count_ < kChatLimit) {
    ++chat_count_;
    LOG_INFO("chat: received a message (%zu bytes)", text.size());
    std::wstring wide = utf8_to_wide(text);
    if (!wide.empty() && wide.back() == L'\0') wide.pop_back();
    chat_received.notify(wide);
  } else {
    LOG_WARN("chat: the host sends too fast, dropped a message");
  }
}

// Limits the rate but lets short bursts pass. camera_next_at_ moves ahead by the spacing with each
// picture, and one is refused once it is more than the credit ahead of now. Supposing a spacing of
// 100 ms and a credit of 200, three pictures at the same moment pass and the fourth is dropped.
void SessionEngine::on_camera(const Packet& p, int64_t now) {
  // Quiet time is not saved up: after a pause the allowance starts from now.
  if (camera_next_at_ < now) camera_next_at_ = now;
  if (camera_next_at_ - now <= kCameraCreditMs) {
    camera_next_at_ += kCameraSpacingMs;
    camera_frame.notify(std::string(p.payload.begin(), p.payload.end()));
    return;
  }
  ++camera_dropped_;
  // True for powers of two, so the log gets drops 1, 2, 4, 8 and so on instead of a line for each.
  if ((camera_dropped_ & (camera_dropped_ - 1)) == 0)
    LOG_INFO("camera: frames come faster than %lld a second, dropped %u so far",
             static_cast<long long>(1000 / kCameraSpacingMs), camera_dropped_);
}

void SessionEngine::on_host_facts(const Packet& p) {
  std::vector<MacAddress> macs;
  // A list that cannot be read or has no adapters raises no notice.
  if (!parse_host_facts(p, &macs) || macs.empty()) return;
  LOG_INFO("host facts: %zu network adapter(s) reported for wake-on-lan", macs.size());
  host_facts.notify(format_mac_list(macs));
}

// Control messages are not gated on admission as a whole, because the two-factor and password
// questions come before it.
void SessionEngine::on_control(const Packet& p) {
  uint32_t kind = 0;
  uint32_t value = 0;
  if (!read_control(p, &kind, &value)) return;
  // Packing used by the two password questions: 0x102 means two tries left and the last answer
  // wrong. The other kinds read value in their own way.
  const uint32_t tries = value & 0xff;
  const bool wrong = (value & 0x100) != 0;
  switch (static_cast<ControlKind>(kind)) {
    case ControlKind::Ping:
      // The value goes back unchanged, since the sender works out its round trip from it.
      link_->send(make_control(ControlKind::Pong, value));
      break;
    case ControlKind::Pong:
      on_pong(value);
      break;
    case ControlKind::EndSession:
      end_.host_end_reason = value;
      end_.session_over = true;
      // The reason is stored before the link closes, and handle then stops the batch because the
      // session is over.
      link_->close();
      break;
    case ControlKind::CaptureState:
      capture_state.notify(static_cast<int>(value));
      break;
    case ControlKind::VoiceState:
      // An answer that arrives after the user gave up the call is ignored.
      if (!voice_wanted_.load()) break;
      LOG_INFO("voice call answered by host: %s", value == 1 ? "accepted" : "ended");
      if (value == 1) {
        // A call with a host that has no ringing step is live already, so a late acceptance is not
        // announced twice.
        if (!voice_live_.exchange(true)) voice_state.notify(2);
      } else {
        voice_wanted_ = false;
        voice_live_ = false;
        voice_state.notify(3);
      }
      break;
    case ControlKind::Permissions: {
      const uint32_t bits = value & kPermissionBits;
      if (host_permissions_.exchange(bits) != bits) LOG_INFO("host permissions 0x%02x", bits);
      // Notified each time, even when unchanged; only the log line waits for a change.
      permissions.notify(bits);
      break;
    }
    case ControlKind::IdleWarning:
      LOG_INFO("host idle warning: %u s left", value);
      idle_warning.notify(static_cast<int>(value));
      break;
    case ControlKind::AskTwoFactor:
      LOG_INFO("host asks for a two-factor code (%u tries left%s)", tries, wrong ? ", last one wrong" : "");
      status_text.notify(wrong ? L"验证码错误，请重新输入" : L"对方已开启双因素验证，请输入验证码");
      two_factor_asked.notify(static_cast<int>(tries), wrong);
      break;
    case ControlKind::AskOsPassword:
      LOG_INFO("host asks for its Windows password (%u tries left%s)", tries, wrong ? ", last one wrong" : "");
      status_text.notify(wrong ? L"Windows 密码错误，请重新输入" : L"请输入对方的 Windows 密码");
      os_password_asked.notify(static_cast<int>(tries), wrong);
      break;
    case ControlKind::ResolutionAnswer:
      resolution_answer.notify(value);
      break;
    case ControlKind::Features:
      on_features(value);
      break;
    case ControlKind::RebootAnswer: {
      // Answers 1 and 2 both mean that the host will restart, so the session waits for it; any
      // other value ends the wait.
      const bool waiting = value == 1 || value == 2;
      reboot_wait_ = waiting;
      LOG_INFO("reboot: the host answered %u%s", value, waiting ? ", waiting for it to come back" : "");
      reboot_answer.notify(value);
      break;
    }
    case ControlKind::LogonAnswer:
      LOG_INFO("logon: the host answered %u", value);
      logon_answer.notify(value);
      break;
    case ControlKind::Recording:
      LOG_INFO("the host %s recording this session", value ? "started" : "stopped");
      host_recording.notify(value != 0);
      break;
    case ControlKind::ReverseAnswer:
      LOG_INFO("reverse: the host answered %u", value);
      reverse_answer.notify(value);
      break;
    case ControlKind::HostMuteAnswer:
      LOG_INFO("host mute: the host answered %u", value);
      // A refusal also drops the wish, otherwise on_features would ask again the next time the
      // host's features arrive.
      if (value != 1) host_mute_wanted_ = false;
      host_mute_answer.notify(value);
      break;
    case ControlKind::CameraAnswer:
      if (value != 1) camera_watched_ = false;
      camera_answer.notify(value);
      break;
    case ControlKind::GuestState:
      // The low 16 bits are a number and bit 16 is a flag: 0x10002 is passed on as 2 and true.
      guest_state.notify(static_cast<int>(value & 0xffff), (value & 0x10000) != 0);
      break;
    case ControlKind::VirtualDisplayAnswer:
      virtual_display_answer.notify(value);
      break;
    case ControlKind::TypeTextAnswer:
      LOG_INFO("type text: the host answered %u", value);
      type_text_answer.notify(value);
      break;
    case ControlKind::PrintAnswer:
      print_answer.notify(value);
      break;
    default:
      break;
  }
}

// Subtracts in 32 bits, so the result stays right when the low half of the clock wraps:
// 0x100000010 minus 0xFFFFFFF0 gives 32 ms. A value ahead of now wraps to a huge number and is cut
// to kMaxRttMs.
uint32_t pong_round_trip(int64_t now, uint32_t value) {
  const uint32_t rtt = static_cast<uint32_t>(now) - value;
  return rtt > kMaxRttMs ? kMaxRttMs : rtt;
}

int64_t oldest_unanswered_ping(int64_t last_ping_at, int64_t now, uint32_t rtt) {
  // When the answered Ping left; Pings go out every 400 ms, so the next one
  // still out is the one sent right after it.
  const int64_t sent = now - rtt;
  // With now 1750 and a round trip of 850, the answered Ping left at 900. If the last one left at
  // 1700, the oldest still out is from min(1700, 1300) = 1300. If the answered Ping was the last,
  // the result is 0, for none out.
  return last_ping_at > sent ? std::min(last_ping_at, sent + kPingEveryMs) : 0;
}

void SessionEngine::on_pong(uint32_t value) {
  const int64_t now = engine_now();
  // Timed when the link received it: the turns this thread spent elsewhere
  // before it got to the Pong are not network time.
  rtt_ms_ = pong_round_trip(now - link_->pong_age_ms(value), value);
  link_->set_rtt_ms(rtt_ms_);
  // Feeds lag_guard_tick, which raises the lag as this Ping ages; at 0 the measured round trip
  // stands alone.
  first_ping_at_ = oldest_unanswered_ping(last_ping_at_, now, rtt_ms_);
}

// Settles what depends on both sides. The newer file and clipboard modes need the bit set here and
// at the host. Wishes made before the host's features were known, such as recording, locking at
// the end and muting, are sent now if the host supports them.
void SessionEngine::on_features(uint32_t value) {
  host_features_ = value;
  const uint32_t local = feature_switches();
  files_.peer_v2 = (local & kFeatureFiles2) && (value & kFeatureFiles2);
  clipboard_.bundle_mode = (local & kFeatureClipRich) && (value & kFeatureClipRich);
  if (recorder_.is_recording() && (value & kHostFeatureRecordingNotice))
    link_->send(make_control(ControlKind::Recording, 1));
  if (lock_after_wanted_.load() && (value & kHostFeatureLockAfter))
    link_->send(make_control(ControlKind::LockAfterEnd, 1));
  if (host_mute_wanted_.load() && (value & kHostFeatureMute)) link_->send(make_control(ControlKind::HostMute, 1));
  features_received.notify();
}

}  // namespace kelvaron
