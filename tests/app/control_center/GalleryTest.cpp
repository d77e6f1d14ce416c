// The session window's popups in the gallery (ui_gallery.exe cc) for a
// reviewer, at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(CcGallery, SavesThePopupPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"cc", 120000));
  kvtest::expect_themed_pages({L"cc-tab0", L"cc-tab1", L"cc-tab2", L"cc-tab3", L"cc-tab4", L"cc-tab5", L"cc-stats",
                               L"cc-security", L"cc-quick"});
}

}  // namespace
