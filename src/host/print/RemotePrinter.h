// The host's virtual printer: a printer on the XPS Document Writer driver
// whose port is a named pipe this program serves. Installation and removal
// go through the print spooler; the listener turns each job the spooler
// writes to the pipe into one spool file and hands it on.
//
// Only the spooler may deliver jobs: a pipe client is served only when it is
// the spooler's process and the printer's queue holds a job; any other
// client is turned away with a warning, no file and no callback.
//
// Threads: start and stop on the owner's thread; the listener thread calls
// the job callback. Installation and removal block their caller.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/UniqueHandle.h"
#include "core/print/PrintSpooler.h"

namespace kelvaron {

constexpr uint64_t kPrinterMaxJobBytes = 268435456;  // 256 MiB
constexpr DWORD kPrinterPipeBuffer = 65536;
constexpr size_t kPrinterQueueLimit = 64;
constexpr int kPrinterDrainPolls = 100;  // of 200 ms, for the queue to empty before removal
constexpr DWORD kPrinterDrainPollMs = 200;
constexpr int kPrinterPortDeleteTries = 20;
constexpr DWORD kPrinterPortDeletePauseMs = 150;

extern const wchar_t kRemotePrinterName[];  // "澄隼 Kelvaron 远程打印"

struct RemotePrinterNames {
  std::wstring printer;  // with " (profile)" for a named profile
  std::wstring pipe;     // "\\.\pipe\KelvaronPrint" with "-profile"; also the port's name
};

RemotePrinterNames remote_printer_names(const std::wstring& profile);

enum class PrinterSetup : uint32_t {
  Done = 0,            // also: nothing to do, or a dry run
  NeedAdmin = 1,
  NoDriver = 2,
  QueueBusy = 3,
  SpoolerRefused = 4,
};
const char* printer_setup_text(PrinterSetup result);

// What installation and removal need of the system.
struct PrinterSystem {
  PrintSpooler* spooler = nullptr;  // null: the system spooler
  std::function<bool()> elevated;   // empty: is_elevated
};

// The shortest installed driver name that begins with "Microsoft XPS
// Document Writer"; empty when there is none.
std::wstring find_xps_driver(PrintSpooler& spooler);

PrinterSetup remote_printer_create(const RemotePrinterNames& names, const PrinterSystem& system = {});
PrinterSetup remote_printer_remove(const RemotePrinterNames& names, const PrinterSystem& system = {});

// The setup items "printer" and "printer-off" for the current profile; the
// process exit code (0 only on success).
int run_printer_setup_item(const std::wstring& item, const PrinterSystem& system = {});

// What the listener needs of the system; tests stand in their own.
struct RemotePrinterSeams {
  PrintSpooler* spooler = nullptr;                       // null: the system spooler
  std::function<bool(uint32_t pid)> is_spooler_process;  // empty: the "Spooler" service's process
  // Creates one pipe instance; `first` demands the first instance of the name.
  std::function<HANDLE(const std::wstring& path, bool first)> create_pipe;
};

class RemotePrinter {
 public:
  using JobCallback =
      std::function<void(const std::wstring& file, const std::wstring& document, uint64_t size, bool already_waiting)>;
  using Seams = RemotePrinterSeams;

  explicit RemotePrinter(Seams seams = {});
  ~RemotePrinter();  // stop
  RemotePrinter(const RemotePrinter&) = delete;
  RemotePrinter& operator=(const RemotePrinter&) = delete;

  // true at once when already listening; false when the pipe cannot be had.
  bool start(const RemotePrinterNames& names, const std::wstring& spool_folder, JobCallback on_job);
  void stop();
  bool listening() const { return listening_; }

 private:
  void run();
  bool serve(HANDLE pipe);
  bool client_is_spooler(HANDLE pipe, SpoolJob* current);
  uint64_t receive(HANDLE pipe, const std::wstring& file);

  Seams seams_;
  RemotePrinterNames names_;
  std::wstring spool_folder_;
  JobCallback on_job_;
  std::thread thread_;
  UniqueHandle stop_event_;
  HANDLE pending_ = INVALID_HANDLE_VALUE;  // the instance waiting for a client; listener thread, then stop
  std::atomic<bool> listening_{false};
  uint32_t job_counter_ = 0;
  std::vector<uint32_t> waiting_ids_;  // jobs already queued when listening began
};

// A pipe instance as the printer's port needs it: owner and SYSTEM full
// access, interactive users read and write, overlapped, byte mode, remote
// clients rejected, 64 KiB input buffer.
HANDLE create_printer_pipe(const std::wstring& path, bool first);

}  // namespace kelvaron
