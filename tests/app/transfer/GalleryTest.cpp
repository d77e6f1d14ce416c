// The file-transfer window's gallery pages (ui_gallery.exe xfer) for a
// reviewer, at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(TransferGallery, SavesTheWindowPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"xfer", 120000));
  kvtest::expect_themed_pages({L"xfer", L"xfer-menu", L"xfer-offline", L"xfer-old"});
}

}  // namespace
