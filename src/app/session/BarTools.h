// The session tools the title bar and the float bar both carry: the status
// caps, the security tool, the statistics chip, the seven tool buttons and,
// in mini mode, the pin and exit-mini tools. Room running short shrinks the
// group step by step: caps turn compact, then tools hide, then the chip
// narrows to its bars.
//
// UI thread only. Sizes in DIPs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "app/session/BarModel.h"
#include "ui/widget/Widget.h"

namespace kelvaron {

class IconTool;
class PillButton;
class StatsChip;

class BarTools : public ui::Widget {
 public:
  explicit BarTools(bool floatBar);
  ~BarTools() override;

  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  void Layout(const ui::LayoutContext& context) override;
  void Paint(ui::Painter& painter) override;
  void PaintOver(ui::Painter& painter) override;
  void OnTimer() override;

  void apply(const BarModel& model);
  void setMini(bool on);
  void setCollapse(int level);
  // The highest collapse level: 1 in mini mode, else 6 + the visible caps.
  int highestLevel() const;
  int visibleCaps() const;
  float widthFor(int level);
  // The recording cap's label now.
  std::wstring recordingLabel() const;

  std::function<void(BarTool)> onTool;
  std::function<void(BarCap)> onCap;
  std::function<void()> onSecurity;
  std::function<void()> onPin;
  std::function<void()> onExitMini;
  std::function<void(bool)> onChipHover;

  bool floatVariant;
  bool mini = false;
  bool pinAvailable = false;
  std::array<IconTool*, kBarToolCount> tools{};
  std::array<PillButton*, kBarCapCount> caps{};
  std::array<bool, kBarCapCount> capActive{};
  std::array<std::wstring, kBarCapCount> capLabels;
  IconTool* pin = nullptr;
  IconTool* exitMini = nullptr;
  IconTool* security = nullptr;
  StatsChip* chip = nullptr;
  int64_t recordingStart = 0;
  int collapse = 0;
  float separatorX = -1;
  bool ended = false;

 private:
  struct CapWidth {
    float width = 0;
    std::wstring digits;
    float scale = 0;
  };
  float capWidth(size_t cap, bool compact);
  // Places the elements for a level from x; returns the end. With `place`
  // false only measures.
  float run(int level, float x, float height, bool place);
  void refreshRecording();

  PillButton* measurer_ = nullptr;
  std::array<CapWidth, kBarCapCount> capCache_{};
  ui::LayoutContext context_{};
  bool opacityPushed_ = false;
};

}  // namespace kelvaron
