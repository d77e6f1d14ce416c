// Remote printing on the host's main window: the controller's request goes to
// the print service (a spooler fake; the elevated set-up run replaced), the
// controller hears the set-up's state, spooled documents go to it or are
// dropped, and its results come back as toasts.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/main/ListeningMainWindow.h"
#include "app/kit/Dialog.h"
#include "app/main/MainWindow.h"
#include "core/store/Settings.h"
#include "engine/host/HostEngine.h"
#include "engine/print/HostPrintService.h"
#include "support/FakeSpooler.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiWindowTest.h"
#include "ui/layers/ToastStack.h"

namespace {

using kelvaron::MainWindow;
using nlohmann::json;

constexpr uint32_t kPrintRequest = 51;
constexpr uint32_t kPrintAnswer = 52;
constexpr uint32_t kPrintType = 25;

bool has_toast(MainWindow& w, const std::wstring& text) { return kvtest::has_toast(*w.host, text); }

class HostPrinting : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvaron::set_print_service_seams_for_tests([this] {
      kelvaron::HostPrintServiceSeams s;
      s.system.spooler = &spooler;
      s.system.elevated = [] { return false; };
      // The elevated set-up run cannot start: administrator rights refused.
      s.program = dir / L"missing-setup.exe";
      return s;
    });
    const bool opened = main.open();
    kelvaron::set_print_service_seams_for_tests(nullptr);
    ASSERT_TRUE(opened);
    allow = w().hostSide().engine()->auth_requested.connect(
        [this](kelvaron::AuthRequest r) { w().hostSide().engine()->answer_auth(true, r.fingerprint, 0x7F); });
  }
  void TearDown() override {
    allow.disconnect();
    main.window.reset();
  }
  MainWindow& w() { return *main.window; }
  // The controller's message of `type` (and Control `kind`) after event
  // `from`, while the window goes on answering: empty when none came.
  json message_after(kvtest::Controller& c, uint32_t type, int64_t kind, size_t from) {
    json found;
    kvtest::pump_until(
        [&] {
          found = c.message(type, kind, 10, from);
          return !found.empty();
        },
        kvtest::kSlowMs);
    return found;
  }
  std::wstring spool_file(const wchar_t* name) {
    const std::wstring path = dir / name;
    EXPECT_TRUE(kvtest::write_file(path, "%PDF-stand-in"));
    return path;
  }

  kvtest::TempDir dir;
  kvtest::FakeSpooler spooler;
  kvtest::ListeningMainWindow main;
  kelvaron::Connection allow;
};

TEST_F(HostPrinting, SetUpStatesReachTheControllerAndJobsGoOrAreDropped) {
  kvtest::LogCapture log;
  // Nobody prints remotely: a spooled job is deleted, also one from the
  // time the program was not running.
  const std::wstring early = spool_file(L"early.spl");
  w().hostSide().onPrintJob(early, L"", 13, true);
  EXPECT_FALSE(kvtest::file_exists(early));
  EXPECT_TRUE(has_toast(w(), L"一份文档未送出：打印时澄隼未运行"));
  const std::wstring stray = spool_file(L"stray.spl");
  w().hostSide().onPrintJob(stray, L"报告", 13, false);
  EXPECT_FALSE(kvtest::file_exists(stray));
  EXPECT_TRUE(has_toast(w(), L"打印内容未送出：暂无开启远程打印的会话"));
  EXPECT_EQ(log.count("print: a job of 13 bytes was dropped, no session has remote printing on"), 1u);

  kvtest::Controller c;
  ASSERT_TRUE(c.connect(w().hostSide().engine()->listening_port()));
  ASSERT_TRUE(c.hello(0x8, "测试机"));
  ASSERT_TRUE(kvtest::pump_until([&] { return w().hostSide().engine()->state() == kelvaron::kHostServing; }, kvtest::kSlowMs));
  // The test answered the request itself: the window's question goes.
  if (w().hostSide().authPrompt()) w().hostSide().authPrompt()->close();

  // Administrator rights refused: state 3 to the controller, a warning here.
  size_t from = c.process.events().size();
  ASSERT_TRUE(c.control(kPrintRequest, 1));
  ASSERT_TRUE(kvtest::pump_until([&] { return has_toast(w(), L"远程打印开启失败：未获得管理员权限"); }, kvtest::kSlowMs));
  json answer = message_after(c, 6, kPrintAnswer, from);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.value("value", 0u), 3u);
  EXPECT_FALSE(w().hostSide().printingInSession());

  // The printer is there now: asked again, printing is on.
  spooler.install(w().hostSide().printing()->names().printer);
  from = c.process.events().size();
  ASSERT_TRUE(c.control(kPrintRequest, 1));
  answer = message_after(c, 6, kPrintAnswer, from);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.value("value", 0u), 1u);
  ASSERT_TRUE(kvtest::pump_until([&] { return w().hostSide().printingInSession(); }, kvtest::kSlowMs));
  EXPECT_TRUE(w().hostSide().engine()->session_printing());
  EXPECT_TRUE(has_toast(w(), L"对方已开启远程打印，打印机：" + w().hostSide().printing()->names().printer));

  // A document goes to the controller; its answer comes back as a toast.
  from = c.process.events().size();
  w().hostSide().onPrintJob(spool_file(L"report.spl"), L"报告", 13, false);
  EXPECT_TRUE(has_toast(w(), L"正在将《报告》发送到对方打印"));
  const json begin = message_after(c, kPrintType, -1, from);
  ASSERT_FALSE(begin.empty());
  ASSERT_TRUE(c.process.send({{"cmd", "send"}, {"type", kPrintType}, {"a", begin.value("a", 0u)}, {"b", 2}, {"sub", 4}}));
  EXPECT_TRUE(kvtest::pump_until([&] { return has_toast(w(), L"对方无可用打印机，《报告》已存为文件"); }, kvtest::kSlowMs));

  // Off: the controller hears 0, and the person here is told.
  from = c.process.events().size();
  ASSERT_TRUE(c.control(kPrintRequest, 0));
  answer = message_after(c, 6, kPrintAnswer, from);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.value("value", 1u), 0u);
  EXPECT_TRUE(kvtest::pump_until([&] { return has_toast(w(), L"远程打印已关闭"); }, kvtest::kSlowMs));
}

}  // namespace
