// The gallery pages of the main window's prompts (ui_gallery.exe prompts) for
// a reviewer, at the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(PromptGallery, SavesThePromptsInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"prompts", 120000));
  kvtest::expect_themed_pages({L"prompt-install", L"prompt-update", L"prompt-update-required", L"prompt-notice"});
}

}  // namespace
