// Port forwards from the pane: what the forwards dialog accepts and keeps
// open, the rows of running forwards, the notes of refused connections and
// of the system remote desktop (refused in the service's agent), and a
// forward through the host test program's real tunnel ends to the echo
// server that carries bytes both ways and stops with the session. KELVARON_NO_MSTSC is read once per process,
// so its case runs in the child of VirtualDisplayTest.cpp.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/kit/Buttons.h"
#include "app/kit/Dialog.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pane/PaneSession.h"
#include "core/base/Text.h"
#include "core/shell/Launch.h"
#include "support/HostHarness.h"
#include "support/LogCapture.h"
#include "support/NetTestSupport.h"
#include "support/UiLoop.h"
#include "support/WideHandshake.h"
#include "ui/edit/TextBox.h"

using namespace kelvaron;
using panetest::w;

namespace {

// Capability bit that the tests hand to start() or set_host_caps_for_tests(), so that the pane
// takes the host for one that can forward ports.
constexpr uint32_t kPortForwardCap = 0x8000000;

// Fills the dialog's fields and presses its confirm button.
void confirm(DialogWindow& d, const std::wstring& target, const std::wstring& port) {
  // The dialog's fields go by position, target first and port second. onClick() runs inside this
  // call, so errorLabel can be read straight after a refused try.
  d.fields[0]->textBox->text = target;
  d.fields[1]->textBox->text = port;
  d.primaryButton->onClick();
}

// Null when the pane opened nothing. The count is compared because back() alone could be a
// question that was open before. A confirm that goes through takes the dialog out of
// openQuestions, so callers open a new one afterwards instead of using the old pointer.
DialogWindow* open_dialog(SessionPane& pane) {
  const size_t before = pane.openQuestions.size();
  pane.showPortForwards();
  return pane.openQuestions.size() > before ? pane.openQuestions.back() : nullptr;
}

// A connection to 127.0.0.1:port with a receive time-out; INVALID_SOCKET when refused.
SOCKET connect_local(uint16_t port) {
  // The caller owns the socket it gets and has to close it; only the refused path closes it here.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  // Winsock takes this option as a DWORD of milliseconds. After 30 seconds without data recv
  // fails, so a lost echo fails the test instead of hanging it.
  const DWORD timeout = 30000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  return s;
}

TEST(PaneForwards, TheDialogKeepsBadPortsAndTargetsAndListsWhatRuns) {
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0, kPortForwardCap));
  SessionPane& pane = *s.rig->pane;
  DialogWindow* d = open_dialog(pane);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->spec.title, w("端口转发"));
  EXPECT_EQ(d->spec.okText, w("开始转发"));
  EXPECT_TRUE(d->spec.rows.empty());
  struct Bad {
    const char* target;
    const char* port;
    const char* error;
  };
  // One dialog takes all five tries, which works only while each refusal leaves it open. 65536 is
  // one past the top port, and a typed 0 is refused although an empty field means a free port. The
  // two bad targets come with an empty port, so the target alone is at fault: one has no port, the
  // other has two colons without brackets.
  for (const Bad b : {Bad{"127.0.0.1:8080", "65536", "端口范围 1–65535"}, Bad{"127.0.0.1:8080", "0", "端口范围 1–65535"},
                      Bad{"127.0.0.1:8080", "80a", "端口范围 1–65535"}, Bad{"127.0.0.1", "", "格式：主机:端口"},
                      Bad{"a:b:80", "", "格式：主机:端口"}}) {
    confirm(*d, w(b.target), w(b.port));
    EXPECT_FALSE(d->finished) << b.target << " " << b.port;
    EXPECT_EQ(d->errorLabel->text, w(b.error));
  }
  // Checked after the whole loop: a refused try must not leave a forward running behind its error.
  EXPECT_TRUE(s.engine.forwards().empty());
  // Blanks around the target are dropped; an empty port takes a free one.
  pane.resetBanners();
  confirm(*d, L"  127.0.0.1:8080 ", L"");
  ASSERT_TRUE(kvtest::drain_ui());
  ASSERT_EQ(s.engine.forwards().size(), 1u);
  // The local port was picked at run time, so the expected note and the collision below are built
  // from the running forward's own record.
  const uint16_t first = s.engine.forwards()[0].local_port;
  EXPECT_EQ(pane.note.text, w("已转发：本机 127.0.0.1:") + std::to_wstring(first) + w("  →  对方 127.0.0.1:8080"));

  // A taken port, then the eight-forward limit.
  d = open_dialog(pane);
  ASSERT_TRUE(d);
  // The first forward still listens on this port, so the collision is certain. The refusal keeps
  // the dialog open, and the same pointer confirms again below.
  confirm(*d, L"127.0.0.1:81", std::to_wstring(first));
  EXPECT_EQ(d->errorLabel->text, w("端口已被占用"));
  // One forward runs already and these six, to target ports 90 to 95, make seven. The confirm
  // after them is the eighth and last that fits.
  for (int i = 0; i < 6; ++i) ASSERT_NE(pane.forwardPort(0, "127.0.0.1:" + std::to_string(90 + i)), 0);
  confirm(*d, L"127.0.0.1:99", L"");
  ASSERT_TRUE(kvtest::drain_ui());
  ASSERT_EQ(s.engine.forwards().size(), 8u);
  EXPECT_TRUE(pane.openQuestions.empty()) << "the eighth went through and the dialog closed";
  d = open_dialog(pane);
  ASSERT_TRUE(d);
  // The ninth try is refused by the limit, with a valid target and an empty port, so no other
  // check can be the cause.
  confirm(*d, L"127.0.0.1:100", L"");
  EXPECT_EQ(d->errorLabel->text, w("转发数量已达上限"));
  // The rows of what runs, each with its stop.
  EXPECT_EQ(d->spec.rowsTitle, w("正在转发"));
  // The dialog was opened while eight forwards ran, so it has eight rows, with the oldest forward
  // first.
  ASSERT_EQ(d->spec.rows.size(), 8u);
  EXPECT_EQ(d->spec.rows[0].text, w("本机 127.0.0.1:") + std::to_wstring(first) + w("  →  对方 127.0.0.1:8080"));
  EXPECT_EQ(d->spec.rows[0].buttonText, w("停止"));
  // The count is read with no pumping in between, so the stop has to take effect within the action
  // itself.
  d->spec.rows[0].action();
  EXPECT_EQ(s.engine.forwards().size(), 7u);
  d->close();
}

// The two conditions are tested one at a time: first the host lacks the capability, then it has it
// but the permission is gone.
TEST(PaneForwards, NoForwardWithoutTheHostsSupportOrThePermission) {
  kvtest::LogCapture log;
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0));
  SessionPane& pane = *s.rig->pane;
  EXPECT_EQ(pane.forwardPort(0, "127.0.0.1:80"), 0);
  EXPECT_TRUE(log.wait_for("tunnel: not available in this session (old host or no permission)"));
  s.engine.set_host_caps_for_tests(kPortForwardCap);
  // 127 has the seven low bits set; without 0x20 it leaves 95, so only this one permission is
  // missing.
  pane.permissions = 127 & ~0x20u;
  EXPECT_EQ(pane.forwardPort(0, "127.0.0.1:80"), 0);
  EXPECT_FALSE(open_dialog(pane));
  pane.openRdp();
  EXPECT_TRUE(s.engine.forwards().empty());
}

TEST(PaneForwards, RefusedConnectionsSayWhy) {
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0, kPortForwardCap));
  SessionPane& pane = *s.rig->pane;
  struct Case {
    uint32_t reason;
    const wchar_t* target;
    const char* text;
  };
  // The reason alone doesn't choose the text. Reason 1 names the remote desktop for port 3389 and
  // a silent service for port 81; reason 3 blames the permission for localhost and the address for
  // 10.1.2.3. The unknown reason 42 falls back to a general text with the target in it.
  for (const Case c : {Case{1, L"127.0.0.1:3389", "对方未开启 Windows 远程桌面"}, Case{1, L"127.0.0.1:81", "对方 127.0.0.1:81 无服务响应"},
                       Case{3, L"localhost:22", "对方未授予端口转发权限"}, Case{3, L"10.1.2.3:80", "对方未允许访问 10.1.2.3:80"},
                       Case{4, L"127.0.0.1:81", "转发连接数已达上限"}, Case{42, L"[::1]:81", "对方无法连接 [::1]:81"}}) {
    // Cleared for each case, so a note left by the one before can't satisfy the check.
    pane.resetBanners();
    s.engine.forward_notice.notify(c.reason, c.target);
    ASSERT_TRUE(kvtest::drain_ui());
    EXPECT_EQ(pane.note.text, w(c.text));
    EXPECT_EQ(pane.note.kind, kNoteWarning);
  }
}

TEST(PaneForwards, TheRemoteDesktopReusesItsForwardAndSaysWhenTheClientIsMissing) {
  if (get_env("KELVARON_NO_MSTSC") == "1") GTEST_SKIP() << "the parent run starts the client for real";
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0, kPortForwardCap));
  SessionPane& pane = *s.rig->pane;
  {
    // In the service's agent the client would run as the system account on
    // this desktop: nothing is forwarded and nothing started.
    kvtest::LogCapture log;
    // A copy of the real functions with one answer replaced. The pane is given the address of this
    // local, so it has to be taken back with nullptr before the block ends.
    LaunchSystem agent = real_launch_system();
    agent.system_agent = [] { return true; };
    set_launch_system_for_tests(&agent);
    pane.openRdp();
    set_launch_system_for_tests(nullptr);
    EXPECT_EQ(pane.note.text, w("服务模式下无法打开系统远程桌面"));
    EXPECT_TRUE(s.engine.forwards().empty());
    EXPECT_EQ(log.count("launch: the system remote desktop client refused in the system agent"), 1u);
    pane.resetBanners();
  }
  // Wine has no mstsc.exe: the shell's open fails for real.
  pane.openRdp();
  EXPECT_EQ(pane.note.text, w("无法启动系统远程桌面"));
  // The forward is set up before the client is started and stays when that start fails, which is
  // what the second openRdp() then finds.
  ASSERT_EQ(s.engine.forwards().size(), 1u);
  EXPECT_EQ(s.engine.forwards()[0].target, "127.0.0.1:3389");
  pane.openRdp();
  EXPECT_EQ(s.engine.forwards().size(), 1u) << "the same forward again";
}

TEST(ExtrasChild, WithoutTheClientTheRemoteDesktopIsOnlyLoggedAndNoted) {
  if (get_env("KELVARON_NO_MSTSC") != "1") GTEST_SKIP() << "runs as a child with KELVARON_NO_MSTSC";
  kvtest::LogCapture log;
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0, kPortForwardCap));
  SessionPane& pane = *s.rig->pane;
  pane.openRdp();
  ASSERT_EQ(s.engine.forwards().size(), 1u);
  const uint16_t port = s.engine.forwards()[0].local_port;
  EXPECT_TRUE(log.wait_for("tunnel: would start mstsc /v:127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(pane.note.text, w("正在打开系统远程桌面，请输入对方的 Windows 账户和密码"));
  pane.resetBanners();
  pane.openRdp();
  // Both lines carry the same port, so the second call reused the forward instead of opening
  // another on a new port.
  EXPECT_EQ(log.count("tunnel: would start mstsc /v:127.0.0.1:" + std::to_string(port)), 2u);
}

TEST(PaneForwards, AForwardCarriesBytesBothWaysAndEndsWithTheSession) {
  const kvtest::NetServers& net = kvtest::net_servers();
  ASSERT_TRUE(net.ok) << net.error;
  kvtest::ControllerSetup setup;
  kvtest::WideHandshake wide;
  kvtest::HostProgram host;
  host.settings({{"tunnel_lan", 1}, {"perms", 0x7F}});
  {
    // The small screen is needed just while the host starts and ends with this block.
    kvtest::SmallScreen small;
    ASSERT_TRUE(host.start("allow"));
  }
  panetest::PaneClock clock;
  SessionEngine engine;
  // The rig works on the engine by reference, so it is declared after it and destroyed before it.
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  engine.start(L"127.0.0.1:" + std::to_wstring(host.port), L"", false, false);
  // Being admitted isn't enough: forwardPort() gives 0 until forwarding is available too, so both
  // are awaited.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return engine.host_admitted() && pane.forwardingAvailable(); },
                                    kvtest::kSlowMs));
  const uint16_t port = pane.forwardPort(0, "127.0.0.1:" + std::to_string(net.tcp_echo));
  ASSERT_NE(port, 0);
  SOCKET c = connect_local(port);
  ASSERT_NE(c, INVALID_SOCKET);
  const std::string sent = "你好, forwarded bytes";
  ASSERT_EQ(send(c, sent.data(), static_cast<int>(sent.size()), 0), static_cast<int>(sent.size()));
  std::string got;
  char buffer[256];
  // TCP may hand the echo back in pieces, so they are gathered until the sent length is reached.
  // Zero means the peer closed and a negative value an error or the time-out; either ends the
  // loop, and the comparison below then fails.
  while (got.size() < sent.size()) {
    const int n = recv(c, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  closesocket(c);
  EXPECT_EQ(got, sent);

  engine.stop();
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_TRUE(engine.forwards().empty());
  // The same port that took a connection before must now refuse one, which shows that the listener
  // itself is gone and not just its entry in the list.
  SOCKET late = connect_local(port);
  EXPECT_EQ(late, INVALID_SOCKET) << "the session's forwards stop with it";
  if (late != INVALID_SOCKET) closesocket(late);
}

}  // namespace
