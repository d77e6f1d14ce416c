// Starts the gallery fixture for the editors; it saves them into the build
// folder at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(Gallery, SavesTheEditorsInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"editors", 180000));
  kvtest::expect_themed_pages({L"editors"});
}

}  // namespace
