// The settings page's gallery pages (ui_gallery.exe settings) for a reviewer,
// at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(SettingsGallery, SavesTheSettingsPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"settings", 240000));
  kvtest::expect_themed_pages(
      {L"settings-session", L"settings-display", L"settings-network", L"settings-controlled", L"settings-editor",
       L"settings-security", L"settings-security-refused", L"settings-security-controlled", L"settings-system",
       L"settings-lock-dialog", L"settings-about-downloading", L"settings-about-ready"});
}

}  // namespace
