// The control center and the security card on live sessions: what a host's
// missing permissions disable, the picture a copied snapshot leaves on the
// clipboard, and the security card's switches reaching the host.
#include <gtest/gtest.h>

#include "app/control_center/CcTesting.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/session/SecurityCard.h"
#include "support/LogCapture.h"
#include "support/MediaTestSupport.h"
#include "support/UiLoop.h"
#include "support/UiWindowTest.h"
#include "ui/controls/Toggles.h"

using namespace kelvaron;

namespace {

TEST(CcLive, AHostWithoutTerminalAndPrivacyRightsDisablesWhatNeedsThem) {
  kvtest::AnimationsOff still;
  kvtest::LogCapture log;
  // 127 & ~64 & ~8 is 55: the terminal right (64) and the privacy right (8) are withheld, the
  // other five bits stay granted.
  cctest::ProgramSession s(127 & ~64 & ~8);
  ASSERT_TRUE(s.start());
  // start() waits for the connection and the feature bits but not for the permissions, so their
  // arrival needs a wait of its own.
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return s.live.pane->permissions == (127u & ~64u & ~8u); }, kvtest::kSlowMs));
  RemoteWindow& w = s.live.window;
  // A host without a terminal would make the tile give the old version as its reason, which comes
  // before a missing permission. This check leaves the permission as the only cause.
  ASSERT_TRUE(w.snapshot().canTerminal) << "the host program has a terminal";

  ControlCenter* cc = s.live.openControlCenter(2);
  ASSERT_NE(cc, nullptr);
  const ToggleTile* terminal = cc->tiles[static_cast<size_t>(CcAction::Terminal)];
  EXPECT_EQ(terminal->value, L"对方未授予「远程终端」权限");
  EXPECT_FALSE(terminal->enabled);
  EXPECT_EQ(terminal->valueState, 2);
  // Files are granted: the tile is available.
  EXPECT_TRUE(cc->tiles[static_cast<size_t>(CcAction::FileTransfer)]->enabled);

  cc->hideIfOwnerHidden();
  cc->lastHidden = 0;
  w.toggleSecurityCard();
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return cctest::shown(w.securityCard.get()); }));
  // Each pair reads on/switchable, so 0/0 is a switch that is off and cannot be turned on.
  EXPECT_TRUE(log.wait_for("security card: privacy=0/0 lock=0/0 "));
  // The privacy screen and the input lock hang on the same right, so both rows give the same
  // reason.
  for (int i : {0, 1}) {
    const SecurityRow& row = *w.securityCard->rows[static_cast<size_t>(i)];
    EXPECT_EQ(row.detail->text, L"对方未授予「隐私屏」权限") << i;
    EXPECT_FALSE(row.toggle->enabled) << i;
  }
  EXPECT_TRUE(w.securityCard->rows[3]->toggle->enabled) << "locking after the session needs no privacy right";
}

TEST(CcLive, CopyScreenshotClosesThePanelAndCopiesThePicture) {
  kvtest::AnimationsOff still;
  cctest::PictureSession s;
  ASSERT_TRUE(s.start(320, 240));
  // Emptied first, so that a picture left by an earlier program or test cannot satisfy the wait
  // below.
  if (OpenClipboard(nullptr)) {
    EmptyClipboard();
    CloseClipboard();
  }
  ControlCenter* cc = s.live.openControlCenter(0);
  ASSERT_NE(cc, nullptr);
  ActionButton* copy = cc->buttons[static_cast<size_t>(CcAction::CopyScreenshot)];
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(copy->enabled);
  kvtest::click_widget(*cc, copy);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return !cctest::shown(cc); }));
  std::vector<uint8_t> dib;
  ASSERT_TRUE(kvtest::pump_ui_until(
      [&] {
        // The clipboard is shared by all programs and opening it fails while another holds it, so
        // a failure only means another try. Neither early return leaves it open.
        if (!IsClipboardFormatAvailable(CF_DIB) || !OpenClipboard(nullptr)) return false;
        HANDLE h = GetClipboardData(CF_DIB);
        const auto* bytes = h ? static_cast<const uint8_t*>(GlobalLock(h)) : nullptr;
        if (bytes) {
          // The clipboard keeps ownership of the handle, so the bytes are copied out before it is
          // unlocked and closed. GlobalSize may exceed the size asked for, hence the lower bounds
          // on dib.size() further down.
          dib.assign(bytes, bytes + GlobalSize(h));
          GlobalUnlock(h);
        }
        CloseClipboard();
        return !dib.empty();
      },
      kvtest::kSlowMs));
  BITMAPINFOHEADER header{};
  ASSERT_GE(dib.size(), sizeof(header));
  memcpy(&header, dib.data(), sizeof(header));
  EXPECT_EQ(header.biWidth, 320);
  // A negative height marks a DIB stored top row first, so only its magnitude is compared.
  EXPECT_EQ(std::abs(header.biHeight), 240);
  ASSERT_EQ(header.biBitCount, 32);
  // The bars run left to right: white first, black last, on every row.
  const size_t stride = 320 * 4;
  // A positive height means the bottom row is stored first: picture row 120 is then stored as row
  // 239 - 120 = 119.
  const size_t row = header.biHeight > 0 ? 239 - 120 : 120;
  // With BI_BITFIELDS three 4-byte colour masks, 12 bytes, stand between a plain info header and
  // the pixels.
  const uint8_t* pixels = dib.data() + header.biSize + (header.biCompression == BI_BITFIELDS ? 12 : 0);
  ASSERT_GE(dib.size(), static_cast<size_t>(pixels - dib.data()) + stride * 240);
  // The DIB stores blue, green, red while the bar colours are red, green, blue, so the indexes
  // cross. The margin of 40 allows for lossy coding and colour conversion.
  const auto close_to = [](const uint8_t* bgr, const std::array<uint8_t, 3>& rgb) {
    return std::abs(bgr[0] - rgb[2]) <= 40 && std::abs(bgr[1] - rgb[1]) <= 40 && std::abs(bgr[2] - rgb[0]) <= 40;
  };
  EXPECT_TRUE(close_to(pixels + row * stride + 10 * 4, kvtest::kBars[0]));
  EXPECT_TRUE(close_to(pixels + row * stride + 310 * 4, kvtest::kBars[7]));
}

TEST(CcSecurity, TheCardsSwitchesReachTheHostAndThePillCounts) {
  kvtest::AnimationsOff still;
  cctest::ScriptedSession s;
  ASSERT_TRUE(s.start());
  RemoteWindow& w = s.live.window;
  w.activate();
  w.toggleSecurityCard();
  SecurityCard& card = *w.securityCard;
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return cctest::shown(&card) && GetForegroundWindow() == card.hwnd; }));
  EXPECT_EQ(card.pill->text, L"未开启");
  for (int i : {SecurityCard::Privacy, SecurityCard::HostMute}) {
    ui::Switch* toggle = card.rows[static_cast<size_t>(i)]->toggle;
    ASSERT_TRUE(toggle->enabled) << i;
    kvtest::click_widget(card, toggle);
  }
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return s.live.pane->privacyScreen && s.live.pane->hostMute; }));
  // The whole list of received values is compared, so a switch sent twice, or turned on and off
  // again, fails as well as one that never arrived.
  ASSERT_TRUE(kvtest::pump_ui_until(
      [&] {
        return panetest::host_controls(s.host, 9) == std::vector<uint32_t>{1} &&
               panetest::host_controls(s.host, 45) == std::vector<uint32_t>{1};
      },
      kvtest::kSlowMs));
  // Refreshes the card now, so the pill is not read before it has caught up with the pane.
  w.syncControls();
  EXPECT_EQ(card.pill->text, L"已开启 2 项");
  EXPECT_EQ(card.pill->tone, Pill::Success);
  EXPECT_TRUE(cctest::shown(&card)) << "switches leave the card open";
}

}  // namespace
