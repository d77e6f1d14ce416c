// The session window's state page in the gallery (ui_gallery.exe session)
// for a reviewer, at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(PaneGallery, SavesTheStatePagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"session", 120000));
  kvtest::expect_themed_pages({L"session-connecting", L"session-approval", L"session-verify", L"session-loading",
                               L"session-link-lost", L"session-closed-4", L"session-closed-8", L"session-closed-19"});
}

}  // namespace
