// The question windows', pages' and row tables' gallery pages
// (ui_gallery.exe dialogs) for a reviewer, at the DPI of the prefix this
// executable runs in.
#include "support/Gallery.h"

namespace {

TEST(DialogGallery, SavesTheDialogPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"dialogs", 240000));
  kvtest::expect_themed_pages(
      {L"dialogs-question", L"dialogs-corner", L"dialogs-page", L"dialogs-danger", L"dialogs-ask", L"dialogs-rows"});
}

}  // namespace
