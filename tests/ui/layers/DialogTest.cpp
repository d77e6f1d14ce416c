/*
 * Exercises the modal dialog of a window's layer host: its size, buttons, focus, ways of closing
 * and drawing. The tests open a LayerWindow, fill a DialogOptions, move it into ShowDialog and
 * work through the raw pointer that comes back. Input mostly goes straight to the host's handlers,
 * so results can be checked on the next line. Outcomes come back through onClose, whose lambdas
 * write to locals of the test. Code that reads the card's geometry right after ShowDialog calls
 * UpdateLayout first.
 */
#include "LayerFixture.h"
#include "ui/controls/Button.h"

namespace {

using kvtest::LayerWindow;

class DialogTest : public ::testing::Test {
 protected:
  // A fixture member, so it holds from before the test body until after it; the scrim's colour can
  // then be sampled without waiting for a fade.
  kvtest::AnimationsOff still;
};

// A 300 wide window leaves 48 around its card (252), an 800 wide one meets the upper limit of 400,
// and a 150 wide one still gets 160, wider than the window itself.
TEST_F(DialogTest, CardSizeFollowsTheWindowAndTheTexts) {
  struct Case {
    int window;
    float card;
  };
  LayerWindow lw;
  ASSERT_TRUE(lw.Open(800, 400));
  for (const Case& c : {Case{300, 252}, Case{150, 160}, Case{800, 400}}) {
    SCOPED_TRACE(c.window);
    lw.w->SetSize(static_cast<float>(c.window), 400);
    // The dialog must not open until the host has the new width, or the card would be measured
    // against the previous case's window.
    ASSERT_TRUE(kvtest::pump_until([&] { return lw.host().clientRect.right == static_cast<float>(c.window); }));
    ui::DialogOptions o;
    o.title = L"删除设备";
    ui::Dialog* d = lw.host().ShowDialog(std::move(o));
    lw.host().UpdateLayout();
    EXPECT_EQ(d->card.Width(), c.card);
    // Neither message nor content is set, so the title's measured height is the one variable part.
    // The check below it keeps a title measured as zero from passing.
    EXPECT_NEAR(d->card.Height(), 22 + d->titleHeight + 80, 0.01f);
    EXPECT_GT(d->titleHeight, 15.0f);
    EXPECT_EQ(d->okButton->bounds.right, d->card.right - 22);  // accept is the rightmost
    EXPECT_LT(d->cancelButton->bounds.right, d->okButton->bounds.left);
    d->Close(false);
    // A closed layer may stay in the list for a while; waiting for it to go lets the next width
    // start with no layers.
    ASSERT_TRUE(kvtest::pump_until([&] { return lw.host().layers.empty(); }));
  }
}

TEST_F(DialogTest, DangerWithFocusCancelStartsOnCancelAndEnterCancels) {
  LayerWindow lw;
  ASSERT_TRUE(lw.Open());
  std::vector<int> outcomes;
  ui::DialogOptions o;
  o.title = L"删除设备";
  o.message = L"删除后无法恢复。";
  o.danger = true;
  o.focusCancel = true;
  o.onClose = [&](bool accepted) { outcomes.push_back(accepted); };
  ui::Dialog* d = lw.host().ShowDialog(std::move(o));
  EXPECT_EQ(d->okButton->variant, ui::Danger);
  EXPECT_EQ(lw.host().focus, d->cancelButton);
  kvtest::tap(VK_RETURN);
  // One entry with the value 0: onClose ran exactly once, with accepted false.
  EXPECT_EQ(outcomes, (std::vector<int>{0}));
  EXPECT_TRUE(d->closed);
}

TEST_F(DialogTest, VetoedAcceptStaysOpenAndOnCloseRunsOnce) {
  LayerWindow lw;
  ASSERT_TRUE(lw.Open());
  int closes = 0;
  bool allow = false;
  ui::DialogOptions o;
  o.title = L"输入密码";
  // The probe has to be set up through o.content before the options are moved into the dialog,
  // which focuses it on opening.
  o.content = std::make_unique<kvtest::ProbeWidget>("content", &lw.log);
  static_cast<kvtest::ProbeWidget*>(o.content.get())->focusable = true;
  static_cast<kvtest::ProbeWidget*>(o.content.get())->measuredHeight = 30;
  o.onOk = [&] { return allow; };
  o.onClose = [&](bool) { ++closes; };
  ui::Dialog* d = lw.host().ShowDialog(std::move(o));
  EXPECT_EQ(lw.host().focus, d->content);  // the content's first focus stop
  // Enter on the content asks to accept; onOk returns false, so the dialog stays open, keeps its
  // focus and does not report a close.
  lw.host().OnKeyDown(VK_RETURN);
  EXPECT_FALSE(d->closed);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(lw.host().focus, d->content);
  allow = true;
  d->okButton->Click();
  d->Close(false);  // a caller's Close after the click
  EXPECT_EQ(closes, 1);
}

TEST_F(DialogTest, WithoutCancelEscapeStillCancels) {
  LayerWindow lw;
  ASSERT_TRUE(lw.Open());
  std::vector<int> outcomes;
  ui::DialogOptions o;
  o.title = L"提示";
  // An empty cancel text means no cancel button at all, so the pointer is null and the focus
  // starts on OK.
  o.cancelText.clear();
  o.onClose = [&](bool accepted) { outcomes.push_back(accepted); };
  ui::Dialog* d = lw.host().ShowDialog(std::move(o));
  EXPECT_EQ(d->cancelButton, nullptr);
  EXPECT_EQ(lw.host().focus, d->okButton);
  lw.host().OnKeyDown(VK_ESCAPE);
  EXPECT_EQ(outcomes, (std::vector<int>{0}));
}

TEST_F(DialogTest, ModalLayerHitsItselfTabCyclesInsideAndBackdropDims) {
  LayerWindow lw;
  ASSERT_TRUE(lw.Open());
  lw.host().SetFocus(lw.field, ui::FocusByKeyboard);
  lw.host().ShowMenu(kvtest::Rows(&lw.log, {"a"}), 500, 300, nullptr, false);
  ui::DialogOptions o;
  o.title = L"确认";
  o.closeOnBackdrop = false;
  ui::Dialog* d = lw.host().ShowDialog(std::move(o));
  // The dismissed menu can still be in the list, so its closing flag is checked, not the number of
  // layers.
  for (const auto& l : lw.host().layers) {
    if (l.get() != d) {
      EXPECT_TRUE(l->closing) << "the menu is dismissed by the modal layer";
    }
  }
  EXPECT_EQ(lw.host().HitTest({30, 30}), d);  // an empty spot of the modal layer
  EXPECT_EQ(lw.host().focus, d->okButton);
  // Two focus stops: OK to Cancel, then round to OK again, without reaching the field behind the
  // dialog.
  lw.host().OnKeyDown(VK_TAB);
  EXPECT_EQ(lw.host().focus, d->cancelButton);
  lw.host().OnKeyDown(VK_TAB);
  EXPECT_EQ(lw.host().focus, d->okButton);
  // A click on the backdrop does nothing without closeOnBackdrop.
  lw.host().OnMouseDown({30, 30}, 0, 1);
  lw.host().OnMouseUp({30, 30});
  EXPECT_FALSE(d->closed);
  // Dark scrim at half over the window background, animations off.
  kvtest::pump();
  const kvtest::Pixels px = kvtest::snapshot(*lw.w);
  const uint32_t v = px.at(static_cast<int>(10 * lw.w->scale), static_cast<int>(300 * lw.w->scale));
  // Integer halves: 0x0F is 15 and gives 7, while the exact half is 7.5; the tolerance of 1
  // accepts either rounding.
  EXPECT_NEAR(kvtest::channel(v, 16), 0x0F / 2, 1);
  EXPECT_NEAR(kvtest::channel(v, 8), 0x11 / 2, 1);
  EXPECT_NEAR(kvtest::channel(v, 0), 0x17 / 2, 1);
  d->Close(false);
  EXPECT_EQ(lw.host().focus, lw.field);  // back where it was
}

TEST_F(DialogTest, BackdropClickClosesWhenAskedMiddleClickNever) {
  LayerWindow lw;
  ASSERT_TRUE(lw.Open());
  std::vector<int> outcomes;
  ui::DialogOptions o;
  o.title = L"确认";
  o.closeOnBackdrop = true;
  o.onClose = [&](bool accepted) { outcomes.push_back(accepted); };
  ui::Dialog* d = lw.host().ShowDialog(std::move(o));
  lw.host().UpdateLayout();
  // The clicks that must not close come first, while the dialog is still open to show a wrong
  // result.
  lw.host().OnMiddleClick({30, 30});
  EXPECT_TRUE(outcomes.empty());
  lw.host().OnMouseDown({d->card.left + 30, d->card.top + 10}, 0, 1);
  lw.host().OnMouseUp({d->card.left + 30, d->card.top + 10});
  EXPECT_TRUE(outcomes.empty());  // inside the card
  lw.host().OnMouseDown({30, 30}, 0, 1);
  lw.host().OnMouseUp({30, 30});
  EXPECT_EQ(outcomes, (std::vector<int>{0}));
}

TEST_F(DialogTest, FocusReturnsOnlyToAWidgetThatCouldTakeIt) {
  LayerWindow lw;
  ASSERT_TRUE(lw.Open());
  // Nothing focused when it opened: nobody after.
  ui::Dialog* d = lw.host().ShowDialog(ui::DialogOptions{});
  d->Close(true);
  EXPECT_EQ(lw.host().focus, nullptr);
  // The focused field's panel was hidden meanwhile: the field must not get
  // the keys unseen, so the focus goes to nobody.
  lw.host().SetFocus(lw.inner, ui::FocusByKeyboard);
  d = lw.host().ShowDialog(ui::DialogOptions{});
  // Hiding the panel leaves the field's own visible flag true, so that flag alone cannot decide
  // whether focus may return; its ancestors count too.
  lw.panel->SetVisible(false);
  EXPECT_TRUE(lw.inner->visible);
  d->Close(false);
  EXPECT_EQ(lw.host().focus, nullptr);
  // Cleared so that the search below sees just what this key press logs.
  lw.log.Clear();
  lw.host().OnKeyDown('A');
  EXPECT_FALSE(lw.log.Has("inner:OnKeyDown(65)"));
  // Focused widget, menu, Escape: the focus is on it again.
  lw.host().SetFocus(lw.field, ui::FocusByKeyboard);
  lw.host().ShowMenu(kvtest::Rows(&lw.log, {"a"}), 400, 300, lw.field, true);
  lw.host().OnKeyDown(VK_ESCAPE);
  EXPECT_EQ(lw.host().focus, lw.field);
  // The same with the widget destroyed meanwhile: nobody.
  ui::Menu* m = lw.host().ShowMenu(kvtest::Rows(&lw.log, {"a"}), 400, 300, nullptr, true);
  EXPECT_EQ(m->savedFocus, lw.field);
  // Erasing the child destroys the widget while the menu still remembers it. savedFocus has to
  // become null by itself, or Escape would focus a dead widget.
  lw.root->children.erase(lw.root->children.begin());  // the field
  lw.field = nullptr;
  EXPECT_EQ(m->savedFocus, nullptr);
  lw.host().OnKeyDown(VK_ESCAPE);
  EXPECT_EQ(lw.host().focus, nullptr);
}

TEST_F(DialogTest, CloseAllLayersCancelsTheDialogHidesTheTooltipKeepsToasts) {
  LayerWindow lw;
  ASSERT_TRUE(lw.Open());
  std::vector<int> outcomes;
  lw.host().ShowToast(3, L"已保存");
  ui::DialogOptions o;
  o.title = L"确认";
  o.onClose = [&](bool accepted) { outcomes.push_back(accepted); };
  lw.host().ShowDialog(std::move(o));
  lw.field->tooltip = L"提示";
  // Set by hand, so the tooltip shows without a mouse hover.
  lw.host().tooltipTarget = lw.field;
  lw.host().ShowTooltip();
  ASSERT_TRUE(lw.host().tooltipLayer && lw.host().tooltipLayer->shown);
  lw.host().CloseAllLayers();
  EXPECT_EQ(outcomes, (std::vector<int>{0}));
  EXPECT_FALSE(lw.host().tooltipLayer->shown);
  ASSERT_TRUE(lw.host().toastStack);
  EXPECT_EQ(lw.host().toastStack->toasts.size(), 1u);
  lw.host().tooltipTarget = nullptr;
}

}  // namespace
