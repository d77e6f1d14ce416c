// Remote printing in a controlling session's pane, against the in-process
// host: what refuses to ask, the request and the host's answer, a job kept
// as a file for want of a printer (Wine has none) with its answer, and a job
// the host sends unasked.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "app/pane/PaneSession.h"
#include "app/session/SessionPane.h"
#include "core/base/Hash.h"
#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "core/print/PrintProtocol.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;

namespace {

constexpr uint32_t kFeatures = 0x1000 | 0x1;
constexpr uint32_t kPrintRequestKind = 51;

// The host's part of one job: begin, the bytes, the checksum.
void send_job(kvtest::LocalHost& host, uint32_t id, const std::string& name, const std::string& bytes) {
  uint8_t digest[32] = {};
  ASSERT_TRUE(sha256(bytes.data(), bytes.size(), digest));
  host.send(print_job_begin(id, bytes.size(), name));
  host.send(print_job_chunk(id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  host.send(print_job_end(id, digest));
}

// The answers the host received for print jobs: (job, code).
std::vector<std::pair<uint32_t, uint32_t>> job_answers(kvtest::LocalHost& host) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const Packet& p : host.received()) {
    if (p.type == static_cast<uint32_t>(PacketType::Print) && p.sub == 4) out.emplace_back(p.a, p.b);
  }
  return out;
}

bool noted(SessionPane& pane, const std::wstring& text) {
  if (pane.banner.text.find(text) != std::wstring::npos) return true;
  for (const PaneNote& n : pane.noteQueue) {
    if (n.text.find(text) != std::wstring::npos) return true;
  }
  return false;
}

TEST(PanePrint, AskedOnlyWhenAllowedAndJobsAreKeptAsFilesAndAnswered) {
  kvtest::TempDir out;
  // The output folder is read once per process; only this test prints.
  kvtest::EnvOverride outEnv(L"KELVARON_PRINT_OUT_DIR", out.path());
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(kFeatures));
  SessionPane& pane = *s.rig->pane;

  // A job before anyone asked: the engine refuses it and says so.
  send_job(s.host, 7, "unasked", "%stand-in%");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !job_answers(s.host).empty(); }, 30000));
  EXPECT_EQ(job_answers(s.host).front(), std::make_pair(7u, 3u));

  // View-only with the file permission: not asked, and the note says why.
  pane.setViewOnly(true, false);
  pane.setRemotePrinting(true);
  EXPECT_TRUE(noted(pane, L"仅观看时无法使用远程打印"));
  pane.setViewOnly(false, false);
  kvtest::pump_for(200);
  EXPECT_TRUE(s.host.control_values(kPrintRequestKind).empty());

  pane.setRemotePrinting(true);
  ASSERT_TRUE(s.host.wait_control(kPrintRequestKind));
  EXPECT_EQ(s.host.control_values(kPrintRequestKind), std::vector<uint32_t>{1});
  EXPECT_NE(pane.printingBusy, 0);
  EXPECT_FALSE(pane.remotePrinting) << "only the host's answer turns it on";
  s.host.send(make_control(ControlKind::PrintAnswer, 1));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.remotePrinting; }));
  EXPECT_EQ(pane.printingBusy, 0);
  EXPECT_TRUE(s.engine.print_enabled());
  EXPECT_TRUE(noted(pane, L"远程打印已开启，对方可选择打印机「澄隼 Kelvaron 远程打印」"));

  // No printer here: kept as a file in the output folder, answered 2.
  send_job(s.host, 9, "报告", "%stand-in xps%");
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return job_answers(s.host).size() == 2; }, 60000));
  EXPECT_EQ(job_answers(s.host).back(), std::make_pair(9u, 2u));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return noted(pane, L"本机无可用打印机，《报告》已保存为文件："); }));
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW((out.path() + L"\\报告*").c_str(), &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << "the kept document";
  FindClose(find);

  // The host turns it off: the engine takes no more jobs.
  s.host.send(make_control(ControlKind::PrintAnswer, 0));
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !pane.remotePrinting; }));
  EXPECT_FALSE(s.engine.print_enabled());
  EXPECT_TRUE(noted(pane, L"远程打印已关闭"));
}

}  // namespace
