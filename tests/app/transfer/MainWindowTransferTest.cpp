// The main window's transfer binding end to end over loopback: as the
// controller, a session to the host program binds the window, the right pane
// lists the host's folders, a send into a folder holding the same name asks
// and is skipped on the host, and the "send", "xfer" and "tasks" commands
// reach the session; as the host, a served controller binds the window to the
// host side.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

#include "app/main/ListeningMainWindow.h"
#include "app/kit/Buttons.h"
#include "app/kit/RowTable.h"
#include "app/main/MainWindow.h"
#include "app/pages/RemotePage.h"
#include "ui/controls/Toggles.h"
#include "app/transfer/FilePane.h"
#include "app/transfer/FileTransferWindow.h"
#include "engine/session/SessionEngine.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/SessionTestSupport.h"
#include "support/TestSupport.h"
#include "support/WideHandshake.h"
#include "ui/layers/Menu.h"
#include "ui/widget/Host.h"

namespace {

using kelvaron::FileTransferWindow;
using kelvaron::MainWindow;

bool writeFile(const std::wstring& path, const std::string& bytes) {
  return kvtest::write_file(path, bytes);
}

ui::Menu* openMenu(FileTransferWindow& w) {
  for (auto it = w.host->layers.rbegin(); it != w.host->layers.rend(); ++it) {
    if (auto* m = dynamic_cast<ui::Menu*>(it->get()); m && !m->closing) return m;
  }
  return nullptr;
}

TEST(MainWindowTransfer, AControllingSessionBindsTheWindowAndItsCommandsReachTheHost) {
  kvtest::ControllerSetup setup;
  kvtest::LogCapture log;
  kvtest::WideHandshake wide;
  kvtest::HostProgram hostProgram;
  // Wine runs every process elevated; the host serves its files with its
  // own rights as on an ordinary desktop.
  {
    kvtest::SmallScreen small;
    ASSERT_TRUE(hostProgram.start("allow", 0, {{"cmd", "privileged"}, {"on", false}}));
  }
  kvtest::ListeningMainWindow main;
  ASSERT_TRUE(main.open());
  MainWindow& w = *main.window;
  ASSERT_TRUE(w.sessions().transfers());
  FileTransferWindow& xfer = *w.sessions().transfers();
  EXPECT_FALSE(xfer.bound);
  w.onPipeCommand("xfer\topen", true);
  EXPECT_FALSE(IsWindowVisible(xfer.hwnd)) << "nothing to serve: no window";

  // Both ends share the prefix's disk: the host's folder and a local one.
  kvtest::TempDir hostDir;
  kvtest::TempDir localDir;
  ASSERT_TRUE(writeFile(hostDir.path() + L"\\same.txt", "host copy"));
  ASSERT_TRUE(writeFile(localDir.path() + L"\\same.txt", "local copy"));
  ASSERT_TRUE(writeFile(localDir.path() + L"\\fresh.txt", "new"));

  const std::wstring address = L"127.0.0.1:" + std::to_wstring(hostProgram.port);
  w.sessions().startConnect(address, L"", false, false, true, kelvaron::kConnectControl, nullptr);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return xfer.bound && w.sessions().transferBinding() == 1; }, kvtest::kSlowMs));
  kelvaron::SessionEngine* engine = w.sessions().transferSession();
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->peer_may_browse()) << "a new session does not let the host browse";
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return engine->host_admitted(); }, kvtest::kSlowMs));

  w.onPipeCommand("xfer\topen", true);
  ASSERT_TRUE(IsWindowVisible(xfer.hwnd));
  // The host lists its root, then the folder the script names.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return xfer.remote->listingCurrent() && !xfer.remote->list->rows.empty(); },
                                    kvtest::kSlowMs))
      << "path=[" << kelvaron::wide_to_utf8(xfer.remote->path) << "] loading=" << xfer.remote->loading
      << " empty=" << kelvaron::wide_to_utf8(xfer.remote->list->emptyTitle) << " ok=" << xfer.remote->listing.ok
      << " listed=[" << kelvaron::wide_to_utf8(xfer.remote->listing.path) << "] browsable=" << xfer.remote->browsable;
  w.onPipeCommand("xfer\tremote:" + kelvaron::wide_to_utf8(hostDir.path()), true);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return xfer.remote->listingCurrent() && xfer.remote->path == hostDir.path(); },
                                    kvtest::kSlowMs));
  EXPECT_TRUE(xfer.remote->hasEntry(L"SAME.TXT"));

  // The window's send: one name exists, the question comes, "跳过" is sent.
  w.onPipeCommand("xfer\tlocal:" + kelvaron::wide_to_utf8(localDir.path()), true);
  ASSERT_EQ(xfer.local->path, localDir.path());
  kelvaron::RowTable& list = *xfer.local->list;
  for (size_t i = 0; i < list.rows.size(); ++i) {
    if (list.rows[i].cells[0] == L"same.txt") list.selection.insert(static_cast<int>(i));
  }
  list.onSelectionChanged();
  ASSERT_TRUE(xfer.sendButton->enabled);
  xfer.sendLocalToRemote();
  ui::Menu* menu = openMenu(xfer);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->items[0].text, L"1 个文件已存在：");
  menu->Activate(2);
  const auto skippedRows = [&] {
    int n = 0;
    for (const kelvaron::TransferRow& r : xfer.rows) n += r.state == kelvaron::kTransferDone && r.code == kelvaron::kStatusSkipped;
    return n;
  };
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return skippedRows() == 1; }, kvtest::kSlowMs));
  EXPECT_EQ(kvtest::read_file(hostDir.path() + L"\\same.txt"), "host copy");

  // The commands: a stored policy, a "send" the host already has, the tally.
  w.onPipeCommand("xfer\tpolicy:skip", true);
  EXPECT_EQ(xfer.sameNamePolicy, 4);
  w.onPipeCommand("send\t" + kelvaron::wide_to_utf8(localDir.path() + L"\\same.txt") + "\t" +
                      kelvaron::wide_to_utf8(hostDir.path()),
                  true);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return skippedRows() == 2; }, kvtest::kSlowMs));
  w.onPipeCommand("xfer\ttasks", true);
  EXPECT_TRUE(log.wait_for("skipped=2"));
  w.onPipeCommand("xfer\trename:" + kelvaron::wide_to_utf8(hostDir.path() + L"\\same.txt") + "|", true);
  EXPECT_TRUE(log.wait_for("transfer: remote rename not possible"));
  w.onPipeCommand("xfer\tfrobnicate:secret", true);
  EXPECT_TRUE(log.wait_for("transfer command 'frobnicate' is not one we know"));
  EXPECT_EQ(log.count("secret"), 0u);

  // The session ends: the window lets go of it.
  engine->stop();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !xfer.bound; }, kvtest::kSlowMs));
  EXPECT_EQ(xfer.remote->list->emptyTitle, L"未连接");
}

TEST(MainWindowTransfer, AServedControllerBindsTheHostSide) {
  kvtest::ListeningMainWindow main;
  ASSERT_TRUE(main.open());
  MainWindow& w = *main.window;
  ASSERT_TRUE(w.sessions().transfers());
  kvtest::Controller controller;
  ASSERT_TRUE(controller.connect(w.hostSide().engine()->listening_port(), "", kelvaron::wide_to_utf8(w.widgets().remotePage->password)));
  ASSERT_TRUE(controller.hello(0x8 | 0x800, "控制端"));
  FileTransferWindow& xfer = *w.sessions().transfers();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return xfer.bound && w.sessions().transferBinding() == 2; }, kvtest::kSlowMs));
  EXPECT_FALSE(xfer.handlers.browsesRemote);
  EXPECT_FALSE(xfer.handlers.renameRemote);
  EXPECT_FALSE(xfer.handlers.savedRemoteFolder);
  EXPECT_TRUE(xfer.handlers.peerMayBrowse());
  EXPECT_TRUE(xfer.browseSwitch->on);
  EXPECT_FALSE(xfer.browseSwitch->enabled);
  controller.process.send({{"cmd", "close"}});
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !xfer.bound; }, kvtest::kSlowMs));
}

}  // namespace
