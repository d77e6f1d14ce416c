/*
 * Builds the popup's widget tree, turns input on it into callbacks and works out how tall it may
 * be. CreateContent makes the header, one page per tab and the footer, and keeps raw pointers to
 * the widgets in arrays indexed by action or choice number; refresh() later writes the state
 * snapshot through those pointers. Clicks leave through fire() and chooseChip(), typed numbers
 * through applyZoomText() and applyBitrateText(). Height comes from prepareLayout(), which sizes
 * the page area for the tallest tab, or for the current one in compact mode. The state can be set
 * before the content exists, because the pointers are checked or the refresh is held back until
 * then.
 */
#include "app/session/ControlCenter.h"

#include <algorithm>
#include <cmath>
#include <cwctype>

#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/session/SecurityCard.h"
#include "ui/controls/Tabs.h"
#include "ui/draw/Painter.h"
#include "ui/draw/TextStyles.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "core/store/KeyRules.h"
#include "ui/widget/Host.h"

namespace kelvaron {

namespace {

constexpr int kHintStyle = static_cast<int>(ui::TextStyle::Caption);
constexpr int kBodyStyle = static_cast<int>(ui::TextStyle::Body);
constexpr float kFieldWidth = 66;
// Three digits are enough for the upper bounds the two fields announce, 800 and 500.
constexpr size_t kFieldDigits = 3;

// The position here is the tab index that buildTab() switches on, so reordering the labels means
// reordering its cases too.
const wchar_t* const kTabLabels[kCcTabCount] = {L"画面", L"输入", L"协作", L"安全", L"系统", L"窗口"};

// The content root: Ctrl+Tab walks the tabs, other keys scroll the page.
class Root : public Box {
 public:
  explicit Root(ControlCenter* panel) : Box(Vertical, 0, Stretch), owner(panel) {}
  bool OnKeyDown(const ui::KeyEvent& e) override {
    if (e.vk == VK_TAB && e.ctrl && !e.alt) {
      const int n = static_cast<int>(kCcTabCount);
      // Adding n - 1 steps back without a negative remainder: with six tabs, Shift on tab 0 gives
      // (0 + 5) % 6 = 5, and a forward step from tab 5 gives 6 % 6 = 0.
      owner->selectTab((owner->tab + (e.shift ? n - 1 : 1)) % n);
      // Focus goes to the tab strip, which stays on screen, rather than remaining on a widget of
      // the page just left.
      if (ui::Host* h = FindHost()) h->SetFocus(owner->tabs, ui::FocusByKeyboard);
      return true;
    }
    return owner->scroller && owner->scroller->OnKeyDown(e);
  }
  ControlCenter* owner;
};

// Draws just the tinted background and border; the text and the reset button are children that
// CreateContent adds.
class HintStrip : public Box {
 public:
  HintStrip() : Box(Horizontal, 8, Center) {}
  void Paint(ui::Painter& painter) override {
    const ui::Rect r{0, 0, Width(), Height()};
    painter.FillRoundRect(r, 10, theme::toneSoft(theme::Info));
    painter.StrokeRoundRect(r, 10, theme::toneBorder(theme::Info), 1);
  }
};

// Labels pair by position with the values in cc_choice_values(), so both lists must change
// together. Choice 0 falls to the empty default because its chips are display names taken from the
// state.
std::vector<std::wstring> choice_labels(int choice) {
  switch (choice) {
    case 1: return {L"自动", L"原画", L"高清", L"流畅", L"自定义码率"};
    case 2: return {L"自动", L"30 fps", L"60 fps", L"90 fps", L"144 fps", L"240 fps", L"360 fps"};
    case 3: return {L"适应窗口", L"100%", L"150%", L"200%", L"300%"};
    case 4: return {L"常规", L"真彩"};
    case 5: return {L"关", L"轻", L"中", L"强"};
    case 6: return {L"智能", L"本机指针", L"对方指针"};
    case 7: return {L"双向", L"仅发送", L"仅接收", L"不同步"};
    case 8: return {L"100%", L"90%", L"75%", L"60%", L"45%"};
    default: return {};
  }
}

}  // namespace

ui::Size ScrollBox::Measure(const ui::LayoutContext& context, float availableWidth) {
  // A height set by prepareLayout() wins, which makes a longer page scroll inside it. Without one
  // the content decides, rounded up so that 300.2 asks for 301 and loses no fraction.
  if (fixedHeight > 0) return {availableWidth, fixedHeight};
  const float h = content ? content->Measure(context, availableWidth).height : 0;
  return {availableWidth, std::ceil(h)};
}

// Chip order is display order, not numeric order: in row 7 chip 3 stands for 0 and chip 0 for 1.
// Row 0 is empty and doubles as the answer for an index out of range, so callers can compare their
// chip index with size() and need no other check.
const std::vector<float>& cc_choice_values(int choice) {
  static const std::vector<float> kValues[kCcChoiceCount] = {
      {},
      {0, 1, 2, 3, 4},
      {0, 30, 60, 90, 144, 240, 360},
      {0, 1, 1.5f, 2, 3},
      {0, 1},
      {0, 40, 80, 150},
      {0, 1, 2},
      {1, 2, 3, 0},
      {100, 90, 75, 60, 45},
  };
  return kValues[choice >= 0 && choice < static_cast<int>(kCcChoiceCount) ? choice : 0];
}

int leading_number(const std::wstring& text) {
  long long n = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    // Capping after each digit keeps the next multiplication far from overflow, however long the
    // text is. "12ab" stops at the letter and gives 12.
    n = std::min(n * 10 + (c - L'0'), 1000000LL);
  }
  return static_cast<int>(n);
}

float zoom_from_text(const std::wstring& text, float current) {
  const int n = leading_number(text);
  // Empty text and "0" both mean no request and keep the current zoom. "125" gives 1.25, while
  // "10" gives 0.1 and is raised to kMinZoom.
  if (n < 1) return current;
  return std::clamp(static_cast<float>(n) / 100.0f, kMinZoom, kMaxZoom);
}

// Returns a pointer into the box, which owns the field. The callback is stored twice, for Enter
// and for focus loss, so Enter followed by leaving the field runs it twice; it must therefore
// tolerate a repeat, as the two apply methods do by comparing with the state first.
TextField* number_edit(Box* box, const std::wstring& placeholder, const std::wstring& tip,
                       std::function<void()> apply) {
  TextField* field = box->Add(std::make_unique<TextField>(placeholder, L""));
  field->maxWidth = kFieldWidth;
  field->setHeight(28);
  field->tooltip = tip;
  ui::TextBox* text = field->textBox;
  text->tooltip = tip;
  text->charFilter = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
  text->maxLength = kFieldDigits;
  text->selectAllOnFocus = true;
  // The lambda may hold the raw text pointer because the text box itself owns the lambda.
  // Selecting the text afterwards lets the next digits replace the applied number.
  text->onSubmit = [text, apply](const std::wstring&) {
    apply();
    text->SelectAll();
    text->Refresh();
  };
  text->onBlur = [apply] { apply(); };
  return field;
}

ControlCenter::ControlCenter() {
  className = kControlCenterClass;
  preferredWidth = kControlCenterWidthDip;
}

ControlCenter::~ControlCenter() = default;

// Widgets are owned by the returned tree; the members set here are plain pointers into it and are
// valid only as long as that tree lives.
std::unique_ptr<ui::Widget> ControlCenter::CreateContent(ui::Host&) {
  auto root = std::make_unique<Root>(this);

  header = makeBox(root.get(), Box::Vertical, 10, Box::Stretch);
  header->padding = {16, 14, 16, 6};
  auto* titleRow = makeBox(header, Box::Horizontal, 8, Box::Center);
  titleRow->Add(std::make_unique<IconView>(static_cast<Icon>(103), 16, Ink::Text));
  titleRow->Add(std::make_unique<TextView>(L"控制中心", static_cast<int>(ui::TextStyle::Subtitle), Ink::Text));
  subtitle = titleRow->Add(std::make_unique<TextView>(L"", kBodyStyle, Ink::Secondary));
  subtitle->align = 2;
  subtitle->flex = 1;
  tabs = header->Add(std::make_unique<ui::Tabs>(std::vector<std::wstring>(kTabLabels, kTabLabels + kCcTabCount)));
  tabs->stretch = true;
  tabs->Select(tab, false);
  tabs->onSelect = [this](int index) { selectTab(index); };
  hint = header->Add(std::make_unique<HintStrip>());
  hint->padding = {12, 8, 8, 8};
  // Hidden until prepareLayout() finds the reset action enabled while the panel is not on screen.
  hint->visible = false;
  auto* hintText = hint->Add(std::make_unique<TextView>(cc_tile_text(19, *current_key_rules()), kBodyStyle, Ink::Text));
  hintText->flex = 1;
  hintText->wrap = true;
  auto* reset = hint->Add(std::make_unique<ActionButton>(L"还原默认", ActionButton::Outline, kNoIcon, kNoIcon));
  reset->height = 28;
  reset->onClick = [this] { fire(CcAction::ResetDefaults); };

  scroller = root->Add(std::make_unique<ScrollBox>());
  auto stack = std::make_unique<PageStack>();
  // The pointer is taken before the stack is moved into the scroller, which owns it from then on.
  pages = stack.get();
  scroller->SetContent(std::move(stack));
  // Every page is built up front, so refresh() can update the hidden ones too and pagesHeight()
  // can measure the tallest. Page order must equal tab order.
  for (int i = 0; i < static_cast<int>(kCcTabCount); ++i) pages->add(buildTab(i));
  pages->select(tab);

  root->Add(std::make_unique<Divider>());
  footer = makeBox(root.get(), Box::Horizontal, 8, Box::Center);
  footer->padding = {16, 12, 16, 14};
  // Equal minimum and maximum widths pin the button's size, which leaves the flexible spacer
  // between the buttons to take up the rest of the row. Registering the button under its action
  // lets syncActions() enable it.
  const auto footerButton = [this](CcAction action, int kind, float width) {
    const CcActionInfo& info = cc_action_info(action);
    auto* b = footer->Add(std::make_unique<ActionButton>(info.label, kind, info.icon, kNoIcon));
    b->height = 34;
    b->minWidth = width;
    b->maxWidth = width;
    b->onClick = [this, action] { fire(action); };
    buttons[static_cast<size_t>(action)] = b;
  };
  footerButton(CcAction::NewSession, ActionButton::Ghost, 108);
  footerButton(CcAction::OpenMainWindow, ActionButton::Ghost, 124);
  addSpacer(footer, 0, 0)->flex = 1;
  footerButton(CcAction::Disconnect, ActionButton::Danger, 108);

  // Runs last because it needs the pages and widgets; it brings in a snapshot that setState()
  // stored before the content existed.
  refresh();
  return root;
}

// Tabs without a case of their own hold nothing but the tiles of their group. The returned page is
// not attached yet; CreateContent adds it to the stack.
std::unique_ptr<ui::Widget> ControlCenter::buildTab(int index) {
  auto page = std::make_unique<Box>(Box::Vertical, 12, Box::Stretch);
  page->padding = {16, 6, 16, 12};
  Box* p = page.get();
  switch (index) {
    case 0: {
      displayRow = addChoice(p, 0, L"对方显示器");
      const CcActionInfo& sw = cc_action_info(CcAction::SwitchDisplay);
      // The first child of a choice is its label row, as addChoice() builds it, so the button
      // lands beside the label and not among the chips.
      switchDisplay = displayRow->children.front()->Add(
          std::make_unique<ActionButton>(sw.label, ActionButton::Ghost, sw.icon, kNoIcon));
      switchDisplay->height = 28;
      switchDisplay->onClick = [this] { fire(CcAction::SwitchDisplay); };
      Box* quality = addChoice(p, 1, L"画质");
      // The cast relies on addChoice() making the label row with makeBox(); a different first
      // child there would break it.
      addBitrateEdit(static_cast<Box*>(quality->children.front().get()));
      addChoice(p, 2, L"帧率");
      Box* zoom = addChoice(p, 3, L"显示比例");
      addZoomEdit(static_cast<Box*>(zoom->children.front().get()));
      auto* pair = makeBox(p, Box::Horizontal, 16, Box::Start);
      addChoice(pair, 4, L"色彩")->flex = 1;
      addChoice(pair, 5, L"画面锐化")->flex = 1;
      addTiles(p, 0);
      auto* shots = makeBox(p, Box::Horizontal, 8, Box::Center);
      for (CcAction a : {CcAction::SaveScreenshot, CcAction::CopyScreenshot, CcAction::RefreshPicture}) addButton(shots, a);
      break;
    }
    case 1: {
      addTiles(p, 1);
      addChoice(p, 6, L"鼠标指针");
      addChoice(p, 7, L"剪贴板");
      auto* row = makeBox(p, Box::Horizontal, 8, Box::Stretch);
      addTile(row, CcAction::TypeClipboard);
      addSpacer(row, 0, 0)->flex = 1;
      break;
    }
    case 3:
      buildSecurity(p);
      break;
    case 5:
      buildWindow(p);
      break;
    default:
      addTiles(p, index);
      break;
  }
  return page;
}

// Row i must describe the same item as entry i of cc_security_summary(), since syncActions() pairs
// them by index. kItems may not exceed the four slots of securityRows.
void ControlCenter::buildSecurity(Box* page) {
  for (int i = 0; i < SecurityCard::kItems; ++i) {
    if (i > 0) page->Add(std::make_unique<Divider>());
    const CcAction action = security_action(i);
    auto* row = page->Add(std::make_unique<SecurityRow>(action, cc_action_state(action, state).on));
    // The row's own new value is ignored: the action is reported, and the row takes its position
    // from the state at the next update.
    row->onToggle = [this, action](bool) { fire(action); };
    securityRows[static_cast<size_t>(i)] = row;
  }
}

void ControlCenter::buildWindow(Box* page) {
  addTiles(page, 5);
  addChoice(page, 8, L"窗口不透明度");
}

void ControlCenter::addTiles(Box* page, int group) {
  auto* grid = makeBox(page, Box::Vertical, 8, Box::Stretch);
  const std::vector<CcAction>& actions = cc_tab_actions(group);
  // Two tiles per row. With three actions the second row holds one tile and a spacer of equal
  // flex, so the last tile keeps half the width instead of stretching across.
  for (size_t i = 0; i < actions.size(); i += 2) {
    auto* row = makeBox(grid, Box::Horizontal, 8, Box::Stretch);
    addTile(row, actions[i]);
    if (i + 1 < actions.size()) {
      addTile(row, actions[i + 1]);
    } else {
      addSpacer(row, 0, 0)->flex = 1;
    }
  }
}

// An action has one slot in the tiles array, so a second tile for the same action would replace
// the first there and the first would no longer be updated.
void ControlCenter::addTile(Box* row, CcAction action) {
  const CcActionInfo& info = cc_action_info(action);
  auto* tile = row->Add(std::make_unique<ToggleTile>(info.icon, info.label));
  tile->flex = 1;
  // The low byte of kind tells whether the tile carries a switch, the next byte whether it is
  // styled as dangerous: 0x100 means no switch and dangerous, 0x001 a switch and not dangerous.
  tile->noSwitch = (info.kind & 0xFF) == 0;
  tile->danger = ((info.kind >> 8) & 0xFF) == 1;
  tile->onClick = [this, action] { fire(action); };
  tiles[static_cast<size_t>(action)] = tile;
}

void ControlCenter::addButton(Box* row, CcAction action) {
  const CcActionInfo& info = cc_action_info(action);
  auto* b = row->Add(std::make_unique<ActionButton>(info.label, ActionButton::Outline, info.icon, kNoIcon));
  b->height = 30;
  b->flex = 1;
  b->maxWidth = 0;
  b->onClick = [this, action] { fire(action); };
  buttons[static_cast<size_t>(action)] = b;
}

// Returns the outer box so that callers can put extra widgets into its first child, the label row.
// The index ties together the labels, the values, the callback in chooseChip() and the state entry
// in syncChoices().
Box* ControlCenter::addChoice(Box* page, int index, const std::wstring& label) {
  auto* choice = makeBox(page, Box::Vertical, 8, Box::Stretch);
  auto* labelRow = makeBox(choice, Box::Horizontal, 8, Box::Center);
  labelRow->Add(std::make_unique<TextView>(label, kHintStyle, Ink::Secondary));
  auto* value = labelRow->Add(std::make_unique<TextView>(L"", kBodyStyle, Ink::Muted));
  value->align = 2;
  value->flex = 1;
  // A half-width choice has no room for its whole hint on the label's line:
  // it goes on in a second line rather than being cut.
  value->wrap = true;
  auto* group = makeChipGroup(choice);
  // Row 0 stays empty here; syncDisplays() fills it from the session's display list.
  if (index > 0) group->setItems(choice_labels(index));
  group->onSelect = [this, index](int chip) { chooseChip(index, chip); };
  chips[static_cast<size_t>(index)] = group;
  values[static_cast<size_t>(index)] = value;
  return choice;
}

void ControlCenter::addZoomEdit(Box* labelRow) {
  zoomField = number_edit(labelRow, L"自定义", L"25%–800%，按回车生效", [this] { applyZoomText(); });
  labelRow->Add(std::make_unique<TextView>(L"%", kHintStyle, Ink::Secondary));
}

void ControlCenter::addBitrateEdit(Box* labelRow) {
  bitrateField = number_edit(labelRow, L"码率", L"1–500 Mbps，按回车生效", [this] { applyBitrateText(); });
  bitrateUnit = labelRow->Add(std::make_unique<TextView>(L"Mbps", kHintStyle, Ink::Secondary));
}

void ControlCenter::applyZoomText() {
  if (!zoomField) return;
  const float zoom = zoom_from_text(zoomField->textBox->text, state.zoom);
  if (zoom != state.zoom && onZoom) {
    // Forgetting the stored text makes a refresh during the callback write the field even while it
    // has focus, as write_field() then sees a change for a non-empty text. The callback is copied
    // so that replacing onZoom while it runs does not destroy the running function.
    zoomText.clear();
    auto callback = onZoom;
    callback(zoom);
  }
  // Drops what was typed in favour of the stored text. Typing 150 ends with an empty field once
  // the state says 1.5, because a chip shows that zoom.
  if (zoomField->textBox->text != zoomText) {
    zoomField->textBox->SetText(zoomText);
    zoomField->textBox->Refresh();
  }
}

void ControlCenter::applyBitrateText() {
  if (!bitrateField) return;
  const int n = leading_number(bitrateField->textBox->text);
  if (n > 0 && n != state.bitrate && onBitrate) {
    // The bitrate's text is never empty, so clearing the stored copy makes the next refresh write
    // the field even if the bitrate stayed as it was. Until then the typed number remains, hence
    // the return.
    bitrateText.clear();
    auto callback = onBitrate;
    callback(n);
    return;
  }
  // Reached for empty text, zero, an unchanged value or no callback: the field goes back to the
  // last text from the state.
  if (bitrateField->textBox->text != bitrateText) {
    bitrateField->textBox->SetText(bitrateText);
    bitrateField->textBox->Refresh();
  }
}

void ControlCenter::chooseChip(int choice, int index) {
  if (index < 0) return;
  const size_t i = static_cast<size_t>(index);
  if (choice == 0) {
    // The chips and displayValues are filled in parallel by syncDisplays(), so the chip index
    // selects the display id.
    if (i < displayValues.size() && onDisplay) {
      auto callback = onDisplay;
      callback(displayValues[i]);
    }
    return;
  }
  const std::vector<float>& v = cc_choice_values(choice);
  if (i >= v.size()) return;
  // Whole numbers suit every choice but zoom, where 1.5 would become 1; case 3 therefore passes
  // the float itself.
  const int whole = static_cast<int>(v[i]);
  const auto raise = [whole](const std::function<void(int)>& f) {
    auto callback = f;
    if (callback) callback(whole);
  };
  switch (choice) {
    case 1: raise(onQuality); break;
    case 2: raise(onFrameRate); break;
    case 3:
      if (onZoom) {
        auto callback = onZoom;
        callback(v[i]);
      }
      break;
    case 4: raise(onColour); break;
    case 5: raise(onSharpen); break;
    case 6: raise(onPointer); break;
    case 7: raise(onClipboard); break;
    case 8: raise(onOpacity); break;
    default: break;
  }
}

// Both the tab strip and Ctrl+Tab arrive here, so the strip is selected again to follow the
// keyboard.
void ControlCenter::selectTab(int index) {
  if (index < 0 || index >= static_cast<int>(kCcTabCount)) return;
  tab = index;
  if (tabs) tabs->Select(index, false);
  if (pages) pages->select(index);
  if (scroller) scroller->ScrollTo(0, false);
  // Outside compact mode the height fits the tallest page and a tab change does not alter it; in
  // compact mode it depends on the tab and the panel must be placed again.
  if (compact && hwnd && IsWindowVisible(hwnd)) place();
}

void ControlCenter::fire(CcAction action) {
  const CcActionInfo& info = cc_action_info(action);
  bool hidden = false;
  // Actions without a switch, plus Fullscreen and MiniMode, call hideIfOwnerHidden() before the
  // action runs and skip the refresh after it. SwitchDisplay is exempt whatever its kind.
  if (action != CcAction::SwitchDisplay &&
      ((info.kind & 0xFF) == 0 || action == CcAction::Fullscreen || action == CcAction::MiniMode)) {
    hideIfOwnerHidden();
    hidden = true;
  }
  auto callback = onAction;
  if (callback) callback(action);
  // Refreshing puts the widgets back to what the state says, also when the owner did not carry out
  // the action. The panel must still exist when the callback returns.
  if (!hidden && pages) refresh();
}

void ControlCenter::setState(const CcState& next) {
  state = next;
  if (pages) {
    refresh();
    reposition();
  }
}

void ControlCenter::setSplitState(bool isDetached, bool available) {
  detached = isDetached;
  splitAvailable = available;
  // Does nothing while the split tile does not exist; the two stored flags are then used by the
  // first refresh.
  syncSplit();
}

float ControlCenter::pagesHeight(float width) {
  if (!host || !pages) return 0;
  float most = 0;
  for (size_t i = 0; i < pages->children.size(); ++i) {
    // Compact mode measures the current page alone; otherwise the tallest page counts, so
    // switching tabs does not resize the popup.
    if (compact && static_cast<int>(i) != tab) continue;
    most = std::max(most, pages->children[i]->Measure(host->layoutContext, width).height);
  }
  return most;
}

void ControlCenter::prepareLayout(float width, float maxHeight) {
  if (!host || !scroller || !header || !footer) return;
  // The hint and compact mode are settled only while the panel is off screen, so a setting changed
  // in the open popup does not make the strip appear and push the page down.
  if (!hwnd || !IsWindowVisible(hwnd)) {
    hint->SetVisible(cc_action_state(CcAction::ResetDefaults, state).enabled);
    compact = false;
  }
  const float content = pagesHeight(width);
  const float room = maxHeight - header->Measure(host->layoutContext, width).height - 1 -
                     footer->Measure(host->layoutContext, width).height;
  // The page area follows the content but stays within the room, and is never under
  // kCcMinPageHeight (120). Content 500.2 with room 430 gives 430, content 80 gives 120, and room
  // 90 still gives 120.
  scroller->fixedHeight = std::min(std::max(kCcMinPageHeight, std::ceil(content)), std::max(kCcMinPageHeight, room));
}

void ControlCenter::onShown() {
  // Discards digits that were typed earlier but not applied.
  if (zoomField && zoomField->textBox->text != zoomText) zoomField->textBox->SetText(zoomText);
  if (bitrateField && bitrateField->textBox->text != bitrateText) bitrateField->textBox->SetText(bitrateText);
  RECT r{};
  // The popup opened above its anchor, so it switches to the current page's height and is placed
  // again.
  if (hwnd && GetWindowRect(hwnd, &r) && r.bottom <= anchorRect.top && !compact) {
    compact = true;
    place();
  }
  if (host && tabs) host->SetFocus(tabs, ui::FocusByProgram);
}

void ControlCenter::reposition() {
  if (!hwnd || !IsWindowVisible(hwnd)) return;
  RECT before{};
  GetWindowRect(hwnd, &before);
  // Comparing the top edge before and after shows whether placing moved a compact panel. If it
  // did, compact mode is dropped and a second pass uses the tallest page.
  place();
  RECT after{};
  GetWindowRect(hwnd, &after);
  if (compact && after.top != before.top) {
    compact = false;
    place();
  }
}

}  // namespace kelvaron
