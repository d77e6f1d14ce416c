// Restart on the controller's request with its resume ticket, and logon
// typing, over a real session: the host test program serving, link_peer.exe
// controlling.
#include <gtest/gtest.h>

#include <string>

#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "engine/host/ResumeTicket.h"
#include "support/ChildProcess.h"
#include "support/HostHarness.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using nlohmann::json;

class HostSessionCase : public ::testing::Test {
 protected:
  // The controller says hello (with `resume`) and the host's person allows it.
  void admit(uint32_t resume = 0) {
    const size_t from = host.process.event_count();
    ASSERT_TRUE(controller.hello(0x8, "controller", resume));
    ASSERT_FALSE(host.signal(0, [](const json& a) { return state_is(a, 3); }, kSlowMs, from).empty());
    ASSERT_TRUE(reply(23, 0x7F, 0)) << "Permissions";
  }
  bool reply(uint32_t kind, uint32_t value, size_t from) {
    return !controller.process.wait_event([&](const json& e) { return control_is(e, kind, value); }, kSlowMs, from)
                .empty();
  }
  // Everything the controller sent before this has been dispatched, and the
  // host's worker has finished the pass that did it, once the worker has
  // taken a message sent now. A Ping would not show that: the link answers
  // Pings on its receive thread. "Not recording" (Control 41) changes nothing
  // and comes back from the worker as signal 15.
  void settle() {
    const size_t from = controller.process.event_count();
    const size_t host_from = host.process.event_count();
    controller.control(41, 0);
    ASSERT_FALSE(host.signal(15, [](const json& a) { return a[0] == false; }, kSlowMs, host_from).empty())
        << controller_tail(from);
  }
  // What the controller saw and logged since event `from`, for a message the
  // host never took.
  std::string controller_tail(size_t from) {
    std::string out = "controller events since the message:";
    const std::vector<json> events = controller.process.events();
    for (size_t i = from; i < events.size() && i < from + 40; ++i) out += "\n  " + events[i].dump();
    const std::vector<std::string> lines = controller.process.logs();
    out += "\ncontroller log (last lines):";
    for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) out += "\n  " + lines[i];
    return out;
  }
  // The host's events since event `from` (an "input" record among them shows a
  // SendInput the test held), for a reply that never came.
  std::string host_tail(size_t from) {
    std::string out = "host events since the message:";
    const std::vector<json> events = host.process.events();
    for (size_t i = from; i < events.size() && i < from + 40; ++i) out += "\n  " + events[i].dump();
    return out;
  }
  // Moves the host's clocks on; the host has taken the step once it says so.
  void advance(int64_t ms) {
    const size_t from = host.process.event_count();
    host.command({{"cmd", "advance"}, {"ms", ms}});
    ASSERT_FALSE(host.process.wait_for("advanced", kSlowMs, from).empty());
  }
  void view_only(bool on) {
    const size_t from = host.process.event_count();
    controller.control(21, on ? 1 : 0);
    ASSERT_FALSE(host.signal(7, [on](const json& a) { return a[0] == on; }, kSlowMs, from).empty());
  }
  bool any_reply(uint32_t kind, size_t from) {
    const std::vector<json> events = controller.process.events();
    for (size_t i = from; i < events.size(); ++i) {
      const json& e = events[i];
      if (e.value("type", 0u) == 6 && e.value("kind", int64_t{-1}) == static_cast<int64_t>(kind)) return true;
    }
    return false;
  }
  EnvOverride silent_{L"KELVARON_LAN_SILENT", L"1"};
  SmallScreen small_screen_;  // no test here looks at the host's picture
  HostProgram host;
  Controller controller;
};

// ---- Restart

using HostRestart = HostSessionCase;

TEST_F(HostRestart, RefusedInViewOnlyAndAFailedRestartLeavesNoTicket) {
  ASSERT_TRUE(host.start("allow"));
  ASSERT_TRUE(controller.connect(host.port));
  admit(0x2A);
  view_only(true);
  size_t from = controller.process.event_count();
  controller.control(38, 1);
  ASSERT_TRUE(reply(39, 3, from)) << "view-only, though the input bit is held";
  EXPECT_TRUE(host.process.wait_log("reboot: refused, the controller has no keyboard / mouse permission"));

  view_only(false);
  from = controller.process.event_count();
  const size_t host_from = host.process.event_count();
  // The real clock: the restart's timer fires by itself, a second after the
  // request at the earliest.
  const ULONGLONG asked = GetTickCount64();
  controller.control(38, 1);
  ASSERT_TRUE(reply(39, 2, from)) << "no service installed";
  EXPECT_TRUE(host.process.wait_log("(service=0, resume ticket=1)"));
  // Wine cannot restart (InitiateShutdownW fails with 120): the controller
  // hears so, the person at the host reads it, the ticket is gone.
  ASSERT_TRUE(reply(39, 4, from));
  EXPECT_GE(GetTickCount64() - asked, 1000u);
  EXPECT_FALSE(host.signal(11, [](const json& a) { return a[0] == "重启失败"; }, kSlowMs, host_from).empty());
  EXPECT_FALSE(host.signal(11, [](const json& a) { return a[0] == "对方要求重启本机，即将重启"; }, kSlowMs, host_from)
                   .empty());
  EXPECT_TRUE(host.process.wait_log("reboot: InitiateShutdown failed", kSlowMs));
  EXPECT_FALSE(file_exists(host.profile_dir() + L"\\reboot-resume.bin"));
}

// The service "KelvaronHost" for the life of the object (removed again).
class TestService {
 public:
  TestService() {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (!manager_) return;
    const std::wstring binary = L"\"" + exe_dir() + L"\\host_program.exe\"";
    service_ = CreateServiceW(manager_, L"KelvaronHost", L"KelvaronHost", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, binary.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ~TestService() {
    if (service_) {
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (manager_) CloseServiceHandle(manager_);
  }
  bool ok() const { return service_ != nullptr; }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// A machine folder and ticket that only the system account and the
// administrators can change (Wine's own descriptors name its user).
constexpr char kSystemOnlySddl[] = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// With the dry-run switch the host ends itself a second after its answer (on
// its clock, which stands still here until the test moves it); the next start
// finds the ticket and lets that controller straight back in. With the service
// installed the ticket lives in the machine's folder.
class HostResume : public HostSessionCase, public ::testing::WithParamInterface<bool> {};

TEST_P(HostResume, TheNextStartAdmitsThatControllerUnasked) {
  const bool service = GetParam();
  TempDir machine, keys;
  EnvOverride dry(L"KELVARON_REBOOT_DRY", L"1");
  EnvOverride machine_dir(L"KELVARON_TEST_MACHINE_DATA", machine.path());
  std::unique_ptr<TestService> installed;
  if (service) {
    installed = std::make_unique<TestService>();
    ASSERT_TRUE(installed->ok()) << GetLastError();
  }
  const std::wstring key = keys / L"controller.key";
  const json system_only = {{"cmd", "ticket_security"}, {"sddl", kSystemOnlySddl}};
  ASSERT_TRUE(host.start("allow", 0, json{{"cmd", "freeze_clock"}, {"on", true}}));
  host.command(system_only);
  ASSERT_FALSE(host.process.wait_for("ticket_security", kSlowMs).empty());
  ASSERT_TRUE(controller.connect(host.port, "", "", key));
  admit(0x2A);
  const size_t from = controller.process.event_count();
  controller.control(38, 1);
  ASSERT_TRUE(reply(39, service ? 1 : 2, from));
  // A millisecond short of the second, and after a whole pass of the worker
  // on that clock, the host still runs.
  advance(999);
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(host.process.running()) << "ended before its second was up";
  advance(1);
  EXPECT_EQ(host.process.wait_exit(kSlowMs), 0);
  // The process has ended; its last lines may still be in the pipe.
  EXPECT_TRUE(host.process.wait_log("reboot: dry run, ending the process instead of restarting Windows"));
  EXPECT_TRUE(host.process.wait_log(service ? "(service=1, resume ticket=1)" : "(service=0, resume ticket=1)"));
  const std::wstring user_ticket = host.profile_dir() + L"\\reboot-resume.bin";
  const std::wstring machine_ticket = machine / L"reboot-resume.bin";
  EXPECT_EQ(file_exists(machine_ticket), service);
  EXPECT_EQ(file_exists(user_ticket), !service);

  controller.process.reset();
  host.process.reset();
  ASSERT_TRUE(host.start("never", 0, system_only));
  EXPECT_TRUE(host.process.wait_log("may come back without confirmation for"));
  EXPECT_FALSE(file_exists(machine_ticket) || file_exists(user_ticket)) << "a ticket serves one start";
  ASSERT_TRUE(controller.connect(host.port, "", "", key));
  ASSERT_TRUE(controller.hello(0x8, "controller", 0x2A));
  const json facts = host.signal(5, nullptr, kSlowMs);
  ASSERT_FALSE(facts.empty());
  EXPECT_EQ(facts["args"][0]["admitted"], "resumed");
  EXPECT_FALSE(host.fired(8)) << "nobody was asked";
}

INSTANTIATE_TEST_SUITE_P(ServiceOrNot, HostResume, ::testing::Values(false, true));

TEST_F(HostRestart, ADamagedOrExpiredTicketIsIgnoredAndDeleted) {
  const std::wstring ticket = host.profile_dir() + L"\\reboot-resume.bin";
  std::string expired, fresh;
  ASSERT_TRUE(kelvaron::protect_resume_ticket("v1 0000002a ab12cd34ef56ab78 1000", false, &expired));
  ASSERT_TRUE(kelvaron::protect_resume_ticket(
      kelvaron::resume_ticket_text(0x2A, "ab12cd34ef56ab78", kelvaron::wall_ms() + 300000), false, &fresh));
  const struct {
    std::string stored;
    bool good;
  } cases[] = {{"not base64 at all", false}, {expired, false}, {fresh.substr(0, fresh.size() - 8), false},
               {fresh, true}};
  for (const auto& c : cases) {
    host.process.reset();
    std::string stored = c.stored;
    // The good ticket is made again just before its host starts: the starts
    // before it may take seconds each on a loaded machine.
    if (c.good) {
      ASSERT_TRUE(kelvaron::protect_resume_ticket(
          kelvaron::resume_ticket_text(0x2A, "ab12cd34ef56ab78", kelvaron::wall_ms() + 300000), false, &stored));
    }
    ASSERT_TRUE(write_file(ticket, stored));
    ASSERT_TRUE(host.start("never"));
    EXPECT_FALSE(file_exists(ticket));
    // A fresh ticket written 5 minutes before its deadline gives about 300 s.
    // The log comes on a pipe of its own: a line the host wrote may arrive
    // after its events.
    if (c.good) {
      EXPECT_TRUE(host.process.wait_log("may come back without confirmation for 29", kSlowMs));
    } else {
      ASSERT_TRUE(host.log_caught_up());
      EXPECT_FALSE(host.process.has_log("may come back without confirmation"));
    }
  }
}

// A ticket is good for the restart window from its request at most: one
// whose deadline lies further ahead lets nobody in unasked. A machine ticket
// counts only where no ordinary account could have left it: any account may
// protect a text with the machine's key, so one in a folder its user owns (as
// every folder under Wine) is refused. The controller's fingerprint comes from
// the question of a first start; a ticket inside the window shows that it is
// the right one.
TEST_F(HostRestart, OnlyATicketInsideTheWindowFromASafePlaceIsHonoured) {
  TempDir keys, machine;
  EnvOverride machine_dir(L"KELVARON_TEST_MACHINE_DATA", machine.path());
  const std::wstring key = keys / L"controller.key";
  ASSERT_TRUE(host.start("never"));
  ASSERT_TRUE(controller.connect(host.port, "", "", key));
  ASSERT_TRUE(controller.hello(0x8, "controller", 0x2A));
  const json asked = host.signal(8, nullptr, kSlowMs);
  ASSERT_FALSE(asked.empty());
  const std::string fingerprint = asked["args"][0].value("fingerprint", std::string());
  ASSERT_FALSE(fingerprint.empty());
  constexpr int64_t kYearMs = 365LL * 24 * 3600 * 1000;
  const struct {
    const char* what;
    int64_t ahead_ms;
    bool machine;
    bool honoured;
  } cases[] = {{"ten years ahead", 10 * kYearMs, false, false},
               {"a minute past the window", kelvaron::kResumeTicketMs + 60000, false, false},
               {"a machine ticket in a folder its user owns", 300000, true, false},
               {"inside the window", 300000, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    controller.process.reset();
    host.process.reset();
    const std::wstring ticket = (c.machine ? machine.path() : host.profile_dir()) + L"\\reboot-resume.bin";
    std::string stored;
    ASSERT_TRUE(kelvaron::protect_resume_ticket(
        kelvaron::resume_ticket_text(0x2A, fingerprint, kelvaron::wall_ms() + c.ahead_ms), c.machine, &stored));
    ASSERT_TRUE(write_file(ticket, stored));
    ASSERT_TRUE(host.start("never"));
    EXPECT_FALSE(file_exists(ticket));
    ASSERT_TRUE(controller.connect(host.port, "", "", key));
    ASSERT_TRUE(controller.hello(0x8, "controller", 0x2A));
    if (c.honoured) {
      const json facts = host.signal(5, nullptr, kSlowMs);
      ASSERT_FALSE(facts.empty());
      EXPECT_EQ(facts["args"][0]["admitted"], "resumed");
    } else {
      EXPECT_FALSE(host.signal(8, nullptr, kSlowMs).empty()) << "the host's person is asked";
      ASSERT_TRUE(host.log_caught_up());
      EXPECT_FALSE(host.process.has_log("may come back without confirmation"));
      const std::string unsafe = "reboot: the machine's resume ticket or its folder can be changed by";
      if (c.machine)
        EXPECT_TRUE(host.process.wait_log(unsafe, kSlowMs));
      else
        EXPECT_FALSE(host.process.has_log(unsafe));
      EXPECT_FALSE(host.fired(5)) << "admitted without a question";
    }
  }
}

// ---- Logon typing

class HostLogon : public HostSessionCase {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.start("allow", 0, json{{"cmd", "record_input"}}));
    ASSERT_TRUE(controller.connect(host.port));
    admit();
  }
  void logon(const std::string& password) {
    // The password travels on the controller's standard input only.
    controller.process.send({{"cmd", "send"}, {"type", 21}, {"text", password}});
  }
  // The text the recorded key-downs type: Unicode records as they are, scan
  // codes and keys through a table of the ones these tests use.
  std::u16string typed(size_t from) {
    std::u16string out;
    const std::vector<json> events = host.process.events();
    for (size_t i = from; i < events.size(); ++i) {
      if (events[i].value("event", std::string()) != "input") continue;
      for (const json& k : events[i]["keys"]) {
        const int vk = k.value("vk", -1);
        const int scan = k.value("scan", 0);
        const int flags = k.value("flags", 0);
        if (vk < 0 || (flags & KEYEVENTF_KEYUP)) continue;
        if (flags & KEYEVENTF_UNICODE) {
          out += static_cast<char16_t>(scan);
        } else if (vk == VK_RETURN || ((flags & KEYEVENTF_SCANCODE) && scan == 0x1C)) {
          out += u'\n';
        } else if (flags & KEYEVENTF_SCANCODE) {
          if (scan == 0x1E) out += u'a';
          if (scan == 0x30) out += u'b';
        } else if (vk >= 'A' && vk <= 'Z') {
          out += static_cast<char16_t>(vk - 'A' + 'a');
        }
      }
    }
    return out;
  }
  // A program named LogonUI.exe running in this session.
  void logon_screen() {
    ASSERT_TRUE(CopyFileW((exe_dir() + L"\\hold_file.exe").c_str(), (dir / L"LogonUI.exe").c_str(), FALSE));
    ready = CreateEventW(nullptr, TRUE, FALSE, L"kv_host_logonui_ready");
    release = CreateEventW(nullptr, TRUE, FALSE, L"kv_host_logonui_release");
    ASSERT_TRUE(logon_ui.start(L"\"" + (dir / L"LogonUI.exe") + L"\" \"" + (dir / L"held.bin") +
                               L"\" kv_host_logonui_ready kv_host_logonui_release"));
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    host.command({{"cmd", "input_desktop"}, {"name", "Winlogon"}});
  }
  void TearDown() override {
    if (release) SetEvent(release);
    logon_ui.wait(60000);
    if (ready) CloseHandle(ready);
    if (release) CloseHandle(release);
    // No log line of either side carries a password or its length.
    for (ScriptedProcess* p : {&host.process, &controller.process}) {
      for (const std::string& line : p->logs()) {
        EXPECT_EQ(line.find("密码"), std::string::npos) << line;
        EXPECT_EQ(line.find("xyzzy"), std::string::npos) << line;
        const size_t at = line.find("logon");
        if (at != std::string::npos) {
          EXPECT_EQ(line.find_first_of("0123456789", at), std::string::npos) << line;
        }
      }
    }
  }
  TempDir dir;
  ChildProcess logon_ui;
  HANDLE ready = nullptr, release = nullptr;
};

TEST_F(HostLogon, TheAgentTypesThePasswordAndEnterIntoTheLogonScreen) {
  logon_screen();
  host.command({{"cmd", "system_agent"}, {"on", true}});
  const size_t host_from = host.process.event_count();
  size_t from = controller.process.event_count();
  logon("密码ab");
  ASSERT_TRUE(reply(40, 1, from));
  EXPECT_TRUE(host.process.wait_log("logon: typing the controller's Windows password and Enter"));
  const ULONGLONG end = GetTickCount64() + kSlowMs;
  while (typed(host_from).find(u'\n') == std::u16string::npos && GetTickCount64() < end) Sleep(20);
  EXPECT_EQ(typed(host_from), u"密码ab\n");

  // A tab inside: no answer at all.
  from = controller.process.event_count();
  logon("xyzzy\tab");
  settle();
  EXPECT_FALSE(any_reply(40, from));
}

TEST_F(HostLogon, RefusalsSayWhy) {
  logon_screen();
  size_t from = controller.process.event_count();
  logon("xyzzy");
  ASSERT_TRUE(reply(40, 3, from)) << "not the system service's agent";
  EXPECT_TRUE(host.process.wait_log(
      "logon: not typing the password (the logon screen is out of reach, not running as the system service)"));

  host.command({{"cmd", "system_agent"}, {"on", true}});
  view_only(true);
  from = controller.process.event_count();
  logon("xyzzy");
  ASSERT_TRUE(reply(40, 4, from)) << "view-only";
  view_only(false);

  host.command({{"cmd", "input_desktop"}, {"name", "Default"}});
  from = controller.process.event_count();
  logon("xyzzy");
  ASSERT_TRUE(reply(40, 2, from)) << "the user's desktop";
  EXPECT_TRUE(host.process.wait_log("logon: not typing the password (not on the logon / lock screen)"));
  EXPECT_EQ(typed(0), u"") << "nothing was typed";
}

TEST_F(HostLogon, WhatIsLeftIsDroppedWhenTheLogonScreenGoes) {
  logon_screen();
  host.command({{"cmd", "system_agent"}, {"on", true}});
  // The first keys stay in SendInput until the logon screen has gone.
  host.command({{"cmd", "hold_input"}, {"on", true}});
  const size_t host_from = host.process.event_count();
  const size_t from = controller.process.event_count();
  logon(std::string(40, 'a'));
  ASSERT_TRUE(reply(40, 1, from)) << host_tail(host_from);
  ASSERT_FALSE(host.process.wait_for("input", kSlowMs, host_from).empty());
  host.command({{"cmd", "input_desktop"}, {"name", "Default"}});
  host.command({{"cmd", "hold_input"}, {"on", false}});
  EXPECT_TRUE(host.process.wait_log(
      "logon: the logon screen went away, the rest of the password and its Enter were dropped"));
  const std::u16string text = typed(host_from);
  EXPECT_LT(text.size(), 40u);
  EXPECT_EQ(text.find(u'\n'), std::u16string::npos);
}

}  // namespace
}  // namespace kvtest
