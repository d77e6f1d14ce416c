/*
 * Answers the spooler interface from memory: the test fills in drivers, printers, jobs and errors,
 * and the spooler methods read them and note several of the requests in calls_. One mutex guards
 * all of this state, and calls() hands out a copy. The installed check and the real port command
 * run after the mutex is released. process_runs() stands apart and asks Windows about a live
 * process.
 */
#include "support/FakeSpooler.h"

#include <windows.h>

#include <cwctype>

namespace kvtest {

using namespace kelvaron;

void FakeSpooler::set_drivers(std::vector<std::wstring> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  drivers_ = std::move(names);
}

void FakeSpooler::install(const std::wstring& printer, PrinterDetails details) {
  std::lock_guard<std::mutex> lock(mutex_);
  printers_[printer] = std::move(details);
}

void FakeSpooler::set_installed_check(std::function<bool(const std::wstring&)> check) {
  std::lock_guard<std::mutex> lock(mutex_);
  installed_check_ = std::move(check);
}

void FakeSpooler::set_jobs(std::vector<SpoolJob> jobs, int reads_left) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_ = std::move(jobs);
  job_reads_left_ = reads_left;
}

void FakeSpooler::set_default_printer(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_printer_ = name;
}

void FakeSpooler::fail_add_printer(unsigned long error) {
  std::lock_guard<std::mutex> lock(mutex_);
  add_error_ = error;
}

void FakeSpooler::use_real_ports(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  real_ports_ = on;
}

FakeSpooler::Calls FakeSpooler::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

bool FakeSpooler::printer_exists(const std::wstring& name) {
  std::function<bool(const std::wstring&)> check;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_.printer_exists;
    if (printers_.count(name)) return true;
    // Copied under the lock and run after it, so the check may call back into this object without
    // a deadlock. It is asked only about names not in printers_, so it can add printers but not
    // hide one.
    check = installed_check_;
  }
  return check && check(name);
}

// Also adds one to the printer_exists count.
bool FakeSpooler::can_administer(const std::wstring& name) { return printer_exists(name); }

std::vector<std::wstring> FakeSpooler::driver_names() {
  std::lock_guard<std::mutex> lock(mutex_);
  return drivers_;
}

bool FakeSpooler::add_printer(const PrinterSpec& spec, unsigned long* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the scripted error is looked at, so refused attempts are listed too.
  calls_.added.push_back(spec);
  if (add_error_) {
    if (error) *error = add_error_;
    return false;
  }
  // Adding a name that exists replaces its details.
  printers_[spec.name] = PrinterDetails{spec.port, spec.driver};
  return true;
}

bool FakeSpooler::delete_printer(const std::wstring& name, unsigned long* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.deleted.push_back(name);
  if (!printers_.erase(name)) {
    if (error) *error = ERROR_INVALID_PRINTER_NAME;
    return false;
  }
  return true;
}

std::optional<std::vector<SpoolJob>> FakeSpooler::jobs(const std::wstring& name, size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_.job_reads;
  // An unknown printer gives nullopt, not an empty list, and uses up none of the scripted reads,
  // though job_reads counts it.
  if (!printers_.count(name)) return std::nullopt;
  // With 2 reads left, two calls return the jobs (2 to 1 to 0) and the third finds an empty queue.
  // A negative value never reaches 0, so the jobs stay.
  if (job_reads_left_ == 0) return std::vector<SpoolJob>{};
  if (job_reads_left_ > 0) --job_reads_left_;
  std::vector<SpoolJob> out = jobs_;
  if (out.size() > limit) out.resize(limit);
  return out;
}

bool FakeSpooler::port_command(const wchar_t* command, const std::wstring& port, unsigned long* error) {
  bool real = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.port_commands.emplace_back(command, port);
    real = real_ports_;
  }
  return real ? system_spooler().port_command(command, port, error) : true;
}

std::wstring FakeSpooler::default_printer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return default_printer_;
}

bool FakeSpooler::printer_details(const std::wstring& name, PrinterDetails* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = printers_.find(name);
  if (it == printers_.end()) return false;
  *out = it->second;
  return true;
}

bool process_runs(uint32_t pid, const std::wstring& file_name) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  wchar_t path[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  // On success size is the path's length without the terminator. The check keeps the subtraction
  // below from going before the buffer: a path of 22 characters and a name of 11 compare from
  // offset 11.
  if (!ok || size < file_name.size()) return false;
  std::wstring tail(path + size - file_name.size(), path + size);
  for (size_t i = 0; i < tail.size(); ++i) {
    if (std::towlower(tail[i]) != std::towlower(file_name[i])) return false;
  }
  return true;
}

}  // namespace kvtest
