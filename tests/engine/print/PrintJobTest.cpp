// Print jobs from the host's sender to the controller's engine over a real
// loopback link: spool files in, verified print-in files out, answers back.
#include <random>

#include "core/base/FsUtil.h"
#include "core/base/Hash.h"
#include "core/base/Text.h"
#include "core/print/PrintProtocol.h"
#include "engine/print/HostPrint.h"
#include "engine/session/SessionEngine.h"
#include "support/FeatureLoop.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"
#include "support/ProfileScope.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

namespace {

using namespace kelvaron;
using kvtest::collect;

// The same seed gives the same bytes in each run, so a failing transfer can be repeated. Tests
// pass different seeds to keep the contents of their jobs apart.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// One print_received signal, copied so that a test can look at it after the handler has returned.
struct Received {
  uint32_t id;
  std::wstring path;
  std::wstring name;
};

// The engine holds the controller's end of the pair and the sender the host's end. SetUp starts
// neither receive loop: a test that reads a link itself through collect leaves that side's loop
// unset, and a test that needs a stalled reader starts none.
class PrintJobTest : public ::testing::Test {
 protected:
  // Signals are checked after pumping the UI loop, so its dispatcher has to be in place before the
  // first test.
  static void SetUpTestSuite() { kvtest::use_ui_dispatcher(); }

  void SetUp() override {
    ASSERT_TRUE(pair.ok);
    connections.push_back(engine.print_received.connect(
        [this](uint32_t id, std::wstring path, std::wstring name) { received.push_back({id, path, name}); }));
    connections.push_back(
        sender.answered.connect([this](uint32_t code, std::wstring name) { answers.emplace_back(code, name); }));
    // The engine is told the session is established, with no handshake run here. Printing stays
    // off on both sides until a test turns it on.
    engine.set_link(&pair.controller);
    engine.set_established(true);
    sender.set_link(&pair.host.link);
  }
  void TearDown() override {
    // The loops' handlers call into the engine and the sender, so the loops go first. The sender
    // is stopped while the link it sends on still exists.
    controller_loop.reset();
    host_loop.reset();
    sender.stop();
  }
  // The controller's engine thread and the host's dispatch of answers.
  void run_both() {
    controller_loop = std::make_unique<kvtest::FeatureLoop>(
        pair.controller, PacketType::Print, [this](const Packet& p) { engine.on_print(pair.controller, p); });
    host_loop = std::make_unique<kvtest::FeatureLoop>(pair.host.link, PacketType::Print,
                                                      [this](const Packet& p) { sender.on_answer(p); });
  }
  // The counter gives each file its own name, so a second job in one test can't overwrite the
  // first while it waits.
  std::wstring spool(const std::string& bytes) {
    const std::wstring path = dir / (L"job" + std::to_wstring(++spooled) + L".oxps");
    EXPECT_TRUE(kvtest::write_file(path, bytes));
    return path;
  }
  // Messages the host's side sees of type 25 (the test plays the host).
  std::vector<Packet> host_gets(size_t count, int timeout_ms = 10000) {
    // The predicate sees all packets gathered so far. On a timeout the shorter list comes back, so
    // callers check its size before indexing.
    return collect(pair.host.link, PacketType::Print, [count](const auto& all) { return all.size() >= count; },
                   timeout_ms);
  }
  // A failed assertion leaves only this helper; the test that called it runs on, with the failure
  // recorded.
  void host_sends(Packet&& p) { ASSERT_TRUE(pair.host.link.send(std::move(p))); }
  // Plays a whole job by hand without the sender: begin with the total, the data in chunks of at
  // most kPrintChunkBytes, then the end with the SHA-256 of all bytes. Empty data would send no
  // chunk at all.
  void host_sends_job(uint32_t id, const std::string& bytes, const std::string& name, bool good_digest = true) {
    host_sends(print_job_begin(id, bytes.size(), name));
    for (size_t at = 0; at < bytes.size(); at += kPrintChunkBytes) {
      const size_t n = std::min(kPrintChunkBytes, bytes.size() - at);
      host_sends(print_job_chunk(id, reinterpret_cast<const uint8_t*>(bytes.data()) + at, n));
    }
    uint8_t digest[kSha256Bytes];
    sha256(bytes.data(), bytes.size(), digest);
    // One flipped bit is enough to make the digest wrong, while the length and each chunk stay
    // right.
    if (!good_digest) digest[5] ^= 1;
    host_sends(print_job_end(id, digest));
  }

  // Members are built in this order and destroyed in reverse: the profile and the link pair exist
  // before the engine and the sender and outlive them, and the connections go before the two
  // objects they are connected to.
  kvtest::ProfileScope profile;
  kvtest::TempDir dir;
  kvtest::LinkPair pair;
  SessionEngine engine;
  HostPrint sender;
  std::unique_ptr<kvtest::FeatureLoop> controller_loop;
  std::unique_ptr<kvtest::FeatureLoop> host_loop;
  std::vector<Connection> connections;
  std::vector<Received> received;
  std::vector<std::pair<uint32_t, std::wstring>> answers;
  int spooled = 0;
};

// The full round trip: the sender reads the spool file, the engine rebuilds it in the print-in
// folder and signals it, and the answer finds its way back to the job's name through the id.
TEST_F(PrintJobTest, QueuedJobArrivesAndIsAnswered) {
  run_both();
  engine.set_print_enabled(true);
  sender.set_enabled(true);
  const std::string bytes = random_bytes(700000, 1);
  const std::wstring spool_file = spool(bytes);
  sender.queue_job(spool_file, L"季度报告.docx");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !received.empty(); }));
  // The sender numbers its jobs from 1 in the order they were queued.
  EXPECT_EQ(received[0].id, 1u);
  EXPECT_EQ(received[0].name, L"季度报告.docx");
  EXPECT_TRUE(kvtest::read_file(received[0].path) == bytes);
  EXPECT_EQ(list_files(print_in_folder()).size(), 1u);
  // The spool file goes on the sender's own time, possibly after the controller has signalled the
  // job, hence the wait.
  ASSERT_TRUE(kvtest::wait_until([&] { return !kvtest::file_exists(spool_file); }));

  host_sends(print_job_answer(77, 1));  // not a job that was sent: nothing
  engine.answer_print(1, static_cast<uint32_t>(PrintAnswer::Printed));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !answers.empty(); }));
  // Runs whatever is still queued for the UI thread, so that a second, unwanted answer would be in
  // the list before it is counted.
  ASSERT_TRUE(kvtest::drain_ui());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, 1u);
  EXPECT_EQ(answers[0].second, L"季度报告.docx");
  EXPECT_EQ(print_answer_note(1, L"a.txt"), L"a.txt已在对方打印");
}

// The program that wrote the spool file may still hold it, unshared, when
// the job is queued: the job goes once it lets go.
TEST_F(PrintJobTest, ASpoolFileHeldForAMomentIsSentOnceFree) {
  run_both();
  engine.set_print_enabled(true);
  sender.set_enabled(true);
  const std::string bytes = random_bytes(5000, 2);
  const std::wstring spool_file = spool(bytes);
  // Share mode 0 makes further opens of the file fail with a sharing violation until this handle
  // is closed, even opens that only want to read.
  HANDLE held = CreateFileW(spool_file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  sender.queue_job(spool_file, L"held.pdf");
  // The sender takes the job at once and finds the file held.
  EXPECT_FALSE(kvtest::pump_ui_until([&] { return !received.empty(); }, 300));
  CloseHandle(held);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !received.empty(); }));
  EXPECT_TRUE(kvtest::read_file(received[0].path) == bytes);
}

// A job waits in the queue while printing is off or the link is down, and
// the session's end drops what is still waiting there.
TEST_F(PrintJobTest, JobsWaitForAnEnabledLinkAndTheEndDropsThem) {
  kvtest::LogCapture log;
  run_both();
  engine.set_print_enabled(true);
  const std::wstring early = spool("queued before printing was on");
  sender.queue_job(early, L"early");
  // Turning printing on has to set the waiting job going by itself, as nothing is queued after
  // this.
  sender.set_enabled(true);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !received.empty(); }));
  EXPECT_EQ(received[0].name, L"early");

  // The loop reads the link that is closed next, so it is ended first.
  controller_loop.reset();
  pair.controller.close();
  // The host's end learns of the close a little later. Without the wait the next jobs could still
  // be taken as ones that can be sent.
  ASSERT_TRUE(kvtest::wait_until([&] { return !pair.host.link.connected(); }));
  const std::wstring late1 = spool("after the link went down");
  const std::wstring late2 = spool("and another");
  sender.queue_job(late1, L"late");
  sender.queue_job(late2, L"late");
  EXPECT_TRUE(kvtest::file_exists(late1));
  // The files are checked right after this returns, without a wait: the drop and the deleting must
  // be done inside the call.
  sender.end_session();
  EXPECT_TRUE(kvtest::logged(log, "print: 2 job(s) dropped, the session ended"));
  EXPECT_FALSE(kvtest::file_exists(late1));
  EXPECT_FALSE(kvtest::file_exists(late2));
  // Jobs that never left the queue are reported as one count, not with a line for each.
  EXPECT_FALSE(kvtest::logged(log, "was not sent"));
}

// The name is 100 characters of 3 bytes, 300 bytes in all. If the limit were 200, the cut would
// have to fall back to 198 bytes, 66 whole characters; a length not divisible by 3 would mean a
// split character.
TEST_F(PrintJobTest, LongNamesAreCutAtACharacterBoundary) {
  std::string name;
  while (name.size() < 300) name += "文";  // 3 bytes each
  const Packet begin = print_job_begin(1, 10, name);
  uint64_t total = 0;
  std::string got;
  ASSERT_TRUE(parse_print_begin(begin, &total, &got));
  EXPECT_LE(got.size(), kPrintMaxNameBytes);
  EXPECT_EQ(got.size() % 3, 0u);
  EXPECT_EQ(got, name.substr(0, got.size()));

  run_both();
  engine.set_print_enabled(true);
  sender.set_enabled(true);
  // The same name through the real sender, which gets it as wide text, must end up cut at the same
  // place.
  sender.queue_job(spool("x"), utf8_to_wide(name));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !received.empty(); }));
  EXPECT_EQ(received[0].name, utf8_to_wide(got));
}

// No loop runs, so whatever the sender puts on the link stays there for the collect at the end.
TEST_F(PrintJobTest, EmptyAndOversizedJobsAreNeverAnnounced) {
  kvtest::LogCapture log;
  sender.set_enabled(true);
  const std::wstring empty = spool("");
  const std::wstring huge = dir / L"huge.oxps";
  // One byte over the limit, the smallest size that has to be refused.
  ASSERT_TRUE(kvtest::make_file_of_size(huge, static_cast<int64_t>(kPrintMaxJobBytes) + 1));
  sender.queue_job(empty, L"empty");
  sender.queue_job(huge, L"huge");
  ASSERT_TRUE(kvtest::wait_until([&] { return !kvtest::file_exists(empty) && !kvtest::file_exists(huge); }));
  ASSERT_TRUE(kvtest::wait_until([&] { return kvtest::logged(log, "print: job 2 was not sent"); }));
  EXPECT_TRUE(kvtest::logged(log, "print: job 1 was not sent"));
  // The predicate is never true, so collect listens for the full 300 ms. An empty result means not
  // even a begin went out.
  EXPECT_TRUE(collect(pair.controller, PacketType::Print, [](const auto&) { return false; }, 300).empty());
}

// Four jobs, each broken at another step: the digest at the end, the form of the begin, the
// announced total, and a chunk that overruns it. Each gets exactly one answer at the step where it
// fails.
TEST_F(PrintJobTest, BrokenJobsAreAnsweredWithFourAndLeaveNoFile) {
  controller_loop = std::make_unique<kvtest::FeatureLoop>(
      pair.controller, PacketType::Print, [this](const Packet& p) { engine.on_print(pair.controller, p); });
  engine.set_print_enabled(true);
  host_sends_job(5, random_bytes(300000, 2), "bad", false);
  // The extra byte is added after the packet was built, so the payload no longer has the form
  // print_job_begin gives it.
  Packet wrong_length = print_job_begin(6, 10, "abc");
  wrong_length.payload.push_back('!');
  host_sends(std::move(wrong_length));
  // Refused on the announced total alone; no data follows.
  Packet too_large = print_job_begin(7, kPrintMaxJobBytes + 1, "big");
  host_sends(std::move(too_large));
  host_sends(print_job_begin(8, 4, "short"));
  // Five bytes against an announced total of four: the chunk itself ends the job, without waiting
  // for an end packet.
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  host_sends(print_job_chunk(8, five, 5));  // past the announced total
  std::vector<Packet> got = host_gets(4);
  ASSERT_EQ(got.size(), 4u);
  // Answers come in the order the jobs were sent. In each, sub 4 marks an answer, a is the job's
  // id and b the code.
  const uint32_t ids[] = {5, 6, 7, 8};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].sub, 4u);
    EXPECT_EQ(got[i].a, ids[i]);
    EXPECT_EQ(got[i].b, 4u);
  }
  EXPECT_TRUE(list_files(print_in_folder()).empty());
}

// Only one job is open at a time. The first is left at 50 of its 100 bytes when the second begins,
// and its partial file must be gone in the end.
TEST_F(PrintJobTest, SecondBeginAbandonsTheFirstAndStrayChunksAreDropped) {
  controller_loop = std::make_unique<kvtest::FeatureLoop>(
      pair.controller, PacketType::Print, [this](const Packet& p) { engine.on_print(pair.controller, p); });
  engine.set_print_enabled(true);
  const std::string first = random_bytes(100, 3);
  host_sends(print_job_begin(1, first.size(), "first"));
  host_sends(print_job_chunk(1, reinterpret_cast<const uint8_t*>(first.data()), 50));
  const std::string second = random_bytes(600000, 4);
  host_sends(print_job_begin(2, second.size(), "second"));
  const uint8_t stray[3] = {9, 9, 9};
  // Neither id is the open job's. If these bytes were written to job 2 anyway, its length and
  // digest would no longer match and it would not arrive.
  host_sends(print_job_chunk(3, stray, 3));
  host_sends(print_job_chunk(1, stray, 3));
  for (size_t at = 0; at < second.size(); at += kPrintChunkBytes) {
    host_sends(print_job_chunk(2, reinterpret_cast<const uint8_t*>(second.data()) + at,
                               std::min(kPrintChunkBytes, second.size() - at)));
  }
  uint8_t digest[kSha256Bytes];
  sha256(second.data(), second.size(), digest);
  // The digest is that of job 2, so nothing but the id can tell that this end doesn't belong to
  // it.
  host_sends(print_job_end(1, digest));  // not the open job: dropped
  host_sends(print_job_end(2, digest));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !received.empty(); }));
  EXPECT_EQ(received[0].id, 2u);
  EXPECT_TRUE(kvtest::read_file(received[0].path) == second);
  EXPECT_EQ(list_files(print_in_folder()).size(), 1u);
  EXPECT_TRUE(collect(pair.host.link, PacketType::Print, [](const auto&) { return false; }, 300).empty())
      << "no answer for the abandoned job";
}

// Printing is never enabled on the engine here. The begin, the data and the end all reach it, yet
// the job gets one answer, not one for each packet.
TEST_F(PrintJobTest, PrintingOffHereAnswersThree) {
  kvtest::LogCapture log;
  controller_loop = std::make_unique<kvtest::FeatureLoop>(
      pair.controller, PacketType::Print, [this](const Packet& p) { engine.on_print(pair.controller, p); });
  host_sends_job(9, "data", "doc");
  std::vector<Packet> got = host_gets(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].a, 9u);
  EXPECT_EQ(got[0].b, 3u);
  EXPECT_TRUE(collect(pair.host.link, PacketType::Print, [](const auto&) { return false; }, 300).empty());
  EXPECT_TRUE(kvtest::logged(log, "print: the host sent a print job while remote printing is off here, refused"));
  EXPECT_TRUE(list_files(print_in_folder()).empty());
}

TEST_F(PrintJobTest, SessionEndStopsAJobHalfWay) {
  kvtest::LogCapture log;
  sender.set_enabled(true);
  // Nobody reads on the controller's side, so the sender soon waits on the
  // link's queue in the middle of the job.
  const std::wstring spool_file = dir / L"big.oxps";
  // 96 MiB is meant to be far more than the link's queue may hold, so the sender can't finish
  // before the session ends.
  ASSERT_TRUE(kvtest::write_file(spool_file, random_bytes(96u << 20, 5)));
  sender.queue_job(spool_file, L"big");
  ASSERT_TRUE(kvtest::wait_until([&] { return sender.busy() && pair.host.link.queued() > kPrintMaxLinkQueue; }, 30000));
  // Three more wait behind it: they are dropped together, never handed to
  // the sender one by one.
  std::vector<std::wstring> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(dir / (L"small" + std::to_wstring(i) + L".oxps"));
    ASSERT_TRUE(kvtest::write_file(waiting.back(), "small job"));
    sender.queue_job(waiting.back(), L"small");
  }
  sender.end_session();
  // No waits here or for the files below: end_session returns only when the sender has let go of
  // the job and the files are deleted.
  EXPECT_FALSE(sender.busy());
  EXPECT_FALSE(kvtest::file_exists(spool_file));
  for (const std::wstring& file : waiting) EXPECT_FALSE(kvtest::file_exists(file));
  // The count covers only the waiting jobs. The one under way is reported by its own line, "job 1
  // was not sent".
  EXPECT_TRUE(kvtest::logged(log, "print: 3 job(s) dropped, the session ended"));
  ASSERT_TRUE(kvtest::wait_until([&] { return kvtest::logged(log, "print: job 1 was not sent"); }));
  EXPECT_FALSE(kvtest::logged(log, "print: job 2 was not sent"));
  // The link is still up, so what was queued before the stop can be read now: a begin and part of
  // the chunks.
  std::vector<Packet> got = collect(pair.controller, PacketType::Print, [](const auto&) { return false; }, 2000);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().sub, 1u);
  for (const Packet& p : got) EXPECT_NE(p.sub, 3u) << "no end went out";
  // One begin plus the chunks of the whole file; fewer packets than that show that the job stopped
  // part of the way.
  EXPECT_LT(got.size(), 1u + (96u << 20) / kPrintChunkBytes);
}

}  // namespace
