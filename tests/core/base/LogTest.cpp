/*
 * Checks the logger by the files it leaves on disk: line layout, names, rotation, pruning, the
 * newest log of a family, and crash lines with their dumps. The fixture points LOCALAPPDATA at a
 * temporary folder and resets the logger around each test, so the log_base_name a test sets
 * decides which file its lines go to. Tests of rotation and pruning put their files in place
 * first, because the first line already acts on them. Two tests start helper programs, one to
 * append from a second process and one to crash for real.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <regex>
#include <thread>

#include "core/base/FsUtil.h"
#include "core/base/Log.h"
#include "core/base/LogInternal.h"
#include "core/base/Text.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

using namespace kelvaron;
using kvtest::TempDir;

namespace {

// Gives the local date as in the log names, such as 2026-12-13, going back in steps of 86400
// seconds. tm_year counts from 1900 and tm_mon from 0, hence the additions.
std::wstring today_stamp(int days_back = 0) {
  time_t t = time(nullptr) - static_cast<time_t>(days_back) * 86400;
  tm local;
  localtime_s(&local, &t);
  wchar_t buf[16];
  swprintf(buf, 16, L"%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return buf;
}

// Each test gets its own LOCALAPPDATA and starts as a process that has not
// logged yet.
class LogTest : public ::testing::Test {
 protected:
  // log_base_name is a global that other tests change, so it is set back here as well as in
  // TearDown.
  void SetUp() override {
    log_reset_for_tests();
    log_base_name = L"Kelvaron";
  }
  // Runs while dir_ and env_ still exist, as members are destroyed only after TearDown.
  void TearDown() override {
    log_reset_for_tests();
    log_base_name = L"Kelvaron";
  }
  std::wstring logs() const { return dir_.path() + L"\\Kelvaron\\logs"; }
  std::wstring dumps() const { return dir_.path() + L"\\Kelvaron\\dumps"; }
  // CreateDirectoryW makes one level at a time, so the parent comes first. Needed by tests that
  // place files before the first line is logged.
  void make_logs_folder() const {
    CreateDirectoryW((dir_.path() + L"\\Kelvaron").c_str(), nullptr);
    CreateDirectoryW(logs().c_str(), nullptr);
  }

  // Must stay above env_, whose initializer reads its path. Destruction runs in reverse, so the
  // override ends before the folder object goes.
  TempDir dir_;
  kvtest::EnvOverride env_{L"LOCALAPPDATA", dir_.path()};
};

TEST_F(LogTest, DailyFamilyWritesDatedFileWithTheLineLayout) {
  // The date is read around the line: across midnight either is right.
  const std::wstring before = today_stamp();
  LOG_INFO("hello %ls and %d", L"\u6F84\u96BC", 42);
  const std::wstring after = today_stamp();
  std::wstring path = logs() + L"\\Kelvaron-" + before + L".log";
  if (current_log_path() != path) path = logs() + L"\\Kelvaron-" + after + L".log";
  EXPECT_EQ(current_log_path(), path);
  const std::string content = kvtest::read_file(path);
  // regex_match covers the whole content, so the file must hold this one line and nothing else,
  // such as a header.
  std::regex layout(R"(^\d\d:\d\d:\d\d\.\d\d\d \[Kelvaron\]\[INF\] LogTest\.cpp:\d+ hello (.*) and 42\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(content, m, layout)) << content;
  // Wide text arrives as UTF-8, three bytes for each of these characters: U+6F84 becomes E6 BE 84.
  EXPECT_EQ(m[1].str(), "\xE6\xBE\x84\xE9\x9A\xBC");
}

// Checks that every line of `content` is one whole line of the layout whose
// message is "<writer> line <n> <filler>", and that each writer's lines are
// all there in the order it wrote them.
void expect_whole_lines_in_order(const std::string& content, const std::map<std::string, int>& lines_of) {
  static const std::regex layout(
      R"(^\d\d:\d\d:\d\d\.\d\d\d \[Kelvaron\]\[INF\] [\w.]+:\d+ (\w+) line (\d+) [a-z]+$)");
  std::map<std::string, int> next;
  size_t begin = 0;
  while (begin < content.size()) {
    const size_t end = content.find('\n', begin);
    ASSERT_NE(end, std::string::npos) << "the file ends inside a line";
    const std::string line = content.substr(begin, end - begin);
    begin = end + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, layout)) << "not a whole line: " << line;
    const std::string writer = m[1].str();
    ASSERT_TRUE(lines_of.count(writer)) << line;
    ASSERT_EQ(std::stoi(m[2].str()), next[writer]) << writer << ": lost or out of order";
    ++next[writer];
  }
  // Lines missing at a writer's end leave no gap for the loop to notice; only the totals show
  // them.
  for (const auto& [writer, count] : lines_of) EXPECT_EQ(next[writer], count) << writer;
}

TEST_F(LogTest, LinesFromManyThreadsStayWholeAndInEachThreadsOrder) {
  log_base_name = L"Kelvaron-threads";
  constexpr int kThreads = 8;
  // 8 x 200 = 1600 lines run past several of the size checks made every 256 lines, yet stay far
  // below the rotation size, so they all belong in one file.
  constexpr int kEach = 200;
  // A long tail gives a write that cuts into another line something to break, which the layout
  // pattern then rejects.
  const std::string filler(150, 'f');
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();  // all start together
      const std::string writer = "t" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) LOG_INFO("%s line %d %s", writer.c_str(), i, filler.c_str());
    });
  }
  for (std::thread& t : threads) t.join();
  std::map<std::string, int> lines_of;
  for (int t = 0; t < kThreads; ++t) lines_of["t" + std::to_string(t)] = kEach;
  expect_whole_lines_in_order(kvtest::read_file(logs() + L"\\Kelvaron-threads.log"), lines_of);
}

TEST_F(LogTest, TwoProcessesOfOneFamilyAppendWholeLinesToOneFile) {
  log_base_name = L"Kelvaron-shared";
  constexpr int kEach = 500;
  const std::wstring event_name = L"KelvaronLogTestStart-" + std::to_wstring(GetCurrentProcessId());
  // Created before the child starts, so the name on its command line already exists. The event is
  // manual-reset and stays set, so a wait that begins after SetEvent still gets through.
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  ASSERT_NE(start, nullptr);
  kvtest::ChildProcess child;
  ASSERT_TRUE(child.start(L"\"" + kvtest::exe_dir() + L"\\log_lines_child.exe\" Kelvaron-shared " +
                          std::to_wstring(kEach) + L" " + event_name));
  const std::string filler(150, 'p');
  SetEvent(start);
  for (int i = 0; i < kEach; ++i) LOG_INFO("parent line %d %s", i, filler.c_str());
  // The child has to end before the file is read, or its last lines could be missing from the
  // count.
  const std::optional<DWORD> code = child.wait(60000);
  CloseHandle(start);
  ASSERT_TRUE(code.has_value()) << "the child did not finish";
  ASSERT_EQ(*code, 0u);
  expect_whole_lines_in_order(kvtest::read_file(logs() + L"\\Kelvaron-shared.log"),
                              {{"parent", kEach}, {"child", kEach}});
}

// Kelvaron, Kelvaron-probe and Kelvaron-service logs carry a date in these tests; a profile name
// like this one gives a plain file name.
TEST_F(LogTest, NamedProfileLogHasNoDate) {
  log_base_name = L"Kelvaron-work";
  LOG_WARN("w");
  EXPECT_TRUE(kvtest::file_exists(logs() + L"\\Kelvaron-work.log"));
  EXPECT_EQ(log_stem(), L"Kelvaron-work");
}

TEST_F(LogTest, LevelWordsAndCallerFileNames) {
  log_base_name = L"Kelvaron-levels";
  log_message(0, "src/x/y.ext", 1, "a");
  log_message(1, "C:\\p\\q.ext", 2, "b");
  log_message(2, "plain", 3, "c");
  log_message(7, "mixed/dir\\z.cpp", 4, "d");
  const std::string content = kvtest::read_file(logs() + L"\\Kelvaron-levels.log");
  EXPECT_NE(content.find("[Kelvaron][INF] y.ext:1 a\n"), std::string::npos) << content;
  EXPECT_NE(content.find("[Kelvaron][WRN] q.ext:2 b\n"), std::string::npos);
  EXPECT_NE(content.find("[Kelvaron][ERR] plain:3 c\n"), std::string::npos);
  EXPECT_NE(content.find("[Kelvaron][???] z.cpp:4 d\n"), std::string::npos);
}

// Packs variable arguments into the va_list that log_format takes, and copies the result out of
// the local buffer.
std::string format_message(const char* format, ...) {
  char buffer[kLogMessageBytes];
  va_list args;
  va_start(args, format);
  log_format(buffer, format, args);
  va_end(args);
  return buffer;
}

TEST(LogFormat, ConversionsWideTextAndFallbacks) {
  EXPECT_EQ(format_message("%zu|%lld|%5.2f|%-3s|%x|%%|%c", size_t{7}, -5LL, 3.14159, "ab", 255u, 'q'),
            "7|-5| 3.14|ab |ff|%|q");
  // A precision on %ls counts wide characters here, not UTF-8 bytes: %.1ls gives the whole first
  // character, three bytes long.
  EXPECT_EQ(format_message("[%ls] [%.1ls] [%lc]", L"\u4E2D\u6587", L"\u4E2D\u6587", L'\u6587'),
            "[\xE4\xB8\xAD\xE6\x96\x87] [\xE4\xB8\xAD] [\xE6\x96\x87]");
  // Each star takes an argument of its own: 4 is the width for 7, and 2 the precision for "xyz".
  EXPECT_EQ(format_message("%*d|%.*s", 4, 7, 2, "xyz"), "   7|xy");
  EXPECT_EQ(format_message(nullptr), "");
  const char* bad = "%y";
  // A conversion that cannot be formatted ends the text. With nothing before it, the raw format
  // and a note stand in, so the line is not empty; otherwise the part already formatted is kept,
  // as below.
  EXPECT_EQ(format_message(bad), "%y  [arguments could not be formatted]");
  const char* half = "kept %y";
  EXPECT_EQ(format_message(half), "kept ");
  const std::string long_text(3000, 'x');
  // Overlong text is cut rather than refused, leaving one byte for the terminator.
  EXPECT_EQ(format_message("%s", long_text.c_str()).size(), 1023u);
}

TEST_F(LogTest, ExactlyEightMebibytesDoesNotRotate) {
  make_logs_folder();
  log_base_name = L"Kelvaron-size";
  // The limit itself is still allowed: the line is appended and takes the file past it. One byte
  // more, as in the next test, and the first line rotates.
  ASSERT_TRUE(kvtest::make_file_of_size(logs() + L"\\Kelvaron-size.log", kLogRotateBytes));
  LOG_INFO("appended");
  EXPECT_EQ(current_log_path(), logs() + L"\\Kelvaron-size.log");
  EXPECT_GT(kvtest::file_size(logs() + L"\\Kelvaron-size.log"), kLogRotateBytes);
}

TEST_F(LogTest, LargerFileRotatesToFirstFreeNumber) {
  make_logs_folder();
  log_base_name = L"Kelvaron-size";
  ASSERT_TRUE(kvtest::make_file_of_size(logs() + L"\\Kelvaron-size.log", kLogRotateBytes + 1));
  ASSERT_TRUE(kvtest::write_file(logs() + L"\\Kelvaron-size.1.log", "older\n"));
  LOG_INFO("rotated");
  // Number 1 is taken, so 2 is used. Rotation only moves on to a new name: the full file is not
  // renamed or cut, and the older numbered one stays as it was.
  EXPECT_EQ(current_log_path(), logs() + L"\\Kelvaron-size.2.log");
  EXPECT_EQ(kvtest::file_size(logs() + L"\\Kelvaron-size.log"), kLogRotateBytes + 1);
  EXPECT_EQ(kvtest::read_file(logs() + L"\\Kelvaron-size.1.log"), "older\n");
  EXPECT_NE(kvtest::read_file(logs() + L"\\Kelvaron-size.2.log").find("rotated"), std::string::npos);
}

TEST_F(LogTest, AllNinetyNineTakenFallsBackToThePlainFile) {
  make_logs_folder();
  log_base_name = L"Kelvaron-full";
  const std::wstring plain = logs() + L"\\Kelvaron-full.log";
  ASSERT_TRUE(kvtest::make_file_of_size(plain, kLogRotateBytes + 10));
  // The numbered files are empty, so it is their existence that takes a number, not their size.
  // With none free, the plain file grows past the limit instead of lines being dropped.
  for (int n = 1; n <= 99; ++n) kvtest::write_file(logs() + L"\\Kelvaron-full." + std::to_wstring(n) + L".log", "");
  LOG_INFO("still logging");
  EXPECT_EQ(current_log_path(), plain);
  EXPECT_GT(kvtest::file_size(plain), kLogRotateBytes + 10);
}

TEST_F(LogTest, SizeIsCheckedEveryTwoHundredFiftySixLines) {
  make_logs_folder();
  log_base_name = L"Kelvaron-lines";
  // At exactly the limit the first line's check lets the file through, and from then on it is too
  // large. The loop writes 255 lines without a new check; the 256th brings one, and the path has
  // changed by the time that call returns.
  ASSERT_TRUE(kvtest::make_file_of_size(logs() + L"\\Kelvaron-lines.log", kLogRotateBytes));
  for (int i = 1; i < kLogRotateCheckLines; ++i) LOG_INFO("line %d", i);
  EXPECT_EQ(current_log_path(), logs() + L"\\Kelvaron-lines.log");
  LOG_INFO("line 256");
  EXPECT_EQ(current_log_path(), logs() + L"\\Kelvaron-lines.1.log");
  LOG_INFO("after rotation");
  EXPECT_NE(kvtest::read_file(logs() + L"\\Kelvaron-lines.1.log").find("after rotation"), std::string::npos);
}

TEST_F(LogTest, FirstLinePrunesDatedLogsOlderThanAWeek) {
  make_logs_folder();
  // Six and nine days lie well to either side of the week, so midnight passing during the test
  // changes nothing. The old probe log also shows that pruning reaches other families and numbered
  // files, while undated names, other prefixes and other extensions are left alone.
  const std::wstring keep_recent = L"Kelvaron-" + today_stamp(6) + L".log";
  const std::wstring drop_old = L"Kelvaron-probe-" + today_stamp(9) + L".3.log";
  for (const std::wstring& name : {std::wstring(L"Kelvaron-2019-05-01.log"), std::wstring(L"Kelvaron-work.log"),
                                   std::wstring(L"abc-1999-01-01.log"), keep_recent, drop_old,
                                   std::wstring(L"Kelvaron-2019-05-01.txt")})
    kvtest::write_file(logs() + L"\\" + name, "x\n");
  LOG_INFO("first");
  EXPECT_FALSE(kvtest::file_exists(logs() + L"\\Kelvaron-2019-05-01.log"));
  EXPECT_FALSE(kvtest::file_exists(logs() + L"\\" + drop_old));
  EXPECT_TRUE(kvtest::file_exists(logs() + L"\\Kelvaron-work.log"));
  EXPECT_TRUE(kvtest::file_exists(logs() + L"\\abc-1999-01-01.log"));
  EXPECT_TRUE(kvtest::file_exists(logs() + L"\\" + keep_recent));
  EXPECT_TRUE(kvtest::file_exists(logs() + L"\\Kelvaron-2019-05-01.txt"));
}

TEST(LogRoot, UnusableLocalAppDataMeansTheCurrentFolder) {
  // Unset, empty and 260 characters are all unusable. 259 still works, as it fills a MAX_PATH
  // buffer of 260 together with the terminator.
  const std::vector<std::optional<std::wstring>> unusable = {std::nullopt, std::wstring(), std::wstring(260, L'a')};
  for (const std::optional<std::wstring>& value : unusable) {
    kvtest::EnvOverride env(L"LOCALAPPDATA", value);
    EXPECT_EQ(log_root_dir(), L".");
  }
  kvtest::EnvOverride env(L"LOCALAPPDATA", std::wstring(259, L'a'));
  EXPECT_EQ(log_root_dir(), std::wstring(259, L'a') + L"\\Kelvaron");
}

// A dated family takes only names with a date right after the base, plus at most a two-digit
// number. That keeps Kelvaron-service files out of Kelvaron, whose name they begin with. An
// undated family is the reverse and refuses a date. Case does not matter.
TEST(LogFamily, MembershipTable) {
  struct Case {
    const wchar_t* name;
    const wchar_t* base;
    bool member;
  } cases[] = {
      {L"Kelvaron-2026-12-13.log", L"Kelvaron", true},
      {L"kelvaron-2026-12-13.LOG", L"Kelvaron", true},
      {L"Kelvaron-2026-12-13.7.log", L"Kelvaron", true},
      {L"Kelvaron-2026-12-13.42.log", L"Kelvaron", true},
      {L"Kelvaron-2026-12-13.123.log", L"Kelvaron", false},
      {L"Kelvaron-2026-12-13..log", L"Kelvaron", false},
      {L"Kelvaron-service-2026-12-13.log", L"Kelvaron", false},
      {L"Kelvaron-service-2026-12-13.log", L"Kelvaron-service", true},
      {L"Kelvaron.log", L"Kelvaron", false},
      {L"Kelvaron-work.log", L"Kelvaron-work", true},
      {L"Kelvaron-work.3.log", L"Kelvaron-work", true},
      {L"Kelvaron-work-2026-12-13.log", L"Kelvaron-work", false},
      {L"Kelvaron-work.log", L"Kelvaron-work.log", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::belongs_to_family(c.name, c.base), c.member) << c.name << " / " << c.base;
}

TEST_F(LogTest, LatestLogFileIsTheNewestOfTheFamily) {
  make_logs_folder();
  log_base_name = L"Kelvaron-work";
  const wchar_t* names[] = {L"Kelvaron-work.log", L"Kelvaron-work.2.log", L"Kelvaron-other.log"};
  const int64_t ages[] = {30, 10, 1};  // minutes ago
  for (int i = 0; i < 3; ++i) {
    const std::wstring path = logs() + L"\\" + names[i];
    kvtest::write_file(path, "x");
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    // File times count units of 100 ns, so a minute is 60 * 10000000 of them. The subtraction is
    // done on the joined 64-bit value because it may borrow from the high half.
    t.QuadPart -= static_cast<ULONGLONG>(ages[i]) * 60 * 10000000ULL;
    FILETIME ft{t.LowPart, t.HighPart};
    SetFileTime(h, nullptr, nullptr, &ft);
    CloseHandle(h);
  }
  // The file from ten minutes ago beats the plain one from thirty. The one from a minute ago is
  // newer still, but belongs to another family.
  EXPECT_EQ(latest_log_file(), logs() + L"\\Kelvaron-work.2.log");
  log_base_name = L"Kelvaron-none";
  EXPECT_EQ(latest_log_file(), L"");
}

// Each process family keeps its ten newest dumps: a run of crashing probes
// never pushes out the interface's newest one.
TEST_F(LogTest, PruneDumpsKeepsTheTenNewestOfEachFamily) {
  CreateDirectoryW((dir_.path() + L"\\Kelvaron").c_str(), nullptr);
  CreateDirectoryW(dumps().c_str(), nullptr);
  // Read once for all the dumps, so that their ages differ by exactly the minutes given.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  auto write_dump = [&](const std::wstring& name, int minutes_ago) {
    const std::wstring path = dumps() + L"\\" + name;
    ASSERT_TRUE(kvtest::write_file(path, "MDMP"));
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -= static_cast<ULONGLONG>(minutes_ago) * 60 * 10000000ULL;
    FILETIME ft{t.LowPart, t.HighPart};
    SetFileTime(h, nullptr, nullptr, &ft);
    CloseHandle(h);
  };
  // Twelve probe dumps; the two oldest by time carry the highest names (the
  // clock was set back between them).
  for (int i = 10; i <= 21; ++i)
    write_dump(L"Kelvaron-probe-202612" + std::to_wstring(i) + L"-000000.dmp", i >= 20 ? 500 + i : 100 - i);
  // One interface dump, the newest of all, with the lowest name.
  write_dump(L"Kelvaron-20200101-000000.dmp", 1);
  // Dumps 10 to 19 are 90 down to 81 minutes old, while 20 and 21 are 520 and 521, so by time
  // those two must go. Sorting by name would drop 10 and 11 instead. The interface dump is alone
  // in its family and does not count toward the probes' ten.
  prune_dumps();
  EXPECT_TRUE(kvtest::file_exists(dumps() + L"\\Kelvaron-20200101-000000.dmp"));
  for (int i = 10; i <= 21; ++i) {
    EXPECT_EQ(kvtest::file_exists(dumps() + L"\\Kelvaron-probe-202612" + std::to_wstring(i) + L"-000000.dmp"), i < 20)
        << i;
  }
}

// A real crash in a child process leaves the crash line in today's log and a
// minidump.
TEST_F(LogTest, CrashingChildWritesCrashLineAndDump) {
  // mode picks the way the child fails and base the log family it writes to. 0xc0000005 is the
  // Windows code for an access violation; std::terminate has no such code, so its line shows zero.
  struct Case {
    const wchar_t* mode;
    const wchar_t* base;
    const char* line;
  } cases[] = {
      {L"seh", L"Kelvaron-probe", "[Kelvaron][ERR] crash: seh code=0xc0000005 tid="},
      {L"terminate", L"Kelvaron-service", "[Kelvaron][ERR] crash: std::terminate code=0x00000000 tid="},
  };
  for (const Case& c : cases) {
    const std::wstring cmd = L"\"" + kvtest::exe_dir() + L"\\crash_child.exe\" " + c.mode + L" " + c.base;
    const std::wstring day_before = today_stamp();
    // The child finds its log folder through the LOCALAPPDATA set by the fixture, so its files
    // land in this test's temporary folder.
    std::optional<DWORD> code = kvtest::run_process(cmd);
    ASSERT_TRUE(code.has_value()) << "crash child did not finish";
    EXPECT_NE(*code, 0u);
    // The child's day: the one before it ran, or (across midnight) the next.
    std::string log = kvtest::read_file(logs() + L"\\" + c.base + L"-" + day_before + L".log");
    if (log.empty()) log = kvtest::read_file(logs() + L"\\" + c.base + L"-" + today_stamp() + L".log");
    EXPECT_NE(log.find("about to fail"), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    std::vector<std::wstring> dumps_found = list_files(dumps(), std::wstring(c.base) + L"-*.dmp");
    // Both cases share the dumps folder, but each searches for its own base name and so must find
    // just the one dump its child wrote.
    ASSERT_EQ(dumps_found.size(), 1u);
    // A minidump file begins with the signature MDMP, so this tells a real dump from an empty or
    // unfinished file.
    EXPECT_EQ(kvtest::read_file(dumps() + L"\\" + dumps_found[0]).substr(0, 4), "MDMP");
  }
}

}  // namespace
