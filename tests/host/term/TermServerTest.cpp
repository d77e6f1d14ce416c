// The host's terminal server over a real loopback link. The test plays the
// controller; a loop thread plays the host worker (messages in, reap on each
// tick). Shells: scripted runners for the server's own rules, the test shell
// on a real pseudo console, and Wine's cmd.exe on a pipe for bulk output.
#include <numeric>

#include "TestRunners.h"
#include "core/base/ByteOrder.h"
#include "core/term/TermProtocol.h"
#include "host/term/ConsoleRunner.h"
#include "host/term/TermServer.h"
#include "support/FeatureLoop.h"
#include "support/LinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"  // logged
#include "support/TestSupport.h"

namespace {

using namespace kelvaron;
using kvtest::collect;

// The first fact says whether a pseudo console exists, the second whether the host runs as SYSTEM.
const TermServer::Facts kPlainHost{[] { return true; }, [] { return false; }};

// Output bytes of the data messages, in order.
std::string output_of(const std::vector<Packet>& got, uint32_t id) {
  std::string out;
  for (const Packet& p : got) {
    if (p.a == id && p.sub == static_cast<uint32_t>(TermSub::Data)) out.append(p.payload.begin(), p.payload.end());
  }
  return out;
}

// The pointer leads into the vector and is valid only until that grows, so look the packet up
// again after another controller_gets.
const Packet* find_sub(const std::vector<Packet>& got, uint32_t id, TermSub sub) {
  for (const Packet& p : got) {
    if (p.a == id && p.sub == static_cast<uint32_t>(sub)) return &p;
  }
  return nullptr;
}

class TermServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pair.ok); }

  // The server must exist before the loop thread starts, because both of the thread's callbacks
  // use it without a check.
  void start(TermServer::RunnerFactory factory, TermServer::Facts facts = kPlainHost) {
    server = std::make_unique<TermServer>(link_port(pair.host.link), std::move(factory), std::move(facts));
    worker = std::make_unique<kvtest::FeatureLoop>(
        pair.host.link, PacketType::Terminal, [this](const Packet& p) { server->on_packet(p, allowed); },
        [this] { server->reap_exited(); });
  }
  void start_scripted(kvtest::RunnerScript script, TermServer::Facts facts = kPlainHost) {
    // The script is copied into the factory and again into each runner, while all runners write to
    // the one journal of the fixture.
    start([this, script] { return std::make_unique<kvtest::ScriptedRunner>(script, &journal); }, std::move(facts));
  }
  void controller_sends(Packet&& p) { ASSERT_TRUE(pair.controller.send(std::move(p))); }
  // Everything of type 23 received so far (kept in `got`), once `enough`
  // holds for it or the time is up.
  const std::vector<Packet>& controller_gets(const std::function<bool(const std::vector<Packet>&)>& enough,
                                             int timeout_ms = 20000) {
    std::vector<Packet> batch;
    kvtest::wait_until(
        [&] {
          // Drains on each poll and keeps only terminal packets; other types are thrown away. The
          // predicate sees everything collected since the test began, not just the new batch.
          pair.controller.drain(&batch);
          for (Packet& p : batch) {
            if (p.type == static_cast<uint32_t>(PacketType::Terminal)) got.push_back(std::move(p));
          }
          batch.clear();
          return enough(got);
        },
        timeout_ms);
    return got;
  }
  // Returns null when the time runs out. Packets already in `got` count too, so a close that came
  // earlier is found at once.
  const Packet* wait_close(uint32_t id, int timeout_ms = 20000) {
    controller_gets([id](const auto& all) { return find_sub(all, id, TermSub::Close) != nullptr; }, timeout_ms);
    return find_sub(got, id, TermSub::Close);
  }
  void stop_worker() {
    if (worker) worker->stop();
  }
  // The loop thread has to end first, since its callbacks use the server. The server then goes
  // while the link it sends on still exists.
  void TearDown() override {
    stop_worker();
    server.reset();
  }

  // Members are destroyed in reverse order, so the link and the journal, declared before the
  // server, outlive it and its runners.
  kvtest::LinkPair pair;
  // Atomic because the test changes it while the loop thread reads it for each packet.
  std::atomic<bool> allowed{true};
  kvtest::RunnerJournal journal;
  std::unique_ptr<TermServer> server;
  std::unique_ptr<kvtest::FeatureLoop> worker;
  std::vector<Packet> got;
};

TEST_F(TermServerTest, RefusalsCarryTheirReasons) {
  kvtest::LogCapture log;
  std::atomic<bool> system_account{false};
  std::atomic<bool> console{true};
  start_scripted({}, TermServer::Facts{[&] { return console.load(); }, [&] { return system_account.load(); }});

  allowed = false;
  controller_sends(make_term_open(1, 80, 25, kTermShellCmd));
  // Waiting for the answer before switching the flag back matters: the loop thread reads it only
  // when it handles the packet. Reason 2 is the missing permission.
  EXPECT_EQ(wait_close(1)->b, 2u);
  allowed = true;

  system_account = true;
  controller_sends(make_term_open(2, 80, 25, kTermShellCmd));
  // Reason 3 covers both unsuitable environments, SYSTEM and no pseudo console; only the log tells
  // them apart.
  EXPECT_EQ(wait_close(2)->b, 3u);
  system_account = false;
  console = false;
  controller_sends(make_term_open(3, 80, 25, kTermShellCmd));
  EXPECT_EQ(wait_close(3)->b, 3u);
  console = true;
  EXPECT_EQ(journal.created, 0) << "no runner before the checks pass";
  EXPECT_TRUE(kvtest::logged(log, "terminal 2: not opened (running as SYSTEM)"));
  EXPECT_TRUE(kvtest::logged(log, "terminal 3: not opened (this Windows has no pseudo console)"));

  // Ids 10 to 13 fill the four places. The repeated 10 must neither be answered nor take a place,
  // and 14 is then the fifth.
  for (uint32_t id = 10; id < 14; ++id) controller_sends(make_term_open(id, 80, 25, kTermShellCmd));
  controller_sends(make_term_open(10, 80, 25, kTermShellCmd));  // running already: ignored
  controller_sends(make_term_open(14, 80, 25, kTermShellCmd));
  EXPECT_EQ(wait_close(14)->b, 5u);
  EXPECT_TRUE(kvtest::logged(log, "terminal 14: not opened (too many open)"));
  size_t opened = 0;
  for (const Packet& p : got) opened += p.sub == static_cast<uint32_t>(TermSub::Opened);
  EXPECT_EQ(opened, 4u);
  std::lock_guard<std::mutex> lock(journal.mutex);
  EXPECT_EQ(journal.created, 4) << "no runner for the fifth or for the repeated id";
  EXPECT_EQ(server->count(), 4u);
}

TEST_F(TermServerTest, StartFailureAnswersReasonFour) {
  kvtest::LogCapture log;
  // No output, no exit code, and an error text that makes the runner's start fail.
  start_scripted({{}, std::nullopt, "CreateProcess (2)"});
  controller_sends(make_term_open(1, 80, 25, kTermShellCmd));
  EXPECT_EQ(wait_close(1)->b, 4u);
  EXPECT_TRUE(kvtest::logged(log, "terminal 1: not opened (CreateProcess (2))"));
  EXPECT_EQ(server->count(), 0u);
}

TEST_F(TermServerTest, SizesAreClampedAndInputIsBounded) {
  kvtest::LogCapture log;
  // The server owns the runner; this bare pointer is good only while terminal 1 stays open.
  TermRunner* runner = nullptr;
  start([&] {
    auto r = std::make_unique<kvtest::ScriptedRunner>(kvtest::RunnerScript{}, &journal);
    runner = r.get();
    return r;
  });
  // 10x1000 is clamped to 20x200, and the later resize to 0x0 becomes 20x5.
  Packet open = make_term_open(1, 10, 1000, kTermShellPowerShell);
  controller_sends(std::move(open));
  ASSERT_NE(controller_gets([](const auto& all) { return !all.empty(); }).size(), 0u);
  controller_sends(make_term_resize(1, 0, 0));
  const std::vector<uint8_t> block(16384, 'k');
  // 64 blocks of 16384 bytes are 1048576, exactly the limit. The scripted runner never takes
  // input, so all of it stays pending.
  for (int i = 0; i < 64; ++i) controller_sends(make_term_data(1, block.data(), block.size()));
  const uint8_t one = 'x';
  controller_sends(make_term_data(1, &one, 1));  // 1048577 would be pending: dropped whole
  // 67 is one open, one resize, 64 blocks and the single byte. Before the last one is handled, the
  // pending size would prove nothing.
  ASSERT_TRUE(kvtest::wait_until([&] { return worker->handled() >= 67; }));
  EXPECT_EQ(runner->pending_input(), kTermMaxPendingInput);
  std::lock_guard<std::mutex> lock(journal.mutex);
  ASSERT_EQ(journal.sizes.size(), 2u);
  EXPECT_EQ(journal.sizes[0], (std::pair<uint32_t, uint32_t>{20, 200}));
  EXPECT_EQ(journal.sizes[1], (std::pair<uint32_t, uint32_t>{20, 5}));
  EXPECT_TRUE(journal.powershell);
  EXPECT_TRUE(kvtest::logged(log, "terminal 1: resized to 20x5"));
}

TEST_F(TermServerTest, ExitCodeTravelsAtTheNextTickAfterTheOutput) {
  start_scripted({{"early output"}, 3u, ""});
  controller_sends(make_term_open(7, 80, 25, kTermShellCmd));
  const Packet* close = wait_close(7);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->b, 1u);
  // The exit code travels as four bytes, lowest first, so 3 is 03 00 00 00. Reason 1 above means
  // that the shell ended by itself.
  EXPECT_EQ(close->payload, (std::vector<uint8_t>{3, 0, 0, 0}));
  // "opened" comes first even when the shell writes before it is announced.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].sub, static_cast<uint32_t>(TermSub::Opened));
  EXPECT_EQ(output_of(got, 7), "early output");
  EXPECT_EQ(server->count(), 0u);
}

TEST_F(TermServerTest, ControllerCloseAndCloseAll) {
  // Without an exit code in the script, the runners stay open until somebody stops them.
  start_scripted({});
  for (uint32_t id = 1; id <= 3; ++id) controller_sends(make_term_open(id, 80, 25, kTermShellCmd));
  controller_gets([](const auto& all) { return all.size() >= 3; });
  controller_sends(make_term_close(2, TermCloseReason::Closed));
  ASSERT_TRUE(kvtest::wait_until([&] { return server->count() == 2; }));
  // The loop thread is stopped first, so close_all on the test's thread cannot run at the same
  // time as on_packet or the reaping.
  stop_worker();
  EXPECT_EQ(journal.stopped, 1);
  server->close_all(static_cast<uint32_t>(TermCloseReason::NoPermission), true);
  EXPECT_EQ(server->count(), 0u);
  EXPECT_EQ(journal.stopped, 3);
  // Five packets are three times "opened" and two closes, for terminals 1 and 3.
  const std::vector<Packet>& all = controller_gets([](const auto& all) { return all.size() >= 5; });
  EXPECT_EQ(find_sub(all, 2, TermSub::Close), nullptr) << "a close from the controller is not answered";
  EXPECT_EQ(find_sub(all, 1, TermSub::Close)->b, 2u);
  EXPECT_EQ(find_sub(all, 3, TermSub::Close)->b, 2u);
}

// Wine's cmd.exe types 1 MiB through a pipe: without acknowledgements the
// server holds back after 256 KiB; acknowledged, everything arrives in order.
TEST_F(TermServerTest, OutputWaitsForAcknowledgements) {
  kvtest::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < (1u << 20); ++i) content += "line " + std::to_string(i) + " of the typed file\r\n";
  // Cut to exactly 1048576 bytes, usually in the middle of a line, which also shows that a last
  // piece without a line end arrives.
  content.resize(1u << 20);
  ASSERT_TRUE(kvtest::write_file(dir / L"big.txt", content));
  const std::wstring command = term_shell_command(false) + L" /C type \"" + (dir / L"big.txt") + L"\"";
  start([command] { return std::make_unique<kvtest::PipeRunner>(command); });
  controller_sends(make_term_open(1, 80, 25, kTermShellCmd));

  auto received = [](const std::vector<Packet>& all) { return output_of(all, 1).size(); };
  // Output may stop short of the window when the next piece no longer fits, so the wait is for
  // more than the window less one piece.
  controller_gets([&](const auto& all) { return received(all) > kTermHostWindow - kTermMaxDataBytes; });
  // Held: a quiet while brings nothing beyond the window.
  controller_gets([](const auto&) { return false; }, 1000);
  const size_t held = received(got);
  // Pipe reads come in odd sizes: the held total is within one piece of the window.
  EXPECT_LE(held, kTermHostWindow);
  EXPECT_GT(held, kTermHostWindow - kTermMaxDataBytes);

  size_t acked = 0;
  ASSERT_TRUE(kvtest::wait_until(
      [&] {
        const size_t have = received(got);
        // Each acknowledgement covers only what is new. With 262144 bytes acknowledged and 300000
        // received, it reports 37856; sending the total again would open the window too far.
        if (have > acked) {
          controller_sends(make_term_ack(1, static_cast<uint32_t>(have - acked)));
          acked = have;
        }
        // This predicate holds at once, so the call takes what has arrived and does not wait for
        // more.
        controller_gets([](const auto&) { return true; }, 50);
        return find_sub(got, 1, TermSub::Close) != nullptr;
      },
      60000));
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both megabyte strings on a failure.
  EXPECT_TRUE(output_of(got, 1) == content) << "the output differs from the file";
  const Packet* close = find_sub(got, 1, TermSub::Close);
  EXPECT_EQ(close->b, 1u);
  EXPECT_EQ(close->payload, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(TermServerTest, CmdExitCodeTravels) {
  const std::wstring command = term_shell_command(false) + L" /C exit /b 7";
  start([command] { return std::make_unique<kvtest::PipeRunner>(command); });
  controller_sends(make_term_open(1, 80, 25, kTermShellCmd));
  const Packet* close = wait_close(1);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->b, 1u);
  // 7 comes from a real process here, not from a script, and must use the same four-byte form.
  EXPECT_EQ(close->payload, (std::vector<uint8_t>{7, 0, 0, 0}));
}

// The real pseudo console with the test shell in it.
class ConsoleTest : public TermServerTest {
 protected:
  void use_shell(const std::wstring& arguments) {
    set_term_shell_command_for_tests(L"\"" + kvtest::exe_dir() + L"\\term_shell.exe\" " + arguments);
  }
  // The base class goes first, so the server and its shells are gone before the command is changed
  // for later tests.
  void TearDown() override {
    TermServerTest::TearDown();
    set_term_shell_command_for_tests(L"");
  }
  // Acknowledges everything received, as the terminal window does.
  bool read_until(const std::function<bool(const std::string&)>& done, int timeout_ms = 20000) {
    size_t acked = 0;
    return kvtest::wait_until(
        [&] {
          controller_gets([](const auto&) { return true; }, 20);
          const std::string out = output_of(got, 1);
          if (out.size() > acked) {
            controller_sends(make_term_ack(1, static_cast<uint32_t>(out.size() - acked)));
            acked = out.size();
          }
          return done(out);
        },
        timeout_ms);
  }
};

TEST_F(ConsoleTest, TypedLineEchoesBackAndTheExitCodeTravels) {
  if (!pseudo_console_available()) GTEST_SKIP() << "no pseudo console here";
  kvtest::LogCapture log;
  use_shell(L"echo");
  start({});  // the real ConsoleRunner
  controller_sends(make_term_open(1, 80, 25, kTermShellCmd));
  ASSERT_TRUE(read_until([](const std::string& out) { return out.find("ready") != std::string::npos; }));
  EXPECT_EQ(got[0].sub, static_cast<uint32_t>(TermSub::Opened));
  EXPECT_TRUE(kvtest::logged(log, "terminal 1: opened (cmd, 80x25, pid "));
  // A carriage return alone is what the Enter key sends to a console; the shell's reply shows that
  // the line was completed.
  const std::string line = "hello there\r";
  controller_sends(make_term_data(1, reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  ASSERT_TRUE(read_until([](const std::string& out) { return out.find("got: hello there") != std::string::npos; }));
  const std::string quit = "exit 9\r";
  controller_sends(make_term_data(1, reinterpret_cast<const uint8_t*>(quit.data()), quit.size()));
  const Packet* close = wait_close(1);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->b, 1u);
  EXPECT_EQ(close->payload, (std::vector<uint8_t>{9, 0, 0, 0}));
}

TEST_F(ConsoleTest, ManyLinesReachTheController) {
  if (!pseudo_console_available()) GTEST_SKIP() << "no pseudo console here";
  use_shell(L"print 3000");
  start({});
  controller_sends(make_term_open(1, 80, 25, kTermShellCmd));
  ASSERT_TRUE(read_until([&](const std::string& out) {
    // Both conditions are needed, as the close can arrive later than the text. Waiting in
    // read_until keeps the acknowledgements going meanwhile.
    return out.find("done") != std::string::npos && find_sub(got, 1, TermSub::Close) != nullptr;
  }, 60000));
  const std::string out = output_of(got, 1);
  // Lines are counted from 0, so 2999 is the last of the 3000.
  EXPECT_NE(out.find("line 2999"), std::string::npos);
  EXPECT_EQ(find_sub(got, 1, TermSub::Close)->b, 1u);
}

TEST_F(ConsoleTest, MissingShellIsAStartFailure) {
  if (!pseudo_console_available()) GTEST_SKIP() << "no pseudo console here";
  kvtest::LogCapture log;
  // The path names no existing file, so CreateProcess fails with 2, file not found, and the
  // terminal is refused with reason 4.
  set_term_shell_command_for_tests(L"\"" + kvtest::exe_dir() + L"\\no_such_shell.exe\"");
  start({});
  controller_sends(make_term_open(1, 80, 25, kTermShellCmd));
  EXPECT_EQ(wait_close(1)->b, 4u);
  EXPECT_TRUE(kvtest::logged(log, "terminal 1: not opened (CreateProcess (2))"));
}

TEST_F(ConsoleTest, ControllerCloseEndsTheShell) {
  if (!pseudo_console_available()) GTEST_SKIP() << "no pseudo console here";
  use_shell(L"echo");
  start({});
  controller_sends(make_term_open(1, 80, 25, kTermShellCmd));
  ASSERT_TRUE(read_until([](const std::string& out) { return out.find("ready") != std::string::npos; }));
  controller_sends(make_term_resize(1, 100, 30));  // E_NOTIMPL under Wine: logged, nothing else
  controller_sends(make_term_close(1, TermCloseReason::Closed));
  ASSERT_TRUE(kvtest::wait_until([&] { return server->count() == 0; }, 20000));
  // Waits the full 300 ms, to give an unwanted answer to the controller's own close time to
  // arrive.
  controller_gets([](const auto&) { return false; }, 300);
  EXPECT_EQ(find_sub(got, 1, TermSub::Close), nullptr);
}

}  // namespace
