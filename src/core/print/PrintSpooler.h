// The print spooler as remote printing uses it: printers and their queues,
// drivers, the local port monitor and the default printer. The system one
// calls winspool; tests stand in a spooler that has a driver and installed
// printers (Wine has no printer drivers, so no printer can be added there).
//
// Every method may be called from any thread; the system spooler keeps no
// state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvaron {

constexpr uint32_t kSpoolJobPrinting = 0x10;  // JOB_STATUS_PRINTING

struct SpoolJob {
  uint32_t id = 0;
  uint32_t status = 0;
  std::wstring document;
};

struct PrinterDetails {
  std::wstring port;
  std::wstring driver;
};

struct PrinterSpec {
  std::wstring name;
  std::wstring port;
  std::wstring driver;
  std::wstring print_processor;
  std::wstring comment;
};

class PrintSpooler {
 public:
  virtual ~PrintSpooler() = default;
  // The printer can be opened.
  virtual bool printer_exists(const std::wstring& name) = 0;
  // It can be opened with full access (to delete it).
  virtual bool can_administer(const std::wstring& name) = 0;
  // Names of the installed printer drivers.
  virtual std::vector<std::wstring> driver_names() = 0;
  virtual bool add_printer(const PrinterSpec& spec, unsigned long* error) = 0;
  virtual bool delete_printer(const std::wstring& name, unsigned long* error) = 0;
  // Up to `limit` jobs of the printer's queue; nothing when it cannot be read.
  virtual std::optional<std::vector<SpoolJob>> jobs(const std::wstring& name, size_t limit) = 0;
  // "AddPort" or "DeletePort" through the local port monitor; true when the
  // call succeeded with status 0 or 183 (already exists).
  virtual bool port_command(const wchar_t* command, const std::wstring& port, unsigned long* error) = 0;
  // The current user's default printer; empty when there is none.
  virtual std::wstring default_printer() = 0;
  virtual bool printer_details(const std::wstring& name, PrinterDetails* out) = 0;
  // The process id of the "Spooler" service; 0 when it cannot be read.
  virtual uint32_t spooler_process_id() = 0;
};

PrintSpooler& system_spooler();

}  // namespace kelvaron
