// The session window's notice banner: it shows the active tab's notice,
// takes its room from the picture and gives it back, wraps long texts, and
// its "打开文件夹" opens only a folder.
#include <gtest/gtest.h>

#include <cmath>

#include "app/kit/Buttons.h"
#include "app/session/NoticeBanner.h"
#include "app/session_window/WindowTesting.h"
#include "app/shell/ShellOpen.h"
#include "core/base/ProcessFlags.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/widget/Host.h"

using namespace kelvaron;
using panetest::w;

namespace {

// Stands in for the shell, so that no program really starts and a test can compare verb and target
// as one string, such as "open C:\x". The hook holds this object's address, so the destructor has
// to take it out before the vector goes.
struct ShellRecord {
  ShellRecord() {
    set_shell_open_for_tests([this](const std::wstring& verb, const std::wstring& target) {
      opened.push_back(verb + L" " + target);
      return true;
    });
  }
  ~ShellRecord() { set_shell_open_for_tests(nullptr); }
  std::vector<std::wstring> opened;
};

LONG height(const RECT& r) { return r.bottom - r.top; }

TEST(WindowBanner, AWarningSlotTakesItsRoomFromThePictureAndGivesItBackWhenEmptied) {
  wintest::TwoTabs rig;
  ASSERT_TRUE(rig.ok);
  wintest::show_picture(rig.engineA);
  wintest::show_picture(rig.engineB);
  rig.window.showPane(rig.a);
  Banner& banner = *rig.window.banner;
  ASSERT_FALSE(banner.visible);
  const LONG full = height(rig.viewRect(rig.a));
  ASSERT_GT(full, 100);

  rig.a->setSlot(kSlotPicture, kNoteWarning, w("对方处于 UAC 或锁屏界面"));
  EXPECT_TRUE(banner.visible);
  EXPECT_EQ(banner.kind, kBannerWarning);
  EXPECT_EQ(banner.text, w("对方处于 UAC 或锁屏界面"));
  EXPECT_FALSE(banner.action->visible) << "a slot names no folder";
  const float width = banner.Width();
  EXPECT_FLOAT_EQ(banner.textWidth, width - 40 - 16) << "without the button the text runs to 16 from the edge";
  // The banner measures itself in layout units and the view in screen pixels, so the height is
  // scaled before the two are compared: 40 units at a scale of 1.5 are 60 pixels. The check below
  // allows one pixel for rounding.
  const LONG room = std::lround(banner.Height() * rig.window.host->scale);
  EXPECT_GT(room, 20);
  EXPECT_NEAR(height(rig.viewRect(rig.a)), full - room, 1);

  // The other tab's notice leaves this tab's banner alone; switching shows it.
  rig.b->showNote(0, w("对方已停止录屏"), kNoteInfo, 0, L"");
  EXPECT_EQ(banner.text, w("对方处于 UAC 或锁屏界面"));
  rig.window.showPane(rig.b);
  EXPECT_EQ(banner.text, w("对方已停止录屏"));
  EXPECT_EQ(banner.kind, kBannerInfo);
  rig.window.showPane(rig.a);

  // A long text wraps: the banner grows by whole lines.
  const float oneLine = banner.Height();
  rig.a->setSlot(kSlotPicture, kNoteWarning, std::wstring(60, L'字') + L" " + std::wstring(60, L'字'));
  // A one-line height of 40 asks for at least 59 here: less than double, since only the text
  // repeats and not the space around it.
  EXPECT_GE(banner.Height(), 2 * oneLine - 20 - 1);

  rig.a->setSlot(kSlotPicture, kNoteWarning, L"");
  EXPECT_FALSE(banner.visible);
  EXPECT_EQ(height(rig.viewRect(rig.a)), full) << "the view grows back by the banner's height";
}

TEST(WindowBanner, OpenFolderOpensTheFolderOfTheNoticePathAndNothingElse) {
  kvtest::LogCapture log;
  kvtest::AnimationsOff still;
  kvtest::TempDir dir;
  const std::wstring folder = dir.path();
  const std::wstring file = folder + L"\\收到的文件.exe";
  ASSERT_TRUE(kvtest::write_file(file, "x"));
  // Declared before the rig and so destroyed after it: the recorder stays in place until the
  // window is gone.
  ShellRecord shell;
  wintest::TwoTabs rig;
  ASSERT_TRUE(rig.ok);
  wintest::show_picture(rig.engineA);
  rig.window.showPane(rig.a);
  Banner& banner = *rig.window.banner;

  rig.a->showNote(0, w("文件已保存"), kNoteInfo, 0, file);
  ASSERT_TRUE(banner.action->visible);
  EXPECT_EQ(banner.action->text, w("打开文件夹"));
  EXPECT_LT(banner.textWidth, banner.Width() - 40 - 16 - banner.action->Width());
  ASSERT_TRUE(rig.toFront());
  // The click below is a real one at a screen position, so the window has to be in front and the
  // button laid out first.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return banner.action->Width() > 0; }));
  rig.click(banner.action);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !shell.opened.empty(); })) << "the click missed the button";
  EXPECT_EQ(shell.opened, std::vector<std::wstring>{L"open " + folder}) << "a file is never started";

  struct Case {
    std::wstring path;
    std::wstring opened;  // empty: nothing
  };
  // Both spellings of the folder open it without a trailing backslash. A missing file opens
  // nothing although its parent folder exists, and so do a relative path and one beyond the 32767
  // characters that Windows allows.
  const Case cases[] = {
      {folder, folder},
      {folder + L"\\", folder},
      {folder + L"\\missing.txt", L""},
      {L"relative\\a.txt", L""},
      {L"\\\\?\\" + std::wstring(32768, L'a'), L""},
  };
  for (const Case& c : cases) {
    shell.opened.clear();
    rig.a->showNote(0, w("文件已保存"), kNoteInfo, 0, c.path);
    banner.action->onClick();
    EXPECT_EQ(shell.opened, c.opened.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{L"open " + c.opened})
        << c.path.substr(0, 80);
  }
  // One log line at least for each of the three cases that open nothing.
  EXPECT_GE(log.count("nothing opened"), 3u);

  // The service's system-host agent opens nothing for the desktop's user.
  shell.opened.clear();
  rig.a->showNote(0, w("文件已保存"), kNoteInfo, 0, folder);
  // The same folder opened in the first case above, so the flag alone accounts for the refusal. It
  // is global, so it is reset before the check.
  is_system_agent = true;
  banner.action->onClick();
  is_system_agent = false;
  EXPECT_TRUE(shell.opened.empty());
}

}  // namespace
