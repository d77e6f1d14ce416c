// The file panes in a real transfer window: typed and remembered paths, the
// back history, the remote pane's loading and time-out, hidden items, sorting,
// the names the panes show, the rename and delete prompts, and the local pane
// on real folders of the prefix.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "app/shell/Prefs.h"
#include "app/transfer/PathBar.h"
#include "core/base/LocalFs.h"
#include "support/HeldFile.h"
#include "support/TestSupport.h"
#include "TransferTesting.h"
#include "ui/controls/Breadcrumb.h"
#include "ui/edit/TextBox.h"
#include "ui/layers/Dialog.h"

namespace xfertest {
namespace {

using kelvaron::FilePane;

// Uses calls.listed, the record of folders the remote pane asked for, to show that a refused path
// is stopped in the window and never becomes a request.
TEST_F(TransferWindowTest, TypedPathsAreCheckedBeforeAnythingIsAsked) {
  bindSession();
  // Binding alone asks for the root, whose path is the empty string. That single request is the 1
  // the count is compared with after the refused paths.
  ASSERT_EQ(calls.listed, std::vector<std::wstring>{L""});
  right().showListing(listing(L"", {entry(L"", L"D:", true)}));
  // Four refused forms: a network share, a path with a parent step in the middle, a relative path
  // and a device path.
  for (const wchar_t* bad : {L"\\\\server\\share", L"C:\\a\\..\\b", L"relative\\x", L"\\\\.\\PhysicalDrive0"}) {
    right().pathBar->startEditing();
    right().pathBar->submit(bad);
    EXPECT_EQ(lastToast(), kelvaron::kBadPathToast) << bad;
    EXPECT_TRUE(right().pathBar->editing) << "a refused folder keeps the text box open";
  }
  EXPECT_EQ(calls.listed.size(), 1u) << "nothing was asked for a refused path";
  // The input is tidied before it is checked: outer blanks and quotes go, slashes turn into
  // backslashes and the trailing one is dropped, so this text ends as D:\x.
  right().pathBar->submit(L"  \"D:/x/\"  ");
  EXPECT_FALSE(right().pathBar->editing);
  EXPECT_EQ(calls.listed.back(), L"D:\\x");
  EXPECT_EQ(right().path, L"D:\\x");
  EXPECT_TRUE(right().loading);
  // A bare drive gets its backslash, because in Windows "c:" alone means the current folder of
  // that drive and not its root. The letter keeps the case it was typed in.
  EXPECT_TRUE(right().navigate(L"c:"));
  EXPECT_EQ(calls.listed.back(), L"c:\\");
  // The crumbs of a folder, with a name holding a direction override masked.
  right().navigate(L"C:\\Users\\a\u202Eb");
  EXPECT_EQ(right().pathBar->crumbs->segments,
            (std::vector<std::wstring>{L"此电脑", L"C:", L"Users", L"a\uFFFDb"}));
  // Only the shown crumb is masked. The target behind it keeps the real U+202E, or a click on the
  // crumb would ask for a folder of another name.
  EXPECT_EQ(right().pathBar->targets, (std::vector<std::wstring>{L"", L"C:\\", L"C:\\Users", L"C:\\Users\\a\u202Eb"}));
  right().pathBar->startEditing();
  // The label shown for the root is also accepted as input and maps back to the empty path.
  right().pathBar->submit(L"此电脑");
  EXPECT_EQ(calls.listed.back(), L"");
}

TEST_F(TransferWindowTest, ThePathBarEditsOnAClickAndLeavesOnEscapeOrAClickElsewhere) {
  bindSession();
  kelvaron::PathBar& bar = *left().pathBar;
  left().navigate(L"");
  EXPECT_EQ(bar.tooltip, L"点击空白处输入路径");
  // The clicks below go to screen positions, so the window has to be in front and laid out before
  // its rectangle is read.
  window->BringToFront();
  kvtest::pump();
  const ui::Rect r = bar.AbsoluteRect();
  // The point lies 60 units left of the bar's right edge, clear of the crumbs, and halfway down.
  // Layout units times the scale give client pixels: with a right edge of 400 and a scale of 1.5,
  // x is 340 * 1.5 = 510.
  POINT blank{static_cast<LONG>((r.right - 60) * window->scale), static_cast<LONG>((r.top + r.bottom) / 2 * window->scale)};
  ClientToScreen(window->hwnd, &blank);
  kvtest::click(blank.x, blank.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return bar.editing; }));
  EXPECT_EQ(bar.edit->text, L"此电脑");
  // The whole text starts out selected, so the first key typed replaces it.
  EXPECT_EQ(bar.edit->SelectionStart(), 0u);
  EXPECT_EQ(bar.edit->SelectionEnd(), bar.edit->text.size());
  kvtest::tap(VK_ESCAPE);
  ASSERT_TRUE(kvtest::pump_until([&] { return !bar.editing; }));
  // Focus goes back to the tool that opens the editor and is not left on the text box that has
  // just closed.
  EXPECT_EQ(host().focus, bar.editTool);

  kvtest::click(blank.x, blank.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return bar.editing; }));
  const POINT list = screenCentre(*left().list);
  kvtest::click(list.x, list.y);
  ASSERT_TRUE(kvtest::pump_until([&] { return !bar.editing; }));
  // Clicking elsewhere drops the edit without navigating: the pane is still at the root.
  EXPECT_EQ(left().path, L"");

  // A pane that loses its session closes its text box.
  right().pathBar->startEditing();
  // Without this check the one after unbind would also pass for a text box that had never opened.
  ASSERT_TRUE(right().pathBar->editing);
  window->unbind();
  EXPECT_FALSE(right().pathBar->editing);
}

TEST_F(TransferWindowTest, AnUnansweredListingTimesOutWithOrWithoutEarlierRows) {
  bindSession();
  // No listing has been handed to the pane, so only the time-out can end the loading here. With no
  // rows to keep, the message takes the place of the list and the footer stays hidden.
  ASSERT_TRUE(kvtest::pump_until([&] { return !right().loading; }));
  EXPECT_EQ(right().list->emptyTitle, L"对方无响应");
  EXPECT_EQ(right().list->emptyHint, L"请点击刷新重试");
  EXPECT_FALSE(right().footer->visible);

  right().navigate(L"E:\\");
  right().showListing(listing(L"E:\\", {entry(L"E:\\", L"a.txt", false, 10)}));
  ASSERT_FALSE(right().loading);
  // Refreshing asks again while the row from the first answer is still there, which sets up the
  // second kind of time-out.
  right().refreshTool->onClick();
  ASSERT_TRUE(right().loading);
  // A listing of a folder the user left is stale: loading goes on.
  right().showListing(listing(L"F:\\", {}));
  EXPECT_TRUE(right().loading);
  ASSERT_TRUE(kvtest::pump_until([&] { return !right().loading; }));
  // The earlier row survives the time-out, and the message moves to the footer so that it does not
  // cover the row.
  EXPECT_EQ(right().list->rows.size(), 1u);
  EXPECT_TRUE(right().footer->visible);
  EXPECT_EQ(right().footer->text, L"对方无响应，请刷新重试");
}

TEST_F(TransferWindowTest, BackHistoryKeepsTheNewest64) {
  bindSession();
  // Each step stores the folder being left: first the root, then f0 to f63, which makes 65 entries
  // while the pane ends at f64. The cap of 64 drops the oldest, the root, so f0 is at the front.
  for (int i = 0; i < 65; ++i) right().navigate(L"D:\\f" + std::to_wstring(i));
  EXPECT_EQ(right().history.size(), 64u);
  EXPECT_EQ(right().history.front(), L"D:\\f0");
  const size_t asked = calls.listed.size();
  right().backTool->onClick();
  EXPECT_EQ(right().path, L"D:\\f63");
  EXPECT_EQ(right().history.size(), 63u);
  // Going back asks for the folder again instead of showing the old rows.
  EXPECT_EQ(calls.listed.size(), asked + 1);
  // Up follows the path and not the history: the parent of D:\f63 is the drive root, which keeps
  // its backslash.
  right().upTool->onClick();
  EXPECT_EQ(right().path, L"D:\\");
}

TEST_F(TransferWindowTest, HiddenItemsSortingAndOddListings) {
  bindSession();
  right().navigate(L"D:\\w");
  // After the name, the arguments of entry are the folder flag, the size, the time and the hidden
  // flag. All three items are hidden, so the pane has to explain why it looks empty.
  right().showListing(listing(L"D:\\w", {entry(L"D:\\w", L".a", false, 1, 1, true),
                                         entry(L"D:\\w", L".b", false, 1, 1, true),
                                         entry(L"D:\\w", L".c", true, 0, 1, true)}));
  EXPECT_TRUE(right().list->rows.empty());
  EXPECT_EQ(right().list->emptyTitle, L"仅有隐藏项目");
  EXPECT_EQ(right().list->emptyHint, L"3 项已隐藏，点击眼睛图标显示");
  right().eyeTool->onClick();  // the window switches both panes and stores it
  // The tool was clicked in the right pane, so the left one can only have changed through the
  // window.
  EXPECT_TRUE(left().showHidden);
  EXPECT_EQ(right().list->rows.size(), 3u);
  // A second window starts from the stored setting, so its value shows that the click was saved
  // and not just applied.
  kelvaron::FileTransferWindow second;
  ASSERT_TRUE(second.Open());
  EXPECT_TRUE(second.showHidden) << "transfer/show_hidden was written";
  right().eyeTool->onClick();

  // Folders first whatever the order; times past 9999 and 0 show "--".
  right().navigate(L"D:\\s");
  // The names are not in alphabetical order on purpose. Until a header is clicked the rows keep
  // the order given here, so rows 3 and 4 are zero.txt and far.txt. The time of far.txt is the
  // first second of the year 10000 in UTC.
  right().showListing(listing(L"D:\\s", {entry(L"D:\\s", L"dir", true, 0, 1600000000),
                                         entry(L"D:\\s", L"new.txt", false, 5, 1700000000),
                                         entry(L"D:\\s", L"old.txt", false, 9, 1500000000),
                                         entry(L"D:\\s", L"zero.txt", false, 1, 0),
                                         entry(L"D:\\s", L"far.txt", false, 1, 253402300800LL)}));
  const auto names = [this] {
    std::vector<std::wstring> out;
    for (const auto& r : right().list->rows) out.push_back(r.cells[0]);
    return out;
  };
  EXPECT_EQ(right().list->rows[3].cells[1], L"--");
  EXPECT_EQ(right().list->rows[4].cells[1], L"--");
  EXPECT_EQ(right().list->rows[4].tooltip.find(L"修改于"), std::wstring::npos);
  // The first click on the time column puts the newest first. It compares the raw times and not
  // the cell text: far.txt shows "--" but has the largest number and leads, while zero.txt comes
  // last.
  right().list->onHeaderClick(1);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"dir", L"far.txt", L"new.txt", L"old.txt", L"zero.txt"}));
  // A second click on the same header turns the order of the files round, and the folder stays on
  // top.
  right().list->onHeaderClick(1);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"dir", L"zero.txt", L"old.txt", L"new.txt", L"far.txt"}));
  // The first click on the name column gives the order of the listing, not an alphabetical one,
  // where far.txt would come before new.txt. The second click sorts the names from last to first.
  right().list->onHeaderClick(0);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"dir", L"new.txt", L"old.txt", L"zero.txt", L"far.txt"}));
  right().list->onHeaderClick(0);
  EXPECT_EQ(names(), (std::vector<std::wstring>{L"dir", L"zero.txt", L"old.txt", L"new.txt", L"far.txt"}));

  // A failed folder, and the remote root refused with the window's hint.
  right().navigate(L"D:\\gone");
  // The last argument marks the listing as failed. An empty folder that was read properly would be
  // a different case from this one.
  right().showListing(listing(L"D:\\gone", {}, false));
  EXPECT_EQ(right().list->emptyTitle, L"无法打开文件夹");
  right().navigate(L"");
  // The same failure at the root is shown as a refusal of access, with a hint in place of the
  // plain folder error.
  right().showListing(listing(L"", {}, false));
  EXPECT_EQ(right().list->emptyTitle, L"无法查看对方文件");
  EXPECT_EQ(right().list->emptyHint, L"对方未授予文件传输权限");
}

TEST_F(TransferWindowTest, RenameAndDeletePromptsGoThroughTheHooks) {
  bindSession();
  right().navigate(L"D:\\r");
  right().showListing(listing(L"D:\\r", {entry(L"D:\\r", L"report.txt", false, 3), entry(L"D:\\r", L"other.txt", false)}));
  select(right(), {L"D:\\r\\report.txt"});
  ASSERT_TRUE(right().renameTool->visible);
  ASSERT_TRUE(right().renameTool->enabled);
  // Returns the first dialog that is still open. A closed one can remain among the layers for a
  // while, so its closed flag has to be checked too.
  const auto dialog = [this]() -> ui::Dialog* {
    for (auto& layer : host().layers) {
      if (auto* found = dynamic_cast<ui::Dialog*>(layer.get()); found && !found->closed) return found;
    }
    return nullptr;
  };
  // Answers the open prompt: it fills the focused text box, closes the dialog as accepted and
  // pumps messages so that the result is handled before the next check.
  const auto answer = [this, dialog](const std::wstring& text) {
    ui::Dialog* d = dialog();
    ASSERT_NE(d, nullptr);
    auto* box = dynamic_cast<ui::TextBox*>(host().focus);
    ASSERT_NE(box, nullptr);
    box->SetText(text);
    d->Close(true);
    kvtest::pump();
  };
  right().renameTool->onClick();
  // The clash is found without regard to case: OTHER.TXT meets other.txt. Nothing is sent, which
  // the count of one rename after the next answer confirms.
  answer(L"OTHER.TXT");
  EXPECT_EQ(lastToast(), L"「OTHER.TXT」已存在");
  right().renameTool->onClick();
  // The only entry this name matches is the one being renamed, so it does not count as a clash.
  answer(L"REPORT.txt");
  ASSERT_EQ(calls.renames.size(), 1u) << "a change of case is passed on";
  EXPECT_EQ(calls.renames[0].second, L"REPORT.txt");
  right().renameTool->onClick();
  right().resetToRoot();  // the prompt now belongs to a folder left behind
  right().navigate(L"D:\\r");
  // The pane is at D:\r again when the answer arrives, so comparing paths alone would let it
  // through. The rename must still be dropped, and the count stays at 1.
  answer(L"late.txt");
  EXPECT_EQ(calls.renames.size(), 1u);

  // Deleting asks first, without promising the files can come back.
  right().showListing(listing(L"D:\\r", {entry(L"D:\\r", L"report.txt", false, 3), entry(L"D:\\r", L"other.txt", false)}));
  select(right(), {L"D:\\r\\report.txt", L"D:\\r\\other.txt"});
  right().deleteTool->onClick();
  ui::Dialog* d = dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->options.danger);
  EXPECT_EQ(d->options.message, L"删除对方电脑上的 2 项？删除的内容可能无法恢复");
  d->Close(true);
  kvtest::pump();
  EXPECT_EQ(calls.deletes, (std::vector<std::wstring>{L"D:\\r\\report.txt", L"D:\\r\\other.txt"}));
  // The selection is emptied once the request is made, so the deleted paths are not picked up by a
  // later action.
  EXPECT_TRUE(right().selectedPaths().empty());
}

TEST_F(TransferWindowTest, TheLocalPaneListsRealFolders) {
  kvtest::TempDir dir;
  const std::wstring root = dir.path();
  CreateDirectoryW((root + L"\\many").c_str(), nullptr);
  // One entry past the cap: the listing is cut and says so.
  for (size_t i = 0; i <= kelvaron::kMaxListEntries; ++i) {
    HANDLE h = CreateFileW((root + L"\\many\\f" + std::to_wstring(i)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    CloseHandle(h);
  }
  // U+202E turns the display direction round, so this program's name could read as if it ended in
  // .txt. The pane has to show a replacement character in its place.
  const std::wstring odd = root + L"\\odd\u202Etxt.exe";
  CloseHandle(CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  const std::wstring hidden = root + L"\\secret";
  CloseHandle(CreateFileW(hidden.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
  // The file stays held while the folder is read, and it must be listed all the same.
  kvtest::HeldFile held(root + L"\\held.bin");
  ASSERT_TRUE(held.held());

  ASSERT_TRUE(left().navigate(root));
  std::vector<std::wstring> shown;
  for (const auto& r : left().list->rows) shown.push_back(r.cells[0]);
  EXPECT_NE(std::find(shown.begin(), shown.end(), L"odd\uFFFDtxt.exe"), shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), L"held.bin"), shown.end());
  EXPECT_EQ(std::find(shown.begin(), shown.end(), L"secret"), shown.end());
  // The name differs from the file's in case and the row is not shown, yet the lookup finds it. A
  // check against the visible rows would miss such a clash.
  EXPECT_TRUE(left().hasEntry(L"SECRET")) << "hidden entries still count as existing";

  ASSERT_TRUE(left().navigate(root + L"\\many"));
  EXPECT_EQ(left().list->rows.size(), kelvaron::kMaxListEntries);
  EXPECT_TRUE(left().footer->visible);
  EXPECT_EQ(left().footer->text, L"条目过多，仅显示前 4096 项");

  // The left pane's menu: open, the send entry, new folder and refresh.
  EXPECT_EQ(left().menuLabels(0), (std::vector<std::wstring>{L"打开", L"发送", L"-", L"新建文件夹", L"刷新"}));
  // Index -1 stands for no row, so the entries that need an item, open and send, are left out.
  EXPECT_EQ(left().menuLabels(-1), (std::vector<std::wstring>{L"新建文件夹", L"刷新"}));

  // A successful local listing is remembered for the next window.
  kelvaron::FileTransferWindow next;
  ASSERT_TRUE(next.Open());
  EXPECT_EQ(next.local->path, root + L"\\many");
}

// In the service's agent the window runs as the system account while the
// person at the keyboard is the console user: the left pane lists and makes
// folders only while the thread holds that user's token (a file there only
// while it is held is listed), and without the token it lists and makes
// nothing.
TEST_F(TransferWindowTest, TheAgentsLocalPaneWorksAsTheConsoleUser) {
  kvtest::TempDir dir;
  const std::wstring root = dir.path();
  const std::wstring marker = root + L"\\inside.txt";
  // held is the number of tokens in use right now and takes counts how often one was taken. Both
  // are needed: one shows balance, the other that a step took a token at all.
  int held = 0;
  int takes = 0;
  bool token = true;
  kelvaron::UserImpersonation seam;
  seam.privileged = [] { return true; };
  seam.user_token = [&token] {
    // The test's own process token takes the part of the console user's. Query access is enough,
    // as the impersonate step below ignores the handle. An empty handle means there is no user
    // token.
    HANDLE raw = nullptr;
    if (!token || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return kelvaron::UniqueHandle();
    return kelvaron::UniqueHandle(raw);
  };
  seam.impersonate = [&](HANDLE) {
    ++takes;
    // The marker is written when the count goes from 0 to 1 and deleted when it returns to 0, so
    // nested takes leave it alone. A listing that contains it must have been read while a token
    // was held.
    if (held++ == 0) kvtest::write_file(marker, "x");
    return true;
  };
  seam.revert = [&] {
    if (--held == 0) DeleteFileW(marker.c_str());
  };
  window->asUser = seam;

  ASSERT_TRUE(left().navigate(root));
  std::vector<std::wstring> shown;
  for (const auto& r : left().list->rows) shown.push_back(r.cells[0]);
  EXPECT_NE(std::find(shown.begin(), shown.end(), L"inside.txt"), shown.end()) << "listed as the console user";
  ASSERT_TRUE(left().onNewFolder);
  // Listing has already taken tokens, so the count is noted here to show that making the folder
  // takes one of its own.
  const int before = takes;
  left().onNewFolder(root + L"\\made");
  EXPECT_TRUE(kvtest::file_exists(root + L"\\made"));
  EXPECT_GT(takes, before) << "made as the console user";
  EXPECT_EQ(held, 0) << "every token taken was given back";

  token = false;
  ASSERT_TRUE(left().navigate(root + L"\\made"));
  EXPECT_TRUE(left().list->rows.empty());
  // The folder is empty in either case, so this flag is what tells a refused listing from an empty
  // one. navigate still returns true, since the path itself is valid.
  EXPECT_FALSE(left().listing.ok);
  left().onNewFolder(root + L"\\refused");
  EXPECT_FALSE(kvtest::file_exists(root + L"\\refused"));
  EXPECT_EQ(lastToast(), L"新建文件夹失败：" + root + L"\\refused");
  EXPECT_TRUE(log.wait_for("no token of the console user"));
}

TEST_F(TransferWindowTest, ARememberedLocalFolderThatIsGoneFallsBackToTheRoot) {
  // The setting has to be written before the window opens, because opening is when it is read.
  kelvaron::pref_set_text(kelvaron::kPrefLocalDir, L"C:\\no\\such\\folder");
  kelvaron::FileTransferWindow next;
  ASSERT_TRUE(next.Open());
  EXPECT_EQ(next.local->path, L"");
  EXPECT_TRUE(log.wait_for("transfer: the remembered local folder is gone, back to the root"));
  EXPECT_FALSE(next.local->list->rows.empty()) << "the root lists the drives";
}

}  // namespace
}  // namespace xfertest
