/*
 * Keeps one agent process alive in the active console session. Each call of tend_agent compares
 * the slot with the current session and the state of the process, then leaves the agent alone,
 * waits out a back-off or launches a new one. Launching goes through the functions in AgentSystem;
 * the real ones obtain a token for the session, build its environment and start the program with
 * it. The slot carries the process handle, session, launch time and back-off from one call to the
 * next. It has no lock, so all calls must come from one thread.
 */
#include "app/shell/ServiceAgent.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <algorithm>
#include <string>

#include "core/base/Log.h"
#include "core/base/ProcessInfo.h"
#include "core/base/Text.h"

namespace kelvaron {

namespace {

// Owner of an environment block from CreateEnvironmentBlock.
class EnvironmentBlock {
 public:
  ~EnvironmentBlock() {
    if (block_) DestroyEnvironmentBlock(block_);
  }
  // For a single CreateEnvironmentBlock call; a second one would overwrite the pointer and leak
  // the first block.
  void** out() { return &block_; }
  void* get() const { return block_; }

 private:
  void* block_ = nullptr;
};

// In system-host mode the service's own token is copied and the copy moved to the target session,
// so the agent runs there under the service's account. Otherwise the token of the signed-in user
// is taken. Both ways need the rights of LocalSystem. `raw` is used twice, so the first handle
// must have an owner before DuplicateTokenEx overwrites it.
UniqueHandle primary_token(DWORD session, bool system_host) {
  HANDLE raw = nullptr;
  if (system_host) {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &raw)) {
      LOG_WARN("service: OpenProcessToken failed (%lu)", GetLastError());
      return {};
    }
    UniqueHandle own(raw);
    if (!DuplicateTokenEx(own.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &raw)) {
      LOG_WARN("service: DuplicateTokenEx(system) failed (%lu)", GetLastError());
      return {};
    }
    UniqueHandle token(raw);
    DWORD target = session;
    if (!SetTokenInformation(token.get(), TokenSessionId, &target, sizeof(target))) {
      LOG_WARN("service: SetTokenInformation(session %lu) failed (%lu)", session, GetLastError());
      return {};
    }
    return token;
  }
  if (!WTSQueryUserToken(session, &raw)) return {};  // nobody signed in: no agent, no log line
  UniqueHandle user(raw);
  if (!DuplicateTokenEx(user.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &raw)) {
    LOG_WARN("service: DuplicateTokenEx failed (%lu)", GetLastError());
    return {};
  }
  return UniqueHandle(raw);
}

UniqueHandle start_agent_process(DWORD session, bool system_host, DWORD* pid) {
  UniqueHandle token = primary_token(session, system_host);
  if (!token) return {};
  EnvironmentBlock environment;
  // FALSE builds the block from the token's account alone, without mixing in the service's own
  // variables. The block is Unicode, so CREATE_UNICODE_ENVIRONMENT must be passed below.
  if (!CreateEnvironmentBlock(environment.out(), token.get(), FALSE)) {
    LOG_WARN("service: CreateEnvironmentBlock failed (%lu)", GetLastError());
    return {};
  }
  // Not const, because CreateProcessAsUserW may write into the command line buffer.
  std::wstring command = agent_command_line(module_path(), system_host);
  // The interactive desktop, named explicitly so that the agent's windows appear where the user
  // can see them.
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.lpDesktop = desktop;
  PROCESS_INFORMATION info{};
  if (!CreateProcessAsUserW(token.get(), nullptr, command.data(), nullptr, nullptr, FALSE,
                            CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE, environment.get(),
                            nullptr, &startup, &info)) {
    LOG_WARN("service: CreateProcessAsUser in session %lu failed (%lu)", session, GetLastError());
    return {};
  }
  CloseHandle(info.hThread);
  *pid = info.dwProcessId;
  return UniqueHandle(info.hProcess);
}

// Only meaningful once the process has ended, as the exit time is undefined before that. FILETIME
// counts units of 100 ns, so a difference of 60,000,000 divided by 10000 gives 6000 ms.
int64_t process_lifetime_ms(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return -1;
  const auto ticks = [](const FILETIME& t) {
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  return (ticks(exited) - ticks(created)) / 10000;
}

// Anything but a timeout counts as ended, a failed wait included. Callers check first that the
// slot holds a process.
bool has_ended(const UniqueHandle& process) { return WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT; }

}  // namespace

AgentSystem real_agent_system(bool system_host) {
  AgentSystem system;
  system.system_host = system_host;
  system.console_session = [] { return WTSGetActiveConsoleSessionId(); };
  system.clock = [] { return now_ms(); };
  system.start = start_agent_process;
  system.lifetime_ms = process_lifetime_ms;
  return system;
}

std::wstring agent_command_line(const std::wstring& program, bool system_host) {
  std::wstring line = L"\"" + program + L"\" --tray --from-service";
  if (system_host) line += L" --system-host";
  return line;
}

// The slot changes only on success. After a failed launch the old start time and back-off remain,
// and a later tend_agent call tries again.
bool launch_agent(DWORD session, AgentSlot& slot, const AgentSystem& system) {
  DWORD pid = 0;
  UniqueHandle process = system.start(session, system.system_host, &pid);
  if (!process) return false;
  slot.process = std::move(process);
  slot.session = session;
  slot.started_ms = system.clock();
  LOG_INFO("service: agent launched in session %lu (pid %lu, %s)", session, pid,
           system.system_host ? "SYSTEM" : "user");
  return true;
}

// TerminateProcess returns before the process is really gone, hence the wait of at most 3 seconds.
// The handle stays in the slot for the caller to release.
void end_system_agent(AgentSlot& slot, const AgentSystem& system) {
  if (!system.system_host || !slot.process || has_ended(slot.process)) return;
  LOG_INFO("service: terminating previous SYSTEM agent (session changed)");
  TerminateProcess(slot.process.get(), 0);
  WaitForSingleObject(slot.process.get(), kAgentEndWaitMs);
}

void tend_agent(AgentSlot& slot, const AgentSystem& system) {
  const DWORD session = system.console_session();
  // Session 0 belongs to services and has no user desktop, and during a session switch there may
  // be no console session at all. The slot is left as it is until a usable session appears.
  if (session == 0 || session == kNoConsoleSession) return;
  const int64_t now = system.clock();
  if (slot.process && slot.session == session && !has_ended(slot.process)) {
    // Only an agent that has already lived long counts as well: clearing the
    // back-off for a young one would let an agent that dies after a few
    // seconds come back every 15 s for ever.
    if (now - slot.started_ms >= kAgentLivedLongMs) slot.backoff_ms = 0;
    return;
  }
  if (slot.process && has_ended(slot.process)) {
    // The loop notices an end up to 5 s late, so the time since the launch
    // would make an agent that died after 6 s look long-lived; its own start
    // and exit times say how long it really ran.
    int64_t lived = system.lifetime_ms(slot.process.get());
    // When the process times cannot be read, the time since the launch has to do, although it may
    // be too long.
    if (lived < 0) lived = now - slot.started_ms;
    if (lived >= kAgentLivedLongMs) {
      slot.backoff_ms = 0;
    } else {
      // Agents that keep dying early wait 15, 30, 60, 120, 240 and then 300 seconds, as doubling
      // 240 would pass the limit. The value survives the relaunch and is cleared once an agent has
      // lived 10 seconds.
      slot.backoff_ms = slot.backoff_ms == 0 ? kAgentBackoffFirstMs : std::min(slot.backoff_ms * 2, kAgentBackoffMaxMs);
      LOG_INFO("service: agent exited quickly, next attempt in %u s", slot.backoff_ms / 1000);
    }
    slot.process.reset();
    slot.session = static_cast<DWORD>(-1);
  }
  // Counted from the launch and not from the end: an agent that died after 6 seconds with a
  // 15-second back-off may return about 9 seconds later. The delay also applies when the console
  // session has changed.
  if (slot.backoff_ms != 0 && now - slot.started_ms < static_cast<int64_t>(slot.backoff_ms)) return;
  // Reached with a live agent only when the session has changed. A system-host agent is ended,
  // while a user's agent runs on and merely loses its handle here. Clearing the slot before the
  // launch keeps a failed launch from leaving the old session recorded.
  end_system_agent(slot, system);
  slot.process.reset();
  slot.session = static_cast<DWORD>(-1);
  launch_agent(session, slot, system);
}

}  // namespace kelvaron
