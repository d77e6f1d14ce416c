// The session window's notice banner in the gallery (ui_gallery.exe banner)
// for a reviewer, at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(WindowGallery, SavesTheBannerPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"banner", 120000));
  kvtest::expect_themed_pages({L"session-banner-warning", L"session-banner-folder"});
}

}  // namespace
