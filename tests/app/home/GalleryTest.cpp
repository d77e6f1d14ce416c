// The remote page's gallery pages (ui_gallery.exe home) for a reviewer, at the
// DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(HomeGallery, SavesTheRemotePagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"home", 240000));
  kvtest::expect_themed_pages({L"home", L"home-served", L"home-signin"});
}

}  // namespace
