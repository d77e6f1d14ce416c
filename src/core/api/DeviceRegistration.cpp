/*
 * Gets a device code from the server with a signed request and then reports facts about the
 * machine. run_device_registration drives it: each pass calls register_device_code, which on
 * success calls send_device_info before returning, and the outcome decides whether the loop ends
 * or waits and tries again. Both requests sign the text built by register_signed_text, so its
 * layout must change for both at once. The functions keep no state between calls; the back-off
 * lives in the loop, and the assigned code leaves it through confirm_device_code.
 */
#include "core/api/DeviceRegistration.h"

#include <windows.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/api/ApiBase.h"
#include "core/base/Log.h"
#include "core/base/Text.h"
#include "core/link/Identity.h"
#include "core/net/DeviceCodeClient.h"
#include "core/store/Settings.h"

namespace kelvaron {
namespace {

constexpr uint64_t kMiB = 1048576;

}  // namespace

std::string register_signed_text(const std::string& pubkey, const std::string& code, int64_t ts) {
  return std::string(kTagDeviceRegister) + pubkey + "\n" + code + "\n" + std::to_string(ts);
}

std::string read_hklm_text(const std::wstring& key, const std::wstring& value) {
  wchar_t buffer[kHklmTextBufferBytes / sizeof(wchar_t)] = {};
  // RegGetValueW takes and returns this size in bytes, not characters. The 512-byte buffer holds
  // 256 wide characters, the terminator included; a longer value makes the call fail and reads as
  // empty.
  DWORD size = sizeof buffer;
  DWORD type = 0;
  // REG_SZ only: an expandable or multi-string value reads as missing.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), RRF_RT_REG_SZ | RRF_NOEXPAND, &type, buffer,
                   &size) != ERROR_SUCCESS) {
    return {};
  }
  if (size <= 1) return {};
  // The returned size counts the terminator, so the scan below finds the real length. "AB" comes
  // back as 6 bytes, 3 units, and stops at length 2.
  const size_t units = size / sizeof(wchar_t);
  size_t length = 0;
  while (length < units && buffer[length] != L'\0') ++length;
  return wide_to_utf8(std::wstring(buffer, length));
}

std::string os_version_text() {
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  std::string text = read_hklm_text(key, L"ProductName");
  const std::string display = read_hklm_text(key, L"DisplayVersion");
  if (!display.empty()) text += " " + display;
  const std::string build = read_hklm_text(key, L"CurrentBuildNumber");
  if (!build.empty()) text += " (" + build + ")";
  return text;
}

void send_device_info(const std::string& api_base, const std::string& assigned_code, HttpCancel* cancel) {
  if (!report_identity(nullptr, nullptr)) return;
  const std::string os = os_version_text();
  const std::string cpu = read_hklm_text(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"ProcessorNameString");
  MEMORYSTATUSEX memory{};
  // GlobalMemoryStatusEx fails unless dwLength is set first, and ram_mb would then be 0.
  memory.dwLength = sizeof memory;
  // Rounds up to whole MiB: 1048577 bytes give 2, not 1.
  const uint64_t ram_mb = GlobalMemoryStatusEx(&memory) ? (memory.ullTotalPhys + kMiB - 1) / kMiB : 0;
  // Skips the request only when all three facts are missing; otherwise a missing one is sent as
  // empty text or 0.
  if (os.empty() && cpu.empty() && ram_mb == 0) return;

  nlohmann::json body = nlohmann::json::object();
  const bool signed_ok = sign_request(assigned_code, [&](const std::string& pubkey, int64_t ts) {
    return register_signed_text(pubkey, assigned_code, ts);
  }, &body);
  if (!signed_ok) return;
  body["os"] = os;
  body["cpu"] = cpu;
  body["ram_mb"] = ram_mb;
  body["version"] = kProgramVersion;
  std::string reply;
  const uint32_t status = http_post(api_base + "/api/v1/devices/info", api_body(body), &reply, cancel);
  // A failure here is only logged. The caller already has its code, so registration still counts
  // as done.
  if (status != 204) LOG_INFO("device info: not recorded (http %lu)", static_cast<unsigned long>(status));
}

int register_device_code(const std::string& api_base, const std::string& requested_code, const std::string& name,
                         std::string* assigned, HttpCancel* cancel) {
  if (api_base.empty() || !assigned) return kRegisterRetry;
  // Text that is not a device code is replaced by an empty one, and the signature then covers an
  // empty code line.
  const std::string code = is_device_code(requested_code) ? requested_code : std::string();
  nlohmann::json body = nlohmann::json::object();
  const bool signed_ok = sign_request(code, [&](const std::string& pubkey, int64_t ts) {
    return register_signed_text(pubkey, code, ts);
  }, &body);
  if (!signed_ok) return kRegisterRefused;
  body["name"] = name;
  std::string reply;
  const uint32_t status = http_post(api_base + "/api/v1/devices/register", api_body(body), &reply, cancel);
  const unsigned long shown = status;
  if (status == 200) {
    const std::string got = api_text(parse_api_reply(reply), "code");
    // A 200 reply without a valid code leaves `assigned` untouched and falls through to the retry
    // branch for unexpected replies.
    if (is_device_code(got)) {
      *assigned = got;
      send_device_info(api_base, got, cancel);
      return kRegisterDone;
    }
  }
  // Tested before the status is classified, so that a cancelled request is not reported as a
  // refusal, which would end the loop.
  if (cancel && cancel->cancelled()) return kRegisterRetry;
  // 408 (timeout) and 429 (too many requests) are passing conditions, so they drop to the retry at
  // the end.
  if (status >= 400 && status <= 499 && status != 408 && status != 429) {
    LOG_WARN("device code: server refused (http %lu): %s", shown, reply_excerpt(reply).c_str());
    return kRegisterRefused;
  }
  if (status >= 200 && status <= 399) {
    LOG_INFO("device code: unexpected reply (http %lu, %zu bytes), will retry", shown, reply.size());
    return kRegisterRetry;
  }
  LOG_INFO("device code: server unreachable (http %lu), will retry", shown);
  return kRegisterRetry;
}

bool device_registration_needed(const Settings& settings, const DeviceCodeFile& file) {
  return settings.relay != 0 && !settings.relay_server.empty() && !file.confirmed && file.pending.empty();
}

void wait_in_steps(int64_t ms, const std::atomic<bool>& stop) {
  const int64_t end = now_ms() + ms;
  while (!stop.load()) {
    // Measured against a fixed end time, so oversleeping in one step does not add up. A wait of
    // 250 ms sleeps about 100, 100 and 50, and `stop` is noticed within about one step.
    const int64_t left = end - now_ms();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(left < kRegisterWaitStepMs ? left : kRegisterWaitStepMs));
  }
}

// From 5000 ms the waits run 10000, 20000 and so on to 320000; the next doubling, 640000, is held
// at 600000.
int64_t next_register_wait(int64_t wait_ms) { return std::min(wait_ms * 2, kRegisterMaxWaitMs); }

int run_device_registration(const std::string& api_base, const std::string& code, const std::string& name,
                            HttpCancel* cancel, const std::atomic<bool>& stop, const RegistrationWait& wait) {
  int64_t wait_ms = kRegisterFirstWaitMs;
  while (!stop.load()) {
    std::string assigned;
    const int outcome = register_device_code(api_base, code, name, &assigned, cancel);
    if (outcome == kRegisterDone) {
      // Runs after the device facts request has finished, because register_device_code sends it
      // before returning.
      confirm_device_code(assigned);
      return kRegisterDone;
    }
    if (outcome == kRegisterRefused) return kRegisterRefused;
    if (stop.load()) break;
    wait(wait_ms, stop);
    wait_ms = next_register_wait(wait_ms);
  }
  return kRegisterRetry;
}

}  // namespace kelvaron
