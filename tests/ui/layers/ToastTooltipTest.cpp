// Toasts and the built-in tooltip card under the test clock; ticks come from
// the timer messages, never from waiting.
#include "LayerFixture.h"

namespace {

using kvtest::LayerWindow;

// An arbitrary start for the test clock; the tests give times as offsets from it.
constexpr double kT0 = 2000000;

// The clock is set before the window opens, and the window is destroyed before the clock is
// cleared, so the window does not see a jump to real time.
class ToastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::setTestClock(kT0);
    ASSERT_TRUE(lw.Open());
  }
  void TearDown() override {
    lw.w.reset();
    ui::clearTestClock();
  }
  // The time is an offset from the start, not a step from the previous call: At(3200) followed by
  // At(4800) moves the clock by 1600 ms.
  void At(double ms) {
    ui::setTestClock(kT0 + ms);
    lw.Tick();
  }
  ui::ToastStack& stack() { return *lw.host().toastStack; }
  // Toasts on their way out stay in the list until a later tick, so its size can exceed the number
  // counted here.
  int Live() {
    int n = 0;
    for (const ui::Toast& t : stack().toasts) n += !t.dismissing;
    return n;
  }
  kvtest::AnimationsOff still;
  LayerWindow lw;
};

TEST_F(ToastTest, AFourthToastRetiresTheOldest) {
  for (const wchar_t* t : {L"一", L"二", L"三"}) lw.host().ShowToast(3, t);
  EXPECT_EQ(Live(), 3);
  // The fourth toast makes the list four long for a moment: the oldest is marked as dismissing and
  // three remain live.
  lw.host().ShowToast(2, L"四");
  ASSERT_EQ(stack().toasts.size(), 4u);
  EXPECT_TRUE(stack().toasts[0].dismissing);
  EXPECT_EQ(Live(), 3);
  // A short text still gets a 220-DIP card; the stack is 360 wide at most.
  EXPECT_EQ(stack().toasts[1].width, 220.0f);
  EXPECT_EQ(stack().bounds.Width(), 360.0f);
  EXPECT_EQ(stack().bounds.right, 800.0f - 16);
  At(1);  // animations off: removed at the next tick
  EXPECT_EQ(stack().toasts.size(), 3u);
  EXPECT_EQ(stack().toasts[0].y.Value(), 16.0f);  // the gap is closed
}

TEST_F(ToastTest, AHoveredToastStaysAndGoesSoonAfterThePointerLeaves) {
  lw.host().ShowToast(3, L"已复制设备代码");
  // CardRect is relative to the stack, so it is shifted by the stack's origin to get window
  // coordinates for the pointer.
  const ui::Rect card = stack().CardRect(stack().toasts[0]).Offset(stack().bounds.left, stack().bounds.top);
  const ui::Point over{card.left + 20, card.top + 10};
  EXPECT_EQ(lw.host().HitTest(over), lw.host().toastStack.get());
  // The stack takes hits on its cards and lets the rest of its area through to the widgets
  // beneath.
  EXPECT_EQ(lw.host().HitTest({card.left - 30, 300}), lw.root);  // elsewhere: what lies below
  lw.host().OnMouseMove(over);
  EXPECT_EQ(stack().hoveredToast, 0);
  // While hovered the toast outlives both ticks, at 3200 and at 4800 ms.
  At(3200);
  EXPECT_FALSE(stack().toasts[0].dismissing);
  At(3200 + 1600);
  EXPECT_FALSE(stack().toasts[0].dismissing);
  // The pointer leaves with the clock at 4800, and the remaining time counts from there, not from
  // when the toast appeared.
  lw.host().OnMouseMove({20, 300});  // leaves
  EXPECT_EQ(stack().hoveredToast, -1);
  At(3200 + 1600 + 1601);
  // By 1601 ms after the pointer left, the toast must be either gone or dismissing. The emptiness
  // test comes first so that element 0 is read only if it exists.
  ASSERT_FALSE(stack().toasts.empty() == false && !stack().toasts[0].dismissing);
  At(3200 + 1600 + 1602);
  EXPECT_TRUE(stack().toasts.empty());
}

TEST_F(ToastTest, ClicksSuppressionAndForce) {
  lw.host().ShowToast(1, L"一");
  lw.host().ShowToast(1, L"二");
  const ui::Rect card = stack().CardRect(stack().toasts[0]).Offset(stack().bounds.left, stack().bounds.top);
  const ui::Point p{card.left + 20, card.top + 10};
  // A middle click leaves the toast alone; a press and release of button 0 dismisses it.
  lw.host().OnMiddleClick(p);
  EXPECT_FALSE(stack().toasts[0].dismissing);
  lw.host().OnMouseDown(p, 0, 1);
  lw.host().OnMouseUp(p);
  EXPECT_TRUE(stack().toasts[0].dismissing);
  At(1);
  EXPECT_EQ(stack().toasts.size(), 1u);
  // Suppression empties the stack at once, without waiting for a tick, and later toasts are
  // dropped unless they are forced, as the last argument does below.
  lw.host().SetToastsSuppressed(true);
  EXPECT_TRUE(stack().toasts.empty());
  lw.host().ShowToast(1, L"丢弃");
  EXPECT_TRUE(stack().toasts.empty());
  lw.host().ShowToast(5, L"强制", true);
  EXPECT_EQ(stack().toasts.size(), 1u);
  lw.host().SetToastsSuppressed(false);
}

TEST_F(ToastTest, BottomCentredToastsRiseByTheNewCardsHeight) {
  lw.host().SetToastInset([] { return 200.0f; });
  lw.host().ShowToast(3, L"第一条");
  ASSERT_TRUE(stack().bottomCentred);
  // The inset of 200 and the margin of 16 give a left edge of 216; with the right edge at 784 the
  // middle is 500, so the 360-wide stack starts at 320.
  const float left0 = 200 + 16;
  EXPECT_EQ(stack().bounds.left, std::round((left0 + 784) / 2 - 180));
  // Read before the second toast arrives, because that one pushes this card up by its own height
  // and a gap of 10.
  const float firstY = stack().toasts[0].y.Value();
  lw.host().ShowToast(4, std::wstring(80, L'长'));  // a taller, wrapped card
  const ui::Toast& second = stack().toasts[1];
  EXPECT_GT(second.height, stack().toasts[0].height);
  EXPECT_EQ(stack().toasts[0].y.Value(), firstY - (second.height + 10));
  EXPECT_EQ(second.y.Value() + second.height, 600 - 16);
  EXPECT_LE(second.width, stack().bounds.Width());
}

TEST_F(ToastTest, HostileTextsLayOutWithinTheStack) {
  // The text is assembled in pieces because a string built from a plain literal would end at the
  // embedded null character.
  std::wstring zeros = L"ab";
  zeros.push_back(L'\0');
  zeros += L"cd";
  // An empty text, a very long one, one with an embedded null, and a lone low surrogate followed
  // by control characters. Each newest card must fit in the stack, and the snapshot then paints
  // what is left.
  for (const std::wstring& t : {std::wstring(), std::wstring(100000, L'x'), zeros,
                                std::wstring(1, static_cast<wchar_t>(0xDC00)) + L"\x01\x1B[2J"}) {
    lw.host().ShowToast(0, t);
    EXPECT_LE(stack().toasts.back().width, stack().bounds.Width());
  }
  EXPECT_FALSE(kvtest::snapshot(*lw.w).empty());
}

TEST_F(ToastTest, TooltipCardAfterRestHiddenByPressWheelOrKey) {
  lw.button->tooltip = L"连接到这台设备";
  lw.button->bounds = {20, 560, 320, 594};  // at the bottom of the window
  lw.host().OnMouseMove({100, 577});
  EXPECT_EQ(lw.host().tooltipTarget, lw.button);
  // 498 ms after the pointer came to rest the card is still hidden; at 500 it shows.
  At(499 - 1);
  EXPECT_FALSE(lw.host().tooltipLayer && lw.host().tooltipLayer->shown);
  At(500);
  ASSERT_TRUE(lw.host().tooltipLayer && lw.host().tooltipLayer->shown);
  const ui::Rect card = lw.host().tooltipLayer->bounds;
  EXPECT_EQ(card.bottom, 560.0f - 6);  // no room below the button: above it
  // The card is centred on the button, which spans 20 to 320, so its middle is at 170, give or
  // take a DIP.
  EXPECT_NEAR((card.left + card.right) / 2, 170.0f, 1.0f);
  const kvtest::Pixels px = kvtest::snapshot(*lw.w);
  const uint32_t fill = px.at(static_cast<int>((card.left + 4) * lw.w->scale),
                              static_cast<int>((card.top + card.bottom) / 2 * lw.w->scale));
  EXPECT_EQ(fill, 0xFF1B1F2Cu);  // raisedSurface
  // An empty text leaves the tip as it was.
  lw.host().tooltipLayer->Show(L"", {0, 0, 10, 10}, lw.host().clientRect);
  EXPECT_EQ(lw.host().tooltipLayer->bounds.left, card.left);
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    // Sets the target and shows the card directly, so each way of hiding it starts from a visible
    // card without another 500 ms of rest.
    lw.host().tooltipTarget = lw.button;
    lw.host().ShowTooltip();
    ASSERT_TRUE(lw.host().tooltipLayer->shown);
    if (way == 0) {
      // Button 1 rather than 0: a press need not be the main button to hide the card.
      lw.host().OnMouseDown({100, 577}, 1, 1);
    } else if (way == 1) {
      lw.host().OnWheel({100, 577}, 1);
    } else {
      lw.host().OnKeyDown('A');
    }
    EXPECT_FALSE(lw.host().tooltipLayer->shown);
  }
  lw.host().tooltipTarget = nullptr;
}

}  // namespace
