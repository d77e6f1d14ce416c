/*
 * Lays the text box across the whole field and places the tools over its right end, then tells the
 * box through rightInset how much of that end to keep free of text. The raw pointers in textBox
 * and tools refer to child widgets handed over through Add. SecretField creates its show/hide tool
 * in the constructor, so its methods use toggle without testing it. Mask changes from a click and
 * from code both go through set_mask.
 */
#include "app/kit/TextField.h"

#include <algorithm>
#include <cmath>

#include "ui/edit/TextBox.h"

namespace kelvaron {
namespace {

constexpr float kFieldTool = 28;
constexpr float kFieldToolStep = 30;
constexpr float kFieldToolIcon = 15;
constexpr float kFieldRightPad = 6;
constexpr float kFieldTextGap = 10;

// Turns the mask on or off and keeps the shown text and caret right.
void set_mask(ui::TextBox* box, bool masked) {
  box->password = masked;
  // The layout must match the new mask state before the caret is scrolled into view.
  box->RebuildLayout();
  box->ScrollToCaret();
  box->Invalidate();
}

}  // namespace

TextField::TextField(std::wstring placeholder, std::wstring text) {
  textBox = Add(std::make_unique<ui::TextBox>(std::move(placeholder), std::move(text)));
  textBox->height = height;
  MarkLayoutDirty();
}

TextField::~TextField() = default;

ui::Size TextField::Measure(const ui::LayoutContext& c, float A) {
  // A maxWidth of 0 means no limit; a positive one can narrow the offer but never widen it.
  if (maxWidth > 0 && maxWidth <= A) A = maxWidth;
  for (const std::unique_ptr<ui::Widget>& child : children) child->Measure(c, A);
  return {A, height};
}

void TextField::Layout(const ui::LayoutContext& c) {
  const float s = c.scale > 0 ? c.scale : 1.0f;
  // Rounds to whole device pixels so that edges stay sharp: at scale 1.5, 10.2 becomes 15.3, then
  // 15, and returns as 10.
  auto snap = [s](float v) { return std::round(v * s) / s; };
  auto place = [&](ui::Widget* w, float l, float t, float r, float b) {
    w->bounds = {snap(l), snap(t), snap(r), snap(b)};
    w->Layout(c);
  };
  const float W = Width();
  const float H = Height();
  // x is the right edge for the next item, moving left. In a field 300 wide with two tools and no
  // trailing widget, they span 266 to 294 and 236 to 264, and x ends at 234.
  float x = W - kFieldRightPad;
  if (trailing && trailing->visible) {
    const ui::Size m = trailing->Measure(c, W / 2);
    const float th = std::min(m.height, H - 2 * inset);
    place(trailing, W - inset - m.width, (H - th) / 2, W - inset, (H + th) / 2);
    x = W - inset - m.width - 2;
  }
  for (IconTool* tool : tools) {
    if (!tool->visible) {
      // A hidden tool takes no room, and its old bounds are cleared.
      tool->bounds = {};
      continue;
    }
    place(tool, x - kFieldTool, (H - kFieldTool) / 2, x, (H + kFieldTool) / 2);
    x -= kFieldToolStep;
  }
  textBox->leftInset = 0;
  // With x at 234 in a width of 300 the inset is 56. With nothing at the right end the sum is 300
  // - 294 - 10 = -4, hence the floor of 0.
  textBox->rightInset = std::max(0.0f, W - x - kFieldTextGap);
  place(textBox, 0, 0, W, H);
  textBox->Invalidate();
}

IconTool* TextField::addTool(Icon icon) {
  IconTool* tool = Add(std::make_unique<IconTool>(icon, IconTool::Toolbar, kFieldTool));
  tool->iconSize = kFieldToolIcon;
  tools.push_back(tool);
  tool->Invalidate();
  MarkLayoutDirty();
  return tool;
}

void TextField::setHeight(float h) {
  height = h;
  textBox->height = h;
  MarkLayoutDirty();
}

IconTool* TextField::addShowHideTool() {
  if (!textBox->password) set_mask(textBox, true);
  IconTool* tool = addTool(Icon::EyeOff);
  tool->tooltip = kShowHideTooltip;
  // The handler is stored in the tool and captures pointers to two children of the field, not the
  // field itself.
  ui::TextBox* box = textBox;
  tool->onClick = [box, tool] {
    set_mask(box, !box->password);
    tool->icon = box->password ? Icon::EyeOff : Icon::Eye;
    tool->Invalidate();
  };
  return tool;
}

void TextField::MakePassword() { addShowHideTool(); }

TextField* makeTextField(ui::Widget* parent, std::wstring placeholder) {
  return parent->Add(std::make_unique<TextField>(std::move(placeholder), std::wstring()));
}

SecretField::SecretField(std::wstring placeholder)
    : TextField(placeholder, std::wstring()), defaultPlaceholder(placeholder) {
  toggle = addShowHideTool();
}

SecretField::~SecretField() = default;

void SecretField::setMasked(bool masked) {
  // An unchanged mask skips the layout rebuild, while the icon is set in either case.
  if (textBox->password != masked) set_mask(textBox, masked);
  toggle->icon = masked ? Icon::EyeOff : Icon::Eye;
  toggle->Invalidate();
}

void SecretField::conceal(const std::wstring& shown) {
  textBox->SetText(L"");
  textBox->placeholder = shown.empty() ? defaultPlaceholder : shown;
  setMasked(true);
  textBox->Invalidate();
}

void SecretField::setSecret(const std::wstring& secret) {
  textBox->SetText(secret);
  textBox->placeholder = defaultPlaceholder;
  setMasked(true);
  textBox->Invalidate();
}

}  // namespace kelvaron
