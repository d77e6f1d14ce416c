// The pane's questions and colliding tab titles in the gallery
// (ui_gallery.exe actions) for a reviewer, at the DPI of the prefix this
// executable runs in.
#include "support/Gallery.h"

namespace {

TEST(ActionsGallery, SavesTheQuestionsAndTabsInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"actions", 120000));
  kvtest::expect_themed_pages({L"actions-logon", L"actions-reboot", L"actions-reverse", L"actions-tabs"});
}

}  // namespace
