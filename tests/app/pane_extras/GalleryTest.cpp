// The displays, camera and forwards pages of the gallery (ui_gallery.exe
// extras) for a reviewer, at the DPI of the prefix this executable runs in.
#include <windows.h>

#include "support/Gallery.h"

namespace {

TEST(ExtrasGallery, SavesTheCameraAndForwardPagesInBothThemes) {
  ASSERT_NO_FATAL_FAILURE(kvtest::run_gallery(L"extras", 120000));
  kvtest::expect_themed_pages({L"extras-camera-asking", L"extras-camera-loading", L"extras-camera-ended",
                               L"extras-camera-request", L"extras-forwards"});
  // The live picture sits centred between black bars in its slot.
  for (const wchar_t* themeName : {L"dark", L"light"}) {
    const std::wstring name =
        std::wstring(L"extras-camera-live-") + themeName + L"-" + std::to_wstring(GetDpiForSystem()) + L".png";
    SCOPED_TRACE(testing::PrintToString(name));
    const kvtest::Pixels px = kvtest::decode_png(kvtest::gallery_folder() + L"\\" + name);
    ASSERT_FALSE(px.empty());
    // A 16:9 picture in the 520-wide window fills its width, with black
    // bars above and below it.
    const int middle = static_cast<int>(px.width) / 2;
    EXPECT_NE(px.at(middle, static_cast<int>(px.height) * 2 / 3) & 0xFFFFFF, 0u);
    EXPECT_NE(px.at(2, static_cast<int>(px.height) * 2 / 3) & 0xFFFFFF, 0u);
    EXPECT_EQ(px.at(middle, static_cast<int>(px.height) - 2) & 0xFFFFFF, 0u);
  }
  // The display window is black where its picture would be.
  const std::wstring display = L"extras-display-dark-" + std::to_wstring(GetDpiForSystem()) + L".png";
  const kvtest::Pixels shot = kvtest::decode_png(kvtest::gallery_folder() + L"\\" + display);
  ASSERT_FALSE(shot.empty());
  EXPECT_EQ(shot.at(static_cast<int>(shot.width) / 2, static_cast<int>(shot.height) - 20) & 0xFFFFFF, 0u);
}

}  // namespace
