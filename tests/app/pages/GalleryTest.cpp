// The history, devices and transfer pages' gallery pages (ui_gallery.exe
// history, devices, transfer) for a reviewer, at the DPI of the prefix this
// executable runs in. One gallery process draws the pages of every test the
// run selects, when the suite starts.
#include <optional>

#include "support/Gallery.h"

namespace {

class PagesGallery : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    exit_code() = kvtest::run_gallery_for_suite({{"SavesTheHistoryPagesInBothThemes", L"history", 240000},
                                                 {"SavesTheDevicesPagesInBothThemes", L"devices", 240000},
                                                 {"SavesTheTransferPagesInBothThemes", L"transfer", 240000}});
  }
  void SetUp() override {
    ASSERT_TRUE(exit_code().has_value());
    EXPECT_EQ(*exit_code(), 0u);
  }
  static std::optional<DWORD>& exit_code() {
    static std::optional<DWORD> code;
    return code;
  }
};

TEST_F(PagesGallery, SavesTheHistoryPagesInBothThemes) {
  kvtest::expect_themed_pages({L"history", L"history-more", L"history-empty"});
}

TEST_F(PagesGallery, SavesTheDevicesPagesInBothThemes) {
  kvtest::expect_themed_pages({L"devices", L"devices-cards", L"devices-empty", L"devices-add"});
}

TEST_F(PagesGallery, SavesTheTransferPagesInBothThemes) {
  kvtest::expect_themed_pages({L"transfer", L"transfer-devices", L"transfer-empty"});
}

}  // namespace
