// The lock page's and the sign-in gate's gallery pages (ui_gallery.exe lock)
// for a reviewer, at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(LockGallery, SavesTheLockPagesAndGateQuestionsInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"lock", 240000));
  kvtest::expect_themed_pages({L"lock-rest", L"lock-wait", L"lock-hold", L"lock-code", L"lock-unreadable",
                               L"gate-signin", L"gate-link"});
}

}  // namespace
