/*
 * Sends a received XPS file to a local printer, or keeps a copy of it when no printer qualifies.
 * print_xps_file drives the path: it takes one time stamp, lets choose_printer pick the printer
 * and any output path, starts a job, copies the file into the job's stream, closes the stream and
 * waits for the completion event. Spooler, print API, wait and clock come from XpsPrintEnv where
 * set, otherwise from the system. The job must be released before its event handle is closed and
 * before COM is left.
 */
#include "core/print/XpsPrint.h"

#include <objbase.h>
#include <xpsprint.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <vector>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"

namespace kelvaron {

namespace {

// Matched as a prefix and with case by choose_printer, so a printer whose name adds something
// after this text is ruled out too.
constexpr wchar_t kOwnPrinterPrefix[] = L"澄隼 Kelvaron 远程打印";

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

bool starts_with(const std::wstring& text, const std::wstring& prefix) { return text.rfind(prefix, 0) == 0; }

void trim_blanks_and_dots(std::wstring& s, bool front) {
  if (front) {
    const size_t first = s.find_first_not_of(L" .");
    s.erase(0, first == std::wstring::npos ? s.size() : first);
  } else {
    const size_t last = s.find_last_not_of(L" .");
    s.erase(last == std::wstring::npos ? 0 : last + 1);
  }
}

std::wstring time_stamp(const SYSTEMTIME& t) {
  // The usual result has 15 characters. Even six WORD fields of five digits each, the dash and the
  // terminator come to exactly 32, so the buffer holds whatever the SYSTEMTIME contains.
  wchar_t text[32];
  swprintf(text, 32, L"%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return text;
}

// `base` + `extension`, or with " (2)", " (3)"... before the extension when
// that name is taken: a saved job never replaces a file.
std::wstring free_file_name(const std::wstring& base, const std::wstring& extension) {
  std::wstring candidate = base + extension;
  // A folder of the same name counts as taken too, since only the existence of attributes is
  // tested.
  for (int n = 2; n <= kPrintSavedNameTries && GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES; ++n) {
    candidate = base + L" (" + std::to_wstring(n) + L")" + extension;
  }
  return candidate;
}

bool make_folders(const std::wstring& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // create_directories returns false for a folder that already exists, so the answer comes from a
  // second look at the path.
  return std::filesystem::is_directory(folder, error);
}

// Owns one reference to the job and one to its stream and gives both back on destruction. That has
// to happen while COM is still initialized on the thread.
class SystemXpsJob final : public XpsPrintJob {
 public:
  SystemXpsJob(IXpsPrintJob* job, IXpsPrintJobStream* stream) : job_(job), stream_(stream) {}
  ~SystemXpsJob() override {
    if (stream_) stream_->Release();
    if (job_) job_->Release();
  }
  HRESULT write(const void* data, ULONG length, ULONG* written) override { return stream_->Write(data, length, written); }
  HRESULT close_stream() override { return stream_->Close(); }
  void cancel() override { job_->Cancel(); }
  HRESULT status(bool* completed, HRESULT* job_error) override {
    // Zeroed first, so that a failed GetJobStatus yields "not completed" and a job error of S_OK
    // instead of stray memory.
    XPS_JOB_STATUS s{};
    const HRESULT hr = job_->GetJobStatus(&s);
    *completed = SUCCEEDED(hr) && s.completion == XPS_JOB_COMPLETED;
    *job_error = s.jobStatus;
    return hr;
  }

 private:
  IXpsPrintJob* job_;
  IXpsPrintJobStream* stream_;
};

using StartXpsPrintJobFn = HRESULT(WINAPI*)(LPCWSTR, LPCWSTR, LPCWSTR, HANDLE, HANDLE, UINT8*, UINT32, IXpsPrintJob**,
                                            IXpsPrintJobStream**, IXpsPrintJobStream**);

class SystemXpsPrint final : public XpsPrintApi {
 public:
  HRESULT start(const std::wstring& printer, const std::wstring& job_name, const std::wstring& output_file,
                HANDLE completion, std::unique_ptr<XpsPrintJob>* job) override {
    const StartXpsPrintJobFn start_job = bound();
    if (!start_job) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    IXpsPrintJob* raw_job = nullptr;
    IXpsPrintJobStream* stream = nullptr;
    // The null arguments leave out the progress event, the list of printable pages and the print
    // ticket stream. A null output file name sends the job to the printer's own port.
    const HRESULT hr = start_job(printer.c_str(), job_name.c_str(), output_file.empty() ? nullptr : output_file.c_str(),
                                 nullptr, completion, nullptr, 0, &raw_job, &stream, nullptr);
    if (FAILED(hr)) return hr;
    *job = std::make_unique<SystemXpsJob>(raw_job, stream);
    return S_OK;
  }

 private:
  static StartXpsPrintJobFn bound() {
    // Looked up once per process; a null result is remembered as well, so later starts fail
    // without another attempt. The DLL is not freed, because the kept function pointer leads into
    // it.
    static const StartXpsPrintJobFn fn = []() -> StartXpsPrintJobFn {
      // Wine exports StartXpsPrintJob, but calling it ends the process.
      HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
      if (ntdll && GetProcAddress(ntdll, "wine_get_version")) {
        LOG_WARN("print: the XPS print API is a stub here, printing to printers is off");
        return nullptr;
      }
      HMODULE dll = LoadLibraryExW(L"xpsprint.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!dll) return nullptr;
      return reinterpret_cast<StartXpsPrintJobFn>(GetProcAddress(dll, "StartXpsPrintJob"));
    }();
    return fn;
  }
};

// The received file copied into the job's stream; S_OK or the failure.
HRESULT copy_into(HANDLE file, XpsPrintJob& job) {
  std::vector<uint8_t> block(kXpsCopyBlock);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) {
      return HRESULT_FROM_WIN32(GetLastError());
    }
    // A successful read of zero bytes is the end of the file.
    if (got == 0) return S_OK;
    ULONG wrote = 0;
    const HRESULT hr = job.write(block.data(), got, &wrote);
    if (FAILED(hr)) return hr;
    // A short write is treated as a failure, because the rest of the block would be missing from
    // the document.
    if (wrote != got) return E_FAIL;
  }
}

}  // namespace

// These codes are not the enum's own values: Printed is 0 in the enum but 1 here, and both
// outcomes that leave a file share 2.
uint32_t print_answer_for(PrintOutcome outcome) {
  switch (outcome) {
    case PrintOutcome::Printed: return 1;
    case PrintOutcome::PrintedToFile:
    case PrintOutcome::SavedAsFile: return 2;
    default: return 3;
  }
}

std::wstring print_file_name(const std::string& document) {
  std::wstring name = utf8_to_wide(document);
  for (wchar_t& c : name) {
    // Control characters are tested first. That also catches a NUL, which wcschr would otherwise
    // find as the terminator of its list.
    if (c < 0x20 || wcschr(L"\\/:*?\"<>|", c)) c = L' ';
  }
  // Example: "a:b?." has become "a b ." by now and is trimmed to "a b".
  trim_blanks_and_dots(name, false);
  trim_blanks_and_dots(name, true);
  if (name.size() > kPrintFileNameChars) {
    size_t cut = kPrintFileNameChars;
    if (IS_HIGH_SURROGATE(name[cut - 1])) --cut;  // never half a character
    name.resize(cut);
  }
  // The cut can leave a blank or dot at the new end, for instance when the 80th character is a
  // space, so the end is trimmed again.
  trim_blanks_and_dots(name, false);
  return name.empty() ? std::wstring(L"打印") : name;
}

XpsPrintApi& system_xps_print() {
  static SystemXpsPrint api;
  return api;
}

// KELVARON_PRINT_TO takes precedence over the default printer but passes the same checks. The
// printer name is filled in only after its details were read, so an early return gives the empty
// choice that print_xps_file answers by keeping the file.
PrinterChoice choose_printer(const std::string& document, const std::wstring& folder, const std::wstring& stamp,
                             PrintSpooler& spooler) {
  PrinterChoice choice;
  const std::string forced = get_env("KELVARON_PRINT_TO");
  const std::wstring name = forced.empty() ? spooler.default_printer() : utf8_to_wide(forced);
  if (name.empty() || starts_with(name, kOwnPrinterPrefix)) return choice;
  PrinterDetails details;
  if (!spooler.printer_details(name, &details)) return choice;
  choice.printer = name;
  choice.driver = details.driver;
  const std::wstring port = lower(details.port);
  // Printers on these ports normally ask the user for a file name. Passing an output file to the
  // job answers that question in advance; the extension follows from the driver name, with .prn
  // for a driver not recognized here.
  if (starts_with(port, L"portprompt:") || starts_with(port, L"file:")) {
    const std::wstring driver = lower(details.driver);
    const wchar_t* extension = driver.find(L"print to pdf") != std::wstring::npos          ? L".pdf"
                               : driver.find(L"xps document writer") != std::wstring::npos ? L".oxps"
                                                                                           : L".prn";
    choice.output_file = free_file_name(folder + L"\\" + print_file_name(document) + L"-" + stamp, extension);
  }
  return choice;
}

PrintOutcome print_xps_file(const std::wstring& path, const std::string& document, const std::wstring& folder,
                            std::wstring* where, const XpsPrintEnv& env) {
  PrintSpooler& spooler = env.spooler ? *env.spooler : system_spooler();
  XpsPrintApi& api = env.api ? *env.api : system_xps_print();
  SYSTEMTIME now{};
  if (env.local_time) {
    now = env.local_time();
  } else {
    GetLocalTime(&now);
  }
  const std::wstring stamp = time_stamp(now);
  const PrinterChoice choice = choose_printer(document, folder, stamp, spooler);
  // The folder is needed only when something will be written there; a plain paper job leaves it
  // alone. The result is not checked, as a missing folder shows up when the copy or the job fails.
  if (choice.printer.empty() || !choice.output_file.empty()) make_folders(folder);

  if (choice.printer.empty()) {
    const std::wstring target = free_file_name(folder + L"\\" + print_file_name(document) + L"-" + stamp, L".oxps");
    // TRUE makes the copy fail if the target exists, so a file that appeared after free_file_name
    // looked is not overwritten.
    if (!CopyFileW(path.c_str(), target.c_str(), TRUE)) {
      LOG_WARN("print: no usable printer and the document could not be kept (%lu)", GetLastError());
      return PrintOutcome::Failed;
    }
    if (where) *where = target;
    LOG_INFO("print: no usable printer here, the document was kept as a file");
    return PrintOutcome::SavedAsFile;
  }

  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return PrintOutcome::Failed;
  // S_FALSE, for a thread already in this apartment type, also counts as success and needs its own
  // CoUninitialize. A thread in another type gets a failure, and then there is nothing to undo.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  UniqueHandle completion(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HRESULT failure = S_OK;
  {
    // This scope releases the job and stream before the event is closed and COM is left below.
    std::unique_ptr<XpsPrintJob> job;
    failure = completion ? api.start(choice.printer, print_file_name(document), choice.output_file, completion.get(), &job)
                         : HRESULT_FROM_WIN32(GetLastError());
    if (SUCCEEDED(failure) && job) {
      failure = copy_into(file.get(), *job);
      if (SUCCEEDED(failure)) {
        failure = job->close_stream();
        if (FAILED(failure)) job->cancel();
      } else {
        // The stream is closed after a failed copy too, then the job is cancelled so that a
        // partial document is not printed. The copy's error stays the reported one.
        job->close_stream();
        job->cancel();
      }
      // Also waited for after a cancel, so the event handle stays open until the job has ended or
      // the limit has passed.
      const DWORD waited = env.wait ? env.wait(completion.get(), kXpsCompletionWaitMs)
                                    : WaitForSingleObject(completion.get(), kXpsCompletionWaitMs);
      bool completed = false;
      HRESULT job_error = S_OK;
      job->status(&completed, &job_error);
      // An earlier failure is kept. Otherwise a signalled event is not enough: a job that ended
      // with a state other than completed and a job error of S_OK becomes E_FAIL.
      if (SUCCEEDED(failure) && (waited != WAIT_OBJECT_0 || !completed)) failure = FAILED(job_error) ? job_error : E_FAIL;
    } else if (SUCCEEDED(failure)) {
      failure = E_FAIL;
    }
  }
  completion.reset();
  file.reset();
  if (SUCCEEDED(com)) CoUninitialize();

  const std::string printer = wide_to_utf8(choice.printer);
  if (FAILED(failure)) {
    LOG_WARN("print: \"%s\" did not take the document (0x%08lx)", printer.c_str(), static_cast<unsigned long>(failure));
    return PrintOutcome::Failed;
  }
  const bool to_file = !choice.output_file.empty();
  if (where) *where = to_file ? choice.output_file : choice.printer;
  LOG_INFO("print: the document went to \"%s\"%s", printer.c_str(), to_file ? " (to a file)" : "");
  return to_file ? PrintOutcome::PrintedToFile : PrintOutcome::Printed;
}

}  // namespace kelvaron
