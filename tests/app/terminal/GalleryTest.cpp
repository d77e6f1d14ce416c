// The terminal window's gallery pages (ui_gallery.exe terminal) for a
// reviewer, at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(TerminalGallery, SavesTheTerminalPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"terminal", 120000));
  kvtest::expect_themed_pages({L"terminal", L"terminal-ended"});
}

}  // namespace
