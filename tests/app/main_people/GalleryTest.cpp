// The gallery pages of several people at this computer (ui_gallery.exe
// people) for a reviewer, at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(PeopleGallery, SavesThePeoplePagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"people", 120000));
  kvtest::expect_themed_pages({L"people-panel", L"people-reverse", L"people-chat", L"people-quit"});
}

}  // namespace
