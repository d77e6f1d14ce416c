// Printing a received job (an XPS document in a file) at the controller:
// on a local printer through the XPS print API, or, when no usable printer
// exists, kept as a file in a folder the caller names. Never printed back to
// this program's own virtual printer.
//
// print_xps_file blocks its caller (a worker thread) for up to two minutes
// and enters and leaves its own COM apartment. The XPS print API and the
// spooler are seams: Wine has no printers, and its xpsprint.dll ends the
// process when StartXpsPrintJob is called, so the system API treats it as
// missing there.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/print/PrintSpooler.h"

namespace kelvaron {

constexpr DWORD kXpsCompletionWaitMs = 120000;
constexpr size_t kXpsCopyBlock = 262144;
constexpr size_t kPrintFileNameChars = 80;
constexpr int kPrintSavedNameTries = 1000;

enum class PrintOutcome : uint32_t {
  Printed = 0,        // on a printer
  PrintedToFile = 1,  // by a printer that writes to a file
  SavedAsFile = 2,    // no usable printer: kept as a file
  Failed = 3,
};

// The answer code the host is told for an outcome.
uint32_t print_answer_for(PrintOutcome outcome);

struct PrinterChoice {
  std::wstring printer;      // empty: no usable printer
  std::wstring driver;
  std::wstring output_file;  // set for a printer that writes to a file
};

// A name usable in a file name and as the job's name: no control or path
// characters, no blanks or dots at either end, at most 80 characters;
// "打印" when nothing is left.
std::wstring print_file_name(const std::string& document);

// `stamp` is "YYYYMMDD-hhmmss".
PrinterChoice choose_printer(const std::string& document, const std::wstring& folder, const std::wstring& stamp,
                             PrintSpooler& spooler);

// One job started through the XPS print API: its document stream and status.
class XpsPrintJob {
 public:
  virtual ~XpsPrintJob() = default;
  virtual HRESULT write(const void* data, ULONG length, ULONG* written) = 0;
  virtual HRESULT close_stream() = 0;
  virtual void cancel() = 0;
  // `completed`: the job's completion state is "completed"; `job_error` its own code.
  virtual HRESULT status(bool* completed, HRESULT* job_error) = 0;
};

class XpsPrintApi {
 public:
  virtual ~XpsPrintApi() = default;
  // An empty output file prints to the printer itself. `completion` is set
  // when the job ends.
  virtual HRESULT start(const std::wstring& printer, const std::wstring& job_name, const std::wstring& output_file,
                        HANDLE completion, std::unique_ptr<XpsPrintJob>* job) = 0;
};

// StartXpsPrintJob bound late from xpsprint.dll; missing (every start fails
// with HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)) without the DLL or its
// export, and under Wine, whose stub ends the process.
XpsPrintApi& system_xps_print();

struct XpsPrintEnv {
  PrintSpooler* spooler = nullptr;                 // null: the system spooler
  XpsPrintApi* api = nullptr;                      // null: system_xps_print
  std::function<DWORD(HANDLE, DWORD)> wait;        // empty: WaitForSingleObject
  std::function<SYSTEMTIME()> local_time;          // empty: GetLocalTime
};

// Prints the received file `path`; `where` gets the printer's name, or the
// written file for outcomes 1 and 2.
PrintOutcome print_xps_file(const std::wstring& path, const std::string& document, const std::wstring& folder,
                            std::wstring* where, const XpsPrintEnv& env = {});

}  // namespace kelvaron
