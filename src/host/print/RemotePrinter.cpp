// The virtual printer's pipe listener.
#include "host/print/RemotePrinter.h"

#include <sddl.h>

#include <algorithm>

#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

// Full access for the owner and the system account, read and write for interactively logged-on
// users. Opening the pipe is therefore not enough to deliver a job; client_is_spooler decides.
constexpr wchar_t kPipeSddl[] = L"D:(A;;GA;;;OW)(A;;GA;;;SY)(A;;GRGW;;;IU)";
constexpr DWORD kReadBlock = 65536;

// Waits for an overlapped operation or the stop event; false when stopped
// (the operation is then cancelled and finished).
bool wait_or_stop(HANDLE handle, OVERLAPPED* ov, HANDLE stop, DWORD* count) {
  const HANDLE events[2] = {ov->hEvent, stop};
  // If both are signalled the lower index wins, so a finished operation is kept even when a stop
  // is due.
  const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (which != WAIT_OBJECT_0) {
    CancelIoEx(handle, ov);
    // The system may use the OVERLAPPED and the read buffer until the operation ends, and both
    // belong to a caller that is about to return, so the cancellation is waited out.
    GetOverlappedResult(handle, ov, count, TRUE);
    return false;
  }
  return true;
}

}  // namespace

HANDLE create_printer_pipe(const std::wstring& path, bool first) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE pipe = CreateNamedPipeW(path.c_str(), open_mode,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, 0, kPrinterPipeBuffer, 0, &attributes);
  // Saved because LocalFree could overwrite the error that the caller wants to read.
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  return pipe;
}

RemotePrinter::RemotePrinter(Seams seams) : seams_(std::move(seams)) {
  if (!seams_.spooler) seams_.spooler = &system_spooler();
  if (!seams_.create_pipe) seams_.create_pipe = create_printer_pipe;
  if (!seams_.is_spooler_process) {
    PrintSpooler* spooler = seams_.spooler;
    // The process id is asked for at each check, so that a restarted spooler can be recognised; 0
    // matches no client.
    seams_.is_spooler_process = [spooler](uint32_t pid) {
      const uint32_t service = spooler->spooler_process_id();
      return service != 0 && pid == service;
    };
  }
}

RemotePrinter::~RemotePrinter() { stop(); }

bool RemotePrinter::start(const RemotePrinterNames& names, const std::wstring& spool_folder, JobCallback on_job) {
  if (listening_) return true;
  // A listener that ended by itself leaves thread_ joinable, and assigning a new thread over it
  // would terminate the program. stop() joins it first.
  stop();
  names_ = names;
  spool_folder_ = spool_folder;
  on_job_ = std::move(on_job);
  CreateDirectoryW(spool_folder_.c_str(), nullptr);  // an existing folder is fine

  HANDLE first = seams_.create_pipe(names_.pipe, true);
  if (first == INVALID_HANDLE_VALUE || first == nullptr) {
    LOG_WARN("remote printer: the pipe %s could not be opened (%lu)", wide_to_utf8(names_.pipe).c_str(),
             GetLastError());
    return false;
  }
  pending_ = first;
  waiting_ids_.clear();
  // Read before the thread starts, so that serve can tell jobs that were already queued from those
  // that come later.
  if (const auto jobs = seams_.spooler->jobs(names_.printer, kPrinterQueueLimit)) {
    for (const SpoolJob& job : *jobs) waiting_ids_.push_back(job.id);
  }
  if (!waiting_ids_.empty()) {
    LOG_INFO("remote printer: %zu document(s) were printed while nobody was listening, they will be dropped",
             waiting_ids_.size());
  }
  // Manual reset, because several waits on the listener thread look at this event and each must
  // find it set.
  stop_event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  listening_ = true;
  thread_ = std::thread([this] { run(); });
  LOG_INFO("remote printer: listening for print jobs");
  return true;
}

// Signal, join, then close: the thread uses the event and pending_ until it returns. The job
// callback runs on that thread, so it must not call stop(), which would join itself.
void RemotePrinter::stop() {
  if (stop_event_) SetEvent(stop_event_.get());
  if (thread_.joinable()) thread_.join();
  stop_event_.reset();
  if (pending_ != INVALID_HANDLE_VALUE) {
    CloseHandle(pending_);
    pending_ = INVALID_HANDLE_VALUE;
  }
  listening_ = false;
}

void RemotePrinter::run() {
  UniqueHandle connect_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (;;) {
    HANDLE pipe = pending_;
    if (WaitForSingleObject(stop_event_.get(), 0) == WAIT_OBJECT_0) break;
    OVERLAPPED ov{};
    ov.hEvent = connect_event.get();
    ResetEvent(ov.hEvent);
    bool connected = ConnectNamedPipe(pipe, &ov) != FALSE;
    if (!connected) {
      const DWORD error = GetLastError();
      DWORD ignored = 0;
      // A client that connected between the creation of the pipe and this call is reported as an
      // error, though the connection stands.
      if (error == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (error == ERROR_IO_PENDING && wait_or_stop(pipe, &ov, stop_event_.get(), &ignored)) {
        connected = GetOverlappedResult(pipe, &ov, &ignored, FALSE) != FALSE;
      }
    }
    if (!connected) break;
    // The next instance is ready before this job is read, so a following
    // job never waits for this one.
    HANDLE next = seams_.create_pipe(names_.pipe, false);
    // From here serve owns and closes `pipe`, while pending_ names only the instance that has no
    // client yet.
    pending_ = next;
    serve(pipe);
    // The current job has still been served. The loop then ends, and as listening_ turns false, a
    // later start() opens the pipe anew.
    if (next == INVALID_HANDLE_VALUE || next == nullptr) {
      pending_ = INVALID_HANDLE_VALUE;
      break;
    }
  }
  if (pending_ != INVALID_HANDLE_VALUE) {
    CloseHandle(pending_);
    pending_ = INVALID_HANDLE_VALUE;
  }
  listening_ = false;
}

bool RemotePrinter::client_is_spooler(HANDLE pipe, SpoolJob* current) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid) || pid == 0 || !seams_.is_spooler_process(pid)) {
    LOG_WARN("remote printer: pipe client %lu is not the print spooler, turned away", pid);
    return false;
  }
  const auto jobs = seams_.spooler->jobs(names_.printer, kPrinterQueueLimit);
  if (!jobs || jobs->empty()) {
    LOG_WARN("remote printer: the spooler connected while the printer's queue is empty, turned away");
    return false;
  }
  // Takes the job that is printing, or the first in the queue when none has that status.
  auto printing = std::find_if(jobs->begin(), jobs->end(), [](const SpoolJob& j) { return j.status & kSpoolJobPrinting; });
  *current = printing != jobs->end() ? *printing : jobs->front();
  return true;
}

bool RemotePrinter::serve(HANDLE pipe) {
  SpoolJob current;
  if (!client_is_spooler(pipe, &current)) {
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    return false;
  }
  ++job_counter_;
  wchar_t leaf[64];
  swprintf(leaf, 64, L"\\job-%lu-%u.oxps", static_cast<unsigned long>(GetTickCount64()), job_counter_);
  const std::wstring file = spool_folder_ + leaf;
  const bool already_waiting =
      current.id != 0 && std::find(waiting_ids_.begin(), waiting_ids_.end(), current.id) != waiting_ids_.end();
  const uint64_t size = receive(pipe, file);
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
  // receive returns a size after a stop too, so the file may hold only part of a job and is
  // removed instead of delivered.
  if (WaitForSingleObject(stop_event_.get(), 0) == WAIT_OBJECT_0) {
    DeleteFileW(file.c_str());
    return false;
  }
  // Zero means that nothing arrived, or that receive dropped the job and removed its file.
  if (size == 0) return false;
  LOG_INFO("remote printer: a print job arrived, %llu bytes%s", static_cast<unsigned long long>(size),
           already_waiting ? " (it was already waiting in the queue when we started listening)" : "");
  if (on_job_) on_job_(file, current.document, size, already_waiting);
  return true;
}

uint64_t RemotePrinter::receive(HANDLE pipe, const std::wstring& file) {
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle out;
  std::vector<uint8_t> block(kReadBlock);
  uint64_t total = 0;
  bool dropped = false;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    ResetEvent(ov.hEvent);
    DWORD got = 0;
    if (!ReadFile(pipe, block.data(), kReadBlock, nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) break;  // the end of the pipe, or a failure
      if (!wait_or_stop(pipe, &ov, stop_event_.get(), &got)) break;
    }
    if (!GetOverlappedResult(pipe, &ov, &got, TRUE)) break;
    if (got == 0) continue;
    // Counted after a drop as well, so that the log line gives all the bytes that were read.
    total += got;
    if (dropped) continue;  // read to the end, keep nothing
    if (total > kPrinterMaxJobBytes) {
      dropped = true;
      continue;
    }
    // Created with the first bytes, so a client that sends none leaves no file behind.
    if (!out) out.reset(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    DWORD wrote = 0;
    if (!out || !WriteFile(out.get(), block.data(), got, &wrote, nullptr) || wrote != got) dropped = true;
  }
  // The file was opened without sharing, so it has to be closed before DeleteFileW can remove it.
  out.reset();
  if (dropped) {
    DeleteFileW(file.c_str());
    LOG_WARN("remote printer: a print job of %llu bytes was dropped (too large, or could not be stored)",
             static_cast<unsigned long long>(total));
    return 0;
  }
  return total;
}

}  // namespace kelvaron
