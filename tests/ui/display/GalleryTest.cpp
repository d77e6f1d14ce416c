// Starts the gallery fixture for the scrolling, choosing and status controls;
// it saves the pages into the build folder at the DPI of the prefix this
// executable runs in.
#include "support/Gallery.h"

namespace {

TEST(Gallery, SavesControlPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"pages", 300000));
  kvtest::expect_themed_pages({L"lists", L"display"},
                              [](const kvtest::Pixels& px) { EXPECT_EQ(px.width, 960u * GetDpiForSystem() / 96); });
}

}  // namespace
