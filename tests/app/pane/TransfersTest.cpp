// The shell's progress dialogs of a session's file transfers, as the pane
// drives them: the engine's task rows form the send batch, and the dialog's
// pause and cancel act on the engine's tasks. Wine has no such dialog, so
// the batch runs without one.
#include <gtest/gtest.h>

#include "app/pane/PaneSession.h"
#include "app/transfer/SystemProgress.h"
#include "core/link/Packet.h"
#include "core/transfer/FileBridge.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

uint32_t row_state(SessionEngine& engine, uint64_t id) {
  for (const TransferRow& r : engine.transfer_rows()) {
    if (r.id == id) return r.state;
  }
  return 99;
}

TEST(PaneTransfers, ASendFormsTheUploadBatchAndTheDialogsHooksPauseAndCancelItsTasks) {
  kvtest::TempDir dir;
  // A file this large asks a host that speaks the second file protocol where
  // to resume first; the in-process host never answers, so the task waits
  // until the test ends it. Without that protocol the file would go at once
  // and could be done before the pause arrives.
  const std::wstring file = dir / L"report.bin";
  ASSERT_TRUE(kvtest::write_file(file, std::string(kResumableBytes + 1, 'r')));
  struct LongAnswerWait {
    LongAnswerWait() { FileBridge::set_answer_wait_ms_for_tests(10 * 60 * 1000); }
    ~LongAnswerWait() { FileBridge::set_answer_wait_ms_for_tests(0); }
  } long_wait;
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(kFeatureFiles2));
  SessionPane& pane = *s.rig->pane;
  ASSERT_TRUE(pane.uploadProgress && pane.downloadProgress);
  s.engine.send_files({file}, L"", 0);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !pane.uploadProgress->batch.empty(); }));
  EXPECT_TRUE(pane.downloadProgress->batch.empty()) << "a send is no fetch";
  const std::vector<uint64_t> ids = pane.uploadProgress->batchIds();
  ASSERT_EQ(ids.size(), 1u);

  pane.uploadProgress->onPause(ids, true);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return row_state(s.engine, ids[0]) == kTransferPaused; }));
  pane.uploadProgress->onPause(ids, false);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return row_state(s.engine, ids[0]) != kTransferPaused; }));
  pane.uploadProgress->onCancel(ids);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return row_state(s.engine, ids[0]) == kTransferCancelled; }));
  // The finished batch is over.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.uploadProgress->batch.empty(); }));
}

}  // namespace
