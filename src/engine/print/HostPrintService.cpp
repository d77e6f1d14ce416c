/*
 * Gets the remote printer ready on request and passes on the jobs printed to it. request opens the
 * listener, then answers at once or starts a worker that runs install_printer, which creates the
 * printer itself or through an elevated helper process; the result returns to the UI thread and
 * goes out through requested. Files from the listener go out through job_arrived. The shared flags
 * alive_ and worker_done_ let callbacks and a detached worker outlive the service.
 */
#include "engine/print/HostPrintService.h"

#include <objbase.h>
#include <shellapi.h>

#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/UniqueHandle.h"
#include "core/shell/Launch.h"
#include "core/signal/UiThread.h"

namespace kelvaron {

namespace {

// Runs the program elevated with the arguments and waits for it: its exit
// code, or nothing when it could not start (a declined prompt included),
// did not end in time or has no readable exit code.
std::optional<DWORD> run_elevated(const std::wstring& program, const std::wstring& arguments, bool* started) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // The process handle is needed for the wait below; NOASYNC keeps the launch within this call, as
  // this thread runs no message loop.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = arguments.c_str();
  info.nShow = SW_HIDE;
  // The program's own printer set-up, hidden, with a fixed command line.
  const BOOL ok = launch_shell(&info, "the printer set-up step", LaunchRule::OwnHelper);
  // Only a successful initialisation, S_FALSE included, may be balanced; one refused for a
  // different threading mode must not be.
  if (SUCCEEDED(com)) CoUninitialize();
  *started = ok && info.hProcess;
  if (!*started) {
    LOG_WARN("print: the elevated setup could not be started (%lu)", GetLastError());
    return std::nullopt;
  }
  UniqueHandle process(info.hProcess);
  // On a timeout the helper keeps running; started stays true, so the caller does not take this
  // for a declined prompt.
  if (WaitForSingleObject(process.get(), kPrinterSetupWaitMs) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return std::nullopt;
  return code;
}

}  // namespace

std::wstring printer_setup_arguments(const std::wstring& profile) {
  std::wstring out;
  if (!profile.empty()) out = L"--profile " + quote_argument(profile) + L" ";
  return out + L"--setup printer";
}

HostPrintService::HostPrintService(const std::wstring& profile, HostPrintServiceSeams seams)
    : seams_(std::move(seams)),
      names_(remote_printer_names(profile)),
      profile_(profile),
      spool_folder_(data_dir() + L"\\print-spool"),
      listener_([this] {
        // Listener and setup share one spooler unless the printer seams name their own; seams_
        // must be declared before listener_ for this.
        RemotePrinterSeams s = seams_.printer;
        if (!s.spooler) s.spooler = seams_.system.spooler;
        return s;
      }()) {}

HostPrintService::~HostPrintService() {
  *alive_ = false;
  if (worker_.joinable()) {
    // std::thread has no timed join, so the done flag is polled for a limited time; the helper's
    // prompt may stay open far longer.
    for (int i = 0; i < kPrintServiceJoinPolls && !*worker_done_; ++i) Sleep(kPrintServiceJoinPollMs);
    if (*worker_done_) {
      worker_.join();
    } else {
      worker_.detach();
    }
  }
  listener_.stop();
}

bool HostPrintService::printer_installed() {
  PrintSpooler& spooler = seams_.system.spooler ? *seams_.system.spooler : system_spooler();
  return spooler.printer_exists(names_.printer);
}

void HostPrintService::start() {
  // Without the printer the && skips listen, so the pipe stays closed until a request.
  if (printer_installed() && !listen()) {
    LOG_WARN("print: the remote printer is installed but its pipe is taken by another program");
  }
}

bool HostPrintService::listen() {
  if (listener_.listening()) return true;
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  return listener_.start(names_, spool_folder_,
                         [this, alive](const std::wstring& file, const std::wstring& document, uint64_t size,
                                       bool already_waiting) {
                           if (*alive) {
                             job_arrived.notify(file, document, size, already_waiting);
                           } else {
                             // The service no longer takes over the file, so it is deleted here.
                             DeleteFileW(file.c_str());
                           }
                         });
}

void HostPrintService::request(bool on) {
  if (!on) {
    // Off is only answered: the printer stays installed and the listener open.
    requested.notify(false, static_cast<uint32_t>(PrintRequestResult::Off));
    return;
  }
  // A second request during an installation gets no answer of its own; the running one reports.
  if (installing_) return;
  // The listener comes before the installation, so a failure here is answered without an elevation
  // prompt.
  if (!listen()) {
    requested.notify(true, static_cast<uint32_t>(PrintRequestResult::Failed));
    return;
  }
  if (printer_installed()) {
    requested.notify(true, static_cast<uint32_t>(PrintRequestResult::Ready));
    return;
  }
  installing_ = true;
  if (worker_.joinable()) worker_.join();  // an earlier one that finished
  *worker_done_ = false;
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  std::shared_ptr<std::atomic<bool>> done = worker_done_;
  // A worker still running at destruction is detached: it works on copies.
  worker_ = std::thread([this, alive, done, names = names_, profile = profile_, seams = seams_] {
    const PrintRequestResult result = install_printer(names, profile, seams);
    if (*alive) {
      post_to_ui([this, alive, result] {
        if (!*alive) return;
        // Cleared before notifying, so a handler may call request again.
        installing_ = false;
        requested.notify(true, static_cast<uint32_t>(result));
      });
    }
    *done = true;
  });
}

PrintRequestResult install_printer(const RemotePrinterNames& names, const std::wstring& profile,
                                   const HostPrintServiceSeams& seams) {
  PrintSpooler& spooler = seams.system.spooler ? *seams.system.spooler : system_spooler();
  auto installed = [&] { return spooler.printer_exists(names.printer); };
  if (installed()) return PrintRequestResult::Ready;
  const bool elevated = seams.system.elevated ? seams.system.elevated() : is_elevated();
  PrinterSetup setup = PrinterSetup::SpoolerRefused;
  if (elevated) {
    setup = remote_printer_create(names, seams.system);
  } else {
    const std::wstring program = seams.program.empty() ? module_path() : seams.program;
    bool started = false;
    const std::optional<DWORD> code = run_elevated(program, printer_setup_arguments(profile), &started);
    if (!started) {
      setup = PrinterSetup::NeedAdmin;
    } else {
      // A missing or non-zero exit code counts as refused, which ends as Failed.
      setup = code && *code == 0 ? PrinterSetup::Done : PrinterSetup::SpoolerRefused;
    }
  }
  // Exit code 0 is not enough: the spooler must also report the printer, otherwise the answer is
  // Failed.
  if (setup == PrinterSetup::Done && installed()) return PrintRequestResult::Ready;
  PrintRequestResult result = PrintRequestResult::Failed;
  if (setup == PrinterSetup::NeedAdmin) result = PrintRequestResult::NeedAdmin;
  if (setup == PrinterSetup::NoDriver) result = PrintRequestResult::NoDriver;
  LOG_WARN("print: the remote printer was not installed: %s", printer_setup_text(setup));
  return result;
}

}  // namespace kelvaron
