// The history, devices and transfer pages' gallery pages (ui_gallery.exe
// history, devices, transfer) for a reviewer, at the DPI of the prefix this
// executable runs in. One gallery process draws the pages of every test the
// run selects, when the suite starts.
#include <optional>

#include "support/Gallery.h"

namespace {

class PagesGallery : public kvtest::GalleryRunTest<PagesGallery> {
 public:
  static std::vector<kvtest::GalleryMode> modes() {
    return {{"SavesTheHistoryPagesInBothThemes", L"history", 240000},
            {"SavesTheDevicesPagesInBothThemes", L"devices", 240000},
            {"SavesTheTransferPagesInBothThemes", L"transfer", 240000}};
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
