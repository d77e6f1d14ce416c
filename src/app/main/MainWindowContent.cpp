#include <cmath>

#include "app/kit/Box.h"
#include "app/kit/Buttons.h"
#include "app/kit/TextView.h"
#include "app/main/LockPage.h"
#include "app/main/MainWindow.h"
#include "app/main/Sidebar.h"
#include "app/pages/AccountPage.h"
#include "app/pages/DevicesPage.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/MainPages.h"
#include "app/pages/TransferPage.h"
#include "app/pages/SettingsPage.h"
#include "app/shell/Monitors.h"
#include "app/shell/Prefs.h"
#include "engine/presence/PresenceMonitor.h"
#include "core/base/Text.h"
#include "ui/draw/TextStyles.h"

namespace kelvaron {

std::wstring mainPageTitle(int index) {
  static const char* const kTitles[] = {"远程控制", "我的设备", "文件传输", "连接记录", "", "设置", "账号"};
  return index >= 0 && index <= 6 ? utf8_to_wide(kTitles[index]) : std::wstring();
}

std::unique_ptr<ui::Widget> MainWindow::CreateContent(ui::Host&) {
  auto row = std::make_unique<Box>(Box::Horizontal, 0, Box::Stretch);
  sidebar = row->Add(std::make_unique<Sidebar>());
  sidebar->onSelect = [this](int item) { showPage(item); };
  Box* column = makeBox(row.get(), Box::Vertical, 0, Box::Stretch);
  column->flex = 1;
  buildTopBar(column);
  auto content = std::make_unique<PageStack>();
  contentStack = content.get();
  auto page = [this]<typename T>(std::unique_ptr<T> made) {
    T* raw = made.get();
    contentStack->add(std::move(made));
    return raw;
  };
  remotePage = page(std::make_unique<RemotePage>());
  devicesPage = page(std::make_unique<DevicesPage>());
  transferPage = page(std::make_unique<TransferPage>());
  historyPage = page(std::make_unique<HistoryPage>());
  page(std::make_unique<PageStack>());
  settingsPage = page(std::make_unique<SettingsPage>());
  accountPage = page(std::make_unique<AccountPage>());
  content->flex = 1;
  column->Add(std::move(content));

  auto outer = std::make_unique<PageStack>();
  outerStack = outer.get();
  outer->add(std::move(row));
  auto lock = std::make_unique<LockPage>();
  lockPage = lock.get();
  outer->add(std::move(lock));
  auto [lockMinimize, lockClose] = makeWindowButtons(lockPage->header);
  lockPage->minimizeButton = lockMinimize;
  lockPage->closeButton = lockClose;
  lockMinimize->onClick = [this] {
    if (lockPage->onMinimize) lockPage->onMinimize();
  };
  lockClose->onClick = [this] {
    if (lockPage->onClose) lockPage->onClose();
  };
  outer->select(0);
  return outer;
}

Box* MainWindow::buildTopBar(ui::Widget* column) {
  Box* bar = makeBox(column, Box::Horizontal, 12, Box::Center);
  bar->padding = {18, 0, 6, 0};
  bar->minHeight = 44;
  sidebarToggle = bar->Add(std::make_unique<IconTool>(Icon::PanelLeftClose, IconTool::Toolbar, 30));
  sidebarToggle->tooltip = L"收起侧栏";
  sidebarToggle->onClick = [this] { toggleSidebar(); };
  titleText = bar->Add(std::make_unique<TextView>(mainPageTitle(kPageRemote), static_cast<int>(ui::TextStyle::Heading),
                                                  Ink::Text));
  Box* hintBox = makeBox(bar, Box::Vertical, 0, Box::Start);
  hintBox->maxWidth = 300;
  hintBox->padding = {0, 4, 0, 0};
  hintText = hintBox->Add(std::make_unique<TextView>(L"", static_cast<int>(ui::TextStyle::Caption), Ink::Secondary));
  addSpacer(bar, 0, 0)->flex = 1;
  lockButton = bar->Add(std::make_unique<IconTool>(Icon::Lock, IconTool::Toolbar, 30));
  lockButton->tooltip = L"锁定";
  lockButton->visible = false;
  auto [minimize, close] = makeWindowButtons(bar);
  minimizeButton = minimize;
  closeButton = close;
  minimize->onClick = [this] { this->minimize(); };
  close->onClick = [this] {
    closeFromController = lastInputFromController;
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  };
  updateCloseButtonTip();
  captionWidgets.push_back(bar);
  return bar;
}

std::pair<IconTool*, IconTool*> MainWindow::makeWindowButtons(ui::Widget* bar) {
  Box* pair = makeBox(bar, Box::Horizontal, 6, Box::Center);
  auto make = [pair](Icon icon, int style) {
    IconTool* tool = pair->Add(std::make_unique<IconTool>(icon, style, 30));
    tool->width = 38;
    tool->height = 32;
    return tool;
  };
  IconTool* minimize = make(Icon::Minus, IconTool::TitleBar);
  minimize->tooltip = L"最小化";
  IconTool* close = make(Icon::Close, IconTool::TitleClose);
  return {minimize, close};
}

void MainWindow::showPage(int index) {
  if (index < 0 || index > 6) return;
  // The page being shown is brought up to date first; the remote, devices
  // and transfer pages show who is online.
  if (index == kPageRemote) remotePage->syncFrequent();
  if (index == kPageDevices) {
    devicesPage->showDeviceBookHealth();
    devicesPage->reload();
    scanLan();
  }
  if (index == kPageHistory) {
    historyPage->reload();
    refreshAccountDevices();
  }
  if (presence && (index == kPageRemote || index == kPageDevices || index == kPageTransfer)) presence->query();
  if (index == kPageSettings) settingsPage->refresh();
  contentStack->select(index);
  titleText->setText(mainPageTitle(index));
  updateTopBarHint();
  sidebar->select(index);
}

void MainWindow::openSettings() {
  settingsPage->selectTab(0);
  showPage(kPageSettings);
}

void MainWindow::updateTopBarHint() {
  if (!contentStack || !hintText) return;
  hintText->setText(signInGateNote());
}

void MainWindow::toggleSidebar() {
  const bool now = !sidebar->collapsed;
  sidebar->setCollapsed(now);
  sidebarToggle->icon = now ? Icon::PanelLeftOpen : Icon::PanelLeftClose;
  sidebarToggle->tooltip = now ? L"展开侧栏" : L"收起侧栏";
  sidebarToggle->Invalidate();
  pref_set_bool("window/sidebar_collapsed", now);
  const float widthDip = kMainContentWidth + (now ? kSidebarCollapsedWidth : kSidebarWidth);
  RECT r{};
  GetWindowRect(hwnd, &r);
  int left = r.right - static_cast<int>(std::lround(widthDip * scale));
  RECT work{};
  HMONITOR monitor = monitors().from_window(hwnd, MONITOR_DEFAULTTONEAREST);
  if (monitor && monitors().work_area(monitor, &work) && left < work.left) left = work.left;
  SetBounds(left, r.top, widthDip, kMainHeight);
}

void MainWindow::setSessionsBadge(size_t count) {
  if (sidebar && sidebar->items[Sidebar::Remote]) {
    sidebar->items[Sidebar::Remote]->badge = static_cast<int32_t>(count);
    sidebar->items[Sidebar::Remote]->Invalidate();
  }
}

}  // namespace kelvaron
