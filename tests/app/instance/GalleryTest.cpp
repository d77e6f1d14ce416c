// The entry's gallery pages (ui_gallery.exe entry) for a reviewer, at the DPI
// of the prefix this executable runs in.
#include "support/Gallery.h"
#include "support/TestSupport.h"

namespace {

TEST(EntryGallery, SavesTheQuestionsInBothThemesAndTheTrayMenu) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"entry", 120000));
  kvtest::expect_themed_pages({L"entry-consent", L"entry-consent-ticked", L"entry-running"});
  const std::wstring dpi = std::to_wstring(GetDpiForSystem());
  for (const wchar_t* kind : {L"entry-tray-", L"entry-tray-locked-"}) {
    EXPECT_GT(kvtest::file_size(kvtest::gallery_folder() + L"\\" + kind + dpi + L".png"), 0) << kind;
  }
}

}  // namespace
