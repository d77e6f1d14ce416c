// The shell progress driver: under Wine the shell has no such dialog, so
// batches run without one (tracked, logged, reported for real); the dialog's
// road runs against a recording stand-in that scripts the operation status.
#include <gtest/gtest.h>

#include <shlobj.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "app/transfer/SystemProgress.h"
#include "core/base/Text.h"
#include "core/signal/UiTimer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

namespace {

using Microsoft::WRL::ComPtr;
using namespace kelvaron;

// Records what the driver asks of the dialog; GetOperationStatus answers
// `status`.
class FakeDialog final : public IOperationsProgressDialog {
 public:
  // Follows the COM rules callers rely on: a successful answer carries its own reference, and a
  // refused one clears the pointer.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IOperationsProgressDialog) {
      *out = static_cast<IOperationsProgressDialog*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // the test owns it
  HRESULT STDMETHODCALLTYPE StartProgressDialog(HWND, OPPROGDLGF flags) override {
    calls.push_back("start:" + std::to_string(flags));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE StopProgressDialog() override {
    calls.push_back("stop");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOperation(SPACTION action) override {
    calls.push_back("operation:" + std::to_string(action));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMode(PDMODE mode) override {
    calls.push_back("mode:" + std::to_string(mode));
    return S_OK;
  }
  // Joins the three pairs in one string in the order points, bytes, items, for example
  // "progress:0/1 100/300 0/1", so a test can compare a whole update at once.
  HRESULT STDMETHODCALLTYPE UpdateProgress(ULONGLONG pointsDone, ULONGLONG pointsTotal, ULONGLONG sizeDone,
                                           ULONGLONG sizeTotal, ULONGLONG itemsDone, ULONGLONG itemsTotal) override {
    calls.push_back("progress:" + std::to_string(pointsDone) + "/" + std::to_string(pointsTotal) + " " +
                    std::to_string(sizeDone) + "/" + std::to_string(sizeTotal) + " " + std::to_string(itemsDone) + "/" +
                    std::to_string(itemsTotal));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UpdateLocations(IShellItem* source, IShellItem* target, IShellItem* current) override {
    // Writes "-" for an item that was not given and "?" for one that has no such name, so the two
    // cases stay apart in the record. The text belongs to the caller and is freed with
    // CoTaskMemFree.
    const auto name = [](IShellItem* item, SIGDN form) {
      if (!item) return std::string("-");
      LPWSTR text = nullptr;
      if (FAILED(item->GetDisplayName(form, &text)) || !text) return std::string("?");
      const std::string out = kelvaron::wide_to_utf8(text);
      CoTaskMemFree(text);
      return out;
    };
    calls.push_back("locations:" + name(source, SIGDN_DESKTOPABSOLUTEPARSING) + "|" +
                    name(target, SIGDN_DESKTOPABSOLUTEPARSING) + "|" + name(current, SIGDN_NORMALDISPLAY));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ResetTimer() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PauseTimer() override {
    calls.push_back("pause-timer");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ResumeTimer() override {
    calls.push_back("resume-timer");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMilliseconds(ULONGLONG*, ULONGLONG*) override { return E_NOTIMPL; }
  // This is how a test presses the dialog's buttons: it changes status, and the driver finds the
  // new value the next time it asks.
  HRESULT STDMETHODCALLTYPE GetOperationStatus(PDOPSTATUS* out) override {
    *out = status;
    ++polls;
    return S_OK;
  }
  // Searching backwards from position 0 can only match at the start, so this is a prefix test and
  // text further inside a call does not count.
  bool has(const std::string& prefix) const {
    for (const std::string& c : calls) {
      if (c.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Starts at 1 for the fixture's own hold, so the driver's references can come and go without the
  // count reaching 0.
  ULONG refs = 1;
  std::vector<std::string> calls;
  PDOPSTATUS status = PDOPS_RUNNING;
  int polls = 0;
};

// Builds an outgoing row: source is a path on this computer and target a folder on the peer.
// Without a target the send names no folder.
TransferRow upload(uint64_t id, const std::wstring& source, uint64_t total, uint64_t done, uint32_t state,
                   const std::wstring& target = L"") {
  TransferRow r;
  r.id = id;
  r.outgoing = true;
  r.source = source;
  r.target = target;
  r.total = total;
  r.done = done;
  r.state = state;
  return r;
}

class SystemProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::use_ui_dispatcher();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Shortens the UI timers so that the driver polls almost at once while a test pumps messages.
    // The hook outlives the fixture, so TearDown has to take it out again.
    kelvaron::set_ui_timer_delay_for_tests([](uint32_t) { return 1u; });
  }
  void TearDown() override { kelvaron::set_ui_timer_delay_for_tests(nullptr); }
  // Gives the driver the recording dialog instead of the shell's. The fake is a fixture member and
  // the driver a local of the test body, so the fake outlives it.
  void useFake(SystemProgress& p) {
    p.factory = [this] {
      ComPtr<IOperationsProgressDialog> d = &fake;
      return d;
    };
  }
  kvtest::TempDir dir;
  kvtest::LogCapture log;
  FakeDialog fake;
};

TEST_F(SystemProgressTest, UnderWineABatchRunsWithoutADialogAndIsReported) {
  SystemProgress p(true);
  int doneCalls = 0;
  // The totals cover the whole batch: two tasks, 1000 + 2000 = 3000 bytes, and the folder the
  // sources came from.
  p.onDone = [&](int ok, uint64_t bytes, bool failed, const std::wstring& folder) {
    ++doneCalls;
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(bytes, 3000u);
    EXPECT_FALSE(failed);
    EXPECT_EQ(folder, dir.path());
  };
  const std::wstring a = dir.path() + L"\\a.bin";
  const std::wstring b = dir.path() + L"\\b.bin";
  p.open({upload(1, a, 1000, 10, kTransferRunning), upload(2, b, 2000, 0, kTransferWaiting)}, nullptr, L"PC");
  EXPECT_FALSE(p.dialog) << "the shell has no progress dialog here";
  // The batch is tracked although no dialog could be made, so the report at the end does not
  // depend on one.
  EXPECT_EQ(p.batch.size(), 2u);
  // open is also the way to report progress: the same ids come again with new states, and the
  // batch ends when both are done.
  p.open({upload(1, a, 1000, 1000, kTransferDone), upload(2, b, 2000, 2000, kTransferDone)}, nullptr, L"PC");
  EXPECT_EQ(doneCalls, 1);
  EXPECT_TRUE(p.batch.empty());
  EXPECT_TRUE(log.wait_for("transfer upload batch done: 2 of 2 ok, 3000 bytes"));
  // A task once seen never joins a later batch.
  p.open({upload(1, a, 1000, 1000, kTransferDone), upload(2, b, 2000, 2000, kTransferDone)}, nullptr, L"PC");
  EXPECT_TRUE(p.batch.empty());
  // The highest id seen is kept after the batch has been emptied.
  EXPECT_EQ(p.lastId, 2u);
}

TEST_F(SystemProgressTest, TheDialogCountsInKibAndShowsWhereThingsGo) {
  SystemProgress p(true);
  useFake(p);
  const std::wstring a = dir.path() + L"\\a.bin";
  // Points are counted in KiB: 100 and 300 bytes both round down to 0, and the total is raised to
  // 1 so that it is never zero. The byte pair keeps the exact numbers.
  p.open({upload(5, a, 300, 100, kTransferRunning)}, nullptr, L"");
  ASSERT_TRUE(p.dialog);
  EXPECT_TRUE(fake.has("start:" + std::to_string(OPPROGDLG_ENABLEPAUSE)));
  EXPECT_TRUE(fake.has("operation:" + std::to_string(SPACTION_UPLOADING)));
  EXPECT_TRUE(fake.has("progress:0/1 100/300 0/1")) << "under 1 KiB the points total is 1";
  std::string shown;
  // Keeps the last locations call, as the driver may make more than one.
  for (const std::string& c : fake.calls) {
    if (c.rfind("locations:", 0) == 0) shown = c;
  }
  // A send without a folder: the peer's parsing name is its desktop.
  EXPECT_NE(shown.find("|\xE6\xA1\x8C\xE9\x9D\xA2|"), std::string::npos) << shown;
}

TEST_F(SystemProgressTest, CancelHandsEveryBatchIdOverAndCloses) {
  SystemProgress p(true);
  useFake(p);
  std::vector<uint64_t> cancelled;
  p.onCancel = [&](const std::vector<uint64_t>& ids) { cancelled = ids; };
  const std::wstring a = dir.path() + L"\\a.bin";
  // One task is finished and the other is still running, and both belong to the batch. Cancelling
  // therefore hands over 1 and 2, not just the task with work left.
  p.open({upload(1, a, 5000, 5000, kTransferDone), upload(2, a, 5000, 0, kTransferRunning)}, nullptr, L"PC");
  ASSERT_TRUE(p.dialog);
  fake.status = PDOPS_CANCELLED;
  // The cancel is noticed by polling, so messages have to be pumped until the callback has run.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !cancelled.empty(); }));
  EXPECT_EQ(cancelled, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(p.dialog);
  // Stopping is the last thing asked of the dialog, so no update reaches it after it was closed.
  EXPECT_EQ(fake.calls.back(), "stop");
}

TEST_F(SystemProgressTest, PauseThenResumeReachTheTasksAndTheTimer) {
  // False makes this the driver for downloads, so the row below is an incoming one: its source is
  // on the peer and its target is a local folder.
  SystemProgress p(false);
  useFake(p);
  std::vector<bool> pauses;
  p.onPause = [&](const std::vector<uint64_t>& ids, bool paused) {
    EXPECT_EQ(ids, std::vector<uint64_t>{3});
    pauses.push_back(paused);
  };
  TransferRow in;
  in.id = 3;
  in.outgoing = false;
  in.source = L"D:\\remote\\x.bin";
  in.target = dir.path();
  in.total = 4096;
  p.open({in}, nullptr, L"PC");
  ASSERT_TRUE(p.dialog);
  fake.status = PDOPS_PAUSED;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pauses.size() == 1; }));
  // Only a change of status is passed on. The running state at the start reports nothing, so the
  // record holds exactly one pause and one resume.
  fake.status = PDOPS_RUNNING;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pauses.size() == 2; }));
  EXPECT_EQ(pauses, (std::vector<bool>{true, false}));
  EXPECT_TRUE(fake.has("pause-timer"));
  EXPECT_TRUE(fake.has("resume-timer"));
  // The task never finishes, so the test has to close the dialog itself.
  p.close();
}

TEST_F(SystemProgressTest, TheSystemAgentShowsNothing) {
  SystemProgress p(true);
  useFake(p);
  // Set before open, so the row is dropped at the door: no dialog call, no report to onDone and no
  // line in the log.
  p.systemAgent = true;
  bool done = false;
  p.onDone = [&](int, uint64_t, bool, const std::wstring&) { done = true; };
  p.open({upload(1, dir.path() + L"\\a", 1, 1, kTransferDone)}, nullptr, L"PC");
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_FALSE(done);
  EXPECT_EQ(log.count("batch done"), 0u);
}

TEST(PeerItem, AnswersAsAShellItemOfItsOwn) {
  ComPtr<IShellItem> item = make_peer_item(L"PC", L"D:\\drop");
  LPWSTR text = nullptr;
  ASSERT_EQ(item->GetDisplayName(SIGDN_DESKTOPABSOLUTEPARSING, &text), S_OK);
  EXPECT_STREQ(text, L"D:\\drop");
  CoTaskMemFree(text);
  ASSERT_EQ(item->GetDisplayName(SIGDN_NORMALDISPLAY, &text), S_OK);
  EXPECT_STREQ(text, L"PC");
  CoTaskMemFree(text);
  // A folder on the peer has no path in the local file system. text still holds the pointer freed
  // above, so the null check shows that a failed call clears it and the caller cannot free it
  // twice.
  EXPECT_EQ(item->GetDisplayName(SIGDN_FILESYSPATH, &text), E_FAIL);
  EXPECT_EQ(text, nullptr);
  // Starts at 1 so that the 0 below must have been written by the call. S_FALSE says that the item
  // does not have the attribute asked for.
  SFGAOF attributes = 1;
  EXPECT_EQ(item->GetAttributes(SFGAO_FOLDER, &attributes), S_FALSE);
  EXPECT_EQ(attributes, 0u);
  int order = -1;
  EXPECT_EQ(item->Compare(item.Get(), 0, &order), S_OK);
  EXPECT_EQ(order, 0);
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(item.As(&unknown), S_OK);
  ComPtr<IShellFolder> folder;
  // The item is only a name for the dialog to show: it cannot be opened as a shell folder.
  EXPECT_EQ(item.As(&folder), E_NOINTERFACE);
  // Starts as a non-null pointer so that the check below proves the call cleared it. The item
  // stands alone and has no parent to give.
  IShellItem* parent = item.Get();
  EXPECT_EQ(item->GetParent(&parent), MK_E_NOOBJECT);
  EXPECT_EQ(parent, nullptr);
}

}  // namespace
