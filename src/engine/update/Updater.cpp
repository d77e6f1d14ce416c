#include "engine/update/Updater.h"

#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "core/api/ApiBase.h"
#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"
#include "core/base/UniqueHandle.h"
#include "core/net/DeviceCodeClient.h"
#include "core/shell/Launch.h"
#include "core/signal/PollDelay.h"

namespace kelvaron {
namespace {

// Switches that make the program do something other than run its interface;
// the updated program must not receive them from a link or the command pipe.
constexpr const wchar_t* kRunModeSwitches[] = {
    L"--probe-caps", L"--run-service", L"--install-service", L"--uninstall-service", L"--apply-update",
    L"--apply-service-update", L"--setup", L"--install", L"--uninstall", L"--wait-pid", L"--wake",
};

// One argument as the Windows command-line rules read it back: bare when
// nothing in it needs quoting.
std::wstring quote_if_needed(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  return quote_argument(argument);
}

}  // namespace

std::wstring hand_on_arguments(const std::wstring& arguments) {
  if (arguments.find_first_not_of(L" \t") == std::wstring::npos) return {};
  // A program name first, so that the arguments are split by the rules of
  // arguments, not those of the program name.
  const std::wstring line = L"x " + arguments;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  if (!argv) return {};
  std::wstring out;
  for (int i = 1; i < count; ++i) {
    const std::wstring arg = argv[i];
    bool run_mode = false;
    for (const wchar_t* s : kRunModeSwitches) run_mode = run_mode || arg == s;
    if (run_mode) continue;
    if (!out.empty()) out.push_back(L' ');
    out += quote_if_needed(arg);
  }
  LocalFree(argv);
  return out;
}

Updater::~Updater() {
  timer_.stop();
  if (cancel_) cancel_->cancel();
  if (worker_.joinable()) worker_.join();
}

void Updater::start(const std::string& api_base, const std::string& channel) {
  api_base_ = trim_api_base(api_base);
  channel_ = channel.empty() ? "stable" : channel;
  if (api_base_.empty()) return;
  timer_.start(poll_delay_ms(kUpdateFirstCheckMs), [this] { check_now(); });
}

bool Updater::check_now() {
  if (api_base_.empty()) return false;
  if (busy_.exchange(true)) return true;
  timer_.stop();
  if (worker_.joinable()) worker_.join();
  cancel_ = std::make_shared<HttpCancel>();
  // The worker gets its own copies: a later start may change the originals.
  worker_ = std::thread(
      [this, cancel = cancel_, base = api_base_, channel = channel_] { run_check(cancel, base, channel); });
  return true;
}

bool Updater::ready() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

void Updater::run_check(std::shared_ptr<HttpCancel> cancel, std::string api_base, std::string channel) {
  UpdateInfo info;
  const UpdateCheck result = check_update(api_base, channel, kProgramVersion, &info, cancel.get());
  bool need_download = false;
  if (result == UpdateCheck::ok && info.available) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A re-issued build keeps its version but not its digest: only the same
    // version with the same SHA-256 is the file already verified.
    need_download = !(ready_ && offer_.version == info.version && offer_.sha256 == info.sha256);
    if (need_download) ready_ = false;
    offer_ = info;
  }
  switch (result) {
    case UpdateCheck::unreachable:
      LOG_INFO("update: server unreachable, will retry later");
      failed.notify(L"unreachable");
      break;
    case UpdateCheck::rejected:
      LOG_WARN("update: check rejected");
      failed.notify(L"rejected");
      break;
    case UpdateCheck::ok:
      if (!info.available) {
        LOG_INFO("update: already on the latest version");
        up_to_date.notify();
        break;
      }
      LOG_INFO("update: %s available (%s)", info.version.c_str(), info.required ? "required" : "optional");
      offered.notify(utf8_to_wide(info.version), utf8_to_wide(info.notes), info.required);
      if (!need_download) {
        downloaded.notify(utf8_to_wide(info.version));
        break;
      }
      {
        const std::wstring path = update_download_path(info.version);
        int last = -1;
        const auto on_progress = [this, &last](uint64_t received, uint64_t total) {
          if (total == 0) return;
          const int percent = static_cast<int>(received * 100 / total);
          if (percent == last) return;
          last = percent;
          progress.notify(percent);
        };
        if (download_update(info.url, path, info.sha256, cancel.get(), on_progress)) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            download_path_ = path;
            ready_ = true;
          }
          LOG_INFO("update: %s downloaded and verified", info.version.c_str());
          remove_old_downloads(path);
          downloaded.notify(utf8_to_wide(info.version));
        } else if (!cancel->cancelled()) {
          failed.notify(L"download");
        }
      }
      break;
  }
  busy_.store(false);
  if (cancel->cancelled()) return;
  poster_.post([this] { timer_.start(poll_delay_ms(kUpdateNextCheckMs), [this] { check_now(); }); });
}

bool Updater::install(const std::wstring& arguments) {
  std::wstring path;
  std::string sha256;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_) return false;
    path = download_path_;
    sha256 = offer_.sha256;
  }
  // Held with read sharing only until the new process runs, so nobody can
  // replace the file between the check and the start.
  UniqueHandle hold(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!hold) {
    LOG_ERROR("update: cannot hold the downloaded file for installing (%lu)", GetLastError());
    return false;
  }
  if (!file_matches_sha256(path, sha256)) {
    LOG_ERROR("update: downloaded file no longer matches its digest, refusing to install");
    hold.reset();
    DeleteFileW(path.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = false;
    return false;
  }
  std::wstring command = L"\"" + path + L"\" --apply-update \"" + module_path() + L"\" " +
                         std::to_wstring(GetCurrentProcessId());
  const std::wstring handed = hand_on_arguments(arguments);
  if (!handed.empty()) command += L" " + handed;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // In the service's agent the service applies updates itself.
  if (!launch_process(path.c_str(), command, 0, &startup, &info, "the downloaded update")) {
    LOG_ERROR("update: failed to launch %ls (%lu)", path.c_str(), GetLastError());
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  LOG_INFO("update: handed over to %ls", path.c_str());
  return true;
}

}  // namespace kelvaron
