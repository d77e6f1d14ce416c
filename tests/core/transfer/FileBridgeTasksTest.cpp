/*
 * Works on the bridge's bookkeeping without a link: hand-made tasks are added straight to a
 * FileBridge, and the tests read back its task list, its rows and its status line. Pausing and
 * cancelling are requests that take effect when poll_status runs, so the tests poll before they
 * look. rows() and poll_status() report a change once and then answer false until the next one.
 * The remaining tests call the search for a free file name and the functions that build a bridge
 * environment, the latter under both values of a process-wide flag.
 */
#include <gtest/gtest.h>

#include "core/base/ProcessFlags.h"
#include "core/base/UserImpersonation.h"
#include "core/transfer/FileBridge.h"
#include "core/transfer/TransferText.h"
#include "support/TransferTestSupport.h"

using namespace kelvaron;

namespace {

// Only the fields the list logic needs are set; the id comes from add_task, which returns it.
TransferTask task(uint32_t state, bool outgoing = true) {
  TransferTask t;
  t.outgoing = outgoing;
  t.state = state;
  t.name = L"t";
  return t;
}

}  // namespace

TEST(FileBridgeTasks, StatusAndRowsReportEachChangeOnce) {
  kvtest::TestBridgeEnv env;
  FileBridge bridge(false, env.env());
  FileStatus copy;
  std::wstring text;
  int tone = -1;
  bridge.set_status(kStatusSent, kToneSuccess, L"a.txt", 0, 0, 0);
  EXPECT_TRUE(bridge.poll_status(nullptr, &copy, &text, &tone));
  EXPECT_EQ(text, L"已发送 a.txt");
  EXPECT_EQ(tone, static_cast<int>(kToneSuccess));
  // The first poll used up the change, so a second one has nothing to report.
  EXPECT_FALSE(bridge.poll_status(nullptr, &copy, &text, &tone));

  // The caller's version is what makes a change show once: rows() compares it with its own and
  // brings it up to date, so the same version asked again answers false.
  uint64_t version = 0;
  std::vector<TransferRow> rows;
  bridge.add_task(task(kTransferWaiting));
  EXPECT_TRUE(bridge.rows(&version, &rows));
  EXPECT_FALSE(bridge.rows(&version, &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].by_peer);
  TransferTask pulled = task(kTransferWaiting);
  // A task that carries a pull id exists because the other side asked for it. That is what sets
  // by_peer, although the task itself is outgoing.
  pulled.pull_id = 4;
  bridge.add_task(pulled);
  ASSERT_TRUE(bridge.rows(&version, &rows));
  EXPECT_TRUE(rows[1].by_peer) << "a send that answers the peer's pull";
}

TEST(FileBridgeTasks, ListKeepsTwoThousandDroppingFinishedFirst) {
  kvtest::TestBridgeEnv env;
  FileBridge bridge(false, env.env());
  const uint64_t first = bridge.add_task(task(kTransferRunning));
  const uint64_t finished = bridge.add_task(task(kTransferDone));
  // Starts at 2 because the running and the finished task are already in the list, so the loop
  // fills it exactly to the limit.
  for (size_t i = 2; i < kMaxTransferTasks; ++i) bridge.add_task(task(kTransferRunning));
  bridge.add_task(task(kTransferRunning));
  std::vector<TransferTask> tasks = bridge.tasks();
  ASSERT_EQ(tasks.size(), kMaxTransferTasks);
  EXPECT_EQ(tasks[0].id, first);
  // The task added after the loop was one too many. The finished task made room for it, although
  // the running one in front of it is older.
  EXPECT_TRUE(std::none_of(tasks.begin(), tasks.end(), [&](const TransferTask& t) { return t.id == finished; }));
  bridge.add_task(task(kTransferRunning));
  tasks = bridge.tasks();
  EXPECT_NE(tasks[0].id, first) << "with none finished the oldest goes";
}

TEST(FileBridgeTasks, RequestsTakeEffectAtThePoll) {
  kvtest::TestBridgeEnv env;
  FileBridge bridge(false, env.env());
  FileStatus copy;
  const uint64_t done = bridge.add_task(task(kTransferDone));
  const uint64_t a = bridge.add_task(task(kTransferWaiting));
  const uint64_t b = bridge.add_task(task(kTransferWaiting));
  const uint64_t c = bridge.add_task(task(kTransferWaiting, false));
  bridge.cancel(done);
  bridge.set_all_paused(true);
  // Nothing has happened to the tasks up to here; the cancel and the pause are carried out by this
  // poll.
  bridge.poll_status(nullptr, &copy, nullptr, nullptr);
  EXPECT_TRUE(bridge.is_done(done)) << "cancelling a finished task does nothing";
  // Pausing all covers both directions: c is a receiving task.
  EXPECT_TRUE(bridge.is_paused(a) && bridge.is_paused(b) && bridge.is_paused(c));

  bridge.set_paused(b, false);
  bridge.poll_status(nullptr, &copy, nullptr, nullptr);
  EXPECT_FALSE(bridge.is_paused(b));
  EXPECT_TRUE(bridge.is_paused(a) && bridge.is_paused(c)) << "the others stay paused";
  bridge.set_all_paused(false);
  bridge.poll_status(nullptr, &copy, nullptr, nullptr);
  EXPECT_FALSE(bridge.is_paused(a));

  // Cancel-all with nothing running cancels what waits and leaves the status.
  const FileStatus before = bridge.status();
  bridge.cancel_all();
  bridge.poll_status(nullptr, &copy, nullptr, nullptr);
  EXPECT_TRUE(bridge.is_cancelled(a) && bridge.is_cancelled(b) && bridge.is_cancelled(c));
  EXPECT_EQ(bridge.status().version, before.version);
  bridge.clear_finished();
  // The finished task and the three cancelled ones all count as finished, so nothing is left.
  EXPECT_TRUE(bridge.tasks().empty());
}

TEST(FileBridgeTasks, LinkLostAndReset) {
  kvtest::TestBridgeEnv env;
  FileBridge bridge(false, env.env());
  const uint64_t running = bridge.add_task(task(kTransferRunning));
  const uint64_t waiting = bridge.add_task(task(kTransferWaiting));
  bridge.set_status(kStatusSending, kToneProgress, L"x", 1, 2, 0);
  // Ends the waiting task as well as the running one, and both rows show the same text for a lost
  // connection.
  bridge.link_lost();
  uint64_t version = 0;
  std::vector<TransferRow> rows;
  ASSERT_TRUE(bridge.rows(&version, &rows));
  for (const TransferRow& r : rows) EXPECT_EQ(row_status_text(r), L"连接断开");
  EXPECT_TRUE(bridge.is_stopped(running) && bridge.is_stopped(waiting));
  // Unlike link_lost, which keeps the tasks so that the rows can say what happened, this empties
  // the list and the status line.
  bridge.reset();
  EXPECT_TRUE(bridge.tasks().empty());
  EXPECT_EQ(status_text(bridge.status()), L"");
}

TEST(FileBridgeNames, UniqueTargetsCountOnUntilFree) {
  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::write_file(dir / L"a.txt", "1"));
  ASSERT_TRUE(kvtest::write_file(dir / L"a (2).txt", "2"));
  // The plain name and (2) are taken, so the count goes on to (3). The number stands before the
  // extension.
  EXPECT_EQ(unique_target_path(dir.path(), L"a.txt", nullptr), dir / L"a (3).txt");
  EXPECT_EQ(unique_target_path(dir.path(), L"b.txt", nullptr), dir / L"b.txt");
  ASSERT_TRUE(kvtest::write_file(dir / L".profile", "p"));
  // The leading dot does not begin an extension, so the number goes behind the whole name.
  EXPECT_EQ(unique_target_path(dir.path(), L".profile", nullptr), dir / L".profile (2)");
  // Past 999 the count goes on: never a name that is taken.
  auto taken = [&](const std::wstring& p) {
    // Stands for a folder in which (2) to (1500) are in use without making the files; a.txt itself
    // is on the disk. The first free number is therefore 1501.
    for (int n = 2; n <= 1500; ++n) {
      if (p == dir / (L"a (" + std::to_wstring(n) + L").txt")) return true;
    }
    return false;
  };
  EXPECT_EQ(unique_target_path(dir.path(), L"a.txt", taken), dir / L"a (1501).txt");
}

// The controlling side's machine: only the service's agent (where the person
// at the keyboard is not the process's account) holds its own user's sends,
// pulls and the peer's requests to the console user; an elevated controller
// is its own user's choice. The host's own sends follow the agent too.
TEST(FileBridgeEnvs, OnlyTheSystemAgentHoldsTheDesktopUsersWorkToTheConsoleUser) {
  for (const bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "the agent" : "an ordinary process");
    // A process-wide flag. It has to be set before the environments are built below, because their
    // answers are compared with it.
    is_system_agent = agent;
    const FileBridgeEnv controller = controller_file_bridge_env();
    EXPECT_EQ(controller.privileged(), agent);
    EXPECT_EQ(controller.as_user.privileged(), agent);
    EXPECT_EQ(controller.own_work_as_user(), agent);
    EXPECT_EQ(system_agent_impersonation().privileged(), agent);
    EXPECT_EQ(default_file_bridge_env().own_work_as_user(), agent);
  }
  // Put back so that tests running later in the same process see an ordinary process.
  is_system_agent = false;
}
