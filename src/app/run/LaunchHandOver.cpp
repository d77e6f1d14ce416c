/*
 * Turns a second launch into one tab-separated command and tries to give it to the running
 * instance. hand_over_launch builds the command with pipe_command_for, sends it, and maps the
 * outcome to an exit code, or to -1 when this launch should carry on as the first instance.
 */
#include "app/run/LaunchHandOver.h"

#include "app/shell/SingleInstance.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {
namespace {

constexpr wchar_t kChineseProductName[] = L"澄隼";

// Files wins over view-only. A link launch adds its prefix, so view-only from a link gives
// "link-view" and a plain link gives "link".
std::string connect_mode(const LaunchOptions& options) {
  const std::string second = options.files ? "files" : options.view_only ? "view" : "";
  if (!options.from_link) return second;
  return second.empty() ? "link" : "link-" + second;
}

}  // namespace

DialogSpec already_running_dialog_spec() {
  DialogSpec spec;
  spec.title = format_text(L"%1已在运行", {kChineseProductName});
  spec.message = format_text(L"请从任务栏托盘打开%1", {kChineseProductName});
  spec.okText = L"确定";
  spec.cancelText.clear();
  spec.icon = icons::Icon::Info;
  return spec;
}

std::string pipe_command_for(const LaunchOptions& o) {
  const auto u = [](const std::wstring& text) { return wide_to_utf8(text); };
  if (!o.connect.empty()) {
    // A password is never passed on from a link. The field stays, only empty, so the mode keeps
    // its place: "connect\t123\t\tlink-view".
    const std::string password = o.from_link ? std::string() : u(o.code);
    return "connect\t" + u(o.connect) + "\t" + password + "\t" + connect_mode(o);
  }
  if (!o.devices.empty()) return "devices\t" + u(o.devices);
  if (!o.app.empty()) return "app\t" + u(o.app);
  if (!o.send.empty()) return "send\t" + u(o.send) + "\t" + u(o.dest);
  if (!o.pull.empty()) return "pull\t" + u(o.pull) + "\t" + u(o.dest);
  if (!o.xfer.empty()) return "xfer\t" + u(o.xfer);
  if (o.transfer) return "xfer\topen";
  if (!o.session.empty()) return "session\t" + u(o.session);
  return "raise";
}

int hand_over_launch(SingleInstance& record, const LaunchOptions& options) {
  // A service start ends quietly, with neither a command nor a dialog.
  if (options.from_service) return 0;
  const std::string command = pipe_command_for(options);
  // A start into the notification area does not bring the running window forward.
  if (options.tray && command == "raise") return 0;
  const int r = hand_over(record, command);
  if (r == kHandOverTaken) return 0;
  // The lock came free during the hand-over and this launch now holds it, so it goes on starting.
  if (r == kHandOverLockTaken) return -1;
  LOG_ERROR("another instance holds the single-instance mutex but its pipe is unreachable");
  runDialog(already_running_dialog_spec());
  return 2;
}

}  // namespace kelvaron
