// What the host panel shows and what its controls raise: the header and the
// people, the permissions of the selected person, the sections, the clock and
// the countdowns, and the automation entry points.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "app/host/HostPanel.h"
#include "app/host/HostPanelWidgets.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "core/base/Text.h"
#include "support/UiWindowTest.h"
#include "ui/controls/Status.h"
#include "ui/controls/Toggles.h"
#include "PanelTesting.h"

namespace {

using kelvaron::HostPanel;
using kelvaron::HostTransfer;

// Builds a person for update(). The word 0x37 is 0x7F without 0x08 and 0x40, the two bits the
// selection test expects to be cleared and disabled for a guest. Only an admitted person gets an
// admitted_as; a waiting one keeps default facts.
HostPanel::Person guest(uint32_t id, const std::wstring& name, bool admitted, bool viewOnly = false) {
  HostPanel::Person p;
  p.id = id;
  p.name = name;
  p.admitted = admitted;
  p.viewOnly = viewOnly;
  p.permissions = 0x37;
  if (admitted) p.facts.admitted_as = "confirmed";
  return p;
}

// Null when no box carries the bit. The tests dereference the result directly, so they must pass a
// bit the panel has a box for.
ui::CheckBox* box(HostPanel& p, uint32_t bit) {
  for (const auto& [b, box] : p.permissionBoxes) {
    if (b == bit) return box;
  }
  return nullptr;
}

TEST(PanelTexts, ClockNamesPreviewsAndStates) {
  EXPECT_EQ(kelvaron::panelClockText(59), L"00:59");
  EXPECT_EQ(kelvaron::panelClockText(60), L"01:00");
  // The hour field appears only from 3600 seconds on, and a negative span is held at zero instead
  // of printing a minus sign.
  EXPECT_EQ(kelvaron::panelClockText(3600), L"1:00:00");
  EXPECT_EQ(kelvaron::panelClockText(-5), L"00:00");
  // The cut goes by display width, not by character count: 8 Chinese characters or 16 Latin
  // letters fit, so 16 letters stay whole and the 17th brings the ellipsis.
  const std::wstring twenty(20, L'中');
  EXPECT_EQ(kelvaron::shortenName(twenty), std::wstring(8, L'中') + L"…");
  EXPECT_EQ(kelvaron::shortenName(L"abcdefghijklmnop"), L"abcdefghijklmnop");
  EXPECT_EQ(kelvaron::shortenName(L"abcdefghijklmnopq"), L"abcdefghijklmnop…");
  EXPECT_EQ(kelvaron::chatPreviewLine(L"第一行\n第二行"), L"第一行");
  EXPECT_EQ(kelvaron::chatPreviewLine(std::wstring(40, L'x')), std::wstring(28, L'x') + L"…");
  EXPECT_EQ(kelvaron::routeName(4), L"画面直连");
  // An unknown route gives an empty text, while an empty name below gets a placeholder.
  EXPECT_EQ(kelvaron::routeName(99), L"");
  EXPECT_EQ(kelvaron::shownName(L""), L"未知设备");
  // The literal is split because c and d are hex digits: written in one piece, the escape would
  // swallow them.
  EXPECT_EQ(kelvaron::shownName(L"ab\x202E" L"cd"), L"ab\xFFFD" L"cd");
  HostTransfer t;
  // A total of 0 must not be divided by and reads as 0%. Below, first is the total and last the
  // amount done: 50 of 200 is 25%.
  t.status = 0;
  t.first = 0;
  EXPECT_EQ(kelvaron::transferStateText(t), L"传输中 0%");
  t.first = 200;
  t.last = 50;
  EXPECT_EQ(kelvaron::transferStateText(t), L"传输中 25%");
  t.status = 1;
  t.kind = 5;
  EXPECT_EQ(kelvaron::transferStateText(t), L"已收到");
}

TEST(PanelAutomation, APanelNeverBuiltDescribesItselfSo) {
  HostPanel panel;
  EXPECT_EQ(panel.describe(), "shown=0 (no window)");
  // True means the action's word was understood, not that anything was pressed; here there is not
  // even a window.
  EXPECT_TRUE(panel.runAction(L"collapse", false));
}

TEST(PanelAutomation, ActionsPressWhatAClickWould) {
  kvtest::PanelFixture f;
  ASSERT_TRUE(f.open());
  HostPanel& p = *f.panel;
  // All callbacks write to one list, so the final comparison also checks their order and that
  // nothing else was raised. The fc suffix shows runAction's second argument arriving at the
  // callback.
  std::vector<std::string> raised;
  p.onPermission = [&](unsigned bit, bool on, bool fc) {
    raised.push_back("perm " + std::to_string(bit) + (on ? " on" : " off") + (fc ? " fc" : ""));
  };
  p.onDisconnect = [&](bool fc) { raised.push_back(std::string("disconnect") + (fc ? " fc" : "")); };
  p.onCollapsed = [&](bool c) { raised.push_back(c ? "collapsed" : "expanded"); };
  p.onOpenChat = [&](bool fc) { raised.push_back(std::string("chat") + (fc ? " fc" : "")); };
  p.setMain(L"甲", kelvaron::ServingFacts{}, L"", f.clock.ms, 0);
  p.setMainPermissions(0x7F);

  EXPECT_TRUE(p.runAction(L"perm-off:64", true));
  // 128 lies outside the seven bits of 0x7F, so no box matches and the action is refused, unlike
  // bit 64, which is known but already clear.
  EXPECT_FALSE(p.runAction(L"perm-off:128", false));
  EXPECT_TRUE(p.runAction(L"perm-off:64", false)) << "already clear: nothing raised";
  EXPECT_FALSE(p.runAction(L"wave", false));
  // An id nobody has is still a valid action; it leaves no entry in the list.
  EXPECT_TRUE(p.runAction(L"kick:99", false));
  EXPECT_TRUE(p.runAction(L"expand", false)) << "already expanded";
  // 0x7F is 127; taking away 64 leaves 63.
  EXPECT_TRUE(f.has("perms=63 "));
  EXPECT_TRUE(p.runAction(L"disconnect", false));
  p.setChatPreview(true, L"你好", 0);
  EXPECT_TRUE(p.runAction(L"chat", true));
  EXPECT_TRUE(p.runAction(L"collapse", false));
  EXPECT_TRUE(p.runAction(L"disconnect", true)) << "the header's button while collapsed";
  EXPECT_EQ(raised, (std::vector<std::string>{"perm 64 off fc", "disconnect", "chat fc", "collapsed", "disconnect fc"}));
  EXPECT_TRUE(f.has("collapsed=1"));
  // Both marks must be reset after each action, or a later real click would be reported as the
  // controller's or as automation.
  EXPECT_FALSE(p.fromController);
  EXPECT_FALSE(p.automation);

  // A hidden panel answers without pressing anything.
  p.dismiss(true);
  // The panel was collapsed just before it was dismissed, so an expand that ignored the hidden
  // state could show up here as "expanded".
  raised.clear();
  EXPECT_TRUE(p.runAction(L"expand", false));
  EXPECT_TRUE(raised.empty());
  EXPECT_TRUE(f.has("shown=0"));
}

TEST(PanelPeople, HeaderListSelectionAndPermissionsFollowThePeople) {
  kvtest::PanelFixture f;
  ASSERT_TRUE(f.open());
  HostPanel& p = *f.panel;
  RECT before{};
  GetWindowRect(p.hwnd, &before);
  // One controller: no list, the clock, the name alone.
  kelvaron::ServingFacts facts;
  facts.route = 1;
  facts.admitted_as = "temp_code";
  facts.peer_address = L"192.168.1.20";
  facts.short_fp = L"0A1B 2C3D 4E5F 6789";
  // The last argument is the reconnect count shown in the header; the clock value before it is
  // where the running time starts.
  p.setMain(L"甲", facts, L"10:00", f.clock.ms, 2);
  p.setMainPermissions(0x7F);
  EXPECT_TRUE(f.has("title=[正在被控制 甲] how=[直连 · 临时密码 · 已重连 2 次] where=[192.168.1.20 · 指纹 0A1B 2C3D 4E5F 6789 · 10:00 开始]"))
      << p.describe();
  EXPECT_FALSE(p.peopleSection->visible);
  EXPECT_TRUE(p.clockText->visible);

  // A guest with a long Chinese name and a waiting one.
  const std::wstring longName(20, L'乙');
  p.update({guest(1, longName, true), guest(2, L"", false)}, true, L"");
  // The title counts the main controller and the admitted guest, 2 in all. The waiting person is
  // counted apart but still has a row, which makes three children below.
  EXPECT_TRUE(f.has("title=[正在被控制 甲 等 2 人]")) << p.describe();
  EXPECT_TRUE(f.has(" people=2 waiting=1 sel=0 badge=0 guests=1 guests-only=0")) << p.describe();
  EXPECT_TRUE(p.peopleSection->visible);
  EXPECT_FALSE(p.clockText->visible);
  EXPECT_EQ(p.peopleContent->children.size(), 3u);
  EXPECT_EQ(p.detailDisconnect->text, L"全部断开");

  // Selecting the guest shows its permissions: the two it cannot hold are cleared and off.
  EXPECT_TRUE(p.runAction(L"select:1", false));
  EXPECT_TRUE(f.has(" sel=1 "));
  EXPECT_EQ(p.permissionTitle->text, std::wstring(8, L'乙') + L"… 的权限（取消勾选即收回）");
  for (uint32_t bit : {0x08u, 0x40u}) {
    EXPECT_FALSE(box(p, bit)->checked) << bit;
    EXPECT_FALSE(box(p, bit)->enabled) << bit;
    EXPECT_EQ(box(p, bit)->tooltip, L"仅第一位连接者可用") << bit;
  }
  EXPECT_TRUE(box(p, 0x01)->checked);
  EXPECT_TRUE(p.runAction(L"select:2", false)) << "a waiting row is not selectable";
  EXPECT_TRUE(f.has(" sel=1 "));

  // The same people again rebuild nothing and arm no click guard.
  const ui::Widget* firstRow = p.peopleContent->children.front().get();
  // The clock moves on before the same list is sent again, so a rebuild would stamp a different
  // time and could not pass unnoticed.
  const int64_t changed = p.layoutChangedAt;
  f.clock.ms += 5000;
  p.update({guest(1, longName, true), guest(2, L"", false)}, true, L"");
  EXPECT_EQ(p.peopleContent->children.front().get(), firstRow);
  EXPECT_EQ(p.layoutChangedAt, changed);

  // A name of 1000 characters and one with a right-to-left override: cut by
  // its row, shown without the override; the panel keeps its width.
  std::wstring huge(1000, L'W');
  p.setMain(L"ab\x202E" L"gpj.exe", facts, L"10:00", f.clock.ms, 0);
  EXPECT_EQ(p.whoRow->nameText->text, L"ab\xFFFD" L"gpj.exe");
  p.update({guest(1, huge, true)}, true, L"");
  // The layout has to settle before the window and the name are measured.
  kvtest::pump();
  RECT r{};
  GetWindowRect(p.hwnd, &r);
  EXPECT_EQ(r.right - r.left, before.right - before.left);
  EXPECT_LE(p.whoRow->nameText->Width(), p.whoRow->Width());

  // Collapsed: no selection, at most the header and sections.
  p.setCollapsed(true);
  EXPECT_FALSE(p.detailBlock->visible);
  EXPECT_TRUE(p.headerDisconnect->visible);
}

TEST(PanelSections, ClockCountdownsTransfersChatAndRecording) {
  kvtest::PanelFixture f;
  ASSERT_TRUE(f.open());
  HostPanel& p = *f.panel;
  p.setMain(L"甲", kelvaron::ServingFacts{}, L"", f.clock.ms, 0);
  // The text changes on a tick, not when the clock moves, so each step needs both. The steps add
  // up: 59 + 1 + 3540 = 3600 seconds.
  f.clock.ms += 59'000;
  f.tick();
  EXPECT_EQ(p.clockText->text, L"00:59");
  f.clock.ms += 1'000;
  f.tick();
  EXPECT_EQ(p.clockText->text, L"01:00");
  f.clock.ms += 3'540'000;
  f.tick();
  EXPECT_EQ(p.clockText->text, L"1:00:00");

  // A call left ringing is declined once when its countdown runs out.
  std::vector<std::pair<bool, bool>> answers;
  p.onVoiceAnswer = [&](bool accept, bool fc) { answers.emplace_back(accept, fc); };
  // A countdown of 2 shows 1 after the first tick and runs out on the second; the third tick
  // proves that no second answer follows. The automatic refusal carries fc false, so it does not
  // count as the controller's act.
  p.askVoice(L"甲", 2);
  f.tick();
  EXPECT_TRUE(f.has("voice=ringing armed=0 countdown=1"));
  f.tick();
  f.tick();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::make_pair(false, false));
  EXPECT_FALSE(p.voiceSection->visible);
  EXPECT_TRUE(f.has("voice=off"));

  // Seven transfers: the six newest and the line for the rest.
  std::vector<HostTransfer> list;
  for (int i = 0; i < 7; ++i) {
    HostTransfer t;
    t.id = static_cast<uint64_t>(i + 1);
    // Even indexes 0, 2, 4 and 6 are received and odd ones 1, 3 and 5 are sent, which gives the 4
    // and 3 of the summary.
    t.kind = i % 2 == 0 ? 0 : 2;
    t.status = 1;
    t.name = L"文件" + std::to_wstring(i) + L".txt";
    t.first = t.last = 2048;
    list.push_back(t);
  }
  // The newest transfer becomes the one in progress, half done; it still counts among the four
  // received.
  list.back().status = 0;
  list.back().last = 1024;
  p.setTransfers(list);
  EXPECT_TRUE(f.has("files=[收到 4 个 · 发出 3 个 · 1 个传输中]")) << p.describe();
  EXPECT_TRUE(p.runAction(L"files", false));
  EXPECT_TRUE(f.has(" list=1 rows=7 "));
  // The cast holds only because more than six transfers make the last child the text line: six
  // rows and that line are the 7 reported, and 7 - 6 leaves 1 not shown.
  const auto* more = static_cast<const kelvaron::TextView*>(p.transferRows->children.back().get());
  EXPECT_EQ(more->text, L"另有 1 个未显示");
  // This also checks the order. The newest, id 7, was received; with the oldest of the six in
  // front, id 2, the tooltip would be that of a sent file.
  EXPECT_EQ(p.transferRows->children.front()->tooltip, L"对方发送到本机");

  // Chat: the first line of a message, the badge from two unread on.
  p.setChatPreview(true, L"第一行\r\n第二行", 1);
  EXPECT_TRUE(f.has("chat=[● 对方：第一行]")) << p.describe();
  EXPECT_FALSE(p.chatBadge->visible);
  // One unread message shows no badge on the expanded panel, but once collapsed it is reported by
  // describe() and by the button's tooltip.
  p.setCollapsed(true);
  EXPECT_TRUE(f.has(" badge=1 "));
  EXPECT_EQ(p.collapseButton->tooltip, L"展开（1 条未读消息）");

  p.setCollapsed(false);
  p.update({guest(1, L"乙", true), guest(2, L"丙", true)}, true, L"");
  // Two flags set together give one merged sentence, so neither recording hides the other.
  p.setRecordingFlags(true, false, false, true);
  EXPECT_EQ(p.recordingText->text, L"本机和连接者正在录屏");
}

}  // namespace
