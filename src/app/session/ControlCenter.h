// The control center: the session window's popup of every session action
// and every picture, input and window setting, on six tabs ("画面", "输入",
// "协作", "安全", "系统", "窗口"). It owns no session logic: the window hands
// it a CcState snapshot whenever something changes and carries out what the
// popup reports through its callbacks; labels, icons and kinds come from the
// action table, availability and texts from the rules (CcState.h).
//
// Split by concern:
//   ControlCenter.cpp        the content, its pages, firing, height and showing
//   ControlCenterSync.cpp    bringing the widgets in line with the snapshot
//
// UI thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/kit/Box.h"
#include "app/kit/PopupPanel.h"
#include "app/session/CcState.h"
#include "app/session/RemoteView.h"
#include "ui/scroll/ScrollView.h"

namespace ui {
class Tabs;
}

namespace kelvaron {

class ActionButton;
class ChipGroup;
class SecurityRow;
class TextField;
class TextView;
class ToggleTile;

constexpr wchar_t kControlCenterClass[] = L"KelvaronControlCenter";
constexpr float kControlCenterWidthDip = 440;
constexpr float kCcMinPageHeight = 120;
constexpr uint32_t kAllDisplays = 0xFFFFFFFE;

// A closed popup opens again only 250 ms after it was hidden, so that the
// click that closed it does not open it again.
constexpr uint64_t kPopupReopenMs = 250;
inline bool popup_may_reopen(const PopupPanel& panel) {
  return panel.lastHidden == 0 || GetTickCount64() - panel.lastHidden >= kPopupReopenMs;
}

// A scroller that answers its fixed height (when above 0) or its content's.
class ScrollBox : public ui::ScrollView {
 public:
  ui::Size Measure(const ui::LayoutContext& context, float availableWidth) override;
  float fixedHeight = 0;
};

// The zoom a number field's text asks for: its leading integer n / 100
// within 0.25..8 when n >= 1, else `current`.
float zoom_from_text(const std::wstring& text, float current);
// The values the chips of choice row 0..8 stand for (none for the
// displays, whose chips are the host's).
const std::vector<float>& cc_choice_values(int choice);
// The leading decimal integer of a text; 0 without one.
int leading_number(const std::wstring& text);

class ControlCenter : public PopupPanel {
 public:
  ControlCenter();
  ~ControlCenter() override;

  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  void prepareLayout(float width, float maxHeight) override;
  void onShown() override;

  // Copies the snapshot and, once the pages exist, refreshes and re-places.
  void setState(const CcState& next);
  void setSplitState(bool isDetached, bool available);
  // A click on any tile, button or security row.
  void fire(CcAction action);
  void refresh();
  // Places a visible panel again, leaving compact mode when its top moved.
  void reposition();
  // The current tab and page; the page scrolls back to its top.
  void selectTab(int index);

  std::function<void(CcAction)> onAction;
  std::function<void(uint32_t)> onDisplay;
  std::function<void(int)> onQuality;
  std::function<void(int)> onBitrate;
  std::function<void(int)> onColour;
  std::function<void(int)> onSharpen;
  std::function<void(int)> onOpacity;
  std::function<void(int)> onFrameRate;
  std::function<void(float)> onZoom;
  std::function<void(int)> onClipboard;
  std::function<void(int)> onPointer;

  CcState state;
  std::wstring zoomText;
  std::wstring bitrateText;
  std::vector<std::wstring> displayNames;
  std::vector<uint32_t> displayValues;
  int tab = 0;
  bool compact = false;
  bool detached = false;
  bool splitAvailable = false;

  TextView* subtitle = nullptr;
  ui::Tabs* tabs = nullptr;
  Box* header = nullptr;
  Box* hint = nullptr;
  Box* footer = nullptr;
  ScrollBox* scroller = nullptr;
  PageStack* pages = nullptr;
  Box* displayRow = nullptr;
  ActionButton* switchDisplay = nullptr;
  std::array<ChipGroup*, kCcChoiceCount> chips{};
  std::array<TextView*, kCcChoiceCount> values{};
  TextField* bitrateField = nullptr;
  TextView* bitrateUnit = nullptr;
  TextField* zoomField = nullptr;
  std::array<ToggleTile*, kCcActionCount> tiles{};
  std::array<ActionButton*, kCcActionCount> buttons{};
  std::array<SecurityRow*, 4> securityRows{};

 private:
  std::unique_ptr<ui::Widget> buildTab(int index);
  void buildSecurity(Box* page);
  void buildWindow(Box* page);
  void addTiles(Box* page, int group);
  void addTile(Box* row, CcAction action);
  void addButton(Box* row, CcAction action);
  Box* addChoice(Box* page, int index, const std::wstring& label);
  void addZoomEdit(Box* labelRow);
  void addBitrateEdit(Box* labelRow);
  void chooseChip(int choice, int index);
  void applyZoomText();
  void applyBitrateText();
  void syncActions();
  void syncDisplays();
  void syncChoices();
  void syncFields();
  void syncSplit();
  float pagesHeight(float width);
};

// A digits-only number field of three characters at most in the box, which
// selects its text on focus and applies on Enter and when it loses focus.
TextField* number_edit(Box* box, const std::wstring& placeholder, const std::wstring& tip,
                       std::function<void()> apply);

}  // namespace kelvaron
