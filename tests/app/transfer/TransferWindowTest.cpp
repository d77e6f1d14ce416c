// The window around the panes: binding and switching sessions, send and
// fetch with the same-name question, the task list's actions and summary,
// the fallback note and the browse switch.
#include <gtest/gtest.h>

#include <windows.h>

#include "app/shell/Prefs.h"
#include "core/base/KnownFolders.h"
#include "host/input/InputInjector.h"
#include "ui/controls/Toggles.h"
#include "TransferTesting.h"

namespace xfertest {
namespace {

using kelvaron::TransferRow;

// Names and paths follow from the id: task 1 is f1.bin, going from C:\src\f1.bin to D:\dst. Tests
// that need an incoming row flip the direction and set the target themselves.
TransferRow task(uint64_t id, uint32_t state, uint64_t total = 0, uint64_t done = 0, uint64_t rate = 0) {
  TransferRow r;
  r.id = id;
  r.outgoing = true;
  r.name = L"f" + std::to_wstring(id) + L".bin";
  r.source = L"C:\\src\\" + r.name;
  r.target = L"D:\\dst";
  r.state = state;
  r.total = total;
  r.done = done;
  r.rate = rate;
  return r;
}

class SendFetch : public TransferWindowTest {
 protected:
  void SetUp() override {
    TransferWindowTest::SetUp();
    bindSession();
    right().navigate(L"D:\\dst");
    // Set against the left pane's four names, a.txt, B.TXT and the folder sub clash while new.txt
    // does not. B.TXT against b.txt makes the count of three depend on a comparison without case.
    right().showListing(listing(L"D:\\dst", {entry(L"D:\\dst", L"a.txt", false), entry(L"D:\\dst", L"B.TXT", false),
                                             entry(L"D:\\dst", L"sub", true)}));
    left().navigate(L"C:\\");
    // Kept in a member because a send clears the selection, and tests that go on afterwards show
    // the same rows again.
    local = {listing(L"C:\\src", {entry(L"C:\\src", L"a.txt", false), entry(L"C:\\src", L"b.txt", false),
                                  entry(L"C:\\src", L"sub", true), entry(L"C:\\src", L"new.txt", false)})};
    left().path = L"C:\\src";
    // The path and rows are set by hand, so the tests need no real C:\src. The rows must come
    // before select, which looks the keys up among them.
    left().showListing(local);
    select(left(), {L"C:\\src\\a.txt", L"C:\\src\\b.txt", L"C:\\src\\sub", L"C:\\src\\new.txt"});
  }
  kelvaron::FsListing local;
};

TEST_F(SendFetch, ThreeExistingNamesAskOnceAndTheAnswerGoesOut) {
  EXPECT_EQ(window->sendButton->text, L"发送 4 项");
  EXPECT_EQ(window->sendButton->tooltip, L"发送到右侧当前文件夹");
  window->sendLocalToRemote();
  ASSERT_NE(menu(), nullptr);
  EXPECT_EQ(menuTexts(), (std::vector<std::wstring>{L"3 个文件已存在：", L"覆盖", L"跳过", L"保留两者"}));
  // The first item is the heading with the count, which cannot be chosen; the answers start at
  // index 1.
  EXPECT_FALSE(menu()->items[0].enabled);
  // Index 2 is skip and goes out as policy 4. The window still sends all four paths in one call
  // and leaves the skipping to the policy.
  menu()->Activate(2);
  kvtest::pump();
  ASSERT_EQ(calls.sends.size(), 1u);
  EXPECT_EQ(calls.sends[0].policy, 4u);
  EXPECT_EQ(calls.sends[0].folder, L"D:\\dst");
  EXPECT_EQ(calls.sends[0].paths.size(), 4u);
  // The selection is cleared once the send went out, which takes the button back to its text for
  // nothing selected.
  EXPECT_TRUE(left().selectedPaths().empty());
  EXPECT_EQ(window->sendButton->text, L"发送");
  EXPECT_EQ(window->sendButton->tooltip, L"请选择文件");
}

// Once a send has finished the right pane lists its folder again, so the new
// files show there; a row that was already done lists nothing more.
TEST_F(SendFetch, AFinishedSendListsTheRightPaneAgain) {
  ASSERT_TRUE(IsWindowVisible(window->hwnd));
  window->syncTasks({task(1, kelvaron::kTransferRunning, 100, 50)});
  // Counted after the running row was synced, so the difference below comes from the step to done
  // alone.
  const size_t asked = calls.listed.size();
  window->syncTasks({task(1, kelvaron::kTransferDone, 100, 100)});
  ASSERT_EQ(calls.listed.size(), asked + 1) << "the right pane was not listed again";
  EXPECT_EQ(calls.listed.back(), L"D:\\dst");
  window->syncTasks({task(1, kelvaron::kTransferDone, 100, 100)});
  EXPECT_EQ(calls.listed.size(), asked + 1);
}

TEST_F(SendFetch, ARebindWhileTheQuestionIsOpenDropsTheAnswer) {
  window->sendLocalToRemote();
  ASSERT_NE(menu(), nullptr);
  // Held before the rebind, because menu() passes over a menu that is closing and might not find
  // it afterwards.
  ui::Menu* open = menu();
  // The recorder's address serves as another owner. Both sessions write to the same recorder, so
  // an empty send list shows that neither the old nor the new one got the files.
  bindSession(&calls, L"另一台");
  open->Activate(1);
  kvtest::pump();
  EXPECT_TRUE(calls.sends.empty());
}

TEST_F(SendFetch, AStoredPolicyAsksNothing) {
  // The same value that skip gives in the menu; when stored, it is passed on directly and no
  // question opens, although three names clash.
  window->sameNamePolicy = 4;
  window->sendLocalToRemote();
  EXPECT_EQ(menu(), nullptr);
  ASSERT_EQ(calls.sends.size(), 1u);
  EXPECT_EQ(calls.sends[0].policy, 4u);
  // With "ask" and nothing in the way, the copies are kept beside.
  window->sameNamePolicy = -1;
  // The first send cleared the selection, so the rows are shown again and new.txt, which has no
  // namesake on the right, is picked alone.
  left().showListing(local);
  select(left(), {L"C:\\src\\new.txt"});
  window->sendLocalToRemote();
  EXPECT_EQ(menu(), nullptr);
  ASSERT_EQ(calls.sends.size(), 2u);
  // 0 is also what the keep-both answer sends, as the fetch test below shows.
  EXPECT_EQ(calls.sends[1].policy, 0u);
}

TEST_F(SendFetch, FetchingIntoAStartupFolderIsRefused) {
  select(right(), {L"D:\\dst\\a.txt"});
  const std::wstring startup = kelvaron::user_known_folder(FOLDERID_Startup);
  // An empty path would make the refusal below prove nothing, so the test stops here.
  ASSERT_FALSE(startup.empty());
  // Changing the path alone is enough: the refusal goes by the folder the pane stands in, and the
  // rows still shown there do not matter.
  left().path = startup;
  window->pullRemoteToLocal();
  EXPECT_TRUE(calls.pulls.empty());
  EXPECT_EQ(lastToast(), L"出于安全考虑，不能直接取回到「启动」文件夹");
  EXPECT_TRUE(log.wait_for("transfer: pull into a startup folder refused"));
  left().path = L"C:\\src";
  left().showListing(local);
  select(right(), {L"D:\\dst\\a.txt", L"D:\\dst\\sub"});
  window->pullRemoteToLocal();
  ASSERT_NE(menu(), nullptr);
  EXPECT_EQ(menuTexts()[0], L"2 个文件已存在：");
  menu()->Activate(3);
  kvtest::pump();
  // A fetch makes one call per selected item, unlike a send, which passes its paths together. The
  // one answer from the menu applies to both calls.
  ASSERT_EQ(calls.pulls.size(), 2u);
  EXPECT_EQ(calls.pulls[1].path, L"D:\\dst\\sub");
  EXPECT_EQ(calls.pulls[1].folder, L"C:\\src");
  EXPECT_EQ(calls.pulls[1].policy, 0u);
}

TEST_F(TransferWindowTest, ThePeerSideWithoutFetchingSendsToItsDesktop) {
  auto hooks = sessionHooks(&calls, this, L"旧版本");
  // A peer that cannot be fetched from is not listed either: the right pane shows why it is empty,
  // and its rename tool is hidden even though canEditRemote still answers true.
  hooks.canPull = [] { return false; };
  window->bind(hooks, L"旧版本");
  EXPECT_EQ(right().list->emptyTitle, L"对方版本过低");
  EXPECT_TRUE(calls.listed.empty());
  EXPECT_FALSE(right().renameTool->visible);
  left().path = L"C:\\src";
  left().showListing(listing(L"C:\\src", {entry(L"C:\\src", L"a.txt", false)}));
  select(left(), {L"C:\\src\\a.txt"});
  EXPECT_EQ(window->fetchButton->tooltip, L"对方版本过低，不支持取回");
  EXPECT_EQ(window->sendButton->tooltip, L"发送到对方桌面");
  window->sendLocalToRemote();
  ASSERT_EQ(calls.sends.size(), 1u);
  // An empty folder tells the session to use the peer's desktop.
  EXPECT_EQ(calls.sends[0].folder, L"");
}

TEST_F(TransferWindowTest, SwitchingSessionsKeepsTheOtherOnesUnfinishedRows) {
  // Each session gets a recorder of its own, so the test can see which one an action reached.
  Calls a;
  Calls b;
  // Sessions are told apart by the owner's address; that both values are 0 does not matter.
  const int ownerA = 0;
  const int ownerB = 0;
  window->bind(sessionHooks(&a, &ownerA, L"会话A"), L"会话A");
  window->syncTasks({task(1, kelvaron::kTransferWaiting), task(2, kelvaron::kTransferWaiting), task(3, kelvaron::kTransferDone)});
  window->bind(sessionHooks(&b, &ownerB, L"会话B"), L"会话B");
  EXPECT_TRUE(log.wait_for("transfer window: switched, 2 unfinished transfer(s) of 1 other session(s) stay listed"));
  EXPECT_EQ(lastToast(), L"已切换传输对象：会话B。与 会话A 的会话还有 2 个传输未完成");
  // Tasks 1 and 2 were waiting and stay listed; task 3 was done and goes with the switch.
  ASSERT_EQ(window->tasks->table->rows.size(), 2u);
  EXPECT_TRUE(window->tasks->table->rows[0].dimmed);
  EXPECT_EQ(window->tasks->table->rows[0].subtitle, L"与 会话A 的会话");
  // Row 0 belongs to session A while B is bound. The action must go through the hooks A was bound
  // with, since B knows nothing of A's task ids.
  window->tasks->table->onAction(0, kelvaron::kTaskPause);
  ASSERT_EQ(a.pauses.size(), 1u);
  EXPECT_EQ(a.pauses[0].first, 1u);
  EXPECT_TRUE(a.pauses[0].second);
  EXPECT_TRUE(b.pauses.empty());
  EXPECT_TRUE(log.wait_for("transfer: pause a task of another session"));
  // Once A is forgotten its tasks can no longer be acted on, so the rows kept for it leave the
  // list.
  window->forgetSession(&ownerA);
  EXPECT_TRUE(window->tasks->table->rows.empty());
}

TEST_F(TransferWindowTest, TheSummaryAndBulkButtonsFollowTheBoundRows) {
  bindSession();
  EXPECT_FALSE(window->tasks->clearFinished->enabled);
  EXPECT_EQ(window->tasks->table->emptyTitle, L"暂无传输任务");
  // One running and one paused row make pause-all and resume-all both useful at once, while
  // nothing has ended yet that could be cleared.
  window->syncTasks({task(1, kelvaron::kTransferRunning, 10 << 20, 4 << 20, 1 << 20), task(2, kelvaron::kTransferPaused, 100, 0)});
  const std::wstring summary = window->tasks->summary->text;
  EXPECT_NE(summary.find(L"1 个传输中"), std::wstring::npos);
  EXPECT_NE(summary.find(L"1.0 MB/s"), std::wstring::npos);
  EXPECT_NE(summary.find(L"1 个已暂停"), std::wstring::npos);
  EXPECT_TRUE(window->tasks->pauseAll->enabled);
  EXPECT_TRUE(window->tasks->resumeAll->enabled);
  EXPECT_TRUE(window->tasks->cancelAll->enabled);
  EXPECT_FALSE(window->tasks->clearFinished->enabled);
  // Unbinding leaves the rows cancelled; clearing then empties the list.
  window->unbind();
  // Cancelled counts as finished, which is why clearing can then remove both rows, though neither
  // had completed.
  EXPECT_EQ(window->rows[0].state, kelvaron::kTransferCancelled);
  EXPECT_EQ(right().list->emptyTitle, L"未连接");
  window->tasks->clearFinished->onClick();
  EXPECT_TRUE(window->tasks->table->rows.empty());
}

TEST_F(TransferWindowTest, FilesInTheFallbackFolderAreNotedOnce) {
  bindSession();
  TransferRow x = task(1, kelvaron::kTransferDone);
  TransferRow y = task(2, kelvaron::kTransferDone);
  // The rows become incoming, so each target must be the full path of the saved file. Their
  // folders D:\In\x and D:\In\y share D:\In, the folder the toast names.
  x.outgoing = y.outgoing = false;
  x.target = L"D:\\In\\x\\" + x.name;
  y.target = L"D:\\In\\y\\" + y.name;
  x.code = y.code = kelvaron::kStatusReceivedToFallback;
  window->syncTasks({x, y});
  EXPECT_EQ(lastToast(), L"2 个文件未能存入指定文件夹，已保存到 D:\\In");
  // The window gets full row lists again and again, so the second sync with the same rows must add
  // neither a toast nor a log line.
  const size_t shown = toastCount();
  window->syncTasks({x, y});
  EXPECT_EQ(toastCount(), shown);
  EXPECT_EQ(log.count("transfer: received files went to the fallback folder"), 1u);
}

TEST_F(TransferWindowTest, OnlyALocalClickLetsThePeerBrowse) {
  kvtest::AnimationsOff still;
  bindSession();
  ui::Switch& sw = *window->browseSwitch;
  EXPECT_FALSE(sw.on) << "a new session starts with browsing off";
  EXPECT_TRUE(sw.enabled);
  EXPECT_EQ(sw.tooltip, L"允许对方浏览和下载本机文件");
  // The clicks go to a screen position, so the window has to be on top there to receive them.
  window->BringToFront();
  kvtest::pump();
  // The marker is the extra information that input injected for a controller carries, so this
  // click stands for one made by the peer.
  kvtest::click_with_extra(screenCentre(sw), kelvaron::kInputMarker);
  // Nothing is expected to happen, so there is no condition to wait for; a fixed time gives a
  // wrongly accepted click the chance to show.
  kvtest::pump_for(200);
  EXPECT_FALSE(calls.mayBrowse);
  EXPECT_FALSE(sw.on);
  EXPECT_TRUE(log.wait_for("transfer: the controller's input cannot let it browse this computer"));
  const POINT at = screenCentre(sw);
  kvtest::click(at.x, at.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return calls.mayBrowse; }));
  EXPECT_TRUE(sw.on);
  EXPECT_EQ(lastToast(), L"已允许对方浏览本机文件");
  kvtest::click(at.x, at.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return !calls.mayBrowse; }));
  // The host side: always on, not switchable.
  auto hostSide = sessionHooks(&calls, &calls, L"控制端");
  // The owner differs from the first bind, so this counts as a new session. Without a setter the
  // switch cannot be operated, and it shows what peerMayBrowse answers, here true.
  hostSide.browsesRemote = false;
  hostSide.setPeerMayBrowse = nullptr;
  hostSide.peerMayBrowse = [] { return true; };
  window->bind(hostSide, L"控制端");
  EXPECT_TRUE(sw.on);
  EXPECT_FALSE(sw.enabled);
  EXPECT_EQ(sw.tooltip, L"被控期间对方可浏览本机文件");
  // With browsesRemote off the right pane has no folder to show and says where files will go
  // instead.
  EXPECT_EQ(right().emptyHint, L"文件将发送到对方桌面");
}

}  // namespace
}  // namespace xfertest
