// Remote printing on this computer: the controller's request switches the
// virtual printer on or off, the controller hears how that went, each
// spooled document goes to the controller or is dropped, and the person at
// this computer reads what happened in toasts.
#include <windows.h>

#include <utility>

#include "app/host/PrintJobTitle.h"
#include "app/main/host/HostSide.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/host/HostEngine.h"
#include "engine/print/HostPrintService.h"
#include "ui/draw/Theme.h"

namespace kelvaron {

namespace {

// Carries remote printing between the main HostEngine and HostPrintService. The controller's wish
// passes through onPrintRequest to the service, whose outcome returns in onPrintSetup and is
// answered to the controller. printWanted_ holds what was last asked for, sessionPrinting_ what is
// really in effect, and onPrintJob sends a document only while the latter is set and the engine is
// serving. A spool file that is not handed to the engine is deleted here.
std::function<HostPrintServiceSeams()> g_printSeams;

// An empty path is skipped and a file that is already gone counts as deleted; other failures are
// only logged, so the caller carries on.
void deleteSpoolFile(const std::wstring& path) {
  if (!path.empty() && !DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    LOG_WARN("print: the spool file could not be deleted (%lu)", GetLastError());
  }
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_print_service_seams_for_tests(std::function<HostPrintServiceSeams()> seams) { g_printSeams = std::move(seams); }
#endif

// Needs hostEngine_ to exist. All signals are connected before the service starts, so a job or
// answer that comes right at the start finds its handler.
void HostSide::wirePrint() {
  assert_ui_thread();
  printService_ = std::make_unique<HostPrintService>(launchOptions_.profile,
                                                    g_printSeams ? g_printSeams() : HostPrintServiceSeams{});
  auto keep = [this](Connection c) { connections_.push_back(std::move(c)); };
  keep(hostEngine_->remote_printing.connect([this](bool on) { onPrintRequest(on); }));
  keep(printService_->requested.connect([this](bool on, uint32_t state) { onPrintSetup(on, state); }));
  keep(printService_->job_arrived.connect(
      [this](std::wstring file, std::wstring document, uint64_t size, bool whileAway) {
        onPrintJob(file, document, size, whileAway);
      }));
  keep(hostEngine_->print_results().connect(
      [this](uint32_t result, std::wstring document) { onPrintResult(result, document); }));
  // Listens on the pipe when the printer is installed; logs a taken pipe.
  printService_->start();
}

void HostSide::onPrintRequest(bool on) {
  assert_ui_thread();
  LOG_INFO("print: the controller asks for remote printing %s", on ? "on" : "off");
  // An "off" with nothing switched on is dropped, so the service is not asked to undo what was
  // never requested. A repeated "on" is still passed through.
  if (!on && !printWanted_) return;
  printWanted_ = on;
  printService_->request(on);
}

void HostSide::onPrintSetup(bool on, uint32_t state) {
  assert_ui_thread();
  // A switch-on that finished after the controller asked for off is stale.
  if (on && !printWanted_) return;
  // Printing is on only if it was requested and the service reports Ready; any other state with on
  // set is a failed switch-on.
  const bool now = on && state == static_cast<uint32_t>(PrintRequestResult::Ready);
  // Keeps the previous value so the toasts follow changes: false to true announces the printer,
  // true to false says it was closed, and a failure is reported only if printing was not on
  // before. A repeated Ready shows nothing.
  const bool was = std::exchange(sessionPrinting_, now);
  hostEngine_->swap_session_printing(now);
  // The answer needs a running session, whereas the engine's printing flag above is updated in
  // either case.
  if (hostEngine_->state() == kHostServing) {
    hostEngine_->answer_print_request(state);
    LOG_INFO("%s: answered %u", "remote printing", state);
  }
  LOG_INFO("print: remote printing is %s for this session (state %u)", now ? "on" : "off", state);
  if (now && !was) {
    frame_.toast(theme::Info, format_text(L"对方已开启远程打印，打印机：%1", {printService_->names().printer}), false);
  } else if (!now && was) {
    frame_.toast(theme::Info, L"远程打印已关闭", false);
  } else if (on && !now) {
    frame_.toast(theme::Warning,
          state == static_cast<uint32_t>(PrintRequestResult::NeedAdmin) ? L"远程打印开启失败：未获得管理员权限"
                                                                         : L"远程打印开启失败：无法安装打印机",
          false);
  }
}

// Each job ends in one of three ways: dropped because it was printed while the program was not
// running, queued for the controller, or dropped because no session has printing on. The user gets
// a toast each time.
void HostSide::onPrintJob(const std::wstring& spoolFile, const std::wstring& document, uint64_t size,
                            bool whileAway) {
  assert_ui_thread();
  const std::wstring title = print_job_title(document);
  const unsigned long long bytes = size;
  if (whileAway) {
    deleteSpoolFile(spoolFile);
    LOG_INFO("print: a job of %llu bytes printed while the program was not running was dropped", bytes);
    frame_.toast(theme::Warning, format_text(L"%1未送出：打印时澄隼未运行", {title}), false);
    return;
  }
  if (sessionPrinting_ && hostEngine_->state() == kHostServing) {
    LOG_INFO("print: a job of %llu bytes goes to the controller", bytes);
    // The spool file is not deleted on this path, because the engine is given its path and the
    // document still has to be sent.
    hostEngine_->queue_print_job(spoolFile, document);
    frame_.toast(theme::Info, format_text(L"正在将%1发送到对方打印", {title}), false);
    return;
  }
  deleteSpoolFile(spoolFile);
  LOG_INFO("print: a job of %llu bytes was dropped, no session has remote printing on", bytes);
  frame_.toast(theme::Warning, L"打印内容未送出：暂无开启远程打印的会话", false);
}

// Turns the controller's result into a toast: 1 is printed, 2 is saved as a file for lack of a
// printer, 4 is a transfer error. Any other value, 3 included, is shown as not accepted by the
// printer.
void HostSide::onPrintResult(uint32_t result, const std::wstring& document) {
  assert_ui_thread();
  const std::wstring title = print_job_title(document);
  switch (result) {
    case 1:
      frame_.toast(theme::Success, format_text(L"%1已在对方打印", {title}), false);
      return;
    case 2:
      frame_.toast(theme::Info, format_text(L"对方无可用打印机，%1已存为文件", {title}), false);
      return;
    case 4:
      frame_.toast(theme::Warning, format_text(L"%1传输出错，未打印", {title}), false);
      return;
    default:
      frame_.toast(theme::Warning, format_text(L"对方打印机未接收%1", {title}), false);
      return;
  }
}

}  // namespace kelvaron
