/*
 * Carries out printer, queue, driver and port requests through the Windows spooler API. Each call
 * opens the handles it needs and closes them before returning, so nothing is kept between calls.
 * Variable-size answers are read in two steps: a first call without a buffer reports the size, a
 * second fills it. Methods with an `error` parameter return false and store a Windows error code
 * there when the pointer is not null.
 */
#include "core/print/PrintSpooler.h"

#include <windows.h>
#include <winspool.h>

#include "core/base/Log.h"

namespace kelvaron {

namespace {

// Owner of an open printer handle.
class PrinterHandle {
 public:
  // An access of 0 passes no defaults, so the printer opens with the spooler's default rights. The
  // name is copied because OpenPrinterW takes a non-const pointer.
  PrinterHandle(const std::wstring& name, ACCESS_MASK access) {
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, access};
    std::wstring copy = name;
    if (!OpenPrinterW(copy.data(), &handle_, access ? &defaults : nullptr)) handle_ = nullptr;
  }
  ~PrinterHandle() {
    if (handle_) ClosePrinter(handle_);
  }
  PrinterHandle(const PrinterHandle&) = delete;
  PrinterHandle& operator=(const PrinterHandle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

class SystemSpooler final : public PrintSpooler {
 public:
  // The temporary handle closes at the end of the statement; only whether it opened is kept.
  bool printer_exists(const std::wstring& name) override { return static_cast<bool>(PrinterHandle(name, 0)); }

  bool can_administer(const std::wstring& name) override {
    return static_cast<bool>(PrinterHandle(name, PRINTER_ALL_ACCESS));
  }

  std::vector<std::wstring> driver_names() override {
    DWORD needed = 0;
    DWORD count = 0;
    // Expected to fail for want of a buffer; only the size in `needed` matters here.
    EnumPrinterDriversW(nullptr, nullptr, 1, nullptr, 0, &needed, &count);
    std::vector<std::wstring> out;
    if (needed == 0) return out;
    std::vector<BYTE> buffer(needed);
    if (!EnumPrinterDriversW(nullptr, nullptr, 1, buffer.data(), needed, &needed, &count)) return out;
    const auto* info = reinterpret_cast<const DRIVER_INFO_1W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      // pName points into the buffer, so each name is copied out before the buffer goes.
      if (info[i].pName) out.emplace_back(info[i].pName);
    }
    return out;
  }

  bool add_printer(const PrinterSpec& spec, unsigned long* error) override {
    // The structure takes non-const pointers, so local copies are made; they must live until
    // AddPrinterW returns. Fields not set below stay zero.
    std::wstring name = spec.name, port = spec.port, driver = spec.driver, processor = spec.print_processor,
                 comment = spec.comment;
    PRINTER_INFO_2W info{};
    info.pPrinterName = name.data();
    info.pPortName = port.data();
    info.pDriverName = driver.data();
    info.pPrintProcessor = processor.data();
    info.pComment = comment.data();
    HANDLE printer = AddPrinterW(nullptr, 2, reinterpret_cast<BYTE*>(&info));
    if (!printer) {
      if (error) *error = GetLastError();
      return false;
    }
    // Closes only the handle; the printer stays installed.
    ClosePrinter(printer);
    return true;
  }

  bool delete_printer(const std::wstring& name, unsigned long* error) override {
    PrinterHandle printer(name, PRINTER_ALL_ACCESS);
    // Either failing call leaves its code in GetLastError, so one branch reports both.
    if (!printer || !DeletePrinter(printer.get())) {
      if (error) *error = GetLastError();
      return false;
    }
    return true;
  }

  // An empty list means no jobs were reported; nullopt means the printer could not be opened or
  // the second read failed.
  std::optional<std::vector<SpoolJob>> jobs(const std::wstring& name, size_t limit) override {
    PrinterHandle printer(name, 0);
    if (!printer) return std::nullopt;
    DWORD needed = 0;
    DWORD count = 0;
    EnumJobsW(printer.get(), 0, static_cast<DWORD>(limit), 1, nullptr, 0, &needed, &count);
    std::vector<SpoolJob> out;
    if (needed == 0) return out;
    std::vector<BYTE> buffer(needed);
    if (!EnumJobsW(printer.get(), 0, static_cast<DWORD>(limit), 1, buffer.data(), needed, &needed, &count)) {
      return std::nullopt;
    }
    const auto* info = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      // The document name may be null and then becomes an empty string.
      out.push_back(SpoolJob{info[i].JobId, info[i].Status, info[i].pDocument ? info[i].pDocument : L""});
    }
    return out;
  }

  bool port_command(const wchar_t* command, const std::wstring& port, unsigned long* error) override {
    // This name opens the local port monitor itself rather than a printer, and administering it
    // needs the server access right.
    PrinterHandle monitor(L",XcvMonitor Local Port", SERVER_ACCESS_ADMINISTER);
    if (!monitor) {
      if (error) *error = GetLastError();
      return false;
    }
    DWORD needed = 0;
    DWORD status = 0;
    std::wstring copy = port;
    // The size is in bytes and includes the terminator: a 4-character port name gives (4 + 1) * 2
    // = 10.
    if (!XcvDataW(monitor.get(), command, reinterpret_cast<BYTE*>(copy.data()),
                  static_cast<DWORD>((copy.size() + 1) * sizeof(wchar_t)), nullptr, 0, &needed, &status)) {
      if (error) *error = GetLastError();
      return false;
    }
    // XcvDataW can succeed while the monitor reports its own failure in `status`, so both are
    // checked. A port that already exists counts as success, so adding it twice is harmless.
    if (status != 0 && status != ERROR_ALREADY_EXISTS) {
      if (error) *error = status;
      return false;
    }
    return true;
  }

  std::wstring default_printer() override {
    DWORD size = 0;
    GetDefaultPrinterW(nullptr, &size);
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    if (!GetDefaultPrinterW(name.data(), &size)) return {};
    // The reported size includes the terminator, so a 3-character name arrives in a 4-character
    // string and is trimmed to 3 here.
    name.resize(wcslen(name.c_str()));
    return name;
  }

  // `out` must not be null; it is written only after both GetPrinterW steps worked, and the
  // strings are copied out of the local buffer.
  bool printer_details(const std::wstring& name, PrinterDetails* out) override {
    PrinterHandle printer(name, 0);
    if (!printer) return false;
    DWORD needed = 0;
    GetPrinterW(printer.get(), 2, nullptr, 0, &needed);
    if (needed == 0) return false;
    std::vector<BYTE> buffer(needed);
    if (!GetPrinterW(printer.get(), 2, buffer.data(), needed, &needed)) return false;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    out->port = info->pPortName ? info->pPortName : L"";
    out->driver = info->pDriverName ? info->pDriverName : L"";
    return true;
  }

  // The id starts at 0 and changes only when the query succeeds, so a failure at any step returns
  // 0. The service handle is closed before the manager's.
  uint32_t spooler_process_id() override {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return 0;
    uint32_t pid = 0;
    SC_HANDLE service = OpenServiceW(manager, L"Spooler", SERVICE_QUERY_STATUS);
    if (service) {
      SERVICE_STATUS_PROCESS status{};
      DWORD needed = 0;
      if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                               &needed)) {
        pid = status.dwProcessId;
      }
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return pid;
  }
};

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static. Callers share this one
// object and must not delete it.
PrintSpooler& system_spooler() {
  static SystemSpooler spooler;
  return spooler;
}

}  // namespace kelvaron
