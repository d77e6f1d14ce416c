// The kit's gallery pages (ui_gallery.exe kit) for a reviewer, at the DPI of
// the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(KitGallery, SavesTheKitPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"kit", 240000));
  kvtest::expect_themed_pages({L"kit-icons", L"kit", L"kit-captions", L"kit-captions-inactive"});
}

}  // namespace
