// The virtual display asked of the in-process host: what is refused before
// anything is sent, the request's size, the notes of the host's answers and
// the one switch to the virtual display once the host lists it.
// KELVARON_LOCAL_RES is read once per process, so its case runs in a child.
#include <gtest/gtest.h>

#include <windows.h>

#include "app/pane/PaneSession.h"
#include "app/pane_extras/ExtrasTesting.h"
#include "core/base/Text.h"
#include "core/link/Packet.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using extrastest::send_list;
using panetest::w;

namespace {

constexpr uint32_t kVirtualDisplayCap = 0x40;
// The host's record of received controls is looked up by plain number, hence the casts.
constexpr uint32_t kMonitorKind = static_cast<uint32_t>(ControlKind::Monitor);
constexpr uint32_t kRequestKind = static_cast<uint32_t>(ControlKind::VirtualDisplay);

// Earlier notes are cleared before the answer is sent, so the note read afterwards comes from this
// answer alone, and an empty one means that it said nothing.
bool virtual_answer(panetest::LiveSession& s, uint32_t code) {
  return extrastest::answer(s, s.engine.virtual_display_answer, ControlKind::VirtualDisplayAnswer, code);
}

// The virtual display has id 1 and starts at x 1920, where the primary one ends. The 1 is what the
// switch request is expected to carry.
const std::vector<DisplayEntry> kWithVirtual = {{0, 0, 0, 1920, 1080, kDisplayPrimary, "主屏"},
                                                {1, 1920, 0, 2560, 1440, kDisplayVirtual, "虚拟屏"}};

// The refusals build on each other without undoing the earlier state. In the last step viewOnly is
// still true, yet the note is about the missing input permission, so that check comes before the
// view-only one.
TEST(VirtualDisplay, AHostWithoutItOrAViewOnlySessionIsNotAsked) {
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0));
  SessionPane& pane = *s.rig->pane;
  pane.setVirtualDisplay(true);
  EXPECT_EQ(pane.note.text, w("对方未允许添加虚拟屏，或版本过低"));
  EXPECT_EQ(pane.note.kind, kNoteWarning);
  s.engine.set_host_caps_for_tests(kVirtualDisplayCap);
  pane.resetBanners();
  pane.viewOnly = true;
  pane.setVirtualDisplay(true);
  EXPECT_EQ(pane.note.text, w("仅观看时无法添加虚拟屏"));
  pane.resetBanners();
  pane.permissions = 127 & ~kPermissionInput;
  pane.setVirtualDisplay(true);
  EXPECT_EQ(pane.note.text, w("对方未授予键鼠权限"));
  ASSERT_TRUE(kvtest::drain_ui());
  // Read after the drain and across all three tries: none of them may have sent a request or left
  // the pane waiting for an answer.
  EXPECT_TRUE(s.host.control_values(kRequestKind).empty());
  EXPECT_EQ(pane.virtualDisplayBusy, 0);
}

TEST(VirtualDisplay, AnswersNoteAndTheVirtualDisplayIsSwitchedToOnce) {
  kvtest::LogCapture log;
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0, kVirtualDisplayCap));
  SessionPane& pane = *s.rig->pane;
  pane.setVirtualDisplay(true);
  EXPECT_EQ(pane.note.text, w("正在添加虚拟屏…"));
  EXPECT_NE(pane.virtualDisplayBusy, 0);
  ASSERT_TRUE(s.host.wait_control(kRequestKind));
  const uint32_t size = pane.localScreenSize();
  // The size is packed as width in the high 16 bits and height in the low ones, so 1920x1080 gives
  // 125830200. A value below 0x10000 has no width, and the request then carries a plain 1.
  EXPECT_EQ(s.host.control_values(kRequestKind).front(), size >= 0x10000 ? size : 1u);

  ASSERT_TRUE(virtual_answer(s, 3));
  EXPECT_EQ(pane.note.text, w("虚拟屏正在切换"));
  EXPECT_EQ(pane.note.kind, kNoteInfo);
  EXPECT_EQ(pane.virtualDisplayBusy, 0) << "every answer ends the wait";
  struct Failure {
    uint32_t code;
    const char* text;
  };
  for (const Failure f : {Failure{2, "虚拟屏添加失败：对方未允许"}, Failure{4, "虚拟屏添加失败：对方需 Windows 10 2004 及以上"},
                          Failure{9, "虚拟屏添加失败：对方正在使用其他远程软件的虚拟屏"}}) {
    ASSERT_TRUE(virtual_answer(s, f.code));
    EXPECT_EQ(pane.note.text, w(f.text));
    EXPECT_EQ(pane.note.kind, kNoteWarning);
  }
  ASSERT_TRUE(virtual_answer(s, 77));
  EXPECT_TRUE(pane.note.text.empty()) << "an unknown answer says nothing";
  // Answer 0 reports a removal, which gets a note only if the pane held a virtual display before.
  ASSERT_TRUE(virtual_answer(s, 0));
  EXPECT_TRUE(pane.note.text.empty()) << "nothing had been added";

  // Answer 1 only marks the switch as pending. The request to change displays has to wait for a
  // list in which the host names the virtual one.
  ASSERT_TRUE(virtual_answer(s, 1));
  EXPECT_EQ(pane.note.text, w("已添加虚拟屏"));
  EXPECT_TRUE(pane.virtualDisplay);
  EXPECT_TRUE(pane.virtualSwitchPending);
  // The list still shows display 0, so the pending switch sends one Monitor control with the value
  // 1.
  ASSERT_TRUE(send_list(s, kWithVirtual, 0));
  ASSERT_TRUE(s.host.wait_control(kMonitorKind));
  EXPECT_EQ(s.host.control_values(kMonitorKind), std::vector<uint32_t>{1});
  EXPECT_TRUE(log.wait_for("virtual display: it is display 1 in the host's list, switching to it"));
  // The host now shows display 1, which completes the switch. The next list goes back to display
  // 0, as if the user had chosen it, and must not pull the picture away again.
  ASSERT_TRUE(send_list(s, kWithVirtual, 1));
  EXPECT_TRUE(log.wait_for("virtual display: the picture is on it now"));
  ASSERT_TRUE(send_list(s, kWithVirtual, 0));
  ASSERT_TRUE(kvtest::drain_ui());
  EXPECT_EQ(s.host.control_values(kMonitorKind).size(), 1u) << "a later list switches nothing";

  // While every display is in the picture the virtual one already shows.
  ASSERT_TRUE(send_list(s, kWithVirtual, static_cast<uint32_t>(kAllDisplaysShown)));
  // The pane already holds the virtual display, so a second answer 1 neither notes it nor sets the
  // pending switch again.
  ASSERT_TRUE(virtual_answer(s, 1));
  EXPECT_TRUE(pane.note.text.empty()) << "it was added already";
  EXPECT_FALSE(pane.virtualSwitchPending);
  EXPECT_EQ(s.host.control_values(kMonitorKind).size(), 1u);

  ASSERT_TRUE(virtual_answer(s, 0));
  EXPECT_EQ(pane.note.text, w("已移除虚拟屏"));
  EXPECT_FALSE(pane.virtualDisplay);
  pane.setVirtualDisplay(false);
  ASSERT_TRUE(kvtest::drain_ui());
  // The one request counted is the one that added the display at the start.
  EXPECT_EQ(s.host.control_values(kRequestKind).size(), 1u) << "removing what is not there sends nothing";
}

// The child runs with the environment switches each read once per process.
TEST(ExtrasChildRun, SwitchCasesRunInAChild) {
  // The filter ExtrasChild* matches this suite's name too, so without this check the child would
  // start a child of its own.
  if (get_env("KELVARON_LOCAL_RES") == "2560x1440") GTEST_SKIP() << "the child run";
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // Set before the launch so that the child inherits them and finds them at its first read; this
  // process may have read its own values already.
  kvtest::EnvOverride res(L"KELVARON_LOCAL_RES", L"2560x1440");
  kvtest::EnvOverride mstsc(L"KELVARON_NO_MSTSC", L"1");
  kvtest::EnvOverride camera(L"KELVARON_FAKE_CAMERA", L"1");
  // The path is quoted because it may contain spaces. One run covers the child cases of the other
  // files as well, which is why their switches are set here too.
  const auto code = kvtest::run_process(std::wstring(L"\"") + self + L"\" --gtest_filter=ExtrasChild*", 240000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
}

TEST(ExtrasChild, TheLocalResolutionSwitchSizesTheRequest) {
  if (get_env("KELVARON_LOCAL_RES") != "2560x1440") GTEST_SKIP() << "runs as a child with KELVARON_LOCAL_RES";
  panetest::LiveSession s;
  ASSERT_TRUE(s.start(0, kVirtualDisplayCap));
  s.rig->pane->setVirtualDisplay(true);
  ASSERT_TRUE(s.host.wait_control(kRequestKind));
  // 2560 shifted up by 16 bits plus 1440 is 167773600. It comes from the switch, whatever the size
  // of the real screen.
  EXPECT_EQ(s.host.control_values(kRequestKind).front(), (2560u << 16) | 1440u);
}

}  // namespace
