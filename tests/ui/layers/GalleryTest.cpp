// Starts the gallery fixture for the controls and layers; it saves them into
// the build folder at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(Gallery, SavesControlsAndLayersInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"controls", 180000));
  kvtest::expect_themed_pages({L"controls", L"dialog"});
}

}  // namespace
