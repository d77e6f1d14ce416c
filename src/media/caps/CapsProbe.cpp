// The probe thread: the cache keyed by adapter and driver, else one child run
// of this executable with --probe-caps, bounded in time.
#include <windows.h>

#include "core/base/DataDir.h"
#include "core/base/FsUtil.h"
#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/shell/Launch.h"
#include "media/caps/CapsProbeState.h"
#include "media/caps/GpuCaps.h"

namespace kelvaron {
namespace {

// After TerminateProcess the child is gone only once its handle is signalled.
constexpr DWORD kTerminateWaitMs = 5000;

void log_caps(const char* source, const GpuCaps& caps) {
  LOG_INFO("gpu caps %s: hevc=%d hevc444=%d mfgpu h264=%d hevc=%d mfhw=%d%s", source, caps.hevc ? 1 : 0,
           caps.hevc444 ? 1 : 0, caps.mfgpu_h264, caps.mfgpu_hevc, caps.mfhw_h264,
           caps.failed ? " (the probe did not finish: nothing announced)" : "");
}

// Takes the mutex itself, so it must not be called with the lock held.
bool stopping() {
  CapsProbeState& s = caps_probe_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.stopping;
}

// One child run; true with the child's record when it answered in time for `key`.
bool run_child(const std::wstring& exe_path, const std::string& key, GpuCaps* out) {
  CapsProbeState& s = caps_probe_state();
  const std::wstring answer = data_dir() + L"\\gpu-caps.probe.json";
  // An answer left by an earlier run must not pass for this child's.
  DeleteFileW(answer.c_str());

  std::wstring command = quote_argument(exe_path) + L" --probe-caps " + quote_argument(answer);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!launch_process(exe_path.c_str(), command, CREATE_NO_WINDOW, &startup, &info, "the codec probe",
                      LaunchRule::OwnHelper)) {
    LOG_WARN("gpu caps: starting the probe process failed %lu", GetLastError());
    return false;
  }
  CloseHandle(info.hThread);
  {
    // stop may have run after the launch, when there was no handle for it to terminate. Checking
    // the flag and storing the handle under one lock means that either stop sees the child or this
    // thread sees the flag and ends the child itself.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopping) {
      TerminateProcess(info.hProcess, 1);
      WaitForSingleObject(info.hProcess, kTerminateWaitMs);
      CloseHandle(info.hProcess);
      return false;
    }
    s.child = info.hProcess;
  }

  const DWORD wait = static_cast<DWORD>(probe_wait_ms());
  bool in_time = true;
  DWORD code = 1;
  // Waits without the mutex, so stop can terminate the child meanwhile. That signals the handle
  // and ends this wait early, and the exit code of 1 then keeps the answer from being read.
  if (WaitForSingleObject(info.hProcess, wait) != WAIT_OBJECT_0) {
    in_time = false;
    LOG_WARN("gpu caps: the probe process hung for %lu ms, ending it", static_cast<unsigned long>(wait));
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, kTerminateWaitMs);
  } else if (!GetExitCodeProcess(info.hProcess, &code)) {
    code = 1;
  }
  {
    // The handle is withdrawn under the lock before it is closed; otherwise stop could terminate a
    // closed handle or one whose value has been reused.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.child = nullptr;
  }
  CloseHandle(info.hProcess);

  bool ok = false;
  if (in_time && code == 0) {
    std::string text;
    if (read_file(answer, &text) == kReadOk) ok = caps_from_json(text, key, out);
  }
  // Whatever a child left behind is not read again.
  DeleteFileW(answer.c_str());
  return ok;
}

// Thread body. A cached record that matches the key is published without starting a child;
// otherwise the child's answer, or the failed record in its place, is stored and published.
// Without a key the cache is neither read nor written.
void run(const std::wstring& exe_path) {
  const std::string key = adapter_key();
  const std::wstring cache = data_dir() + L"\\gpu-caps.json";
  if (!key.empty()) {
    std::string text;
    GpuCaps cached;
    if (read_file(cache, &text) == kReadOk && caps_from_json(text, key, &cached)) {
      CapsProbe::publish(cached);
      log_caps("from the cache", cached);
      return;
    }
  }
  GpuCaps caps;
  if (!run_child(exe_path, key, &caps)) {
    // A child ended by stop says nothing about the hardware, so its failure must be neither cached
    // nor published.
    if (stopping()) return;
    caps = failed_gpu_caps();
  }
  // A failure is cached too: it is not retried until the adapter or driver changes.
  if (!key.empty()) atomic_replace(cache, caps_to_json(caps, key));
  CapsProbe::publish(caps);
  log_caps(caps.failed ? "unknown" : "probed in a child process", caps);
}

}  // namespace

bool CapsProbe::switched_off() { return get_env("KELVARON_NO_CAPS_PROBE") == "1"; }

// stop leaves `started` set, so the probe cannot be started again after it. The thread gets its
// own copy of exe_path, and the caller's string may go away.
void CapsProbe::start(const std::wstring& exe_path) {
  if (switched_off()) return;
  CapsProbeState& s = caps_probe_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.started) return;
  s.started = true;
  s.stopping = false;
  s.thread = std::thread(run, exe_path);
}

void CapsProbe::stop() {
  CapsProbeState& s = caps_probe_state();
  // The thread is moved out under the lock but joined after it is released, because the probe
  // thread takes the same mutex before it finishes and would deadlock. A second stop finds an
  // empty thread and returns.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stopping = true;
    if (s.child) TerminateProcess(s.child, 1);
    thread = std::move(s.thread);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace kelvaron
