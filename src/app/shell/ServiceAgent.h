// The agent the service keeps: the program's user-facing process, launched
// into the active console session with --tray --from-service, relaunched when
// it ends (with a back-off while it keeps ending quickly) and moved along when
// the console session changes.
//
// Service main thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>

#include "core/base/UniqueHandle.h"

namespace kelvaron {

constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;
constexpr int64_t kAgentLivedLongMs = 10000;  // an agent that lived this long ended normally
constexpr uint32_t kAgentBackoffFirstMs = 15000;
constexpr uint32_t kAgentBackoffMaxMs = 300000;
constexpr DWORD kAgentEndWaitMs = 3000;

struct AgentSlot {
  UniqueHandle process;
  DWORD session = static_cast<DWORD>(-1);
  int64_t started_ms = 0;
  uint32_t backoff_ms = 0;
};

// Where the agent code meets the system; tests stand in for all of it.
struct AgentSystem {
  bool system_host = false;
  std::function<DWORD()> console_session;  // WTSGetActiveConsoleSessionId
  std::function<int64_t()> clock;          // now_ms
  // Starts the agent process in `session`; its handle and pid, or no handle
  // (the failure is logged there).
  std::function<UniqueHandle(DWORD session, bool system_host, DWORD* pid)> start;
  // How long an ended agent ran, from its own start and exit times; -1 when
  // they cannot be read.
  std::function<int64_t(HANDLE process)> lifetime_ms;
};
AgentSystem real_agent_system(bool system_host);

// "<program>" --tray --from-service, with --system-host in that mode.
std::wstring agent_command_line(const std::wstring& program, bool system_host);

bool launch_agent(DWORD session, AgentSlot& slot, const AgentSystem& system);
// Runs after every wake of the service loop and at least every 5 s.
void tend_agent(AgentSlot& slot, const AgentSystem& system);
// Ends a system-host agent that still runs (user-mode agents are left alone).
void end_system_agent(AgentSlot& slot, const AgentSystem& system);

}  // namespace kelvaron
