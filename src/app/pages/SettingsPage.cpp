/*
 * Builds the frame of the settings page, a header with tabs and a lock strip above a stack with
 * one scrolling column per tab, and keeps it in step with the page's state. The constructor
 * creates the columns, has the builders fill them and only then loads the record, so the controls
 * exist before values reach them. currentTab, the tab control and the stack have to change
 * together. While the computer is controlled, syncAccessNote locks the marked rows and
 * loadPasswords conceals the password fields. Columns, cards and rows are borrowed pointers to
 * widgets owned by the tree.
 */
#include "app/pages/SettingsPage.h"

#include <memory>

#include "app/kit/Dialog.h"
#include "app/kit/Page.h"
#include "app/kit/Prompts.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/SettingRow.h"
#include "app/shell/Autostart.h"
#include "core/base/Text.h"
#include "ui/controls/ComboBox.h"
#include "ui/controls/Tabs.h"
#include "ui/controls/Toggles.h"
#include "ui/draw/Animation.h"
#include "ui/draw/Painter.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

constexpr wchar_t kConcealedPassword[] = L"已设置，被控时不显示";
constexpr wchar_t kUnreadablePassword[] = L"已保存的密码无法读取，请重新输入";

}  // namespace

void SettingsScroll::OnAnimationFrame() {
  // The base class goes first, so that the page reads the scroll position of this frame.
  ScrollView::OnAnimationFrame();
  if (onScrolled) onScrolled();
}

SettingsPage::SettingsPage() : Box(Vertical, 0, Stretch) {
  header = makeBox(this, Vertical, 10, Stretch);
  header->padding = {20, 6, 20, 10};
  Box* tabRow = makeBox(header, Horizontal, 0, Center);
  tabs = tabRow->Add(std::make_unique<ui::Tabs>(
      std::vector<std::wstring>{L"系统", L"安全", L"会话", L"显示", L"网络", L"关于"}));
  tabs->onSelect = [this](int index) {
    currentTab = index;
    tabs->Select(index, false);
    stack->select(index);
  };
  lockStrip = header->Add(std::make_unique<LockStrip>());
  lockStrip->onUnlock = [this] {
    // Tested at the click, since the main window can set the handler only after this constructor.
    if (onUnlockRequested) onUnlockRequested();
  };

  stack = Add(std::make_unique<PageStack>());
  stack->flex = 1;
  for (int i = 0; i < kSettingsTabCount; ++i) {
    auto scroll = std::make_unique<SettingsScroll>();
    scroll->onScrolled = [this, i] {
      // Only the column on show may decide about the header's divider.
      if (currentTab == i) onScroll();
    };
    // The pointer is taken before the move on the next line empties the unique_ptr.
    scrolls.push_back(scroll.get());
    stack->add(std::move(scroll));
  }
  buildSystem(scrolls[kSettingsTabSystem]->content);
  buildAccess(scrolls[kSettingsTabSecurity]->content);
  buildVideo(scrolls[kSettingsTabSession]->content);
  buildDisplay(scrolls[kSettingsTabDisplay]->content);
  // buildProxy is given no column, so its column and card are set up here first.
  currentColumn = scrolls[kSettingsTabNetwork]->content;
  beginSection(L"代理", L"");
  buildProxy();
  buildAbout(scrolls[kSettingsTabAbout]->content);
  // beginSection and addRow use these pointers unchecked, so they work only while the tabs are
  // being built.
  currentColumn = nullptr;
  currentCard = nullptr;

  load();
  currentTab = 0;
  tabs->Select(0, false);
  stack->select(0);
}

// The key editor is a window of its own whose handler points to this page, so it must be closed
// before the page is gone.
SettingsPage::~SettingsPage() { closeDialog(); }

void SettingsPage::Layout(const ui::LayoutContext& context) {
  Box::Layout(context);
  // A new size can change the scroll position without a scroll frame, so the divider is checked
  // again.
  onScroll();
}

void SettingsPage::PaintOver(ui::Painter& p) {
  if (!headerDivider) return;
  theme::current();
  const float bottom = header->bounds.bottom;
  // One device pixel high at any scale: at 1.5 the height is 1 / 1.5, about 0.67 units.
  p.FillRect({0, bottom - 1 / p.scale(), Width(), bottom}, theme::palette.border);
}

void SettingsPage::onScroll() {
  if (currentTab < 0 || currentTab >= static_cast<int>(scrolls.size())) return;
  const bool divider = scrolls[static_cast<size_t>(currentTab)]->Position() > 0.5f;
  // Repaints only when the divider appears or goes, not on each scrolled frame.
  if (divider == headerDivider) return;
  headerDivider = divider;
  Invalidate();
}

void SettingsPage::selectTab(int index) {
  if (index < 0 || index >= kSettingsTabCount) return;
  currentTab = index;
  tabs->Select(index, false);
  stack->select(index);
  // Back to the top before onScroll, which then finds position 0 and removes the divider.
  scrolls[static_cast<size_t>(index)]->ScrollTo(0, false);
  onScroll();
}

// Also makes the new card the current one, so the addRow calls that follow land in it.
TextView* SettingsPage::beginSection(const std::wstring& title, const std::wstring& description) {
  Box* section = makeBox(currentColumn, Vertical, 8, Stretch);
  Box* heading = makeBox(section, Vertical, 2, Stretch);
  heading->padding = {4, 0, 4, 0};
  addHint(heading, title);
  TextView* paragraph = description.empty() ? nullptr : addParagraph(heading, description);
  currentCard = section->Add(std::make_unique<Panel>(20.0f, 4.0f, 0.0f));
  return paragraph;
}

SettingRow* SettingsPage::addRow(const std::wstring& label, const std::wstring& hint, bool lockedWhileControlled,
                                 int applyNote) {
  SettingRow* row = currentCard->Add(std::make_unique<SettingRow>(label, hint, applyNote));
  row->lockedWhileControlled = lockedWhileControlled;
  rows.push_back(row);
  return row;
}

void SettingsPage::syncAccessNote() {
  for (SettingRow* row : rows) {
    if (!row->lockedWhileControlled) continue;
    if (row->lockMark->visible != controlled) row->lockMark->SetVisible(controlled);
    // Done before the row is disabled, so that the keyboard focus does not stay inside a locked
    // row.
    if (controlled) row->ReleaseFocusWithin();
    setWidgetEnabled(row, !controlled);
  }
  // Runs after the loop, which enables whole rows, so that the rules of the password state have
  // the last word on their combos.
  syncAccessRows();
  if (lockStrip->visible != controlled) lockStrip->SetVisible(controlled);
}

void SettingsPage::loadPasswords(const Settings& stored) {
  // Remembers how the fields were filled, as a concealed field does not hold the real secret.
  passwordsHidden = controlled;
  const std::pair<SecretField*, const std::string*> fields[] = {{fixedPasswordField, &stored.password},
                                                                {proxyPassField, &stored.proxy_pass}};
  for (const auto& [field, secret] : fields) {
    if (!field) continue;
    // A secret the file holds but this user cannot read is set all the same;
    // a save without new text keeps it.
    const bool unreadable = field == proxyPassField ? stored.proxy_pass_unreadable : stored.password_unreadable;
    // While controlled, an unreadable secret looks like any other that is set. Otherwise it asks
    // for new input, and a readable or empty one goes into the field.
    if (passwordsHidden) {
      field->conceal(!secret->empty() || unreadable ? kConcealedPassword : L"");
    } else if (secret->empty() && unreadable) {
      field->conceal(kUnreadablePassword);
    } else {
      field->setSecret(utf8_to_wide(*secret));
    }
  }
  syncPasswordRules(false);
}

void SettingsPage::notify(int tone, const std::wstring& text) {
  const double now = ui::nowMs();
  const bool quiet = tone == theme::Info || tone == theme::Success;
  // A dropped toast does not renew the time: with texts at 0, 2000 and 3300 ms, the second is
  // dropped and the third is shown.
  if (quiet && text == lastToastText && now - lastToastTime < kSettingsToastRepeatMs) return;
  // A warning or error clears the remembered text, so a success after it is shown even if it
  // repeats the one before.
  lastToastText = quiet ? text : std::wstring();
  lastToastTime = now;
  toast(this, tone, text);
}

void SettingsPage::closeDialog() {
  closePageDialog();
  DialogWindow* open = editor;
  editor = nullptr;
  if (!open) return;
  // The handler is removed before closing, so the close does not call back into a page that may be
  // in its destructor.
  open->onClosed = nullptr;
  open->close();
}

void SettingsPage::refresh() {
  // Only a failed load is repeated, so the controls are not refilled on each refresh.
  if (loadFailed) load();
  syncAppLock();
  syncInstallButton();
  // Passing the current choice lets the list be renewed without losing it.
  loadMicrophones(selectedMicrophone());
}

}  // namespace kelvaron
