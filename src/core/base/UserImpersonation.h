// Work a peer asks for on a privileged host (the service's agent under the
// system account, or an elevated process) runs with the console user's rights,
// not the process's: the calling thread takes the user's token for the time of
// each operation. Where no such token can be had, the work is not done.
//
// The seam is data so that tests stand in for the token and the thread's
// impersonation; every member may be called from any thread.
#pragma once

#include <windows.h>

#include <functional>

#include "core/base/UniqueHandle.h"

namespace kelvaron {

struct UserImpersonation {
  // This process runs as LocalSystem or elevated.
  std::function<bool()> privileged;
  // A token of the console session's user that a thread can take: the
  // session's token under the system account, the unelevated token of an
  // elevated process; empty when none can be had.
  std::function<UniqueHandle()> user_token;
  // The calling thread takes the token, and gives it back.
  std::function<bool(HANDLE token)> impersonate;
  std::function<void()> revert;
};
// The real machine.
UserImpersonation default_user_impersonation();
// The real machine for the desktop user's own file work in the interface:
// privileged only in the service's agent under the system account, where the
// person at the keyboard is not the account the process runs as. (An
// elevated interface is its own user's choice.)
UserImpersonation system_agent_impersonation();

// The console user's token duplicated at `level` (SecurityIdentification is
// enough for AccessCheck; a thread needs SecurityImpersonation); empty when
// none can be had.
UniqueHandle console_user_token(SECURITY_IMPERSONATION_LEVEL level);

// While it lives, the calling thread acts as the console user when the host
// is privileged; nothing changes on an unprivileged one. ok() is false when a
// privileged host could not take the user's token: the caller then refuses
// the work.
class AsConsoleUser {
 public:
  explicit AsConsoleUser(const UserImpersonation& seam);
  ~AsConsoleUser();
  AsConsoleUser(const AsConsoleUser&) = delete;
  AsConsoleUser& operator=(const AsConsoleUser&) = delete;

  bool ok() const { return ok_; }

 private:
  const UserImpersonation& seam_;
  bool ok_ = false;
  bool impersonating_ = false;
};

}  // namespace kelvaron
