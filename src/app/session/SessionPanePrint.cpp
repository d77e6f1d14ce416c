// Remote printing on the controller: the pane asks the host to offer its
// virtual printer, follows the host's answer, and hands each received
// document to the process's one print queue, whose worker prints it on a
// local printer or keeps it as a file and then tells the host how it went.
#include <windows.h>

#include <shlobj.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/host/PrintJobTitle.h"
#include "app/session/SessionPane.h"
#include "app/session/SessionPanePrint.h"
#include "app/shell/AppClock.h"
#include "core/base/KnownFolders.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/print/XpsPrint.h"
#include "core/signal/UiThread.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

namespace {

// The host's answers to a print request (control kind 52).
constexpr uint32_t kPrintAnswerOff = 0;
// The only answer that leaves remote printing on; onPrintAnswer treats every other code as off.
constexpr uint32_t kPrintAnswerOn = 1;
constexpr uint32_t kPrintAnswerNoFiles = 2;
constexpr uint32_t kPrintAnswerNotAllowed = 3;
constexpr uint32_t kPrintAnswerNoDriver = 4;
constexpr uint32_t kPrintAnswerFailed = 5;
// What the host is told of a job.
constexpr uint32_t kJobNotTaken = 3;
constexpr uint32_t kPrintPermissionFiles = 0x02;
constexpr wchar_t kHostPrinterName[] = L"澄隼 Kelvaron 远程打印";
constexpr uint32_t kHostFeaturePrinting = 0x1000;

// The mutex guards both jobs and started. Pushes come from the sessions, while the worker takes
// jobs from the front.
struct PrintQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<PrintQueueJob> jobs;
  // Set only after the thread has been created, so a failed start is tried again at the next push.
  bool started = false;
};

// Never deleted, because the detached worker may still be waiting on the condition variable while
// the process's static objects are destroyed.
PrintQueue& printQueue() {
  static PrintQueue* queue = new PrintQueue();  // lives until the process ends, as its worker does
  return *queue;
}

// Read by the worker without a lock, so it must not be replaced while a job is running.
XpsPrintEnv g_printEnv;

// KELVARON_PRINT_ASK_ANYWAY, read once: "1" asks without the checks.
bool printAskAnyway() {
  static const bool on = get_env("KELVARON_PRINT_ASK_ANYWAY") == "1";
  return on;
}

bool printLocallySupported() { return (feature_switches() & kFeaturePrint) != 0; }

// An empty path or a file that is already gone is not an error, so cleaning up twice does no harm.
void deleteReceived(const std::wstring& path) {
  if (!path.empty() && !DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    LOG_WARN("print: the received file could not be deleted (%lu)", GetLastError());
  }
}

}  // namespace

#if defined(KELVARON_TEST_BUILD)
void set_print_env_for_tests(XpsPrintEnv env) { g_printEnv = std::move(env); }
#endif

std::wstring print_output_folder() {
  // The variable is read once per process, while the known folders below are looked up on each
  // call. The path is only composed here, not created.
  static const std::wstring fromEnv = utf8_to_wide(get_env("KELVARON_PRINT_OUT_DIR"));
  if (!fromEnv.empty()) return fromEnv;
  for (const KNOWNFOLDERID* id : {&FOLDERID_Documents, &FOLDERID_Desktop}) {
    const std::wstring base = user_known_folder(*id);
    if (!base.empty()) return base + L"\\Kelvaron\\打印";
  }
  return {};
}

// The worker's loop, which does not return. Each job is moved out under the lock but run after it
// is released, so pushing does not wait for a printer.
void print_queue_run() {
  PrintQueue& queue = printQueue();
  for (;;) {
    PrintQueueJob job;
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      // The predicate covers spurious wakeups and jobs pushed before the worker began waiting.
      queue.wake.wait(lock, [&queue] { return !queue.jobs.empty(); });
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    job();
  }
}

bool print_queue_push(PrintQueueJob job) {
  PrintQueue& queue = printQueue();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    // The running job has already left the deque, so 16 can wait while one more prints.
    if (queue.jobs.size() >= kPrintQueueLimit) return false;
    queue.jobs.push_back(std::move(job));
    if (!queue.started) {
      try {
        // The worker starts with the first job. It blocks on the mutex held here, so the job just
        // added is still at the back if the start fails and pop_back removes exactly that one.
        std::thread(print_queue_run).detach();
        queue.started = true;
      } catch (const std::system_error& e) {
        LOG_ERROR("print: cannot start the print worker (%s)", e.what());
        queue.jobs.pop_back();
        return false;
      }
    }
  }
  // Notified after the lock is released, so the woken worker does not run straight into a held
  // mutex.
  queue.wake.notify_one();
  return true;
}

void SessionPane::wirePrint() {
  connections.push_back(engine->print_answer.connect([this](uint32_t code) { onPrintAnswer(code); }));
  connections.push_back(engine->print_received.connect(
      [this](uint32_t id, std::wstring file, std::wstring title) { onPrintJob(id, file, title); }));
}

// Only sends the request; remotePrinting changes when onPrintAnswer hears from the host. Until
// then a repeated call with the same value is not filtered by the first check.
void SessionPane::setRemotePrinting(bool on) {
  if (on == remotePrinting) return;
  const bool supported = (engine->host_features() & kHostFeaturePrinting) != 0 && printLocallySupported();
  // The checks apply to turning on only, so printing can still be turned off after a permission is
  // withdrawn.
  if (on && !printAskAnyway() && (!supported || viewOnly || !(permissions & kPrintPermissionFiles))) {
    const char* why = !supported ? "the host does not support it" : viewOnly ? "view only" : "no file permission";
    LOG_INFO("print: not asked (%s)", why);
    const wchar_t* note = !supported ? L"对方版本过低，不支持远程打印"
                          : (permissions & kPrintPermissionFiles) ? L"仅观看时无法使用远程打印"
                                                             : L"对方未授予文件传输权限";
    showNote(0, note, kNoteWarning, 0, L"");
    return;
  }
  LOG_INFO("print: asking the host to turn remote printing %s", on ? "on" : "off");
  const std::wstring problem = linkProblem();
  if (problem.empty() && supported) engine->request_print(on);
  if (!problem.empty()) {
    showNote(0, (on ? L"远程打印开启失败：" : L"远程打印关闭失败：") + problem, kNoteWarning, 0, L"");
    return;
  }
  // Turning off shows no progress; its note comes with the host's answer.
  if (!on || !supported) return;
  // onPrintAnswer clears this mark whatever the code.
  markBusy(&printingBusy);
  showNote(0, L"正在开启远程打印…", kNoteInfo, 0, L"");
  fire_callback(onChanged);
}

void SessionPane::onPrintAnswer(uint32_t code) {
  LOG_INFO("print: the host says remote printing is %u", code);
  printingBusy = 0;
  // Kept so that the plain on and off notes appear only on a real change; a repeated "on" stays
  // silent.
  const bool was = remotePrinting;
  remotePrinting = code == kPrintAnswerOn;
  // Jobs are taken only while the host has printing on for this pane and
  // printing is allowed here; any other job is refused by the engine.
  engine->set_print_enabled(remotePrinting && printLocallySupported());
  switch (code) {
    case kPrintAnswerOff:
      if (was) showNote(0, L"远程打印已关闭", kNoteInfo, 0, L"");
      break;
    case kPrintAnswerOn:
      if (!was) showNote(0, format_text(L"远程打印已开启，对方可选择打印机「%1」", {kHostPrinterName}), kNoteInfo, 0, L"");
      break;
    case kPrintAnswerNoFiles:
      showNote(0, L"对方未授予文件传输权限", kNoteWarning, 0, L"");
      break;
    case kPrintAnswerNotAllowed:
      showNote(0, L"对方未同意安装打印机", kNoteWarning, 0, L"");
      break;
    case kPrintAnswerNoDriver:
      showNote(0, L"对方缺少 XPS 打印驱动", kNoteWarning, 0, L"");
      break;
    case kPrintAnswerFailed:
      showNote(0, L"远程打印开启失败", kNoteWarning, 0, L"");
      break;
    // An unknown code has already turned printing off above and only lacks a note.
    default:
      break;
  }
  fire_callback(onChanged);
}

// Takes over the received file, so every path ends in deleting it: here when the job is refused,
// or on the worker once the print attempt returns.
void SessionPane::onPrintJob(uint32_t id, const std::wstring& file, const std::wstring& title) {
  if (!remotePrinting || !printLocallySupported()) {
    // The host sent a job nobody here asked for.
    LOG_WARN("print: job %u arrived while remote printing is off here, refused", id);
    deleteReceived(file);
    engine->answer_print(id, kJobNotTaken);
    return;
  }
  const std::wstring shown = print_job_title(title);
  // Remembers which connection the job came from, so that its result is not sent to a later one.
  const int64_t session = connectedSince;
  // A strong copy keeps the flag readable when the result arrives, even if the pane has let go of
  // it.
  std::shared_ptr<bool> live = alive;
  SessionPane* pane = this;
  // Everything is captured by value because the job outlives this call and runs on the worker. The
  // folder is worked out here, before the job is queued.
  PrintQueueJob job = [pane, live, session, id, file, title, shown, folder = print_output_folder()] {
    std::wstring where;
    const PrintOutcome outcome = print_xps_file(file, wide_to_utf8(title), folder, &where, g_printEnv);
    deleteReceived(file);
    // The worker leaves the pane alone; its notes and the engine's answer are handled back on the
    // UI thread.
    post_to_ui([pane, live, session, id, outcome, where, shown] {
      if (!*live) return;
      // After a reconnect the host gets no answer for the old job, but the user still sees below
      // how it ended.
      if (pane->connectedSince == session) pane->engine->answer_print(id, print_answer_for(outcome));
      switch (outcome) {
        case PrintOutcome::Printed:
          pane->showNote(0, format_text(L"%1已发送到打印机「%2」", {shown, where}), kNoteInfo, 0, L"");
          break;
        case PrintOutcome::PrintedToFile:
          pane->showNote(0, format_text(L"%1已保存为文件：%2", {shown, where}), kNoteInfo, 0, where);
          break;
        case PrintOutcome::SavedAsFile:
          // A warning although the document is kept, since no printer took it; the saved path goes
          // along as the note's action.
          pane->showNote(0, format_text(L"本机无可用打印机，%1已保存为文件：%2", {shown, where}), kNoteWarning, 0, where);
          break;
        default:
          pane->showNote(0, L"打印失败", kNoteWarning, 0, L"");
          break;
      }
    });
  };
  if (print_queue_push(std::move(job))) {
    LOG_INFO("print: job %u arrived, handing it to a local printer", id);
    showNote(0, format_text(L"正在打印%1", {shown}), kNoteInfo, 0, L"");
    return;
  }
  LOG_WARN("print: job %u refused, %zu jobs are already waiting for the printer", id, kPrintQueueLimit);
  // The refused job never ran, so its own cleanup did not happen and the file has to be deleted
  // here. A worker that cannot start ends up here too.
  deleteReceived(file);
  engine->answer_print(id, kJobNotTaken);
  showNote(0, L"打印任务过多，部分未接收", kNoteWarning, 0, L"");
}

}  // namespace kelvaron
