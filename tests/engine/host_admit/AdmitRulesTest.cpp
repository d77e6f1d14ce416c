// Admission's rules that need no session: which stored codes survive, the
// reverse invitation's form, the one-time code maths, and the ticket check's
// road with a stand-in server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/Base32.h"
#include "core/base/Text.h"
#include "core/base/Totp.h"
#include "engine/host/HostEngine.h"
#include "engine/host/HostTicketCheck.h"
#include "engine/host/OsPasswordBudget.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

// Calls the rules directly, without a host or a controller. Stored codes and the password budget
// get their time as an argument, so hours pass by arithmetic instead of waiting. The ticket check
// runs in stages: take_ticket() keeps the ticket, the first check() starts the question to the
// server, collect() hands the Hello back once there is a verdict, and check() on that replayed
// Hello reports it. The budget objects share nothing but a folder, which is how separate processes
// see each other's wrong answers.
TEST(AccessCodes, StoredCodeMustFitTheSettingsAndItsPeriod) {
  const int64_t hour = 3600000;
  const int64_t now = 1700000000000;
  struct Case {
    const char* code;
    bool letters;
    int64_t created;
    int32_t length;
    bool want_letters;
    int32_t rotate;
    bool valid;
  };
  // The valid rows are the baseline and the others differ from one of them in a single point.
  // Rotation 2 allows an hour, so 59 minutes pass and 61 do not; rotation 3 passes at 11 hours and
  // fails at 13; rotation 0 sets no limit, and 30 hours pass. "12a456" has the right length but a
  // letter where only digits are wanted.
  const Case cases[] = {
      {"123456", false, now - 59 * 60000, 6, false, 2, true},
      {"123456", false, now - 61 * 60000, 6, false, 2, false},   // older than its hour
      {"123456", false, now + 60000, 6, false, 2, false},        // made in the future
      {"123456", false, now - 30 * hour, 6, false, 0, true},     // no period: age does not matter
      {"123456", false, now - 11 * hour, 6, false, 3, true},
      {"123456", false, now - 13 * hour, 6, false, 3, false},
      {"12345678", false, now, 6, false, 0, false},              // the length changed
      {"abcdef", true, now, 6, false, 0, false},                 // the alphabet changed
      {"abcdef", true, now, 6, true, 0, true},
      {"abcdel", true, now, 6, true, 0, false},                  // "l" is not in the alphabet
      {"12a456", false, now, 6, false, 0, false},
  };
  for (const Case& c : cases) {
    TempCode code{c.code, c.letters, c.created};
    EXPECT_EQ(temp_code_valid(code, c.length, c.want_letters, c.rotate, now), c.valid)
        << c.code << " rotate " << c.rotate;
  }
  TempCode with_nul{std::string("12\0456", 6), false, now};
  EXPECT_FALSE(temp_code_valid(with_nul, 6, false, 0, now));
}

TEST(ReverseInvite, FormOfTheInvitation) {
  const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  struct Case {
    std::string payload;
    bool valid;
  };
  // The payload is code, device code and address, parted by exactly two line feeds. Either of the
  // last two may be empty, but not both. An IPv6 address stands in brackets, so that its own
  // colons are not taken for the one before the port.
  const Case cases[] = {
      {code + "\n123456789\n", true},
      {code + "\n\n10.0.0.5:19000", true},
      {code + "\n\n[fe80::1]:19000", true},
      {code + "\n\n", false},                         // neither a device code nor an address
      {code + "\n\n10.0.0.5", false},                 // an address needs its port
      {code + "\n\n10.0.0.5:19000\n", false},         // a third line
      {code + "\n\n10.0.0.5 :19000", false},
      {code + "\n\n10.0.0.5/8:1", false},
      {code.substr(1) + "\n1\n", false},              // 25 characters
      {code + "A\n1\n", false},                       // 27
      {"abcdefghijklmnopqrstuvwxyz\n1\n", false},     // lower case
      {"ABCDEFGHIJKLMNOPQRSTUVWXY0\n1\n", false},     // 0 is no base32 digit
      {code + "\n12345678901234567\n", false},        // device code of 17 digits
      {code + "\n12a\n", false},
      {code + "\n1", false},                          // one line feed only
  };
  for (const Case& c : cases) {
    Packet p;
    p.type = static_cast<uint32_t>(PacketType::ReverseInvite);
    // The bytes are copied without a terminator, so the parser has to go by the payload's size.
    p.payload.assign(c.payload.begin(), c.payload.end());
    ReverseInvite invite;
    EXPECT_EQ(parse_reverse_invite(p, &invite), c.valid) << c.payload;
  }
  // Both a device code and an address are set here, a combination the table above does not try.
  // Each field must come back in its own place.
  const ReverseInvite sent{code, "123456789", "10.0.0.5:19000"};
  ReverseInvite back;
  ASSERT_TRUE(parse_reverse_invite(make_reverse_invite(sent), &back));
  EXPECT_EQ(back.code, sent.code);
  EXPECT_EQ(back.device_code, sent.device_code);
  EXPECT_EQ(back.address, sent.address);
}

TEST(OneTimeCodes, RfcVectorAndBase32) {
  const std::string secret = "12345678901234567890";
  const std::vector<uint8_t> key(secret.begin(), secret.end());
  uint32_t code = 0;
  // A step is 30 seconds, so 59000 ms falls into step 1.
  ASSERT_TRUE(totp_code(key, totp_step(59000), &code));
  EXPECT_EQ(code, 287082u);  // RFC 6238, T = 59 s (last six digits of 94287082)
  ASSERT_TRUE(totp_code(key, totp_step(1111111109000), &code));
  // The code is a number, so leading zeros are lost: the last six digits 081804 become 81804.
  // Whoever shows it has to pad it to six places again.
  EXPECT_EQ(code, 81804u);  // RFC 6238: 07081804

  const std::string text = base32_encode(key.data(), key.size());
  EXPECT_EQ(text, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  std::vector<uint8_t> sixteen(16, 0xA5);
  // 16 bytes are 128 bits, and at 5 bits a character that takes 26 characters without padding.
  // This is the length parse_reverse_invite() demands of its code.
  EXPECT_EQ(base32_encode(sixteen.data(), sixteen.size()).size(), 26u);
  std::vector<uint8_t> back;
  // Keys may be typed in by hand: lower case, spaces, hyphens and trailing "=" must all decode to
  // the same bytes.
  ASSERT_TRUE(base32_decode("gezd gnbv-gy3t qojq gezd gnbv gy3t qojq==", &back));
  EXPECT_EQ(back, key);
  EXPECT_FALSE(is_valid_totp_key("GEZDGNBVGY3TQOJQ1EZD"));  // "1" is no base32 digit
}

// The ticket check with a stand-in for the server.
class TicketCheck : public ::testing::Test {
 protected:
  Packet hello_ = make_hello(0x8, 0, "ctl");
  HostTicketCheck check_;
  std::atomic<int> calls_{0};
  uint32_t reason_ = 0;
  std::string mode_;  // what the stand-in says the ticket was asked for

  void answer(int32_t verdict, int64_t session, int delay_ms = 0) {
    check_.verify = [this, verdict, session, delay_ms](const std::string&, const std::string&, const std::string&,
                                                      const std::string&, HttpCancel*, int32_t* v, std::string* r,
                                                      std::string* a, int64_t* id, std::string* mode) {
      ++calls_;
      if (delay_ms) Sleep(delay_ms);
      *v = verdict;
      *r = verdict == 3 ? "transport" : "";
      *a = "";
      *id = session;
      *mode = mode_;
    };
  }
  // Polls collect() until it hands back the Hello. A success uses the result up, so a test can
  // call this once for each check it started.
  bool collected(Packet* out, int timeout_ms = 20000) {
    return kvtest::wait_until([&] { return check_.collect(now_ms(), out); }, timeout_ms);
  }
};

TEST_F(TicketCheck, MissingOrMalformedTicketsAreRefusedWithoutTheServer) {
  answer(0, 1);
  EXPECT_EQ(check_.check(hello_, "fp", "123456789", "http://x", &reason_), kTicketRefused);
  EXPECT_EQ(reason_, 18u);
  Packet bad;
  bad.type = static_cast<uint32_t>(PacketType::ConnectTicket);
  // 42 letters and a "+" make 43 characters, as long as the good ticket below, so it is the
  // character that fails and not the length.
  const std::string plus = std::string(42, 'A') + "+";
  bad.payload.assign(plus.begin(), plus.end());
  check_.take_ticket(bad);
  Packet good = bad;
  const std::string fine(43, 'A');
  good.payload.assign(fine.begin(), fine.end());
  check_.take_ticket(good);  // a good one after a malformed one changes nothing
  EXPECT_EQ(check_.check(hello_, "fp", "123456789", "http://x", &reason_), kTicketRefused);
  // A malformed ticket gives 19 where a missing one gave 18. The good ticket sent afterwards does
  // not clear the fault, so a controller gets no second try in the same session.
  EXPECT_EQ(reason_, 19u);
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(TicketCheck, AcceptedTicketReplaysTheHelloOnce) {
  mode_ = "view";
  answer(0, 7);
  Packet ticket;
  ticket.type = static_cast<uint32_t>(PacketType::ConnectTicket);
  const std::string text(43, 'x');
  ticket.payload.assign(text.begin(), text.end());
  check_.take_ticket(ticket);
  EXPECT_EQ(check_.check(hello_, "fp", "123456789", "http://x", &reason_), kTicketChecking);
  // A Hello repeated while the server is being asked gets the same answer and starts no second
  // request; the count of 1 at the end proves it.
  EXPECT_EQ(check_.check(hello_, "fp", "123456789", "http://x", &reason_), kTicketChecking);
  Packet replay;
  ASSERT_TRUE(collected(&replay));
  // The caller gets its own Hello back unchanged and can run it through admission again as if it
  // had just arrived.
  EXPECT_EQ(replay.payload, hello_.payload);
  // Handed out once only; a second replay would admit the same Hello twice.
  EXPECT_FALSE(check_.collect(now_ms(), &replay));
  EXPECT_EQ(check_.check(replay, "fp", "123456789", "http://x", &reason_), kTicketAccepted);
  EXPECT_EQ(check_.session_id(), 7);
  EXPECT_EQ(check_.mode(), "view") << "the server's word on the ticket's mode is kept";
  EXPECT_EQ(calls_.load(), 1);
  // A reset session needs a new ticket.
  check_.reset();
  // The mode goes with the rest. Left behind, it would bind the next session to what an earlier
  // ticket was asked for.
  EXPECT_TRUE(check_.mode().empty());
  EXPECT_EQ(check_.check(hello_, "fp", "123456789", "http://x", &reason_), kTicketRefused);
  EXPECT_EQ(reason_, 18u);
}

TEST_F(TicketCheck, UnansweredServerIsAskedTwiceThenRefused) {
  kvtest::LogCapture log;
  answer(3, 0);
  Packet ticket;
  ticket.type = static_cast<uint32_t>(PacketType::ConnectTicket);
  const std::string text(43, '-');
  // 43 hyphens are a well-formed ticket: the check goes on to ask the server instead of refusing
  // with 19.
  ticket.payload.assign(text.begin(), text.end());
  check_.take_ticket(ticket);
  ASSERT_EQ(check_.check(hello_, "fp", "123456789", "http://x", &reason_), kTicketChecking);
  Packet replay;
  ASSERT_TRUE(collected(&replay));
  // The Hello comes back only after the second try has failed as well, so both calls are counted
  // by now.
  EXPECT_EQ(calls_.load(), 2);
  EXPECT_EQ(log.count("connect ticket check: no answer from the server (transport), trying once more"), 1u);
  EXPECT_EQ(check_.check(replay, "fp", "123456789", "http://x", &reason_), kTicketRefused);
  EXPECT_EQ(reason_, 20u);
  // A refused ticket is 19.
  check_.reset();
  // Verdict 1 is an answer, though a negative one, and gives 19 where silence gave 20. The reset
  // before it is needed to let the check take a ticket and ask anew.
  answer(1, 0);
  check_.take_ticket(ticket);
  ASSERT_EQ(check_.check(hello_, "fp", "c", "http://x", &reason_), kTicketChecking);
  ASSERT_TRUE(collected(&replay));
  EXPECT_EQ(check_.check(replay, "fp", "c", "http://x", &reason_), kTicketRefused);
  EXPECT_EQ(reason_, 19u);
}

// What a session may be let in for: the Hello's mode within the ticket's,
// and the permissions each mode can use at all.
TEST(AdmittedModes, TheHelloAsksWithinTheTicketAndEachModeCapsThePermissions) {
  // The mode sits in two bits of the Hello's flags: 0x40000 for watching, 0x80000 for files,
  // neither for control. 0xC0008 sets both, and watching wins.
  EXPECT_EQ(mode_of_hello(0x8), AdmittedMode::Control);
  EXPECT_EQ(mode_of_hello(0x40008), AdmittedMode::Watch);
  EXPECT_EQ(mode_of_hello(0x80008), AdmittedMode::Files);
  EXPECT_EQ(mode_of_hello(0xC0008), AdmittedMode::Watch) << "both bits read as watching, as the prompt shows";
  struct Case {
    const char* ticket;
    AdmittedMode asked;
    bool fits;
  };
  // All nine pairs of ticket and request. Control contains the other two modes, while "view" and
  // "files" contain only themselves; neither of them includes the other.
  const Case cases[] = {
      {"control", AdmittedMode::Control, true}, {"control", AdmittedMode::Watch, true},
      {"control", AdmittedMode::Files, true},   {"view", AdmittedMode::Watch, true},
      {"view", AdmittedMode::Control, false},   {"view", AdmittedMode::Files, false},
      {"files", AdmittedMode::Files, true},     {"files", AdmittedMode::Control, false},
      {"files", AdmittedMode::Watch, false},
  };
  for (const Case& c : cases) {
    AdmittedMode ticket = AdmittedMode::Control;
    ASSERT_TRUE(mode_of_ticket(c.ticket, &ticket)) << c.ticket;
    EXPECT_EQ(mode_within(c.asked, ticket), c.fits) << c.ticket << " " << mode_name(c.asked);
  }
  // Starts from a value that can be recognised afterwards, to show that a failed mode_of_ticket()
  // leaves its output alone. Callers must go by the return value, since the variable still holds
  // whatever it held before.
  AdmittedMode unchanged = AdmittedMode::Files;
  EXPECT_FALSE(mode_of_ticket("", &unchanged)) << "an old server says nothing";
  EXPECT_FALSE(mode_of_ticket("everything", &unchanged));
  EXPECT_EQ(unchanged, AdmittedMode::Files);
  // These are upper limits: control takes nothing away, watching keeps three permissions, and a
  // files session keeps files alone.
  EXPECT_EQ(mode_permissions(AdmittedMode::Control), kPermAll);
  EXPECT_EQ(mode_permissions(AdmittedMode::Watch), kPermFiles | kPermClipboard | kPermSound);
  EXPECT_EQ(mode_permissions(AdmittedMode::Files), kPermFiles);
}

// The computer's budget of wrong Windows passwords, in the folder every
// hosting process shares: each object here stands for one process.
class PasswordBudget : public ::testing::Test {
 protected:
  kvtest::TempDir folder_;
  // A fixed time, so the expected waits can be worked out exactly.
  const int64_t now_ = 1700000000000;
};

TEST_F(PasswordBudget, IsSharedAcrossProcessesAndRestartsAndAgesOut) {
  OsPasswordBudget first(folder_.path());
  OsPasswordBudget second(folder_.path());
  int64_t stamp = 0;
  // Charged at now_, now_ + 1 and now_ + 2. Five are allowed within the window, which leaves 2 for
  // either object.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(first.charge(now_ + i, &stamp));
  EXPECT_EQ(second.left(now_ + 10), 2) << "the other process sees the wrong answers";
  // An answer is charged before it is known to be right and given back afterwards by its stamp.
  // Checking first and charging later would let several processes pass on the same last try.
  ASSERT_TRUE(second.charge(now_ + 20, &stamp));
  second.refund(stamp);  // that answer was right
  EXPECT_EQ(first.left(now_ + 30), 2);
  ASSERT_TRUE(second.charge(now_ + 40, &stamp));
  ASSERT_TRUE(first.charge(now_ + 50, &stamp));
  EXPECT_FALSE(second.charge(now_ + 60, &stamp)) << "the sixth is not checked";
  {
    OsPasswordBudget restarted(folder_.path());
    EXPECT_EQ(restarted.left(now_ + 70), 0) << "a restart gets no more";
    // The oldest charge was made at now_, so 70 ms later the window has 70 ms less to run.
    EXPECT_EQ(restarted.wait_ms(now_ + 70), kOsPasswordWindowMs - 70);
    // Exactly one window after now_ only the first charge has aged out; the one at now_ + 1 and
    // the later ones still count, which leaves 1 of 5.
    EXPECT_EQ(restarted.left(now_ + kOsPasswordWindowMs), 1) << "the oldest aged out";
  }
  // A damaged record counts as spent, not as fresh.
  ASSERT_TRUE(kvtest::write_file(folder_.path() + L"\\" + kOsPasswordBudgetFile, "{ damaged"));
  // Each line builds a new object, so nothing is remembered in memory. The first call finds the
  // damage at now_, and the second, one window later, has the full number again.
  EXPECT_EQ(OsPasswordBudget(folder_.path()).left(now_), 0);
  EXPECT_EQ(OsPasswordBudget(folder_.path()).left(now_ + kOsPasswordWindowMs), kOsPasswordWrongMax)
      << "the damaged record's hour runs from when it was found";
  // Without a folder a budget is this process's memory alone.
  OsPasswordBudget memory;
  // All charges carry the same time. They must still count one by one, or equal stamps would merge
  // and give tries away.
  for (int i = 0; i < kOsPasswordWrongMax; ++i) ASSERT_TRUE(memory.charge(now_, &stamp));
  EXPECT_FALSE(memory.charge(now_, &stamp));
}

TEST_F(PasswordBudget, AnswersCheckedAtOnceCannotPassTheLastOne) {
  std::vector<std::unique_ptr<OsPasswordBudget>> processes;
  for (int i = 0; i < 4; ++i) processes.push_back(std::make_unique<OsPasswordBudget>(folder_.path()));
  int64_t stamp = 0;
  // Spends all but one, so that the threads below compete for a single try.
  for (int i = 0; i < kOsPasswordWrongMax - 1; ++i) ASSERT_TRUE(processes[0]->charge(now_, &stamp));
  std::atomic<int> passed{0};
  std::vector<std::thread> tries;
  for (int i = 0; i < 16; ++i) {
    tries.emplace_back([&, i] {
      // Each thread has its own stamp; a shared one would be written by several threads at once.
      int64_t mine = 0;
      // With 16 threads on 4 objects each object serves four of them. The limit has to hold
      // between threads on one object as well as between objects that meet only in the folder.
      if (processes[static_cast<size_t>(i) % processes.size()]->charge(now_ + 1, &mine)) ++passed;
    });
  }
  // All threads are joined before the count is read, so no late success can be missed.
  for (std::thread& t : tries) t.join();
  EXPECT_EQ(passed.load(), 1) << "one answer was left";
}

}  // namespace
}  // namespace kelvaron
