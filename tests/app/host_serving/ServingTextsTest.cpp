// What the person at this computer reads while it is controlled: the home
// page's status line, the tray's tip, the pointer's tag and the printed
// documents' titles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/host/PointerOverlay.h"
#include "app/host/PrintJobTitle.h"
#include "app/main/host/HostStatus.h"
#include "core/base/Text.h"

namespace {

using kelvaron::ServedController;

TEST(ServingTexts, StatusLineCountsWhoWatchesAndWhoActs) {
  const std::wstring route = L"127.0.0.1";
  struct Case {
    std::vector<ServedController> served;
    bool mainServing, voice;
    const wchar_t* line;
  };
  for (const Case& c : {
           Case{{{L"测试机", true}}, true, true, L"语音通话中 · 测试机（仅观看）"},
           Case{{{L"测试机", false}}, true, true, L"语音通话中 · 测试机"},
           Case{{{L"测试机", false}}, true, false, L"正在被 测试机 控制  ·  127.0.0.1"},
           Case{{{L"测试机", true}}, true, false, L"测试机 正在观看  ·  127.0.0.1"},
           // A guest alone: no route, no call of the first controller's.
           Case{{{L"", true}}, false, true, L"未知设备 正在观看"},
           Case{{{L"测试机", true}, {L"乙", false}, {L"丙", true}}, true, false, L"正在被 测试机 等 3 人控制"},
           Case{{{L"测试机", true}, {L"乙", true}}, true, true, L"语音通话中 · 测试机 等 2 人正在观看"},
           Case{{}, true, false, L""},
       }) {
    EXPECT_EQ(kelvaron::servingStatusLine(c.served, c.mainServing, c.voice, route), c.line)
        << kelvaron::wide_to_utf8(c.line);
  }
  EXPECT_EQ(kelvaron::servingTrayTip(1, true), L"正在被远程观看");
  EXPECT_EQ(kelvaron::servingTrayTip(1, false), L"正在被远程控制");
  EXPECT_EQ(kelvaron::servingTrayTip(3, false), L"正在被 3 人远程控制");
  EXPECT_EQ(kelvaron::servingTrayTip(2, true), L"正在被 2 人远程观看");
}

TEST(ServingTexts, PointerTagAndPrintTitles) {
  EXPECT_EQ(kelvaron::pointerLabel(L""), L"对方");
  const std::wstring thirty = L"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  EXPECT_EQ(kelvaron::pointerLabel(thirty), thirty.substr(0, 24) + L"…");
  EXPECT_EQ(kelvaron::pointerLabel(thirty.substr(0, 24)), thirty.substr(0, 24));
  // Never half of a surrogate pair.
  const std::wstring emoji = std::wstring(23, L'a') + L"\xD83D\xDE00" + L"b";
  EXPECT_EQ(kelvaron::pointerLabel(emoji), std::wstring(23, L'a') + L"…");

  EXPECT_EQ(kelvaron::print_job_title(L""), L"一份文档");
  EXPECT_EQ(kelvaron::print_job_title(L"报告"), L"《报告》");
  // A right-to-left override in a spooled name never reaches a toast as such.
  EXPECT_EQ(kelvaron::print_job_title(L"a\x202E" L"b").find(L'\x202E'), std::wstring::npos);
}

}  // namespace
