// Restarting the host computer for its controller (control kind 38), and the
// resume ticket that lets that controller back in after the restart without
// the local question. Runs on the engine's worker thread; load_resume_ticket
// on the thread that starts the engine, before the worker runs.
#include <windows.h>

#include <cstdio>

#include "core/base/Log.h"
#include "core/base/Text.h"
#include "engine/host/HostEngine.h"
#include "engine/host/ResumeTicket.h"

namespace kelvaron {

namespace {

constexpr uint32_t kRebootServiceBack = 1;
constexpr uint32_t kRebootNoService = 2;
constexpr uint32_t kRebootRefused = 3;
constexpr uint32_t kRebootFailed = 4;
constexpr int64_t kRestartDelayMs = 1000;

// Enables SeShutdownPrivilege on the process token; logs and goes on when it
// cannot.
void enable_shutdown_privilege() {
  HANDLE token = nullptr;
  DWORD error = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    error = GetLastError();
  } else {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid)) {
      error = GetLastError();
    } else {
      SetLastError(0);
      if (!AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)) error = GetLastError();
      else error = GetLastError();  // ERROR_NOT_ALL_ASSIGNED comes with success
    }
    CloseHandle(token);
  }
  if (error != 0) LOG_WARN("reboot: cannot enable the shutdown privilege (%lu)", error);
}

}  // namespace

void HostEngine::reboot_step(int64_t now) {
  if (reboot_requested_.exchange(false)) {
    if (view_only_now() || !(perms_.load() & kPermInput)) {
      LOG_INFO("reboot: refused, the controller has no keyboard / mouse permission");
      link_->send(make_control(ControlKind::RebootAnswer, kRebootRefused));
      return;
    }
    const bool service = host_service_installed();
    bool ticket = false;
    if (resume_id_ != 0 && !resume_fp_.empty()) {
      // With the service the system account's agent comes back after the
      // restart and reads the machine's ticket; otherwise this user does.
      ticket = write_resume_ticket(resume_ticket_text(resume_id_, resume_fp_, wall() + kResumeTicketMs), service);
    }
    ticket_machine_ = service;
    LOG_INFO("reboot: the controller asked to restart this computer (service=%d, resume ticket=%d)", service ? 1 : 0,
             ticket ? 1 : 0);
    link_->send(make_control(ControlKind::RebootAnswer, service ? kRebootServiceBack : kRebootNoService));
    status_text.notify(L"对方要求重启本机，即将重启");
    restart_at_ = now + kRestartDelayMs;
    return;
  }
  if (restart_at_ == 0 || now < restart_at_) return;
  restart_at_ = 0;
  if (get_env("KELVARON_REBOOT_DRY") == "1") {
    LOG_INFO("reboot: dry run, ending the process instead of restarting Windows");
    fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);
    return;
  }
  enable_shutdown_privilege();
  std::wstring message = with_product_name(L"%1：远程控制方要求重启此电脑");
  const DWORD result = InitiateShutdownW(nullptr, message.data(), 0, SHUTDOWN_RESTART | SHUTDOWN_FORCE_OTHERS,
                                         SHTDN_REASON_FLAG_PLANNED);
  if (result == ERROR_SUCCESS) {
    LOG_INFO("reboot: Windows is restarting");
    return;
  }
  LOG_ERROR("reboot: InitiateShutdown failed (%lu)", result);
  delete_resume_ticket(ticket_machine_);
  if (link_->connected()) link_->send(make_control(ControlKind::RebootAnswer, kRebootFailed));
  status_text.notify(L"重启失败");
}

void HostEngine::load_resume_ticket() {
  // The service's agent finds the machine's ticket, a host without the
  // service the user's. Both places are looked at (only the system account
  // and the administrators can write the machine's, under the machine's
  // key), and both files go, whatever they hold.
  std::string text;
  bool found = take_resume_ticket(true, &text);
  std::string user_text;
  const bool user_found = take_resume_ticket(false, &user_text);
  if (!found && user_found) {
    text = std::move(user_text);
    found = true;
  }
  if (!found) return;
  ResumeTicket ticket;
  const int64_t wall_now = wall();
  if (!parse_resume_ticket(text, &ticket) || wall_now >= ticket.deadline) {
    LOG_INFO("reboot: the resume ticket is damaged or has expired, ignored");
    return;
  }
  // A ticket is written with the request time plus the window; one whose
  // deadline lies further ahead was not written by this program and would
  // let its controller in unasked for as long as it says.
  if (ticket.deadline - wall_now > kResumeTicketMs) {
    LOG_WARN("reboot: the resume ticket reaches beyond the restart window, ignored");
    return;
  }
  const int64_t left = ticket.deadline - wall_now;
  cached_peer_id_ = ticket.resume;
  cached_peer_fp_ = ticket.fingerprint;
  // Only a controller with input asks for a restart.
  cached_peer_mode_ = AdmittedMode::Control;
  cached_peer_deadline_ = clock() + left;
  LOG_INFO("reboot: the controller from before the restart may come back without confirmation for %lld s",
           static_cast<long long>(left / 1000));
}

}  // namespace kelvaron
