// The rules under restart and logon typing, without a session: the resume
// ticket's text, the Logon payload check, the typing queue's logon mark, and
// the process test on a real process.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "core/base/Text.h"
#include "engine/host/HostLogon.h"
#include "engine/host/ResumeTicket.h"
#include "host/input/Typing.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using kelvaron::ResumeTicket;

TEST(ResumeTicketText, WritesTheFourFieldsAndReadsBackOnlyThatForm) {
  EXPECT_EQ(kelvaron::resume_ticket_text(0x2A, "ab12cd34ef56ab78", 1700000000000),
            "v1 0000002a ab12cd34ef56ab78 1700000000000");
  ResumeTicket t;
  ASSERT_TRUE(kelvaron::parse_resume_ticket("v1 0000002a ab12cd34ef56ab78 1700000000000", &t));
  EXPECT_EQ(t.resume, 0x2Au);
  EXPECT_EQ(t.fingerprint, "ab12cd34ef56ab78");
  EXPECT_EQ(t.deadline, 1700000000000);
  ASSERT_TRUE(kelvaron::parse_resume_ticket("v1 FFFFFFFF " + std::string(128, 'A') + " 1", &t));
  EXPECT_EQ(t.resume, 0xFFFFFFFFu);

  const char* refused[] = {
      "v2 0000002a ab12cd34ef56ab78 1700000000000",     // version
      "v1 000002a ab12cd34ef56ab78 1700000000000",      // 7 digits
      "v1 00000000 ab12cd34ef56ab78 1700000000000",     // resume 0
      "v1 0000002g ab12cd34ef56ab78 1700000000000",     // not hex
      "v1 0000002a ab12cd34ef56ab7 1700000000000",      // 15-digit fingerprint
      "v1 0000002a ab12cd34ef56ab7z 1700000000000",     // not hex
      "v1 0000002a ab12cd34ef56ab78 0",                 // deadline 0
      "v1 0000002a ab12cd34ef56ab78 -5",                // not decimal
      "v1 0000002a ab12cd34ef56ab78 1700000000000 x",   // fifth word
      "v1 0000002a ab12cd34ef56ab78",                   // three words
      "",
  };
  for (const char* text : refused) EXPECT_FALSE(kelvaron::parse_resume_ticket(text, &t)) << text;
  EXPECT_FALSE(kelvaron::parse_resume_ticket("v1 0000002a " + std::string(129, 'a') + " 1", &t));
}

// Any account may protect a text with the machine's key: a machine ticket is
// written and taken only where nobody but the system account and the
// administrators can add or change files, the ticket's own owner and access
// list included. One descriptor stands for the folder, the file and the
// folders above; Wine's own names its user.
TEST(ResumeTicketPlace, AMachineTicketCountsOnlyWhereNoOtherAccountCanWrite) {
  TempDir machine;
  EnvOverride machine_dir(L"KELVARON_TEST_MACHINE_DATA", machine.path());
  const std::wstring ticket = machine / L"reboot-resume.bin";
  const std::string text = kelvaron::resume_ticket_text(0x2A, "ab12cd34ef56ab78", kelvaron::wall_ms() + 300000);
  const struct {
    const char* what;
    const wchar_t* sddl;
    bool trusted;
  } cases[] = {
      {"the system account's", L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {"the administrators'", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},
      {"owned by a user", L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
      {"users may add files", L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x2;;;BU)", false},
      {"everyone may change them", L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;WD)", false},
      {"as Wine has it", L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelvaron::set_ticket_security_for_tests(c.sddl);
    LogCapture log;
    EXPECT_EQ(kelvaron::write_resume_ticket(text, true), c.trusted);
    EXPECT_EQ(file_exists(ticket), c.trusted);
    EXPECT_EQ(log.count("no resume ticket left there"), c.trusted ? 0u : 1u);
    if (!c.trusted) {
      // One left by another account, protected as the host would.
      std::string stored;
      ASSERT_TRUE(kelvaron::protect_resume_ticket(text, true, &stored));
      ASSERT_TRUE(write_file(ticket, stored));
    }
    std::string taken;
    EXPECT_EQ(kelvaron::take_resume_ticket(true, &taken), c.trusted);
    EXPECT_EQ(taken, c.trusted ? text : std::string());
    EXPECT_EQ(log.count("reboot: the machine's resume ticket or its folder can be changed by"), c.trusted ? 0u : 1u);
    EXPECT_FALSE(file_exists(ticket)) << "a ticket serves one start";
  }
  kelvaron::set_ticket_security_for_tests(L"");
}

TEST(LogonText, OnlyPrintableValidUtf8UpTo256Bytes) {
  EXPECT_TRUE(kelvaron::logon_text_ok("Secret-123"));
  EXPECT_TRUE(kelvaron::logon_text_ok("密码 ok"));
  EXPECT_TRUE(kelvaron::logon_text_ok(std::string(256, 'a')));
  const std::string refused[] = {
      std::string(),
      std::string(257, 'a'),
      "a\tb",
      "ab\n",
      std::string("a\0b", 3),
      "a\x7f",
      "a\xc2\x85",       // U+0085
      "a\xff",           // not UTF-8
      "a\xe4\xb8",       // cut short
  };
  for (const std::string& text : refused) EXPECT_FALSE(kelvaron::logon_text_ok(text)) << text.size();
}

TEST(LogonTyping, TheQueueKnowsWhereAPasswordSitsAndWipesItWhenDropped) {
  kelvaron::TypingQueue q;
  ASSERT_TRUE(q.add(L"abc"));
  EXPECT_FALSE(q.holds_logon());
  ASSERT_TRUE(q.add_logon(L"pw\n"));
  EXPECT_TRUE(q.holds_logon());
  // Typing the text before it leaves the mark in place; typing the password
  // through its Enter clears it.
  std::wstring typed = kelvaron::next_typing_chunk(q, 0);
  EXPECT_EQ(typed, L"a");
  typed = kelvaron::next_typing_chunk(q, 1000);
  EXPECT_EQ(typed, L"bcpw\n");
  EXPECT_FALSE(q.holds_logon());
  EXPECT_EQ(q.pending(), 0u);

  // The mark follows a compaction of what was typed.
  ASSERT_TRUE(q.add(L"xyz"));
  EXPECT_EQ(kelvaron::next_typing_chunk(q, 2000), L"x");
  ASSERT_TRUE(q.add_logon(L"pw\n"));
  ASSERT_TRUE(q.add(L"tail"));
  EXPECT_TRUE(q.holds_logon());
  EXPECT_EQ(kelvaron::next_typing_chunk(q, 2005), L"y");
  EXPECT_EQ(kelvaron::next_typing_chunk(q, 2010), L"z");
  EXPECT_TRUE(q.holds_logon());
  const wchar_t* buffer = q.text.data();
  const size_t length = q.text.size();
  q.clear();
  EXPECT_FALSE(q.holds_logon());
  for (size_t i = 0; i < length; ++i) EXPECT_EQ(buffer[i], L'\0') << i;
}

TEST(ProcessInSession, FindsARunningProgramByItsFileNameInAnyCase) {
  // A name of this run's own: other entries start their own "LogonUI.exe" on the same desktop.
  const std::wstring name = L"KvProbe" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  std::wstring other_case = name;
  for (wchar_t& c : other_case) c = iswupper(c) ? towlower(c) : towupper(c);
  TempDir dir;
  const std::wstring copy = dir / name;
  ASSERT_TRUE(CopyFileW((exe_dir() + L"\\hold_file.exe").c_str(), copy.c_str(), FALSE));
  EXPECT_FALSE(kelvaron::process_in_session(name));
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"kv_probe_ready");
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"kv_probe_release");
  ChildProcess child;
  ASSERT_TRUE(child.start(L"\"" + copy + L"\" \"" + (dir / L"held.bin") + L"\" kv_probe_ready kv_probe_release"));
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  EXPECT_TRUE(kelvaron::process_in_session(name));
  EXPECT_TRUE(kelvaron::process_in_session(other_case));
  EXPECT_FALSE(kelvaron::process_in_session(L"consent.exe"));
  SetEvent(release);
  EXPECT_TRUE(child.wait(60000).has_value());
  EXPECT_FALSE(kelvaron::process_in_session(name));
  CloseHandle(ready);
  CloseHandle(release);
}

}  // namespace
}  // namespace kvtest
