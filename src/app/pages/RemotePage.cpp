// The remote page's frame: the top row of the host and connect cards, the
// sessions card and the frequent devices with their menu.
#include "app/pages/RemotePage.h"

#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/pages/DeviceListPanel.h"
#include "app/pages/SessionsCard.h"
#include "app/shell/TextFormat.h"
#include "core/base/Text.h"
#include "core/clip/Clipboard.h"
#include "ui/draw/Theme.h"
#include "ui/edit/TextBox.h"
#include "ui/widget/Host.h"

namespace kelvaron {
namespace {

// Limits the frequent list on this page; the "查看全部" button still counts every device.
constexpr size_t kFrequentDevices = 3;

}  // namespace

// syncFrequent() writes to both frequentPanel and showAllButton without a null check, so it may
// run only after the two are created. The same holds for any early call added here.
RemotePage::RemotePage(DeviceStores stores) : stores_(stores) {
  Box* top = makeBox(content, Box::Horizontal, 16, Box::Stretch);
  ui::Widget* hero = top->Add(buildHeroCard());
  hero->flex = 108;
  ui::Widget* connect = top->Add(buildConnectCard());
  connect->flex = 100;
  setPasswords();
  showPassword();
  setIncoming();

  sessionsCard = content->Add(std::make_unique<SessionsCard>());
  // The handler looks up onOpenSession at click time, not now, so the main window can set or
  // replace its callbacks after the page is built.
  sessionsCard->onSwitch = [this](uint32_t id) {
    if (onOpenSession) onOpenSession(id);
  };
  sessionsCard->onDisconnect = [this](uint32_t id) {
    if (onStopSession) onStopSession(id);
  };

  frequentPanel = content->Add(std::make_unique<DeviceListPanel>(utf8_to_wide("常用设备")));
  frequentPanel->emptyText->setText(utf8_to_wide("暂无常用设备"));
  showAllButton = makeActionButton(frequentPanel->headerRow, utf8_to_wide("查看全部"), ActionButton::Ghost);
  showAllButton->height = 28;
  showAllButton->onClick = [this] {
    if (onShowAllDevices) onShowAllDevices();
  };
  // The connect may rebuild the list that raised it: it runs after the click.
  frequentPanel->onConnect = [this](const std::string& code) {
    // The code is captured by value, because the reference belongs to the caller and the posted
    // call runs after this handler has returned. The target is set with an empty password and then
    // submitted at once.
    alive_.post([this, code] {
      setTarget(device_code_text(code), L"");
      submit();
    });
  };
  frequentPanel->onMore = [this](const std::string& code, ui::Widget* anchor) { popupDeviceMenu(code, anchor); };
  frequentPanel->onContextMenu = [this](const std::string& code, const ui::ContextMenuEvent& e) {
    if (ui::Host* h = FindHost()) h->ShowContextMenu(deviceMenuItems(code), e, frequentPanel);
  };
  syncFrequent();
  setSessionStatus(1, L"", false);
}

RemotePage::~RemotePage() { statusTimer.stop(); }

// Ordering comes before the cut, so it decides which three devices stay. The total is taken before
// the cut as well: with 8 devices the panel gets 3 rows and the button reads "查看全部（8）". With no
// devices the button is hidden.
void RemotePage::syncFrequent() {
  DeviceList list = collectDevices(stores_);
  markPresence(list, onlineCodes, presenceKnown);
  favouritesFirst(list);
  const size_t total = list.size();
  if (list.size() > kFrequentDevices) list.resize(kFrequentDevices);
  frequentPanel->setItems(list, L"");
  const std::wstring text = format_text(utf8_to_wide("查看全部（%1）"), {std::to_wstring(total)});
  // Layout and repaint are requested only when the text differs, so repeated calls with the same
  // count cost nothing here.
  if (showAllButton->text != text) {
    showAllButton->text = text;
    showAllButton->MarkLayoutDirty();
    showAllButton->Invalidate();
  }
  if (showAllButton->visible != (total > 0)) showAllButton->SetVisible(total > 0);
}

// Unlike a connect from the list, this does not submit: it clears the password and puts the focus
// in its field so that the user can type it. Without a host the focus step is skipped.
void RemotePage::fillTarget(const std::string& code) {
  setTarget(device_code_text(code), L"");
  if (ui::Host* h = FindHost()) h->SetFocus(passwordField->textBox, ui::FocusByProgram);
}

// Serves both the "more" button and the context menu, so the two offer the same items. The
// handlers here keep their own copy of the code, since a choice is made after this method has
// returned.
std::vector<ui::MenuItem> RemotePage::deviceMenuItems(const std::string& code) {
  std::vector<ui::MenuItem> items;
  appendDeviceConnectItems(items, code, deviceActions);
  items.push_back(ui::MenuItem(utf8_to_wide("填入设备代码"), false, [this, code] { fillTarget(code); }));
  items.push_back(ui::MenuItem(utf8_to_wide("复制设备代码"), false, [this, code] { copyDeviceCode(code); }));
  appendDeviceToolItems(items, code, deviceActions);
  items.push_back(ui::MenuItem::Separator());
  // The connect card is brought in line with the changed preferences first, then the main window
  // is told.
  appendDevicePrefItems(items, this, code, [this] {
    syncSavedPassword();
    if (onDevicePrefsChanged) onDevicePrefsChanged();
  });
  items.push_back(ui::MenuItem::Separator());
  items.push_back(ui::MenuItem(utf8_to_wide("在「我的设备」中管理"), false, [this] {
    if (onShowAllDevices) onShowAllDevices();
  }));
  return items;
}

void RemotePage::popupDeviceMenu(const std::string& code, ui::Widget* anchor) {
  showMenuBelow(deviceMenuItems(code), anchor, frequentPanel);
}

// Copies the code as stored, not the display form that fillTarget() uses. An empty code leaves the
// clipboard untouched and only warns; success is reported only when the clipboard call returns
// true.
void RemotePage::copyDeviceCode(const std::string& code) {
  if (code.empty()) {
    toast(this, theme::Warning, utf8_to_wide("该设备没有设备代码"));
    return;
  }
  if (clipboard_set_text(code)) {
    toast(this, theme::Success, utf8_to_wide("已复制设备代码"));
  } else {
    toast(this, theme::Warning, utf8_to_wide("复制失败，请重试"));
  }
}

}  // namespace kelvaron
