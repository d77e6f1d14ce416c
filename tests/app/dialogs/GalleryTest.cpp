// The question windows', pages' and row tables' gallery pages
// (ui_gallery.exe dialogs) for a reviewer, at the DPI of the prefix this
// executable runs in.
#include "support/Gallery.h"

namespace {

TEST(DialogGallery, SavesTheDialogPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"dialogs", 240000));
  kvtest::expect_themed_pages(
      {L"dialogs-question", L"dialogs-corner", L"dialogs-page", L"dialogs-danger", L"dialogs-ask", L"dialogs-rows"});
  // The screen around the corner question and its anchor: a read of the
  // screen, so no window frame at its corner.
  const std::wstring dpi = std::to_wstring(GetDpiForSystem());
  for (const wchar_t* theme : {L"dark", L"light"}) {
    const std::wstring name = std::wstring(L"dialogs-corner-screen-") + theme + L"-" + dpi + L".png";
    EXPECT_FALSE(kvtest::decode_png(kvtest::gallery_folder() + L"\\" + name).empty()) << testing::PrintToString(name);
  }
}

}  // namespace
