// The host's print service: keeps the virtual printer's pipe listener
// running, installs the printer on request (through the program's own
// elevated "--setup printer" when this process is not elevated) and reports
// results and arrived jobs to the interface.
//
// Threads: construction, start, listen, request and destruction on the UI
// thread; the listener thread fires job_arrived; the install worker reports
// through a task posted to the UI thread. `alive_` and `worker_done_` are
// shared with those threads; `installing_` is read and written on the UI
// thread only.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/signal/Signal.h"
#include "host/print/RemotePrinter.h"

namespace kelvaron {

constexpr DWORD kPrinterSetupWaitMs = 90000;
constexpr int kPrintServiceJoinPolls = 150;  // of 10 ms, for the install worker at destruction
constexpr DWORD kPrintServiceJoinPollMs = 10;

// Results of request, also the value of the PrintAnswer control kind.
enum class PrintRequestResult : uint32_t {
  Off = 0,
  Ready = 1,
  NeedAdmin = 3,
  NoDriver = 4,
  Failed = 5,
};

struct HostPrintServiceSeams {
  PrinterSystem system;        // the spooler and the elevation check
  RemotePrinterSeams printer;  // the listener's
  std::wstring program;        // run elevated for "--setup printer"; empty: this program
};

// The installation behind request(true), run on the install worker.
PrintRequestResult install_printer(const RemotePrinterNames& names, const std::wstring& profile,
                                   const HostPrintServiceSeams& seams);

// "--setup printer", preceded for a named profile by --profile and the
// profile in quotes.
std::wstring printer_setup_arguments(const std::wstring& profile);

class HostPrintService {
 public:
  explicit HostPrintService(const std::wstring& profile, HostPrintServiceSeams seams = {});
  ~HostPrintService();
  HostPrintService(const HostPrintService&) = delete;
  HostPrintService& operator=(const HostPrintService&) = delete;

  // (asked to turn on, result code of PrintRequestResult)
  Signal<bool, uint32_t> requested;
  // (spool file, document name, size, already waiting when listening began)
  Signal<std::wstring, std::wstring, uint64_t, bool> job_arrived;

  // At the interface's start: listens when the printer is installed.
  void start();
  bool listen();
  void request(bool on);
  bool installing() const { return installing_; }
  const RemotePrinterNames& names() const { return names_; }
  const std::wstring& spool_folder() const { return spool_folder_; }

 private:
  bool printer_installed();

  HostPrintServiceSeams seams_;
  RemotePrinterNames names_;
  std::wstring profile_;
  std::wstring spool_folder_;
  RemotePrinter listener_;
  std::thread worker_;
  bool installing_ = false;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> worker_done_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace kelvaron
