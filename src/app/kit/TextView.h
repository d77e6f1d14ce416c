// The passive text and icon widgets: static text in a colour index, the tone
// label with a dot, an icon in a colour index and an icon on a small tile;
// plus the helper that fixes a combo box's width.
//
// UI thread only.
#pragma once

#include <string>

#include "app/kit/Icons.h"
#include "app/kit/Ink.h"
#include "ui/widget/Widget.h"

namespace ui {
class ComboBox;
}

namespace kelvaron {

class TextView : public ui::Widget {
 public:
  TextView(std::wstring viewText, int viewStyle, int viewInk);
  ~TextView() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;

  // Nothing for the same text; otherwise replaces it and lays the window out again.
  void setText(const std::wstring& value);

  std::wstring text;
  int style;  // ui::TextStyle
  int ink;
  bool wrap = false;
  int align = 0;  // 0 leading, 1 centre, 2 trailing
  float letterSpacing = 0;
  float minWidth = 0;
};

class Pill : public ui::Widget {
 public:
  enum Tone : int { Success = 0, Neutral = 1, Warning = 2, Danger = 3, Accent = 4 };

  Pill(std::wstring pillText, int pillTone, bool tint);
  ~Pill() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;

  // Nothing when both are unchanged; otherwise replaces them and lays out again.
  void set(const std::wstring& value, int valueTone);

  std::wstring text;
  int tone;
  bool tintText;
  bool compact = false;
};

class IconView : public ui::Widget {
 public:
  IconView(Icon viewIcon, float viewSize, int viewInk) : icon(viewIcon), size(viewSize), ink(viewInk) {}
  ~IconView() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;

  Icon icon;
  float size;
  int ink;
};

class IconTile : public IconView {
 public:
  IconTile(Icon tileIcon, float tileSize) : IconView(tileIcon, tileSize, Ink::Secondary) {}
  void Paint(ui::Painter& painter) override;
};

IconView* makeIconView(ui::Widget* parent, Icon icon, float size, int ink);
IconTile* makeIconTile(ui::Widget* parent, Icon icon, float size);

// Gives the combo box a fixed width and lays the window out again.
void setComboWidth(ui::ComboBox* combo, float width);

}  // namespace kelvaron
