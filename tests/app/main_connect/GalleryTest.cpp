// The main window's connect flow in the gallery (ui_gallery.exe connect) for a
// reviewer, at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(ConnectGallery, SavesTheQuestionsPromptsStatusLinesAndEndNoteInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"connect", 180000));
  kvtest::expect_themed_pages({L"connect-identity-first", L"connect-identity-changed", L"connect-code",
                               L"connect-code-wrong", L"connect-code-refused", L"connect-oslogin",
                               L"connect-oslogin-wrong", L"connect-oslogin-refused", L"connect-disconnect",
                               L"connect-status-success", L"connect-status-neutral", L"connect-status-warning",
                               L"connect-status-accent", L"connect-end-note"});
}

}  // namespace
