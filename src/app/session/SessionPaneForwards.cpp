// Port forwards of the session: a local port of 127.0.0.1 carried to a
// target on the host's side by the session's tunnel ends, started from a
// command, from the forwards dialog, or by the system remote desktop action,
// and the notes of forwarded connections the host refused.
#include <windows.h>
#include <shellapi.h>

#include <cwctype>
#include <memory>

#include "app/kit/Dialog.h"
#include "app/session/SessionPane.h"
#include "app/shell/TextFormat.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/shell/Launch.h"
#include "core/tunnel/TunnelTarget.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// This bit says the host can carry forwards, the next one that this session may use them.
// forwardingAvailable needs both, and a session that is not idle.
constexpr uint32_t kHostCapPortForward = 0x8000000;
constexpr uint32_t kPermissionPortForward = 0x20;
constexpr uint32_t kForwardNoteMs = 9000;
constexpr int32_t kForwardTargetChars = 64;
constexpr int32_t kForwardPortChars = 5;
// Also the text openRdp compares with the targets of running forwards, so both uses must share one
// spelling.
constexpr char kDesktopTarget[] = "127.0.0.1:3389";

// KELVARON_NO_MSTSC, read once per process: the remote desktop client is
// never started, only logged.
bool no_mstsc_switch() {
  static const bool on = get_env("KELVARON_NO_MSTSC") == "1";
  return on;
}

// A whole decimal number in 1..65535; 0 for anything else.
uint16_t parse_port(const std::wstring& text) {
  // Five digits reach at most 99999, so the sum below cannot overflow. Leading zeros count towards
  // the length: "00080" is 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return 0;
  uint32_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - L'0');
  }
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// Carries the outcome from the dialog's validate callback to onInputs. Port 0 means that no
// forward was started.
struct ForwardResult {
  uint16_t port = 0;
  std::string target;
};

}  // namespace

// Matches the engine's error strings word for word; a text that differs falls through to the hint
// about the format.
std::wstring forward_error_text(const std::string& error) {
  if (error == "local port in use") return L"端口已被占用";
  if (error == "too many forwards") return L"转发数量已达上限";
  return L"格式：主机:端口";
}

bool SessionPane::forwardingAvailable() const {
  return engine->state() != SessionEngine::Idle && (engine->host_caps() & kHostCapPortForward) &&
         (permissions & kPermissionPortForward);
}

// Returns the local port in use, which matters when localPort is 0 and the engine picks one. 0
// means failure, which is logged but not shown to the user.
uint16_t SessionPane::forwardPort(uint16_t localPort, const std::string& target) {
  if (!forwardingAvailable()) {
    LOG_WARN("tunnel: not available in this session (old host or no permission)");
    return 0;
  }
  std::string error;
  const uint16_t port = engine->forward(localPort, target, &error);
  if (port == 0) {
    LOG_WARN("tunnel: cannot forward to %s: %s", target.c_str(), error.c_str());
    return 0;
  }
  return port;
}

// The dialog starts the forward while it validates the input, and onInputs only reports it. That
// way a refusal by the engine, such as a port in use, comes back as the validation message.
void SessionPane::showPortForwards() {
  if (!forwardingAvailable()) return;
  auto result = std::make_shared<ForwardResult>();
  DialogSpec spec;
  spec.title = L"端口转发";
  spec.message = L"本机程序访问 127.0.0.1:端口，即访问对方的对应地址。会话结束时自动停止";
  spec.icon = Icon::Link;
  spec.okText = L"开始转发";
  // The order of the two inputs fixes the indexes in validate: values[0] is the target, values[1]
  // the local port.
  spec.inputs.push_back(DialogInput{L"对方地址:端口，如 127.0.0.1:8080", L"", kForwardTargetChars, false});
  spec.inputs.push_back(DialogInput{L"本机端口（选填）", L"", kForwardPortChars, false});
  for (const ForwardInfo& f : engine->forwards()) {
    const uint16_t port = f.local_port;
    // The stop action captures the engine pointer and the port by value, so it depends neither on
    // the pane nor on the loop variable.
    spec.rows.push_back(DialogRow{format_text(L"本机 127.0.0.1:%1  →  对方 %2",
                                              {std::to_wstring(port), utf8_to_wide(f.target)}),
                                  L"停止", [engine = engine, port] { engine->stop_forward(port); }});
  }
  if (!spec.rows.empty()) spec.rowsTitle = L"正在转发";
  SessionEngine* const session = engine;
  spec.validate = [session, result](const std::vector<std::wstring>& values) -> std::wstring {
    const std::string target = wide_to_utf8(trim_blanks(values.size() > 0 ? values[0] : L""));
    const std::wstring portText = trim_blanks(values.size() > 1 ? values[1] : L"");
    TunnelTarget parsed;
    if (!parse_tunnel_target(target, &parsed)) return L"格式：主机:端口";
    // An empty field keeps 0, any free port. A typed "0" is refused, because parse_port returns 0
    // for whatever is out of range.
    uint16_t port = 0;
    if (!portText.empty()) {
      port = parse_port(portText);
      if (port == 0) return L"端口范围 1–65535";
    }
    std::string error;
    const uint16_t used = session->forward(port, target, &error);
    if (used == 0) {
      LOG_WARN("tunnel: cannot forward to %s: %s", target.c_str(), error.c_str());
      return forward_error_text(error);
    }
    result->port = used;
    result->target = target;
    // The empty text means the input is accepted.
    return L"";
  };
  std::weak_ptr<bool> token = alive;
  spec.onInputs = [this, token, result](bool accepted, const std::vector<std::wstring>&) {
    // Reports only an accepted dialog with a forward behind it, and only while the pane still
    // exists.
    if (token.expired() || !accepted || result->port == 0) return;
    showNote(0,
             format_text(L"已转发：本机 127.0.0.1:%1  →  对方 %2",
                         {std::to_wstring(result->port), utf8_to_wide(result->target)}),
             kNoteInfo, kForwardNoteMs, L"");
  };
  showAsk(std::move(spec));
}

void SessionPane::openRdp() {
  if (!forwardingAvailable()) return;
  // The system's remote desktop client would run with the system's rights
  // on this desktop, and its file dialogs start anything.
  if (!launch_allowed("the system remote desktop client")) {
    showNote(0, L"服务模式下无法打开系统远程桌面", kNoteWarning, 0, L"");
    return;
  }
  uint16_t port = 0;
  // A forward to the same target is used again, so repeated calls do not use up local ports. If
  // several match, the last one wins.
  for (const ForwardInfo& f : engine->forwards()) {
    if (f.target == kDesktopTarget) port = f.local_port;
  }
  if (port == 0) {
    std::string error;
    // Local port 0 lets the engine pick a free one, which then goes into the client's arguments.
    port = engine->forward(0, kDesktopTarget, &error);
    if (port == 0) {
      LOG_WARN("tunnel: cannot forward to %s: %s", kDesktopTarget, error.c_str());
      showNote(0, L"端口转发失败：" + forward_error_text(error), kNoteWarning, 0, L"");
      return;
    }
  }
  // The client is pointed at the local end of the tunnel, not at the host: with port 50000 the
  // argument ends in ":50000".
  const std::wstring arguments = L"/v:127.0.0.1:" + std::to_wstring(port);
  // With the switch set, the forward is still made and the closing note still shown; only the
  // start of the client is left out.
  if (no_mstsc_switch()) {
    LOG_INFO("tunnel: would start mstsc %s", wide_to_utf8(arguments).c_str());
  } else {
    if (!launch_shell_open(owner, L"mstsc.exe", arguments, "the system remote desktop client")) {
      LOG_WARN("tunnel: mstsc did not start (%lu)", GetLastError());
      showNote(0, L"无法启动系统远程桌面", kNoteWarning, 0, L"");
      return;
    }
  }
  showNote(0, L"正在打开系统远程桌面，请输入对方的 Windows 账户和密码", kNoteInfo, kForwardNoteMs, L"");
}

// Reports a refusal by the host for a single connection. The forward itself is not stopped here.
void SessionPane::onForwardFailed(uint32_t reason, const std::wstring& target) {
  showNote(0, tunnel_refusal_text(reason, wide_to_utf8(target)), kNoteWarning, kForwardNoteMs, L"");
}

}  // namespace kelvaron
