// The one entry for every message the controller sends (Pointer, Key and
// TypeText wait in the link's input queue instead): what counts before
// admission, what a guest ignores, which permission each needs and which
// feature takes it. Runs on the engine's thread, one message at a time.
#include <knownfolders.h>
#include <objbase.h>

#include <cmath>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/host/HostEngine.h"

namespace kelvaron {

namespace {

// Clipboard subtype that dispatch_admitted judges by the files permission rather than the
// clipboard one.
constexpr uint8_t kClipFileList = 3;
constexpr uint8_t kFileOffer = 1;
constexpr uint8_t kFileError = 4;
constexpr uint8_t kFileClipFirst = 8;  // subtypes 8..10 carry clipboard file content
constexpr uint8_t kFileClipLast = 10;
constexpr uint32_t kFileRefusedReason = 2;
constexpr uint8_t kFsDropQuery = 7;
constexpr uint8_t kFsDropAnswer = 8;
// Two 4-byte floats, x then y: 2 * 4 = 8.
constexpr size_t kDropQueryBytes = 8;
constexpr uint8_t kVoiceAudio = 1;

// The subtype is the low byte of sub. The byte above it can carry something else, as Audio shows,
// so comparing sub whole would miss matches: 0x0103 has subtype 3.
uint8_t subtype(const Packet& p) { return static_cast<uint8_t>(p.sub & 0xFF); }

// Types dropped without an answer when the session is a guest's. Types not listed here go on to
// dispatch_admitted and its permission checks, so a new message type reaches guests until it is
// added.
bool guest_ignores(PacketType type) {
  switch (type) {
    case PacketType::Audio: case PacketType::TcpPunch: case PacketType::Chat: case PacketType::Logon:
    case PacketType::ReverseInvite: case PacketType::Terminal: case PacketType::Print:
      return true;
    default:
      return false;
  }
}

// GetClassNameW returns 0 when it fails, for instance because the window has just gone. The empty
// string that results matches none of the classes on_drop_target looks for.
std::wstring class_of(HWND window) {
  wchar_t name[256] = {};
  const int n = GetClassNameW(window, name, 256);
  return std::wstring(name, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

// Cases that return inside the switch are handled whether or not the controller is admitted; the
// rest leave through default and must pass the admission and guest checks below it. A case added
// to this switch therefore has to check admission itself.
void HostEngine::dispatch(const Packet& packet) {
  const PacketType type = static_cast<PacketType>(packet.type);
  switch (type) {
    case PacketType::Hello:
      on_hello(packet);
      return;
    case PacketType::ConnectTicket:
      ticket_.take_ticket(packet);
      return;
    case PacketType::Control: {
      // A control message is two 32-bit numbers, kind then value. Anything shorter than 8 bytes is
      // dropped before the reads below; bytes past the eighth are ignored.
      if (packet.payload.size() < 8) return;
      const uint32_t raw_kind = get_u32(packet.payload.data());
      const auto kind = static_cast<ControlKind>(raw_kind);
      const uint32_t value = get_u32(packet.payload.data() + 4);
      if (kind == ControlKind::Ping) {
        link_->send(make_control(ControlKind::Pong, value));
      } else if (kind == ControlKind::EndSession) {
        // Honoured before admission too, so a controller that is still being asked for a second
        // factor can leave.
        end_pending_ = true;
        link_->close();
      } else if (kind == ControlKind::TwoFactorAnswer) {
        // Has to work while admitted is false, because ask_two_factor clears it until the code is
        // proved. The handler drops the answer itself unless a code is being awaited.
        on_two_factor_answer(value);
      } else if (decision_.admitted) {
        // The other control kinds need full admission and are dropped without an answer until
        // then.
        on_control(raw_kind, value);
      }
      return;
    }
    // Arrives before admission for the same reason as the two-factor answer; on_os_password
    // ignores it unless it has been asked for.
    case PacketType::OsPassword:
      on_os_password(packet);
      return;
    default:
      break;
  }
  if (!decision_.admitted) return;
  if (guest_ && guest_ignores(type)) return;
  dispatch_admitted(packet);
}

void HostEngine::dispatch_admitted(const Packet& packet) {
  // Read once, so the checks in this function judge one message by one set of permissions even if
  // they are changed meanwhile.
  const uint32_t perms = perms_.load();
  const bool files = (perms & kPermFiles) != 0;
  switch (static_cast<PacketType>(packet.type)) {
    case PacketType::Clipboard: {
      const bool allowed = subtype(packet) == kClipFileList ? files : (perms & kPermClipboard) != 0;
      if (!allowed) return;
      const int mode = clip_mode_.load();
      // Modes 1 and 3 set the first flag unless the session is view-only; any mode but 0 sets the
      // second. Mode 2 thus passes false and true, mode 0 false and false.
      clipboard_.on_remote(link_, packet, (mode == 1 || mode == 3) && !view_only_now(), mode != 0);
      return;
    }
    case PacketType::File: {
      const uint8_t sub = subtype(packet);
      // Tested before the files permission, so a watching session is refused even when it holds
      // that permission. Other file subtypes go on to the checks below.
      if (sub == kFileOffer && admitted_mode() == AdmittedMode::Watch) {
        // Watching changes nothing here: no file comes in.
        link_->send(make_file_error(packet.a, kFileRefusedReason, "files not permitted"));
        return;
      }
      if (!files) {
        // An offer is answered with an error carrying its own id, so the sender learns of the
        // refusal. Clipboard content, below, is dropped silently.
        if (sub == kFileOffer) {
          link_->send(make_file_error(packet.a, kFileRefusedReason, "files not permitted"));
          return;
        }
        // Clipboard file content needs the permission as offers do; chunks,
        // answers and aborts of transfers under way still reach the bridge.
        if (sub >= kFileClipFirst && sub <= kFileClipLast) return;
      }
      // The clipboard bridge looks first and returns false for packets that are not its own; those
      // go to the ordinary transfers.
      if (!clipboard_.on_file_packet(link_, packet)) files_.on_packet(link_, packet);
      return;
    }
    case PacketType::Audio:
      // The audio kind sits in bits 8 to 15 of sub, not in the subtype byte: sub 0x0100 is voice.
      // Nothing is played for a controller on this same computer.
      if (voice_state_.load() == 2 && !peer_local_.load() && ((packet.sub >> 8) & 0xFF) == kVoiceAudio) {
        voice_player_.play_packet(packet);
      }
      return;
    case PacketType::P2pOffer:
      p2p_.on_candidates(*link_, std::string(packet.payload.begin(), packet.payload.end()));
      return;
    case PacketType::RemoteFs:
      if (subtype(packet) == kFsDropQuery) {
        // The drop query is answered by the engine itself. Other subtypes are tried as a request
        // first and, if fs_ does not take them as one, as a reply.
        on_drop_target(packet);
      } else if (!fs_.on_request(link_, files_, packet)) {
        fs_.on_reply(files_, packet);
      }
      return;
    case PacketType::Tunnel:
      // The permission goes in as an argument instead of stopping the packet here, so the decision
      // on a refused open is left to the tunnels. Terminals work the same way.
      tunnels_.on_open(packet, (perms & kPermTunnels) != 0, lan_targets_.load());
      return;
    case PacketType::ReverseInvite:
      on_reverse_invite(packet);
      return;
    case PacketType::Terminal:
      terms_.on_packet(packet, (perms & kPermTerminal) != 0 && !view_only_now());
      update_terminal_count();
      return;
    case PacketType::Print:
      print_.on_answer(packet);
      return;
    case PacketType::TcpPunch:
      on_tcp_punch(packet);
      return;
    case PacketType::Logon:
      on_logon(packet);
      return;
    case PacketType::Chat:
      on_chat(packet);
      return;
    default:
      // The rest
      // travel the other way or are not used.
      return;
  }
}

void HostEngine::update_terminal_count() {
  const int open = static_cast<int>(terms_.count());
  // Called after every terminal packet, so listeners are told just when the number has changed.
  if (open == open_terminals_) return;
  open_terminals_ = open;
  terminals_open.notify(open);
}

// Turns a position given as fractions of the picture, 0 to 1, into a desktop pixel of the captured
// area.
POINT HostEngine::captured_pixel(float x, float y) const {
  RECT rect;
  uint32_t rotation;
  {
    // Rectangle and rotation are copied under one lock so that they belong to the same
    // update_geometry call; the mapping then runs without the lock.
    std::lock_guard<std::mutex> lock(geometry_mutex_);
    rect = geometry_rect_;
    rotation = geometry_rotation_;
  }
  // With no usable capture rectangle, the primary screen at origin 0,0 stands in.
  if (rect.left >= rect.right || rect.top >= rect.bottom) {
    rect = RECT{0, 0, injector_.system.metric(SM_CXSCREEN), injector_.system.metric(SM_CYSCREEN)};
  }
  // The rotation is undone on the fractions, before they are scaled to the rectangle.
  unrotate(rotation, &x, &y);
  return pixel_of(rect, x, y);
}

void HostEngine::on_drop_target(const Packet& packet) {
  std::wstring folder;
  bool valid = packet.payload.size() == kDropQueryBytes;
  float x = 0, y = 0;
  if (valid) {
    std::memcpy(&x, packet.payload.data(), 4);
    std::memcpy(&y, packet.payload.data() + 4, 4);
    const uint32_t perms = perms_.load();
    // Both edges, 0 and 1, are accepted. The controller needs the input and the files permission
    // together.
    valid = std::isfinite(x) && std::isfinite(y) && x >= 0 && x <= 1 && y >= 0 && y <= 1 &&
            !view_only_now() && (perms & kPermInput) && (perms & kPermFiles) && !system_host_;
  }
  if (valid) {
    const POINT p = captured_pixel(x, y);
    HWND under = WindowFromPoint(p);
    // The point may hit a child control; its top-level window is the one whose class tells the
    // desktop and Explorer apart from other programs.
    HWND root = under ? GetAncestor(under, GA_ROOT) : nullptr;
    const std::wstring cls = root ? class_of(root) : std::wstring();
    // The shell's desktop windows.
    if (cls == L"Progman" || cls == L"WorkerW") {
      folder = user_known_folder(FOLDERID_Desktop);
    } else if (cls == L"CabinetWClass" || cls == L"ExploreWClass") {
      // S_FALSE, for a thread already initialised, also counts as success and needs its own
      // CoUninitialize. A failure such as RPC_E_CHANGED_MODE must not be balanced, or COM would
      // lose a reference this code does not hold.
      const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      folder = explorer_folder_path(root);
      if (SUCCEEDED(com)) CoUninitialize();
    }
    LOG_INFO("drop target at (%d,%d): %s", static_cast<int>(p.x), static_cast<int>(p.y),
             folder.empty() ? "desktop (nothing under the point)" : "folder");
    // Other programs' windows, and Explorer windows without a folder path, fall back to the
    // desktop.
    if (folder.empty()) folder = user_known_folder(FOLDERID_Desktop);
  }
  std::string text = wide_to_utf8(folder);
  // Emptied rather than cut, since a shortened path could name a different folder.
  if (text.size() > kMaxFsText) text.clear();
  Packet answer;
  answer.type = static_cast<uint32_t>(PacketType::RemoteFs);
  answer.a = packet.a;
  answer.sub = kFsDropAnswer;
  answer.payload.assign(text.begin(), text.end());
  link_->send(std::move(answer));
}

}  // namespace kelvaron
