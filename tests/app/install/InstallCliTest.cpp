// "--install" and "--uninstall" run as the program itself in a child process
// with its own test root and data folder: the exit codes, the files, links and
// entries they leave, the log, and the message boxes (read back, shot from the
// X root and answered with real keys).
#include "app/shell/InstallCli.h"

#include <algorithm>

#include "app/install/InstallTesting.h"
#include "app/shell/Autostart.h"
#include "app/shell/Service.h"
#include "app/shell/ServiceHandle.h"
#include "core/base/DataDir.h"
#include "core/base/Text.h"
#include "support/ChildProcess.h"
#include "support/Gallery.h"
#include "support/HeldFile.h"
#include "support/LinuxProgram.h"
#include "support/LogCapture.h"
#include "support/ProfileScope.h"

namespace kelvaron {
namespace {

// Runs a shell command on the Linux side and waits for it (Wine cannot wait
// for a Unix process: the command touches a marker when it is done).
bool run_unix(const std::wstring& command) {
  // The result says that the command ended in time, not that it succeeded: its exit status is not
  // read, so callers check what it should have left.
  const std::wstring marker = kvtest::unix_marker_path(L"install");
  std::wstring dos = L"Z:" + marker;
  // Wine shows the Unix root as drive Z:, so "/tmp/x" is polled as "Z:\tmp\x".
  std::replace(dos.begin(), dos.end(), L'/', L'\\');
  // The semicolon lets touch run even after a failing command, which would otherwise cost the full
  // 30 seconds. The command sits inside double quotes, so callers quote their arguments with
  // single ones.
  std::wstring line = L"/bin/sh -c \"" + command + L"; touch " + marker + L"\"";
  if (!kvtest::start_linux_program(line)) return false;
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (GetFileAttributesW(dos.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount64() > deadline) return false;
    Sleep(20);
  }
  // A marker left behind would make a later wait on the same path end at once.
  DeleteFileW(dos.c_str());
  return true;
}

// "Z:\a\b" as "/a/b"; the gallery lives on the Linux side.
std::wstring unix_path(std::wstring path) {
  // A path on another drive keeps its letter and has just its slashes turned.
  if (path.size() > 2 && (path[0] == L'Z' || path[0] == L'z') && path[1] == L':') path = path.substr(2);
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return path;
}

// The system DPI is part of the name, so runs at different scalings do not overwrite each other's
// shots.
void shoot(const std::wstring& name) {
  const std::wstring file = kvtest::gallery_folder() + L"\\install-" + name + L"-" + std::to_wstring(GetDpiForSystem()) +
                            L".png";
  CreateDirectoryW(kvtest::gallery_folder().c_str(), nullptr);
  EXPECT_TRUE(run_unix(L"import -window root '" + unix_path(file) + L"'"));
  // run_unix returns true even if the import command failed; the file's size is what proves the
  // shot.
  EXPECT_GT(kvtest::file_size(file), 0) << wide_to_utf8(file);
}

// What wait_box copied out of a message box at one moment. The window belongs to the child
// process, so the handle goes stale once the box closes, while the text and buttons stay readable.
struct Box {
  HWND window = nullptr;
  std::wstring text;
  std::vector<std::wstring> buttons;
  bool icon = false;  // icons are not comparable across processes: the shots show which
  int focused_id = 0;
};

// The visible top-level window of `pid` titled as the product, read back.
std::optional<Box> wait_box(DWORD pid, DWORD timeout_ms = 60000) {
  // The EnumWindows callback cannot capture, so the process id goes in and the window comes out
  // through this struct's address.
  struct Search {
    DWORD pid;
    HWND found;
  } search{pid, nullptr};
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (!search.found && GetTickCount64() < deadline) {
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          wchar_t title[64] = {};
          GetWindowTextW(window, title, 64);
          // The process id keeps out a box of the same title from another test's child, and the
          // visibility check skips windows that are created but not yet shown.
          if (owner == s->pid && IsWindowVisible(window) && std::wstring(title) == L"澄隼 Kelvaron") {
            s->found = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (!search.found) Sleep(20);
  }
  if (!search.found) return std::nullopt;
  Box box;
  box.window = search.found;
  // Message boxes keep their text and icon in separate Static children, so the walk goes through
  // all direct children and sorts them by class.
  for (HWND child = GetWindow(box.window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t kind[32] = {}, text[512] = {};
    GetClassNameW(child, kind, 32);
    GetWindowTextW(child, text, 512);
    if (_wcsicmp(kind, L"Button") == 0 && IsWindowVisible(child)) box.buttons.push_back(text);
    if (_wcsicmp(kind, L"Static") == 0) {
      // The icon's Static has no text; without this check it could wipe the message already found.
      if (*text) box.text = text;
      if (SendMessageW(child, STM_GETICON, 0, 0) != 0) box.icon = true;
    }
  }
  // GetFocus sees just the caller's own message queue; the focus of another process's box has to
  // be asked for by its thread. The call fails unless cbSize is filled in first.
  GUITHREADINFO gui{};
  gui.cbSize = sizeof(gui);
  if (GetGUIThreadInfo(GetWindowThreadProcessId(box.window, nullptr), &gui) && gui.hwndFocus) {
    box.focused_id = GetDlgCtrlID(gui.hwndFocus);
  }
  return box;
}

// Answers the confirmation with Yes, clicked as a person would, and returns
// the box that comes after it. A click goes to the button under the pointer:
// keys go to X's focus, which another test's window on the same screen could
// take between the box coming forward and the key press.
std::optional<Box> answer_yes(DWORD pid) {
  // Works in three steps: wait for the confirmation, click the middle of its Yes button through
  // xdotool, then poll until wait_box reports a different window. An empty result means that a box
  // never came, the button could not be placed or the click could not be sent.
  const auto ask = wait_box(pid);
  if (!ask) return std::nullopt;
  SetForegroundWindow(ask->window);
  const HWND yes = GetDlgItem(ask->window, IDYES);
  RECT r{};
  // In screen pixels, as X takes them, whatever the prefix's DPI.
  const DPI_AWARENESS_CONTEXT was = SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // GetWindowRect answers in the calling thread's DPI terms, so it must run between the two
  // context switches.
  const bool placed = yes && GetWindowRect(yes, &r);
  // Restored before the early return, so that a failure does not leave the thread in the other DPI
  // mode.
  SetThreadDpiAwarenessContext(was);
  if (!placed) return std::nullopt;
  // The middle of the button: edges at 100 and 180 give x = 140.
  if (!run_unix(L"xdotool mousemove " + std::to_wstring((r.left + r.right) / 2) + L" " +
                std::to_wstring((r.top + r.bottom) / 2) + L" click 1"))
    return std::nullopt;
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (GetTickCount64() < deadline) {
    auto box = wait_box(pid);
    // The confirmation can still be on screen just after the click, so finding the same handle
    // means polling again. An empty box is passed on as it is, for instance when the child has
    // ended without another one.
    if (!box || box->window != ask->window) return box;
    Sleep(20);
  }
  return std::nullopt;
}

// The child ran to its end without showing any top-level window.
std::optional<DWORD> wait_without_windows(kvtest::ChildProcess& child, bool* showed) {
  *showed = false;
  const ULONGLONG deadline = GetTickCount64() + kvtest::kChildWaitMs;
  for (;;) {
    // The short wait also paces the loop, and the exit code is returned as soon as there is one.
    if (const auto code = child.wait(20)) return code;
    if (GetTickCount64() > deadline) return std::nullopt;
    struct Search {
      DWORD pid;
      bool seen;
    } search{child.pid(), false};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          // Unlike wait_box this ignores the title, since a quiet run may show no window of
          // whatever kind.
          if (owner == s->pid && IsWindowVisible(window)) s->seen = true;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    *showed = *showed || search.seen;
  }
}

// Runs the program as a child under a test root. Children inherit the environment, so the
// overrides have to be in place before they start. Declaration order matters: data_env_ takes the
// path of data_, and destruction in reverse restores the variable before the folder object goes.
class InstallCli : public ::testing::Test {
 protected:
  // The argument true asks for the per-user plan. It is made here, after the members are
  // constructed, so that root_ is already in place.
  void SetUp() override { plan_ = make_install_plan(true); }

  // The quotes keep a path with spaces together as the program name. An empty optional never
  // equals an expected code, so a child without an exit code fails the comparison.
  std::optional<DWORD> run(const std::wstring& file, const std::wstring& arguments) {
    return kvtest::run_process(L"\"" + file + L"\" " + arguments, kvtest::kChildWaitMs);
  }
  // Every line the children logged into their data folder.
  std::string child_log() const { return kvtest::logged_lines(data_.path()); }
  // Reads from the per-user uninstall entry; an empty result means the value is not there, which
  // several tests check for.
  std::optional<kvtest::RegValue> value(const wchar_t* name) const {
    return kvtest::read_value(HKEY_CURRENT_USER, root_.user_key(), name);
  }

  // Shortcuts are read and written through COM in this process too, which needs an apartment.
  kvtest::ComApartment com_;
  kvtest::InstallRoot root_;
  kvtest::TempDir data_;
  kvtest::EnvOverride data_env_{L"LOCALAPPDATA", data_.path()};
  kvtest::EnvOverride no_consent_{L"KELVARON_NO_LEGAL_PROMPT", L"1"};
  InstallPlan plan_;
};

// One installation is followed by three refusals with codes of their own: 21 when the installed
// copy installs itself, 22 when the target file is held open, and 23 when there is no folder to
// install to.
TEST_F(InstallCli, PerUserInstallIntoATestRootThenItselfAHeldFileAndNoRoot) {
  {
    // Start with Windows is on: the installed copy takes it over through its
    // own setup item (a dry run, under a test root).
    const std::wstring old = L"\"C:\\old\\kelvaron.exe\" --tray";
    // The registry takes the size in bytes with the closing null: 28 characters here give (28 + 1)
    // * 2 = 58.
    RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName, REG_SZ, old.c_str(),
                    static_cast<DWORD>((old.size() + 1) * sizeof(wchar_t)));
    kvtest::EnvOverride dry(L"KELVARON_SETUP_DRY", L"1");
    ASSERT_EQ(run(kvtest::program(), L"--install --user --desktop"), 0u) << child_log();
    // This value lies in the user's real Run key, outside the test root, so it is taken out by
    // hand.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValueName);
  }
  EXPECT_NE(child_log().find("setup: autostart would be turned on (dry run)"), std::string::npos) << child_log();
  EXPECT_NE(child_log().find("install: start with Windows now starts the installed copy"), std::string::npos);
  const std::wstring installed = root_ / L"user\\Programs\\Kelvaron\\Kelvaron.exe";
  EXPECT_EQ(kvtest::read_file(installed), kvtest::read_file(kvtest::program()));
  // The entry counts whole kilobytes rounded down: 3,000,000 bytes are stored as 2929.
  EXPECT_EQ(value(L"EstimatedSize")->number, static_cast<DWORD>(kvtest::file_size(kvtest::program()) >> 10));
  EXPECT_EQ(value(L"UninstallString")->text, L"\"" + installed + L"\" --uninstall");
  const auto product = kvtest::load_shortcut(root_ / L"user\\Menu\\澄隼 Kelvaron\\澄隼 Kelvaron.lnk");
  ASSERT_TRUE(product);
  EXPECT_EQ(product->target, installed);
  EXPECT_EQ(product->arguments, L"");
  EXPECT_EQ(product->icon, installed);
  EXPECT_EQ(product->folder, parent_folder(installed));
  EXPECT_EQ(kvtest::load_shortcut(root_ / L"user\\Menu\\澄隼 Kelvaron\\卸载 澄隼 Kelvaron.lnk")->arguments,
            L"--uninstall");
  EXPECT_EQ(kvtest::load_shortcut(root_ / L"user\\Desktop\\澄隼 Kelvaron.lnk")->target, installed);
  EXPECT_NE(child_log().find("install: installing for this user only (test location)"), std::string::npos);
  EXPECT_NE(child_log().find("install: exit code 0"), std::string::npos) << child_log();

  EXPECT_EQ(run(installed, L"--install --user"), 21u);
  {
    // The open handle lasts for this block, so the replacement has to fail while the old program
    // is in place.
    kvtest::HeldFile held(installed);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(run(kvtest::program(), L"--install --user"), 22u);
  }
  // A refused replacement must leave no half-made file beside the program, and the old copy at its
  // full size.
  EXPECT_FALSE(kvtest::file_exists(installed + L".new"));
  EXPECT_EQ(kvtest::file_size(installed), kvtest::file_size(kvtest::program()));

  // An empty optional removes the variable, so this child runs without a test root.
  kvtest::EnvOverride no_root(L"KELVARON_INSTALL_ROOT", std::nullopt);
  if (kvtest::running_under_wine()) {
    EXPECT_EQ(run(kvtest::program(), L"--install --user"), 23u);  // Wine has no per-user program folder
  }
}

// Builds by hand what the installer leaves: the program, unins000.exe and its registry value.
// Installing over it may replace the program and its version but not the rest, and uninstalling
// must be passed on.
TEST_F(InstallCli, AnInstallersCopyIsUpdatedInPlaceAndHandsUninstallingToItsUninstaller) {
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, plan_.install_dir.c_str(), nullptr), ERROR_SUCCESS);
  ASSERT_TRUE(kvtest::copy_file(kvtest::program(), plan_.program_file()));
  // This program plays the uninstaller: it records its command line in the file named by
  // KELVARON_TEST_RECORD_ARGS and removes nothing.
  ASSERT_TRUE(kvtest::copy_file(kvtest::exe_dir() + L"\\record_args.exe", plan_.install_dir + L"\\unins000.exe"));
  kvtest::put_text(HKEY_CURRENT_USER, root_.user_key(), L"Inno Setup: App Path", plan_.install_dir);
  // An older version than the one being installed, so that the update shows in the entry.
  kvtest::put_text(HKEY_CURRENT_USER, root_.user_key(), L"DisplayVersion", L"0.9");

  ASSERT_EQ(run(kvtest::program(), L"--install --user --desktop"), 0u) << child_log();
  EXPECT_EQ(value(L"DisplayVersion")->text, L"1.0.0");
  // No InstallLocation is added and --desktop makes no link, because this copy's shortcuts and
  // uninstaller belong to the installer.
  EXPECT_FALSE(value(L"InstallLocation"));
  EXPECT_FALSE(kvtest::file_exists(plan_.desktop_dir + L"\\澄隼 Kelvaron.lnk"));
  EXPECT_NE(child_log().find(" (that copy was set up by the installer: its shortcuts and uninstaller were left "
                             "alone)\n"),
            std::string::npos)
      << child_log();

  const std::wstring record = root_ / L"uninstaller.txt";
  kvtest::EnvOverride args(L"KELVARON_TEST_RECORD_ARGS", record);
  EXPECT_EQ(run(plan_.program_file(), L"--uninstall --quiet"), 0u);
  // The child may exit before the uninstaller it started has written its record, so the file is
  // waited for.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (!kvtest::file_exists(record) && GetTickCount64() < deadline) Sleep(20);
  const std::string line = kvtest::read_file(record);
  EXPECT_NE(line.find("unins000.exe"), std::string::npos) << line;
  const std::string switches = " /VERYSILENT /SUPPRESSMSGBOXES";
  // Compares the last 30 characters, so an 80-character line is cut at 50. The std::min keeps the
  // subtraction from wrapping below zero on a shorter line, where substr would throw.
  EXPECT_EQ(line.substr(line.size() - std::min(line.size(), switches.size())), switches) << line;
  // The recorder deletes nothing, so the file and the entry still being there shows that the
  // program left the removal to it.
  EXPECT_TRUE(kvtest::file_exists(plan_.program_file()));
  EXPECT_TRUE(value(L"DisplayVersion"));
  EXPECT_NE(child_log().find("uninstall: this copy was set up by the installer, handing over to its uninstaller"),
            std::string::npos);
}

// The test program runs from its build folder, not from an installed place. Both runs end with 30;
// --quiet takes away the box, not the exit code or the log line.
TEST_F(InstallCli, UninstallingACopyNeverInstalledSaysSoUnlessQuiet) {
  kvtest::ChildProcess child;
  ASSERT_TRUE(child.start(L"\"" + kvtest::program() + L"\" --uninstall"));
  const auto box = wait_box(child.pid());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text, L"当前为免安装运行，无需卸载");
  EXPECT_TRUE(box->icon);
  shoot(L"portable");
  // xdotool sends the key to whatever has X's focus, so the box has to come forward first.
  SetForegroundWindow(box->window);
  EXPECT_TRUE(run_unix(L"xdotool key Return"));
  EXPECT_EQ(child.wait(kvtest::kChildWaitMs), 30u);

  kvtest::ChildProcess quiet;
  ASSERT_TRUE(quiet.start(L"\"" + kvtest::program() + L"\" --uninstall --quiet"));
  // Starts as true, so the check below passes only if wait_without_windows really set it.
  bool showed = true;
  EXPECT_EQ(wait_without_windows(quiet, &showed), 30u);
  EXPECT_FALSE(showed);
  EXPECT_NE(child_log().find("uninstall: this copy is not an installed one, nothing done"), std::string::npos);
}

// Both halves use the same installation: the first must leave it whole, or the second would have
// nothing to remove.
TEST_F(InstallCli, UninstallAsksRemovesItsOwnAndSaysWhenAStepFailed) {
  ASSERT_EQ(install_program(plan_, kvtest::program(), false), kInstallDone);
  const std::wstring installed = plan_.program_file();

  // No: nothing happens.
  {
    kvtest::ChildProcess child;
    ASSERT_TRUE(child.start(L"\"" + installed + L"\" --uninstall"));
    const auto box = wait_box(child.pid());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, L"确定卸载澄隼 Kelvaron？\n\n进行中的会话将断开，设置和设备代码将保留");
    EXPECT_TRUE(box->icon);
    EXPECT_EQ(box->buttons.size(), 2u);
    // The focus starts on No, so a stray Return cancels; the key press below relies on that and
    // ends with 32.
    EXPECT_EQ(box->focused_id, IDNO);
    shoot(L"confirm");
    SetForegroundWindow(box->window);
    EXPECT_TRUE(run_unix(L"xdotool key Return"));
    EXPECT_EQ(child.wait(kvtest::kChildWaitMs), 32u);
    EXPECT_NE(child_log().find("uninstall: cancelled"), std::string::npos);
    EXPECT_TRUE(value(L"DisplayVersion"));
  }

  // Yes, with a clean-up step that cannot start: not reported as a success.
  {
    // Must be set before the child starts, since a process gets its copy of the environment when
    // it is created.
    kvtest::EnvOverride cmd(L"KELVARON_TEST_CMD", root_ / L"missing.exe");
    kvtest::ChildProcess child;
    ASSERT_TRUE(child.start(L"\"" + installed + L"\" --uninstall"));
    const auto box = answer_yes(child.pid());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, L"澄隼 Kelvaron未完全卸载，详情见日志");
    EXPECT_TRUE(box->icon);
    shoot(L"incomplete");
    SetForegroundWindow(box->window);
    EXPECT_TRUE(run_unix(L"xdotool key Return"));
    EXPECT_EQ(child.wait(kvtest::kChildWaitMs), 33u);
    EXPECT_NE(child_log().find("uninstall: not completely removed: starting the clean-up failed"), std::string::npos)
        << child_log();
    // The entry is already gone although the run ends with 33: a failing clean-up does not bring
    // it back.
    EXPECT_FALSE(value(L"DisplayVersion"));
  }
}

// Puts things of the user's own beside the installed ones and checks that a quiet uninstall tells
// them apart. The update folder stays as well, because this is a copy under a test root.
TEST_F(InstallCli, QuietUninstallOfATestInstallLeavesTheUsersAndTheMachinesThings) {
  ASSERT_EQ(install_program(plan_, kvtest::program(), false), kInstallDone);
  const std::wstring desktop = plan_.desktop_dir + L"\\澄隼 Kelvaron.lnk";
  ASSERT_TRUE(CreateDirectoryW(plan_.desktop_dir.c_str(), nullptr));
  // It has the name of the product's own link but another target, so an uninstaller that went by
  // the name alone would delete it.
  ASSERT_TRUE(create_shortcut(desktop, L"C:\\windows\\notepad.exe", L"", L"mine"));
  // A foreign file in the start menu folder: the two links must go one by one, not with the whole
  // folder.
  ASSERT_TRUE(kvtest::write_file(plan_.start_menu_dir + L"\\notes.txt", "mine"));
  // The update folder of the profile the child runs with.
  kvtest::ProfileScope profile;
  const std::wstring update = profile / L"update";
  ASSERT_TRUE(CreateDirectoryW(update.c_str(), nullptr));
  ASSERT_TRUE(kvtest::write_file(update + L"\\kelvaron-2.0.0.exe", "download"));

  kvtest::ChildProcess child;
  ASSERT_TRUE(child.start(L"\"" + plan_.program_file() + L"\" --uninstall --quiet --profile " + profile_name()));
  bool showed = true;
  EXPECT_EQ(wait_without_windows(child, &showed), 0u) << child_log();
  EXPECT_FALSE(showed);
  EXPECT_FALSE(kvtest::file_exists(plan_.start_menu_dir + L"\\澄隼 Kelvaron.lnk"));
  EXPECT_FALSE(kvtest::file_exists(plan_.start_menu_dir + L"\\卸载 澄隼 Kelvaron.lnk"));
  EXPECT_EQ(kvtest::read_file(plan_.start_menu_dir + L"\\notes.txt"), "mine");
  EXPECT_EQ(shortcut_target(desktop), L"C:\\windows\\notepad.exe");
  EXPECT_FALSE(kvtest::key_exists(HKEY_CURRENT_USER, L"Software\\Kelvaron-test"));
  EXPECT_EQ(kvtest::read_file(update + L"\\kelvaron-2.0.0.exe"), "download");
  const std::string log = child_log();
  EXPECT_NE(log.find("uninstall: removing the copy in " + wide_to_utf8(plan_.install_dir)), std::string::npos);
  EXPECT_NE(log.find("uninstall: done, the program files go away once this process exits"), std::string::npos)
      << log;
  // The log is searched for words that must be missing, which shows that the child did not even
  // report work on the service or on machine-wide setup items.
  EXPECT_EQ(log.find("service"), std::string::npos) << log;
  EXPECT_EQ(log.find("setup:"), std::string::npos) << log;  // no autostart, driver or printer change
}

// The counterpart of the failing clean-up: the same confirmation and Yes, but a different closing
// text, exit code 0 and no entry left.
TEST_F(InstallCli, ASuccessfulUninstallSaysSo) {
  ASSERT_EQ(install_program(plan_, kvtest::program(), false), kInstallDone);
  kvtest::ChildProcess child;
  ASSERT_TRUE(child.start(L"\"" + plan_.program_file() + L"\" --uninstall"));
  const auto box = answer_yes(child.pid());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text, L"澄隼 Kelvaron已卸载");
  EXPECT_TRUE(box->icon);
  shoot(L"done");
  SetForegroundWindow(box->window);
  EXPECT_TRUE(run_unix(L"xdotool key Return"));
  EXPECT_EQ(child.wait(kvtest::kChildWaitMs), 0u);
  EXPECT_FALSE(value(L"DisplayVersion"));
}

// Checks the same folder twice, first with the files as shipped and then with one of them altered.
// The first pass matters because a check that always deleted would satisfy the second.
TEST_F(InstallCli, DriverFilesThatAreNotThisVersionsAreTakenOut) {
  const std::wstring idd = plan_.install_dir + L"\\idd";
  ASSERT_EQ(SHCreateDirectoryExW(nullptr, idd.c_str(), nullptr), ERROR_SUCCESS);
  const std::wstring package = kvtest::exe_dir() + L"\\vdd-fixture\\package\\";
  for (const wchar_t* name : {L"MttVDD.inf", L"mttvdd.cat", L"MttVDD.dll"}) {
    ASSERT_TRUE(kvtest::copy_file(package + name, idd + L"\\" + name));
  }
  ASSERT_TRUE(kvtest::write_file(idd + L"\\LICENSE", "licence"));
  kvtest::LogCapture log;
  check_shipped_driver_files(plan_);
  for (const std::wstring& entry : driver_files()) {
    EXPECT_TRUE(kvtest::file_exists(plan_.install_dir + L"\\" + entry)) << wide_to_utf8(entry);
  }

  std::string library = kvtest::read_file(idd + L"\\MttVDD.dll");
  // Flips the lowest bit of the middle byte, for example 0x40 to 0x41. The size and the name stay
  // the same, so only a look at the contents can notice it.
  library[library.size() / 2] ^= 1;
  ASSERT_TRUE(kvtest::write_file(idd + L"\\MttVDD.dll", library));
  check_shipped_driver_files(plan_);
  // One wrong file takes out the whole folder, including the files that still match.
  EXPECT_EQ(GetFileAttributesW(idd.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(log.text().find("install: the display driver files that came along are not the ones this version "
                            "ships, not kept"),
            std::string::npos);
}

TEST_F(InstallCli, VersionInfoFindsANewerPerUserCopyElsewhere) {
  ASSERT_EQ(install_program(plan_, kvtest::program(), false), kInstallDone);
  // Compared with this program's 1.0.0, the second part decides: 2 is above 0, so 1.2 is newer
  // although it has fewer parts.
  kvtest::put_text(HKEY_CURRENT_USER, root_.user_key(), L"DisplayVersion", L"1.2");
  const InstalledVersionInfo info = installed_version_info();
  EXPECT_EQ(info.state, 2);
  EXPECT_EQ(info.dir, plan_.install_dir);
  EXPECT_EQ(info.version, "1.2");
  EXPECT_TRUE(info.newer);
  EXPECT_EQ(info.user_dir, plan_.install_dir);
  // The all-users folder is reported even though nothing is installed there.
  EXPECT_EQ(info.machine_dir, root_ / L"machine\\Programs\\Kelvaron");

  // An equal version does not count as newer.
  kvtest::put_text(HKEY_CURRENT_USER, root_.user_key(), L"DisplayVersion", L"1.0.0");
  EXPECT_FALSE(installed_version_info().newer);
  // Only the entry is deleted and the program file stays, so state 0 shows that a copy is found by
  // its entry.
  RegDeleteTreeW(HKEY_CURRENT_USER, root_.user_key().c_str());
  EXPECT_EQ(installed_version_info().state, 0);
}

TEST_F(InstallCli, TheInstallerStepRunsTheProgramHiddenWithItsSwitches) {
  const std::wstring record = root_ / L"step.txt";
  kvtest::EnvOverride args(L"KELVARON_TEST_RECORD_ARGS", record);
  set_installer_step_program_for_tests(kvtest::exe_dir() + L"\\record_args.exe");
  // The record is read right after this call without polling, which relies on the step waiting for
  // the program to end.
  EXPECT_EQ(run_installer_step(true, true), 0);
  const std::string line = kvtest::read_file(record);
  // "record_args.exe" has 15 characters, so the compared part begins at the quote that closes the
  // program's path.
  EXPECT_EQ(line.substr(line.find("record_args.exe") + 15), "\" --install --user --desktop") << line;

  // A program that cannot be started gives an exit code of its own and a log line, not a success.
  set_installer_step_program_for_tests(root_ / L"missing.exe");
  kvtest::LogCapture log;
  EXPECT_EQ(run_installer_step(false, false), kInstallExitNeedsElevation);
  EXPECT_NE(log.text().find("install: the installer step did not start ("), std::string::npos);
  // The replacement program would otherwise stay set for later tests in this process.
  set_installer_step_program_for_tests({});
}

}  // namespace
}  // namespace kelvaron
