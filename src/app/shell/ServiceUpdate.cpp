/*
 * Moves an update through a state machine driven by repeated calls of tick: a worker checks and
 * downloads, collect picks its outcome up from the shared result block, and hand_over launches the
 * file once the busy hook or the time limit allows. An unsuccessful check, download or launch
 * leads back to Idle with a new check time, while HandedOver is final. The system calls sit behind
 * hooks, so the state machine itself touches neither network nor processes. BusyMarker is the
 * other side of the busy hook: it signals by the mere existence of a named event.
 */
#include "app/shell/ServiceUpdate.h"

#include <windows.h>

#include <memory>

#include "core/api/ApiBase.h"
#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/net/DeviceCodeClient.h"
#include "core/store/Settings.h"

namespace kelvaron {

namespace {

constexpr wchar_t kBusyEventName[] = L"Global\\KelvaronBusy";

// The digest is checked again here because the file may have lain on disk for up to a day since
// its download. False sends hand_over back to Idle, so a later check can fetch the file anew.
bool launch_downloaded(const std::wstring& path, const UpdateInfo& info) {
  if (!file_matches_sha256(path, info.sha256)) {
    LOG_ERROR("service update: the downloaded file no longer matches its digest, dropping it");
    DeleteFileW(path.c_str());
    return false;
  }
  // The quotes keep paths with blanks in one argument each. The string must stay writable, as
  // CreateProcessW may modify the command line buffer.
  std::wstring command = L"\"" + path + L"\" --apply-service-update \"" + module_path() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    LOG_ERROR("service update: cannot start %ls (%lu)", path.c_str(), GetLastError());
    return false;
  }
  // Closing the handles does not end the new process; it runs on independently.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace

std::wstring service_busy_event(const std::wstring& profile) {
  return profile.empty() ? std::wstring(kBusyEventName) : std::wstring(kBusyEventName) + L"-" + profile;
}

// Repeated calls with the same value change nothing. The event is never signalled: it exists as
// long as some process holds a handle, and Windows closes the handle of a process that dies, so a
// crash leaves no stale marker.
void BusyMarker::set_busy(bool busy) {
  if (busy && !event_) {
    event_ = CreateEventW(nullptr, TRUE, FALSE, service_busy_event(profile_).c_str());
    if (!event_) {
      LOG_WARN("busy marker: cannot create (%lu); a pending service update will not wait for this session",
               GetLastError());
    }
  } else if (!busy && event_) {
    CloseHandle(event_);
    event_ = nullptr;
  }
}

// The hooks own the cancel object jointly, so it stays valid for a detached worker after the
// updater is gone.
ServiceUpdateHooks make_service_update_hooks() {
  auto cancel = std::make_shared<HttpCancel>();
  ServiceUpdateHooks hooks;
  hooks.check = [cancel](UpdateInfo* info) {
    const std::string base = api_endpoint(load_settings().relay_server);
    // Rejected does not count as retry_soon, so without an endpoint the next check comes after six
    // hours, not thirty minutes.
    if (base.empty()) return UpdateCheck::rejected;
    return check_update(base, kServiceUpdateChannel, kProgramVersion, info, cancel.get());
  };
  hooks.download = [cancel](const UpdateInfo& info, std::wstring* path) {
    *path = update_download_path(info.version);
    // A file left by an earlier round is reused when its digest still fits, which saves a second
    // transfer after a failed launch.
    if (file_matches_sha256(*path, info.sha256)) return true;
    return download_update(info.url, *path, info.sha256, cancel.get(), {});
  };
  hooks.busy = [] {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, kBusyEventName);
    if (!event) return false;
    CloseHandle(event);
    return true;
  };
  hooks.launch = launch_downloaded;
  hooks.cancel = [cancel] { cancel->cancel(); };
  return hooks;
}

ServiceUpdater::ServiceUpdater(ServiceUpdateHooks hooks) : hooks_(std::move(hooks)) {}

ServiceUpdater::~ServiceUpdater() {
  hooks_.cancel();
  // Destroying a joinable std::thread would terminate the process, and joining could block on a
  // slow request.
  if (worker_.joinable()) worker_.detach();
}

void ServiceUpdater::start_worker() {
  // The worker keeps its own hooks and result block: it may outlive the updater.
  auto work = [check = hooks_.check, download = hooks_.download, result = result_] {
    UpdateInfo info;
    const UpdateCheck outcome = check(&info);
    std::wstring path;
    const bool wanted = outcome == UpdateCheck::ok && info.available;
    const bool downloaded = wanted && download(info, &path);
    std::lock_guard<std::mutex> lock(result->mutex);
    result->info = std::move(info);
    result->path = std::move(path);
    result->ready = downloaded;
    result->retry_soon = outcome == UpdateCheck::unreachable || (wanted && !downloaded);
    result->done = true;
  };
  // A spawn hook that runs the work at once has the result ready for collect within the same tick.
  if (hooks_.spawn) {
    hooks_.spawn(work);
  } else {
    worker_ = std::thread(work);
  }
}

void ServiceUpdater::collect(int64_t now) {
  bool ready = false;
  bool retry_soon = false;
  {
    std::lock_guard<std::mutex> lock(result_->mutex);
    if (!result_->done) return;
    result_->done = false;
    ready = result_->ready;
    retry_soon = result_->retry_soon;
    if (ready) {
      info_ = result_->info;
      path_ = result_->path;
    }
  }
  // The result is already published, so the thread is no longer needed; it must be detached before
  // start_worker can assign a new one.
  if (worker_.joinable()) worker_.detach();
  if (ready) {
    state_ = State::Ready;
    ready_since_ms_ = now;
    LOG_INFO("service update: version %s is downloaded and verified, waiting for an idle moment", info_.version.c_str());
    return;
  }
  state_ = State::Idle;
  next_check_ms_ = now + (retry_soon ? kServiceUpdateRetryMs : kServiceUpdateIdleMs);
}

void ServiceUpdater::hand_over(int64_t now) {
  if (hooks_.busy() && now - ready_since_ms_ < kServiceUpdateBusyLimitMs) return;
  if (now - ready_since_ms_ >= kServiceUpdateBusyLimitMs) {
    LOG_WARN("service update: still in use after a day, updating anyway");
  }
  if (hooks_.launch(path_, info_)) {
    state_ = State::HandedOver;
    LOG_INFO("service update: handing over to version %s", info_.version.c_str());
    return;
  }
  LOG_WARN("service update: could not start the new version, will try again later");
  state_ = State::Idle;
  // The retry goes through a full check again, and a new Ready state starts a new busy limit.
  next_check_ms_ = now + kServiceUpdateRetryMs;
}

void ServiceUpdater::tick(int64_t now) {
  // A negative value means not scheduled yet, so `now` must not be negative. A first tick at 5000
  // sets the check for 125000.
  if (next_check_ms_ < 0) next_check_ms_ = now + kServiceUpdateFirstCheckMs;
  if (state_ == State::HandedOver) return;
  if (state_ == State::Idle && now >= next_check_ms_) {
    state_ = State::Checking;
    start_worker();
  }
  // These are separate tests, not else branches, so one tick can pass through several states.
  if (state_ == State::Checking) collect(now);
  if (state_ == State::Ready) hand_over(now);
}

}  // namespace kelvaron
