// The account page's gallery pages (ui_gallery.exe account) for a reviewer,
// at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(AccountGallery, SavesTheAccountPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"account", 240000));
  kvtest::expect_themed_pages({L"account-signin", L"account-signup", L"account-reset", L"account-profile",
                               L"account-password", L"account-delete", L"account-old"});
}

}  // namespace
