// The diagnostics card at the end of the settings tab "关于": a short text
// about this program and computer for a bug report, and the log file shown
// in the file manager.
#include <windows.h>

#include <memory>

#include "app/kit/Buttons.h"
#include "app/kit/Page.h"
#include "app/kit/Prompts.h"
#include "app/kit/TextView.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/ShellOpen.h"
#include "core/api/ApiBase.h"
#include "core/base/DataDir.h"
#include "core/base/SystemVersion.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/clip/Clipboard.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {
namespace {

// Used by both buttons of the card so that they stay equally tall.
constexpr float kDiagnosticsButtonHeight = 30;

// An empty path is answered without asking the system, and a folder of that name does not count,
// so openLogs moves on to its next candidate in both cases.
bool fileExists(const std::wstring& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A provider's text: "（不可用）" without one, `empty` for an empty answer.
std::wstring providedText(const std::function<std::wstring()>& provider, const wchar_t* empty) {
  // Calling an empty std::function throws, so a provider that was not set has to be caught before
  // the call.
  if (!provider) return L"（不可用）";
  const std::wstring text = provider();
  return text.empty() ? std::wstring(empty) : text;
}

}  // namespace

// The name depends on major and build only; minor appears just inside the brackets. The 64 is
// fixed text, not read from the system.
std::wstring windowsVersionText(uint32_t major, uint32_t minor, uint32_t build) {
  return format_text(L"%1（%2.%3.%4，%5 位）", {windows_product_name(major, build), std::to_wstring(major),
                                                std::to_wstring(minor), std::to_wstring(build), L"64"});
}

std::wstring windowsVersionText() {
  SystemVersion v;
  // The fields of v are read only after success; on failure the text carries no numbers at all.
  if (!read_system_version(&v)) return L"Windows（版本未知）";
  return windowsVersionText(v.major, v.minor, v.build);
}

void SettingsPage::buildDiagnostics(Box* column) {
  Box* card = column->Add(std::make_unique<Panel>(20.0f, 14.0f, 6.0f));
  card->align = Stretch;
  addSection(card, L"诊断与反馈");
  addParagraph(card, L"反馈问题时请附上诊断信息和日志（不含密码）");
  addSpacer(card, 0, 2);
  Box* buttons = makeBox(card, Horizontal, 8, Center);
  ActionButton* copy = buttons->Add(std::make_unique<ActionButton>(L"复制诊断信息", ActionButton::Tinted, Icon::Copy, kNoIcon));
  copy->height = kDiagnosticsButtonHeight;
  copy->onClick = [this] { copyDiagnostics(); };
  ActionButton* logs = buttons->Add(std::make_unique<ActionButton>(L"打开日志", ActionButton::Tinted, Icon::FileText, kNoIcon));
  logs->height = kDiagnosticsButtonHeight;
  logs->tooltip = L"在资源管理器中显示日志文件";
  logs->onClick = [this] { openLogs(); };
  addSpacer(card, 0, 2);
  TextView* warning = card->Add(std::make_unique<TextView>(L"请勿发送整个数据目录，其中包含设备密钥",
                                                           static_cast<int>(ui::TextStyle::Caption), Ink::Warning));
  warning->wrap = true;
  // The card owns the widget; this is a borrowed pointer into it.
  diagnosticsWarning = warning;
}

// Built anew on each call from the state of that moment, one "\r\n" line per fact, so a copy made
// later can show another device code or server.
std::wstring SettingsPage::diagnosticsText() const {
  const bool elevated = isElevated ? isElevated() : false;
  // The service flag wins over elevation: a process with both is reported as the service
  // interface. An empty isElevated counts as not elevated.
  const wchar_t* rights = is_system_agent.load() ? L"系统权限（服务模式界面）" : elevated ? L"管理员" : L"普通";
  std::wstring text = format_text(L"%1 %2\r\n", {L"澄隼 Kelvaron", utf8_to_wide(kProgramVersion)});
  text += format_text(L"系统：%1\r\n", {windowsVersionText()});
  text += format_text(L"运行权限：%1\r\n", {rights});
  text += format_text(L"数据目录：%1\r\n", {data_dir()});
  // A provider that answers "" gives "（获取中）", while no provider at all gives "（不可用）", so the two
  // cases can be told apart in a report.
  text += format_text(L"设备代码：%1\r\n", {providedText(deviceCodeText, L"（获取中）")});
  text += format_text(L"服务器：%1\r\n", {providedText(serverText, L"（未知）")});
  return text;
}

void SettingsPage::copyDiagnostics() {
  if (clipboard_set_text(wide_to_utf8(diagnosticsText()))) {
    // notify drops a success text repeated within its time limit, so quick repeated clicks show
    // one toast, while a failure is shown each time.
    notify(theme::Success, L"诊断信息已复制");
  } else {
    notify(theme::Danger, L"复制失败，请重试");
  }
}

void SettingsPage::openLogs() {
  // Comes first so that in service mode no log is looked up and the shell is not called.
  if (refuseInServiceMode(this)) return;
  // The logger names the file it writes to under its own lock.
  const std::wstring current = current_log_path();
  // A file that exists but that the shell fails to show also falls through to the next candidate,
  // not just a missing one.
  if (fileExists(current) && shell_show_in_folder(current)) return;
  const std::wstring latest = latest_log_file();
  if (fileExists(latest) && shell_show_in_folder(latest)) return;
  shell_open(log_root_dir() + L"\\logs");
}

}  // namespace kelvaron
