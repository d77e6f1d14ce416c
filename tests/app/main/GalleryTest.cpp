// The main window's gallery pages (ui_gallery.exe main) for a reviewer, at
// the DPI of the prefix this executable runs in.
#include "support/Gallery.h"
#include "support/TestSupport.h"

namespace {

TEST(MainGallery, SavesEveryPageExpandedAndCollapsedAndThePopups) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"main", 180000));
  kvtest::expect_themed_pages({L"main-remote", L"main-devices", L"main-transfer", L"main-history", L"main-settings",
                               L"main-account", L"main-toast", L"main-collapsed-remote", L"main-collapsed-devices",
                               L"main-collapsed-transfer", L"main-collapsed-history", L"main-collapsed-settings",
                               L"main-collapsed-account"});
  const std::wstring dpi = std::to_wstring(GetDpiForSystem());
  for (const wchar_t* name : {L"main-popups-dark-", L"main-popups-light-"}) {
    EXPECT_GT(kvtest::file_size(kvtest::gallery_folder() + L"\\" + name + dpi + L".png"), 0) << name;
  }
}

}  // namespace
