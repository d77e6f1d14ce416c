// Typing the controller's Windows password into the logon or lock screen
// (Logon, type 21). The password is never stored, never logged (not even
// its length), and every copy is overwritten before it is dropped; in the
// typing queue it is marked, so that it is dropped when the logon screen
// goes away before it is typed. on_logon runs on the worker thread.
#include <windows.h>
#include <tlhelp32.h>

#include <mutex>

#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/base/UserText.h"
#include "engine/host/HostEngine.h"
#include "engine/host/HostLogon.h"

namespace kelvaron {

namespace {

constexpr uint32_t kLogonTyped = 1;
constexpr uint32_t kLogonNotThere = 2;
constexpr uint32_t kLogonOutOfReach = 3;
constexpr uint32_t kLogonNoPermission = 4;

// A test switch, read once per process: exactly "1" turns it on.
bool env_switch(const char* name, std::once_flag& once, bool& value) {
  std::call_once(once, [&] { value = get_env(name) == "1"; });
  return value;
}

bool fake_logon() {
  static std::once_flag once;
  static bool value = false;
  return env_switch("KELVARON_FAKE_LOGON", once, value);
}

bool logon_no_inject() {
  static std::once_flag once;
  static bool value = false;
  return env_switch("KELVARON_NO_INJECT", once, value);
}

}  // namespace

bool process_in_session(const std::wstring& exe_name) {
  DWORD own = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &own)) return false;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    if (CompareStringOrdinal(entry.szExeFile, -1, exe_name.c_str(), -1, TRUE) != CSTR_EQUAL) continue;
    DWORD session = 0;
    found = ProcessIdToSessionId(entry.th32ProcessID, &session) && session == own;
  }
  CloseHandle(snapshot);
  return found;
}

bool logon_text_ok(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > kMaxLogonBytes) return false;
  for (uint32_t c : decode_utf8(bytes)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD) return false;
  }
  return true;
}

bool HostEngine::on_secure_desktop() const {
  if (capture_.state.load() == 1) return true;
  std::string name;
  return !system_.input_desktop_name(&name) || name != "Default";
}

void HostEngine::on_logon(const Packet& packet) {
  if (guest_) return;
  std::string utf8(packet.payload.begin(), packet.payload.end());
  if (!logon_text_ok(utf8)) {
    wipe(&utf8);
    return;
  }
  const bool hook = fake_logon();
  uint32_t answer = kLogonTyped;
  const char* reason = nullptr;
  if (view_only_now() || !(perms_.load() & kPermInput)) {
    answer = kLogonNoPermission;
    reason = "no keyboard / mouse permission";
  } else if (!hook && !on_secure_desktop()) {
    answer = kLogonNotThere;
    reason = "not on the logon / lock screen";
  } else if (!hook && !is_system_agent.load()) {
    answer = kLogonOutOfReach;
    reason = "the logon screen is out of reach, not running as the system service";
  } else if (!hook && (process_in_session(L"consent.exe") || !process_in_session(L"LogonUI.exe"))) {
    answer = kLogonNotThere;
    reason = "not on the logon / lock screen";
  }
  std::wstring wide = utf8_to_wide(utf8);
  wipe(&utf8);
  if (answer == kLogonTyped) {
    if (hook || logon_no_inject()) {
      LOG_INFO("logon: the password and Enter (test hook: not typing)");
    } else {
      // Room for the Enter first: no growth leaves an unwiped copy behind.
      std::wstring typed;
      typed.reserve(wide.size() + 1);
      typed.append(wide);
      typed.push_back(L'\n');
      bool queued = false;
      {
        std::lock_guard<std::mutex> lock(input_mutex_);
        release_all_input(injector_);
        queued = typing_.add_logon(typed);
      }
      wipe(&typed);
      if (queued) LOG_INFO("logon: typing the controller's Windows password and Enter");
      else LOG_WARN("logon: the typing queue is full, password not typed");
    }
  } else {
    LOG_INFO("logon: not typing the password (%s)", reason);
  }
  wipe(&wide);
  link_->send(make_control(ControlKind::LogonAnswer, answer));
}

}  // namespace kelvaron
