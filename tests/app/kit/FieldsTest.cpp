// Text fields and the title bar on a real window with real input.
#include <cmath>

#include "KitWindow.h"
#include "app/kit/Ink.h"
#include "app/kit/TextField.h"
#include "app/kit/TitleBar.h"
#include "ui/controls/Status.h"
#include "ui/edit/TextBox.h"

namespace {

using kelvaron::Icon;
using kelvaron::IconTool;
using kelvaron::TextField;
using kelvaron::TitleBar;
using kittest::KitWindowTest;

// Checks the geometry and behaviour of text fields and title bars after a real layout pass.
// Widgets are placed at known rectangles, so expected positions can be worked out from paddings
// and tool sizes. A change to a tool, an inset or a label shows in the bounds only after Relayout,
// which therefore comes before the geometry is read. The last test compares screenshots of the
// window before and after it loses the activation.
class KitFields : public KitWindowTest {};

// The edges are given as left, top, right, bottom, not as a size. A mismatch is reported at the
// lines below, not at the caller's.
void expect_rect(const ui::Rect& r, float l, float t, float rt, float b) {
  EXPECT_FLOAT_EQ(r.left, l);
  EXPECT_FLOAT_EQ(r.top, t);
  EXPECT_FLOAT_EQ(r.right, rt);
  EXPECT_FLOAT_EQ(r.bottom, b);
}

TEST_F(KitFields, ToolsStackFromTheRightAndHiddenOnesTakeNoRoom) {
  TextField* f = Place(std::make_unique<TextField>(L"搜索设备", L""), {20, 20, 320, 58});
  EXPECT_FLOAT_EQ(f->textBox->rightInset, 0);
  IconTool* first = f->addTool(Icon::Search);
  Relayout();
  const float W = 300, H = 38;
  // The tool is a 28 DIP square, 6 from the right edge and centred in height: 266 to 294 across
  // and 5 to 33 down in a 300 x 38 field.
  expect_rect(first->bounds, W - 34, (H - 28) / 2, W - 6, (H + 28) / 2);
  // 6 of margin plus 30 for the tool and its gap, less 10, gives 26. A second visible tool adds
  // another 30, which makes the 56 below.
  EXPECT_FLOAT_EQ(f->textBox->rightInset, 26);
  EXPECT_FLOAT_EQ(first->iconSize, 15);
  IconTool* second = f->addTool(Icon::Close);
  first->visible = false;
  Relayout();
  // A hidden tool gets an empty rectangle and the second one moves into the rightmost place.
  expect_rect(first->bounds, 0, 0, 0, 0);
  expect_rect(second->bounds, W - 34, 5, W - 6, 33);
  first->visible = true;
  Relayout();
  // Order of adding decides the place: the first tool is rightmost again, and the second ends at
  // 264, a gap of 2 before the first one's 266.
  expect_rect(second->bounds, W - 64, 5, W - 36, 33);
  EXPECT_FLOAT_EQ(f->textBox->rightInset, 56);
  // The text box still spans the whole field under the tools; rightInset is what keeps the text
  // clear of them.
  expect_rect(f->textBox->bounds, 0, 0, W, H);
}

TEST_F(KitFields, FieldSizeAndTrailingWidget) {
  const ui::LayoutContext& c = host().layoutContext;
  TextField* f = Place(std::make_unique<TextField>(L"", L""), {20, 20, 320, 68});
  f->maxWidth = 66;
  f->setHeight(26);
  EXPECT_FLOAT_EQ(f->Measure(c, 400).width, 66);
  EXPECT_FLOAT_EQ(f->Measure(c, 400).height, 26);
  EXPECT_FLOAT_EQ(f->textBox->height, 26);
  f->maxWidth = 0;
  f->setHeight(48);
  auto button = std::make_unique<kelvaron::ActionButton>(L"连接", kelvaron::ActionButton::Primary, kelvaron::kNoIcon,
                                                         kelvaron::kNoIcon);
  button->minWidth = 88;
  button->height = 46;  // taller than 48 - 2 x 5
  // The button is moved into the field here, so its sizes are set beforehand and later access goes
  // through trailing.
  f->trailing = f->Add(std::move(button));
  f->inset = 5;
  IconTool* tool = f->addTool(Icon::Copy);
  Relayout();
  // In a 300 x 48 field with an inset of 5 the button runs from 207 to 295, and its height is cut
  // from 46 to 38.
  expect_rect(f->trailing->bounds, 300 - 5 - 88, 5, 295, 43);
  expect_rect(tool->bounds, 300 - 5 - 88 - 2 - 28, 10, 300 - 5 - 88 - 2, 38);
  // The button, its inset and gap take 95 and the tool 30; less 10 that is 120.
  EXPECT_FLOAT_EQ(f->textBox->rightInset, 5 + 88 + 2 + 30 - 10);
}

TEST_F(KitFields, ShowHideToolTogglesTheMaskAndItsIcon) {
  kvtest::AnimationsOff still;
  kelvaron::SecretField* f = Place(std::make_unique<kelvaron::SecretField>(L"密码"), {20, 20, 320, 58});
  f->textBox->SetText(L"kelvaron8");
  ASSERT_TRUE(f->toggle);
  EXPECT_TRUE(f->textBox->password);
  EXPECT_EQ(f->toggle->tooltip, L"显示 / 隐藏");
  EXPECT_EQ(f->tools.size(), 1u);
  const ui::Rect r = f->toggle->bounds;
  // The tool's bounds are relative to the field, which is placed at (20, 20), so 20 is added to
  // reach window coordinates.
  ClickAt(20 + (r.left + r.right) / 2, 20 + (r.top + r.bottom) / 2);
  ASSERT_TRUE(kvtest::pump_until([&] { return !f->textBox->password; }));
  EXPECT_EQ(f->toggle->icon, Icon::Eye);
  ClickAt(20 + (r.left + r.right) / 2, 20 + (r.top + r.bottom) / 2);
  ASSERT_TRUE(kvtest::pump_until([&] { return f->textBox->password; }));
  EXPECT_EQ(f->toggle->icon, Icon::EyeOff);
  // Toggling the mask twice must leave the text itself untouched.
  EXPECT_EQ(f->textBox->text, L"kelvaron8");
  // A field already masked gets exactly one show/hide tool.
  TextField* plain = Place(std::make_unique<TextField>(L"", L"x"), {20, 80, 320, 118});
  // The mask is set by hand first, so MakePassword must not take it as a sign that the tool is
  // already there.
  plain->textBox->password = true;
  plain->MakePassword();
  EXPECT_EQ(plain->tools.size(), 1u);
  EXPECT_TRUE(plain->textBox->password);
}

TEST_F(KitFields, TitleBarToolsFollowTheButtonBits) {
  TitleBar* close = Place(std::make_unique<TitleBar>(Icon::Terminal, L"终端", TitleBar::CloseButton), {0, 0, 640, 40});
  int tools = 0;
  for (const auto& c : close->children) tools += dynamic_cast<IconTool*>(c.get()) != nullptr;
  EXPECT_EQ(tools, 1);
  ASSERT_TRUE(close->closeTool);
  EXPECT_EQ(close->closeTool->style, IconTool::TitleClose);
  EXPECT_FALSE(close->maximizeTool);
  // This bar has no maximize tool, so the call must cope with the null pointer.
  close->setMaximized(true);
  TitleBar* all = Place(std::make_unique<TitleBar>(kelvaron::kNoIcon, L"文件传输", TitleBar::AllButtons), {0, 40, 640, 80});
  ASSERT_TRUE(all->maximizeTool);
  // Without an icon the mark is hidden and gives up its room, so the title begins at the padding
  // of 12.
  EXPECT_FALSE(all->mark->visible);
  EXPECT_FLOAT_EQ(all->titleLabel->AbsoluteRect().left, 12) << "the title starts at the left padding";
  EXPECT_FLOAT_EQ(all->closeTool->AbsoluteRect().right, 640 - 6);
  EXPECT_FLOAT_EQ(all->closeTool->Width(), 38);
  EXPECT_FLOAT_EQ(all->closeTool->Height(), 32);
  all->setMaximized(true);
  EXPECT_EQ(all->maximizeTool->icon, Icon::Restore);
  EXPECT_EQ(all->maximizeTool->tooltip, L"向下还原");
  all->setMaximized(false);
  EXPECT_EQ(all->maximizeTool->icon, Icon::Maximize);
  EXPECT_EQ(all->maximizeTool->tooltip, L"最大化");
  int minimized = 0;
  all->onMinimize = [&] { ++minimized; };
  int i = 0;
  for (const auto& c : all->children) {
    // The counter rises only for children that are icon tools, since the cast is tested first.
    // This clicks the first such tool, which must be the minimize one; a tool added before it
    // would be clicked instead.
    if (auto* t = dynamic_cast<IconTool*>(c.get()); t && i++ == 0) t->onClick();
  }
  EXPECT_EQ(minimized, 1);
}

// Another window taking the activation turns the mark and the labels to the
// muted text colour, with no call from the owner.
TEST_F(KitFields, TitleBarMutesWhenItsWindowIsInactive) {
  TitleBar* bar = Place(std::make_unique<TitleBar>(Icon::Message, L"远程聊天窗口", TitleBar::AllButtons), {0, 0, 640, 40});
  bar->statusLabel->text = L"不保存记录";
  Relayout();
  theme::current();
  const uint32_t accent = kvtest::argb(kelvaron::inkColor(kelvaron::Ink::Accent));
  const uint32_t muted = kvtest::argb(theme::palette.textTertiary);
  const uint32_t text = kvtest::argb(theme::palette.text);
  const ui::Rect mark = bar->mark->AbsoluteRect();
  const ui::Rect title = bar->titleLabel->AbsoluteRect();
  // The samples below are taken from these rectangles, so the mark's position is confirmed first.
  ASSERT_FLOAT_EQ(mark.left, 12);
  // Pixels of the mark that are exactly a colour, and title pixels near one.
  auto count = [&](const kvtest::Pixels& px, const ui::Rect& r, uint32_t colour, int tolerance) {
    int n = 0;
    // Steps of 1 / scale DIP move one physical pixel at a time; at a scale of 1.5 that is two
    // thirds of a DIP.
    for (float y = r.top; y < r.bottom; y += 1 / window().scale) {
      for (float x = r.left; x < r.right; x += 1 / window().scale) n += kvtest::rgb_distance(At(px, x, y), colour) <= tolerance;
    }
    return n;
  };
  // The first screenshot needs an active window, or it would already show the muted colours.
  ASSERT_TRUE(kvtest::pump_until([] { return host().active; }));
  kvtest::Pixels px = Shot();
  EXPECT_GT(count(px, mark, accent, 0), 10);
  EXPECT_EQ(count(px, mark, muted, 0), 0);
  EXPECT_GT(count(px, title, text, 24), 5);
  // This window takes the activation when it opens and stays open until the second screenshot is
  // done.
  kvtest::TestWindow other;
  ui::WindowOptions o;
  o.width = 200;
  o.height = 120;
  ASSERT_TRUE(other.Open(o));
  ASSERT_TRUE(kvtest::pump_until([] { return !host().active; }));
  px = Shot();
  EXPECT_EQ(count(px, mark, accent, 0), 0);
  EXPECT_GT(count(px, mark, muted, 0), 10);
  // The title is matched with a tolerance of 24 because smoothed glyph edges are rarely the exact
  // colour; the mark is matched exactly.
  EXPECT_EQ(count(px, title, text, 24), 0);
  EXPECT_GT(count(px, title, muted, 24), 5);
}

}  // namespace
