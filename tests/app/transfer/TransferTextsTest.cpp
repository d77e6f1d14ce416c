// The transfer window's text rules: masked names, typed names, parent and
// common folders, task rows and their texts, the fallback note and the
// batch summary of the progress dialog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/transfer/SystemProgress.h"
#include "app/transfer/TransferNames.h"
#include "app/transfer/TransferTasks.h"

namespace {

using namespace kelvaron;

// The state is a plain number, so a test can pass one that has no name. For an outgoing row the
// target is the peer's folder, for an incoming one the full path of the saved file.
TransferRow row(uint64_t id, bool outgoing, uint32_t state, std::wstring name, std::wstring source, std::wstring target,
                uint64_t total = 0, uint64_t done = 0) {
  TransferRow r;
  r.id = id;
  r.outgoing = outgoing;
  r.state = state;
  r.name = std::move(name);
  r.source = std::move(source);
  r.target = std::move(target);
  r.total = total;
  r.done = done;
  return r;
}

TEST(TransferNames, ControlSetIsMaskedButJoinersPass) {
  // U+202E and U+0007 are each replaced one for one by U+FFFD, so the length stays the same; the
  // joiner U+200D and U+2065 pass unchanged.
  EXPECT_EQ(mask_control_chars(L"a\u202Eb\u200Dc\u2065\u0007"), L"a\uFFFDb\u200Dc\u2065\uFFFD");
  EXPECT_TRUE(has_control_chars(L"x\uFEFF"));
  EXPECT_TRUE(has_control_chars(L"\u061C"));
  EXPECT_FALSE(has_control_chars(L"报告\u200C.txt"));
}

TEST(TransferNames, TypedNamesAreCheckedInOrder) {
  struct Case {
    std::wstring name;
    std::wstring error;
  };
  // One character over the limit; the last case below has exactly 180 and passes.
  const std::wstring longName(181, L'a');
  // The order shows where a name breaks two rules: ".." also ends in a dot, yet gets its own
  // message, so that check must come before the one for trailing dots. "nul" and "nul.txt" show
  // that neither case nor an extension gets round the reserved names.
  const std::vector<Case> cases = {
      {L"", L"名称不能为空"},
      {L"a\u202Eb", L"名称不能包含控制字符"},
      {L"a:b", L"名称不能包含 \\ / : * ? \" < > |"},
      {L"..", L"名称不能为 . 或 .."},
      {L"notes.", L"名称不能以点或空格结尾"},
      {L"notes ", L"名称不能以点或空格结尾"},
      {longName, L"名称过长（最多 180 字）"},
      {L"CON", L"CON、NUL、COM1 等为系统保留名称"},
      {L"nul", L"CON、NUL、COM1 等为系统保留名称"},
      {L"nul.txt", L"CON、NUL、COM1 等为系统保留名称"},
      {L"a\u200Db", L""},
      {std::wstring(180, L'b'), L""},
  };
  for (const Case& c : cases) EXPECT_EQ(validateFileName(c.name), c.error) << c.name.size();
}

TEST(TransferNames, ParentAndCommonFolders) {
  // A trailing backslash does not count as a level, so the result is the parent of b. A folder
  // right under the drive keeps the root's backslash, and the root itself has no parent.
  EXPECT_EQ(parentFolder(L"C:\\a\\b\\"), L"C:\\a");
  EXPECT_EQ(parentFolder(L"C:\\a"), L"C:\\");
  EXPECT_EQ(parentFolder(L"C:\\"), L"");
  EXPECT_EQ(parentFolder(L""), L"");
  // Folders are compared without regard to case and the first path's spelling is returned. When
  // one path contains the other, the outer one is the answer.
  EXPECT_EQ(commonFolder(L"D:\\In\\x", L"D:\\in\\y", false), L"D:\\In");
  EXPECT_EQ(commonFolder(L"D:\\In\\x", L"D:\\In\\x\\deep", false), L"D:\\In\\x");
  EXPECT_EQ(commonFolder(L"D:\\a", L"D:\\b", false), L"D:\\");
  EXPECT_EQ(commonFolder(L"C:\\a", L"D:\\a", false), L"");
  // Forward slashes separate folders too, and the result keeps them as the first path had them.
  EXPECT_EQ(common_folder(L"C:/Users/me/a", L"c:/users/ME/b"), L"C:/Users/me");
  EXPECT_EQ(common_folder(L"docs\\a", L"docs\\b"), L"");  // not absolute
  EXPECT_TRUE(is_absolute_path(L"\\\\server\\share"));
  EXPECT_FALSE(is_absolute_path(L"x\\y"));
}

TEST(TransferTasks, RowsShowWhereAndHowTasksStand) {
  // An empty target on an outgoing row stands for the peer's desktop, which is what the third cell
  // must say.
  const TransferRow running = row(7, true, kTransferRunning, L"a\u202E.txt", L"C:\\src\\a.txt", L"", 0, 0);
  // The second argument names the session of a row that is not the bound one; it is empty for the
  // bound session.
  const RowTable::Row r = makeTaskRow(running, L"");
  EXPECT_EQ(r.cells[0], L"a\uFFFD.txt");
  EXPECT_EQ(r.cells[2], L"对方桌面");
  EXPECT_FLOAT_EQ(r.progress, 1.0f);  // total 0 draws a full bar
  EXPECT_NE(r.tooltip.find(L"\n名称含控制字符，已显示为 \uFFFD"), std::wstring::npos);
  ASSERT_EQ(r.actions.size(), 2u);
  EXPECT_EQ(r.actions[0].tooltip, L"暂停");

  TransferRow skipped = row(8, false, kTransferDone, L"b.txt", L"D:\\x\\b.txt", L"C:\\in\\b.txt", 10, 10);
  // A skipped file ends in the done state and is told apart by its code alone, so the row needs
  // the quieter ink although its byte counts are complete.
  skipped.code = kStatusSkipped;
  const RowTable::Row s = makeTaskRow(skipped, L"与 PC 的会话");
  EXPECT_EQ(s.accentInk, Ink::Secondary);
  EXPECT_TRUE(s.actions.empty());
  // The target of an incoming row includes the file name, so the cell shows its parent folder.
  EXPECT_EQ(s.cells[2], L"本机：C:\\in");
  // 17 is no state the texts know; such a row reads as failed instead of going without a text.
  EXPECT_EQ(taskStatus(row(9, true, 17, L"c", L"", L"")), L"失败");

  const TransferRow paused = row(10, true, kTransferPaused, L"d", L"C:\\d", L"E:\\", 100, 50);
  // A paused row offers resume in the place where a running one offers pause, and the session's
  // name follows in brackets.
  EXPECT_EQ(makeTaskRow(paused, L"与 PC 的会话").actions[0].tooltip, L"继续（与 PC 的会话）");
  EXPECT_EQ(taskFolder(row(11, false, kTransferDone, L"f", L"", L"C:\\f")), L"C:\\");
}

TEST(TransferTasks, LocationsFoldFromTheMiddle) {
  const std::wstring text = L"本机：C:\\Users\\me\\Documents\\Work\\X";
  std::vector<std::wstring> tried;
  // Refuses every candidate, which drives the folding to its end and records each step on the way.
  const auto never = [&tried](const std::wstring& t) {
    tried.push_back(t);
    return false;
  };
  // With nothing accepted, the last form is returned anyway. The folders go in the order me,
  // Documents, Users, Work; the drive and the last folder stay.
  EXPECT_EQ(elideLocation(text, never), L"本机：C:\\…\\X");
  ASSERT_EQ(tried.size(), 5u);
  EXPECT_EQ(tried[1], L"本机：C:\\Users\\…\\Documents\\Work\\X");
  EXPECT_EQ(tried[2], L"本机：C:\\Users\\…\\Work\\X");
  EXPECT_EQ(tried[3], L"本机：C:\\…\\Work\\X");
  // A text without a path has nothing to fold and comes back as it was, even though it does not
  // fit.
  EXPECT_EQ(elideLocation(L"对方桌面", never), L"对方桌面");
}

TEST(TransferTasks, SummaryCountsTheBoundSession) {
  // The running row has 10 - 4 = 6 MB left and the paused one 1 MB, which makes the 7 MB expected
  // below: paused bytes count as remaining.
  std::vector<TransferRow> rows = {row(1, true, kTransferRunning, L"a", L"C:\\a", L"D:\\", 10 << 20, 4 << 20),
                                   row(2, true, kTransferPaused, L"b", L"C:\\b", L"D:\\", 1 << 20, 0)};
  rows[0].rate = 1 << 20;
  EXPECT_EQ(taskSummary(rows, 0), L"1 个传输中 · 1.0 MB/s · 剩余 7 MB · 1 个已暂停");
  const std::vector<TransferRow> over = {row(3, true, kTransferDone, L"a", L"", L""),
                                         row(4, true, kTransferFailed, L"b", L"", L"")};
  EXPECT_EQ(taskSummary(over, 2), L"1 个已完成 · 1 个失败 · 其他会话还有 2 个未完成");
}

TEST(TransferTasks, SwitchNoteCountsUnfinishedFilesOfOtherSessions) {
  std::vector<OtherSessionTasks> others;
  // A folder's own row is unfinished too but must not be counted, so the note says 2 and not 3.
  TransferRow folder = row(3, true, kTransferRunning, L"dir", L"", L"");
  folder.is_folder = true;
  OtherSessionTasks::upsert(others, &others, L"办公室", {row(1, true, kTransferWaiting, L"a", L"", L""),
                                                        row(2, true, kTransferWaiting, L"b", L"", L""), folder},
                            nullptr, nullptr);
  EXPECT_EQ(targetSwitchNote(L"家里", others), L"已切换传输对象：家里。与 办公室 的会话还有 2 个传输未完成");
  EXPECT_EQ(targetSwitchNote(L"", {}), L"已切换传输对象：对方");
}

TEST(TransferTasks, FallbackNoteNamesEachTaskOnce) {
  // The two files lie in different folders, so the note names the deepest folder they share,
  // D:\In.
  TransferRow x = row(1, false, kTransferDone, L"a.txt", L"F:\\a.txt", L"D:\\In\\x\\a.txt");
  TransferRow y = row(2, false, kTransferDone, L"b.txt", L"F:\\b.txt", L"D:\\In\\y\\b.txt");
  x.code = y.code = kStatusReceivedToFallback;
  // Carries the ids already told from one call to the next. The second call finds both known and
  // returns nothing; the third names z alone, with its name masked and its empty target read as
  // the desktop.
  std::vector<uint64_t> announced;
  EXPECT_EQ(savedElsewhereNote({x, y}, &announced), L"2 个文件未能存入指定文件夹，已保存到 D:\\In");
  EXPECT_EQ(savedElsewhereNote({x, y}, &announced), L"");
  TransferRow z = row(3, false, kTransferDone, L"c\u202E.txt", L"", L"");
  z.code = kStatusReceivedToFallback;
  EXPECT_EQ(savedElsewhereNote({x, y, z}, &announced), L"「c\uFFFD.txt」未能存入指定文件夹，已保存到 桌面");
}

TEST(BatchSummary, FoldersBytesAndVanishedTasks) {
  // Ids 1 to 4 are asked for below but 4 has no row here, as when a task was removed from the list
  // during the batch.
  const std::vector<TransferRow> rows = {
      row(1, true, kTransferDone, L"a", L"C:\\Work\\a.txt", L"D:\\Drop", 100, 100),
      row(2, true, kTransferRunning, L"b", L"C:\\Work\\sub\\b.txt", L"D:\\Drop", 4000, 9000),
      row(3, true, kTransferFailed, L"c", L"C:\\Work\\c.txt", L"", 10, 0),
  };
  const BatchSummary s = batch_summary(rows, {1, 2, 3, 4}, true);
  EXPECT_EQ(s.total, 4110u);
  // Row 2 reports 9000 of 4000 bytes and is capped at its total. Row 3 failed with nothing sent
  // but counts its whole 10, so the bar can reach the end.
  EXPECT_EQ(s.done, 100u + 4000u + 10u);
  EXPECT_EQ(s.finished, 3u);  // two ended and one that is gone
  EXPECT_EQ(s.ok, 1);
  EXPECT_EQ(s.okBytes, 100u);
  EXPECT_TRUE(s.someFailed);
  EXPECT_EQ(s.current, L"C:\\Work\\sub\\b.txt");
  // The sources lie in C:\Work and C:\Work\sub, so the shared folder is C:\Work.
  EXPECT_EQ(s.localFolder, L"C:\\Work");
  EXPECT_EQ(s.remoteFolder, L"D:\\Drop");
  EXPECT_TRUE(s.remoteMissing);

  // For an incoming row the sides swap: the local folder comes from the target. The source "y/x"
  // is not absolute, so no remote folder can be named.
  const std::vector<TransferRow> incoming = {row(5, false, kTransferWaiting, L"x", L"y/x", L"C:\\In")};
  const BatchSummary in = batch_summary(incoming, {5}, false);
  EXPECT_EQ(in.localFolder, L"C:\\In");
  EXPECT_EQ(in.remoteFolder, L"");
  EXPECT_TRUE(in.remoteMissing);
}

}  // namespace
