// What a second launch sends, and what of a link launch's arguments counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run/InterfaceRun.h"
#include "app/run/LaunchHandOver.h"
#include "app/shell/LaunchOptions.h"
#include "app/shell/LinkLaunch.h"
#include "app/shell/SingleInstance.h"

namespace {

std::vector<std::wstring> with_program(std::vector<std::wstring> args) {
  args.insert(args.begin(), L"C:\\kelvaron.exe");
  return args;
}

std::string command_for(std::vector<std::wstring> args) {
  return kelvaron::pipe_command_for(kelvaron::parse_launch_options(with_program(std::move(args))));
}

// The first field that applies wins; the password travels only without a
// link; the mode joins "link" with "files" or "view".
TEST(PipeCommand, FirstApplyingOptionWithItsFields) {
  const struct {
    std::vector<std::wstring> args;
    std::string command;
  } cases[] = {
      {{}, "raise"},
      {{L"--tray"}, "raise"},
      {{L"--connect", L"123456789", L"--code", L"Xq7pw9", L"--view-only"}, "connect\t123456789\tXq7pw9\tview"},
      {{L"--connect", L"123456789", L"--files", L"--view-only"}, "connect\t123456789\t\tfiles"},
      {{L"--connect", L"1", L"--code", L"pw", L"--from-link"}, "connect\t1\t\tlink"},
      {{L"kelvaron://connect/123456789?mode=view"}, "connect\t123456789\t\tlink-view"},
      {{L"--files", L"kelvaron://connect/123456789?mode=files"}, "connect\t123456789\t\tlink-files"},
      {{L"--devices", L"add", L"--app", L"x"}, "devices\tadd"},
      {{L"--app", L"snap", L"--transfer"}, "app\tsnap"},
      {{L"--send", L"C:\\f", L"--dest", L"D:\\d", L"--pull", L"/x"}, "send\tC:\\f\tD:\\d"},
      {{L"--pull", L"/remote/a b", L"--dest", L"C:\\d"}, "pull\t/remote/a b\tC:\\d"},
      {{L"--xfer", L"show", L"--transfer"}, "xfer\tshow"},
      {{L"--transfer", L"--session", L"s"}, "xfer\topen"},
      {{L"--session", L"end"}, "session\tend"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_for(c.args), c.command);
  }
}

// The logged verb stops at the first tab, is cut, and cannot break a line.
TEST(PipeCommand, VerbForTheLog) {
  EXPECT_EQ(kelvaron::pipe_verb("connect\t1\tsecret\t"), "connect");
  EXPECT_EQ(kelvaron::pipe_verb("raise"), "raise");
  EXPECT_EQ(kelvaron::pipe_verb("a\nb\r\x01\tc"), "a?b??");
  EXPECT_EQ(kelvaron::pipe_verb(std::string(5000, 'v')).size(), kelvaron::kMaxPipeVerbBytes);
}

// A link launch keeps the link and a --profile pair before it; everything
// else, a quote-smuggled run-mode switch included, is dropped and counted.
TEST(LinkLaunch, KeepsTheLinkAndAProfilePairBeforeIt) {
  const struct {
    std::vector<std::wstring> args;
    std::vector<std::wstring> kept;
    size_t ignored;
  } cases[] = {
      {{L"--profile", L"p", L"kelvaron://connect/123456789", L"--uninstall", L"--quiet"},
       {L"--profile", L"p", L"kelvaron://connect/123456789"}, 2},
      {{L"--profile", L"p", L"KELVARON://connect/1\"", L"--setup", L"password"},
       {L"--profile", L"p", L"KELVARON://connect/1\""}, 2},
      {{L"--code", L"pw", L"kelvaron:x", L"--profile", L"q"}, {L"kelvaron:x"}, 4},
      {{L"--profile", L"kelvaron:x"}, {L"kelvaron:x"}, 1},
      {{L"--profile", L"a", L"--profile", L"b", L"kelvaron:x", L"kelvaron:y"}, {L"--profile", L"b", L"kelvaron:x"}, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> kept;
    size_t ignored = 99;
    ASSERT_TRUE(kelvaron::link_launch_arguments(with_program(c.args), &kept, &ignored));
    EXPECT_EQ(kept, with_program(c.kept));
    EXPECT_EQ(ignored, c.ignored);
  }
  std::vector<std::wstring> kept;
  size_t ignored = 0;
  // 100,000-character arguments: the link is passed on whole (its parser
  // refuses it), the others are counted and dropped.
  const std::wstring huge(100000, L'x');
  ASSERT_TRUE(kelvaron::link_launch_arguments(with_program({huge, L"--profile", huge, L"kelvaron:" + huge, huge}),
                                              &kept, &ignored));
  EXPECT_EQ(kept, with_program({L"--profile", huge, L"kelvaron:" + huge}));
  EXPECT_EQ(ignored, 2u);
  const kelvaron::LaunchOptions huge_options = kelvaron::parse_launch_options(kept);
  EXPECT_EQ(huge_options.profile.size(), kelvaron::kMaxLaunchProfileChars);
  EXPECT_TRUE(huge_options.connect.empty());
  EXPECT_EQ(kelvaron::pipe_command_for(huge_options), "raise");
  EXPECT_FALSE(kelvaron::link_launch_arguments(with_program({L"--setup", L"vdd", L"kelvaro:x"}), &kept, &ignored));
  EXPECT_FALSE(kelvaron::link_launch_arguments({L"kelvaron://connect/1"}, &kept, &ignored));  // the program path
  // The link reaches the running instance as a connect without password.
  ASSERT_TRUE(kelvaron::link_launch_arguments(
      with_program({L"--profile", L"p", L"kelvaron://connect/123456789", L"--code", L"pw", L"--setup", L"password"}),
      &kept, &ignored));
  EXPECT_EQ(kelvaron::pipe_command_for(kelvaron::parse_launch_options(kept)), "connect\t123456789\t\tlink");
}

TEST(WaitPid, OnlyAWholeNonZeroNumberAfterTheSwitch) {
  const struct {
    std::vector<std::wstring> args;
    DWORD pid;
  } cases[] = {
      {{L"--wait-pid", L"1234"}, 1234},
      {{L"--wait-pid", L"4294967295"}, 4294967295u},
      {{L"--wait-pid", L"4294967296"}, 0},
      {{L"--wait-pid", L"x"}, 0},
      {{L"--wait-pid", L"12x"}, 0},
      {{L"--wait-pid", L"-5"}, 0},
      {{L"--wait-pid", L"0"}, 0},
      {{L"--wait-pid"}, 0},
      {{L"--WAIT-PID", L"7"}, 0},
      {{L"--wait-pid", std::wstring(100000, L'7')}, 0},
      {{L"--wait-pid", L"5", L"--wait-pid", L"6"}, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvaron::wait_pid_argument(with_program(c.args)), c.pid);
}

}  // namespace
