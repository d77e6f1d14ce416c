// Admission's rules that need no session: which stored codes survive, the
// reverse invitation's form, the one-time code maths, and the ticket check's
// road with a stand-in server.
#include <gtest/gtest.h>

#include <atomic>

#include "core/base/Base32.h"
#include "core/base/Text.h"
#include "core/base/Totp.h"
#include "engine/host/HostEngine.h"
#include "engine/host/HostTicketCheck.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"

namespace kelvaron {
namespace {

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
    p.payload.assign(c.payload.begin(), c.payload.end());
    ReverseInvite invite;
    EXPECT_EQ(parse_reverse_invite(p, &invite), c.valid) << c.payload;
  }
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
  ASSERT_TRUE(totp_code(key, totp_step(59000), &code));
  EXPECT_EQ(code, 287082u);  // RFC 6238, T = 59 s (last six digits of 94287082)
  ASSERT_TRUE(totp_code(key, totp_step(1111111109000), &code));
  EXPECT_EQ(code, 81804u);  // RFC 6238: 07081804

  const std::string text = base32_encode(key.data(), key.size());
  EXPECT_EQ(text, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  std::vector<uint8_t> sixteen(16, 0xA5);
  EXPECT_EQ(base32_encode(sixteen.data(), sixteen.size()).size(), 26u);
  std::vector<uint8_t> back;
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

  void answer(int32_t verdict, int64_t session, int delay_ms = 0) {
    check_.verify = [this, verdict, session, delay_ms](const std::string&, const std::string&, const std::string&,
                                                      const std::string&, HttpCancel*, int32_t* v, std::string* r,
                                                      std::string* a, int64_t* id) {
      ++calls_;
      if (delay_ms) Sleep(delay_ms);
      *v = verdict;
      *r = verdict == 3 ? "transport" : "";
      *a = "";
      *id = session;
    };
  }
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
  const std::string plus = std::string(42, 'A') + "+";
  bad.payload.assign(plus.begin(), plus.end());
  check_.take_ticket(bad);
  Packet good = bad;
  const std::string fine(43, 'A');
  good.payload.assign(fine.begin(), fine.end());
  check_.take_ticket(good);  // a good one after a malformed one changes nothing
  EXPECT_EQ(check_.check(hello_, "fp", "123456789", "http://x", &reason_), kTicketRefused);
  EXPECT_EQ(reason_, 19u);
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(TicketCheck, AcceptedTicketReplaysTheHelloOnce) {
  answer(0, 7);
  Packet ticket;
  ticket.type = static_cast<uint32_t>(PacketType::ConnectTicket);
  const std::string text(43, 'x');
  ticket.payload.assign(text.begin(), text.end());
  check_.take_ticket(ticket);
  EXPECT_EQ(check_.check(hello_, "fp", "123456789", "http://x", &reason_), kTicketChecking);
  EXPECT_EQ(check_.check(hello_, "fp", "123456789", "http://x", &reason_), kTicketChecking);
  Packet replay;
  ASSERT_TRUE(collected(&replay));
  EXPECT_EQ(replay.payload, hello_.payload);
  EXPECT_FALSE(check_.collect(now_ms(), &replay));
  EXPECT_EQ(check_.check(replay, "fp", "123456789", "http://x", &reason_), kTicketAccepted);
  EXPECT_EQ(check_.session_id(), 7);
  EXPECT_EQ(calls_.load(), 1);
  // A reset session needs a new ticket.
  check_.reset();
  EXPECT_EQ(check_.check(hello_, "fp", "123456789", "http://x", &reason_), kTicketRefused);
  EXPECT_EQ(reason_, 18u);
}

TEST_F(TicketCheck, UnansweredServerIsAskedTwiceThenRefused) {
  kvtest::LogCapture log;
  answer(3, 0);
  Packet ticket;
  ticket.type = static_cast<uint32_t>(PacketType::ConnectTicket);
  const std::string text(43, '-');
  ticket.payload.assign(text.begin(), text.end());
  check_.take_ticket(ticket);
  ASSERT_EQ(check_.check(hello_, "fp", "123456789", "http://x", &reason_), kTicketChecking);
  Packet replay;
  ASSERT_TRUE(collected(&replay));
  EXPECT_EQ(calls_.load(), 2);
  EXPECT_EQ(log.count("connect ticket check: no answer from the server (transport), trying once more"), 1u);
  EXPECT_EQ(check_.check(replay, "fp", "123456789", "http://x", &reason_), kTicketRefused);
  EXPECT_EQ(reason_, 20u);
  // A refused ticket is 19.
  check_.reset();
  answer(1, 0);
  check_.take_ticket(ticket);
  ASSERT_EQ(check_.check(hello_, "fp", "c", "http://x", &reason_), kTicketChecking);
  ASSERT_TRUE(collected(&replay));
  EXPECT_EQ(check_.check(replay, "fp", "c", "http://x", &reason_), kTicketRefused);
  EXPECT_EQ(reason_, 19u);
}

}  // namespace
}  // namespace kelvaron
