// The history, devices and transfer pages' gallery pages (ui_gallery.exe
// history, devices, transfer) for a reviewer, at the DPI of the prefix this
// executable runs in.
#include "support/Gallery.h"

namespace {

TEST(PagesGallery, SavesTheHistoryPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"history", 240000));
  kvtest::expect_themed_pages({L"history", L"history-more", L"history-empty"});
}

TEST(PagesGallery, SavesTheDevicesPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"devices", 240000));
  kvtest::expect_themed_pages({L"devices", L"devices-cards", L"devices-empty", L"devices-add"});
}

TEST(PagesGallery, SavesTheTransferPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"transfer", 240000));
  kvtest::expect_themed_pages({L"transfer", L"transfer-devices", L"transfer-empty"});
}

}  // namespace
