// One option of the settings page: a label line (label, lock mark, apply tag,
// info mark) over a hint, the control slot at the right, a full-width area
// under it and a status line; rows of one card are parted by hairlines. The
// info mark is the small circled "i" whose tooltip explains the option.
//
// UI thread only.
#pragma once

#include <string>
#include <vector>

#include "app/kit/Box.h"

namespace ui {
class ComboBox;
class Switch;
}  // namespace ui

namespace kelvaron {

class IconView;
class TextView;

constexpr wchar_t kRowLockTooltip[] = L"被控期间只读";
constexpr int kApplyNoTag = 0;
constexpr int kApplyNextConnect = 1;
constexpr int kApplyRestart = 2;

class InfoMark : public ui::Widget {
 public:
  ~InfoMark() override;
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Paint(ui::Painter& painter) override;
  bool WantsMouse() const override { return true; }
};

class SettingRow : public Box {
 public:
  // applyNote: kApplyNoTag, kApplyNextConnect ("下次连接生效") or kApplyRestart ("重启后生效").
  SettingRow(const std::wstring& label, const std::wstring& rowHint, int applyNote);
  ~SettingRow() override;

  // The hairline above the row, unless it is the first visible child of its parent.
  void Paint(ui::Painter& painter) override;

  // Nothing for the same text; an empty text hides the hint line.
  void setHint(const std::wstring& text);
  // Makes the info mark on first use; an empty text hides it.
  void setInfo(const std::wstring& text);
  // A switch without a label, or a combo box of the texts, in the control slot.
  ui::Switch* addSwitch();
  ui::ComboBox* addCombo(const std::vector<std::wstring>& texts, float width = 168);
  // The control slot, shown.
  Box* slot();
  // The area under the row, shown.
  Box* area();
  // The status line: shown exactly while the text is not empty.
  void setNote(const std::wstring& text);

  std::wstring hint;
  Box* labelLine = nullptr;
  TextView* labelView = nullptr;
  TextView* hintView = nullptr;
  IconView* lockMark = nullptr;
  InfoMark* infoMark = nullptr;
  Box* controls = nullptr;
  Box* below = nullptr;
  TextView* note = nullptr;
  bool lockedWhileControlled = false;
  float indent = 0;
};

}  // namespace kelvaron
