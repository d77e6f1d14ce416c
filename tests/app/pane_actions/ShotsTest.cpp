// Snapshots: PNG files of the picture written into the snapshot folder as new
// files (decoded back with WIC), the names of one second, the clipboard
// copy, and the notes when there is no picture. KELVARON_SHOT_DIR is read
// once per process, so the file cases run in a child.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <vector>

#include "app/pane/PaneTesting.h"
#include "core/base/Text.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UiCanvas.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using panetest::w;

namespace {

// Makes a grey picture of four bytes per pixel. All bytes start as 0x80, then each fourth one from
// index 3, the alpha, becomes 0xFF so that the picture is opaque. In these tests request 1 ends in
// a file and request 2 on the clipboard.
FrameShot picture(int width, int height, uint32_t request) {
  FrameShot shot;
  shot.width = width;
  shot.height = height;
  shot.request = request;
  auto pixels = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(width) * height * 4, 0x80);
  for (size_t i = 3; i < pixels->size(); i += 4) (*pixels)[i] = 0xFF;
  shot.pixels = pixels;
  return shot;
}

// A folder that doesn't exist and one without PNG files both give an empty list. The names come in
// the order the file system returns them, so callers that need an order must sort.
std::vector<std::wstring> files_in(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((folder + L"\\*.png").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  // FindFirstFileW has already filled in the first entry, hence the body runs before the next one
  // is fetched.
  do names.push_back(found.cFileName);
  while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

TEST(PaneShots, FilesRunInAChild) {
  if (!get_env("KELVARON_SHOT_DIR").empty()) GTEST_SKIP() << "the child run";
  kvtest::TempDir dir;
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // Neither new nor shots exists under the fresh folder, so the child's snapshots also have to
  // create the path.
  kvtest::EnvOverride shots(L"KELVARON_SHOT_DIR", dir / L"new\\shots");
  const auto code = kvtest::run_process(std::wstring(L"\"") + self + L"\" --gtest_filter=PaneShotsChild.*", 120000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);
}

TEST(PaneShotsChild, TwoSnapshotsInASecondGetTwoNamesAndAFullSecondFails) {
  const std::wstring folder = utf8_to_wide(get_env("KELVARON_SHOT_DIR"));
  if (folder.empty()) GTEST_SKIP() << "runs as a child with KELVARON_SHOT_DIR";
  kvtest::LogCapture log;
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  // The characters <, > and : can't be in a Windows file name. Each becomes an underscore, which
  // is why the file is expected to begin with "a_b__c_".
  pane.label = L"a<b>:c";
  // The same second for both, unless the clock turned between them: then
  // the pair is taken again.
  std::vector<std::wstring> names;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SYSTEMTIME before{};
    GetLocalTime(&before);
    pane.onSnapshot(picture(64, 48, 1));
    pane.onSnapshot(picture(64, 48, 1));
    // The log keeps the lines of earlier attempts, so the number waited for grows with them: 2,
    // then 4, then 6.
    ASSERT_TRUE(log.wait_for("snapshot: saved 64x48 to", 2 * (attempt + 1)));
    SYSTEMTIME after{};
    GetLocalTime(&after);
    names = files_in(folder);
    if (before.wSecond == after.wSecond) break;
  }
  ASSERT_GE(names.size(), 2u);
  std::sort(names.begin(), names.end());
  // After sorting, the newest pair is at the end, as the time is part of the name. The shorter of
  // the two is the one without "_2"; cutting its ".png" gives the stem from which the second name
  // is built.
  const std::wstring first = names[names.size() - 2].size() < names.back().size() ? names[names.size() - 2] : names.back();
  EXPECT_EQ(first.rfind(L"a_b__c_", 0), 0u) << wide_to_utf8(first);
  const std::wstring stem = first.substr(0, first.size() - 4);
  EXPECT_TRUE(std::find(names.begin(), names.end(), stem + L"_2.png") != names.end()) << wide_to_utf8(stem);
  const kvtest::Pixels png = kvtest::decode_png(folder + L"\\" + first);
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 48u);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return pane.banner.text.rfind(w("截图已保存："), 0) == 0; }));

  // Every name of a second taken: the snapshot fails and says so.
  SYSTEMTIME now{};
  GetLocalTime(&now);
  wchar_t stamp[32];
  swprintf(stamp, 32, L"_%04u%02u%02u_%02u%02u%02u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
           now.wSecond);
  // Builds the names a snapshot labelled "full" would try in this second: the plain one, then _2
  // up to _99. The files stay empty, since it is enough that the names exist.
  const std::wstring base = folder + L"\\" + L"full" + stamp;
  for (int n = 1; n <= 99; ++n) {
    const std::wstring path = n == 1 ? base + L".png" : base + L"_" + std::to_wstring(n) + L".png";
    CloseHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  }
  pane.label = L"full";
  pane.resetBanners();
  // If the second has turned, the names taken belong to the past and the snapshot would find a
  // free one, so the check would mean nothing.
  SYSTEMTIME again{};
  GetLocalTime(&again);
  if (again.wSecond != now.wSecond) GTEST_SKIP() << "the second turned while the names were taken";
  pane.onSnapshot(picture(8, 8, 1));
  EXPECT_EQ(pane.banner.text, w("截图保存失败"));
  EXPECT_TRUE(log.wait_for("snapshot: every name of this second is taken"));
}

TEST(PaneShots, NoPictureNoSnapshotAndACopyLeavesABitmapOfItsSize) {
  panetest::PaneClock clock;
  SessionEngine engine;
  panetest::PaneRig rig(engine);
  SessionPane& pane = *rig.pane;
  pane.takeSnapshot(0);
  EXPECT_EQ(pane.banner.text, w("暂无画面，无法截图"));
  EXPECT_EQ(engine.pending_snapshot(), 0u) << "nothing asked of the engine";
  // A shot with no size and no pixels is how an answer without a picture looks; it must give the
  // same note as asking too early.
  FrameShot empty;
  empty.request = 1;
  clock.advance(20000);
  pane.onSnapshot(empty);
  EXPECT_EQ(pane.banner.text, w("暂无画面，无法截图"));

  clock.advance(20000);
  pane.onSnapshot(picture(40, 30, 2));
  EXPECT_EQ(pane.banner.text, w("截图已复制"));
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE dib = GetClipboardData(CF_DIB);
  ASSERT_NE(dib, nullptr);
  const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->biWidth, 40);
  // A negative height in a DIB header means that the rows run from top to bottom. Either order is
  // accepted, so only the size is compared.
  EXPECT_EQ(std::abs(header->biHeight), 30);
  // The handle belongs to the clipboard: it is unlocked here but must not be freed.
  GlobalUnlock(dib);
  CloseClipboard();
}

}  // namespace
