// The chat window's gallery pages (ui_gallery.exe chat) for a reviewer, at
// the DPI of the prefix this executable runs in.
#include "support/Gallery.h"

namespace {

TEST(ChatGallery, SavesTheChatPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"chat", 120000));
  kvtest::expect_themed_pages({L"chat", L"chat-empty"});
}

}  // namespace
