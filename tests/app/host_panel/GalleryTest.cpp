// The host side's gallery pages (ui_gallery.exe host) for a reviewer, at the
// DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(PanelGallery, SavesTheHostPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"host", 120000));
  kvtest::expect_themed_pages({L"host-access", L"host-panel", L"host-panel-collapsed"});
}

}  // namespace
