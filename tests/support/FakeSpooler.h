// A print spooler for the printing tests: Wine has no printer drivers, so
// no printer can be added there. This one has the drivers and printers the
// test gives it, records what was asked of it, and passes the port monitor
// calls to the real spooler when asked to (Wine's works). Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/print/PrintSpooler.h"

namespace kvtest {

class FakeSpooler final : public kelvaron::PrintSpooler {
 public:
  // ---- What the test sets up.
  void set_drivers(std::vector<std::wstring> names);
  void install(const std::wstring& printer, kelvaron::PrinterDetails details = {});
  // Overrides printer_exists for one name (a printer installed by another process).
  void set_installed_check(std::function<bool(const std::wstring&)> check);
  // The queue of every printer; with `reads_left`, the queue reads empty
  // after that many reads (the spooler printed the jobs meanwhile).
  void set_jobs(std::vector<kelvaron::SpoolJob> jobs, int reads_left = -1);
  void set_default_printer(const std::wstring& name);
  void fail_add_printer(unsigned long error);
  void use_real_ports(bool on);

  // ---- What the test reads back.
  struct Calls {
    std::vector<kelvaron::PrinterSpec> added;
    std::vector<std::wstring> deleted;
    std::vector<std::pair<std::wstring, std::wstring>> port_commands;  // command, port
    int printer_exists = 0;
    int job_reads = 0;
  };
  Calls calls();

  // ---- PrintSpooler.
  bool printer_exists(const std::wstring& name) override;
  bool can_administer(const std::wstring& name) override;
  std::vector<std::wstring> driver_names() override;
  bool add_printer(const kelvaron::PrinterSpec& spec, unsigned long* error) override;
  bool delete_printer(const std::wstring& name, unsigned long* error) override;
  std::optional<std::vector<kelvaron::SpoolJob>> jobs(const std::wstring& name, size_t limit) override;
  bool port_command(const wchar_t* command, const std::wstring& port, unsigned long* error) override;
  std::wstring default_printer() override;
  bool printer_details(const std::wstring& name, kelvaron::PrinterDetails* out) override;
  uint32_t spooler_process_id() override { return 0; }

 private:
  std::mutex mutex_;
  std::vector<std::wstring> drivers_;
  std::map<std::wstring, kelvaron::PrinterDetails> printers_;
  std::function<bool(const std::wstring&)> installed_check_;
  std::vector<kelvaron::SpoolJob> jobs_;
  int job_reads_left_ = -1;
  std::wstring default_printer_;
  unsigned long add_error_ = 0;
  bool real_ports_ = false;
  Calls calls_;
};

// Whether process `pid` runs the named program file (the end of its path,
// case ignored).
bool process_runs(uint32_t pid, const std::wstring& file_name);

}  // namespace kvtest
