// The single-line input of every form: the toolkit's text box filling the
// field, a row of small icon tools and an optional widget at its right end
// (a connect button, say), in one box of fixed height; and the password
// field with its show/hide tool.
//
// UI thread only. The text itself (value, limits, filters, callbacks) is the
// text box's; the field only arranges it.
#pragma once

#include <string>
#include <vector>

#include "app/kit/Buttons.h"
#include "app/kit/Icons.h"
#include "ui/widget/Widget.h"

namespace ui {
class TextBox;
}

namespace kelvaron {

constexpr wchar_t kShowHideTooltip[] = L"显示 / 隐藏";

class TextField : public ui::Widget {
 public:
  TextField(std::wstring placeholder, std::wstring text);
  ~TextField() override;

  // As wide as offered (or maxWidth when smaller), always `height` high.
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;

  // A 28-DIP toolbar tool with a 15-DIP icon; the first added is the rightmost.
  IconTool* addTool(Icon icon);
  void setHeight(float h);
  // Masks the text and adds the show/hide tool.
  void MakePassword();

  ui::TextBox* textBox = nullptr;
  std::vector<IconTool*> tools;
  ui::Widget* trailing = nullptr;
  float inset = 4;
  float height = 38;

 protected:
  // The show/hide tool: toggles the mask and shows EyeOff while masked.
  IconTool* addShowHideTool();
};

TextField* makeTextField(ui::Widget* parent, std::wstring placeholder);

// A stored password's field: masked from the start, with the show/hide tool.
class SecretField : public TextField {
 public:
  explicit SecretField(std::wstring placeholder);
  ~SecretField() override;

  // The mask and the tool's icon (EyeOff masked, Eye shown).
  void setMasked(bool masked);
  // Empties the field (caret to the start, no undo), shows the text as the
  // placeholder (the construction one when empty) and masks.
  void conceal(const std::wstring& shown);
  // The text in place of the field's, the construction placeholder back, masked.
  void setSecret(const std::wstring& secret);

  IconTool* toggle = nullptr;
  std::wstring defaultPlaceholder;
};

}  // namespace kelvaron
