// Installing and removing the virtual printer through the print spooler.
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "host/print/RemotePrinter.h"

namespace kelvaron {

const wchar_t kRemotePrinterName[] = L"澄隼 Kelvaron 远程打印";

namespace {

// find_xps_driver accepts a driver only when its name starts with this text, so a suffix is
// allowed but nothing may come before it.
constexpr wchar_t kXpsDriverPrefix[] = L"Microsoft XPS Document Writer";
constexpr wchar_t kPrinterComment[] =
    L"打印到这里的内容，会发给正在远程控制这台电脑的那一端去打印（澄隼 Kelvaron）";

PrintSpooler& spooler_of(const PrinterSystem& system) {
  return system.spooler ? *system.spooler : system_spooler();
}

bool elevated_in(const PrinterSystem& system) { return system.elevated ? system.elevated() : is_elevated(); }

// Only the exact value "1" turns the dry run on. It is tested before the elevation check in both
// creation and removal, so a dry run needs no administrator rights.
bool dry_run() { return get_env("KELVARON_SETUP_DRY") == "1"; }

std::string narrow(const std::wstring& text) { return wide_to_utf8(text); }

}  // namespace

// A profile named "lab" gives a printer name ending in " (lab)" and the pipe
// "\\.\pipe\KelvaronPrint-lab"; an empty profile keeps the plain names. Removal rebuilds both
// names from the profile, so a change in this format would lose sight of printers already
// installed.
RemotePrinterNames remote_printer_names(const std::wstring& profile) {
  RemotePrinterNames names{kRemotePrinterName, L"\\\\.\\pipe\\KelvaronPrint"};
  if (!profile.empty()) {
    names.printer += L" (" + profile + L")";
    names.pipe += L"-" + profile;
  }
  return names;
}

const char* printer_setup_text(PrinterSetup result) {
  switch (result) {
    case PrinterSetup::Done: return "ok";
    case PrinterSetup::NeedAdmin: return "administrator rights needed";
    case PrinterSetup::NoDriver: return "the Microsoft XPS Document Writer driver is not on this computer";
    case PrinterSetup::QueueBusy: return "documents are still waiting in its queue";
    case PrinterSetup::SpoolerRefused: return "the port or the printer could not be created";
  }
  return "?";
}

// With "Microsoft XPS Document Writer" (29 characters) and "Microsoft XPS Document Writer v4" (32)
// installed, the first is chosen. Between names of equal length the one listed first stays,
// because the comparison is strict.
std::wstring find_xps_driver(PrintSpooler& spooler) {
  std::wstring best;
  for (const std::wstring& name : spooler.driver_names()) {
    if (name.rfind(kXpsDriverPrefix, 0) != 0) continue;
    if (best.empty() || name.size() < best.size()) best = name;
  }
  return best;
}

// The order of the checks matters: an existing printer ends the call before driver or rights are
// looked at, so repeating the setup without elevation still returns Done. A missing driver is
// reported even in a dry run.
PrinterSetup remote_printer_create(const RemotePrinterNames& names, const PrinterSystem& system) {
  PrintSpooler& spooler = spooler_of(system);
  if (spooler.printer_exists(names.printer)) return PrinterSetup::Done;
  const std::wstring driver = find_xps_driver(spooler);
  if (driver.empty()) return PrinterSetup::NoDriver;
  if (dry_run()) {
    LOG_INFO("remote printer: \"%s\" would be created with the driver \"%s\" (dry run)", narrow(names.printer).c_str(),
             narrow(driver).c_str());
    return PrinterSetup::Done;
  }
  if (!elevated_in(system)) return PrinterSetup::NeedAdmin;
  unsigned long error = 0;
  // The port has to exist before the printer, because the printer's spec refers to it by name.
  if (!spooler.port_command(L"AddPort", names.pipe, &error)) {
    LOG_WARN("remote printer: the port could not be added (%lu)", error);
    return PrinterSetup::SpoolerRefused;
  }
  const PrinterSpec spec{names.printer, names.pipe, driver, L"winprint", kPrinterComment};
  if (!spooler.add_printer(spec, &error)) {
    LOG_WARN("remote printer: the printer could not be added (%lu)", error);
    // Takes back the port added above, so a failed creation does not leave a port without a
    // printer.
    spooler.port_command(L"DeletePort", names.pipe, nullptr);
    return PrinterSetup::SpoolerRefused;
  }
  LOG_INFO("remote printer: \"%s\" created (driver \"%s\")", narrow(names.printer).c_str(), narrow(driver).c_str());
  return PrinterSetup::Done;
}

// Removes in a fixed order: rights, queue, printer, port. Every refusal up to the deletion of the
// printer leaves the printer and its port in place.
PrinterSetup remote_printer_remove(const RemotePrinterNames& names, const PrinterSystem& system) {
  PrintSpooler& spooler = spooler_of(system);
  if (!spooler.printer_exists(names.printer)) {
    // A port can outlive its printer, so it is cleared here as well; the outcome does not change
    // the result.
    if (!dry_run() && elevated_in(system)) spooler.port_command(L"DeletePort", names.pipe, nullptr);
    return PrinterSetup::Done;
  }
  if (dry_run()) {
    LOG_INFO("remote printer: \"%s\" would be removed (dry run)", narrow(names.printer).c_str());
    return PrinterSetup::Done;
  }
  if (!elevated_in(system)) return PrinterSetup::NeedAdmin;
  // Asked before the queue is drained, because draining discards documents and must not happen for
  // a removal that would then be refused.
  if (!spooler.can_administer(names.printer)) return PrinterSetup::SpoolerRefused;

  auto queued = [&] {
    const auto jobs = spooler.jobs(names.printer, kPrinterQueueLimit);
    return jobs ? jobs->size() : 0;
  };
  if (const size_t waiting = queued(); waiting > 0) {
    LOG_INFO("remote printer: %zu document(s) still in the queue, letting them through before removing it", waiting);
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    const std::wstring drain = std::wstring(temp, n) + L"KelvaronPrintDrain";
    RemotePrinter::Seams seams;
    seams.spooler = &spooler;
    RemotePrinter drainer(seams);
    // A temporary listener on the printer's own pipe takes the waiting jobs. Its callback deletes
    // each file, so these documents leave the queue without being passed on to anyone.
    drainer.start(names, drain, [](const std::wstring& file, const std::wstring&, uint64_t, bool) {
      DeleteFileW(file.c_str());
    });
    // Waits at most 100 polls of 200 ms, about 20 seconds, and ends early once the queue is empty.
    for (int i = 0; i < kPrinterDrainPolls && queued() > 0; ++i) Sleep(kPrinterDrainPollMs);
    // The listener stops before its folder is deleted, since it writes its spool files there.
    drainer.stop();
    std::error_code ignored;
    std::filesystem::remove_all(drain, ignored);
    if (queued() > 0) {
      LOG_WARN("remote printer: \"%s\" not removed, its queue did not empty", narrow(names.printer).c_str());
      return PrinterSetup::QueueBusy;
    }
  }
  unsigned long error = 0;
  if (!spooler.delete_printer(names.printer, &error)) {
    LOG_WARN("remote printer: the printer could not be removed (%lu)", error);
    return PrinterSetup::SpoolerRefused;
  }
  bool port_gone = false;
  // The spooler may hold on to the port for a while after the printer is deleted, so deletion is
  // tried up to 20 times with 150 ms pauses, about 3 seconds. A port that remains only changes the
  // log line; the result is still Done.
  for (int i = 0; i < kPrinterPortDeleteTries; ++i) {
    if (spooler.port_command(L"DeletePort", names.pipe, nullptr)) {
      port_gone = true;
      break;
    }
    Sleep(kPrinterPortDeletePauseMs);
  }
  LOG_INFO("remote printer: \"%s\" removed%s", narrow(names.printer).c_str(),
           port_gone ? "" : " (Windows keeps it pending until the print service restarts, its port stays until then)");
  return PrinterSetup::Done;
}

// Only "printer" installs; any other item takes the removal path. The exit code is the enum's
// number, so NeedAdmin ends the process with 1 and QueueBusy with 3.
int run_printer_setup_item(const std::wstring& item, const PrinterSystem& system) {
  const bool on = item == L"printer";
  const RemotePrinterNames names = remote_printer_names(profile_name());
  const PrinterSetup result = on ? remote_printer_create(names, system) : remote_printer_remove(names, system);
  if (result == PrinterSetup::Done) {
    LOG_INFO("setup: remote printer %s", on ? "ready" : "removed (or was never installed)");
  } else {
    LOG_WARN("setup: remote printer not %s: %s", on ? "installed" : "removed", printer_setup_text(result));
  }
  return static_cast<int>(result);
}

}  // namespace kelvaron
