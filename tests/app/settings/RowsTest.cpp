// The settings rows and the secret field on a real window: hairlines between
// the rows of a card but none above its first visible row, the hint and info
// mark rules, and the secret field's mask and placeholder.
#include <gtest/gtest.h>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/settings/SettingsFixture.h"
#include "support/UiCanvas.h"
#include "ui/controls/Status.h"

namespace settingstest {
namespace {

using kelvaron::SettingRow;

// Puts three rows in one card under the window's root, with no settings page, and checks them in
// two ways: the hairlines by pixels from a screenshot, the hints, tags and info marks by the
// widgets' own fields. The last test does the same for a lone secret field. Since open() is not
// called, page_ stays null, so helpers that read it, such as showTab and rowsOfTab, cannot be used
// here. A row hidden or given another hint needs UpdateLayout before its height or pixels are
// read.
class RowsTest : public SettingsPageTest {
 protected:
  // Three rows in a card, the second with an apply tag and no hint.
  void SetUp() override {
    SettingsPageTest::SetUp();
    auto card = std::make_unique<kelvaron::Panel>(20.0f, 4.0f, 0.0f);
    for (int i = 0; i < 3; ++i) {
      // The loop index is also the constructor's third argument, which decides the apply tag: 0
      // gives none, 1 and 2 give the two texts the tag test expects.
      rows_[i] = card->Add(std::make_unique<SettingRow>(L"第 " + std::to_wstring(i + 1) + L" 行",
                                                        i == 1 ? L"" : L"说明文字", i));
    }
    card_ = root().Add(std::move(card));
    card_->bounds = {20, 20, 500, 320};
    host().layoutDirty = true;
    host().UpdateLayout();
    kvtest::pump();
  }
  // Whether a hairline of the divider colour runs along the row's top.
  bool hairlineAbove(SettingRow* row) {
    // A new screenshot on each call lets pump_until poll this until the repaint has arrived. One
    // pixel in the middle of the top edge stands for the whole line.
    const kvtest::Pixels px = Shot();
    const ui::Rect r = row->AbsoluteRect();
    theme::current();
    return kvtest::rgb_distance(At(px, (r.left + r.right) / 2, r.top), kvtest::argb(theme::palette.border)) <= 3;
  }

  kelvaron::Panel* card_ = nullptr;
  SettingRow* rows_[3] = {};
};

TEST_F(RowsTest, HairlinesPartTheRowsButNoneTopsTheFirstVisibleOne) {
  ASSERT_TRUE(kvtest::pump_until([&] { return hairlineAbove(rows_[1]); }, 5000));
  EXPECT_FALSE(hairlineAbove(rows_[0]));
  EXPECT_TRUE(hairlineAbove(rows_[2]));

  // With row 0 hidden, row 1 becomes the first visible row and must lose its line, while row 2
  // keeps its own.
  rows_[0]->SetVisible(false);
  host().UpdateLayout();
  ASSERT_TRUE(kvtest::pump_until([&] { return !hairlineAbove(rows_[1]); }, 5000));
  EXPECT_TRUE(hairlineAbove(rows_[2]));

  // An indent of 20 starts the line further right: 10 from the left edge there is no divider
  // colour, at 30 there is.
  rows_[2]->indent = 20;
  rows_[2]->Invalidate();
  kvtest::pump();
  const kvtest::Pixels px = Shot();
  const ui::Rect r = rows_[2]->AbsoluteRect();
  EXPECT_GT(kvtest::rgb_distance(At(px, r.left + 10, r.top), kvtest::argb(theme::palette.border)), 3);
  EXPECT_LE(kvtest::rgb_distance(At(px, r.left + 30, r.top), kvtest::argb(theme::palette.border)), 3);
}

TEST_F(RowsTest, HintTagAndInfoMarkFollowTheirTexts) {
  EXPECT_TRUE(rows_[0]->hintView->visible);
  EXPECT_FALSE(rows_[1]->hintView->visible);
  const float withoutHint = rows_[1]->Height();
  rows_[1]->setHint(L"后来的说明");
  host().UpdateLayout();
  EXPECT_TRUE(rows_[1]->hintView->visible);
  EXPECT_GT(rows_[1]->Height(), withoutHint);
  rows_[1]->setHint(L"");
  host().UpdateLayout();
  EXPECT_FALSE(rows_[1]->hintView->visible);
  EXPECT_FLOAT_EQ(rows_[1]->Height(), withoutHint);

  // The apply tags: none, "下次连接生效", "重启后生效".
  auto tagOf = [](SettingRow* row) {
    std::wstring text;
    // Tags are found by type among the label line's children; a row without one yields an empty
    // string.
    for (const auto& child : row->labelLine->children) {
      if (auto* tag = dynamic_cast<ui::Tag*>(child.get())) text = tag->text;
    }
    return text;
  };
  EXPECT_EQ(tagOf(rows_[0]), L"");
  EXPECT_EQ(tagOf(rows_[1]), L"下次连接生效");
  EXPECT_EQ(tagOf(rows_[2]), L"重启后生效");

  rows_[0]->setInfo(L"");
  ASSERT_NE(rows_[0]->infoMark, nullptr);
  EXPECT_FALSE(rows_[0]->infoMark->visible);
  rows_[0]->setInfo(L"更多说明");
  EXPECT_TRUE(rows_[0]->infoMark->visible);
  EXPECT_EQ(rows_[0]->infoMark->tooltip, L"更多说明");
  // The info mark must be the last child, so it stands after any tag.
  EXPECT_EQ(rows_[0]->labelLine->children.back().get(), rows_[0]->infoMark);
}

TEST_F(RowsTest, SecretFieldMasksAgainAndGivesItsPlaceholderBack) {
  auto* field = root().Add(std::make_unique<kelvaron::SecretField>(L"密码"));
  field->bounds = {20, 360, 320, 396};
  host().layoutDirty = true;
  host().UpdateLayout();
  kvtest::pump();
  EXPECT_TRUE(field->textBox->password);
  EXPECT_EQ(field->toggle->icon, kelvaron::Icon::EyeOff);

  field->setSecret(L"s3cret!");
  click(field->toggle);  // shown
  EXPECT_FALSE(field->textBox->password);
  EXPECT_EQ(field->toggle->icon, kelvaron::Icon::Eye);
  EXPECT_EQ(field->textBox->text, L"s3cret!");
  // A new secret arriving while the old one is shown must mask the field again, or it would appear
  // in plain text.
  field->setSecret(L"other");
  EXPECT_TRUE(field->textBox->password);
  EXPECT_EQ(field->toggle->icon, kelvaron::Icon::EyeOff);

  field->conceal(L"已设置，被控时不显示");
  EXPECT_EQ(field->textBox->text, L"");
  EXPECT_EQ(field->textBox->placeholder, L"已设置，被控时不显示");
  click(field->toggle);
  // An empty note brings back the placeholder given at construction, and the field is masked
  // whatever the click on the eye did before.
  field->conceal(L"");
  EXPECT_EQ(field->textBox->placeholder, L"密码");
  EXPECT_TRUE(field->textBox->password);
  EXPECT_EQ(field->textBox->caret, 0u);
}

}  // namespace
}  // namespace settingstest
